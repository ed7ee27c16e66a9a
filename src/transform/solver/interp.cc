// The known-block interpreter: runs a block statement by statement, keeping
// its frames, environment and deferred statements in its task, so that it
// stops whenever a value it needs is not known yet and continues there.
#include "transform/solver/exec.h"

#include "transform/helpers.h"

namespace ryn::transform::solver {

namespace {

// Lets switch arms and deferred bodies be a block or one bare statement, so a frame can run both
// the same way.
StmtList stmtsOf(ast::Stmt* body) {
  if (auto* b = ast::As<ast::Block>(body)) return StmtList::Of(b->Stmts);
  return StmtList{nullptr, body};
}

// Clearing the stack sends solveExec to its exit part, and it also ends the life of any reference
// to a frame. Callers must go back to the loop head without touching `top`.
void startExit(ExecTask& t, Index value, bool propagated) {
  // Only the first exit sets the starting point: with three defers registered, deferNext becomes 2
  // and counts down. An exit raised while defers run therefore does not start them over.
  if (!t.exiting) {
    t.exiting = true;
    t.deferNext = static_cast<int64_t>(t.defers.size()) - 1;
  }
  t.exitVal = value;
  t.exitProp = propagated;
  t.stack.clear();
}

// Cuts the stack at the target of a break or continue; false without one.
bool execLoopJump(ExecTask& t, const std::string& label, bool isBreak) {
  // Searches from the innermost frame outwards. Plain bodies, with none of the three pointers set,
  // are never a target.
  for (size_t i = t.stack.size(); i-- > 0;) {
    ExecFrame& f = t.stack[i];
    bool target = false;
    if (f.block != nullptr) {
      // A block statement can be left by break but not continued, so continue looks past it to a
      // loop.
      if (!isBreak) continue;
      target = label.empty() || f.block->Label == label;
    } else if (f.loop != nullptr) {
      target = label.empty() || f.loop->Label == label;
    } else if (f.forIn != nullptr) {
      target = label.empty() || f.forIn->Label == label;
    }
    if (!target) continue;
    // With the stack root, loop, body and the loop at 1, break cuts to size 1 and the root goes on
    // after the loop. Continue cuts to 2, which leaves the loop frame on top to start its next
    // pass.
    t.stack.resize(isBreak ? i : i + 1);
    return true;
  }
  return false;
}

}  // namespace

// Follows an else-if chain by recursion until a condition holds. An ok result with a null block
// means that no branch applies and there is nothing to run. The pattern of the first statement is
// not looked at, so the caller has to deal with it beforehand.
Analyzer::Branch Analyzer::chooseBranch(ast::IfStmt* stmt, int64_t env) {
  Answer c = need(stmt->Cond, env);
  if (!c.ok) return Branch{c.step, nullptr, false};
  const auto* b = ctx_.Pool.GetIf<intern::BoolValue>(c.value);
  // A condition that is known but not a boolean poisons the answer; there is no notion of truthy
  // values.
  if (b == nullptr) return Branch{Step::Poisoned(), nullptr, false};
  if (b->V) return Branch{Step::Done(), stmt->Then, true};
  if (stmt->Else == nullptr) return Branch{Step::Done(), nullptr, true};
  if (auto* elif = ast::As<ast::IfStmt>(stmt->Else)) {
    // A pattern test has no compile-time condition to decide by.
    if (elif->Pattern != nullptr) return Branch{Step::Poisoned(), nullptr, false};
    return chooseBranch(elif, env);
  }
  if (auto* blk = ast::As<ast::Block>(stmt->Else)) return Branch{Step::Done(), blk, true};
  return Branch{Step::Poisoned(), nullptr, false};
}

namespace {

// With ok set, a null body means that no arm matched and execution goes on after the switch.
// Without it, step says why the choice stopped. The bindings are names the arm introduces, added
// to the environment by the caller.
struct ArmChoice {
  Step step;
  ast::Stmt* body = nullptr;
  Bindings bindings;
  bool ok = false;
};

// A literal arm matches by value: the literal is typed on its own (an i32
// `0`), so comparing interned values would never match an i64 subject.
bool sameLiteral(Analyzer& a, Index literal, Index subject) {
  // Interned values with the same index are equal, which settles the common case without a
  // comparison.
  if (literal == subject) return true;
  const intern::Pool& pool = a.ctx().Pool;
  if (!a.isPrimValue(literal)) return false;
  // A comparison that gives no result counts as no match, so the search goes on to the next
  // pattern.
  std::optional<Index> eq = a.primBinary("@eq", subject, literal);
  const auto* b = eq ? pool.GetIf<intern::BoolValue>(*eq) : nullptr;
  return b != nullptr && b->V;
}

// A switch over a type keeps the arm that run time keeps (SelectTypeArm):
// the type each name, type or literal pattern names is found first.
ArmChoice chooseTypeArm(Analyzer& a, ast::SwitchStmt* sw, Index subject, int64_t env) {
  Context& ctx = a.ctx();
  // Every pattern is looked up before the choice, because the callback given to SelectTypeArm can
  // only return an index and has no way to report a blocked step.
  absl::flat_hash_map<const ast::Pattern*, Index> named;
  for (ast::Arm* arm : sw->Arms) {
    std::vector<ast::Pattern*> pats{arm->Pattern};
    pats.insert(pats.end(), arm->Alts.begin(), arm->Alts.end());
    for (ast::Pattern* p : pats) {
      Index t = 0;
      if (auto* np = ast::As<ast::NamePattern>(p)) {
        // Primitive names win over bindings in the environment, and those win over the arm's
        // scope. A bound type parameter is thus compared by the type it stands for in this
        // environment.
        if (auto kind = primKindByName(np->Name)) {
          t = a.prim(*kind);
        } else if (const Index* bound = a.envLookup(env, np->Name)) {
          t = *bound;
        } else if (Scope* scope = ctx.Symbols.Scopes.Get(arm)) {
          if (Symbol* sym = scope->Lookup(np->Name)) t = sym->Value;
        }
      } else if (auto* tp = ast::As<ast::TypePattern>(p); tp != nullptr && tp->Type != nullptr) {
        Answer r = a.needResolveType(tp->Type, env);
        if (!r.ok) return ArmChoice{r.step, nullptr, {}, false};
        t = r.value;
      } else if (auto* lp = ast::As<ast::LiteralPattern>(p)) {
        Answer v = a.need(lp->Value, env);
        if (!v.ok) return ArmChoice{v.step, nullptr, {}, false};
        t = v.value;
      }
      // A pattern that names no type is left out of the map, and the callback answers 0 for it.
      if (IsTypeEntry(ctx.Pool, t)) named[p] = t;
    }
  }
  auto arm = SelectTypeArm(ctx.Pool, sw, subject, [&](const ast::Pattern* p) {
    auto it = named.find(p);
    return it == named.end() ? Index{0} : it->second;
  });
  if (!arm) return ArmChoice{Step::Done(), nullptr, {}, true};
  return ArmChoice{Step::Done(), sw->Arms[*arm]->Body, {}, true};
}

// Tries arms in source order and, within an arm, the main pattern before its alternatives; the
// first match decides. A literal is evaluated only when its turn comes, so a blocked one holds up
// the choice only if nothing before it matched.
ArmChoice chooseArm(Analyzer& a, ast::SwitchStmt* sw, Index subject, int64_t env) {
  const intern::Pool& pool = a.ctx().Pool;
  if (IsTypeEntry(pool, subject)) return chooseTypeArm(a, sw, subject, env);
  const auto* ev = pool.GetIf<intern::EnumValue>(subject);
  // Null for a subject that is no enum value. variantIndex then gives -1 for every name, so a name
  // pattern binds the subject and does not test it.
  const intern::EnumType* et = ev == nullptr ? nullptr : pool.GetIf<intern::EnumType>(ev->Type);
  auto variantIndex = [&](const intern::EnumType* e, std::string_view name) -> int64_t {
    if (e == nullptr) return -1;
    for (size_t i = 0; i < e->Variants.size(); ++i) {
      if (e->Variants[i].Name == name) return static_cast<int64_t>(i);
    }
    return -1;
  };
  for (ast::Arm* arm : sw->Arms) {
    std::vector<ast::Pattern*> pats{arm->Pattern};
    pats.insert(pats.end(), arm->Alts.begin(), arm->Alts.end());
    bool alts = !arm->Alts.empty();
    for (ast::Pattern* p : pats) {
      if (auto* lp = ast::As<ast::LiteralPattern>(p)) {
        Answer v = a.need(lp->Value, env);
        if (!v.ok) return ArmChoice{v.step, nullptr, {}, false};
        if (sameLiteral(a, v.value, subject)) return ArmChoice{Step::Done(), arm->Body, {}, true};
        continue;
      }
      if (ast::Is<ast::WildcardPattern>(p)) return ArmChoice{Step::Done(), arm->Body, {}, true};
      if (auto* np = ast::As<ast::NamePattern>(p)) {
        // For a subject Red of an enum with Red and Green, the pattern Green gives 1 against 0 and
        // is passed over. A name like `x` gives -1 and matches anything, bound to the whole
        // subject.
        int64_t vi = variantIndex(et, np->Name);
        if (vi >= 0) {
          if (vi == ev->Variant) return ArmChoice{Step::Done(), arm->Body, {}, true};
          continue;
        }
        // An arm with alternatives cannot introduce a name, since not every alternative would bind
        // it.
        if (alts) return ArmChoice{Step::Poisoned(), nullptr, {}, false};
        return ArmChoice{Step::Done(), arm->Body, {{np->Name, subject}}, true};
      }
      if (auto* cp = ast::As<ast::CallPattern>(p); cp != nullptr && et != nullptr && !alts) {
        if (variantIndex(et, cp->Name) != ev->Variant) continue;
        auto payload = pool.SeqGet(ev->Payload);
        // The number of sub-patterns must equal the size of the payload, which is what makes the
        // shared index below valid.
        if (cp->Args.size() != payload.size()) return ArmChoice{Step::Poisoned(), nullptr, {}, false};
        Bindings bound;
        bool matches = true;
        for (size_t i = 0; i < cp->Args.size() && matches; ++i) {
          ast::Pattern* arg = cp->Args[i];
          ast::Type* annotation = nullptr;
          if (auto* w = ast::As<ast::WildcardPattern>(arg)) annotation = w->Type;
          if (auto* b = ast::As<ast::BindPattern>(arg)) annotation = b->Type;
          // An annotation narrows the arm only when it names a variant of the payload's own enum.
          // A payload holding variant A fails the annotation B, and the next pattern is tried. A
          // name that is no variant gives -1 and is not checked here.
          if (const auto* name = ast::As<ast::Ident>(annotation)) {
            const auto* pv = pool.GetIf<intern::EnumValue>(payload[i]);
            const intern::EnumType* pt = pv == nullptr ? nullptr : pool.GetIf<intern::EnumType>(pv->Type);
            int64_t want = variantIndex(pt, name->Name);
            if (want >= 0 && want != pv->Variant) matches = false;
          }
          if (!matches) break;
          if (auto* np = ast::As<ast::NamePattern>(arg)) {
            bound.emplace_back(np->Name, payload[i]);
          } else if (auto* bp = ast::As<ast::BindPattern>(arg)) {
            bound.emplace_back(bp->Name, payload[i]);
          } else if (!ast::Is<ast::WildcardPattern>(arg)) {
            // Inside a payload only names, bindings and wildcards are supported; other nested
            // patterns poison the choice.
            return ArmChoice{Step::Poisoned(), nullptr, {}, false};
          }
        }
        if (!matches) continue;
        return ArmChoice{Step::Done(), arm->Body, std::move(bound), true};
      }
      return ArmChoice{Step::Poisoned(), nullptr, {}, false};
    }
  }
  // An enum value that no arm covers is an error, whereas any other subject simply runs no arm.
  if (ev != nullptr) return ArmChoice{Step::Poisoned(), nullptr, {}, false};
  return ArmChoice{Step::Done(), nullptr, {}, true};
}

// Rebuilds a place from the outside in with one part replaced.
std::pair<Step, bool> assignPlace(Analyzer& a, ExecTask& t, ast::Expr* place, Index value) {
  // Pool values are not changed in place, so a store builds new ones. For `a.b[2] = v` a new
  // sequence is made, then a new struct holding it as `b`, and at last `a` is rebound in t.cur.
  // Only that last step changes the task, so stopping earlier leaves nothing to undo.
  intern::Pool& pool = a.ctx().Pool;
  if (auto* ix = ast::As<ast::IndexExpr>(place)) {
    Answer s = a.need(ix->Subject, t.cur);
    if (!s.ok) return {s.step, false};
    Answer i = a.need(ix->Index, t.cur);
    if (!i.ok) return {i.step, false};
    const auto* seq = pool.GetIf<intern::SeqValue>(s.value);
    auto n = a.intValue(i.value);
    if (seq == nullptr || !n) return {Step::Poisoned(), false};
    auto span = pool.SeqGet(seq->Elements);
    // The elements are copied out because one of them is replaced and the new list is interned as
    // a value of its own.
    std::vector<Index> elems(span.begin(), span.end());
    // The sign is tested first, as a negative index cast to size_t would become a huge one.
    if (*n < 0 || static_cast<size_t>(*n) >= elems.size()) return {Step::Poisoned(), false};
    elems[static_cast<size_t>(*n)] = a.retypeInt(value, a.typeOfValue(elems[static_cast<size_t>(*n)]));
    // The copy is charged by its length, so writing to one element of a long sequence costs as
    // much as the whole sequence.
    a.chargeCopy(elems.size());
    Index updated = pool.Intern(intern::SeqValue{pool.SeqIntern(elems)});
    return assignPlace(a, t, ix->Subject, updated);
  }
  if (auto* f = ast::As<ast::FieldExpr>(place)) {
    Answer s = a.need(f->Subject, t.cur);
    if (!s.ok) return {s.step, false};
    const auto* sv = pool.GetIf<intern::StructValue>(s.value);
    const intern::StructType* st = sv == nullptr ? nullptr : pool.GetIf<intern::StructType>(sv->Type);
    if (st == nullptr) return {Step::Poisoned(), false};
    auto span = pool.SeqGet(sv->Fields);
    std::vector<Index> fields(span.begin(), span.end());
    for (size_t i = 0; i < st->Fields.size() && i < fields.size(); ++i) {
      if (st->Fields[i].Name != f->Name) continue;
      // The new value takes the field's declared type, where a sequence element takes the type of
      // the value it replaces.
      fields[i] = a.retypeInt(value, st->Fields[i].Type);
      a.chargeCopy(fields.size());
      Index updated = pool.Intern(intern::StructValue{sv->Type, pool.SeqIntern(fields)});
      return assignPlace(a, t, f->Subject, updated);
    }
    return {Step::Poisoned(), false};
  }
  if (auto* id = ast::As<ast::Ident>(place)) {
    const Index* current = a.envLookup(t.cur, id->Name);
    // Assignment never creates a name: it must already be bound in the environment.
    if (current == nullptr) return {Step::Poisoned(), false};
    // A place keeps its type: an integer stored into it is converted to it.
    t.cur = a.envChild(t.cur, id->Name, a.retypeInt(value, a.typeOfValue(*current)));
    return {Step::Done(), true};
  }
  return {Step::Poisoned(), false};
}

}  // namespace

// All progress lives in the task, so a blocked call can simply be repeated. A statement's position
// advances only once its values are in hand. The statement that blocked is then started over,
// while those before it are not run again.
Step Analyzer::solveExec(ExecTask& t) {
  // Runs once per task. Resetting the stack or the environment on a later entry would lose the
  // progress made so far.
  if (!t.init) {
    ExecFrame f;
    f.stmts = StmtList::Of(t.block->Stmts);
    t.stack.push_back(std::move(f));
    t.cur = t.env;
    t.init = true;
  }
  // A non-solved answer of a demanded value: a propagated failure leaves the
  // block, anything else is this query's answer with the task unchanged.
  auto onFail = [&](const Step& s, bool* exited) -> std::optional<Step> {
    if (s.status == Status::Propagated) {
      startExit(t, s.result, true);
      *exited = true;
      return std::nullopt;
    }
    return s;
  };
  for (;;) {
    if (t.stack.empty()) {
      // Running off the end without a return or final expression leaves no value, and that poisons
      // the answer.
      if (!t.exiting) return Step::Poisoned();
      bool pushed = false;
      // Pushes one deferred body at a time, newest first, and lets the main loop run it until the
      // stack is empty again. The index moves before the body starts, so an exit from inside it
      // continues with the next older entry.
      while (t.deferNext >= 0) {
        DeferEntry& d = t.defers[static_cast<size_t>(t.deferNext--)];
        // An entry marked isCatch runs only when the block is left by a propagated failure.
        if (d.isCatch && !t.exitProp) continue;
        ExecFrame f;
        f.stmts = d.stmts;
        t.stack.push_back(std::move(f));
        pushed = true;
        break;
      }
      if (pushed) continue;
      if (t.exitProp) return Step::Propagated(t.exitVal);
      return finish(t.exitVal);
    }
    // This refers to an element of the stack, and pushing or clearing can end its life. That is
    // why the cases below advance top.pc before they push a frame.
    ExecFrame& top = t.stack.back();
    // The loop frame stays beneath its body, so each time the body is popped, control comes back
    // here and the condition is evaluated again in the current environment.
    if (top.loop != nullptr) {
      ast::ForStmt* loop = top.loop;
      if (loop->Cond != nullptr) {
        Answer c = need(loop->Cond, t.cur);
        if (!c.ok) {
          bool exited = false;
          if (auto r = onFail(c.step, &exited)) return *r;
          continue;
        }
        const auto* b = ctx_.Pool.GetIf<intern::BoolValue>(c.value);
        if (b == nullptr) return Step::Poisoned();
        if (!b->V) {
          t.stack.pop_back();
          continue;
        }
      }
      // One tick per pass makes a loop that never ends run out of budget, even if its body is
      // empty.
      if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
      ExecFrame body;
      body.stmts = StmtList::Of(loop->Body->Stmts);
      t.stack.push_back(std::move(body));
      continue;
    }
    if (top.forIn != nullptr) {
      ast::ForInStmt* loop = top.forIn;
      // The range or sequence is evaluated once, before the first pass. The flag is set only when
      // all of it is known, so a blocked bound repeats the setup and a running loop never does.
      if (!top.iterStarted) {
        if (auto* range = ast::As<ast::RangeExpr>(loop->Iter)) {
          Answer lo = need(range->LHS, t.cur);
          if (!lo.ok) {
            bool exited = false;
            if (auto r = onFail(lo.step, &exited)) return *r;
            continue;
          }
          Answer hi = need(range->RHS, t.cur);
          if (!hi.ok) {
            bool exited = false;
            if (auto r = onFail(hi.step, &exited)) return *r;
            continue;
          }
          auto l = intValue(lo.value);
          auto h = intValue(hi.value);
          if (!l || !h) return Step::Poisoned();
          top.iterNext = *l;
          top.iterEnd = *h;
          top.iterIncl = range->Inclusive;
          // An end written as an untyped integer passes 0 for its type, so it does not impose one
          // on the counter.
          top.iterType = rangeCounterType(isUntypedIntExpr(range->LHS) ? 0 : typeOfValue(lo.value),
                                          isUntypedIntExpr(range->RHS) ? 0 : typeOfValue(hi.value));
        } else {
          Answer it = need(loop->Iter, t.cur);
          if (!it.ok) {
            bool exited = false;
            if (auto r = onFail(it.step, &exited)) return *r;
            continue;
          }
          const auto* seq = ctx_.Pool.GetIf<intern::SeqValue>(it.value);
          if (seq == nullptr) return Step::Poisoned();
          auto elems = ctx_.Pool.SeqGet(seq->Elements);
          // A copy is kept in the frame because the loop outlives this step. Assigning to the
          // iterated variable in the body does not change the elements visited.
          top.seqElems.assign(elems.begin(), elems.end());
          top.iterNext = 0;
          top.iterEnd = static_cast<int64_t>(elems.size());
        }
        top.iterStarted = true;
      }
      // From 0 to 3 the counter takes 0, 1, 2, and also 3 if the range is inclusive. A range whose
      // start lies above its end runs no pass.
      bool over = top.iterIncl ? top.iterNext > top.iterEnd : top.iterNext >= top.iterEnd;
      if (over) {
        t.stack.pop_back();
        continue;
      }
      Index v = ast::Is<ast::RangeExpr>(loop->Iter) ? intVal(top.iterNext, top.iterType)
                                                    : top.seqElems[static_cast<size_t>(top.iterNext)];
      // Each pass adds a fresh binding on top of the current environment, so what the body
      // assigned to outer names carries over to the next pass.
      t.cur = envChild(t.cur, loop->Binding.Name, v);
      ++top.iterNext;
      if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
      ExecFrame body;
      body.stmts = StmtList::Of(loop->Body->Stmts);
      t.stack.push_back(std::move(body));
      continue;
    }
    // Popping a finished body does not restore t.cur. Assignments are new bindings in that
    // environment, and going back to an earlier one would lose them.
    if (top.pc >= top.stmts.size()) {
      t.stack.pop_back();
      continue;
    }
    ast::Stmt* s = top.stmts[top.pc];
    bool exited = false;
    using NK = ast::NodeKind;
    // A null statement is mapped to a kind that has no case, so it ends in the poisoned default
    // and is never dereferenced.
    switch (s == nullptr ? NK::BadDecl : s->kind()) {
      case NK::ValueDecl: {
        auto* d = ast::Cast<ast::ValueDecl>(s);
        if (d->Value == nullptr) return Step::Poisoned();
        Answer v = need(d->Value, t.cur);
        if (!v.ok) {
          if (auto r = onFail(v.step, &exited)) return *r;
          break;
        }
        // An annotated local holds its integer at the written type.
        t.cur = envChild(t.cur, d->Name, intToAnnotation(d->Type, v.value));
        if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
        ++top.pc;
        break;
      }
      case NK::AssignStmt: {
        auto* as = ast::Cast<ast::AssignStmt>(s);
        Answer v = need(as->RHS, t.cur);
        if (!v.ok) {
          if (auto r = onFail(v.step, &exited)) return *r;
          break;
        }
        // Evaluating the place can block as well. The right side is then asked for again on the
        // next entry, which is harmless as nothing has been stored yet.
        auto [step, ok] = assignPlace(*this, t, as->LHS, v.value);
        if (!ok) {
          if (auto r = onFail(step, &exited)) return *r;
          break;
        }
        if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
        t.stack.back().pc++;
        break;
      }
      case NK::ExprStmt: {
        auto* es = ast::Cast<ast::ExprStmt>(s);
        Answer v = need(es->Expr, t.cur);
        if (!v.ok) {
          if (auto r = onFail(v.step, &exited)) return *r;
          break;
        }
        // An expression that ends the block gives its value. One that ends the body of a nested if
        // or loop has more frames beneath it, so it is evaluated and its value dropped.
        if (t.stack.size() == 1 && top.pc + 1 == top.stmts.size()) {
          startExit(t, v.value, false);
          break;
        }
        if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
        ++top.pc;
        break;
      }
      case NK::ReturnStmt: {
        auto* r = ast::Cast<ast::ReturnStmt>(s);
        if (r->Value == nullptr) return Step::Poisoned();
        Answer v = need(r->Value, t.cur);
        if (!v.ok) {
          if (auto res = onFail(v.step, &exited)) return *res;
          break;
        }
        // In a function body a return ends this task normally. In a block used as a value it has
        // to leave the enclosing function too, so it goes out as a propagated exit.
        startExit(t, v.value, !t.body);
        break;
      }
      case NK::IfStmt: {
        auto* is = ast::Cast<ast::IfStmt>(s);
        if (is->Pattern != nullptr) {
          // A pattern test: its operands are evaluated, and it selects
          // nothing at compile time.
          Answer v = need(is->Subject, t.cur);
          if (!v.ok) {
            if (auto r = onFail(v.step, &exited)) return *r;
            break;
          }
          if (is->Cond != nullptr) {
            Answer c = need(is->Cond, t.cur);
            if (!c.ok) {
              if (auto r = onFail(c.step, &exited)) return *r;
              break;
            }
          }
          ++top.pc;
          break;
        }
        // Applies only to the outermost list. In a function body, or inside a nested frame, the if
        // is run as a statement by the code below.
        if (!t.body && t.stack.size() == 1 && top.pc + 1 == top.stmts.size()) {
          // The last statement of a branch, handler or block used as a
          // value gives that value, as an expression does; a branch of it
          // that returns leaves the function.
          Answer v = need(is, t.cur);
          if (!v.ok) {
            if (auto r = onFail(v.step, &exited)) return *r;
            break;
          }
          startExit(t, v.value, false);
          break;
        }
        Branch b = chooseBranch(is, t.cur);
        if (!b.ok) {
          if (auto r = onFail(b.step, &exited)) return *r;
          break;
        }
        // Stepping past the statement first means that popping the branch continues after it, and
        // an if with no branch to run is finished already.
        ++top.pc;
        if (b.block != nullptr) {
          ExecFrame f;
          f.stmts = StmtList::Of(b.block->Stmts);
          t.stack.push_back(std::move(f));
        }
        break;
      }
      case NK::SwitchStmt: {
        auto* sw = ast::Cast<ast::SwitchStmt>(s);
        Answer subj = need(sw->Subject, t.cur);
        if (!subj.ok) {
          if (auto r = onFail(subj.step, &exited)) return *r;
          break;
        }
        ArmChoice arm = chooseArm(*this, sw, subj.value, t.cur);
        if (!arm.ok) {
          if (auto r = onFail(arm.step, &exited)) return *r;
          break;
        }
        ++top.pc;
        // The names are added before the arm's frame is pushed, so its first statement already
        // sees them.
        for (const auto& [name, value] : arm.bindings) t.cur = envChild(t.cur, name, value);
        if (arm.body != nullptr) {
          ExecFrame f;
          f.stmts = stmtsOf(arm.body);
          t.stack.push_back(std::move(f));
        }
        break;
      }
      case NK::ForStmt: {
        auto* loop = ast::Cast<ast::ForStmt>(s);
        if (loop->Body == nullptr) return Step::Poisoned();
        ++top.pc;
        // A loop frame carries no statements of its own; the code at the head of the main loop
        // recognises it by this pointer and pushes the body for each pass.
        ExecFrame f;
        f.loop = loop;
        t.stack.push_back(std::move(f));
        break;
      }
      case NK::ForInStmt: {
        auto* loop = ast::Cast<ast::ForInStmt>(s);
        if (loop->Body == nullptr) return Step::Poisoned();
        ++top.pc;
        ExecFrame f;
        f.forIn = loop;
        t.stack.push_back(std::move(f));
        break;
      }
      case NK::BlockStmt: {
        auto* bs = ast::Cast<ast::BlockStmt>(s);
        ++top.pc;
        ExecFrame f;
        // Marks the frame as a target for break. Without a body the list stays empty and the frame
        // is popped on the next turn.
        f.block = bs;
        if (bs->Body != nullptr) f.stmts = StmtList::Of(bs->Body->Stmts);
        t.stack.push_back(std::move(f));
        break;
      }
      case NK::BreakStmt: {
        auto* br = ast::Cast<ast::BreakStmt>(s);
        if (br->Value != nullptr) return Step::Poisoned();
        // The position is not advanced, because the jump drops the frame that holds the break. The
        // frame that remains on top has already stepped past the target.
        if (!execLoopJump(t, br->Label, true)) return Step::Poisoned();
        break;
      }
      case NK::ContinueStmt:
        if (!execLoopJump(t, ast::Cast<ast::ContinueStmt>(s)->Label, false)) return Step::Poisoned();
        break;
      case NK::DeferStmt:
        // Nothing is evaluated at this point. The entry is added each time the statement is
        // reached, so a defer in a loop is registered once per pass. The bodies run when the whole
        // task exits, in the environment current by then.
        t.defers.push_back(DeferEntry{stmtsOf(ast::Cast<ast::DeferStmt>(s)->Body), false});
        ++top.pc;
        break;
      case NK::RecoverStmt:
        ++top.pc;
        break;
      default:
        return Step::Poisoned();
    }
  }
}

}  // namespace ryn::transform::solver
