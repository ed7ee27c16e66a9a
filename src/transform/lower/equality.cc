// The binary operators that are no single LIR operator on two scalars:
// C-pointer arithmetic, comparisons of type values, of strings against a
// literal, of byte views and of enums with payloads; `typeof` as a value,
// and `sizeof`/`alignof`.
//
// Each special form answers nothing when it does not apply, a node when it
// does, or a null node when it applies but failed (the failure is recorded).
#include "transform/helpers.h"
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {

bool isEqualityOp(token::Kind k) { return k == token::Kind::Eq || k == token::Kind::NotEq; }

// A byte view is an array pointer whose element type is exactly u8. The string type that stringEq
// interns has this shape too, so string operands pass the test. An unresolved type (0) is no byte
// view.
bool isByteView(const intern::Pool& pool, Index t) {
  if (t == 0) return false;
  auto* ap = pool.GetIf<intern::ArrayPointerType>(t);
  if (ap == nullptr) return false;
  auto* p = pool.GetIf<intern::PrimitiveType>(ap->Elem);
  return p != nullptr && p->Kind == PrimKind::U8;
}

}  // namespace

// Whether one LIR operator can take an operand of type t directly. Besides primitives and pointers
// this admits literal types, unions made of singletons, and enums without payloads, which is why
// enumDeepEq has to deal just with enums that carry payloads. An unresolved type (0) is refused,
// so binary fills in the lowered node's type before it asks.
bool scalarOperand(const Context& ctx, Index t) {
  if (t == 0) return false;
  const intern::Pool& pool = ctx.Pool;
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::PrimitiveType: {
      PrimKind k = std::get<intern::PrimitiveType>(v).Kind;
      return k != PrimKind::Void && k != PrimKind::Any && k != PrimKind::Error;
    }
    case intern::ValueKind::PointerType:
    case intern::ValueKind::CPointerType:
    case intern::ValueKind::IntValue:
    case intern::ValueKind::BoolValue:
    case intern::ValueKind::StringValue:
      return true;
    case intern::ValueKind::UnionType:
      return intern::SingletonUnion(pool, std::get<intern::UnionType>(v));
    case intern::ValueKind::EnumType:
      return !intern::EnumHasPayload(std::get<intern::EnumType>(v));
    default:
      // A compile-time range value stands for its bounds.
      return RangeValueBounds(pool, ctx.WellKnown.Range, t).has_value();
  }
}

// Turns `p + 3` and `3 + p` into a PtrAdd with delta 3, and `p - 3` into a PtrAdd whose delta is
// Neg(3). The element type is copied out of the pool entry before either operand is lowered.
std::optional<lir::Node*> Producer::pointerArith(ast::BinaryExpr* e) {
  if (e->Op != token::Kind::Plus && e->Op != token::Kind::Minus) return std::nullopt;
  auto cptr = [&](ast::Expr* x) -> const intern::CPointerType* {
    Index t = nodeType(x);
    return t != 0 ? ctx_.Pool.GetIf<intern::CPointerType>(t) : nullptr;
  };
  const intern::CPointerType* lp = cptr(e->LHS);
  const intern::CPointerType* rp = cptr(e->RHS);
  // Holds when both sides or neither side is a C pointer. Two pointers then fall through to the
  // ordinary path in binary, where `p - q` becomes a plain Sub.
  if ((lp != nullptr) == (rp != nullptr)) return std::nullopt;
  ast::Expr* ptrSide = e->LHS;
  ast::Expr* deltaSide = e->RHS;
  Index elem = lp != nullptr ? lp->Elem : 0;
  if (rp != nullptr) {
    // An integer minus a pointer means nothing.
    if (e->Op == token::Kind::Minus) return std::nullopt;
    // For `3 + p` the roles are exchanged, so the code below deals with one shape: a pointer and a
    // delta.
    std::swap(ptrSide, deltaSide);
    elem = rp->Elem;
  }
  lir::Node* p = expr(ptrSide);
  if (p == nullptr) return nullptr;
  lir::Node* d = expr(deltaSide);
  if (d == nullptr) return nullptr;
  if (e->Op == token::Kind::Minus) {
    auto* neg = make<lir::UnOp>(d->Type(), deltaSide);
    neg->Op = lir::OpKind::Neg;
    neg->Operand = d;
    d = neg;
  }
  Index t = nodeType(e);
  auto* out = make<lir::PtrAdd>(t != 0 ? t : p->Type(), e);
  out->Ptr = p;
  out->Delta = d;
  out->Elem = elem;
  return out;
}

