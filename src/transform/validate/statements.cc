// The checks of assignments, if-expressions, break and continue, recover and
// panic, try, and pointers that escape through a return.
#include <string>
#include <vector>

#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/terminate/terminate.h"
#include "transform/validate/checkers.h"

namespace ryn::transform::validate {

namespace {

using intern::PrimKind;

// Looks at how the type is written, not at what it resolves to: a type written as a plain name
// answers false, even if that name stands for a pointer.
bool isPointerTypeSyntax(const ast::Node* type) {
  return ast::Is<ast::CPointerType>(type) || ast::Is<ast::ArrayPointerType>(type) || ast::Is<ast::PointerType>(type);
}

// A {ptr, len} view: two fields, "ptr" a C pointer, then "len".
bool isPtrLenView(const intern::Pool& pool, Index t) {
  const auto* s = pool.GetIf<intern::StructType>(t);
  // The size test has to come first, since the later tests index Fields[0] and Fields[1]. Order
  // and names both count, so {len, ptr} is no view, while the type of "len" is not looked at.
  return s != nullptr && s->Fields.size() == 2 && s->Fields[0].Name == "ptr" && s->Fields[1].Name == "len" &&
         s->Fields[0].Type != 0 && pool.GetIf<intern::CPointerType>(s->Fields[0].Type) != nullptr;
}

// Assignments to immutable bindings, through constant pointers and through
// value-typed parameters.
class ConChecker : public visitor::Visitor {
 public:
  explicit ConChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    if (auto* a = ast::As<ast::AssignStmt>(n)) check(a);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  void check(ast::AssignStmt* a) {
    ast::Expr* lhs = a->LHS;
    if (lhs == nullptr) return;
    // A write through `*p` is judged by the pointer's type alone. The return keeps it from the
    // binding test below, so `*p = 1` is accepted for an immutable binding p as long as its
    // pointer type is not const.
    if (auto* u = ast::As<ast::UnaryExpr>(lhs); u != nullptr && u->Op == token::Kind::Star) {
      Index t = typeOf(ctx_, u->Operand);
      const auto* p = t == 0 ? nullptr : ctx_.Pool.GetIf<intern::PointerType>(t);
      if (p != nullptr && p->Const) ctx_.Diag(AssignThroughConst{lhs->NodeSpan()});
      return;
    }
    // Unlike the dereference case this one goes on, because an indexed place that involves no
    // constant pointer may still be rooted in a parameter.
    if (auto* ix = ast::As<ast::IndexExpr>(lhs)) {
      Index t = typeOf(ctx_, ix->Subject);
      const auto* p = t == 0 ? nullptr : ctx_.Pool.GetIf<intern::ArrayPointerType>(t);
      if (p != nullptr && p->Const) ctx_.Diag(AssignThroughConst{lhs->NodeSpan()});
    }
    // With a struct parameter p, `p.items[0] = 1` is reported here under the name p. The return
    // keeps one assignment from also being tested as a plain binding.
    if (ast::Ident* param = paramValuePlaceRoot(lhs)) {
      DiagBase base(lhs->NodeSpan());
      if (Symbol* sym = symbolOf(ctx_, param)) {
        if (auto note = BindingNote(&ctx_, sym->Decl, "parameter declared here")) base = base.WithRelated({*note});
      }
      ctx_.Diag(ParamFieldAssign{base, param->Name});
      return;
    }
    auto* id = ast::As<ast::Ident>(lhs);
    Symbol* sym = symbolOf(ctx_, id);
    if (sym == nullptr || assignable(*sym)) return;
    DiagBase base(lhs->NodeSpan());
    if (auto note = BindingNote(&ctx_, sym->Decl, "declared here")) base = base.WithRelated({*note});
    ctx_.Diag(ConReassign{base, id->Name});
  }

