// Aggregates: member access, struct, C union, tuple and range literals with
// their field defaults, and the zero value of a type.
#include <charconv>

#include "transform/helpers.h"
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {

// Values that one Const node can carry as a field's default. structLit passes over any other known
// value and lowers the default expression instead.
bool isScalarDefault(const intern::Value& v) {
  return std::holds_alternative<intern::IntValue>(v) || std::holds_alternative<intern::FloatValue>(v) ||
         std::holds_alternative<intern::StringValue>(v) || std::holds_alternative<intern::BoolValue>(v);
}

// A tuple member name: one or more ASCII digits, read in decimal ("01" is
// element 1); nothing for any other text or a number too large to be one.
std::optional<size_t> tupleMember(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The digit test comes first because from_chars alone would stop quietly at the first other
  // character: "1x" would read as 1. What is left for from_chars to refuse is a number that
  // overflows size_t.
  for (char ch : name) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  size_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Member> Producer::fieldIndex(Index t, std::string_view name) {
  intern::Pool& pool = ctx_.Pool;
  if (auto* p = pool.GetIf<intern::PointerType>(t)) t = p->Elem;
  const intern::Value& v = pool.Get(t);
  auto byName = [&](const std::vector<intern::FieldEntry>& fields) -> std::optional<Member> {
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i].Name == name) return Member{static_cast<int64_t>(i), fields[i].Type};
    }
    return std::nullopt;
  };
  if (auto* s = std::get_if<intern::StructType>(&v)) return byName(s->Fields);
  if (auto* u = std::get_if<intern::CUnionType>(&v)) return byName(u->Fields);
  if (auto* tu = std::get_if<intern::TupleType>(&v)) {
    auto elems = pool.SeqGet(tu->Elems);
    auto k = tupleMember(name);
    // For a tuple of two elements "1" gives position 1, while "2" is out of range and gives
    // nothing.
    if (!k || *k >= elems.size()) return std::nullopt;
    return Member{static_cast<int64_t>(*k), elems[*k]};
  }
  if (auto* ap = std::get_if<intern::ArrayPointerType>(&v)) {
    // An array pointer has two fixed parts: the pointer at position 0 and an i32 length at
    // position 1. Code that reads or builds such a value must keep to these positions.
    if (name == "len") return Member{1, prim(PrimKind::I32)};
    if (name == "ptr") {
      Index elem = ap->Elem;
      return Member{0, pool.Intern(intern::CPointerType{elem})};
    }
  }
  return std::nullopt;
}

// Tries the readings in a fixed order: an enum variant, a C enum constant, then a member of a
// value. The first two return before the subject is lowered, as it names a type there and has no
// value to compute. A null result means the expression could not be lowered.
lir::Node* Producer::fieldExpr(ast::FieldExpr* e) {
  if (auto variant = variantOf(e->Subject, e->Name)) {
    auto* v = make<lir::MakeVariant>(variant->first, e);
    v->TagIdx = static_cast<int64_t>(variant->second);
    return v;
  }
  if (lir::Node* c = cEnumConst(e)) return c;
  Index st = nodeType(e->Subject);
  if (st == 0) {
    skip("field access with untyped subject");
    return nullptr;
  }
  auto member = fieldIndex(st, e->Name);
  if (!member) {
    skip("field access without resolved field");
    return nullptr;
  }
  lir::Node* subject = expr(e->Subject);
  if (subject == nullptr) return nullptr;
  Index t = nodeType(e);
  // The type solved for the whole expression wins; the declared member type only fills in when the
  // solver left none.
  auto* get = make<lir::FieldGet>(t != 0 ? t : member->type, e);
  get->Subject = subject;
  get->Field = member->pos;
  return get;
}

// Matches only a subject that is itself a field expression and resolves to a C enum type, as in
// m.E.Name. Null means "not this form" and is no failure: fieldExpr goes on to read an ordinary
// member.
lir::Node* Producer::cEnumConst(ast::FieldExpr* e) {
  auto* outer = ast::As<ast::FieldExpr>(e->Subject);
  if (outer == nullptr) return nullptr;
  Symbol* sym = ctx_.Symbols.Of.Get(outer);
  if (sym == nullptr || sym->Kind != SymbolKind::SymCType) return nullptr;
  auto* decl = ast::As<ast::CEnumDecl>(sym->Decl);
  if (decl == nullptr) return nullptr;
  auto values = CEnumValues(decl);
  auto it = values.find(e->Name);
  if (it == values.end()) return nullptr;
  Index t = nodeType(e);
  // Without a solved type the constant is an i32. The same t types both the node and the interned
  // value, so the two agree.
  if (t == 0) t = prim(PrimKind::I32);
  auto* c = make<lir::Const>(t, e);
  c->Value = ctx_.Pool.Intern(intern::IntValue{t, std::to_string(it->second)});
  return c;
}

