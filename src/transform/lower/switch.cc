// Switches. One of four strategies lowers a switch: a type-directed choice
// of one arm at compile time, a run-time test of a union's member tag, an
// enum's variant tag with nested payload patterns, or plain equality of
// values (a LIR Switch when every arm is a scalar literal).
//
//   switch s {                        Block
//       Circle(r): 3 * r * r,           Let $t = s
//       Rect(w, h): w * h,              If tag($t) == 0 { Let r = payload; ... }
//       Empty: 0,                       else If tag($t) == 1 { ... } else If ...
//   }
//
// A switch opens no label: a break or continue in an arm leaves the
// enclosing loop. When no arm matches nothing runs.
#include <algorithm>

#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/lir/each_node.h"
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {

// The patterns of an arm: the main one, then its alternatives.
std::vector<ast::Pattern*> patternsOf(const ast::Arm* arm) {
  std::vector<ast::Pattern*> out{arm->Pattern};
  out.insert(out.end(), arm->Alts.begin(), arm->Alts.end());
  return out;
}

// One link of an arm chain: the arm's test (null: always) and its body.
struct ArmLink {
  lir::Node* cond = nullptr;
  lir::Node* body = nullptr;
};

}  // namespace

// ---- Entry points and arm bodies ----

lir::Node* Producer::switchStmt(ast::SwitchStmt* s) {
  if (auto taken = typePatternMatch(s)) return *taken;
  if (Index e = enumOfSubject(s->Subject)) return enumSwitch(s, e);
  return valueSwitch(s);
}

// The solved type of the switch comes first and the caller's fallback second. A switch whose type
// holds no value needs no slot and is lowered as a statement; any other goes through
// yieldIntoSlot.
lir::Node* Producer::switchValue(ast::SwitchStmt* s, Index fallback) {
  Index t = nodeType(s);
  if (t == 0) t = fallback;
  if (t == 0) {
    skip("switch-expression without solved type");
    return nullptr;
  }
  if (intern::IsNoValue(ctx_.Pool, t)) return switchStmt(s);
  return yieldIntoSlot(s, t, [&] { return switchStmt(s); });
}

// Turns arms that store into a slot into one value: a block of type t that declares slot r, runs
// the arms and reads r. For `switch n { 1: 10, _: 20 }` the arms become Set r = 10 and Set r = 20,
// and the closing Get r is the value. The Let has no initializer, as the arms do the storing.
lir::Node* Producer::yieldIntoSlot(const ast::Node* at, Index t, const std::function<lir::Node*()>& body) {
  SlotID r = addSlot("", t);
  bool savedYielding = yielding_;
  SlotID savedSlot = yieldSlot_;
  Index savedTy = yieldTy_;
  yielding_ = true;
  yieldSlot_ = r;
  yieldTy_ = t;
  lir::Node* arms = body();
  // The outer yield state is put back before the null test, so a failed body cannot leave later
  // statements storing into this slot.
  yielding_ = savedYielding;
  yieldSlot_ = savedSlot;
  yieldTy_ = savedTy;
  if (arms == nullptr) return nullptr;
  auto* let = make<lir::Let>(unit_, at);
  let->Slot = r;
  auto* get = make<lir::Get>(t, at);
  get->Slot = r;
  return block(t, at, 0, {let, arms, get});
}

// Null means failure here. A statement that succeeds without a node therefore becomes an empty
// block, so that callers do not take it for a failure.
lir::Node* Producer::armBody(ast::Stmt* body) {
  if (yielding_) return yieldingBody(body);
  if (auto* b = ast::As<ast::Block>(body)) return stmtBlock(b);
  Lowered l = stmt(body);
  if (!l.ok) return nullptr;
  return l.node != nullptr ? l.node : block(unit_, body, 0, {});
}

// The last live statement supplies the value and those before it run as plain statements. Dead and
// null statements at the end are dropped first, so that the last one left is the one that can
// yield. A body that is empty after this stores nothing.
lir::Node* Producer::yieldingBody(ast::Stmt* body) {
  std::vector<ast::Stmt*> list;
  if (auto* b = ast::As<ast::Block>(body)) {
    list = b->Stmts;
  } else if (body != nullptr) {
    list = {body};
  }
  while (!list.empty() && (list.back() == nullptr || deadNode(list.back()))) list.pop_back();
  if (list.empty()) return block(unit_, body, 0, {});
  size_t savedScope = scope_.mark();
  // The target slot and type are copied into locals, so the final store does not depend on members
  // that nested expressions set for themselves.
  SlotID slot = yieldSlot_;
  Index ty = yieldTy_;
  bool savedYielding = yielding_;
  // A switch or if-binding expression inside the body makes its own slot.
  yielding_ = false;
  std::vector<ast::Stmt*> before(list.begin(), list.end() - 1);
  // Lowered with stmts and not scopedStmts, because the last expression may use names declared
  // here. The mark taken above ends their scope at the bottom of the method.
  std::vector<lir::Node*> nodes = stmts(before);
  ast::Stmt* last = list.back();
  // A switch, if or block in last position can be an expression as well as a statement. If it
  // yields a value, it is lowered as an expression with type ty and its result is then stored in
  // the slot.
  ast::Expr* candidate = nullptr;
  if (auto* es = ast::As<ast::ExprStmt>(last)) {
    candidate = es->Expr;
  } else if (auto* sw = ast::As<ast::SwitchStmt>(last)) {
    candidate = sw;
  } else if (auto* is = ast::As<ast::IfStmt>(last)) {
    candidate = is;
  } else if (auto* bl = ast::As<ast::Block>(last)) {
    candidate = bl;
  }
  bool ok = true;
  if (candidate != nullptr && exprYieldsValue(candidate)) {
    if (lir::Node* v = flowExpr(candidate, ty)) {
      auto* set = make<lir::Set>(unit_, body);
      set->Slot = slot;
      set->Value = v;
      nodes.push_back(set);
    } else {
      ok = false;
    }
  } else {
    // A last statement without a value, such as a return, runs as it is and leaves the slot
    // unwritten on that path.
    Lowered l = stmt(last);
    ok = l.ok;
    if (l.ok && l.node != nullptr) nodes.push_back(l.node);
  }
  // Both are restored before the failure test, so a failed arm leaves the producer as it found it.
  yielding_ = savedYielding;
  scope_.restore(savedScope);
  if (!ok) return nullptr;
  if (nodes.size() == 1) return nodes.front();
  return block(unit_, body, 0, std::move(nodes));
}