// Finds the type that a name or expression denotes, or 0 when it finds none. The sources are asked
// from the most specific to the most general: this instance's identifiers by node ID, the known
// bindings by name, then the shared table of known values.
Index Producer::knownTypeOf(ast::Expr* x) const {
  // Inside an instance a name may stand for a type argument of that
  // instance, which the shared table cannot tell apart from another's.
  if (auto* id = ast::As<ast::Ident>(x)) {
    if (f_.Instance != nullptr) {
      if (auto it = f_.Instance->KnownIdents.find(id->NodeID());
          it != f_.Instance->KnownIdents.end() && it->second != 0 && isTypeEntry(it->second)) {
        return it->second;
      }
    }
    // A local slot of the same name hides the known binding, so the name is not read as that type
    // here.
    if (auto it = known_.find(id->Name);
        !scope_.contains(id->Name) && it != known_.end() && it->second != 0 && isTypeEntry(it->second)) {
      return it->second;
    }
  }
  if (auto it = ctx_.KnownValues.find(x); it != ctx_.KnownValues.end() && it->second != 0 && isTypeEntry(it->second)) {
    return it->second;
  }
  return 0;
}

// Sorts one side of a comparison: a `typeof` over a union, whose member is known at run time
// (operand set), a type known now (type set), or no type at all (isType false). An unresolved
// `typeof` has isType true with the other two fields empty, and typeValueEq then ends up answering
// nothing.
Producer::TypeSide Producer::typeValueSide(ast::Expr* x) const {
  if (auto* t = ast::As<ast::TypeOfExpr>(x)) {
    Index v = nodeType(t->Operand);
    if (v == 0) return {nullptr, 0, true};
    auto* u = ctx_.Pool.GetIf<intern::UnionType>(v);
    if (u == nullptr) return {nullptr, v, true};
    // The members of a union of literals are told apart by value and not by a tag, so this form
    // steps back. The general path in binary lowers the `typeof` through typeOfValue instead.
    if (intern::SingletonUnion(ctx_.Pool, *u)) return {nullptr, 0, false};
    return {t->Operand, 0, true};
  }
  if (Index k = knownTypeOf(x); k != 0) return {nullptr, k, true};
  return {nullptr, 0, false};
}

// The tag is the position of the held member in the union's member list, as an i32: for a union
// listing i32, bool, f64, a bool gives 1. Both typeValueEq and typeOfValue rely on that numbering.
lir::Node* Producer::unionTag(ast::Expr* operand) {
  lir::Node* v = expr(operand);
  if (v == nullptr) return nullptr;
  auto* tag = make<lir::UnionTag>(prim(PrimKind::I32), operand);
  tag->Subject = v;
  return tag;
}

std::optional<lir::Node*> Producer::typeValueEq(ast::BinaryExpr* e) {
  if (!isEqualityOp(e->Op)) return std::nullopt;
  TypeSide l = typeValueSide(e->LHS);
  TypeSide r = typeValueSide(e->RHS);
  if (!l.isType && !r.isType) return std::nullopt;
  bool ne = e->Op == token::Kind::NotEq;
  auto cmp = [&](lir::Node* a, lir::Node* b) {
    auto* out = make<lir::BinOp>(prim(PrimKind::Bool), e);
    out->Op = ne ? lir::OpKind::Ne : lir::OpKind::Eq;
    out->L = a;
    out->R = b;
    return out;
  };
  // Two tags can be compared when they index the same member list. Position 1 may be bool in one
  // union and f64 in another, so distinct unions are refused.
  if (l.operand != nullptr && r.operand != nullptr) {
    if (nodeType(l.operand) != nodeType(r.operand)) {
      skip("typeof equality across distinct unions");
      return nullptr;
    }
    lir::Node* a = unionTag(l.operand);
    if (a == nullptr) return nullptr;
    lir::Node* b = unionTag(r.operand);
    if (b == nullptr) return nullptr;
    return cmp(a, b);
  }
  // One side known only at run time, the other a static type: a member
  // test of the union's tag, or a constant when the type is no member.
  auto memberTest = [&](ast::Expr* operand, Index type) -> lir::Node* {
    // The lookup finds a union here, because typeValueSide sets an operand just for a `typeof`
    // whose operand has a union type.
    auto* u = ctx_.Pool.GetIf<intern::UnionType>(nodeType(operand));
    auto members = ctx_.Pool.SeqGet(u->Members);
    for (size_t k = 0; k < members.size(); k++) {
      if (members[k] != type) continue;
      lir::Node* tag = unionTag(operand);
      if (tag == nullptr) return nullptr;
      // The type is matched by its position. With members i32, bool, f64, `typeof x == bool`
      // becomes tag == 1.
      auto* pos = make<lir::Const>(prim(PrimKind::I32), e);
      pos->Value = intConst(static_cast<int64_t>(k));
      return cmp(tag, pos);
    }
    // No member matched, so the answer is fixed: `==` gives false and `!=` gives true, which is
    // the value of ne itself. The operand is not lowered in this case.
    return boolConst(e, ne);
  };
  if (l.operand != nullptr && r.type != 0) return memberTest(l.operand, r.type);
  if (l.type != 0 && r.operand != nullptr) return memberTest(r.operand, l.type);
  // Both types are known, so the comparison folds. For i32 against i32, `==` gives true != false,
  // which is true, and `!=` gives true != true, which is false.
  if (l.type != 0 && r.type != 0) return boolConst(e, (l.type == r.type) != ne);
  return std::nullopt;
}