// Lowers body as if inside another generic instance. The current instance and known bindings are
// held in locals, so calls may nest, and both are put back before returning, also when body yields
// null.
lir::Node* Producer::withInstance(MonomorphInstance* inst, const std::function<lir::Node*()>& body) {
  MonomorphInstance* savedInst = f_.Instance;
  auto savedKnown = std::move(known_);
  // A moved-from map has no specified content, so it is emptied before the bindings of inst are
  // entered. Bindings of the surrounding function must not leak into body.
  known_.clear();
  f_.Instance = inst;
  if (inst != nullptr && inst->Decl != nullptr) knownBindings(ast::As<ast::ArrowExpr>(inst->Decl->Value), inst);
  lir::Node* out = body();
  f_.Instance = savedInst;
  known_ = std::move(savedKnown);
  return out;
}

lir::Node* Producer::fieldValue(Index t, ast::Expr* e) {
  lir::Node* v = flowExpr(e, t);
  if (v == nullptr) skip("struct literal with unhandled field value");
  return v;
}

// Each declared field takes the first source that applies: the value written in the literal, a
// known scalar constant, the default expression, the zero value. One field that cannot be lowered
// makes the whole literal null.
lir::Node* Producer::structLit(ast::StructLit* lit) {
  Index t = nodeType(lit);
  if (t == 0) {
    skip("struct literal without solved type");
    return nullptr;
  }
  intern::Pool& pool = ctx_.Pool;
  if (pool.GetIf<intern::CUnionType>(t) != nullptr) return cUnionLit(lit, t);
  auto* st = pool.GetIf<intern::StructType>(t);
  if (st == nullptr) {
    skip("struct literal typed as non-struct");
    return nullptr;
  }
  struct Source {
    ast::Expr* expr = nullptr;
    bool fromDefault = false;
  };
  // The source of each named field. A literal names a few fields, found
  // fastest in a short list; a long one gets a table as well.
  constexpr size_t kListed = 16;
  std::vector<std::pair<std::string_view, Source>> values;
  absl::flat_hash_map<std::string_view, size_t> byName;
  // An empty table means that the list is still short and is searched directly. The returned
  // pointer goes into values, so it must not be kept across a call of add, which may move the
  // entries.
  auto find = [&](std::string_view name) -> Source* {
    if (!byName.empty()) {
      auto it = byName.find(name);
      return it == byName.end() ? nullptr : &values[it->second].second;
    }
    for (auto& [n, v] : values) {
      if (n == name) return &v;
    }
    return nullptr;
  };
  // The table is built when the 17th name arrives, from all entries so far, and from then on grows
  // with the list. It stores positions rather than pointers, which stay right when values
  // reallocates.
  auto add = [&](std::string_view name, Source v) {
    values.emplace_back(name, v);
    if (!byName.empty()) {
      byName.emplace(name, values.size() - 1);
    } else if (values.size() > kListed) {
      for (size_t i = 0; i < values.size(); i++) byName.emplace(values[i].first, i);
    }
  };
  values.reserve(lit->Fields.size());
  for (const ast::StructLitField& f : lit->Fields) {
    // A name written twice keeps one entry, and the later value replaces the earlier one.
    if (Source* have = find(f.Name)) {
      *have = Source{f.Value, false};
    } else {
      add(f.Name, Source{f.Value, false});
    }
  }
  // Defaults are entered after the written fields and only under names still free, so they never
  // displace a written value.
  if (auto it = ctx_.StructLitDefaults.find(lit); it != ctx_.StructLitDefaults.end()) {
    for (const auto& [name, e] : it->second) {
      if (find(name) == nullptr) add(name, Source{e, true});
    }
  }
  const FieldValues* known = nullptr;
  if (auto it = ctx_.FieldDefaultKnown.find(t); it != ctx_.FieldDefaultKnown.end()) known = &it->second;
  MonomorphInstance* owner = nullptr;
  if (auto it = ctx_.FieldDefaultOwner.find(t); it != ctx_.FieldDefaultOwner.end()) owner = it->second;

  // The fields are evaluated in the order the type declares them, whatever
  // order the literal writes them in.
  std::vector<lir::Node*> fields;
  fields.reserve(st->Fields.size());
  for (const intern::FieldEntry& field : st->Fields) {
    const Source* src = find(field.Name);
    bool written = src != nullptr && !src->fromDefault;
    // A known constant is taken even when a default expression exists, which spares lowering that
    // expression, and also when there is no source at all. A written value always goes past this
    // step.
    if (!written && known != nullptr && field.Type != 0) {
      if (auto k = known->find(field.Name); k != known->end() && k->second != 0 && isScalarDefault(pool.Get(k->second))) {
        auto* c = make<lir::Const>(field.Type, lit);
        c->Value = k->second;
        fields.push_back(c);
        continue;
      }
    }
    if (src != nullptr) {
      ast::Expr* e = src->expr;
      // A default expression belongs to the declaration of the type, so its names are resolved in
      // the instance that owns it. A written value belongs to the code around the literal and
      // stays in the current instance.
      lir::Node* v = src->fromDefault && owner != nullptr
                         ? withInstance(owner, [&] { return fieldValue(field.Type, e); })
                         : fieldValue(field.Type, e);
      if (v == nullptr) return nullptr;
      fields.push_back(v);
      continue;
    }
    lir::Node* z = zeroValue(field.Type, lit);
    if (z == nullptr) {
      skip("struct literal with unhandled uninitialized field");
      return nullptr;
    }
    fields.push_back(z);
  }
  auto* out = make<lir::MakeStruct>(t, lit);
  out->Fields = std::move(fields);
  return out;
}