// Turns binders into slots and Lets in pattern order. The values were built along with the
// pattern, so binding one name cannot change what a later value reads. The names stay in scope_
// until the caller restores its mark.
std::vector<lir::Node*> Producer::letBinds(const std::vector<PatBind>& binds, const ast::Node* src) {
  std::vector<lir::Node*> out;
  for (const PatBind& b : binds) {
    SlotID slot = addSlot(b.name, b.ty);
    bindName(b.name, slot);
    auto* let = make<lir::Let>(unit_, src);
    let->Slot = slot;
    let->Init = b.value;
    out.push_back(let);
  }
  return out;
}

// The Lets sit in the arm's body and not in its test, so payloads and fields are read for the
// bindings after the test held. The names are bound before the body is lowered and dropped
// afterwards, also when the body fails.
lir::Node* Producer::bindingArmBody(ast::Stmt* body, const std::vector<PatBind>& binds) {
  if (binds.empty()) return armBody(body);
  size_t saved = scope_.mark();
  std::vector<lir::Node*> nodes = letBinds(binds, body);
  lir::Node* b = armBody(body);
  scope_.restore(saved);
  if (b == nullptr) return nullptr;
  nodes.push_back(b);
  return block(unit_, body, 0, std::move(nodes));
}

// A name pattern that names a variant binds nothing, yet the names of the
// arm resolve to it as to a binder: such a name used in the arm is the
// variant itself, which is what the solver typed it as.
lir::Node* Producer::patternVariantValue(ast::Ident* id, Symbol* sym) {
  if (sym == nullptr || sym->Kind != SymbolKind::SymLocal || !ast::Is<ast::NamePattern>(sym->Decl)) return nullptr;
  Index t = nodeType(id);
  const auto* en = t != 0 ? ctx_.Pool.GetIf<intern::EnumType>(t) : nullptr;
  if (en == nullptr) return nullptr;
  for (size_t k = 0; k < en->Variants.size(); k++) {
    // A variant with a payload cannot be built from its name alone, so it does not match here.
    if (en->Variants[k].Name != id->Name || !en->Variants[k].Payload.empty()) continue;
    auto* v = make<lir::MakeVariant>(t, id);
    v->TagIdx = static_cast<int64_t>(k);
    return v;
  }
  return nullptr;
}

// ---- Conditions ----

lir::Node* Producer::tagEqOver(lir::Node* v, size_t variant, const ast::Node* at) {
  Index i32 = prim(PrimKind::I32);
  auto* tag = make<lir::VariantTag>(i32, at);
  tag->Subject = v;
  auto* k = make<lir::Const>(i32, at);
  k->Value = intConst(static_cast<int64_t>(variant));
  auto* eq = make<lir::BinOp>(prim(PrimKind::Bool), at);
  eq->Op = lir::OpKind::Eq;
  eq->L = tag;
  eq->R = k;
  return eq;
}

// The same shape as tagEqOver, but the number is the position of the member in the union type's
// member list. Callers must take it from that list and not from the order of the arms.
lir::Node* Producer::unionTagEq(lir::Node* v, size_t member, const ast::Node* at) {
  Index i32 = prim(PrimKind::I32);
  auto* tag = make<lir::UnionTag>(i32, at);
  tag->Subject = v;
  auto* k = make<lir::Const>(i32, at);
  k->Value = intConst(static_cast<int64_t>(member));
  auto* eq = make<lir::BinOp>(prim(PrimKind::Bool), at);
  eq->Op = lir::OpKind::Eq;
  eq->L = tag;
  eq->R = k;
  return eq;
}

// A null condition means "matches without a test", so one null side makes the whole alternative
// match and the result is null. Callers that use null for failure must sort that out before they
// call.
lir::Node* Producer::orCond(lir::Node* a, lir::Node* b, const ast::Node* at) {
  if (a == nullptr || b == nullptr) return nullptr;
  auto* out = make<lir::BinOp>(prim(PrimKind::Bool), at);
  out->Op = lir::OpKind::Or;
  out->L = a;
  out->R = b;
  return out;
}

namespace {

// Whether a test may read through a value that only the test before it
// vouches for: a payload or field of another variant or member, or bytes
// behind a pointer. Such a test runs only when the one before it held.
bool needsGuard(lir::Node* n) {
  bool found = false;
  lir::EachNode(n, [&](lir::Node* x) {
    switch (x->Kind) {
      case lir::NodeKind::Load:
      case lir::NodeKind::FieldGet:
      case lir::NodeKind::VariantPayload:
      case lir::NodeKind::UnionPayload:
      case lir::NodeKind::Loop:
      case lir::NodeKind::Call:
      case lir::NodeKind::CallIndirect:
        found = true;
        break;
      default:
        break;
    }
  });
  return found;
}

// A string literal's text: of a string literal, or a known string value.
std::optional<std::string> stringText(const Context& ctx, ast::Expr* literal) {
  if (auto* s = ast::As<ast::StringLit>(literal)) return s->Value;
  // A constant expression counts as text when its recorded value is a string. For a number the
  // result is empty, which sends literalEq on to its scalar comparison.
  auto it = ctx.KnownValues.find(literal);
  if (it == ctx.KnownValues.end() || it->second == 0) return std::nullopt;
  if (auto* v = ctx.Pool.GetIf<intern::StringValue>(it->second)) return v->V;
  return std::nullopt;
}

// Strings, byte views, string literal types and unions of string literals.
bool stringTyped(const intern::Pool& pool, Index t) {
  if (t == 0) return false;
  if (auto* ap = pool.GetIf<intern::ArrayPointerType>(t)) {
    auto* e = pool.GetIf<intern::PrimitiveType>(ap->Elem);
    return e != nullptr && e->Kind == PrimKind::U8;
  }
  if (pool.GetIf<intern::StringValue>(t) != nullptr) return true;
  if (auto* u = pool.GetIf<intern::UnionType>(t); u != nullptr && intern::SingletonUnion(pool, *u)) {
    auto members = pool.SeqGet(u->Members);
    return !members.empty() && pool.GetIf<intern::StringValue>(members.front()) != nullptr;
  }
  return false;
}

}  // namespace