// Gives the type of a value as a `type` constant or as a choice among such constants. A non-union
// operand yields its static type, a union of literals goes to singletonTypeOf, and another union
// is decided by a switch on its tag.
lir::Node* Producer::typeOfValue(ast::TypeOfExpr* t) {
  Index v = nodeType(t->Operand);
  if (v == 0) {
    skip("typeof with unresolved operand");
    return nullptr;
  }
  Index r = nodeType(t);
  if (r == 0) r = prim(PrimKind::Type);
  auto typeConst = [&](Index value) {
    auto* c = make<lir::Const>(r, t);
    c->Value = value;
    return c;
  };
  auto* u = ctx_.Pool.GetIf<intern::UnionType>(v);
  // The answer does not depend on the value, so the operand is not lowered here.
  if (u == nullptr) return typeConst(v);
  auto span = ctx_.Pool.SeqGet(u->Members);
  // A copy instead of the pool's own span, because lowering the operand below can intern further
  // values while the list is still needed.
  std::vector<Index> members(span.begin(), span.end());
  if (members.empty()) {
    skip("typeof over empty union");
    return nullptr;
  }
  lir::Node* value = expr(t->Operand);
  if (value == nullptr) return nullptr;
  if (intern::SingletonUnion(ctx_.Pool, *u)) return singletonTypeOf(t, value, members, r);
  auto [let, read] = temp(value, v);
  auto* tag = make<lir::UnionTag>(prim(PrimKind::I32), t);
  tag->Subject = read();
  auto* sw = make<lir::Switch>(r, t);
  sw->Subject = tag;
  // The last member becomes the default, so the switch has a result for each tag. Members i32,
  // bool, f64 give arm 0 for i32 and arm 1 for bool, with f64 as the default.
  for (size_t i = 0; i + 1 < members.size(); i++) {
    sw->Arms.push_back(lir::SwitchArm{{intConst(static_cast<int64_t>(i))}, typeConst(members[i])});
  }
  sw->Default = typeConst(members.back());
  return block(r, t, 0, {let, sw});
}

// Finds the held literal through a chain of equality tests on the value. The caller has checked
// that members is not empty, which back() and size() - 1 below need.
lir::Node* Producer::singletonTypeOf(ast::TypeOfExpr* t, lir::Node* value, const std::vector<Index>& members,
                                     Index r) {
  Index vt = nodeType(t->Operand);
  auto [let, read] = temp(value, vt != 0 ? vt : value->Type());
  auto typeConst = [&](Index member) {
    auto* c = make<lir::Const>(r, t);
    c->Value = member;
    return c;
  };
  // The chain is built from its end. For members "a", "b", "c" it starts as the constant for "c",
  // is wrapped in a test for "b" and then in one for "a". The tests so run in member order, and
  // the last member needs none.
  lir::Node* chain = typeConst(members.back());
  // The condition decrements before the body runs, so i goes from size() - 2 down to 0. With a
  // single member the body does not run and the constant alone is the answer.
  for (size_t i = members.size() - 1; i-- > 0;) {
    const intern::Value& m = ctx_.Pool.Get(members[i]);
    lir::Node* test = nullptr;
    if (auto* s = std::get_if<intern::StringValue>(&m)) {
      test = stringEq(read(), s->V, t);
    } else if (auto* n = std::get_if<intern::IntValue>(&m)) {
      // The literal is compared in its own integer type, which its pool entry carries.
      auto* c = make<lir::Const>(n->Type, t);
      c->Value = members[i];
      auto* eq = make<lir::BinOp>(prim(PrimKind::Bool), t);
      eq->Op = lir::OpKind::Eq;
      eq->L = read();
      eq->R = c;
      test = eq;
    } else {
      skip("typeof over unsupported singleton member");
      return nullptr;
    }
    auto* branch = make<lir::If>(r, t);
    branch->Cond = test;
    branch->Then = typeConst(members[i]);
    branch->Else = chain;
    chain = branch;
  }
  return block(r, t, 0, {let, chain});
}