  // Globals and locals need a `DeclMut` declaration and loop variables a `Mut` binding; every
  // other symbol kind is refused. That includes parameters, so `p = 1` on a parameter ends as a
  // ConReassign rather than a ParamFieldAssign.
  static bool assignable(const Symbol& sym) {
    if (sym.Kind == SymbolKind::SymGlobal || sym.Kind == SymbolKind::SymLocal) {
      const auto* d = ast::As<ast::ValueDecl>(sym.Decl);
      return d != nullptr && d->Kind == ast::DeclKind::DeclMut;
    }
    if (sym.Kind == SymbolKind::SymLoopVar) {
      const auto* b = ast::As<ast::Binding>(sym.Decl);
      return b != nullptr && b->Mut;
    }
    return false;
  }

  // The parameter at the root of a place reached from it through value-typed
  // steps only; a parameter assigned as a whole is not such a root.
  ast::Ident* paramValuePlaceRoot(ast::Expr* place) {
    // Walks from the outermost step inwards, with depth counting the steps taken. For `a.b[2]` it
    // goes from the index to `a.b`, then to `a`, and meets the name at depth 2. A bare `a` is met
    // at depth 0 and refused.
    for (int depth = 0; place != nullptr; depth++) {
      if (auto* ix = ast::As<ast::IndexExpr>(place)) {
        // Each subject on the way must be a value. Once a step goes through a pointer, the write
        // lands in memory outside the parameter itself, and the place no longer counts as part of
        // it.
        if (!provablyValueTyped(ix->Subject)) return nullptr;
        place = ix->Subject;
      } else if (auto* f = ast::As<ast::FieldExpr>(place)) {
        if (!provablyValueTyped(f->Subject)) return nullptr;
        place = f->Subject;
      } else if (auto* id = ast::As<ast::Ident>(place)) {
        Symbol* sym = symbolOf(ctx_, id);
        if (depth == 0 || sym == nullptr || sym->Kind != SymbolKind::SymParam) return nullptr;
        const auto* p = ast::As<ast::Param>(sym->Decl);
        if (p != nullptr && isPointerTypeSyntax(p->Type)) return nullptr;
        return id;
      } else {
        return nullptr;
      }
    }
    return nullptr;
  }

  // A parameter is judged by its written type before any recorded type is consulted. Other
  // expressions need a recorded type, and an unknown one answers false, so missing type
  // information leads to no diagnostic. A {ptr, len} view counts as a pointer, because its
  // elements live elsewhere.
  bool provablyValueTyped(ast::Expr* e) {
    if (auto* id = ast::As<ast::Ident>(e)) {
      Symbol* sym = symbolOf(ctx_, id);
      if (sym != nullptr && sym->Kind == SymbolKind::SymParam) {
        if (const auto* p = ast::As<ast::Param>(sym->Decl)) return !isPointerTypeSyntax(p->Type);
      }
    }
    Index t = typeOf(ctx_, e);
    if (t == 0) return false;
    const intern::Pool& pool = ctx_.Pool;
    if (pool.GetIf<intern::PointerType>(t) || pool.GetIf<intern::ArrayPointerType>(t) ||
        pool.GetIf<intern::CPointerType>(t)) {
      return false;
    }
    return !isPtrLenView(pool, t);
  }

  Context& ctx_;
};

// An if without else where its value is used, and a branch of an if or
// switch used as a value that neither gives the value nor leaves.
class IfExprChecker : public visitor::Visitor {
 public:
  // The ancestor list is held by reference and read during the walk, so it must outlive the
  // checker and end with the current node's parent whenever Pre runs.
  IfExprChecker(Context& ctx, const std::vector<ast::Node*>& ancestors) : ctx_(ctx), ancestors_(ancestors) {
    term_.Ctx = &ctx_;
    // The callback captures `this`, so the object must stay at one address for as long as term_ is
    // used. Copying or moving the checker would leave the callback pointing at the old one.
    term_.KnownCond = [this](const ast::IfStmt* s) { return knownCond(s); };
  }

