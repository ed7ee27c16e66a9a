// Casts: a call whose callee denotes a type. The checked conversions
// between optionals and C pointers or enums come first; every other cast
// picks its LIR by the kind of the target type: a numeric conversion, the
// same bits under another type, a load through a pointer, a struct copy by
// field names, or an array pointer built as {data pointer, i32 length}.
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

// Index 0, an unsolved type, counts as not an integer, so callers need no test of their own.
bool isIntegerType(const intern::Pool& pool, Index t) {
  auto* p = t != 0 ? pool.GetIf<intern::PrimitiveType>(t) : nullptr;
  return p != nullptr && intern::IsIntegerPrim(p->Kind);
}

namespace {

// There is no guard for 0 here. enumOptionalIn may rely on it because optionalCast has already
// found the source type to be an integer.
bool isSignedIntegerType(const intern::Pool& pool, Index t) {
  auto* p = pool.GetIf<intern::PrimitiveType>(t);
  return p != nullptr && intern::IsSignedInt(p->Kind);
}

// The positions of the some variant (the last with exactly one payload) and
// the none variant (the last without payload) of an instance of the
// well-known Optional; nothing for any other type or when one is missing.
struct OptionalShape {
  // The two positions double as the tag values of the variants; payload is the type held by the
  // some variant.
  size_t some = 0, none = 0;
  Index payload = 0;
};
std::optional<OptionalShape> optionalShape(const Context& ctx, Index t) {
  auto* en = t != 0 ? ctx.Pool.GetIf<intern::EnumType>(t) : nullptr;
  // The null test on Callee matters when the well-known Optional is not set: two null pointers
  // would otherwise compare equal.
  if (en == nullptr || en->Origin.Mode != intern::OriginMode::Instance || en->Origin.Callee == nullptr ||
      en->Origin.Callee != ctx.WellKnown.Optional) {
    return std::nullopt;
  }
  std::optional<size_t> some, none;
  // Variants are told apart by payload count, not by name. For an enum with a payload-free variant
  // first and a one-payload variant second, this gives none = 0 and some = 1.
  for (size_t i = 0; i < en->Variants.size(); i++) {
    if (en->Variants[i].Payload.size() == 1) some = i;
    if (en->Variants[i].Payload.empty()) none = i;
  }
  if (!some || !none) return std::nullopt;
  return OptionalShape{*some, *none, en->Variants[*some].Payload[0]};
}

}  // namespace

// Accepts the array pointer type itself and a struct of the same layout: ptr, a C pointer,
// followed by len, an I32. The order matters, since the casts read the pointer as field 0 and the
// length as field 1.
bool isArrayPointerLike(const intern::Pool& pool, Index t) {
  if (t == 0) return false;
  if (pool.GetIf<intern::ArrayPointerType>(t) != nullptr) return true;
  auto* s = pool.GetIf<intern::StructType>(t);
  if (s == nullptr || s->Fields.size() != 2) return false;
  const intern::FieldEntry& ptr = s->Fields[0];
  const intern::FieldEntry& len = s->Fields[1];
  if (ptr.Name != "ptr" || len.Name != "len") return false;
  // A field without a type is a broken invariant: Get stops the program.
  if (!std::holds_alternative<intern::CPointerType>(pool.Get(ptr.Type))) return false;
  auto* p = std::get_if<intern::PrimitiveType>(&pool.Get(len.Type));
  return p != nullptr && p->Kind == PrimKind::I32;
}

// For a struct only the number of fields is tested, so the caller has to know that the type is
// array-pointer-like. A type of neither form yields a C pointer to U8.
Index apPtrFieldType(intern::Pool& pool, Index t) {
  if (t != 0) {
    if (auto* s = pool.GetIf<intern::StructType>(t); s != nullptr && s->Fields.size() == 2) return s->Fields[0].Type;
    if (auto* ap = pool.GetIf<intern::ArrayPointerType>(t)) {
      // Copied out first, because interning may add entries to the pool that ap points into.
      Index elem = ap->Elem;
      return pool.Intern(intern::CPointerType{elem});
    }
  }
  return pool.Intern(intern::CPointerType{pool.Intern(intern::PrimitiveType{PrimKind::U8, ""})});
}