// Null means "no test" on either side, so the other side is the answer, and two nulls stay null.
// This is the reverse of orCond, where one null decides the result. A test b that needs a guard
// becomes `if a then b else false`, so it is not evaluated when a failed; a literal inside a
// payload is thus compared after its tag matched.
lir::Node* Producer::andCond(lir::Node* a, lir::Node* b, const ast::Node* at) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (needsGuard(b)) {
    auto* out = make<lir::If>(prim(PrimKind::Bool), at);
    out->Cond = a;
    out->Then = b;
    out->Else = boolConst(at, false);
    return out;
  }
  auto* out = make<lir::BinOp>(prim(PrimKind::Bool), at);
  out->Op = lir::OpKind::And;
  out->L = a;
  out->R = b;
  return out;
}

// A byte view holds its bytes as a string does (data pointer, then length),
// so one comparison with the literal's bytes serves both.
lir::Node* Producer::stringLiteralEq(lir::Node* v, Index, std::string_view text, const ast::Node* at) {
  return stringEq(v, text, at);
}

// Builds `v == literal` as a bool. Null means failure here, unlike the null condition in a
// PatternMatch that stands for a sure match, so callers must check it before they store it. Text
// is handled first, because strings are compared by their bytes and not as scalars.
lir::Node* Producer::literalEq(lir::Node* v, Index t, ast::Expr* literal, const ast::Node* at) {
  const intern::Pool& pool = ctx_.Pool;
  if (auto text = stringText(ctx_, literal)) {
    if (stringTyped(pool, t)) return stringLiteralEq(v, t, *text, at);
    skip("string literal pattern over non-string value");
    return nullptr;
  }
  if (t == 0 || !scalarOperand(ctx_, t)) {
    // Comparing the headers of aggregates would test where two values
    // live, not what they hold.
    skip("literal pattern over non-scalar value");
    return nullptr;
  }
  lir::Node* l = expr(literal);
  if (l == nullptr) return nullptr;
  // An untyped literal meets the subject's integer type.
  Index lt = nodeType(literal);
  if (lt == 0) lt = l->Type();
  auto* ti = pool.GetIf<intern::PrimitiveType>(t);
  auto* li = lt != 0 ? pool.GetIf<intern::PrimitiveType>(lt) : nullptr;
  // Only two differing integer types are brought together. With a u8 subject and a literal typed
  // i32, the literal is cast to u8, so both sides of the Eq have the subject's type.
  if (lt != t && ti != nullptr && li != nullptr && intern::IsIntegerPrim(ti->Kind) &&
      intern::IsIntegerPrim(li->Kind)) {
    auto* cast = make<lir::Cast>(t, literal);
    cast->Operand = l;
    l = cast;
  }
  auto* eq = make<lir::BinOp>(prim(PrimKind::Bool), at);
  eq->Op = lir::OpKind::Eq;
  eq->L = v;
  eq->R = l;
  return eq;
}

// ---- Enum switches ----

Index Producer::enumOfSubject(ast::Expr* subject) {
  auto isEnum = [&](Index t) { return t != 0 && ctx_.Pool.GetIf<intern::EnumType>(t) != nullptr; };
  if (Index e = enumTypeOf(subject)) return e;
  if (Index t = nodeType(subject); t != 0) {
    if (auto* p = ctx_.Pool.GetIf<intern::PointerType>(t); p != nullptr && isEnum(p->Elem)) return p->Elem;
  }
  // Last resort for a name: the type written on the parameter or declaration it refers to.
  if (auto* id = ast::As<ast::Ident>(subject)) {
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    ast::Type* annotation = nullptr;
    if (sym != nullptr) {
      if (auto* param = ast::As<ast::Param>(sym->Decl)) annotation = param->Type;
      if (auto* decl = ast::As<ast::ValueDecl>(sym->Decl)) annotation = decl->Type;
    }
    if (annotation != nullptr) return enumTypeOf(annotation);
  }
  return 0;
}

// The subject is lowered once and kept by temp's Let, and the arms go through read, so an effect
// in the subject happens once however many arms are tested. For a pointer the enum is loaded
// before that, so the arms match the loaded value.
lir::Node* Producer::enumSwitch(ast::SwitchStmt* s, Index enumType) {
  lir::Node* v = expr(s->Subject);
  if (v != nullptr) {
    if (Index t = nodeType(s->Subject); t != 0 && ctx_.Pool.GetIf<intern::PointerType>(t) != nullptr) {
      auto* load = make<lir::Load>(enumType, s->Subject);
      load->Ptr = v;
      v = load;
    }
  }
  if (v == nullptr) {
    skip("switch with unhandled subject");
    return nullptr;
  }
  auto [let, read] = temp(v, enumType);
  bool ok = true;
  lir::Node* chain = matchArms(s, read, enumType, 0, ok);
  if (!ok) return nullptr;
  // No arms give a null chain while ok is still true. That is a switch that does nothing, not a
  // failure.
  if (chain == nullptr) chain = block(unit_, s, 0, {});
  return block(unit_, s, 0, {let, chain});
}

namespace {

// The right-nested chain of Ifs of the links; an always-matching link ends
// it, and the arms after it were lowered only for their failures.
lir::Node* chainOf(Producer& p, const std::vector<ArmLink>& links, Index unit, const ast::Node* at) {
  lir::Node* rest = nullptr;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    if (it->cond == nullptr) {
      rest = it->body;
      continue;
    }
    auto* link = p.make<lir::If>(unit, at);
    link->Cond = it->cond;
    link->Then = it->body;
    link->Else = rest;
    rest = link;
  }
  return rest;
}

}  // namespace

// Lowers the arms from index `from` on, in source order. A null result alone is ambiguous: with ok
// still true it means that there were no arms, with ok false that one of them failed. Callers must
// test ok first.
lir::Node* Producer::matchArms(ast::SwitchStmt* s, const Reader& read, Index enumType, size_t from, bool& ok) {
  std::vector<ArmLink> links;
  for (size_t i = from; i < s->Arms.size(); i++) {
    ast::Arm* arm = s->Arms[i];
    if (ast::Is<ast::WildcardPattern>(arm->Pattern)) {
      lir::Node* body = bindingArmBody(arm->Body, {});
      if (body == nullptr) {
        ok = false;
        return nullptr;
      }
      links.push_back({nullptr, body});
      // Nothing can match after a wildcard arm, so the arms behind it are not lowered.
      break;
    }
    PatternMatch m = enumPattern(read, enumType, arm->Pattern, s);
    if (!m.ok) {
      ok = false;
      return nullptr;
    }
    lir::Node* c = m.cond;
    for (ast::Pattern* alt : arm->Alts) {
      PatternMatch a = enumPattern(read, enumType, alt, s);
      if (!a.ok) {
        ok = false;
        return nullptr;
      }
      // Alternatives share one body, and a name bound by one of them would have no value when
      // another one matched. Such an arm is refused, whichever side has the binder.
      if (!a.binds.empty() || !m.binds.empty()) {
        skip("multi-pattern arm with binders");
        ok = false;
        return nullptr;
      }
      c = orCond(c, a.cond, s);
    }
    lir::Node* body = bindingArmBody(arm->Body, m.binds);
    if (body == nullptr) {
      ok = false;
      return nullptr;
    }
    // A name that is no variant gives a null condition and so matches everything. The loop still
    // goes on, and chainOf discards the arms behind it.
    links.push_back({c, body});
  }
  return chainOf(*this, links, unit_, s);
}

