// Patterns outside switches: the binding condition of `if Pattern = subject`
// (what runs first, the test, the names bound), if-bindings as statements and
// as values with their guards, `shapeof` tests, and destructuring
// declarations and parameters.
//
//   if Some(v) = find(k); v > 0 { use(v) } else { none() }
//
// The subject is stored once in a temporary; the names are bound only after
// the test held, and are visible in the guard and the then-body alone.
#include "token/token.h"
#include "transform/intern/format.h"
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {

// True only for a bare constant node holding boolean false. A null test (nothing to check) gives
// false, and so does a false constant wrapped in a Block, so callers fold a branch away only when
// no other node hangs on the test.
bool isFalseConst(const Context& ctx, const lir::Node* n) {
  auto* c = n != nullptr ? n->As<lir::Const>() : nullptr;
  if (c == nullptr || c->Value == 0) return false;
  auto* b = ctx.Pool.GetIf<intern::BoolValue>(c->Value);
  return b != nullptr && !b->V;
}

// Index 0 means "no type" here, so it is answered before the pool is asked.
const intern::StructType* structOf(const intern::Pool& pool, Index t) {
  return t != 0 ? pool.GetIf<intern::StructType>(t) : nullptr;
}

const intern::EnumType* enumOf(const intern::Pool& pool, Index t) {
  return t != 0 ? pool.GetIf<intern::EnumType>(t) : nullptr;
}

}  // namespace

// ---- Binding conditions ----

BindingCond Producer::bindingCond(const ast::Node* at, ast::Pattern* p, ast::Expr* subject) {
  // Cases that need a stored subject check the subject's type first and call `stored` after that.
  // On success `ok` is set, `test` may still be null (the pattern holds for any value) and
  // `setup`, if present, must run before `test` and `binds` are evaluated.
  const intern::Pool& pool = ctx_.Pool;
  BindingCond out;
  Index t = nodeType(subject);
  if (t == 0) {
    skip("if-binding with untyped subject");
    return out;
  }
  // A union that is not a singleton union is matched by member tag, whatever the pattern's form,
  // so it leaves before the cases below look at the pattern. Singleton unions go on and are
  // compared by value.
  if (auto* u = pool.GetIf<intern::UnionType>(t); u != nullptr && !intern::SingletonUnion(pool, *u)) {
    return unionBindingCond(at, p, subject, t);
  }
  // Lowers the subject once and puts the store in `out.setup`. The returned reader then builds
  // reads of that temporary, so testing several fields and binding several names does not evaluate
  // the subject again.
  auto stored = [&]() -> std::optional<Reader> {
    lir::Node* v = expr(subject);
    if (v == nullptr) return std::nullopt;
    auto [let, read] = temp(v, t);
    out.setup = let;
    return read;
  };
  if (auto* sp = ast::As<ast::StructPattern>(p)) {
    // A pointer to a struct is looked through once, as the binders' types
    // are: the fields are read through the stored pointer.
    Index st = t;
    if (const auto* ptr = pool.GetIf<intern::PointerType>(t); ptr != nullptr && structOf(pool, ptr->Elem) != nullptr) {
      st = ptr->Elem;
    }
    if (structOf(pool, st) == nullptr) {
      skip("if-binding struct pattern over non-struct");
      return out;
    }
    auto read = stored();
    if (!read) return out;
    PatternMatch m = structFieldPatterns(*read, st, sp, at, "if-binding struct pattern without matching field");
    // A fresh result is returned rather than `out`, which already carries the setup of a match
    // that could not be built.
    if (!m.ok) return BindingCond{};
    out.test = m.cond;
    out.binds = std::move(m.binds);
    out.ok = true;
    return out;
  }
  // A bare name is taken as a variant only when the subject is an enum; otherwise it falls through
  // to the unsupported-pattern skip. A call pattern enters in any case, so that a non-enum subject
  // gets its own message.
  if (ast::Is<ast::CallPattern>(p) || (ast::Is<ast::NamePattern>(p) && enumOf(pool, t) != nullptr)) {
    if (enumOf(pool, t) == nullptr) {
      skip("if-binding call pattern over non-enum");
      return out;
    }
    auto read = stored();
    if (!read) return out;
    PatternMatch m = enumPattern(*read, t, p, at);
    if (!m.ok) return BindingCond{};
    out.test = m.cond;
    out.binds = std::move(m.binds);
    out.ok = true;
    return out;
  }
  // Binders and wildcards share one path: what they test comes from their annotation alone. The
  // empty name passed for a wildcard makes that path bind nothing.
  if (auto* b = ast::As<ast::BindPattern>(p)) return staticBindingCond(at, subject, b->Name, b->Type, t);
  if (auto* w = ast::As<ast::WildcardPattern>(p)) return staticBindingCond(at, subject, "", w->Type, t);
  if (auto* lit = ast::As<ast::LiteralPattern>(p)) {
    // The subject is lowered straight into the comparison with no temporary, because this case
    // binds no name and reads the value once.
    lir::Node* v = expr(subject);
    if (v == nullptr) return out;
    out.test = literalEq(v, t, lit->Value, at);
    if (out.test == nullptr) {
      skip("literal pattern without lowered value");
      return BindingCond{};
    }
    out.ok = true;
    return out;
  }
  skip("if-binding with unsupported pattern " + construct(p));
  return out;
}

