// Statements: lists with their name scopes, declarations, assignments,
// returns, if and for statements, labelled blocks, break and continue.
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

// Opens no scope of its own: names bound by the list stay in scope_ afterwards, which yieldingBody
// relies on so that its last statement can see the ones before it. A statement that fails is left
// out and the rest are still lowered; one that succeeds without a node, such as a type
// declaration, adds nothing.
std::vector<lir::Node*> Producer::stmts(const std::vector<ast::Stmt*>& list) {
  std::vector<lir::Node*> out;
  out.reserve(list.size());
  for (ast::Stmt* s : list) {
    if (s == nullptr || deadNode(s)) continue;
    Lowered l = stmt(s);
    if (l.ok && l.node != nullptr) out.push_back(l.node);
  }
  return out;
}

// Names bound inside the list are dropped again by going back to the mark, so an outer binding
// they shadowed is found once more. The slots they were given stay in the function; the names
// alone go away.
std::vector<lir::Node*> Producer::scopedStmts(const std::vector<ast::Stmt*>& list) {
  size_t saved = scope_.mark();
  std::vector<lir::Node*> out = stmts(list);
  scope_.restore(saved);
  return out;
}

// A single statement comes back bare, so callers must not expect a Block node. An empty list still
// gives an empty block, not null, and label 0 means that nothing can branch to the block.
lir::Node* Producer::stmtBlock(ast::Block* b) {
  std::vector<lir::Node*> nodes = scopedStmts(b->Stmts);
  if (nodes.size() == 1) return nodes.front();
  return block(unit_, b, 0, std::move(nodes));
}

// The scope entry has cont 0 and hasResult false, so continueStmt and a valued break pass over it,
// while a plain break can leave through x. Unlike stmtBlock, the block is kept even around one
// statement, because x must belong to a node. The entry is popped before the block is built, so it
// covers the body alone.
lir::Node* Producer::blockStmt(ast::BlockStmt* s) {
  LabelID x = newLabel();
  loops_.push_back(LoopScope{s->Label, x, 0, 0, 0, false});
  std::vector<lir::Node*> nodes = s->Body != nullptr ? scopedStmts(s->Body->Stmts) : std::vector<lir::Node*>{};
  loops_.pop_back();
  return block(unit_, s, x, std::move(nodes));
}

// The result has three forms that callers must tell apart: a node, success without a node (nothing
// to run), and failure. An unknown kind goes through skip and fails.
Lowered Producer::stmt(ast::Stmt* s) {
  switch (s->kind()) {
    case ast::NodeKind::ExprStmt: {
      ast::Expr* e = ast::Cast<ast::ExprStmt>(s)->Expr;
      if (auto* c = ast::As<ast::CallExpr>(e)) return Lowered::Of(call(c, true));
      return Lowered::Of(expr(e));
    }
    case ast::NodeKind::ValueDecl:
      return valueDecl(ast::Cast<ast::ValueDecl>(s));
    case ast::NodeKind::AssignStmt:
      return assign(ast::Cast<ast::AssignStmt>(s));
    case ast::NodeKind::ReturnStmt:
      return returnStmt(ast::Cast<ast::ReturnStmt>(s));
    case ast::NodeKind::IfStmt:
      return ifStmt(ast::Cast<ast::IfStmt>(s));
    case ast::NodeKind::ForStmt:
      return forStmt(ast::Cast<ast::ForStmt>(s));
    case ast::NodeKind::ForInStmt:
      return forInStmt(ast::Cast<ast::ForInStmt>(s));
    case ast::NodeKind::BreakStmt:
      return breakStmt(ast::Cast<ast::BreakStmt>(s));
    case ast::NodeKind::ContinueStmt:
      return continueStmt(ast::Cast<ast::ContinueStmt>(s));
    case ast::NodeKind::BlockStmt:
      return Lowered::Of(blockStmt(ast::Cast<ast::BlockStmt>(s)));
    case ast::NodeKind::Block:
      return Lowered::Of(stmtBlock(ast::Cast<ast::Block>(s)));
    case ast::NodeKind::SwitchStmt: {
      // A switch in statement position yields nothing, even inside the
      // value of a switch expression.
      bool saved = yielding_;
      yielding_ = false;
      lir::Node* n = switchStmt(ast::Cast<ast::SwitchStmt>(s));
      yielding_ = saved;
      return Lowered::Of(n);
    }
    case ast::NodeKind::PanicStmt:
      return panicStmt(ast::Cast<ast::PanicStmt>(s));
    case ast::NodeKind::DeferStmt:
      return deferStmt(ast::Cast<ast::DeferStmt>(s));
    case ast::NodeKind::RecoverStmt:
      return recoverStmt(ast::Cast<ast::RecoverStmt>(s));
    default:
      skip(construct(s));
      return Lowered::Fail();
  }
}