// Builds the union in a temporary slot: declare it, assign the one member, read it back. A literal
// that sets member 1 to 5 becomes a block of Let s, FieldSet s field 1 = 5, Get s; an empty
// literal leaves out the middle step.
lir::Node* Producer::cUnionLit(ast::StructLit* lit, Index t) {
  if (lit->Fields.size() > 1) {
    skip("c_union literal with multiple members");
    return nullptr;
  }
  SlotID slot = addSlot("", t);
  auto* let = make<lir::Let>(unit_, lit);
  let->Slot = slot;
  std::vector<lir::Node*> nodes{let};
  // Makes a new Get on each call, so the assignment and the block's result do not share a node.
  auto get = [&] {
    auto* g = make<lir::Get>(t, lit);
    g->Slot = slot;
    return g;
  };
  if (lit->Fields.size() == 1) {
    const ast::StructLitField& f = lit->Fields.front();
    const auto& members = ctx_.Pool.GetIf<intern::CUnionType>(t)->Fields;
    size_t i = 0;
    while (i < members.size() && members[i].Name != f.Name) i++;
    if (i == members.size()) {
      skip("c_union literal with unknown member");
      return nullptr;
    }
    Index mt = members[i].Type;
    lir::Node* v = flowExpr(f.Value, mt);
    if (v == nullptr) return nullptr;
    auto* set = make<lir::FieldSet>(unit_, f.Value);
    set->Subject = get();
    set->Field = static_cast<int64_t>(i);
    set->Value = v;
    nodes.push_back(set);
  }
  nodes.push_back(get());
  return block(t, lit, 0, std::move(nodes));
}

lir::Node* Producer::tupleExpr(ast::TupleExpr* e) {
  Index t = nodeType(e);
  // Only the empty tuple may lack a solved type; it is then the unit value.
  if (t == 0) {
    if (!e->Elems.empty()) {
      skip("tuple literal without solved type");
      return nullptr;
    }
    t = unit_;
  }
  std::vector<Index> elemTypes;
  if (auto* tu = ctx_.Pool.GetIf<intern::TupleType>(t)) {
    auto elems = ctx_.Pool.SeqGet(tu->Elems);
    elemTypes.assign(elems.begin(), elems.end());
  }
  auto* out = make<lir::MakeStruct>(t, e);
  for (size_t i = 0; i < e->Elems.size(); i++) {
    // An element without a known type is passed on with type 0.
    lir::Node* v = flowExpr(e->Elems[i], i < elemTypes.size() ? elemTypes[i] : 0);
    if (v == nullptr) {
      skip("tuple literal with unhandled element");
      return nullptr;
    }
    out->Fields.push_back(v);
  }
  return out;
}