// Tries the annotation as a range, then as a known constant, then as a type. The first two may
// decline with nullopt, which leads to the next attempt; a returned condition is final even when
// its `ok` is false, since the failure has then been reported.
BindingCond Producer::staticBindingCond(const ast::Node* at, ast::Expr* subject, const std::string& name,
                                        ast::Type* annotation, Index t) {
  BindingCond out;
  if (annotation != nullptr) {
    if (auto* r = ast::As<ast::RangeExpr>(annotation)) {
      if (auto handled = rangeBindingCond(at, subject, name, r, t)) return *handled;
    }
    Index value = 0;
    // The value an identifier's symbol carries is preferred, and the values recorded for the
    // annotation node are the fallback. 0 means neither has one.
    if (auto* id = ast::As<ast::Ident>(annotation)) {
      if (Symbol* sym = ctx_.Symbols.Of.Get(id)) value = sym->Value;
    }
    if (value == 0) {
      if (auto it = ctx_.KnownValues.find(annotation); it != ctx_.KnownValues.end()) value = it->second;
    }
    if (value != 0) {
      if (auto handled = singletonBindingCond(at, subject, name, value, t)) return *handled;
    }
    Index a = annotationType(annotation);
    // With a type annotation the answer is known while lowering: an i64 subject annotated with its
    // own type needs no test, while one annotated with a type of different origin gets constant
    // false. No setup is made in that case, which lets the callers choose the else part outright.
    if (a != 0 && a != t && !typesShareOrigin(a, t)) {
      out.test = boolConst(at, false);
      out.ok = true;
      return out;
    }
  }
  out.ok = true;
  if (name.empty() || name == "_") return out;
  // The lowered subject becomes the bound value directly. There is no test that would read it a
  // second time, so no temporary is needed.
  lir::Node* v = expr(subject);
  if (v == nullptr) return BindingCond{};
  out.binds.push_back({name, t, v});
  return out;
}

// Handles an annotation that is a single integer, boolean or string value: the test is equality
// with it. Any other kind of value returns nullopt, so the caller goes on to treat the annotation
// as a type.
std::optional<BindingCond> Producer::singletonBindingCond(const ast::Node* at, ast::Expr* subject,
                                                          const std::string& name, Index value, Index t) {
  const intern::Pool& pool = ctx_.Pool;
  const intern::Value& v = pool.Get(value);
  bool isInt = std::holds_alternative<intern::IntValue>(v);
  bool isBool = std::holds_alternative<intern::BoolValue>(v);
  auto* str = std::get_if<intern::StringValue>(&v);
  if (!isInt && !isBool && str == nullptr) return std::nullopt;
  BindingCond out;
  lir::Node* subjectValue = expr(subject);
  if (subjectValue == nullptr) return out;
  // Both the test and the bound name read the subject, so it is stored first; lowering it twice
  // would repeat its side effects.
  auto [let, read] = temp(subjectValue, t);
  out.setup = let;
  if (str != nullptr) {
    out.test = stringLiteralEq(read(), t, str->V, at);
    if (out.test == nullptr) return BindingCond{};
  } else {
    Index ct = isBool ? prim(PrimKind::Bool) : std::get<intern::IntValue>(v).Type;
    Index cv = value;
    // The constant takes the subject's integer type: an i32 constant beside
    // an i64 value would make an operation of two widths.
    auto* ti = pool.GetIf<intern::PrimitiveType>(t);
    // The literal text is kept and only its type changes: value 3 typed i32 beside an i64 subject
    // is interned again as 3 typed i64. `cv` and `ct` must change together, or the node's type and
    // its value's type would disagree.
    if (isInt && ti != nullptr && intern::IsIntegerPrim(ti->Kind)) {
      ct = t;
      cv = ctx_.Pool.Intern(intern::IntValue{t, std::get<intern::IntValue>(v).Lit});
    }
    auto* k = make<lir::Const>(ct, at);
    k->Value = cv;
    auto* eq = make<lir::BinOp>(prim(PrimKind::Bool), at);
    eq->Op = lir::OpKind::Eq;
    eq->L = read();
    eq->R = k;
    out.test = eq;
  }
  if (!name.empty() && name != "_") out.binds.push_back({name, t, read()});
  out.ok = true;
  return out;
}

