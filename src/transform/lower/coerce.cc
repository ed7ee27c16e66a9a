// Value conversion: a lowered value adapted to the type of the place it
// flows into (a union member wrapped, an error widened to its global code,
// a value boxed into an interface, a struct copied by field names, one
// instance of a generic type widened into another).
#include "transform/lower/producer.h"

#include "transform/helpers.h"

namespace ryn::transform::lower {

namespace {

// Floating-point values are left out, so a type that is a single float value is not treated as a
// literal type here.
bool isLiteralValue(const intern::Value& v) {
  return std::holds_alternative<intern::IntValue>(v) || std::holds_alternative<intern::StringValue>(v) ||
         std::holds_alternative<intern::BoolValue>(v);
}

// The literal values a type admits: the value itself, or every member of a
// union whose members are literal values of one kind.
std::optional<std::vector<Index>> singletonMembers(const intern::Pool& pool, Index t) {
  const intern::Value& v = pool.Get(t);
  if (isLiteralValue(v)) return std::vector<Index>{t};
  auto* u = std::get_if<intern::UnionType>(&v);
  // Such a union is returned as its member list, so the caller can treat it like a single literal
  // type.
  if (u == nullptr || !intern::SingletonUnion(pool, *u)) return std::nullopt;
  auto members = pool.SeqGet(u->Members);
  return std::vector<Index>(members.begin(), members.end());
}

// The members of a union that mixes integer and string literal values.
std::optional<std::vector<Index>> mixedSingletonMembers(const intern::Pool& pool, Index t) {
  // Unions of one literal kind are excluded, as they need no wrapping. An empty union, or one
  // member that is neither an integer nor a string, also gives nothing.
  auto* u = pool.GetIf<intern::UnionType>(t);
  if (u == nullptr || intern::SingletonUnion(pool, *u)) return std::nullopt;
  auto members = pool.SeqGet(u->Members);
  if (members.empty()) return std::nullopt;
  for (Index m : members) {
    if (pool.GetIf<intern::IntValue>(m) == nullptr && pool.GetIf<intern::StringValue>(m) == nullptr) {
      return std::nullopt;
    }
  }
  return std::vector<Index>(members.begin(), members.end());
}

// Structs and enums are the two kinds of type tested for a generic origin; everything else is
// rejected.
bool isInstanceOrigin(const intern::Value& v) {
  if (auto* s = std::get_if<intern::StructType>(&v)) return s->Origin.Mode == intern::OriginMode::Instance;
  if (auto* e = std::get_if<intern::EnumType>(&v)) return e->Origin.Mode == intern::OriginMode::Instance;
  return false;
}

}  // namespace

// Lowers an expression and fits it to its destination. An if with a value and a block get the
// target handed down, so the conversion happens where their value is produced instead of around
// the whole construct.
lir::Node* Producer::flowExpr(ast::Expr* e, Index target, bool noWiden) {
  if (auto* s = ast::As<ast::IfStmt>(e)) {
    // An if without a value has nothing to convert and takes the ordinary path.
    Index t = nodeType(s);
    if (t != 0 && !intern::IsNoValue(ctx_.Pool, t)) return ifExprFlow(s, target);
  }
  if (auto* b = ast::As<ast::Block>(e)) return blockValueFlow(b, target);
  lir::Node* v = expr(e);
  if (v == nullptr) return nullptr;
  return coerceExpr(v, e, target, noWiden);
}

// The solved type of the expression comes first; the type of the lowered node stands in when there
// is none.
lir::Node* Producer::coerceExpr(lir::Node* node, ast::Expr* e, Index target, bool noWiden) {
  Index from = nodeType(e);
  if (from == 0) from = node->Type();
  return coerce(node, e, from, target, noWiden);
}

// The first rule that fits the target decides. When none fits, the node is returned unchanged, so
// an unchanged result is not an error; null means that a chosen conversion failed. A type of 0 is
// unknown and disables conversion.
lir::Node* Producer::coerce(lir::Node* node, ast::Expr* e, Index from, Index to, bool noWiden) {
  if (to == 0 || from == 0 || from == to) return node;
  const intern::Pool& pool = ctx_.Pool;
  if (intern::IsNoValue(pool, to)) return node;
  const intern::Value& target = pool.Get(to);
  if (std::holds_alternative<intern::InterfaceType>(target)) return boxValue(node, e, from, to);
  if (auto* p = std::get_if<intern::PrimitiveType>(&target); p != nullptr && p->Kind == PrimKind::Error) {
    // A particular error type numbers its variants from zero, while the general one uses global
    // codes. The code is the base plus the tag: with base 12, tag 2 becomes 14.
    if (auto base = ErrorBase(ctx_, from)) {
      lir::NodeID src = node->Src();
      // With base 0 the tag is already the global code, so the addition is left out.
      if (*base == 0) {
        auto* tag = make<lir::VariantTag>(to, src);
        tag->Subject = node;
        return tag;
      }
      auto* tag = make<lir::VariantTag>(prim(PrimKind::I32), src);
      tag->Subject = node;
      auto* offset = make<lir::Const>(prim(PrimKind::I32), src);
      offset->Value = intConst(*base);
      auto* sum = make<lir::BinOp>(to, src);
      sum->Op = lir::OpKind::Add;
      sum->L = tag;
      sum->R = offset;
      return sum;
    }
  }
  if (auto* u = std::get_if<intern::UnionType>(&target)) {
    // All members are literals of one kind, so the value needs no wrapper to tell them apart.
    if (intern::SingletonUnion(pool, *u)) return node;
    auto members = pool.SeqGet(u->Members);
    if (mixedSingletonMembers(pool, to)) {
      // The type of an expression may be wider than the literal members. Its known value can still
      // identify the member, for instance when a plain integer expression is known to be the
      // member 3.
      Index k = 0;
      if (e != nullptr) {
        if (auto it = ctx_.KnownValues.find(e); it != ctx_.KnownValues.end()) k = it->second;
      }
      for (Index m : members) {
        if (m == from || (k != 0 && m == k)) return unionWrap(node, e, to, m);
      }
      return node;
    }
    // Exact matches are searched in a pass of their own. With members [A, B], a value of type B
    // that is also assignable to A would otherwise be wrapped as A, because A comes first.
    if (pool.GetIf<intern::UnionType>(from) == nullptr) {
      for (Index m : members) {
        if (m == from) return unionWrap(node, e, to, m);
      }
      for (Index m : members) {
        if (flow_.assignable(from, m)) return unionWrap(node, e, to, m);
      }
      return node;
    }
    // A union flowing into another union is wrapped with the source union itself as the member
    // type.
    if (flow_.assignable(from, to)) return unionWrap(node, e, to, from);
    return node;
  }
  // A literal type as target adds no information at run time, so the value stays as it is.
  if (singletonMembers(pool, to)) return node;
  if (std::holds_alternative<intern::ArrayPointerType>(target) && pool.GetIf<intern::ArrayType>(from) != nullptr) {
    return arrayAsArrayPointer(node, from, to);
  }
  // The noWiden flag disables this rule alone; a struct can still reach the copy by field names
  // below.
  if (!noWiden && isInstanceOrigin(target) && flow_.genericWidenApplies(from, to)) {
    return genericWiden(node, from, to);
  }
  // Reached by structs that differ in type but have compatible shapes, once the generic rule has
  // not applied.
  if (std::holds_alternative<intern::StructType>(target) && pool.GetIf<intern::StructType>(from) != nullptr &&
      flow_.shapeCompatibleSeen(from, to, nullptr)) {
    return structCopy(node, from, to);
  }
  return node;
}

// An array where an array pointer is expected: the pointer and length of
// a copy of the array, as an array is a value, so that what the callee
// writes through the pointer never reaches the array it was made from.
lir::Node* Producer::arrayAsArrayPointer(lir::Node* node, Index from, Index to) {
  const intern::Pool& pool = ctx_.Pool;
  lir::NodeID src = node->Src();
  const auto& shape = *pool.GetIf<intern::ArrayType>(from);
  lir::Node* len = nullptr;
  // A length of -1 with an expression is computed, and any other length is a constant from the
  // type.
  if (shape.Len == -1 && shape.LenExpr != nullptr) {
    len = expr(shape.LenExpr);
    if (len == nullptr) return nullptr;
  } else {
    auto* k = make<lir::Const>(prim(PrimKind::I32), src);
    k->Value = intConst(shape.Len);
    len = k;
  }
  // The temp is the copy. The data pointer is taken from it, so its let has to come before the
  // pair in the block.
  auto [let, read] = temp(node, from);
  auto* data = make<lir::Reinterpret>(apPtrFieldType(ctx_.Pool, to), src);
  data->Operand = read();
  auto* pair = make<lir::MakeStruct>(to, src);
  pair->Fields = {data, len};
  return block(to, src, 0, {let, pair});
}

// The member type is recorded apart from the node, because an assignable value may have a type
// that differs from the member it is wrapped as. Without an expression the source id is 0.
lir::Node* Producer::unionWrap(lir::Node* node, ast::Expr* e, Index unionType, Index member) {
  auto* w = make<lir::UnionWrap>(unionType, e != nullptr ? e->NodeID() : 0);
  w->Member = node;
  w->MemberType = member;
  return w;
}

// The current instance is asked first, since the same node may need other methods in each
// instance. The kind of the witness is not tested here; a caller that needs a certain kind has to
// do so.
Witness* Producer::witnessFor(const ast::Node* node) const {
  ast::NodeID id = node->NodeID();
  if (f_.Instance != nullptr) {
    auto& w = f_.Instance->Overlays.Witnesses;
    if (auto it = w.find(id); it != w.end() && it->second != nullptr) return it->second;
  }
  auto it = ctx_.Witnesses.find(id);
  return it == ctx_.Witnesses.end() ? nullptr : it->second;
}

// An interface value is already boxed and is returned as it is. Witnesses are found by the node of
// the source expression, so boxing fails without one, as happens for fields and payloads converted
// by genericWiden.
lir::Node* Producer::boxValue(lir::Node* node, ast::Expr* e, Index from, Index iface) {
  if (ctx_.Pool.GetIf<intern::InterfaceType>(from) != nullptr) return node;
  if (e == nullptr) {
    skip("interface boxing without a source expression");
    return nullptr;
  }
  Witness* w = witnessFor(e);
  if (w == nullptr) {
    skip("interface boxing without a captured witness");
    return nullptr;
  }
  auto* ref = make<lir::WitnessRef>(iface, e);
  pending_.witnessRefs.insert(fn_);
  // The methods keep the order of the witness slots. Names come from the same function that names
  // direct call targets, so both refer to the same emitted functions.
  for (const WitnessSlot& slot : w->Slots) {
    ref->Methods.push_back(mod_.NameOf(slot.Decl, slot.Recv, slot.Args, &ctx_.Pool));
  }
  auto* box = make<lir::MakeStruct>(iface, e);
  // Field 0 is the value and field 1 the method table.
  box->Fields = {node, ref};
  return box;
}

// Both types have to be structs, as neither lookup is tested. Source fields without a counterpart
// are dropped, while a target field without one makes the copy fail. Field values are not
// converted here, unlike in genericWiden.
lir::Node* Producer::structCopy(lir::Node* node, Index from, Index to) {
  auto* s = ctx_.Pool.GetIf<intern::StructType>(from);
  auto* t = ctx_.Pool.GetIf<intern::StructType>(to);
  auto* copy = make<lir::StructCopy>(to, node->Src());
  copy->From = node;
  for (size_t i = 0; i < t->Fields.size(); i++) {
    bool found = false;
    for (size_t k = 0; k < s->Fields.size(); k++) {
      if (s->Fields[k].Name == t->Fields[i].Name) {
        // The pair is target position, then source position. Copying {x, y, z} into {z, x} gives
        // {0, 2} and {1, 0}.
        copy->FieldMap.push_back({static_cast<int64_t>(i), static_cast<int64_t>(k)});
        found = true;
        break;
      }
    }
    if (!found) {
      skip("struct copy without matching source field");
      return nullptr;
    }
  }
  return copy;
}

// Rebuilds the value in the target instance, converting each field or payload through coerce,
// which may come back here for nested instances.
lir::Node* Producer::genericWiden(lir::Node* node, Index from, Index to) {
  lir::NodeID c = node->Src();
  const intern::Pool& pool = ctx_.Pool;
  if (auto* t = pool.GetIf<intern::StructType>(to)) {
    auto* s = pool.GetIf<intern::StructType>(from);
    if (s == nullptr) {
      skip("generic widen from non-struct");
      return nullptr;
    }
    // The source is read once per field, so it is held in a temp and evaluated a single time.
    auto [let, read] = temp(node, from);
    auto* out = make<lir::MakeStruct>(to, c);
    for (const intern::FieldEntry& tf : t->Fields) {
      // Fields are matched by name but emitted in the order of the target, which MakeStruct relies
      // on.
      size_t i = 0;
      while (i < s->Fields.size() && s->Fields[i].Name != tf.Name) i++;
      if (i == s->Fields.size()) {
        skip("generic widen without matching source field");
        return nullptr;
      }
      auto* get = make<lir::FieldGet>(s->Fields[i].Type, c);
      get->Subject = read();
      get->Field = static_cast<int64_t>(i);
      // Widening is allowed for the parts even where the outer value came from a place with other
      // rules.
      lir::Node* v = coerce(get, nullptr, s->Fields[i].Type, tf.Type, false);
      if (v == nullptr) return nullptr;
      out->Fields.push_back(v);
    }
    auto* b = make<lir::Block>(to, c);
    b->Stmts = {let, out};
    return b;
  }
  if (auto* t = pool.GetIf<intern::EnumType>(to)) {
    auto* s = pool.GetIf<intern::EnumType>(from);
    // Variants are matched by position, not by name, so both enums need the same number of them.
    if (s == nullptr || s->Variants.size() != t->Variants.size()) {
      skip("generic widen from non-matching enum");
      return nullptr;
    }
    auto [let, read] = temp(node, from);
    auto* tag = make<lir::VariantTag>(prim(PrimKind::I32), c);
    tag->Subject = read();
    // One arm per variant rebuilds it under the same tag. With two variants the arms test 0 and 1,
    // which covers every tag of the source.
    auto* sw = make<lir::Switch>(to, c);
    sw->Subject = tag;
    for (size_t j = 0; j < t->Variants.size(); j++) {
      auto* made = make<lir::MakeVariant>(to, c);
      made->TagIdx = static_cast<int64_t>(j);
      for (size_t k = 0; k < t->Variants[j].Payload.size(); k++) {
        if (k >= s->Variants[j].Payload.size()) {
          skip("generic widen with mismatched payload arity");
          return nullptr;
        }
        Index st = s->Variants[j].Payload[k];
        auto* payload = make<lir::VariantPayload>(st, c);
        // Read inside the arm for tag j, where this payload is the one present.
        payload->Subject = read();
        payload->TagIdx = static_cast<int64_t>(j);
        payload->Index = static_cast<int64_t>(k);
        lir::Node* v = coerce(payload, nullptr, st, t->Variants[j].Payload[k], false);
        if (v == nullptr) return nullptr;
        made->Payload.push_back(v);
      }
      sw->Arms.push_back(lir::SwitchArm{{intConst(static_cast<int64_t>(j))}, made});
    }
    auto* b = make<lir::Block>(to, c);
    b->Stmts = {let, sw};
    return b;
  }
  // Reached when the target is neither a struct nor an enum, the two kinds that can be rebuilt
  // part by part.
  skip("generic widen into non-generic slot");
  return nullptr;
}

}  // namespace ryn::transform::lower