lir::Node* Producer::arrayElement(ast::Expr* e, Index elem) {
  // Each element is converted as an initialiser is (a union member
  // wrapped, a struct copied, a generic instance widened).
  lir::Node* v = flowExpr(e, elem);
  if (v == nullptr || elem == 0) return v;
  // An integer element of another integer type is widened when every value
  // of its type fits the element type; a store of the narrower value would
  // not even make a valid module. Any other integer element would lose bits
  // (the solver reports it).
  Index from = nodeType(e);
  // The type solved for the source expression is preferred; the type of the lowered node stands in
  // when there is none.
  if (from == 0) from = v->Type();
  auto* src = from != 0 ? ctx_.Pool.GetIf<intern::PrimitiveType>(from) : nullptr;
  auto* dst = ctx_.Pool.GetIf<intern::PrimitiveType>(elem);
  if (from == elem || src == nullptr || dst == nullptr || !intern::IsIntegerPrim(src->Kind) ||
      !intern::IsIntegerPrim(dst->Kind)) {
    return v;
  }
  // An i8 element in an i32 array gets a Cast to i32, while an i64 element there is refused, as
  // its value might not fit.
  if (!ctx_.IntegerWidens(from, elem)) {
    skip("array literal element wider than the element type");
    return nullptr;
  }
  auto* cast = make<lir::Cast>(elem, e);
  cast->Operand = v;
  return cast;
}

// A range is a struct of start, end and an inclusive flag, in this order. From 1 to 5 with the end
// included gives {1, 5, true}.
lir::Node* Producer::rangeExpr(ast::RangeExpr* e) {
  if (e->LHS == nullptr || e->RHS == nullptr) {
    skip("range with absent endpoint");
    return nullptr;
  }
  Index t = nodeType(e);
  if (t == 0) {
    skip("range without solved type");
    return nullptr;
  }
  lir::Node* start = expr(e->LHS);
  if (start == nullptr) return nullptr;
  lir::Node* end = expr(e->RHS);
  if (end == nullptr) return nullptr;
  auto* out = make<lir::MakeStruct>(t, e);
  out->Fields = {start, end, boolConst(e, e->Inclusive)};
  return out;
}

// Builds the zero value by recursion over the type. It reports nothing itself: null says that the
// type, or some part of it, has no zero value here, and the caller must handle that. The node at
// only supplies the source position and may be null.
lir::Node* Producer::zeroValue(Index t, const ast::Node* at) {
  if (t == 0) return nullptr;
  intern::Pool& pool = ctx_.Pool;
  lir::NodeID src = at != nullptr ? at->NodeID() : 0;
  auto constOf = [&](Index value) {
    auto* c = make<lir::Const>(t, src);
    c->Value = value;
    return c;
  };
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::ArrayType:
      // No element nodes are made, so the tree stays small however long the array is.
      return make<lir::MakeArray>(t, src);
    case intern::ValueKind::PointerType:
    case intern::ValueKind::CPointerType:
      // The node keeps the pointer type t; only its value is the integer 0. The pointee is not
      // visited, which ends the recursion for a struct that points to itself.
      return constOf(intConst(0));
    case intern::ValueKind::StructType: {
      auto* out = make<lir::MakeStruct>(t, src);
      for (const intern::FieldEntry& f : std::get<intern::StructType>(v).Fields) {
        lir::Node* z = zeroValue(f.Type, at);
        if (z == nullptr) return nullptr;
        out->Fields.push_back(z);
      }
      return out;
    }
    case intern::ValueKind::TupleType: {
      auto* out = make<lir::MakeStruct>(t, src);
      for (Index et : pool.SeqGet(std::get<intern::TupleType>(v).Elems)) {
        lir::Node* z = zeroValue(et, at);
        if (z == nullptr) return nullptr;
        out->Fields.push_back(z);
      }
      return out;
    }
    // The zero of an enum is its first variant, tag 0, with each payload part zeroed in turn.
    case intern::ValueKind::EnumType: {
      auto* out = make<lir::MakeVariant>(t, src);
      out->TagIdx = 0;
      const auto& variants = std::get<intern::EnumType>(v).Variants;
      if (!variants.empty()) {
        for (Index pt : variants.front().Payload) {
          lir::Node* z = zeroValue(pt, at);
          if (z == nullptr) return nullptr;
          out->Payload.push_back(z);
        }
      }
      return out;
    }
    case intern::ValueKind::PrimitiveType: {
      PrimKind k = std::get<intern::PrimitiveType>(v).Kind;
      // The text "0" is interned together with t, so zeros of different numeric types are separate
      // pool values.
      if (intern::IsFloatKind(k)) return constOf(pool.Intern(intern::FloatValue{t, "0"}));
      if (k == PrimKind::Bool) return constOf(pool.Intern(intern::BoolValue{false}));
      return constOf(pool.Intern(intern::IntValue{t, "0"}));
    }
    // C unions and array pointers end up here, so a struct with such a field has no zero value
    // either.
    default:
      return nullptr;
  }
}

}  // namespace ryn::transform::lower