// Answers with a test and a list of bindings. A null cond with ok set means that the pattern
// matches without a test. The caller must pass an enum type, as the pool entry is used without a
// check.
PatternMatch Producer::enumPattern(const Reader& read, Index enumType, ast::Pattern* p, const ast::Node* at) {
  const auto* en = ctx_.Pool.GetIf<intern::EnumType>(enumType);
  auto variantNamed = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t k = 0; k < en->Variants.size(); k++) {
      if (en->Variants[k].Name == name) return k;
    }
    return std::nullopt;
  };
  PatternMatch out;
  out.ok = true;
  if (auto* lit = ast::As<ast::LiteralPattern>(p)) {
    out.cond = literalEq(read(), enumType, lit->Value, at);
    if (out.cond == nullptr) {
      skip("literal pattern without lowered value");
      return PatternMatch::Fail();
    }
    return out;
  }
  if (auto* name = ast::As<ast::NamePattern>(p)) {
    // A variant's name wins over a new binder. The test looks at the tag alone, also for a variant
    // that has a payload; a name that is no variant binds the whole enum value.
    if (auto k = variantNamed(name->Name)) {
      out.cond = tagEqOver(read(), *k, at);
    } else {
      out.binds.push_back({name->Name, enumType, read()});
    }
    return out;
  }
  if (ast::Is<ast::WildcardPattern>(p)) return out;
  if (auto* call = ast::As<ast::CallPattern>(p)) {
    auto k = variantNamed(call->Name);
    if (!k) {
      skip("call pattern without matching variant");
      return PatternMatch::Fail();
    }
    const std::vector<Index>& payload = en->Variants[*k].Payload;
    // The pattern must give one argument for each payload element, since arguments are matched to
    // elements by position.
    if (payload.size() != call->Args.size()) {
      skip("call pattern with wrong arity");
      return PatternMatch::Fail();
    }
    out.cond = tagEqOver(read(), *k, at);
    for (size_t j = 0; j < call->Args.size(); j++) {
      Index elem = payload[j];
      int64_t tag = static_cast<int64_t>(*k);
      // Readers nest: each call builds a new VariantPayload over a new read of the outer value. A
      // payload pattern can thus read the element for its test and again for its binding without
      // sharing a node.
      Reader element = [this, read, elem, tag, j, at]() -> lir::Node* {
        auto* v = make<lir::VariantPayload>(elem, at);
        v->Subject = read();
        v->TagIdx = tag;
        v->Index = static_cast<int64_t>(j);
        return v;
      };
      PatternMatch m = payloadPattern(element, elem, call->Args[j], at);
      if (!m.ok) return PatternMatch::Fail();
      // With Rect as variant 1, `Rect(3, h)` starts with `tag == 1`. The first argument adds
      // `payload 0 == 3`, which reads a payload, so andCond makes it `if tag == 1 then payload 0
      // == 3 else false`. The second adds no test and binds h to payload 1.
      out.cond = andCond(out.cond, m.cond, at);
      out.binds.insert(out.binds.end(), m.binds.begin(), m.binds.end());
    }
    return out;
  }
  skip("unsupported match pattern " + construct(p));
  return PatternMatch::Fail();
}

// A pattern over an enum value held in a new slot: the value is read once,
// and the nested tests and bindings read the slot. The test is a bool Block
// that stores the value first, so the bindings always find it stored.
PatternMatch Producer::nestedEnumMatch(const Reader& read, Index enumType, ast::Pattern* p, const ast::Node* at) {
  SlotID u = addSlot("", enumType);
  auto* let = make<lir::Let>(unit_, at);
  let->Slot = u;
  let->Init = read();
  Reader slot = [this, u, enumType, at]() -> lir::Node* {
    auto* g = make<lir::Get>(enumType, at);
    g->Slot = u;
    return g;
  };
  PatternMatch m = enumPattern(slot, enumType, p, at);
  if (!m.ok) return m;
  // A pattern without a test still needs the Let to run, as its bindings read slot u. The constant
  // true gives the block a value, so the store has a place in the condition.
  lir::Node* test = m.cond != nullptr ? m.cond : boolConst(at, true);
  // The Let's payload or field read is now part of this condition, so andCond sees it and guards
  // the whole block with the outer test. The slot is not filled from a variant that the value does
  // not hold.
  m.cond = block(prim(PrimKind::Bool), at, 0, {let, test});
  return m;
}