// A value that is not array-pointer-like passes through unchanged, so the pointer casts can call
// this for any source.
lir::Node* Producer::apDataPtr(lir::Node* node, Index from, lir::NodeID src) {
  if (!isArrayPointerLike(ctx_.Pool, from)) return node;
  auto* get = make<lir::FieldGet>(apPtrFieldType(ctx_.Pool, from), src);
  get->Subject = node;
  get->Field = 0;
  return get;
}

// Tells a cast from a call with the same spelling. Syntax is asked first, then the known value,
// then the solved type, and last the symbol. When nothing settles it, the answer is false.
bool Producer::calleeDenotesType(ast::CallExpr* c) const {
  ast::Expr* callee = c->Callee;
  // Identifiers, field accesses and calls are excluded because these forms can denote either a
  // type or a value; the tests below decide for them.
  if (ast::Is<ast::Type>(callee) && !ast::Is<ast::Ident>(callee) && !ast::Is<ast::FieldExpr>(callee) &&
      !ast::Is<ast::CallExpr>(callee)) {
    return true;
  }
  if (auto it = ctx_.KnownValues.find(callee); it != ctx_.KnownValues.end() && it->second != 0 &&
                                                isTypeEntry(it->second)) {
    return true;
  }
  if (Index t = nodeType(callee); t != 0) {
    auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(t);
    if (p != nullptr && p->Kind == PrimKind::Type) return true;
    // A callable type settles the matter before the symbol is consulted: the callee is a function.
    if (callableSig(ctx_.Pool, t) != nullptr) return false;
  }
  if (auto* id = ast::As<ast::Ident>(callee)) {
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    if (sym == nullptr) return false;
    // A function literal is declared with the same kind as a type, so the value of the declaration
    // has to be looked at to keep its calls from being read as casts.
    if (auto* decl = ast::As<ast::ValueDecl>(sym->Decl);
        decl != nullptr && decl->Kind == ast::DeclKind::DeclType && ast::Is<ast::ArrowExpr>(decl->Value)) {
      return false;
    }
    return sym->Value != 0 && isTypeEntry(sym->Value);
  }
  if (auto* field = ast::As<ast::FieldExpr>(callee)) {
    Symbol* sym = ctx_.Symbols.Of.Get(field);
    return sym != nullptr && sym->Value != 0 && isTypeEntry(sym->Value);
  }
  return false;
}

// Chooses the conversion from the solved result type, the payload and the source type. Any
// combination it does not know yields an empty optional, which leaves the call to the rest of the
// dispatch.
std::optional<lir::Node*> Producer::optionalCast(ast::CallExpr* c) {
  if (c->Args.size() != 1) return std::nullopt;
  Index t = nodeType(c);
  if (t == 0) return std::nullopt;
  if (ctx_.Pool.GetIf<intern::CPointerType>(t) != nullptr) {
    // An ordinary function with one argument that returns a C pointer would look the same up to
    // here.
    if (!calleeDenotesType(c)) return std::nullopt;
    return cPtrOptionalOut(c, t);
  }
  auto shape = optionalShape(ctx_, t);
  if (!shape || !calleeDenotesType(c)) return std::nullopt;
  Index from = nodeType(c->Args[0]);
  if (from == 0) return std::nullopt;
  const intern::Pool& pool = ctx_.Pool;
  if (pool.GetIf<intern::PointerType>(shape->payload) != nullptr && pool.GetIf<intern::CPointerType>(from) != nullptr) {
    return cPtrOptionalIn(c, t, shape->payload, shape->some, shape->none);
  }
  // A payload-free enum is identified by its tag alone, so an integer can stand for a variant.
  // With payloads there would be nothing to fill them from.
  if (auto* en = pool.GetIf<intern::EnumType>(shape->payload);
      en != nullptr && !intern::EnumHasPayload(*en) && isIntegerType(pool, from)) {
    return enumOptionalIn(c, t, shape->payload, shape->some, shape->none);
  }
  return std::nullopt;
}

