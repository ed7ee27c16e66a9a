// The checks of binary operators on pointers and on types that need an
// `@`-method, of casts, and of private fields used outside their file.
#include <optional>
#include <string>
#include <string_view>

#include "transform/helpers.h"
#include "transform/intern/bits.h"
#include "transform/intern/format.h"
#include "transform/validate/checkers.h"

namespace ryn::transform::validate {

namespace {

using intern::PrimKind;
using token::Kind;

struct OperatorName {
  std::string_view symbol;
  std::string_view method;
};

// The source symbol of a binary operator and the `@`-method it becomes.
std::optional<OperatorName> operatorMethodName(Kind op) {
  switch (op) {
    case Kind::Plus: return OperatorName{"+", "@add"};
    case Kind::Minus: return OperatorName{"-", "@sub"};
    case Kind::Star: return OperatorName{"*", "@mul"};
    case Kind::Slash: return OperatorName{"/", "@div"};
    case Kind::Percent: return OperatorName{"%", "@rem"};
    case Kind::Eq: return OperatorName{"==", "@eq"};
    case Kind::NotEq: return OperatorName{"!=", "@eq"};
    case Kind::Lt: return OperatorName{"<", "@lt"};
    case Kind::Gt: return OperatorName{">", "@lt"};
    case Kind::LtEq: return OperatorName{"<=", "@le"};
    case Kind::GtEq: return OperatorName{">=", "@le"};
    case Kind::Pipe: return OperatorName{"|", "@bor"};
    case Kind::Amp: return OperatorName{"&", "@band"};
    case Kind::Caret: return OperatorName{"^", "@bxor"};
    case Kind::Shl: return OperatorName{"<<", "@shl"};
    case Kind::Shr: return OperatorName{">>", "@shr"};
    default: return std::nullopt;
  }
}

bool operandIsTypeValue(const Context& ctx, ast::Expr* e) {
  if (ast::Is<ast::TypeOfExpr>(e)) return true;
  if (auto it = ctx.KnownValues.find(e); it != ctx.KnownValues.end() && it->second != 0) {
    return !intern::IsValueEntry(ctx.Pool.Get(it->second));
  }
  if (auto* id = ast::As<ast::Ident>(e)) {
    Symbol* sym = symbolOf(ctx, id);
    const auto* d = sym == nullptr ? nullptr : ast::As<ast::ValueDecl>(sym->Decl);
    return d != nullptr && ast::Is<ast::TypeOfExpr>(d->Value);
  }
  return false;
}

bool operatorRequiresMethod(const intern::Pool& pool, Index t) {
  const intern::Value& v = pool.Get(t);
  if (const auto* u = std::get_if<intern::UnionType>(&v)) return !intern::SingletonUnion(pool, *u);
  return std::holds_alternative<intern::ArrayType>(v) || std::holds_alternative<intern::StructType>(v) ||
         std::holds_alternative<intern::ClosureType>(v) || std::holds_alternative<intern::EnumType>(v) ||
         std::holds_alternative<intern::InterfaceType>(v);
}

// Operand types that no `@`-method can serve and that lowering has no
// operator for: views other than byte views compared for equality, tuples
// and plain function values. Left unreported they would pass the checks and
// fail later in lowering.
bool operatorUnsupported(const intern::Pool& pool, Index t, bool equality) {
  const intern::Value& v = pool.Get(t);
  if (const auto* view = std::get_if<intern::ArrayPointerType>(&v)) {
    if (!equality) return true;
    const auto* elem = view->Elem == 0 ? nullptr : pool.GetIf<intern::PrimitiveType>(view->Elem);
    return elem == nullptr || elem->Kind != PrimKind::U8;
  }
  return std::holds_alternative<intern::TupleType>(v) || std::holds_alternative<intern::FnType>(v);
}

// Pointer arithmetic outside what C pointers allow, and operators on types
// that need an `@`-method the solver did not find (it rewrote the ones it
// found into method calls).
class OperatorChecker : public visitor::Visitor {
 public:
  explicit OperatorChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    if (auto* b = ast::As<ast::BinaryExpr>(n)) check(b);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  void check(ast::BinaryExpr* b) {
    Index t = typeOf(ctx_, b->LHS);
    if (t == 0) return;
    const intern::Pool& pool = ctx_.Pool;
    // Most operators act on primitives, which need no method except for a
    // remainder of floats: nothing more is asked of them, not even their name.
    if (const auto* p = pool.GetIf<intern::PrimitiveType>(t);
        p != nullptr && !(b->Op == Kind::Percent && intern::IsFloatKind(p->Kind))) {
      return;
    }
    std::optional<OperatorName> name = operatorMethodName(b->Op);
    if (!name) return;
    bool equality = b->Op == Kind::Eq || b->Op == Kind::NotEq;
    if (equality && (operandIsTypeValue(ctx_, b->LHS) || operandIsTypeValue(ctx_, b->RHS))) return;
    if (b->Op == Kind::Pipe && operandIsTypeValue(ctx_, b->LHS) && operandIsTypeValue(ctx_, b->RHS)) return;
    if (pool.GetIf<intern::CPointerType>(t) != nullptr) {
      bool ordering = equality || b->Op == Kind::Lt || b->Op == Kind::Gt || b->Op == Kind::LtEq ||
                      b->Op == Kind::GtEq;
      if (b->Op == Kind::Plus || b->Op == Kind::Minus) {
        Index r = typeOf(ctx_, b->RHS);
        if (r != 0 && pool.GetIf<intern::CPointerType>(r) != nullptr) pointerArithmetic(b, *name, t);
      } else if (!ordering) {
        pointerArithmetic(b, *name, t);
      }
      return;
    }
    if (pool.GetIf<intern::PointerType>(t) != nullptr) {
      if (!equality) pointerArithmetic(b, *name, t);
      return;
    }
    if (b->Op == Kind::Percent && intern::IsFloatPrim(pool, t)) {
      if (!rewritten(b)) notImplemented(b, *name, t);
      return;
    }
    if (operatorUnsupported(pool, t, equality)) {
      if (!rewritten(b)) notImplemented(b, *name, t);
      return;
    }
    if (!operatorRequiresMethod(pool, t)) return;
    if (equality && intern::EquatableEnum(pool, t)) return;
    if (!rewritten(b)) notImplemented(b, *name, t);
  }