// Fields that the pattern leaves out match anything, and a pattern that only binds ends with a
// null cond. `P{x: 0, y: b}` tests field x against 0 and binds b to field y. structType must be a
// struct entry; the value that read gives may also be a pointer to that struct, as valueArms
// passes it. missingField is the caller's text for an unknown field.
PatternMatch Producer::structFieldPatterns(const Reader& read, Index structType, ast::StructPattern* p,
                                           const ast::Node* at, std::string_view missingField) {
  const auto* st = ctx_.Pool.GetIf<intern::StructType>(structType);
  PatternMatch out;
  out.ok = true;
  for (const ast::StructPatternField& f : p->Fields) {
    if (f.Binder == nullptr) continue;
    auto* wild = ast::As<ast::WildcardPattern>(f.Binder);
    // A plain wildcard neither tests nor binds. One with a type goes on and ends as an unsupported
    // field pattern.
    if (wild != nullptr && wild->Type == nullptr) continue;
    std::optional<size_t> k;
    for (size_t i = 0; i < st->Fields.size(); i++) {
      if (st->Fields[i].Name == f.Field) {
        k = i;
        break;
      }
    }
    if (!k) {
      skip(std::string(missingField));
      return PatternMatch::Fail();
    }
    Index ft = st->Fields[*k].Type;
    int64_t field = static_cast<int64_t>(*k);
    Reader fieldRead = [this, read, ft, field, at]() -> lir::Node* {
      auto* g = make<lir::FieldGet>(ft, at);
      g->Subject = read();
      g->Field = field;
      return g;
    };
    // A binder adds no condition, so the field is read for it in the arm's body, after the tests
    // of the other fields.
    if (auto* bind = ast::As<ast::BindPattern>(f.Binder)) {
      out.binds.push_back({bind->Name, ft, fieldRead()});
      continue;
    }
    // A literal or enum pattern on a field tests the field: a struct
    // pattern that ignored them would match every value.
    PatternMatch m;
    if (auto* lit = ast::As<ast::LiteralPattern>(f.Binder)) {
      m.cond = literalEq(fieldRead(), ft, lit->Value, at);
      m.ok = m.cond != nullptr;
    } else if (ctx_.Pool.GetIf<intern::EnumType>(ft) != nullptr &&
               (ast::Is<ast::NamePattern>(f.Binder) || ast::Is<ast::CallPattern>(f.Binder))) {
      m = nestedEnumMatch(fieldRead, ft, f.Binder, at);
    } else {
      skip("struct pattern field with unsupported pattern " + construct(f.Binder));
      return PatternMatch::Fail();
    }
    if (!m.ok) return PatternMatch::Fail();
    // A later field test contains a field read, so andCond runs it after the earlier ones held.
    out.cond = andCond(out.cond, m.cond, at);
    out.binds.insert(out.binds.end(), m.binds.begin(), m.binds.end());
  }
  return out;
}

// The order of the cases carries meaning. Type annotations come first, then plain binders, then
// enum elements, so that a name can be taken as a variant before the later case treats names as
// new binders.
PatternMatch Producer::payloadPattern(const Reader& read, Index elemType, ast::Pattern* p, const ast::Node* at) {
  const intern::Pool& pool = ctx_.Pool;
  PatternMatch out;
  out.ok = true;
  ast::Type* annotation = nullptr;
  std::string name;
  if (auto* b = ast::As<ast::BindPattern>(p)) {
    annotation = b->Type;
    name = b->Name;
  } else if (auto* w = ast::As<ast::WildcardPattern>(p)) {
    annotation = w->Type;
  }
  // A binder typed with a variant or a union member tests for it.
  if (auto* typeName = ast::As<ast::Ident>(annotation)) {
    if (auto* en = pool.GetIf<intern::EnumType>(elemType)) {
      for (size_t k = 0; k < en->Variants.size(); k++) {
        if (en->Variants[k].Name != typeName->Name) continue;
        out.cond = tagEqOver(read(), k, at);
        // The binder gets the whole enum value with the enum's type, not the payload of the
        // variant that was tested.
        if (ast::Is<ast::BindPattern>(p)) out.binds.push_back({name, elemType, read()});
        return out;
      }
    }
    // A union of literals is left out here, as typePatternMatch also leaves it to the comparison
    // of values.
    if (auto* u = pool.GetIf<intern::UnionType>(elemType); u != nullptr && !intern::SingletonUnion(pool, *u)) {
      auto members = pool.SeqGet(u->Members);
      for (size_t l = 0; l < members.size(); l++) {
        if (intern::Format(pool, members[l]) != typeName->Name) continue;
        out.cond = unionTagEq(read(), l, at);
        if (ast::Is<ast::BindPattern>(p)) {
          // Unlike the enum case, the binder gets the member itself with the member's type. This
          // read is valid because it runs in the arm's body, after the tag test.
          auto* payload = make<lir::UnionPayload>(members[l], at);
          payload->Subject = read();
          out.binds.push_back({name, members[l], payload});
        }
        return out;
      }
    }
  }
  if (ast::Is<ast::BindPattern>(p)) {
    out.binds.push_back({name, elemType, read()});
    return out;
  }
  // Reached before the name case below, so inside an enum payload a name such as `Empty` tests for
  // that variant. Wildcards are let through, which saves a slot that nothing would read.
  if (pool.GetIf<intern::EnumType>(elemType) != nullptr && !ast::Is<ast::WildcardPattern>(p)) {
    return nestedEnumMatch(read, elemType, p, at);
  }
  if (auto* sp = ast::As<ast::StructPattern>(p)) {
    if (pool.GetIf<intern::StructType>(elemType) == nullptr) {
      skip("struct pattern over non-struct payload");
      return PatternMatch::Fail();
    }
    return structFieldPatterns(read, elemType, sp, at, "struct pattern without matching field");
  }
  if (auto* lit = ast::As<ast::LiteralPattern>(p)) {
    out.cond = literalEq(read(), elemType, lit->Value, at);
    if (out.cond == nullptr) return PatternMatch::Fail();
    return out;
  }
  if (auto* np = ast::As<ast::NamePattern>(p)) {
    out.binds.push_back({np->Name, elemType, read()});
    return out;
  }
  if (ast::Is<ast::WildcardPattern>(p)) return out;
  skip("unsupported payload pattern " + construct(p));
  return PatternMatch::Fail();
}

// ---- Type-directed and union switches ----

bool Producer::typesShareOrigin(Index a, Index b) const { return TypesShareOrigin(ctx_.Pool, a, b); }

// Gives the type that an arm's pattern denotes, or 0 for none. A name bound in scope_ hides a type
// argument of the same name, so known_ is consulted only when no such binding exists.
Index Producer::typeArmNamed(const ast::Pattern* p) const {
  if (const auto* name = ast::As<ast::NamePattern>(p)) {
    // A known type argument of this instance first, then what the name
    // denotes where the arm is written.
    if (auto it = known_.find(name->Name);
        !scope_.contains(name->Name) && it != known_.end() && isTypeEntry(it->second)) {
      return it->second;
    }
    auto it = ctx_.TypeArmValues.find(p->NodeID());
    return it != ctx_.TypeArmValues.end() && isTypeEntry(it->second) ? it->second : 0;
  }
  if (const auto* tp = ast::As<ast::TypePattern>(p)) return nodeType(tp->Type);
  if (const auto* lit = ast::As<ast::LiteralPattern>(p)) {
    Index k = knownTypeOf(lit->Value);
    return k != 0 ? k : 0;
  }
  return 0;
}

// The choice is made now, and just the chosen arm is lowered. The others may contain code that
// makes no sense for v, and the subject itself yields no code. No matching arm leaves an empty
// block.
lir::Node* Producer::typeValueSwitch(ast::SwitchStmt* s, Index v) {
  auto arm = SelectTypeArm(ctx_.Pool, s, v, [&](const ast::Pattern* p) { return typeArmNamed(p); });
  if (!arm) return block(unit_, s, 0, {});
  return armBody(s->Arms[*arm]->Body);
}