// Gives the integer recorded for an expression while lowering. A null expression, no recorded
// value, a value of another kind and text that does not parse all give nullopt, so a range with an
// absent bound is declined by rangeBindingCond.
std::optional<int64_t> Producer::knownInt(ast::Expr* e) const {
  if (e == nullptr) return std::nullopt;
  auto it = ctx_.KnownValues.find(e);
  if (it == ctx_.KnownValues.end() || it->second == 0) return std::nullopt;
  auto* i = ctx_.Pool.GetIf<intern::IntValue>(it->second);
  if (i == nullptr) return std::nullopt;
  auto bits = token::ParseIntLitBits(i->Lit, false);
  if (!bits.ok()) return std::nullopt;
  return static_cast<int64_t>(*bits);
}

std::optional<BindingCond> Producer::rangeBindingCond(const ast::Node* at, ast::Expr* subject,
                                                      const std::string& name, ast::RangeExpr* r, Index t) {
  auto lo = knownInt(r->LHS);
  auto hi = knownInt(r->RHS);
  // Declining here is not a failure: nothing has been lowered or reported yet, so the caller can
  // still try the annotation in its other roles.
  if (!lo || !hi) return std::nullopt;
  BindingCond out;
  auto* ti = t != 0 ? ctx_.Pool.GetIf<intern::PrimitiveType>(t) : nullptr;
  if (ti == nullptr || !intern::IsIntegerPrim(ti->Kind)) {
    skip("range pattern over non-integer value");
    return out;
  }
  lir::Node* v = expr(subject);
  if (v == nullptr) return out;
  auto [let, read] = temp(v, t);
  out.setup = let;
  // The bounds are compared in the subject's own type. A bound outside
  // that type's values tests nothing on its side; an empty intersection
  // never matches.
  int bits = static_cast<int>(ctx_.ValueSize(t)) * 8;
  // A size that is zero or above 64 bits is treated as 64, which keeps the shifts below in range.
  if (bits <= 0 || bits > 64) bits = 64;
  bool isUnsigned = intern::UnsignedIntKind(ti->Kind);
  // 128-bit arithmetic is used because the limits of 64-bit types do not all fit in 64 signed
  // bits: the unsigned maximum needs 1 << 64 before the subtraction. For 8 bits this gives 0 to
  // 255 unsigned and -128 to 127 signed.
  __int128 min = isUnsigned ? 0 : -(static_cast<__int128>(1) << (bits - 1));
  __int128 max = isUnsigned ? (static_cast<__int128>(1) << bits) - 1 : (static_cast<__int128>(1) << (bits - 1)) - 1;
  __int128 low = *lo;
  __int128 high = *hi;
  // Texts of unsigned 64-bit values beyond the signed range read negative.
  auto constant = [&](__int128 n) {
    auto* k = make<lir::Const>(t, at);
    // The sign is split off and the magnitude printed as unsigned, so even the lowest signed
    // 64-bit value, whose magnitude is 2^63, prints correctly.
    std::string lit = n < 0 ? "-" + std::to_string(static_cast<uint64_t>(-n)) : std::to_string(static_cast<uint64_t>(n));
    k->Value = ctx_.Pool.Intern(intern::IntValue{t, lit});
    return k;
  };
  auto compare = [&](lir::OpKind op, __int128 n) {
    auto* c = make<lir::BinOp>(prim(PrimKind::Bool), at);
    c->Op = op;
    c->L = read();
    c->R = constant(n);
    return c;
  };
  // Three ways to match nothing: the range starts above the type, ends below it, or has no values
  // itself. For an unsigned 8-bit subject, 300..=400 fails the first way. An exclusive 5..5 is
  // empty by the third, while an inclusive 5..=5 matches just 5.
  bool empty = low > max || (r->Inclusive ? high < min : high <= min) || (r->Inclusive ? high < low : high <= low);
  if (empty) {
    // A Block, not the bare false constant: the subject is still evaluated.
    out.test = block(prim(PrimKind::Bool), at, 0, {boolConst(at, false)});
  } else {
    // Only bounds that can exclude a value are compared. On an unsigned 8-bit subject, 10..=20
    // needs both sides, 10..=255 only `>= 10`, and 0..=255 neither.
    lir::Node* ge = low > min ? compare(lir::OpKind::Ge, low) : nullptr;
    lir::Node* upper = nullptr;
    if (r->Inclusive && high < max) upper = compare(lir::OpKind::Le, high);
    // The limit differs from the inclusive case by one: an exclusive bound equal to the maximum
    // still excludes that maximum. For 8 unsigned bits, 0..255 must test `< 255`, while an
    // exclusive bound of 256 tests nothing.
    if (!r->Inclusive && high <= max) upper = compare(lir::OpKind::Lt, high);
    out.test = andCond(ge, upper, at);
  }
  if (!name.empty() && name != "_") out.binds.push_back({name, t, read()});
  out.ok = true;
  return out;
}

