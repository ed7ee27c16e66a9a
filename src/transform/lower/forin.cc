// For-in loops in their three shapes: over a range literal (the loop
// variable is the counter), over an array or array pointer (an index runs
// to the length taken before the loop), and over any other value through
// its `len()` and `@index` methods.
//
// Every shape takes three labels: the exit block that break leaves, the
// loop head, and the block around the body that continue leaves, so the
// counter still steps after a continue.
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {

// A struct of exactly `ptr` (a C pointer) and `len` (i32) is read as an
// array pointer.
const intern::CPointerType* arrayPointerStructPtr(const intern::Pool& pool, Index t) {
  auto* s = pool.GetIf<intern::StructType>(t);
  if (s == nullptr || s->Fields.size() != 2 || s->Fields[0].Name != "ptr" || s->Fields[1].Name != "len") {
    return nullptr;
  }
  auto* len = pool.GetIf<intern::PrimitiveType>(s->Fields[1].Type);
  if (len == nullptr || len->Kind != PrimKind::I32) return nullptr;
  return pool.GetIf<intern::CPointerType>(s->Fields[0].Type);
}

}  // namespace

Lowered Producer::forInStmt(ast::ForInStmt* s) {
  if (auto* r = ast::As<ast::RangeExpr>(s->Iter)) return forInRange(s, r);
  Index t = nodeType(s->Iter);
  if (t == 0) {
    skip("for-in with untyped iterable");
    return Lowered::Fail();
  }
  if (auto* a = ctx_.Pool.GetIf<intern::ArrayType>(t)) return forInIndexable(s, t, a->Elem);
  if (auto* ap = ctx_.Pool.GetIf<intern::ArrayPointerType>(t)) return forInIndexable(s, t, ap->Elem);
  if (auto* ptr = arrayPointerStructPtr(ctx_.Pool, t)) return forInIndexable(s, t, ptr->Elem);
  return forInProtocol(s, t);
}

