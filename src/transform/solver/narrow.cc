// Names whose type depends on control flow or on a pattern. A union-typed
// parameter or `con` binding is seen with fewer members after a test that
// ends every path of the others, inside the branches of an `if` that tests
// its type or literal value, and inside a switch arm naming one member. A
// name bound by a pattern follows its path of steps into the subject's type;
// a for-in variable takes the element type of what it iterates.
#include <charconv>

#include "support/fatal.h"
#include "token/token.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

using Tok = token::Kind;

bool stmtsDiverge(const std::vector<ast::Stmt*>& stmts) {
  for (const ast::Stmt* s : stmts) {
    if (ast::Is<ast::ReturnStmt>(s) || ast::Is<ast::PanicStmt>(s)) return true;
    if (const auto* b = ast::As<ast::Block>(s); b != nullptr && stmtsDiverge(b->Stmts)) return true;
    // An if-else chain diverges when each of its arms does; the chain is
    // followed in a loop, as the parser reads it.
    const auto* ifs = ast::As<ast::IfStmt>(s);
    while (ifs != nullptr && ifs->Else != nullptr && ifs->Then != nullptr && stmtsDiverge(ifs->Then->Stmts)) {
      if (const auto* eb = ast::As<ast::Block>(ifs->Else)) {
        if (stmtsDiverge(eb->Stmts)) return true;
        break;
      }
      ifs = ast::As<ast::IfStmt>(ifs->Else);
    }
  }
  return false;
}

TailLiteral tailNarrowLiteral(const ast::IfStmt* stmt) {
  if (stmt->Pattern != nullptr) {
    // Only the binder form names a literal.
    const auto* bind = ast::As<ast::BindPattern>(stmt->Pattern);
    if (bind != nullptr && (ast::Is<ast::StringLit>(bind->Type) || ast::Is<ast::IntLit>(bind->Type))) {
      return TailLiteral{bind->Type, true};
    }
    return TailLiteral{};
  }
  const auto* cond = ast::As<ast::BinaryExpr>(stmt->Cond);
  if (cond == nullptr) return TailLiteral{};
  const ast::Expr* lit = ast::Is<ast::Ident>(cond->LHS) ? cond->RHS : cond->LHS;
  if (ast::Is<ast::IntLit>(lit) || ast::Is<ast::StringLit>(lit)) return TailLiteral{lit, cond->Op == Tok::Eq};
  return TailLiteral{};
}

namespace {
std::optional<int64_t> signedBits(std::string_view text) {
  auto bits = token::ParseIntLitBits(text, false);
  if (!bits.ok()) return std::nullopt;
  return static_cast<int64_t>(*bits);
}
}  // namespace

bool literalMatchesMember(const intern::Pool& pool, const ast::Expr* lit, Index member) {
  const intern::Value& m = pool.Get(member);
  if (const auto* c = ast::As<ast::CharLit>(lit)) {
    const auto* iv = std::get_if<intern::IntValue>(&m);
    if (iv == nullptr) return false;
    auto n = signedBits(iv->Lit);
    return n && *n == static_cast<int64_t>(c->Value);
  }
  if (const auto* s = ast::As<ast::StringLit>(lit)) {
    const auto* sv = std::get_if<intern::StringValue>(&m);
    return sv != nullptr && sv->V == s->Value;
  }
  if (const auto* i = ast::As<ast::IntLit>(lit)) {
    const auto* iv = std::get_if<intern::IntValue>(&m);
    if (iv == nullptr) return false;
    auto a = signedBits(i->Value);
    auto b = signedBits(iv->Lit);
    return a && b && *a == *b;
  }
  if (const auto* b = ast::As<ast::BoolLit>(lit)) {
    const auto* bv = std::get_if<intern::BoolValue>(&m);
    return bv != nullptr && bv->V == b->Value;
  }
  return false;
}