  bool Pre(ast::Node* n) override {
    auto* i = ast::As<ast::IfStmt>(n);
    if (i == nullptr && !ast::Is<ast::SwitchStmt>(n)) return true;
    // The size is converted to a signed number before the subtraction, so an empty ancestor list
    // gives -1, which valuePosition takes as no parent and therefore no use of the value.
    if (!valuePosition(n, static_cast<int64_t>(ancestors_.size()) - 1)) return true;
    if (i != nullptr && i->Else == nullptr) {
      // A missing else is harmless only when the condition is known to be true, since the then
      // branch is then the only outcome. A condition that is unknown or known to be false is
      // reported.
      terminate::CondFact known = knownCond(i);
      if (!known.known || !known.value) ctx_.Diag(IfExprNeedsElse{i->Span});
      return true;
    }
    // An if or switch whose type is unknown or stands for no value owes nothing, so its branches
    // are left alone.
    if (givesValue(ast::Cast<ast::Expr>(n))) checkBranches(n);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  // A condition counts as known only if the map has an entry under the if's node ID; a nonzero
  // entry means true.
  terminate::CondFact knownCond(const ast::IfStmt* s) const {
    auto known = ctx_.KnownConds.find(s->NodeID());
    if (known == ctx_.KnownConds.end()) return {};
    return {known->second != 0, true};
  }

  bool givesValue(const ast::Expr* e) const {
    Index t = typeOf(ctx_, e);
    return t != 0 && !intern::IsNoValue(ctx_.Pool, t);
  }

  // The branches of an if chain or the arms of a switch whose value is used.
  void checkBranches(const ast::Node* n) {
    if (const auto* sw = ast::As<ast::SwitchStmt>(n)) {
      for (const ast::Arm* arm : sw->Arms) checkBranch(arm->Body, "switch-expression");
      return;
    }
    const auto* i = ast::Cast<ast::IfStmt>(n);
    // An if with a pattern is treated as undecided, so both of its sides are checked. Otherwise a
    // known condition spares the side that cannot run: known true skips the else, known false
    // skips the then branch.
    terminate::CondFact known = i->Pattern == nullptr ? knownCond(i) : terminate::CondFact{};
    if (!known.known || known.value) checkBranch(i->Then, "if-expression");
    if (known.known && known.value) return;
    if (const auto* elseIf = ast::As<ast::IfStmt>(i->Else)) {
      checkBranches(elseIf);
    } else if (i->Else != nullptr) {
      checkBranch(i->Else, "if-expression");
    }
  }

  // A branch gives its value through its last statement, which may be an
  // if or switch whose own branches give it.
  void checkBranch(const ast::Stmt* body, const char* construct) {
    if (body == nullptr || ast::Is<ast::ExprStmt>(body)) return;
    const ast::Stmt* last = body;
    if (const auto* b = ast::As<ast::Block>(body)) {
      // A value block is not judged by its last statement, because valued breaks supply its value.
      // An empty block is reported whether or not it is a value block.
      if (b->ValueBlock || b->Stmts.empty()) {
        if (b->Stmts.empty()) ctx_.Diag(BranchWithoutValue{DiagBase(b->Span), construct});
        return;
      }
      last = b->Stmts.back();
    }
    if (ast::Is<ast::ExprStmt>(last)) return;
    if (ast::Is<ast::IfStmt>(last) || ast::Is<ast::SwitchStmt>(last) || ast::Is<ast::Block>(last)) {
      // In `{ f(); if c { 1 } else { } }` the inner if has a value, so the outer branch passes and
      // the empty else is reported instead. A nested plain block with a value is accepted without
      // looking inside.
      if (givesValue(ast::Cast<ast::Expr>(last))) {
        if (!ast::Is<ast::Block>(last)) checkBranches(last);
        return;
      }
    }
    // The question is put to the whole body, not just its last statement. A branch that leaves
    // never has to produce a value.
    if (term_.Leaves(body)) return;
    ctx_.Diag(BranchWithoutValue{DiagBase(body->NodeSpan()), construct});
  }

  // Whether the node's value is used; `i` is its parent's place among the
  // ancestors.
  bool valuePosition(const ast::Node* n, int64_t i) const {
    // An else-if is used as the head of its chain is.
    for (; i >= 0; i--) {
      // In `x = if a { 1 } else if b { 2 } else { 3 }` the inner if is the outer one's Else, so
      // the climb moves to the outer if and judges the inner one by the assignment.
      const auto* chain = ast::As<ast::IfStmt>(ancestors_[static_cast<size_t>(i)]);
      if (chain == nullptr || chain->Else == nullptr || static_cast<const ast::Node*>(chain->Else) != n) break;
      n = chain;
    }
    if (i < 0) return false;
    const ast::Node* parent = ancestors_[static_cast<size_t>(i)];
    // These parents do not use the value directly. An if that ends a branch's block is also turned
    // away here, but checkBranch reaches it from the outer if or switch when that one's value is
    // used.
    if (ast::Is<ast::DeferStmt>(parent) || ast::Is<ast::Block>(parent) || ast::Is<ast::ExprStmt>(parent) ||
        ast::Is<ast::BlockStmt>(parent) || ast::Is<ast::Arm>(parent) || ast::Is<ast::RecoverStmt>(parent)) {
      return false;
    }
    // The loop above has already passed the else links, so the node is some other child of this
    // if, such as its condition.
    if (ast::Is<ast::IfStmt>(parent)) return true;
    if (const auto* arrow = ast::As<ast::ArrowExpr>(parent)) {
      // A function body's value is used only if the declared return type calls for one. Any other
      // child of the arrow, such as a default held in it, counts as used.
      if (arrow->Body != nullptr && static_cast<const ast::Node*>(arrow->Body) == n) {
        return returnsValue(arrow->Return);
      }
      return true;
    }
    return true;
  }

  Context& ctx_;
  const std::vector<ast::Node*>& ancestors_;
  terminate::Terminator term_;
};

// break and continue outside what they can leave; valued breaks outside
// value blocks.
class LoopJumpChecker : public visitor::Visitor {
 public:
  explicit LoopJumpChecker(Context& ctx) : ctx_(ctx) {}