BindingCond Producer::unionBindingCond(const ast::Node* at, ast::Pattern* p, ast::Expr* subject, Index t) {
  const intern::Pool& pool = ctx_.Pool;
  BindingCond out;
  // The caller must have checked that `t` is a union, as the pointer is used without a test. A
  // member's position in this sequence is also the index its tag is compared with, so the order
  // must not be changed here.
  auto members = pool.SeqGet(pool.GetIf<intern::UnionType>(t)->Members);
  lir::Node* v = expr(subject);
  if (v == nullptr) return out;
  auto [let, read] = temp(v, t);
  out.setup = let;
  // Finds the member an annotation stands for, trying its printed name (when `byName` is set),
  // then its solved type, then its recorded value. Within a step the first match wins. No
  // annotation gives no member, so an unannotated binder over a union fails.
  auto member = [&](ast::Type* annotation, bool byName) -> std::optional<size_t> {
    if (annotation == nullptr) return std::nullopt;
    if (auto* id = ast::As<ast::Ident>(annotation); id != nullptr && byName) {
      for (size_t l = 0; l < members.size(); l++) {
        if (intern::Format(pool, members[l]) == id->Name) return l;
      }
    }
    if (Index solved = nodeType(annotation); solved != 0) {
      for (size_t l = 0; l < members.size(); l++) {
        if (members[l] == solved) return l;
      }
    }
    if (auto it = ctx_.KnownValues.find(annotation); it != ctx_.KnownValues.end() && it->second != 0) {
      for (size_t l = 0; l < members.size(); l++) {
        if (members[l] == it->second) return l;
      }
    }
    return std::nullopt;
  };
  auto printedAs = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t l = 0; l < members.size(); l++) {
      if (intern::Format(pool, members[l]) == name) return l;
    }
    return std::nullopt;
  };
  auto fail = [&](const std::string& what) {
    skip(what);
    return BindingCond{};
  };
  std::optional<size_t> l;
  if (auto* tp = ast::As<ast::TypePattern>(p)) {
    l = member(tp->Type, false);
    if (!l) return fail("union if-binding type without member match");
  } else if (auto* b = ast::As<ast::BindPattern>(p)) {
    l = member(b->Type, true);
    if (!l) return fail("union if-binding without member match");
    // The payload read is only built here and placed in `binds`. It runs after the tag test,
    // because binds are evaluated inside the matched branch.
    auto* payload = make<lir::UnionPayload>(members[*l], at);
    payload->Subject = read();
    out.binds.push_back({b->Name, members[*l], payload});
  } else if (auto* w = ast::As<ast::WildcardPattern>(p)) {
    l = member(w->Type, true);
    if (!l) return fail("union if-binding wildcard without member match");
  } else if (auto* sp = ast::As<ast::StructPattern>(p)) {
    l = printedAs(sp->Name);
    if (!l) return fail("union if-binding struct pattern without member match");
    Index m = members[*l];
    if (structOf(pool, m) == nullptr) return fail("union if-binding struct pattern over non-struct member");
    // Makes the member's payload look like a stored subject to structFieldPatterns. Each call
    // builds a new UnionPayload node, and the captures are copies, so the reader does not depend
    // on this branch's locals.
    Reader payload = [this, read, m, at]() -> lir::Node* {
      auto* u = make<lir::UnionPayload>(m, at);
      u->Subject = read();
      return u;
    };
    PatternMatch fields =
        structFieldPatterns(payload, m, sp, at, "union if-binding struct pattern without matching field");
    if (!fields.ok) return BindingCond{};
    out.test = fields.cond;
    out.binds = std::move(fields.binds);
  } else if (auto* np = ast::As<ast::NamePattern>(p)) {
    l = printedAs(np->Name);
    if (!l) return fail("union if-binding name without member match");
  } else {
    return fail("union if-binding with unsupported pattern " + construct(p));
  }
  // The member's fields are read only once its tag matched.
  out.test = out.test != nullptr ? andCond(unionTagEq(read(), *l, at), out.test, at) : unionTagEq(read(), *l, at);
  out.ok = true;
  return out;
}