// The result has three forms: an empty optional when this is not a type-directed switch, null when
// lowering failed, and otherwise the node. From `typeof x` the operand x is taken, so t is the
// type of x and not the type of a type.
std::optional<lir::Node*> Producer::typePatternMatch(ast::SwitchStmt* s) {
  ast::Expr* subject = s->Subject;
  bool typeofSwitch = false;
  if (auto* t = ast::As<ast::TypeOfExpr>(subject); t != nullptr && t->Operand != nullptr) {
    subject = t->Operand;
    typeofSwitch = true;
  }
  Index t = nodeType(subject);
  // A switch over a type keeps the one arm that the type selects: there is
  // no run-time type value to test.
  if (!typeofSwitch) {
    if (Index v = knownTypeOf(subject); v != 0) return typeValueSwitch(s, v);
  }
  bool typePattern = false;
  for (ast::Arm* arm : s->Arms) {
    for (ast::Pattern* p : patternsOf(arm)) typePattern = typePattern || ast::Is<ast::TypePattern>(p);
  }
  const auto* u = t != 0 ? ctx_.Pool.GetIf<intern::UnionType>(t) : nullptr;
  // Without a type pattern, a union or a typeof there is nothing to decide by type, and switchStmt
  // tries the enum and value forms.
  if (!typePattern && u == nullptr && !typeofSwitch) return std::nullopt;
  if (t == 0) {
    skip("type switch without solved subject");
    return nullptr;
  }
  // Outside a union the static type is the whole answer, so the arm is picked here and no run-time
  // test is made.
  if (typeofSwitch && u == nullptr) {
    auto arm = SelectTypeArm(ctx_.Pool, s, t, [&](const ast::Pattern* p) { return typeArmNamed(p); });
    if (!arm) return block(unit_, s, 0, {});
    lir::Node* v = expr(subject);
    if (v == nullptr) return nullptr;
    lir::Node* body = armBody(s->Arms[*arm]->Body);
    if (body == nullptr) return nullptr;
    // The subject is still evaluated for its effects. A plain slot read has none, so it is dropped
    // and the body stands alone.
    if (v->Kind == lir::NodeKind::Get) return body;
    return block(unit_, s, 0, {v, body});
  }
  // Tells whether a pattern covers the subject's whole static type, in which case no tag has to be
  // tested. A bare name counts under typeof alone, where it is compared with the printed type; a
  // type pattern may also match through a shared origin.
  auto selects = [&](ast::Pattern* p) {
    if (auto* name = ast::As<ast::NamePattern>(p)) return typeofSwitch && intern::Format(ctx_.Pool, t) == name->Name;
    if (auto* tp = ast::As<ast::TypePattern>(p)) {
      Index want = nodeType(tp->Type);
      return want != 0 && (want == t || typesShareOrigin(want, t));
    }
    return false;
  };
  for (ast::Arm* arm : s->Arms) {
    bool selected = false;
    for (ast::Pattern* p : patternsOf(arm)) selected = selected || selects(p);
    if (!selected) continue;
    lir::Node* v = expr(subject);
    if (v == nullptr) return nullptr;
    lir::Node* body = armBody(arm->Body);
    if (body == nullptr) return nullptr;
    if (v->Kind == lir::NodeKind::Get) return body;
    return block(unit_, s, 0, {v, body});
  }
  // A union of literals is told apart by its values, so it goes back to switchStmt as an ordinary
  // switch.
  if (u != nullptr && intern::SingletonUnion(ctx_.Pool, *u)) return std::nullopt;
  if (u != nullptr) return unionSwitch(s, subject, t);
  skip("type switch without matching arm");
  return nullptr;
}

namespace {

// The union member that a pattern names. The position is the number that unionTagEq compares with,
// and structPattern is set when the member's fields have to be matched as well.
struct MemberMatch {
  size_t position = 0;
  Index type = 0;
  ast::StructPattern* structPattern = nullptr;
};

}  // namespace

lir::Node* Producer::unionSwitch(ast::SwitchStmt* s, ast::Expr* subject, Index unionType) {
  lir::Node* v = expr(subject);
  if (v == nullptr) {
    skip("union switch with unhandled subject");
    return nullptr;
  }
  // When the subject is a plain name, that name is rebound inside an arm to the member that
  // matched. Other subjects have no name to narrow and leave this empty.
  std::string narrow;
  if (auto* id = ast::As<ast::Ident>(subject)) narrow = id->Name;
  auto [let, read] = temp(v, unionType);
  bool ok = true;
  lir::Node* chain = unionArms(s, read, unionType, narrow, 0, ok);
  if (!ok) return nullptr;
  if (chain == nullptr) chain = block(unit_, s, 0, {});
  return block(unit_, s, 0, {let, chain});
}