// A C pointer into an optional pointer: null is none.
lir::Node* Producer::cPtrOptionalIn(ast::CallExpr* c, Index optional, Index payload, size_t some, size_t none) {
  lir::Node* v = expr(c->Args[0]);
  if (v == nullptr) return nullptr;
  // The pointer is needed by the test and by the payload; the temp keeps its expression from being
  // evaluated twice. Its let has to stay first in the block.
  auto [let, read] = temp(v, v->Type());
  auto* zero = make<lir::Const>(prim(PrimKind::I32), c);
  zero->Value = intConst(0);
  auto* cond = make<lir::BinOp>(prim(PrimKind::Bool), c);
  cond->Op = lir::OpKind::Ne;
  cond->L = read();
  cond->R = zero;
  // Placed in the Then branch, so the pointer becomes a payload only after the test against null.
  auto* bits = make<lir::Reinterpret>(payload, c);
  bits->Operand = read();
  auto* someV = make<lir::MakeVariant>(optional, c);
  someV->TagIdx = static_cast<int64_t>(some);
  someV->Payload = {bits};
  auto* noneV = make<lir::MakeVariant>(optional, c);
  noneV->TagIdx = static_cast<int64_t>(none);
  auto* choice = make<lir::If>(optional, c);
  choice->Cond = cond;
  choice->Then = someV;
  choice->Else = noneV;
  return block(optional, c, 0, {let, choice});
}

// An optional pointer into a C pointer: none is null.
std::optional<lir::Node*> Producer::cPtrOptionalOut(ast::CallExpr* c, Index cptr) {
  ast::Expr* arg = c->Args[0];
  // A bare variant name without arguments has no payload to convert, so it is taken as none. Null
  // is produced directly, without needing the type of the argument.
  if (ast::Is<ast::Ident>(arg) && ctx_.BareVariant.contains(arg)) {
    auto* null = make<lir::Const>(cptr, c);
    null->Value = intConst(0);
    return null;
  }
  Index from = nodeType(arg);
  auto shape = optionalShape(ctx_, from);
  // A source that is not an optional is left to castTo, which handles integers and other pointers.
  if (!shape) return std::nullopt;
  lir::Node* v = expr(arg);
  if (v == nullptr) return nullptr;
  auto [let, read] = temp(v, from);
  // The tag is compared with the some position, and every other tag gives null.
  auto* tag = make<lir::VariantTag>(prim(PrimKind::I32), c);
  tag->Subject = read();
  auto* someTag = make<lir::Const>(prim(PrimKind::I32), c);
  someTag->Value = intConst(static_cast<int64_t>(shape->some));
  auto* cond = make<lir::BinOp>(prim(PrimKind::Bool), c);
  cond->Op = lir::OpKind::Eq;
  cond->L = tag;
  cond->R = someTag;
  // The payload is read in the Then branch only, since it exists only under the some tag.
  auto* payload = make<lir::VariantPayload>(shape->payload, c);
  payload->Subject = read();
  payload->TagIdx = static_cast<int64_t>(shape->some);
  payload->Index = 0;
  auto* bits = make<lir::Reinterpret>(cptr, c);
  bits->Operand = payload;
  auto* null = make<lir::Const>(cptr, c);
  null->Value = intConst(0);
  auto* choice = make<lir::If>(cptr, c);
  choice->Cond = cond;
  choice->Then = bits;
  choice->Else = null;
  return block(cptr, c, 0, {let, choice});
}