Step Analyzer::typeOfTailNarrow(const Symbol* sym, int64_t env) {
  Answer subject = needType(sym->NarrowSubject, env);
  if (!subject.ok) return subject.step;
  Index s = subject.value;
  const auto* u = ctx_.Pool.GetIf<intern::UnionType>(s);
  if (u == nullptr) return finish(s);
  bool literal = intern::SingletonUnion(ctx_.Pool, *u);
  auto seq = ctx_.Pool.SeqGet(u->Members);
  std::vector<Index> members(seq.begin(), seq.end());
  // A name narrowed a second time starts from the members still live.
  if (auto it = ctx_.Symbols.Of.find(sym->NarrowSubject); it != ctx_.Symbols.Of.end()) {
    if (auto live = ctx_.NarrowedLive.find(it->second); live != ctx_.NarrowedLive.end() && !live->second.empty()) {
      members = live->second;
    }
  }

  if (auto* sw = ast::As<ast::SwitchStmt>(sym->NarrowAfter)) {
    SwitchRemaining r = switchNarrowRemaining(sw, members, env);
    if (!r.ok) return r.step;
    return finishNarrow(sym, s, members, r.members, literal);
  }
  auto* ifs = ast::As<ast::IfStmt>(sym->NarrowAfter);
  if (ifs == nullptr) support::Fatal("solver", "a narrowed name after a statement that is neither if nor switch");

  bool after = !sym->NarrowPositive && !sym->NarrowElse;
  if (after && (ifs->Then == nullptr || !stmtsDiverge(ifs->Then->Stmts))) return finish(s);
  // Equality read positively, or inequality read negatively, keeps what the
  // test matches; the other two readings keep the rest.
  auto keepMatching = [&](bool isEquality) { return sym->NarrowPositive ? isEquality : !isEquality; };

  std::vector<Index> kept;
  if (literal) {
    TailLiteral lit = tailNarrowLiteral(ifs);
    if (lit.literal == nullptr) return finish(s);
    bool want = keepMatching(lit.equality);
    for (Index m : members) {
      if (literalMatchesMember(ctx_.Pool, lit.literal, m) == want) kept.push_back(m);
    }
    return finishNarrow(sym, s, members, kept, true);
  }
  TestedType tested = tailNarrowType(ifs, env);
  if (!tested.ok) return tested.step;
  if (tested.type == 0) return finish(s);
  bool want = keepMatching(tested.equality);
  for (Index m : members) {
    if ((m == tested.type) == want) kept.push_back(m);
  }
  return finishNarrow(sym, s, members, kept, false);
}

Step Analyzer::finishNarrow(const Symbol* sym, Index subject, const std::vector<Index>& start,
                            const std::vector<Index>& kept, bool literal) {
  if (kept.empty() || kept.size() == start.size()) return finish(subject);
  if (kept.size() == 1) return finish(kept[0]);
  if (literal) return finish(ctx_.Pool.Intern(intern::UnionType{ctx_.Pool.SeqIntern(kept)}));
  // Other unions keep their type; the live members are known to later
  // readers of the name.
  // The map is keyed by the symbol's identity; the symbol is not changed.
  ctx_.NarrowedLive[const_cast<Symbol*>(sym)] = kept;
  return finish(subject);
}

Analyzer::SwitchRemaining Analyzer::switchNarrowRemaining(ast::SwitchStmt* sw, const std::vector<Index>& members,
                                                         int64_t env) {
  absl::flat_hash_set<Index> covered;
  for (ast::Arm* arm : sw->Arms) {
    const auto* body = ast::As<ast::Block>(arm->Body);
    if (body == nullptr || !stmtsDiverge(body->Stmts)) continue;
    std::vector<ast::Pattern*> patterns{arm->Pattern};
    patterns.insert(patterns.end(), arm->Alts.begin(), arm->Alts.end());
    for (ast::Pattern* p : patterns) {
      if (const auto* name = ast::As<ast::NamePattern>(p)) {
        for (Index m : members) {
          if (intern::Format(ctx_.Pool, m) == name->Name) covered.insert(m);
        }
      } else if (auto* tp = ast::As<ast::TypePattern>(p); tp != nullptr && tp->Type != nullptr) {
        Answer t = needResolveType(tp->Type, env);
        if (t.ok) {
          covered.insert(t.value);
        } else if (t.step.status == Status::Blocked) {
          return SwitchRemaining{{}, t.step, false};
        }
      } else if (const auto* lp = ast::As<ast::LiteralPattern>(p)) {
        for (Index m : members) {
          if (literalMatchesMember(ctx_.Pool, lp->Value, m)) covered.insert(m);
        }
      }
    }
  }
  SwitchRemaining r{{}, Step::Done(), true};
  for (Index m : members) {
    if (!covered.contains(m)) r.members.push_back(m);
  }
  return r;
}