// The counter counts in the bounds' integer type (the wider of the two, as
// the loop variable is typed), so `0..n` with an i64 `n` does not cut `n`
// to 32 bits. An inclusive loop leaves after the body once the counter has
// reached the end, so an end at the type's largest value is never stepped
// past.
Lowered Producer::forInRange(ast::ForInStmt* s, ast::RangeExpr* r) {
  if (r->LHS == nullptr || r->RHS == nullptr) {
    skip("for-in range without bounds");
    return Lowered::Fail();
  }
  lir::Node* lo = expr(r->LHS);
  if (lo == nullptr) return Lowered::Fail();
  lir::Node* hi = expr(r->RHS);
  if (hi == nullptr) return Lowered::Fail();

  Index ct = nodeType(&s->Binding);
  if (!isIntegerType(ctx_.Pool, ct)) {
    // The wider of the typed bounds; an integer literal takes the other's.
    ct = 0;
    int widest = 0;
    for (auto [e, v] : {std::pair{r->LHS, lo}, std::pair{r->RHS, hi}}) {
      if (ast::Is<ast::IntLit>(e) || !isIntegerType(ctx_.Pool, v->Type())) continue;
      int bits = intern::IntKindBits(ctx_.Pool.GetIf<intern::PrimitiveType>(v->Type())->Kind,
                                     ctx_.targetLayout().WordSize);
      if (ct == 0 || bits > widest) {
        ct = v->Type();
        widest = bits;
      }
    }
    if (ct == 0) ct = prim(PrimKind::I32);
  }
  auto convert = [&](lir::Node* v, ast::Expr* e) -> lir::Node* {
    if (v->Type() == ct || !isIntegerType(ctx_.Pool, v->Type())) return v;
    auto* cast = make<lir::Cast>(ct, e);
    cast->Operand = v;
    return cast;
  };
  lo = convert(lo, r->LHS);
  hi = convert(hi, r->RHS);

  SlotID var = addSlot(s->Binding.Name, ct);
  SlotID end = addSlot("", ct);
  LabelID exit = nextLabel_ + 1;
  LabelID head = nextLabel_ + 2;
  LabelID cont = nextLabel_ + 3;
  nextLabel_ += 3;
  size_t saved = scope_.mark();
  bindName(s->Binding.Name, var);
  loops_.push_back(LoopScope{s->Label, exit, cont, 0, 0, false});
  inLoopDepth_++;
  std::vector<lir::Node*> body = s->Body != nullptr ? stmts(s->Body->Stmts) : std::vector<lir::Node*>{};
  inLoopDepth_--;
  loops_.pop_back();
  scope_.restore(saved);

  auto get = [&](SlotID slot) {
    auto* g = make<lir::Get>(ct, s);
    g->Slot = slot;
    return g;
  };
  auto leaveIf = [&](lir::OpKind op) {
    auto* cmp = make<lir::BinOp>(prim(PrimKind::Bool), s);
    cmp->Op = op;
    cmp->L = get(var);
    cmp->R = get(end);
    auto* br = make<lir::BrIf>(unit_, s);
    br->Cond = cmp;
    br->Label = exit;
    return br;
  };
  auto* one = make<lir::Const>(ct, s);
  one->Value = ctx_.Pool.Intern(intern::IntValue{ct, "1"});
  auto* step = make<lir::BinOp>(ct, s);
  step->Op = lir::OpKind::Add;
  step->L = get(var);
  step->R = one;
  auto* set = make<lir::Set>(unit_, s);
  set->Slot = var;
  set->Value = step;
  auto* again = make<lir::Br>(unit_, s);
  again->Label = head;

  // One round: the exit test, the body, the second test of an inclusive
  // range, the step and the jump back; made at its full length at once.
  std::vector<lir::Node*> round;
  round.reserve(5);
  round.push_back(leaveIf(r->Inclusive ? lir::OpKind::Gt : lir::OpKind::Ge));
  round.push_back(block(unit_, s, cont, std::move(body)));
  if (r->Inclusive) round.push_back(leaveIf(lir::OpKind::Ge));
  round.push_back(set);
  round.push_back(again);
  auto* loop = make<lir::Loop>(unit_, s);
  loop->Label = head;
  loop->Body = block(unit_, s, 0, std::move(round));

  auto* letVar = make<lir::Let>(unit_, s);
  letVar->Slot = var;
  letVar->Init = lo;
  auto* letEnd = make<lir::Let>(unit_, s);
  letEnd->Slot = end;
  letEnd->Init = hi;
  return Lowered::Of(block(unit_, s, 0, {letVar, letEnd, block(unit_, s, exit, {loop})}));
}

Lowered Producer::counterLoop(ast::ForInStmt* s, SlotID counter, lir::Node* length,
                              const std::function<std::optional<std::pair<lir::Node*, Index>>()>& element) {
  Index i32 = prim(PrimKind::I32);
  SlotID end = addSlot("", i32);
  LabelID exit = nextLabel_ + 1;
  LabelID head = nextLabel_ + 2;
  LabelID cont = nextLabel_ + 3;
  nextLabel_ += 3;
  size_t saved = scope_.mark();
  auto item = element();
  if (!item) {
    scope_.restore(saved);
    return Lowered::Fail();
  }
  SlotID var = addSlot(s->Binding.Name, item->second);
  bindName(s->Binding.Name, var);
  loops_.push_back(LoopScope{s->Label, exit, cont, 0, 0, false});
  inLoopDepth_++;
  std::vector<lir::Node*> body = s->Body != nullptr ? stmts(s->Body->Stmts) : std::vector<lir::Node*>{};
  inLoopDepth_--;
  loops_.pop_back();
  scope_.restore(saved);

  auto get = [&](SlotID slot) {
    auto* g = make<lir::Get>(i32, s);
    g->Slot = slot;
    return g;
  };
  auto* done = make<lir::BinOp>(prim(PrimKind::Bool), s);
  done->Op = lir::OpKind::Ge;
  done->L = get(counter);
  done->R = get(end);
  auto* leave = make<lir::BrIf>(unit_, s);
  leave->Cond = done;
  leave->Label = exit;

  auto* letVar = make<lir::Let>(unit_, s);
  letVar->Slot = var;
  letVar->Init = item->first;
  body.insert(body.begin(), letVar);

  auto* one = make<lir::Const>(i32, s);
  one->Value = intConst(1);
  auto* step = make<lir::BinOp>(i32, s);
  step->Op = lir::OpKind::Add;
  step->L = get(counter);
  step->R = one;
  auto* set = make<lir::Set>(unit_, s);
  set->Slot = counter;
  set->Value = step;
  auto* again = make<lir::Br>(unit_, s);
  again->Label = head;

  auto* loop = make<lir::Loop>(unit_, s);
  loop->Label = head;
  loop->Body = block(unit_, s, 0, {leave, block(unit_, s, cont, std::move(body)), set, again});
  auto* letEnd = make<lir::Let>(unit_, s);
  letEnd->Slot = end;
  letEnd->Init = length;
  return Lowered::Of(block(unit_, s, 0, {letEnd, block(unit_, s, exit, {loop})}));
}