// The cases that need no slot are settled first: type declarations, initializers without a value,
// and bindings of types. What remains gets a slot and a Let.
Lowered Producer::valueDecl(ast::ValueDecl* d) {
  if (d->Kind == ast::DeclKind::DeclType) return Lowered::None();
  if (d->Pattern != nullptr) return destructureDecl(d);
  if (d->Value == nullptr) {
    skip("uninitialized binding");
    return Lowered::Fail();
  }
  Index vt = nodeType(d->Value);
  // An initializer that yields no value is still lowered for its effects, but the name gets no
  // slot, as there is nothing to store.
  if (vt != 0 && intern::IsNoValue(ctx_.Pool, vt)) return Lowered::Of(expr(d->Value));
  // A binding of a type (`con T = i32`) lives at compile time only: every
  // use of its name reads the type the solver recorded, so it has no slot.
  if (auto it = ctx_.KnownValues.find(d->Value);
      it != ctx_.KnownValues.end() && it->second != 0 && isTypeEntry(it->second)) {
    return Lowered::None();
  }
  if (auto* p = vt != 0 ? ctx_.Pool.GetIf<intern::PrimitiveType>(vt) : nullptr; p != nullptr && p->Kind == PrimKind::Type) {
    return Lowered::None();
  }
  Index t = declValueType(d);
  lir::Node* v = flowExpr(d->Value, t);
  if (v == nullptr) {
    skip("binding with unhandled initializer");
    return Lowered::Fail();
  }
  // Without a declared type the slot takes the type of the lowered initializer, which is why the
  // slot cannot be made before this point.
  if (t == 0) t = v->Type();
  // The slot is bound only now, so the initializer still saw an outer
  // binding of the same name.
  SlotID slot = addSlot(d->Name, t);
  bindName(d->Name, slot);
  auto* let = make<lir::Let>(unit_, d);
  let->Slot = slot;
  let->Init = v;
  return Lowered::Of(let);
}

// Substituted calls come before any look at the left side: an assignment that the solver tables
// map to a call is that call and nothing else. The tables of the current instance win over those
// of the context, and a missing or null entry falls through to the next table. Only then does the
// shape of the left side pick the lowering.
Lowered Producer::assign(ast::AssignStmt* s) {
  if (f_.Instance != nullptr && f_.Instance->Overlays.CompoundCallSubst) {
    if (auto it = f_.Instance->Overlays.CompoundCallSubst->find(s);
        it != f_.Instance->Overlays.CompoundCallSubst->end() && it->second != nullptr) {
      return Lowered::Of(call(it->second, true));
    }
  }
  if (ctx_.CompoundCallSubst) {
    if (auto it = ctx_.CompoundCallSubst->find(s); it != ctx_.CompoundCallSubst->end() && it->second != nullptr) {
      return Lowered::Of(call(it->second, true));
    }
  }
  auto indexSet = [&](const Overlays& o) -> ast::CallExpr* {
    auto it = o.IndexSetSubst.find(s);
    return it == o.IndexSetSubst.end() ? nullptr : it->second;
  };
  ast::CallExpr* subst = f_.Instance != nullptr ? indexSet(f_.Instance->Overlays) : nullptr;
  if (subst == nullptr) subst = indexSet(ctx_);
  if (subst != nullptr) return Lowered::Of(call(subst, true));
  if (auto* id = ast::As<ast::Ident>(s->LHS)) return identAssign(id, s);
  if (auto* fe = ast::As<ast::FieldExpr>(s->LHS)) return fieldAssign(fe, s);
  if (auto* ix = ast::As<ast::IndexExpr>(s->LHS)) return indexAssign(ix, s);
  if (auto* u = ast::As<ast::UnaryExpr>(s->LHS); u != nullptr && u->Op == token::Kind::Star) return derefAssign(u, s);
  skip("assignment to unsupported place");
  return Lowered::Fail();
}