bool Producer::stringSingletonTyped(ast::Expr* x) const {
  Index t = nodeType(x);
  if (t == 0) return false;
  const intern::Value& v = ctx_.Pool.Get(t);
  if (std::holds_alternative<intern::StringValue>(v)) return true;
  auto* u = std::get_if<intern::UnionType>(&v);
  if (u == nullptr || !intern::SingletonUnion(ctx_.Pool, *u)) return false;
  // The first member answers for the whole union.
  return ctx_.Pool.GetIf<intern::StringValue>(ctx_.Pool.SeqGet(u->Members).front()) != nullptr;
}

lir::Node* Producer::notOf(lir::Node* v, const ast::Node* src) {
  auto* out = make<lir::UnOp>(v->Type(), src);
  out->Op = lir::OpKind::Not;
  out->Operand = v;
  return out;
}

// Takes a string literal on either side when the other side's type is a string literal or a union
// that starts with one. The literal is not lowered as an expression; its text goes straight to
// stringEq.
std::optional<lir::Node*> Producer::stringSingletonEq(ast::BinaryExpr* e) {
  if (!isEqualityOp(e->Op)) return std::nullopt;
  ast::Expr* compared = nullptr;
  ast::StringLit* lit = nullptr;
  if (auto* r = ast::As<ast::StringLit>(e->RHS); r != nullptr && stringSingletonTyped(e->LHS)) {
    compared = e->LHS;
    lit = r;
  } else if (auto* l = ast::As<ast::StringLit>(e->LHS); l != nullptr && stringSingletonTyped(e->RHS)) {
    compared = e->RHS;
    lit = l;
  } else {
    return std::nullopt;
  }
  lir::Node* v = expr(compared);
  if (v == nullptr) return nullptr;
  lir::Node* eq = stringEq(v, lit->Value, e);
  return e->Op == token::Kind::NotEq ? notOf(eq, e) : eq;
}