// An integer into an optional payload-free enum: some only for a value
// that names a variant (0 <= n < number of variants).
lir::Node* Producer::enumOptionalIn(ast::CallExpr* c, Index optional, Index enumType, size_t some, size_t none) {
  Index from = nodeType(c->Args[0]);
  bool isSigned = isSignedIntegerType(ctx_.Pool, from);
  size_t variants = ctx_.Pool.GetIf<intern::EnumType>(enumType)->Variants.size();
  lir::Node* v = expr(c->Args[0]);
  if (v == nullptr) return nullptr;
  auto [let, read] = temp(v, from);
  // The bounds are built in the source type, so both sides of each comparison have the same type.
  auto constOf = [&](int64_t n) {
    auto* k = make<lir::Const>(from, c);
    k->Value = ctx_.Pool.Intern(intern::IntValue{from, std::to_string(n)});
    return k;
  };
  auto* cond = make<lir::BinOp>(prim(PrimKind::Bool), c);
  // With three variants, 2 passes and becomes some, while 3 fails and becomes none.
  cond->Op = lir::OpKind::Lt;
  cond->L = read();
  cond->R = constOf(static_cast<int64_t>(variants));
  lir::Node* test = cond;
  // A negative value passes the upper test, as -1 < 3, so signed sources need the lower bound too.
  // An unsigned source cannot be below zero and gets the single test.
  if (isSigned) {
    auto* low = make<lir::BinOp>(prim(PrimKind::Bool), c);
    low->Op = lir::OpKind::Ge;
    low->L = read();
    low->R = constOf(0);
    auto* both = make<lir::BinOp>(prim(PrimKind::Bool), c);
    both->Op = lir::OpKind::And;
    both->L = cond;
    both->R = low;
    test = both;
  }
  // The conversion to the enum sits behind the range test, so the enum value is made only from an
  // integer that names a variant.
  auto* value = make<lir::Cast>(enumType, c);
  value->Operand = read();
  auto* someV = make<lir::MakeVariant>(optional, c);
  someV->TagIdx = static_cast<int64_t>(some);
  someV->Payload = {value};
  auto* noneV = make<lir::MakeVariant>(optional, c);
  noneV->TagIdx = static_cast<int64_t>(none);
  auto* choice = make<lir::If>(optional, c);
  choice->Cond = test;
  choice->Then = someV;
  choice->Else = noneV;
  return block(optional, c, 0, {let, choice});
}

// Needs exactly one argument and solved types on both sides. Each refused combination records a
// reason with skip and returns null.
lir::Node* Producer::castTo(ast::CallExpr* c) {
  if (c->Args.size() != 1) {
    skip("cast with wrong arity");
    return nullptr;
  }
  Index to = nodeType(c);
  if (to == 0) {
    skip("cast without solved destination");
    return nullptr;
  }
  Index from = nodeType(c->Args[0]);
  if (from == 0) {
    skip("cast without solved source");
    return nullptr;
  }
  lir::Node* v = expr(c->Args[0]);
  if (v == nullptr) return nullptr;
  // Types are interned, so equal indices mean the same type and the operand can be used as it is.
  if (to == from) return v;
  intern::Pool& pool = ctx_.Pool;
  // Takes its operand as a parameter, unlike the conversion below, because the pointer cases pass
  // the extracted data pointer instead of the value itself.
  auto reinterpret = [&](lir::Node* operand) {
    auto* r = make<lir::Reinterpret>(to, c);
    r->Operand = operand;
    return r;
  };
  auto cast = [&]() {
    auto* out = make<lir::Cast>(to, c);
    out->Operand = v;
    return out;
  };
  switch (intern::KindOf(pool.Get(to))) {
    case intern::ValueKind::ArrayType: {
      // An array made from an array pointer needs its elements fetched: the data pointer is viewed
      // as a pointer to the whole array and loaded. Any other source keeps its bits under the new
      // type.
      if (!isArrayPointerLike(pool, from)) return reinterpret(v);
      Index ptrTy = pool.Intern(intern::PointerType{to, false});
      auto* ptr = make<lir::Reinterpret>(ptrTy, c);
      ptr->Operand = apDataPtr(v, from, c->NodeID());
      auto* load = make<lir::Load>(to, c);
      load->Ptr = ptr;
      return load;
    }
    case intern::ValueKind::PointerType:
      return reinterpret(apDataPtr(v, from, c->NodeID()));
    case intern::ValueKind::ArrayPointerType:
      return arrayPointerCast(c, v, from, to);
    case intern::ValueKind::CPointerType:
      // An integer may differ in width from a pointer and needs a real conversion. Other sources
      // are reduced to their data pointer where they have one.
      if (isIntegerType(pool, from)) return cast();
      return reinterpret(apDataPtr(v, from, c->NodeID()));
    case intern::ValueKind::StructType:
      // Tested before the copy by field names, because a pointer and length struct can also be
      // built from an array, which has no fields to match.
      if (isArrayPointerLike(pool, to)) return arrayPointerCast(c, v, from, to);
      if (pool.GetIf<intern::StructType>(from) != nullptr) return structCopy(v, from, to);
      skip("cast to struct from non-struct");
      return nullptr;
    case intern::ValueKind::EnumType:
      // The opposite direction, from an enum to an integer, is handled by the primitive case
      // below.
      if (!intern::EnumHasPayload(std::get<intern::EnumType>(pool.Get(to))) && isIntegerType(pool, from)) {
        return cast();
      }
      skip("cast with unsupported direction");
      return nullptr;
    case intern::ValueKind::PrimitiveType:
      if (std::get<intern::PrimitiveType>(pool.Get(to)).Kind == PrimKind::Type) {
        skip("cast to meta type");
        return nullptr;
      }
      return cast();
    default:
      skip("cast with unsupported direction");
      return nullptr;
  }
}