// A local binding is looked up before a global, so a local that shadows a global is the one
// written. In both cases the place's type is handed to flowExpr as the type wanted for the value.
Lowered Producer::identAssign(ast::Ident* id, ast::AssignStmt* s) {
  if (const SlotID* bound = scope_.find(id->Name)) {
    // The slot id is copied out before the right side is lowered, so nothing depends on the
    // pointer into scope_ while flowExpr runs.
    SlotID slot = *bound;
    lir::Node* v = flowExpr(s->RHS, fn_->Slots[slot].Type);
    if (v == nullptr) {
      skip("assignment with unhandled value");
      return Lowered::Fail();
    }
    auto* set = make<lir::Set>(unit_, s);
    set->Slot = slot;
    set->Value = v;
    return Lowered::Of(set);
  }
  if (auto global = globalSlotDecl(id)) {
    lir::Node* v = flowExpr(s->RHS, global->second);
    if (v == nullptr) {
      skip("assignment with unhandled value");
      return Lowered::Fail();
    }
    auto* set = make<lir::GlobalSet>(unit_, s);
    set->Name = mod_.GlobalName(global->first);
    set->Value = v;
    return Lowered::Of(set);
  }
  skip("assignment to unresolved name");
  return Lowered::Fail();
}

Lowered Producer::returnStmt(ast::ReturnStmt* s) {
  auto* r = make<lir::Return>(unit_, s);
  if (s->Value == nullptr) return Lowered::Of(r);
  // A value whose solved type is empty is lowered without a target type. If the lowered node turns
  // out to have a real type after all, it is returned like any other value.
  if (Index vt = nodeType(s->Value); vt != 0 && intern::IsNoValue(ctx_.Pool, vt)) {
    lir::Node* v = expr(s->Value);
    if (v == nullptr) {
      skip("return with unhandled value");
      return Lowered::Fail();
    }
    if (v->Type() == 0 || intern::IsNoValue(ctx_.Pool, v->Type())) {
      // The value is evaluated for its effects; nothing is returned.
      return Lowered::Of(block(unit_, s, 0, {v, r}));
    }
    r->Value = v;
    return Lowered::Of(r);
  }
  lir::Node* v = flowExpr(s->Value, returnTypeOf());
  if (v == nullptr) {
    skip("return with unhandled value");
    return Lowered::Fail();
  }
  r->Value = v;
  return Lowered::Of(r);
}

Lowered Producer::ifStmt(ast::IfStmt* s) {
  if (s->Pattern != nullptr) return ifBindingStmt(s);
  // With a condition known at compile time, just the taken side is lowered. The other side
  // produces no nodes and cannot make the function fail, so it may hold code that does not fit
  // this instance. A false condition without an else leaves nothing to run.
  if (auto known = knownCond(s)) {
    if (*known) return Lowered::Of(stmtBlock(s->Then));
    if (s->Else == nullptr) return Lowered::None();
    if (auto* elseIf = ast::As<ast::IfStmt>(s->Else)) return ifStmt(elseIf);
    if (auto* elseBlock = ast::As<ast::Block>(s->Else)) return Lowered::Of(stmtBlock(elseBlock));
    skip("if with unhandled else");
    return Lowered::Fail();
  }
  lir::Node* c = expr(s->Cond);
  if (c == nullptr) {
    skip("if with unhandled condition");
    return Lowered::Fail();
  }
  auto* out = make<lir::If>(unit_, s);
  out->Cond = c;
  out->Then = stmtBlock(s->Then);
  if (s->Else == nullptr) return Lowered::Of(out);
  if (auto* elseIf = ast::As<ast::IfStmt>(s->Else)) {
    Lowered e = ifStmt(elseIf);
    // A failed else-if fails the whole chain, since dropping it would silently turn its branch
    // into one that does nothing.
    if (!e.ok) return Lowered::Fail();
    out->Else = e.node;  // a known-false else-if without else leaves none
    return Lowered::Of(out);
  }
  if (auto* elseBlock = ast::As<ast::Block>(s->Else)) {
    out->Else = stmtBlock(elseBlock);
    return Lowered::Of(out);
  }
  skip("if with unhandled else");
  return Lowered::Fail();
}