// Like matchArms, this starts at `from` and reports failure through ok. An arm is tied to a member
// by its literal value, its printed name or its type, and an arm that names no member fails the
// switch.
lir::Node* Producer::unionArms(ast::SwitchStmt* s, const Reader& read, Index unionType, const std::string& narrow,
                               size_t from, bool& ok) {
  const intern::Pool& pool = ctx_.Pool;
  auto members = pool.SeqGet(pool.GetIf<intern::UnionType>(unionType)->Members);
  auto memberMatch = [&](ast::Pattern* p) -> std::optional<MemberMatch> {
    auto find = [&](auto&& fits) -> std::optional<MemberMatch> {
      for (size_t l = 0; l < members.size(); l++) {
        if (fits(members[l])) return MemberMatch{l, members[l], nullptr};
      }
      return std::nullopt;
    };
    if (auto* lit = ast::As<ast::LiteralPattern>(p)) {
      auto it = ctx_.KnownValues.find(lit->Value);
      if (it == ctx_.KnownValues.end() || it->second == 0) return std::nullopt;
      // Pool indices are compared directly: a literal member of the union and the recorded value
      // of the pattern are the same entry.
      return find([&](Index m) { return m == it->second; });
    }
    if (auto* name = ast::As<ast::NamePattern>(p)) {
      return find([&](Index m) { return intern::Format(pool, m) == name->Name; });
    }
    if (auto* sp = ast::As<ast::StructPattern>(p)) {
      auto m = find([&](Index m) { return intern::Format(pool, m) == sp->Name; });
      if (m) m->structPattern = sp;
      return m;
    }
    if (auto* tp = ast::As<ast::TypePattern>(p)) {
      Index want = nodeType(tp->Type);
      if (want == 0) return std::nullopt;
      return find([&](Index m) { return m == want; });
    }
    return std::nullopt;
  };
  auto fail = [&](std::string_view what) -> lir::Node* {
    // An empty text adds no message; it is used where a nested call has failed.
    if (!what.empty()) skip(what);
    ok = false;
    return nullptr;
  };
  std::vector<ArmLink> links;
  for (size_t i = from; i < s->Arms.size(); i++) {
    ast::Arm* arm = s->Arms[i];
    if (ast::Is<ast::WildcardPattern>(arm->Pattern)) {
      lir::Node* body = armBody(arm->Body);
      if (body == nullptr) return fail("");
      links.push_back({nullptr, body});
      break;
    }
    auto main = memberMatch(arm->Pattern);
    if (!main) return fail("union switch arm without member match");
    lir::Node* c = unionTagEq(read(), main->position, s);
    for (ast::Pattern* alt : arm->Alts) {
      auto m = memberMatch(alt);
      // A struct pattern is refused as an alternative, because this condition tests the tag and
      // would pass over its fields.
      if (!m || ast::Is<ast::StructPattern>(alt)) return fail("union switch alt without member match");
      c = orCond(c, unionTagEq(read(), m->position, s), s);
    }
    std::vector<PatBind> binds;
    if (main->structPattern != nullptr) {
      if (pool.GetIf<intern::StructType>(main->type) == nullptr) {
        return fail("union struct pattern over non-struct member");
      }
      Index member = main->type;
      Reader payload = [this, read, member, s]() -> lir::Node* {
        auto* p = make<lir::UnionPayload>(member, s);
        p->Subject = read();
        return p;
      };
      PatternMatch m =
          structFieldPatterns(payload, member, main->structPattern, s, "union struct pattern without matching field");
      if (!m.ok) return fail("");
      // The field tests read through the member's payload, so andCond places them behind the tag
      // test.
      c = andCond(c, m.cond, s);
      binds = std::move(m.binds);
    } else if (!narrow.empty() && arm->Alts.empty()) {
      auto* payload = make<lir::UnionPayload>(main->type, s);
      payload->Subject = read();
      binds.push_back({narrow, main->type, payload});
    }
    lir::Node* body = bindingArmBody(arm->Body, binds);
    if (body == nullptr) return fail("");
    links.push_back({c, body});
  }
  return chainOf(*this, links, unit_, s);
}

// ---- Value switches ----

namespace {

bool scalarPrimitive(const intern::Pool& pool, Index t) {
  if (t == 0) return false;
  auto* p = pool.GetIf<intern::PrimitiveType>(t);
  if (p == nullptr) return false;
  auto k = static_cast<uint8_t>(p->Kind);
  // The range goes by the numeric order of PrimKind, so reordering that enum changes which types
  // take the literalSwitch path.
  return k >= 1 && k <= 14;
}

}  // namespace

// Chooses between a LIR Switch and a chain of comparisons. The choice is made before the subject
// is lowered, because literalSwitch lowers it by itself and doing both would evaluate it twice.
lir::Node* Producer::valueSwitch(ast::SwitchStmt* s) {
  const intern::Pool& pool = ctx_.Pool;
  ast::Expr* subject = s->Subject;
  if (auto* t = ast::As<ast::TypeOfExpr>(subject); t != nullptr && t->Operand != nullptr) {
    Index ot = nodeType(t->Operand);
    auto* u = ot != 0 ? pool.GetIf<intern::UnionType>(ot) : nullptr;
    // For `typeof x` over a union of literals, x itself is compared, as its value is what tells
    // the members apart.
    if (u != nullptr && intern::SingletonUnion(pool, *u)) subject = t->Operand;
  }
  Index t = nodeType(subject);
  bool scalarArms = true;
  for (ast::Arm* arm : s->Arms) {
    for (ast::Pattern* p : patternsOf(arm)) {
      if (ast::Is<ast::WildcardPattern>(p)) continue;
      auto* lit = ast::As<ast::LiteralPattern>(p);
      auto it = lit != nullptr ? ctx_.KnownValues.find(lit->Value) : ctx_.KnownValues.end();
      // One pattern without a known value, or with a string, rules out the LIR Switch for all
      // arms. Wildcards do not count against it.
      scalarArms = scalarArms && it != ctx_.KnownValues.end() && it->second != 0 &&
                   pool.GetIf<intern::StringValue>(it->second) == nullptr;
    }
  }
  // All three must hold: constant arms, a scalar subject, and no slot waiting for a value. A
  // yielding switch takes the chain of Ifs instead.
  if (scalarArms && scalarPrimitive(pool, t) && !yielding_) return literalSwitch(s, subject);
  lir::Node* v = expr(subject);
  if (v == nullptr) {
    skip("switch with unhandled subject");
    return nullptr;
  }
  if (t == 0) t = v->Type();
  // A subject narrowed to one integer literal is held as its integer: the
  // literal type itself has no storage to keep it in.
  if (pool.GetIf<intern::IntValue>(t) != nullptr) literalAsInteger(v, t);
  auto [let, read] = temp(v, t);
  bool ok = true;
  lir::Node* chain = valueArms(s, read, t, 0, ok);
  if (!ok) return nullptr;
  if (chain == nullptr) chain = block(unit_, s, 0, {});
  return block(unit_, s, 0, {let, chain});
}

// Relies on valueSwitch having checked the arms: a pattern here is a wildcard or a literal with a
// known value. `1, 2: a` followed by `_: b` gives one arm with the values 1 and 2, and b as the
// default.
lir::Node* Producer::literalSwitch(ast::SwitchStmt* s, ast::Expr* subject) {
  lir::Node* v = expr(subject);
  if (v == nullptr) {
    skip("switch with unhandled subject");
    return nullptr;
  }
  auto* sw = make<lir::Switch>(unit_, s);
  sw->Subject = v;
  for (ast::Arm* arm : s->Arms) {
    std::vector<Index> values;
    bool wildcard = false;
    for (ast::Pattern* p : patternsOf(arm)) {
      if (auto* lit = ast::As<ast::LiteralPattern>(p)) {
        // Used without a test for a missing entry, which holds because scalarArms was true. A new
        // caller must make the same check first.
        values.push_back(ctx_.KnownValues.find(lit->Value)->second);
      } else {
        wildcard = true;
      }
    }
    lir::Node* body = armBody(arm->Body);
    if (body == nullptr) return nullptr;
    // An arm with a wildcard among its patterns matches whatever its other values say, so those
    // values are dropped and the body becomes the default. Later arms cannot run and are not
    // lowered.
    if (wildcard) {
      sw->Default = body;
      break;
    }
    sw->Arms.push_back({std::move(values), body});
  }
  return sw;
}