// ---- If-bindings ----

lir::Node* Producer::guardedBindingBody(const std::vector<PatBind>& binds, const ast::Node* at,
                                        const std::function<lir::Node*()>& then) {
  // The names live from letBinds until the restore, so `then` must be called in between. The scope
  // is restored before the null check, so a failed body leaves no names behind.
  size_t saved = scope_.mark();
  std::vector<lir::Node*> nodes = letBinds(binds, at);
  lir::Node* body = then();
  scope_.restore(saved);
  if (body == nullptr) return nullptr;
  if (binds.empty()) return body;
  nodes.push_back(body);
  return block(unit_, at, 0, std::move(nodes));
}

// Builds three steps: set a flag to false; if the test holds, bind the names and store the guard's
// result in the flag; then branch on the flag. For `Some(v) = find(k); v > 0`, Some(-1) passes the
// test but leaves the flag false, and None never reads `v`; both reach the else part. Nested ifs
// would need that else part in two places.
lir::Node* Producer::guardedMatchBody(ast::IfStmt* s, lir::Node* test, const std::vector<PatBind>& binds,
                                      lir::Node* otherwise, const std::function<lir::Node*()>& then) {
  size_t saved = scope_.mark();
  Index boolT = prim(PrimKind::Bool);
  SlotID matched = addSlot("", boolT);
  // Binds come before the guard is lowered, because the guard may use the names.
  std::vector<lir::Node*> inner = letBinds(binds, s);
  lir::Node* guard = expr(s->Cond);
  if (guard == nullptr) {
    scope_.restore(saved);
    skip("if-binding with unhandled guard");
    return nullptr;
  }
  auto* set = make<lir::Set>(unit_, s);
  set->Slot = matched;
  set->Value = guard;
  inner.push_back(set);
  // The binds and the guard share one block under the test, so a payload is not read when the
  // pattern did not match.
  lir::Node* check = block(unit_, s, 0, std::move(inner));
  if (test != nullptr) {
    auto* only = make<lir::If>(unit_, s);
    only->Cond = test;
    only->Then = check;
    check = only;
  }
  // Lowered before the scope is restored, since the then-body uses the same bound slots as the
  // guard.
  lir::Node* body = then();
  scope_.restore(saved);
  if (body == nullptr) return nullptr;
  // The flag needs this starting value: when the test fails, nothing else writes it before `run`
  // reads it.
  auto* init = make<lir::Let>(unit_, s);
  init->Slot = matched;
  init->Init = boolConst(s, false);
  auto* get = make<lir::Get>(boolT, s);
  get->Slot = matched;
  auto* run = make<lir::If>(unit_, s);
  run->Cond = get;
  run->Then = body;
  run->Else = otherwise;
  return block(unit_, s, 0, {init, check, run});
}