  // Each push made here needs its counterpart in Post under the same condition. An ordinary Block
  // is not a target and pushes nothing; only a value block does.
  bool Pre(ast::Node* n) override {
    if (auto* f = ast::As<ast::ForStmt>(n)) {
      targets_.push_back({&f->Label, true, false});
    } else if (auto* fi = ast::As<ast::ForInStmt>(n)) {
      targets_.push_back({&fi->Label, true, false});
    } else if (auto* b = ast::As<ast::Block>(n); b != nullptr && b->ValueBlock) {
      targets_.push_back({&b->Label, false, true});
    } else if (auto* bs = ast::As<ast::BlockStmt>(n)) {
      targets_.push_back({&bs->Label, false, false});
    } else if (boundary(n)) {
      // No jump leaves a function, a defer body or a recover body: the
      // targets outside it are hidden until it is left.
      bases_.push_back(base_);
      // With one loop open when a defer is entered, targets_ has size 1 and base_ becomes 1. A
      // search from base_ then finds nothing, so a `break` in the defer body is reported even
      // though the loop encloses it.
      base_ = targets_.size();
    } else if (auto* c = ast::As<ast::ContinueStmt>(n)) {
      check(c->Span, "continue", c->Label);
    } else if (auto* br = ast::As<ast::BreakStmt>(n)) {
      if (br->Value != nullptr) {
        checkValued(br);
      } else {
        check(br->Span, "break", br->Label);
      }
    }
    return true;
  }

  // By the time a boundary is left, the targets opened inside it have been popped by their own
  // nodes, so restoring base_ is enough to bring the outer ones back into view.
  void Post(ast::Node* n) override {
    auto* b = ast::As<ast::Block>(n);
    if (ast::Is<ast::ForStmt>(n) || ast::Is<ast::ForInStmt>(n) || ast::Is<ast::BlockStmt>(n) ||
        (b != nullptr && b->ValueBlock)) {
      targets_.pop_back();
    } else if (boundary(n)) {
      base_ = bases_.back();
      bases_.pop_back();
    }
  }