Analyzer::TestedType Analyzer::tailNarrowType(ast::IfStmt* stmt, int64_t env) {
  TestedType none{0, false, Step::Done(), true};
  if (stmt->Pattern != nullptr) {
    ast::Type* type = nullptr;
    if (auto* w = ast::As<ast::WildcardPattern>(stmt->Pattern)) type = w->Type;
    if (auto* b = ast::As<ast::BindPattern>(stmt->Pattern)) type = b->Type;
    if (type == nullptr) return none;
    Answer t = needResolveType(type, env);
    if (!t.ok) return TestedType{0, false, t.step, false};
    return TestedType{t.value, true, Step::Done(), true};
  }
  auto* cond = ast::As<ast::BinaryExpr>(stmt->Cond);
  if (cond == nullptr || (cond->Op != Tok::Eq && cond->Op != Tok::NotEq)) return none;
  ast::Expr* operand = nullptr;
  if (ast::Is<ast::TypeOfExpr>(cond->LHS)) {
    operand = cond->RHS;
  } else if (ast::Is<ast::TypeOfExpr>(cond->RHS)) {
    operand = cond->LHS;
  }
  if (operand == nullptr) return none;
  Answer v = need(operand, env);
  if (!v.ok) {
    if (v.step.status == Status::Blocked) return TestedType{0, false, v.step, false};
    return none;
  }
  if (v.value == 0 || isValueKind(v.value)) return none;
  return TestedType{v.value, cond->Op == Tok::Eq, Step::Done(), true};
}

Analyzer::ArmMember Analyzer::unionArmMember(Index unionType, ast::Pattern* pattern, int64_t env) {
  const auto* u = ctx_.Pool.GetIf<intern::UnionType>(unionType);
  if (u == nullptr) return ArmMember{0, Step::Done(), true};
  auto members = ctx_.Pool.SeqGet(u->Members);
  if (const auto* name = ast::As<ast::NamePattern>(pattern)) {
    for (Index m : members) {
      if (intern::Format(ctx_.Pool, m) == name->Name) return ArmMember{m, Step::Done(), true};
    }
    return ArmMember{0, Step::Done(), true};
  }
  if (auto* tp = ast::As<ast::TypePattern>(pattern); tp != nullptr && tp->Type != nullptr) {
    Answer t = needResolveType(tp->Type, env);
    // The member is not known until the pattern's type is: a blocked
    // resolution waits rather than falling back to the declared type.
    if (!t.ok) {
      if (t.step.status == Status::Blocked) return ArmMember{0, t.step, false};
      return ArmMember{0, Step::Done(), true};
    }
    for (Index m : members) {
      if (m == t.value) return ArmMember{m, Step::Done(), true};
    }
  }
  return ArmMember{0, Step::Done(), true};
}

Analyzer::BinderNarrow Analyzer::narrowBinderType(ast::BindPattern* bind, ast::Type* type, int64_t env) {
  BinderNarrow notApplying{0, Step::Done(), true, false};
  const MatchBindInfo* info = matchBindOf(bind->NodeID());
  if (info == nullptr || info->subject == nullptr) return notApplying;
  Answer subject = needType(info->subject, env);
  if (!subject.ok) return BinderNarrow{0, subject.step, false, true};
  Index s = subject.value;
  const auto* name = ast::As<ast::Ident>(type);
  if (const auto* u = ctx_.Pool.GetIf<intern::UnionType>(s)) {
    auto members = ctx_.Pool.SeqGet(u->Members);
    if (name != nullptr) {
      for (Index m : members) {
        if (intern::Format(ctx_.Pool, m) == name->Name) return BinderNarrow{m, Step::Done(), true, true};
      }
    }
    Answer t = needResolveType(type, env);
    if (!t.ok) return BinderNarrow{0, t.step, false, true};
    for (Index m : members) {
      if (m == t.value) return BinderNarrow{m, Step::Done(), true, true};
    }
    return notApplying;
  }
  if (name != nullptr && intern::Format(ctx_.Pool, s) == name->Name) return BinderNarrow{s, Step::Done(), true, true};
  return notApplying;
}

Step Analyzer::typeOfMatchBinding(ast::Node* binder, int64_t env) {
  const MatchBindInfo* info = binder == nullptr ? nullptr : matchBindOf(binder->NodeID());
  if (info == nullptr) return Step::Poisoned();
  if (info->iterable != nullptr) {
    if (auto* range = ast::As<ast::RangeExpr>(info->iterable)) return rangeVariableType(range, env);
    Answer it = needType(info->iterable, env);
    if (!it.ok) return it.step;
    const intern::Value& v = ctx_.Pool.Get(it.value);
    if (const auto* a = std::get_if<intern::ArrayType>(&v)) return finish(a->Elem);
    if (const auto* p = std::get_if<intern::PointerType>(&v)) return finish(p->Elem);
    if (const auto* p = std::get_if<intern::ArrayPointerType>(&v)) return finish(p->Elem);
    if (const auto* p = std::get_if<intern::CPointerType>(&v)) return finish(p->Elem);
    // Any other iterable is read through its "@index" method, whose return
    // type is resolved for this receiver.
    ast::ArrowExpr* method = resolveMethod(nullptr, it.value, "@index", 1);
    if (method == nullptr || method->Return == nullptr) return Step::Poisoned();
    Answer r = needResolveType(method->Return, methodReceiverEnv(method, it.value));
    if (!r.ok) return r.step;
    return finish(r.value);
  }
  // The binders of an arm of `switch typeof v` match the value `v`, not its
  // type: a struct pattern names a member of `v`'s union.
  ast::Expr* subject = info->subject;
  if (auto* of = ast::As<ast::TypeOfExpr>(subject)) subject = of->Operand;
  Answer start = info->typeNode != nullptr ? needResolveType(info->typeNode, env) : needType(subject, env);
  if (!start.ok) return start.step;
  Index t = start.value;
  if (info->path.empty()) return finish(t);
  if (const auto* p = ctx_.Pool.GetIf<intern::PointerType>(t)) t = p->Elem;
  for (const PatStep& step : info->path) {
    Answer next = applyPatStep(t, step);
    if (!next.ok) return next.step;
    if (next.value == 0) return Step::Poisoned();
    t = next.value;
  }
  return finish(t);
}