// The test, guard, then-body and else part of a lowered binding condition,
// preceded by its setup.
lir::Node* Producer::matchedBody(ast::IfStmt* s, const BindingCond& bc, lir::Node* otherwise,
                                 const std::function<lir::Node*()>& then, bool alone) {
  lir::Node* body = nullptr;
  if (s->Cond != nullptr) {
    body = guardedMatchBody(s, bc.test, bc.binds, otherwise, then);
    if (body == nullptr) return nullptr;
  } else {
    body = guardedBindingBody(bc.binds, s, then);
    if (body == nullptr) return nullptr;
    // With `alone` set, a body with no test and no else part stands without an If. The value forms
    // pass false and keep the If, with a constant true condition when there is no test.
    if (!alone || bc.test != nullptr || otherwise != nullptr) {
      auto* test = make<lir::If>(unit_, s);
      test->Cond = bc.test != nullptr ? bc.test : boolConst(s, true);
      test->Then = body;
      test->Else = otherwise;
      body = test;
    }
  }
  // The setup goes in front of everything else, because the test, the binds and the guard all read
  // the temporary it fills.
  if (bc.setup == nullptr) return body;
  return block(unit_, s, 0, {bc.setup, body});
}

Lowered Producer::ifBindingStmt(ast::IfStmt* s) {
  BindingCond bc = bindingCond(s, s->Pattern, s->Subject);
  if (!bc.ok) return Lowered::Fail();
  lir::Node* otherwise = nullptr;
  // The else part is lowered before the names are bound, so it cannot see them.
  if (auto* elseIf = ast::As<ast::IfStmt>(s->Else)) {
    Lowered e = ifStmt(elseIf);
    if (!e.ok) return Lowered::Fail();
    otherwise = e.node;
  } else if (auto* elseBlock = ast::As<ast::Block>(s->Else)) {
    otherwise = stmtBlock(elseBlock);
  } else if (s->Else != nullptr) {
    skip("if-binding with unhandled else");
    return Lowered::Fail();
  }
  // A pattern that can never match leaves only the else part, or an empty block, and the then-body
  // is not lowered at all. This holds only without a setup, since dropping a setup would drop the
  // subject's evaluation.
  if (bc.setup == nullptr && isFalseConst(ctx_, bc.test)) {
    return Lowered::Of(otherwise != nullptr ? otherwise : block(unit_, s, 0, {}));
  }
  return Lowered::Of(matchedBody(s, bc, otherwise, [&] { return stmtBlock(s->Then); }, true));
}

lir::Node* Producer::ifBindingExpr(ast::IfStmt* s, Index want) {
  Index t = nodeType(s);
  if (t == 0) {
    skip("if-binding expression without solved type");
    return nullptr;
  }
  // The type the context wants takes precedence over the solved one, unless it is absent or stands
  // for no value.
  if (want != 0 && !intern::IsNoValue(ctx_.Pool, want)) t = want;
  return yieldIntoSlot(s, t, [&]() -> lir::Node* {
    BindingCond bc = bindingCond(s, s->Pattern, s->Subject);
    if (!bc.ok) return nullptr;
    if (s->Else == nullptr) {
      skip("if-binding expression without else");
      return nullptr;
    }
    lir::Node* otherwise = nullptr;
    if (auto* elseIf = ast::As<ast::IfStmt>(s->Else)) {
      // An else-if goes through ifExprYield and not back through this method, so the whole chain
      // yields into the one slot opened here.
      otherwise = ifExprYield(elseIf);
    } else if (auto* elseBlock = ast::As<ast::Block>(s->Else)) {
      otherwise = yieldingBody(elseBlock);
    }
    if (otherwise == nullptr) {
      skip("if-binding expression with unhandled else");
      return nullptr;
    }
    if (bc.setup == nullptr && isFalseConst(ctx_, bc.test)) return otherwise;
    return matchedBody(s, bc, otherwise, [&] { return yieldingBody(s->Then); }, false);
  });
}