 private:
  // A target's label is read from its node, which outlives the walk.
  struct Target {
    const std::string* label;
    bool isLoop = false;
    bool valued = false;
  };

  static bool boundary(const ast::Node* n) {
    return ast::Is<ast::DeferStmt>(n) || ast::Is<ast::RecoverStmt>(n) || ast::Is<ast::ArrowExpr>(n);
  }

  // The first letter of stmt tells break from continue, so callers must pass exactly those words.
  // A labelled statement block can be left by break but not continued, and value blocks are passed
  // over for both.
  void check(token::Span span, const char* stmt, const std::string& label) {
    bool isBreak = stmt[0] == 'b';
    for (size_t i = base_; i < targets_.size(); i++) {
      const Target& t = targets_[i];
      if (t.valued || !(t.isLoop || isBreak)) continue;
      // Only the existence of a fitting target matters, not which one the jump picks. An
      // unlabelled jump is satisfied by any of them, a labelled one needs an equal label.
      if (label.empty() || *t.label == label) return;
    }
    ctx_.Diag(LoopJumpOutsideLoop{span, stmt, label});
  }

  // The mirror of check: only value blocks count here. Loops between the break and its value block
  // are passed over, so a valued break may sit inside a loop within the block.
  void checkValued(const ast::BreakStmt* br) {
    for (size_t i = base_; i < targets_.size(); i++) {
      const Target& t = targets_[i];
      if (t.valued && (br->Label.empty() || *t.label == br->Label)) return;
    }
    ctx_.Diag(BreakValueTarget{br->Span, br->Label});
  }