// Builds the pair from another array pointer, an array, or a pointer to an array. The last two
// carry no length at run time, so it is taken from the array type.
lir::Node* Producer::arrayPointerCast(ast::CallExpr* c, lir::Node* v, Index from, Index to) {
  intern::Pool& pool = ctx_.Pool;
  Index dataTy = apPtrFieldType(pool, to);
  Index i32 = prim(PrimKind::I32);
  if (isArrayPointerLike(pool, from)) {
    // Both halves of the source pair are read, hence the temp. The length is passed on unchanged
    // while the data pointer takes the element type of the destination.
    auto [let, read] = temp(v, from);
    auto* data = make<lir::Reinterpret>(dataTy, c);
    data->Operand = apDataPtr(read(), from, c->NodeID());
    auto* len = make<lir::FieldGet>(i32, c);
    len->Subject = read();
    len->Field = 1;
    auto* pair = make<lir::MakeStruct>(to, c);
    pair->Fields = {data, len};
    return block(to, c, 0, {let, pair});
  }
  Index array = 0;
  if (pool.GetIf<intern::ArrayType>(from) != nullptr) {
    array = from;
  } else if (auto* p = pool.GetIf<intern::PointerType>(from)) {
    // A pointer to a single element says nothing about a length, so it cannot become an array
    // pointer.
    if (pool.GetIf<intern::ArrayType>(p->Elem) == nullptr) {
      skip("array-pointer cast from non-array pointer");
      return nullptr;
    }
    array = p->Elem;
  } else {
    skip("array-pointer cast from unsupported source");
    return nullptr;
  }
  // Copied, because lowering the length expression below may intern new entries.
  intern::ArrayType shape = *pool.GetIf<intern::ArrayType>(array);
  lir::Node* len = nullptr;
  // A length of -1 with an expression has to be computed by lowering it. Otherwise the length is a
  // constant: an array of 4 elements gives {data, 4}.
  if (shape.Len == -1 && shape.LenExpr != nullptr) {
    len = expr(shape.LenExpr);
    if (len == nullptr) {
      skip("array-pointer cast with unhandled length");
      return nullptr;
    }
  } else {
    auto* k = make<lir::Const>(i32, c);
    k->Value = intConst(shape.Len);
    len = k;
  }
  auto* data = make<lir::Reinterpret>(dataTy, c);
  data->Operand = v;
  auto* pair = make<lir::MakeStruct>(to, c);
  pair->Fields = {data, len};
  return pair;
}

}  // namespace ryn::transform::lower