lir::Node* Producer::valueArms(ast::SwitchStmt* s, const Reader& read, Index t, size_t from, bool& ok) {
  std::vector<ArmLink> links;
  for (size_t i = from; i < s->Arms.size(); i++) {
    ast::Arm* arm = s->Arms[i];
    std::vector<ast::Pattern*> patterns = patternsOf(arm);
    // A wildcard in any position, also among the alternatives, makes the arm match without a test
    // and ends the chain.
    bool wildcard = std::any_of(patterns.begin(), patterns.end(),
                                [](ast::Pattern* p) { return ast::Is<ast::WildcardPattern>(p); });
    if (wildcard) {
      lir::Node* body = armBody(arm->Body);
      if (body == nullptr) {
        ok = false;
        return nullptr;
      }
      links.push_back({nullptr, body});
      break;
    }
    if (auto* sp = ast::As<ast::StructPattern>(arm->Pattern); sp != nullptr && arm->Alts.empty()) {
      // A struct pattern over a struct, or a pointer to one, tests its
      // literal and variant fields and binds the rest; one that tests
      // nothing matches every value and ends the chain.
      Index st = t;
      // The pointer is not loaded here: the field reads take read() as it is, with the struct
      // behind the pointer as their type.
      if (const auto* ptr = ctx_.Pool.GetIf<intern::PointerType>(t)) st = ptr->Elem;
      if (st == 0 || ctx_.Pool.GetIf<intern::StructType>(st) == nullptr) {
        skip("switch struct pattern over non-struct");
        ok = false;
        return nullptr;
      }
      PatternMatch m = structFieldPatterns(read, st, sp, s, "switch struct pattern without matching field");
      lir::Node* body = m.ok ? bindingArmBody(arm->Body, m.binds) : nullptr;
      if (body == nullptr) {
        ok = false;
        return nullptr;
      }
      links.push_back({m.cond, body});
      if (m.cond == nullptr) break;
      continue;
    }
    lir::Node* c = nullptr;
    for (size_t j = 0; j < patterns.size(); j++) {
      lir::Node* one = valueArmCond(s, read, t, patterns[j]);
      if (one == nullptr) {
        ok = false;
        return nullptr;
      }
      // The first condition is taken as it is. Passing the initial null to orCond would give null,
      // and chainOf would read that as an arm that matches everything.
      c = j == 0 ? one : orCond(c, one, s);
    }
    lir::Node* body = armBody(arm->Body);
    if (body == nullptr) {
      ok = false;
      return nullptr;
    }
    links.push_back({c, body});
  }
  return chainOf(*this, links, unit_, s);
}

// Finds the number of the error that an arm names, in one of two forms: `Set.Member` as a literal
// pattern, or a bare name for an error declared on its own, which is looked up with an empty
// member name. An empty result means that the arm names no error that can be resolved.
std::optional<int64_t> Producer::errorArmTag(ast::SwitchStmt* s, ast::Pattern* p) {
  if (auto* lit = ast::As<ast::LiteralPattern>(p)) {
    auto* field = ast::As<ast::FieldExpr>(lit->Value);
    auto* set = field != nullptr ? ast::As<ast::Ident>(field->Subject) : nullptr;
    if (set == nullptr) return std::nullopt;
    ast::ValueDecl* decl = resolveCalleeValueDecl(set);
    if (decl == nullptr) return std::nullopt;
    return ErrorMemberTag(ctx_, decl, field->Name);
  }
  auto* name = ast::As<ast::NamePattern>(p);
  if (name == nullptr) return std::nullopt;
  // The name's recorded value is the error type it denotes; without one,
  // the declaration of that name in the switch's own file.
  ast::ValueDecl* decl = nullptr;
  if (auto it = ctx_.TypeArmValues.find(p->NodeID()); it != ctx_.TypeArmValues.end() && it->second != 0) {
    decl = errorDeclOf(ctx_, it->second);
  }
  if (decl == nullptr) {
    if (ast::File* file = ctx_.FileOfNode(s)) {
      for (ast::Decl* d : file->Decls) {
        auto* vd = ast::As<ast::ValueDecl>(d);
        if (vd != nullptr && vd->Name == name->Name) decl = vd;
      }
    }
  }
  if (decl == nullptr) return std::nullopt;
  return ErrorMemberTag(ctx_, decl, "");
}

// Gives the test of one pattern, or null for failure. A null here never means a sure match, as
// valueArms deals with wildcards before it calls.
lir::Node* Producer::valueArmCond(ast::SwitchStmt* s, const Reader& read, Index t, ast::Pattern* p) {
  const intern::Pool& pool = ctx_.Pool;
  auto eqConst = [&](Index value) {
    // The constant takes the subject's type t, so both sides of the Eq agree without a cast.
    auto* k = make<lir::Const>(t, s);
    k->Value = value;
    auto* eq = make<lir::BinOp>(prim(PrimKind::Bool), s);
    eq->Op = lir::OpKind::Eq;
    eq->L = read();
    eq->R = k;
    return eq;
  };
  // Errors come before the general name case: a name recorded for an error arm denotes the error's
  // type, while the subject holds a number, so the arm must go through errorArmTag to get the
  // number to compare.
  if (auto* prim = pool.GetIf<intern::PrimitiveType>(t); prim != nullptr && prim->Kind == PrimKind::Error) {
    auto code = errorArmTag(s, p);
    if (!code) {
      skip(
          "switch-over-error arm is not a resolvable error member (write `Type.Member` or a single-form error "
          "name)");
      return nullptr;
    }
    return eqConst(intConst(*code));
  }
  if (ast::Is<ast::NamePattern>(p)) {
    auto it = ctx_.TypeArmValues.find(p->NodeID());
    if (it == ctx_.TypeArmValues.end() || it->second == 0) {
      skip("value switch arm with unresolved name pattern");
      return nullptr;
    }
    return eqConst(it->second);
  }
  if (auto* lit = ast::As<ast::LiteralPattern>(p)) return literalEq(read(), t, lit->Value, s);
  skip("value switch arm pattern " + construct(p));
  return nullptr;
}

}  // namespace ryn::transform::lower