  Context& ctx_;
  // The open targets, innermost last; those from base_ on are inside the
  // innermost boundary, and bases_ holds the bases of the boundaries around it.
  std::vector<Target> targets_;
  size_t base_ = 0;
  std::vector<size_t> bases_;
};

// Stops descending at the first call, since one is enough. The flag is never reset, so each place
// needs a fresh finder.
class CallFinder : public visitor::Visitor {
 public:
  bool Pre(ast::Node* n) override {
    if (ast::Is<ast::CallExpr>(n)) {
      found = true;
      return false;
    }
    return true;
  }
  void Post(ast::Node*) override {}
  bool found = false;
};

// A compound assignment whose place holds a call would run the call twice,
// unless the solver made it an `@`-method call (the map is made with the
// first one).
class CompoundPlaceChecker : public visitor::Visitor {
 public:
  explicit CompoundPlaceChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* a = ast::As<ast::AssignStmt>(n);
    if (a == nullptr || !ast::Compound(*a)) return true;
    if (ctx_.CompoundCallSubst.has_value() && ctx_.CompoundCallSubst->contains(a)) return true;
    // Most places are a plain name, which holds no call.
    if (ast::Is<ast::Ident>(a->LHS)) return true;
    // In `a[next()] += 1` the walk meets the call and the place is reported; `a[i] += 1` holds
    // none and passes.
    CallFinder finder;
    visitor::Walk(finder, a->LHS);
    if (finder.found) ctx_.Diag(CompoundEffectfulPlace{a->LHS->NodeSpan()});
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// Searches struct fields, enum payloads and tuple elements for a pointer, array pointer or
// interface. C pointers do not count, so a {ptr, len} view answers false. The depth limit ends the
// recursion on types that contain themselves, and anything nested deeper than 64 answers false.
bool typeContainsPointer(const intern::Pool& pool, Index t, int depth = 0) {
  if (t == 0 || depth > 64) return false;
  const intern::Value& v = pool.Get(t);
  if (std::holds_alternative<intern::PointerType>(v) || std::holds_alternative<intern::ArrayPointerType>(v) ||
      std::holds_alternative<intern::InterfaceType>(v)) {
    return true;
  }
  if (const auto* s = std::get_if<intern::StructType>(&v)) {
    for (const auto& f : s->Fields) {
      if (typeContainsPointer(pool, f.Type, depth + 1)) return true;
    }
  } else if (const auto* e = std::get_if<intern::EnumType>(&v)) {
    for (const auto& variant : e->Variants) {
      for (Index p : variant.Payload) {
        if (typeContainsPointer(pool, p, depth + 1)) return true;
      }
    }
  } else if (const auto* tuple = std::get_if<intern::TupleType>(&v)) {
    for (Index elem : pool.SeqGet(tuple->Elems)) {
      if (typeContainsPointer(pool, elem, depth + 1)) return true;
    }
  }
  return false;
}

// A returned value holding a pointer that may point into the returning
// frame: the write-back's stability analysis lists every returned value that
// cannot.
class EscapeChecker : public visitor::Visitor {
 public:
  explicit EscapeChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* r = ast::As<ast::ReturnStmt>(n);
    if (r == nullptr || r->Value == nullptr) return true;
    Index t = typeOf(ctx_, r->Value);
    // Stability is looked up by the returned expression's own node, so StableExprs must be filled
    // before this check runs. A value with an unknown type is passed over.
    if (t == 0 || !typeContainsPointer(ctx_.Pool, t) || ctx_.StableExprs.contains(r->Value)) return true;
    ctx_.Diag(FrameBoundEscape{r->Value->NodeSpan(), "return", intern::Format(ctx_.Pool, t),
                               "obtain the pointer from an allocator's alloc method, or decorate the binding with "
                               ":<markStablePtr() if you're authoring an allocator"});
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// The kind of a fallible type: 1 an Optional, 2 a Result with its error type.
struct Fallible {
  // Zero means not fallible. An err of 0 means that no error type is available, either because the
  // type is an Optional or because none was found.
  int kind = 0;
  Index err = 0;
};

Fallible fallibleKind(const Context& ctx, Index t) {
  if (t == 0) return {};
  const auto* e = ctx.Pool.GetIf<intern::EnumType>(t);
  // The type is recognised by the generic it was instantiated from, not by its variant names, so a
  // user enum that happens to have an `Err` variant is not taken for a Result.
  if (e == nullptr || e->Origin.Mode != intern::OriginMode::Instance || e->Origin.Callee == nullptr) return {};
  if (e->Origin.Callee == ctx.WellKnown.Optional) return {1, 0};
  if (e->Origin.Callee != ctx.WellKnown.Result) return {};
  for (const auto& v : e->Variants) {
    // The error type is read only from an `Err` with exactly one payload. Otherwise the type is
    // still a Result but with err 0, which makes TryChecker skip the comparison of error types.
    if (v.Name == "Err" && v.Payload.size() == 1) return {2, v.Payload[0]};
  }
  return {2, 0};
}

// `try` where its failure cannot propagate.
class TryChecker : public visitor::Visitor {
 public:
  explicit TryChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    if (auto* arrow = ast::As<ast::ArrowExpr>(n)) {
      // An index of 0 has two meanings, told apart by the flag. Without a return type the function
      // is known to return nothing fallible, so a `try` in it is reported. A return type that
      // could not be resolved is unknown, and a `try` under it is left alone.
      if (arrow->Return == nullptr) {
        rets_.push_back({0, true});
      } else if (Index t = typeOf(ctx_, arrow->Return); t != 0) {
        rets_.push_back({t, true});
      } else {
        rets_.push_back({0, false});
      }
    } else if (ast::Is<ast::DeferStmt>(n) || ast::Is<ast::RecoverStmt>(n)) {
      // Defer and recover bodies get an entry of their own, so a `try` inside one is reported even
      // when the enclosing function returns a Result.
      rets_.push_back({0, true});
    } else if (auto* c = ast::As<ast::CatchExpr>(n); c != nullptr && c->Form == ast::CatchForm::CPropagate) {
      check(c);
    }
    return true;
  }