// The byte-by-byte comparison shared by strings against a literal and byte
// views: `eq` starts as the length test, and the loop runs only when the
// lengths agree, leaving at the first differing byte.
lir::Node* Producer::byteLoop(SlotID a, SlotID b, SlotID eq, lir::Node* bound, Index bytePtr,
                              lir::NodeID src) {
  Index i32 = prim(PrimKind::I32);
  Index boolT = prim(PrimKind::Bool);
  Index u8 = prim(PrimKind::U8);
  // Makes a new node on each call, so no Get is shared between two places of the tree.
  auto get = [&](SlotID s) {
    auto* g = make<lir::Get>(fn_->Slots[s].Type, src);
    g->Slot = s;
    return g;
  };
  auto bin = [&](lir::OpKind op, Index t, lir::Node* l, lir::Node* r) {
    auto* out = make<lir::BinOp>(t, src);
    out->Op = op;
    out->L = l;
    out->R = r;
    return out;
  };
  auto intLit = [&](int64_t n) {
    auto* c = make<lir::Const>(i32, src);
    c->Value = intConst(n);
    return c;
  };
  SlotID i = addSlot("", i32);
  // Loads byte i of the value in a slot: field 0 is the data pointer, which is moved on by i
  // elements of type u8. Field 1 holds the length, which the callers read for their length test.
  auto byte = [&](SlotID x) {
    auto* ptr = make<lir::FieldGet>(bytePtr, src);
    ptr->Subject = get(x);
    ptr->Field = 0;
    auto* at = make<lir::PtrAdd>(bytePtr, src);
    at->Ptr = ptr;
    at->Delta = get(i);
    at->Elem = u8;
    auto* load = make<lir::Load>(u8, src);
    load->Ptr = at;
    return load;
  };
  LabelID exit = newLabel();
  LabelID loop = newLabel();
  // The bound is tested ahead of the loads, so two empty operands leave at once with eq still
  // true.
  auto* leave = make<lir::BrIf>(unit_, src);
  leave->Cond = bin(lir::OpKind::Ge, boolT, get(i), bound);
  leave->Label = exit;
  auto* differ = make<lir::Set>(unit_, src);
  differ->Slot = eq;
  auto* no = make<lir::Const>(boolT, src);
  no->Value = ctx_.Pool.Intern(intern::BoolValue{false});
  differ->Value = no;
  auto* out = make<lir::Br>(unit_, src);
  out->Label = exit;
  // Traced for "ab" and "ac": at i = 0 the bytes agree and the step makes i 1; there the bytes
  // differ, eq becomes false and the branch leaves. With equal bytes i would reach the bound 2 and
  // eq would stay true.
  auto* mismatch = make<lir::If>(unit_, src);
  mismatch->Cond = bin(lir::OpKind::Ne, boolT, byte(a), byte(b));
  mismatch->Then = block(unit_, src, 0, {differ, out});
  auto* step = make<lir::Set>(unit_, src);
  step->Slot = i;
  step->Value = bin(lir::OpKind::Add, i32, get(i), intLit(1));
  auto* again = make<lir::Br>(unit_, src);
  again->Label = loop;
  auto* body = block(unit_, src, 0, {leave, mismatch, step, again});
  auto* lp = make<lir::Loop>(unit_, src);
  lp->Label = loop;
  lp->Body = body;
  auto* letI = make<lir::Let>(unit_, src);
  letI->Slot = i;
  letI->Init = intLit(0);
  auto* exitBlock = block(unit_, src, exit, {lp});
  auto* run = block(unit_, src, 0, {letI, exitBlock});
  // When the lengths differ eq is already false and no byte is loaded. This guard is what keeps i
  // inside both operands although it is tested against a single bound.
  auto* guard = make<lir::If>(unit_, src);
  guard->Cond = get(eq);
  guard->Then = run;
  return guard;
}

// Builds a bool block that binds both sides to slots, sets eq to the length test, runs byteLoop
// and reads eq. The literal gets a slot too, because byteLoop reaches both sides through slots. A
// null node gives source ID 0.
lir::Node* Producer::stringEq(lir::Node* v, std::string_view text, const ast::Node* node) {
  lir::NodeID src = node != nullptr ? node->NodeID() : 0;
  intern::Pool& pool = ctx_.Pool;
  Index u8 = prim(PrimKind::U8);
  Index i32 = prim(PrimKind::I32);
  Index boolT = prim(PrimKind::Bool);
  Index str = pool.Intern(intern::ArrayPointerType{u8, false});
  Index bytePtr = pool.Intern(intern::PointerType{u8, false});
  // The value goes into a slot so that it is computed once, though the length test and each round
  // of the loop read it.
  auto [letA, readA] = temp(v, str);
  SlotID a = letA->As<lir::Let>()->Slot;
  SlotID b = addSlot("", str);
  auto* letB = make<lir::Let>(unit_, src);
  letB->Slot = b;
  auto* literal = make<lir::Const>(str, src);
  literal->Value = pool.Intern(intern::StringValue{std::string(text)});
  letB->Init = literal;
  SlotID eq = addSlot("", boolT);
  auto* len = make<lir::FieldGet>(i32, src);
  len->Subject = readA();
  len->Field = 1;
  auto* n = make<lir::Const>(i32, src);
  // The length counts bytes and not characters, to match the byte loop.
  n->Value = intConst(static_cast<int64_t>(text.size()));
  auto* sameLen = make<lir::BinOp>(boolT, src);
  sameLen->Op = lir::OpKind::Eq;
  sameLen->L = len;
  sameLen->R = n;
  auto* letEq = make<lir::Let>(unit_, src);
  letEq->Slot = eq;
  letEq->Init = sameLen;
  // The bound gets a node of its own, since n already hangs under the length test.
  auto* bound = make<lir::Const>(i32, src);
  bound->Value = n->Value;
  lir::Node* loop = byteLoop(a, b, eq, bound, bytePtr, src);
  auto* result = make<lir::Get>(boolT, src);
  result->Slot = eq;
  auto* out = make<lir::Block>(boolT, src);
  out->Stmts = {letA, letB, letEq, loop, result};
  return out;
}