// Lowers a link of an else-if chain inside a slot the caller has already opened: it returns the
// branching node, not a value. Each path must end in a yielding body, so a missing else is an
// error unless the condition is known to be true.
lir::Node* Producer::ifExprYield(ast::IfStmt* s) {
  auto elsePart = [&]() -> lir::Node* {
    if (auto* elseIf = ast::As<ast::IfStmt>(s->Else)) return ifExprYield(elseIf);
    if (auto* elseBlock = ast::As<ast::Block>(s->Else)) return yieldingBody(elseBlock);
    return nullptr;
  };
  if (s->Pattern != nullptr) {
    BindingCond bc = bindingCond(s, s->Pattern, s->Subject);
    if (!bc.ok) return nullptr;
    lir::Node* otherwise = elsePart();
    if (otherwise == nullptr) {
      skip("if-binding expression with unhandled else");
      return nullptr;
    }
    if (bc.setup == nullptr && isFalseConst(ctx_, bc.test)) return otherwise;
    return matchedBody(s, bc, otherwise, [&] { return yieldingBody(s->Then); }, false);
  }
  // With a condition known while lowering, only the chosen branch is lowered. A known true
  // condition therefore needs no else part.
  if (auto known = knownCond(s)) {
    if (*known) return yieldingBody(s->Then);
    if (s->Else == nullptr) {
      skip("if-expression without else");
      return nullptr;
    }
    return elsePart();
  }
  lir::Node* c = expr(s->Cond);
  if (c == nullptr) {
    skip("if with unhandled condition");
    return nullptr;
  }
  lir::Node* then = yieldingBody(s->Then);
  if (then == nullptr) return nullptr;
  lir::Node* otherwise = s->Else != nullptr ? elsePart() : nullptr;
  if (otherwise == nullptr) {
    skip("if-expression with unhandled else");
    return nullptr;
  }
  auto* out = make<lir::If>(unit_, s);
  out->Cond = c;
  out->Then = then;
  out->Else = otherwise;
  return out;
}

lir::Node* Producer::shapeOfExpr(ast::ShapeOfExpr* e) {
  Index t = nodeType(e);
  if (t == 0) t = prim(PrimKind::Bool);
  if (nodeType(e->Subject) == 0) {
    skip("shapeof with untyped subject");
    return nullptr;
  }
  BindingCond bc = bindingCond(e, e->Pattern, e->Subject);
  if (!bc.ok) return nullptr;
  // The result is only a boolean, with no body in which a bound name could be used, so a pattern
  // that binds is rejected.
  if (!bc.binds.empty()) {
    skip("shapeof with binders");
    return nullptr;
  }
  // No test means that the pattern holds for any value of the subject's type, so the answer is
  // true.
  lir::Node* test = bc.test != nullptr ? bc.test : boolConst(e, true);
  if (bc.setup == nullptr) return test;
  // The block takes the type of the result, as its last node is the test's value; the setup before
  // it fills the temporary that the test reads.
  return block(t, e, 0, {bc.setup, test});
}

// ---- Destructuring ----

Lowered Producer::destructureDecl(ast::ValueDecl* d) {
  Index t = nodeType(d->Value);
  if (t == 0) {
    skip("destructuring with untyped initializer");
    return Lowered::Fail();
  }
  // The initializer is lowered before any name is bound, so names in it refer to what was visible
  // before this declaration.
  lir::Node* v = expr(d->Value);
  if (v == nullptr) {
    skip("destructuring with unhandled initializer");
    return Lowered::Fail();
  }
  auto [let, read] = temp(v, t);
  auto binds = destructureBinds(read, t, d->Pattern, d);
  if (!binds) return Lowered::Fail();
  std::vector<lir::Node*> nodes{let};
  // The scope is not marked and restored here, unlike in an if-binding: the declared names must
  // stay visible to the statements that follow.
  for (lir::Node* n : letBinds(*binds, d)) nodes.push_back(n);
  return Lowered::Of(block(unit_, d, 0, std::move(nodes)));
}