  void Post(ast::Node* n) override {
    if (ast::Is<ast::ArrowExpr>(n) || ast::Is<ast::DeferStmt>(n) || ast::Is<ast::RecoverStmt>(n)) rets_.pop_back();
  }

 private:
  struct RetCtx {
    Index idx = 0;
    bool known = false;
  };

  void check(ast::CatchExpr* c) {
    // Outside any function, or where the return type is unknown, there is nothing to compare
    // against.
    if (rets_.empty() || !rets_.back().known) return;
    Index t = typeOf(ctx_, c->Subject);
    if (t == 0) return;
    const intern::Pool& pool = ctx_.Pool;
    Fallible operand = fallibleKind(ctx_, t);
    if (operand.kind == 0) {
      report(c, "the operand is not fallible (it is " + intern::Format(pool, t) +
                    ", not an error union or optional)");
      return;
    }
    Fallible fn = fallibleKind(ctx_, rets_.back().idx);
    if (fn.kind == 0) {
      report(c,
             "the enclosing function does not return an error union or optional — handle the failure with `catch` "
             "or a bare call");
    } else if (operand.kind == fn.kind) {
      // Two Results with different error types still match if the function's error is a union
      // listing the operand's, or an open error receiving a concrete one. With operand error 7 and
      // a function error that is a union of 7 and 9, errInChannel finds 7 and nothing is reported.
      // A missing error type on either side also passes.
      if (operand.kind == 2 && operand.err != 0 && fn.err != 0 && operand.err != fn.err &&
          !errInChannel(operand.err, fn.err) && !(IsOpenError(ctx_, fn.err) && IsConcreteErrorType(ctx_, operand.err))) {
        report(c, "the operand's error type " + intern::Format(pool, operand.err) +
                      " does not match the enclosing function's " + intern::Format(pool, fn.err));
      }
    } else if (operand.kind == 1) {
      report(c,
             "cannot propagate an optional through an error-returning function — a `None` carries no error to "
             "become an `Err`; use `catch` to map the `None` case to an error");
    } else {
      report(c,
             "cannot propagate an error through an optional-returning function — an `Err` cannot collapse to "
             "`None`; use `catch` to map the `Err` case");
    }
  }

  // Compares against the union's direct members only. An operand error that is itself a different
  // union is not split up and matched member by member.
  bool errInChannel(Index err, Index fnErr) const {
    const auto* u = ctx_.Pool.GetIf<intern::UnionType>(fnErr);
    if (u == nullptr) return false;
    for (Index m : ctx_.Pool.SeqGet(u->Members)) {
      if (m == err) return true;
    }
    return false;
  }

  void report(ast::CatchExpr* c, std::string reason) { ctx_.Diag(InvalidTry{c->Span, std::move(reason)}); }

  Context& ctx_;
  std::vector<RetCtx> rets_;
};

bool isU8(const intern::Pool& pool, Index t) {
  const auto* p = t == 0 ? nullptr : pool.GetIf<intern::PrimitiveType>(t);
  return p != nullptr && p->Kind == PrimKind::U8;
}

bool isU8ArrayPointer(const intern::Pool& pool, Index t) {
  if (const auto* ap = pool.GetIf<intern::ArrayPointerType>(t)) return isU8(pool, ap->Elem);
  if (!isPtrLenView(pool, t)) return false;
  // isPtrLenView has already established the struct and its C pointer field, so neither lookup
  // below can come back null.
  const auto* s = pool.GetIf<intern::StructType>(t);
  return isU8(pool, pool.GetIf<intern::CPointerType>(s->Fields[0].Type)->Elem);
}

// recover outside a defer body or without its binder; panic reasons that
// are not strings.
class RecoverChecker : public visitor::Visitor {
 public:
  explicit RecoverChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    if (ast::Is<ast::DeferStmt>(n)) {
      deferDepth_++;
    } else if (ast::Is<ast::ArrowExpr>(n)) {
      // A function written inside a defer body is not itself part of that body. At depth 1 the
      // arrow saves 1 and starts again at 0, so a recover directly in it is reported; Post then
      // restores 1 for the rest of the defer.
      saved_.push_back(deferDepth_);
      deferDepth_ = 0;
    } else if (auto* p = ast::As<ast::PanicStmt>(n)) {
      Index t = typeOf(ctx_, p->Message);
      // A message whose type is unknown is let through rather than reported as the wrong type.
      if (p->Message != nullptr && t != 0 && !isU8ArrayPointer(ctx_.Pool, t)) {
        ctx_.Diag(PanicReasonType{p->Message->NodeSpan(), intern::Format(ctx_.Pool, t)});
      }
    } else if (auto* r = ast::As<ast::RecoverStmt>(n)) {
      if (deferDepth_ == 0) {
        ctx_.Diag(RecoverOutsideDefer{r->Span, "`recover` is a panic handler usable only inside a `defer` body"});
      }
      // Tested independently of the defer rule, so a recover that breaks both gets two
      // diagnostics.
      if (r->Binding.empty()) {
        ctx_.Diag(RecoverOutsideDefer{r->Span, "`recover` requires a `(reason)` binder: `recover(reason) { … }`"});
      }
    }
    return true;
  }