// Both operands must be byte views, but their types need not be the same, so each is bound in a
// slot of its own type.
std::optional<lir::Node*> Producer::byteViewEq(ast::BinaryExpr* e) {
  if (!isEqualityOp(e->Op)) return std::nullopt;
  Index lt = nodeType(e->LHS);
  Index rt = nodeType(e->RHS);
  if (!isByteView(ctx_.Pool, lt) || !isByteView(ctx_.Pool, rt)) return std::nullopt;
  lir::Node* l = expr(e->LHS);
  if (l == nullptr) return nullptr;
  lir::Node* r = expr(e->RHS);
  if (r == nullptr) return nullptr;
  lir::NodeID src = e->NodeID();
  Index i32 = prim(PrimKind::I32);
  Index boolT = prim(PrimKind::Bool);
  Index bytePtr = ctx_.Pool.Intern(intern::CPointerType{prim(PrimKind::U8)});
  auto [letA, readA] = temp(l, lt);
  auto [letB, readB] = temp(r, rt);
  SlotID a = letA->As<lir::Let>()->Slot;
  SlotID b = letB->As<lir::Let>()->Slot;
  SlotID eq = addSlot("", boolT);
  auto lenOf = [&](lir::Node* s) {
    auto* len = make<lir::FieldGet>(i32, src);
    len->Subject = s;
    len->Field = 1;
    return len;
  };
  auto* sameLen = make<lir::BinOp>(boolT, src);
  sameLen->Op = lir::OpKind::Eq;
  sameLen->L = lenOf(readA());
  sameLen->R = lenOf(readB());
  auto* letEq = make<lir::Let>(unit_, src);
  letEq->Slot = eq;
  letEq->Init = sameLen;
  // Either length would do as the bound, because the loop runs after the two have been found
  // equal.
  lir::Node* loop = byteLoop(a, b, eq, lenOf(readA()), bytePtr, src);
  auto* result = make<lir::Get>(boolT, src);
  result->Slot = eq;
  // The negation for `!=` comes last; until then eq keeps the meaning of `==`, which byteLoop
  // expects.
  lir::Node* last = e->Op == token::Kind::NotEq ? notOf(result, e) : result;
  auto* out = make<lir::Block>(boolT, src);
  out->Stmts = {letA, letB, letEq, loop, last};
  return out;
}