  // The solver makes the map with its first rewriting: absent, none was made.
  bool rewritten(ast::BinaryExpr* b) const {
    if (ctx_.BinaryCallSubst.has_value()) {
      auto it = ctx_.BinaryCallSubst->find(b);
      if (it != ctx_.BinaryCallSubst->end() && it->second != nullptr) return true;
    }
    return ctx_.CompoundDeadBinaries.has_value() && ctx_.CompoundDeadBinaries->contains(b);
  }

  void pointerArithmetic(ast::BinaryExpr* b, const OperatorName& name, Index t) {
    ctx_.Diag(PointerArithmetic{b->Span, std::string(name.symbol), intern::Format(ctx_.Pool, t)});
  }
  void notImplemented(ast::BinaryExpr* b, const OperatorName& name, Index t) {
    ctx_.Diag(OperatorNotImplemented{b->Span, std::string(name.symbol), std::string(name.method),
                                     intern::Format(ctx_.Pool, t)});
  }

  Context& ctx_;
};

bool isPrimCastTarget(std::string_view name) {
  static constexpr std::string_view kTargets[] = {"i8", "i16", "i32", "i64", "u8",  "u16", "u32",
                                                  "u64", "iw", "uw",  "f32", "f64", "bool", "char", "any"};
  for (std::string_view t : kTargets) {
    if (t == name) return true;
  }
  return false;
}

bool isMetaType(const intern::Pool& pool, Index t) {
  const auto* p = t == 0 ? nullptr : pool.GetIf<intern::PrimitiveType>(t);
  return p != nullptr && p->Kind == PrimKind::Type;
}

// A cast of an aggregate to a primitive type, and a cast of a value to
// `type`.
class PrimCastChecker : public visitor::Visitor {
 public:
  explicit PrimCastChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    auto* call = ast::As<ast::CallExpr>(n);
    if (call == nullptr) return true;
    std::string target;
    if (auto* f = ast::As<ast::FieldExpr>(call->Callee)) {
      Symbol* sym = symbolOf(ctx_, f);
      if (sym == nullptr || sym->Kind != SymbolKind::SymBuiltinType || sym->Value == 0) return true;
      target = "c." + f->Name;
    } else if (auto* id = ast::As<ast::Ident>(call->Callee); id != nullptr && isPrimCastTarget(id->Name)) {
      target = id->Name;
    } else if (id != nullptr && id->Name == "type" && isMetaType(ctx_.Pool, typeOf(ctx_, id))) {
      target = id->Name;
    } else {
      return true;
    }
    if (call->Args.size() != 1) return true;
    Index a = typeOf(ctx_, call->Args[0]);
    if (a == 0) return true;
    if (target == "type") {
      // `type(x)` names the type x denotes; a value denotes none.
      auto known = ctx_.KnownValues.find(call->Args[0]);
      if (known == ctx_.KnownValues.end() || known->second == 0 ||
          intern::IsValueEntry(ctx_.Pool.Get(known->second))) {
        ctx_.Diag(NotAssignable{call->Span, "cast", intern::Format(ctx_.Pool, a), "type", 0, ""});
      }
      return true;
    }
    const intern::Value& v = ctx_.Pool.Get(a);
    if (std::holds_alternative<intern::CUnionType>(v) || std::holds_alternative<intern::FnType>(v) ||
        std::holds_alternative<intern::TupleType>(v) || std::holds_alternative<intern::ClosureType>(v) ||
        std::holds_alternative<intern::UnionType>(v) || std::holds_alternative<intern::StructType>(v) ||
        std::holds_alternative<intern::ArrayPointerType>(v) || std::holds_alternative<intern::EnumType>(v) ||
        std::holds_alternative<intern::ArrayType>(v) || std::holds_alternative<intern::InterfaceType>(v)) {
      ctx_.Diag(InvalidPrimitiveCast{call->Span, intern::Format(ctx_.Pool, a), target});
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// `&` of an operand that has no place: only a name, a field or an element
// is stored somewhere whose address can be taken.
class AddressOfChecker : public visitor::Visitor {
 public:
  explicit AddressOfChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    auto* u = ast::As<ast::UnaryExpr>(n);
    if (u == nullptr || u->Op != token::Kind::Amp || u->Operand == nullptr) return true;
    const ast::Expr* operand = u->Operand;
    if (ast::Is<ast::Ident>(operand) && namesDeclaration(operand)) {
      ctx_.Diag(AddressOfValue{u->Span});
      return true;
    }
    // A member of a type (`Color.Red`, a variant made on the spot) is a
    // value too, not a field of something stored.
    if (const auto* f = ast::As<ast::FieldExpr>(operand);
        f != nullptr && ast::Is<ast::Ident>(f->Subject) && namesDeclaration(f->Subject)) {
      ctx_.Diag(AddressOfValue{u->Span});
      return true;
    }
    if (ast::Is<ast::Ident>(operand) || ast::Is<ast::FieldExpr>(operand) || ast::Is<ast::IndexExpr>(operand)) {
      return true;
    }
    if (const auto* inner = ast::As<ast::UnaryExpr>(operand); inner != nullptr && inner->Op == token::Kind::Star) {
      return true;
    }
    ctx_.Diag(AddressOfValue{u->Span});
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  // A function, a type, a C declaration or a built-in is a name of the
  // program, not a place that holds a value.
  // A bare enum variant (`None`, `Ok`) is bound to no symbol: it is a value
  // made where it is written, typed by the code around it or not at all.
  bool namesDeclaration(const ast::Expr* id) const {
    if (ctx_.BareVariant.contains(id)) return true;
    Symbol* sym = symbolOf(ctx_, id);
    if (sym == nullptr) return typeOf(ctx_, id) == 0 && ast::As<ast::Ident>(id)->Name != "_";
    switch (sym->Kind) {
      case SymbolKind::SymBuiltinType: case SymbolKind::SymCNamespace: case SymbolKind::SymCFn:
      case SymbolKind::SymCFnBody: case SymbolKind::SymCType: case SymbolKind::SymIntrinsic:
        return true;
      case SymbolKind::SymDecl: {
        const auto* decl = ast::As<ast::ValueDecl>(sym->Decl);
        return decl != nullptr && decl->Kind == ast::DeclKind::DeclType;
      }
      case SymbolKind::SymImport: {
        const auto* imp = ast::As<ast::ImportDecl>(sym->Decl);
        const ast::ValueDecl* decl = imp != nullptr ? ResolveImportedValueDecl(ctx_, imp, sym->Name, 0) : nullptr;
        return decl != nullptr && decl->Kind == ast::DeclKind::DeclType;
      }
      default: return false;
    }
  }

  Context& ctx_;
};

// An instance of the well-known Optional.
const intern::EnumType* optionalInstance(const Context& ctx, Index t) {
  const auto* e = t == 0 ? nullptr : ctx.Pool.GetIf<intern::EnumType>(t);
  if (e == nullptr || e->Origin.Mode != intern::OriginMode::Instance || ctx.WellKnown.Optional == nullptr ||
      e->Origin.Callee != ctx.WellKnown.Optional) {
    return nullptr;
  }
  return e;
}

bool optionalOfPointer(const Context& ctx, Index t) {
  const auto* e = optionalInstance(ctx, t);
  if (e == nullptr) return false;
  for (const auto& v : e->Variants) {
    if (v.Payload.size() == 1 && v.Payload[0] != 0 && ctx.Pool.GetIf<intern::PointerType>(v.Payload[0]) != nullptr) {
      return true;
    }
  }
  return false;
}

Index payloadCarryingOptionalEnum(const Context& ctx, Index t) {
  const auto* e = optionalInstance(ctx, t);
  if (e == nullptr) return 0;
  for (const auto& v : e->Variants) {
    if (v.Payload.size() != 1 || v.Payload[0] == 0) continue;
    const auto* inner = ctx.Pool.GetIf<intern::EnumType>(v.Payload[0]);
    if (inner != nullptr && intern::EnumHasPayload(*inner)) return v.Payload[0];
  }
  return 0;
}

bool isIntegerPrimType(const intern::Pool& pool, Index t) {
  const auto* p = pool.GetIf<intern::PrimitiveType>(t);
  return p != nullptr && intern::IsIntKind(p->Kind);
}

// Casts between strict pointers, C pointers and optionals that lowering
// cannot make, and integer-to-enum casts whose enum carries payloads. The
// casts the solver accepted are recorded by it (the map is made with the
// first one).
class OptionalCastChecker : public visitor::Visitor {
 public:
  explicit OptionalCastChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    auto* call = ast::As<ast::CallExpr>(n);
    if (call == nullptr || call->Args.size() != 1) return true;
    if (ctx_.OptionalCasts.has_value()) {
      if (auto it = ctx_.OptionalCasts->find(call);
          it != ctx_.OptionalCasts->end() && static_cast<int64_t>(it->second) != 0) {
        return true;
      }
    }
    Index t = typeOf(ctx_, call);
    Index a = typeOf(ctx_, call->Args[0]);
    if (t == 0 || a == 0) return true;
    const intern::Pool& pool = ctx_.Pool;
    bool argCPtr = pool.GetIf<intern::CPointerType>(a) != nullptr;
    if (ast::Is<ast::CPointerType>(call->Callee)) {
      if (optionalOfPointer(ctx_, a)) notAssignable(call, a, t);
    } else if (ast::Is<ast::PointerType>(call->Callee)) {
      if (argCPtr) notAssignable(call, a, t);
    } else if (structFromNonStruct(call, a, t)) {
      notAssignable(call, a, t);
    } else if (ast::Is<ast::CallExpr>(call->Callee)) {
      if (argCPtr && optionalOfPointer(ctx_, t)) notAssignable(call, a, t);
      if (Index e = payloadCarryingOptionalEnum(ctx_, t); e != 0 && isIntegerPrimType(pool, a)) {
        ctx_.Diag(EnumFromIntCast{call->Span, intern::Format(pool, a), intern::Format(pool, e)});
      }
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  // A cast to a struct type copies another struct's fields; a value of any
  // other kind has none to copy (a slice's record of pointer and length is
  // made from an array pointer or an array).
  bool structFromNonStruct(ast::CallExpr* call, Index from, Index to) {
    const intern::Pool& pool = ctx_.Pool;
    if (!isMetaType(pool, typeOf(ctx_, call->Callee)) && !namesStruct(call->Callee)) return false;
    const auto* s = pool.GetIf<intern::StructType>(to);
    if (s == nullptr || pool.GetIf<intern::StructType>(from) != nullptr) return false;
    if (s->Fields.size() == 2 && s->Fields[0].Name == "ptr" && s->Fields[1].Name == "len") return false;
    return pool.GetIf<intern::ArrayPointerType>(from) == nullptr && pool.GetIf<intern::ArrayType>(from) == nullptr;
  }

  bool namesStruct(const ast::Expr* callee) const {
    Symbol* sym = symbolOf(ctx_, callee);
    const auto* decl = sym == nullptr ? nullptr : ast::As<ast::ValueDecl>(sym->Decl);
    return decl != nullptr && decl->Kind == ast::DeclKind::DeclType && ast::Is<ast::StructExpr>(decl->Value);
  }

  void notAssignable(ast::CallExpr* call, Index from, Index to) {
    ctx_.Diag(NotAssignable{call->Span, "cast", intern::Format(ctx_.Pool, from), intern::Format(ctx_.Pool, to), 0, ""});
  }

  Context& ctx_;
};

// Private fields read or initialised outside the file that declares their
// struct. Instances of generic structs and structural structs are not
// checked.
class PrivacyChecker : public visitor::Visitor {
 public:
  PrivacyChecker(Context& ctx, ast::File* file) : ctx_(ctx), file_(file) {}

  bool Pre(ast::Node* n) override {
    if (auto* f = ast::As<ast::FieldExpr>(n)) {
      if (const auto* st = structOf(f->Subject)) checkField(*st, f->Name, f->NameSpan);
    } else if (auto* lit = ast::As<ast::StructLit>(n)) {
      Index t = typeOf(ctx_, lit);
      if (const auto* st = t == 0 ? nullptr : ctx_.Pool.GetIf<intern::StructType>(t)) {
        for (const ast::StructLitField& field : lit->Fields) checkField(*st, field.Name, field.NameSpan);
      }
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  const intern::StructType* structOf(const ast::Expr* e) const {
    Index t = typeOf(ctx_, e);
    if (t == 0) return nullptr;
    if (const auto* p = ctx_.Pool.GetIf<intern::PointerType>(t); p != nullptr && p->Elem != 0) t = p->Elem;
    return ctx_.Pool.GetIf<intern::StructType>(t);
  }

  void checkField(const intern::StructType& st, const std::string& name, token::Span span) {
    if (st.Origin.Mode != intern::OriginMode::Nominal || st.Origin.DeclSite == nullptr) return;
    // Field accesses come in runs on one type: its file is looked up once
    // per run.
    if (st.Origin.DeclSite != lastSite_) {
      lastSite_ = st.Origin.DeclSite;
      lastSiteHere_ = ctx_.FileOfNode(lastSite_) == file_;
    }
    if (lastSiteHere_) return;
    const intern::FieldEntry* field = nullptr;
    for (const auto& f : st.Fields) {
      if (f.Name == name) field = &f;
    }
    if (field == nullptr || field->Public) return;
    DiagBase base(span);
    if (auto note = FieldDeclNote(&ctx_, st.Origin, name, "field declared private here")) {
      base = base.WithRelated({*note});
    } else if (auto note = DeclNameNote(&ctx_, st.Origin.DeclSite, "type defined here")) {
      base = base.WithRelated({*note});
    }
    ctx_.Diag(FieldPrivate{base, name});
  }

  Context& ctx_;
  ast::File* file_;
  const ast::Node* lastSite_ = nullptr;
  bool lastSiteHere_ = false;
};

}  // namespace

using K = ast::NodeKind;

Checker newPrivacyChecker(Context& ctx, ast::File* file) {
  return {std::make_unique<PrivacyChecker>(ctx, file), false, {K::FieldExpr, K::StructLit}, {}};
}
Checker newOperatorChecker(Context& ctx) {
  return {std::make_unique<OperatorChecker>(ctx), false, {K::BinaryExpr}, {}};
}
Checker newPrimCastChecker(Context& ctx) {
  return {std::make_unique<PrimCastChecker>(ctx), false, {K::CallExpr}, {}};
}
Checker newAddressOfChecker(Context& ctx) {
  return {std::make_unique<AddressOfChecker>(ctx), false, {K::UnaryExpr}, {}};
}
Checker newOptionalCastChecker(Context& ctx) {
  return {std::make_unique<OptionalCastChecker>(ctx), false, {K::CallExpr}, {}};
}

}  // namespace ryn::transform::validate