Answer Analyzer::applyPatStep(Index t, const PatStep& step) {
  intern::Pool& pool = ctx_.Pool;
  if (step.tuple) {
    const auto* tt = pool.GetIf<intern::TupleType>(t);
    if (tt == nullptr) return Answer::Ok(0);
    auto elems = pool.SeqGet(tt->Elems);
    if (step.index < 0 || static_cast<size_t>(step.index) >= elems.size()) return Answer::Ok(0);
    return Answer::Ok(elems[static_cast<size_t>(step.index)]);
  }
  auto fieldOf = [&](Index st, const std::string& name) -> Index {
    const auto* s = pool.GetIf<intern::StructType>(st);
    if (s == nullptr) return 0;
    for (const intern::FieldEntry& f : s->Fields) {
      if (f.Name == name) return f.Type;
    }
    return 0;
  };
  if (!step.field.empty()) {
    Index holder = t;
    if (const auto* u = pool.GetIf<intern::UnionType>(t)) {
      holder = 0;
      for (Index m : pool.SeqGet(u->Members)) {
        if (intern::Format(pool, m) == step.structName) {
          holder = m;
          break;
        }
      }
      if (holder == 0) return Answer::Ok(0);
    }
    auto [cs, done] = needContent(holder);
    if (!done) return Answer::Fail(cs);
    return Answer::Ok(fieldOf(holder, step.field));
  }
  auto [cs, done] = needContent(t);
  if (!done) return Answer::Fail(cs);
  if (const auto* s = pool.GetIf<intern::StructType>(t)) {
    if (step.index < 0 || static_cast<size_t>(step.index) >= s->Fields.size()) return Answer::Ok(0);
    return Answer::Ok(s->Fields[static_cast<size_t>(step.index)].Type);
  }
  if (const auto* e = pool.GetIf<intern::EnumType>(t)) {
    for (const intern::VariantEntry& v : e->Variants) {
      if (v.Name != step.variant) continue;
      if (step.index < 0 || static_cast<size_t>(step.index) >= v.Payload.size()) return Answer::Ok(0);
      return Answer::Ok(v.Payload[static_cast<size_t>(step.index)]);
    }
  }
  return Answer::Ok(0);
}

// The variable of a loop over a range counts in the bounds' integer type:
// the wider of the two, an untyped integer bound taking the other's type, so
// `0..n` with an i64 `n` counts in i64 and `0..10` in i32. Bounds of equal
// width keep the left one's type.
Index Analyzer::rangeCounterType(Index left, Index right) {
  Index chosen = 0;
  int chosenBits = 0;
  for (Index t : {left, right}) {
    const auto* p = t == 0 ? nullptr : ctx_.Pool.GetIf<intern::PrimitiveType>(t);
    if (p == nullptr || !intern::IsIntegerPrim(p->Kind)) continue;
    int bits = intern::IntKindBits(p->Kind, wordSize());
    if (chosen == 0 || bits > chosenBits) {
      chosen = t;
      chosenBits = bits;
    }
  }
  return chosen == 0 ? prim(intern::PrimKind::I32) : chosen;
}

Step Analyzer::rangeVariableType(ast::RangeExpr* range, int64_t env) {
  Index types[2] = {0, 0};
  ast::Expr* bounds[2] = {range->LHS, range->RHS};
  for (int i = 0; i < 2; ++i) {
    if (bounds[i] == nullptr || isUntypedIntExpr(bounds[i])) continue;
    Answer t = needType(bounds[i], env);
    if (!t.ok) return t.step;
    types[i] = t.value;
  }
  return finish(rangeCounterType(types[0], types[1]));
}

}  // namespace ryn::transform::solver