// Compares two enums by tag and then by the payload of the variant they share, with the running
// answer in eq. Payload fields are compared with a plain Eq each, so the enum has to pass
// EquatableEnum first. The left side's type is used for both slots.
std::optional<lir::Node*> Producer::enumDeepEq(ast::BinaryExpr* e) {
  if (!isEqualityOp(e->Op)) return std::nullopt;
  Index t = nodeType(e->LHS);
  auto* en = t != 0 ? ctx_.Pool.GetIf<intern::EnumType>(t) : nullptr;
  if (en == nullptr || !intern::EnumHasPayload(*en) || !intern::EquatableEnum(ctx_.Pool, t)) return std::nullopt;
  lir::Node* l = expr(e->LHS);
  if (l == nullptr) return nullptr;
  lir::Node* r = expr(e->RHS);
  if (r == nullptr) return nullptr;
  lir::NodeID src = e->NodeID();
  Index i32 = prim(PrimKind::I32);
  Index boolT = prim(PrimKind::Bool);
  auto [letA, readA] = temp(l, t);
  auto [letB, readB] = temp(r, t);
  SlotID eq = addSlot("", boolT);
  auto getEq = [&] {
    auto* g = make<lir::Get>(boolT, src);
    g->Slot = eq;
    return g;
  };
  auto bin = [&](lir::OpKind op, lir::Node* a, lir::Node* b) {
    auto* out = make<lir::BinOp>(boolT, src);
    out->Op = op;
    out->L = a;
    out->R = b;
    return out;
  };
  auto tagOf = [&](lir::Node* s) {
    auto* tag = make<lir::VariantTag>(i32, src);
    tag->Subject = s;
    return tag;
  };
  auto* letEq = make<lir::Let>(unit_, src);
  letEq->Slot = eq;
  // Different variants settle the answer as false here, and the payload steps below then change
  // nothing, since each requires eq.
  letEq->Init = bin(lir::OpKind::Eq, tagOf(readA()), tagOf(readB()));
  std::vector<lir::Node*> stmts{letA, letB, letEq};
  // The enum is looked up again instead of going through en, which was fetched before the operands
  // were lowered; lowering can add entries to the pool.
  const auto& variants = ctx_.Pool.GetIf<intern::EnumType>(t)->Variants;
  for (size_t j = 0; j < variants.size(); j++) {
    // For a variant without payload, equal tags already mean equal values.
    if (variants[j].Payload.empty()) continue;
    auto* pos = make<lir::Const>(i32, src);
    pos->Value = intConst(static_cast<int64_t>(j));
    lir::Node* acc = getEq();
    for (size_t k = 0; k < variants[j].Payload.size(); k++) {
      auto payload = [&](lir::Node* s) {
        auto* p = make<lir::VariantPayload>(variants[j].Payload[k], src);
        p->Subject = s;
        p->TagIdx = static_cast<int64_t>(j);
        p->Index = static_cast<int64_t>(k);
        return p;
      };
      // Each field narrows the test further. With two fields it grows from eq to eq And first
      // fields equal, then to that And second fields equal.
      acc = bin(lir::OpKind::And, acc, bin(lir::OpKind::Eq, payload(readA()), payload(readB())));
    }
    auto* set = make<lir::Set>(unit_, src);
    set->Slot = eq;
    set->Value = acc;
    auto* when = make<lir::If>(unit_, src);
    // Testing one side's tag is enough, because eq being true means that the tags agree. The
    // payload reads sit under this condition so that they run when both values hold variant j.
    when->Cond = bin(lir::OpKind::And, getEq(), bin(lir::OpKind::Eq, tagOf(readA()), pos));
    when->Then = set;
    stmts.push_back(when);
  }
  stmts.push_back(e->Op == token::Kind::NotEq ? notOf(getEq(), e) : getEq());
  auto* out = make<lir::Block>(boolT, src);
  out->Stmts = std::move(stmts);
  return out;
}

// Gives the type that a `sizeof` or `alignof` operand is about, or 0 if unresolved. A name that
// denotes a type gives that type; another expression gives the type of its value, so `sizeof` of
// an i32 variable measures i32.
Index Producer::typeOperand(ast::Expr* x) const {
  if (Index k = knownTypeOf(x); k != 0) return k;
  if (auto* id = ast::As<ast::Ident>(x)) {
    if (Symbol* sym = ctx_.Symbols.Of.Get(id); sym != nullptr && sym->Value != 0 && isTypeEntry(sym->Value)) {
      return sym->Value;
    }
  }
  Index t = nodeType(x);
  // The expression denotes a type, yet none of the steps above could tell which. Returning `type`
  // itself would measure the wrong thing, so the answer is 0.
  if (auto* p = t != 0 ? ctx_.Pool.GetIf<intern::PrimitiveType>(t) : nullptr; p != nullptr && p->Kind == PrimKind::Type) {
    return 0;
  }
  return t;
}

lir::Node* Producer::layoutQuery(ast::Expr* s, ast::Expr* operand, bool size) {
  // Inside an instance knownConst declines such a query, so the number is worked out below from
  // the instance's own types.
  if (lir::Node* k = knownConst(s)) return k;
  Index of = typeOperand(operand);
  if (of == 0) {
    skip(size ? "sizeof with unresolved operand" : "alignof with unresolved operand");
    return nullptr;
  }
  Index r = nodeType(s);
  if (r == 0) r = prim(PrimKind::I32);
  // With a sizer at hand the layout is folded to a constant. Otherwise a SizeOf or AlignOf node
  // carries the type onward and leaves the number open.
  if (ctx_.Sizer != nullptr) {
    uint32_t n = size ? ctx_.ValueSize(of) : ctx_.ValueAlign(of);
    auto* c = make<lir::Const>(r, s);
    c->Value = ctx_.Pool.Intern(intern::IntValue{r, std::to_string(n)});
    return c;
  }
  if (size) {
    auto* out = make<lir::SizeOf>(r, s);
    out->Of = of;
    return out;
  }
  auto* out = make<lir::AlignOf>(r, s);
  out->Of = of;
  return out;
}

}  // namespace ryn::transform::lower