// Works out the names and the reads behind them, with no test. Each value is read through `read`,
// so the caller must have stored the subject first. Nullopt means failure, already reported, while
// an empty list is a success that binds nothing.
std::optional<std::vector<PatBind>> Producer::destructureBinds(const Reader& read, Index t, ast::Pattern* p,
                                                               const ast::Node* at) {
  const intern::Pool& pool = ctx_.Pool;
  std::vector<PatBind> out;
  auto fail = [&](const std::string& what) -> std::optional<std::vector<PatBind>> {
    skip(what);
    return std::nullopt;
  };
  auto field = [&](Index ft, size_t k) {
    auto* g = make<lir::FieldGet>(ft, at);
    g->Subject = read();
    g->Field = static_cast<int64_t>(k);
    return g;
  };
  if (auto* tp = ast::As<ast::TuplePattern>(p)) {
    auto* tuple = t != 0 ? pool.GetIf<intern::TupleType>(t) : nullptr;
    if (tuple == nullptr) return fail("tuple destructuring over non-tuple");
    auto elems = pool.SeqGet(tuple->Elems);
    for (size_t i = 0; i < tp->Elems.size(); i++) {
      auto* b = ast::As<ast::BindPattern>(tp->Elems[i]);
      // An element that is not a plain binder binds nothing but keeps its position: if the middle
      // one of three is skipped, the others still read fields 0 and 2.
      if (b == nullptr) continue;
      // Must come before `elems[i]`, which would otherwise be read past the end when the pattern
      // is longer than the tuple.
      if (i >= elems.size()) return fail("tuple destructuring with wrong arity");
      out.push_back({b->Name, elems[i], field(elems[i], i)});
    }
    return out;
  }
  if (auto* cp = ast::As<ast::CallPattern>(p)) {
    // Over a struct, the arguments are matched to fields by declaration order; field names play no
    // part, unlike in the struct pattern below.
    if (auto* st = structOf(pool, t)) {
      for (size_t i = 0; i < cp->Args.size(); i++) {
        auto* b = ast::As<ast::BindPattern>(cp->Args[i]);
        if (b == nullptr) continue;
        if (i >= st->Fields.size()) return fail("struct destructuring with wrong arity");
        out.push_back({b->Name, st->Fields[i].Type, field(st->Fields[i].Type, i)});
      }
      return out;
    }
    auto* en = enumOf(pool, t);
    if (en == nullptr) return fail("call destructuring over non-enum");
    std::optional<size_t> tag;
    for (size_t k = 0; k < en->Variants.size() && !tag; k++) {
      if (en->Variants[k].Name == cp->Name) tag = k;
    }
    if (!tag) return fail("call destructuring without matching variant");
    const std::vector<Index>& payload = en->Variants[*tag].Payload;
    for (size_t j = 0; j < cp->Args.size(); j++) {
      auto* b = ast::As<ast::BindPattern>(cp->Args[j]);
      if (b == nullptr) continue;
      if (j >= payload.size()) return fail("call destructuring with wrong arity");
      // The read names both the variant and the place in its payload: the second argument of the
      // variant at position 2 gives TagIdx 2 and Index 1.
      auto* v = make<lir::VariantPayload>(payload[j], at);
      v->Subject = read();
      v->TagIdx = static_cast<int64_t>(*tag);
      v->Index = static_cast<int64_t>(j);
      out.push_back({b->Name, payload[j], v});
    }
    return out;
  }
  if (auto* sp = ast::As<ast::StructPattern>(p)) {
    auto* st = structOf(pool, t);
    // Through a pointer to a struct, as in an if-binding.
    if (const auto* ptr = st == nullptr ? pool.GetIf<intern::PointerType>(t) : nullptr) st = structOf(pool, ptr->Elem);
    if (st == nullptr) return fail("struct destructuring over non-struct");
    for (const ast::StructPatternField& f : sp->Fields) {
      auto* b = ast::As<ast::BindPattern>(f.Binder);
      if (b == nullptr) continue;
      std::optional<size_t> k;
      // Fields are found by name, so a pattern may list them in any order. The index stored is the
      // one in the struct, not the one in the pattern.
      for (size_t i = 0; i < st->Fields.size() && !k; i++) {
        if (st->Fields[i].Name == f.Field) k = i;
      }
      if (!k) return fail("struct destructuring without matching field");
      out.push_back({b->Name, st->Fields[*k].Type, field(st->Fields[*k].Type, *k)});
    }
    return out;
  }
  return fail("destructuring with unsupported pattern " + construct(p));
}

}  // namespace ryn::transform::lower