// The result is a block labelled x around a loop labelled k. The body tests the condition first
// and branches to x when it is false, then runs the statements and branches back to k. With
// nextLabel_ at 4, x is 5, k is 6 and nextLabel_ ends at 6. Without a condition the exit test is
// left out, and the loop ends through a branch or return in its body.
Lowered Producer::forStmt(ast::ForStmt* s) {
  LabelID x = nextLabel_ + 1;
  LabelID k = nextLabel_ + 2;
  nextLabel_ += 2;
  std::vector<lir::Node*> body;
  if (s->Cond != nullptr) {
    lir::Node* c = expr(s->Cond);
    if (c == nullptr) {
      skip("for with unhandled condition");
      return Lowered::Fail();
    }
    auto* notc = make<lir::UnOp>(c->Type() != 0 ? c->Type() : unit_, s->Cond);
    notc->Op = lir::OpKind::Not;
    notc->Operand = c;
    auto* exit = make<lir::BrIf>(unit_, s);
    exit->Cond = notc;
    exit->Label = x;
    body.push_back(exit);
  }
  // Pushed after the condition is lowered, so this loop's labels are visible to its body alone.
  // The entry and inLoopDepth_ must be undone together, or later statements would count as inside
  // this loop.
  loops_.push_back(LoopScope{s->Label, x, k, 0, 0, false});
  inLoopDepth_++;
  if (s->Body != nullptr) {
    for (lir::Node* n : scopedStmts(s->Body->Stmts)) body.push_back(n);
  }
  inLoopDepth_--;
  loops_.pop_back();
  // The loop repeats through this branch. It goes to the top of the body, so the condition is
  // tested again on each round, as it is after a continue.
  auto* again = make<lir::Br>(unit_, s);
  again->Label = k;
  body.push_back(again);
  auto* loop = make<lir::Loop>(unit_, s);
  loop->Label = k;
  loop->Body = block(unit_, s, 0, std::move(body));
  return Lowered::Of(block(unit_, s, x, {loop}));
}

// Searches from the innermost entry outwards. Without a label or value the first entry is the
// target, be it a loop or a block; with a label, entries of other names are passed over.
Lowered Producer::breakStmt(ast::BreakStmt* s) {
  for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
    if (!s->Label.empty() && s->Label != it->label) continue;
    if (s->Value == nullptr) {
      auto* br = make<lir::Br>(unit_, s);
      br->Label = it->exit;
      return Lowered::Of(br);
    }
    // A valued break passes over loops and labelled blocks to the nearest
    // value block that takes it.
    if (!it->hasResult) continue;
    lir::Node* v = flowExpr(s->Value, it->resultTy);
    if (v == nullptr) {
      skip("break with unhandled value");
      return Lowered::Fail();
    }
    auto* set = make<lir::Set>(unit_, s);
    set->Slot = it->result;
    set->Value = v;
    auto* br = make<lir::Br>(unit_, s);
    br->Label = it->exit;
    // The store must come before the branch, as nothing behind the branch in this block runs.
    return Lowered::Of(block(unit_, s, 0, {set, br}));
  }
  skip("break outside loop");
  return Lowered::Fail();
}

Lowered Producer::continueStmt(ast::ContinueStmt* s) {
  for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
    // An entry with cont 0 is not a loop. This is tested before the label, so a continue that
    // names a plain labelled block does not stop there and fails unless an outer loop has that
    // label.
    if (it->cont == 0) continue;
    if (!s->Label.empty() && s->Label != it->label) continue;
    auto* br = make<lir::Br>(unit_, s);
    br->Label = it->cont;
    return Lowered::Of(br);
  }
  skip("continue outside loop");
  return Lowered::Fail();
}

}  // namespace ryn::transform::lower