std::pair<SlotID, lir::Node*> Producer::zeroCounter(const ast::Node* at) {
  Index i32 = prim(PrimKind::I32);
  SlotID counter = addSlot("", i32);
  auto* zero = make<lir::Const>(i32, at);
  zero->Value = intConst(0);
  auto* let = make<lir::Let>(unit_, at);
  let->Slot = counter;
  let->Init = zero;
  return {counter, let};
}

Lowered Producer::forInIndexable(ast::ForInStmt* s, Index iterType, Index elem) {
  if (elem == 0) {
    skip("for-in indexable without element type");
    return Lowered::Fail();
  }
  lir::Node* iter = expr(s->Iter);
  if (iter == nullptr) return Lowered::Fail();
  auto [letIter, it] = temp(iter, iterType);
  Index i32 = prim(PrimKind::I32);
  auto [counter, letCounter] = zeroCounter(s);

  lir::Node* length = nullptr;
  std::function<lir::Node*()> base;
  if (auto* a = ctx_.Pool.GetIf<intern::ArrayType>(iterType)) {
    if (a->Len < 0 && a->LenExpr != nullptr) {
      length = expr(a->LenExpr);
      if (length == nullptr) return Lowered::Fail();
    } else {
      auto* c = make<lir::Const>(i32, s);
      c->Value = intConst(a->Len);
      length = c;
    }
    base = it;
  } else {
    Index ptrField = 0;
    if (ctx_.Pool.GetIf<intern::ArrayPointerType>(iterType) != nullptr) {
      ptrField = ctx_.Pool.Intern(intern::CPointerType{elem});
    } else {
      ptrField = ctx_.Pool.GetIf<intern::StructType>(iterType)->Fields[0].Type;
    }
    auto* len = make<lir::FieldGet>(i32, s);
    len->Subject = it();
    len->Field = 1;
    length = len;
    base = [this, it, ptrField, s]() -> lir::Node* {
      auto* f = make<lir::FieldGet>(ptrField, s);
      f->Subject = it();
      f->Field = 0;
      return f;
    };
  }
  // The counter stays below the length read before the loop, so the
  // element needs no bounds check.
  auto element = [&]() -> std::optional<std::pair<lir::Node*, Index>> {
    auto* idx = make<lir::Get>(i32, s);
    idx->Slot = counter;
    auto* add = make<lir::PtrAdd>(ctx_.Pool.Intern(intern::PointerType{elem, false}), s);
    add->Ptr = base();
    add->Delta = idx;
    add->Elem = elem;
    auto* load = make<lir::Load>(elem, s);
    load->Ptr = add;
    return std::make_pair(static_cast<lir::Node*>(load), elem);
  };
  Lowered loop = counterLoop(s, counter, length, element);
  if (!loop.ok) return loop;
  return Lowered::Of(block(unit_, s, 0, {letIter, letCounter, loop.node}));
}