  void Post(ast::Node* n) override {
    if (ast::Is<ast::DeferStmt>(n)) {
      deferDepth_--;
    } else if (ast::Is<ast::ArrowExpr>(n)) {
      deferDepth_ = saved_.back();
      saved_.pop_back();
    }
  }

 private:
  Context& ctx_;
  int64_t deferDepth_ = 0;
  std::vector<int64_t> saved_;
};

}  // namespace

using K = ast::NodeKind;

// The first list names the node kinds that Pre acts on, the second those that Post acts on. A
// visitor that starts handling another kind needs its list here extended too. Checkers with an
// empty Post give an empty second list.
Checker newConChecker(Context& ctx) {
  return {std::make_unique<ConChecker>(ctx), false, {K::AssignStmt}, {}};
}
Checker newIfExprChecker(Context& ctx, const std::vector<ast::Node*>& ancestors) {
  return {std::make_unique<IfExprChecker>(ctx, ancestors), false, {K::IfStmt, K::SwitchStmt}, {}};
}
Checker newLoopJumpChecker(Context& ctx) {
  // The kinds that open a target or a boundary appear in both lists, so that every push is matched
  // by a pop. Continue and break only search the stack and need no Post.
  return {std::make_unique<LoopJumpChecker>(ctx), false,
          {K::ForStmt, K::ForInStmt, K::Block, K::BlockStmt, K::DeferStmt, K::RecoverStmt, K::ArrowExpr,
           K::ContinueStmt, K::BreakStmt},
          {K::ForStmt, K::ForInStmt, K::Block, K::BlockStmt, K::DeferStmt, K::RecoverStmt, K::ArrowExpr}};
}
Checker newCompoundPlaceChecker(Context& ctx) {
  return {std::make_unique<CompoundPlaceChecker>(ctx), false, {K::AssignStmt}, {}};
}
Checker newEscapeChecker(Context& ctx) {
  return {std::make_unique<EscapeChecker>(ctx), false, {K::ReturnStmt}, {}};
}
// CatchExpr is in the first list only, because it reads the top of rets_ without pushing anything.
Checker newTryChecker(Context& ctx) {
  return {std::make_unique<TryChecker>(ctx), false,
          {K::ArrowExpr, K::DeferStmt, K::RecoverStmt, K::CatchExpr},
          {K::ArrowExpr, K::DeferStmt, K::RecoverStmt}};
}
// Only defer and arrow nodes change the depth, so only they need Post; panic and recover are
// judged on entry.
Checker newRecoverChecker(Context& ctx) {
  return {std::make_unique<RecoverChecker>(ctx), false,
          {K::DeferStmt, K::ArrowExpr, K::PanicStmt, K::RecoverStmt}, {K::DeferStmt, K::ArrowExpr}};
}

}  // namespace ryn::transform::validate