Lowered Producer::forInProtocol(ast::ForInStmt* s, Index iterType) {
  auto lookup = [&](auto member) -> ast::CallExpr* {
    if (f_.Instance != nullptr) {
      auto& m = f_.Instance->Overlays.*member;
      if (auto found = m.find(s); found != m.end()) return found->second;
    }
    auto& m = ctx_.*member;
    auto found = m.find(s);
    return found == m.end() ? nullptr : found->second;
  };
  ast::CallExpr* indexCall = lookup(&Overlays::ForInCallSubst);
  if (indexCall == nullptr) {
    skip("for-in without protocol resolution");
    return Lowered::Fail();
  }
  MonomorphInstance* indexTarget = callTarget(indexCall);
  if (indexTarget == nullptr) {
    skip("for-in protocol without resolved @index");
    return Lowered::Fail();
  }
  ast::CallExpr* lenCall = lookup(&Overlays::ForInLenSubst);
  if (lenCall == nullptr) {
    skip("for-in protocol without len()");
    return Lowered::Fail();
  }
  MonomorphInstance* lenTarget = callTarget(lenCall);
  if (lenTarget == nullptr) {
    skip("for-in protocol without resolved len()");
    return Lowered::Fail();
  }
  lir::Node* iter = expr(s->Iter);
  if (iter == nullptr) return Lowered::Fail();
  auto [letIter, it] = temp(iter, iterType);
  Index i32 = prim(PrimKind::I32);
  auto [counter, letCounter] = zeroCounter(s);

  // The receiver as the method takes it: the iterable itself, or its
  // address for a method on a pointer to it.
  auto receiver = [&](Index recv) -> lir::Node* {
    if (recv == 0 || recv == iterType) return it();
    if (auto* p = ctx_.Pool.GetIf<intern::PointerType>(recv); p != nullptr && p->Elem == iterType) {
      auto* a = make<lir::AddrOf>(recv, s);
      a->Place = it();
      return a;
    }
    return coerce(it(), nullptr, iterType, recv, true);
  };
  auto planned = [&](const std::optional<OrderedSet<ast::ValueDecl*>>& set, ast::ValueDecl* d) {
    return set && set->contains(d);
  };
  auto methodCall = [&](MonomorphInstance* target, Index ty) -> lir::Call* {
    // The instance records the receiver's bound type; a method written on
    // a pointer takes the address of the iterable.
    Index recvType = target->Recv;
    if (auto* arrow = target->Decl != nullptr ? ast::As<ast::ArrowExpr>(target->Decl->Value) : nullptr;
        arrow != nullptr && arrow->Receiver != nullptr) {
      recvType = runtimeReceiverType(arrow, target->Recv);
    }
    lir::Node* recv = receiver(recvType);
    if (recv == nullptr) return nullptr;
    auto* c = make<lir::Call>(ty, s);
    c->Target = mod_.NameOf(target->Decl, target->Recv, target->Args, &ctx_.Pool);
    c->Args.push_back(recv);
    c->CanPanic = planned(ctx_.CanPanic, target->Decl);
    c->ReadsFrame = planned(ctx_.ReadsFrame, target->Decl);
    return c;
  };
  lir::Call* length = methodCall(lenTarget, lenTarget->Return != 0 ? lenTarget->Return : i32);
  if (length == nullptr) return Lowered::Fail();
  // The counter is an i32: a length of another integer type, and an index
  // parameter of one, meet it through a conversion.
  auto asType = [&](lir::Node* v, Index to) -> lir::Node* {
    if (v->Type() == to || !isIntegerType(ctx_.Pool, v->Type()) || !isIntegerType(ctx_.Pool, to)) return v;
    auto* cast = make<lir::Cast>(to, s);
    cast->Operand = v;
    return cast;
  };
  lir::Node* bound = asType(length, i32);
  Index indexParam = indexTarget->ParamTypes.size() == 1 ? indexTarget->ParamTypes[0] : i32;
  Index elem = indexTarget->Return;
  if (elem == 0) {
    skip("for-in protocol without element type");
    return Lowered::Fail();
  }
  auto element = [&]() -> std::optional<std::pair<lir::Node*, Index>> {
    lir::Call* c = methodCall(indexTarget, elem);
    if (c == nullptr) return std::nullopt;
    auto* idx = make<lir::Get>(i32, s);
    idx->Slot = counter;
    c->Args.push_back(asType(idx, indexParam));
    return std::make_pair(static_cast<lir::Node*>(c), elem);
  };
  Lowered loop = counterLoop(s, counter, bound, element);
  if (!loop.ok) return loop;
  return Lowered::Of(block(unit_, s, 0, {letIter, letCounter, loop.node}));
}

}  // namespace ryn::transform::lower
