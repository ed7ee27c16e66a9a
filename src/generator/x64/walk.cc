// The walker's entry, control flow, statements, slots, constants, operators,
// calls and returns. Frames are in frame.cc, panics and call-site records in
// panic.cc, defers in defer.cc, floats in float.cc, function and interface
// values in closure.cc, and aggregates, unions and addresses in
// aggregate.cc; all are members of one walker class (walker.h).
#include "generator/x64/walker.h"

#include <optional>

#include "support/stack.h"

namespace ryn::generator::x64 {

// Selection is one pass that appends to out_, with the analyses and slot homes settled first,
// since every later step reads them. Then come the prologue, the body, the cold blocks, and last
// the rewrites that need the whole list. Helpers that return nothing report trouble through
// tooLarge_ and unwindError_, which are checked at fixed points here. The result is moved out of
// out_, so a walker serves one run.
support::Result<std::vector<MachInst>> Walker::Run() {
  meta_ = BuildMetaFromLIR(&fn_);
  rootIDs_ = meta_.RootIDs();
  // A statement selects to a handful of instructions: room for about as
  // many as the list will hold spares the list's growth, copy by copy.
  out_.reserve(static_cast<size_t>(meta_.Next) * kInstsPerRoot);
  if (options_.Simd) vecPlans_ = lir::passes::PlanVectors({pool_, oracle_, vecNodes_, 8}, fn_);
  if (options_.Lean) exact_ = ExactArithmetic(pool_, fn_);
  planHomes();
  // This takes regs_, so it has to stay after planHomes(): which accumulators may hold stale upper
  // bits depends on which slots live in registers.
  if (options_.Lean) wrapping_ = FindWrappingAccumulators(pool_, fn_, regs_);
  if (tooLarge_) return fail("a frame larger than 256 MiB");
  if (panics() && options_.Budget != nullptr) aggregateBytes_ = static_cast<int64_t>(options_.Budget->Of(fn_));
  // An early exit that needs no frame runs before RBP is pushed, right
  // after the stack check, which then takes the frame's address from RSP.
  frameless_ = framelessEarlyExit();
  earlyOutOfLine_ = frameless_ && callsItself();
  if (frameless_) {
    if (panics()) emitStackCheck();
    if (auto early = emitEarlyExit(); !early) return early.error();
  }
  // From here a frame offset is a distance below RBP: offset 8 is the word at RBP - 8. A larger
  // offset is a lower address, which is why code throughout reaches the next eightbyte of a value
  // at `off - 8`.
  push(RBP);
  mov(RBP, RSP);
  // The checks come before the frame is reserved, so that a frame too
  // large for the stack panics on the stack the caller left.
  if (panics()) {
    if (!frameless_) emitStackCheck();
    emitAggregateReserve();
  }
  // The callee-saved registers are saved in one of two ways. With pushed_ set they are pushed
  // right below RBP before the frame is reserved; otherwise they are stored at their offsets once
  // the frame exists. The early exit of a framed function sits between the two, so it runs after
  // the pushes but before the stores.
  if (pushed_ > 0) {
    for (auto [r, off] : saved_) push(r);
  }
  emitFrameReserve();
  if (!frameless_) {
    if (auto early = emitEarlyExit(); !early) return early.error();
  }
  if (pushed_ == 0) {
    for (auto [r, off] : saved_) store(off, r, 8);
  }
  if (options_.Sites != nullptr && makesCalls()) {
    // The memo word of the frame-depth count: not known yet. Only a
    // frame below the guard has its memo read, and only such a frame's
    // prologue takes the deep path of the stack check, which marks it
    // there, off the common path. That store lands below the stack
    // pointer, so it needs the word within the red zone.
    memoOff_ = temp(8);
    // The extra 8 covers a stack check that runs before RBP is pushed. RBP will then be 8 below
    // the current RSP, so the memo word starts memoOff_ + 8 bytes below RSP, and that whole
    // distance has to fit in the red zone.
    memoInDeepPath_ = memoOff_ + 8 <= kRedZone;
    if (!memoInDeepPath_) store(memoOff_, RBP, 8);
  }
  setupDefers();
  emitSRetBind();
  planAddressHomes();
  planHeldAddresses();
  if (auto err = bindParams()) return err;
  if (fn_.Body != nullptr) {
    if (auto err = stmt(fn_.Body)) return err;
  }
  // A body that ends in a return has its epilogue already. The test looks at the code emitted so
  // far, so it must come before the cold blocks are appended.
  if (!endsWithRet()) emitEpilogue();
  // The rarely taken exits (panics) follow the body, so the common path
  // falls through its tests.
  for (size_t i = 0; i < cold_.size(); i++) cold_[i]();
  if (unwindError_) return unwindError_;
  dropUnreadAddressStores();
  // Checked a second time: temporaries taken while the body and the cold blocks were selected go
  // through bytes() too, and can set the flag after the first check.
  if (tooLarge_) return fail("a frame larger than 256 MiB");
  // The frame's size is final only now, after the last temporary is taken, so nothing below this
  // line may take another one.
  fixPrologueFrame();
  JoinFramePairs(out_, frameTopOff_);
  return std::move(out_);
}

// Builds the function the C runtime calls. It sets up the run-time state (arguments, frame
// records, stack limit, aggregate budget), calls the program's main through callCommon like any
// other callee, and hands the result on as the exit status. The set-up has to precede the call,
// since the callee's prologue already relies on it.
support::Result<std::vector<MachInst>> Walker::RunEntry() {
  // A panic that leaves straight for the entry skips the exits of the
  // frames between, main's among them: the entry keeps the C caller's
  // callee-saved registers itself.
  if (options_.Sites != nullptr && options_.Sites->PanicsLeaveForMain) {
    // The offsets come out as 8, 16, 24, 32 and 40, which is where five pushes after `mov rbp,
    // rsp` land. Either way of saving below therefore puts a register at the offset recorded here,
    // and the epilogue can restore from it.
    for (GPReg r : {RBX, R12, R13, R14, R15}) saved_.emplace_back(r, static_cast<int32_t>(8 * (saved_.size() + 1)));
    int32_t bytes = static_cast<int32_t>(8 * saved_.size());
    if (options_.Lean) {
      pushed_ = bytes;
      noHomeOff_ = pushed_ + kNoHomeOff;
      bytes = noHomeOff_;
    }
    // Temporaries start below the saved registers. Without the lean layout that is 40 bytes,
    // rounded up to 48; starting any higher would let a temporary overwrite the C caller's
    // registers.
    tempOff_ = frameMax_ = Round(bytes, 16);
  }
  push(RBP);
  mov(RBP, RSP);
  emitArgvCapture();
  if (frames()) emitFrameStackInit();
  if (panics()) {
    emitStackLimitInit();
    // The aggregate budget starts whole; main takes its bytes like any
    // other function.
    leaSym(R11, kAggregateBudget);
    movImm(R10, options_.Budget != nullptr ? options_.Budget->Start : kAggregateBudgetBytes);
    storeBase(R11, 0, R10, 8);
  }
  if (pushed_ > 0) {
    for (auto [r, off] : saved_) push(r);
  }
  emitFrameReserve();
  if (pushed_ == 0) {
    for (auto [r, off] : saved_) store(off, r, 8);
  }
  // The call names main as the program does (the call is emitted under
  // main's own symbol) and keeps no record: main's own frame is not a line
  // of a trace.
  CallSite main;
  main.Sym = std::string(native::kCEntry);
  auto v = callCommon({}, fn_.Result, main, 0, panics(), false);
  if (!v) return v.error();
  if (auto err = returnValue(fn_.Result, *v)) return err;
  emitEpilogue();
  for (size_t i = 0; i < cold_.size(); i++) cold_[i]();
  if (unwindError_) return unwindError_;
  if (tooLarge_) return fail("a frame larger than 256 MiB");
  fixPrologueFrame();
  return std::move(out_);
}

// Part of what EmitVecPreamble asks of its host. The preamble keeps its bound, limit and stream
// pointers in R8 to R11 across these calls, while expr in general does use R10 (GlobalSet) and R11
// (an indirect call). The nodes a plan hands over must therefore be ones that select without those
// registers.
support::Error Walker::ValueInRAX(const lir::Node* node) {
  auto v = expr(node);
  if (!v) return v.error();
  if (*v != Val::Scalar) return fail("simd: a vector loop value that is not a scalar");
  return {};
}

// An accumulator's register may carry stale bits above its type's width, as setSlot moves values
// in without extending them, so it is extended on the way out. Other register homes are kept
// extended and a plain move is enough. The width returned lets the preamble add the vector sum at
// the slot's own width.
support::Result<uint8_t> Walker::LoadSlot(lir::SlotID slot, GPReg r) {
  if (slot < 0 || static_cast<size_t>(slot) >= homes_.size()) return fail("slot " + std::to_string(slot) + " out of range");
  Index t = fn_.Slots[static_cast<size_t>(slot)].Type;
  MemAccess a = access(t);
  if (int home = regOf(slot); home >= 0) {
    if (accumulator(slot)) {
      writeHome(r, static_cast<GPReg>(home), t);
    } else {
      mov(r, static_cast<GPReg>(home));
    }
  } else {
    load(r, homeOff(slot), a.Width, a.Signed);
  }
  return a.Width;
}

// A register home gets the value extended again, which restores the rule that plain register homes
// hold the full 64-bit reading of their type. A memory home takes just the type's low bytes, so
// the neighbours of a 4-byte slot stay untouched.
support::Error Walker::StoreSlot(lir::SlotID slot, GPReg r) {
  if (slot < 0 || static_cast<size_t>(slot) >= homes_.size()) return fail("slot " + std::to_string(slot) + " out of range");
  Index t = fn_.Slots[static_cast<size_t>(slot)].Type;
  if (int home = regOf(slot); home >= 0) {
    writeHome(home, r, t);
  } else {
    store(homeOff(slot), r, access(t).Width);
  }
  return {};
}

// Tells how a value of this type sits in registers between nodes. Scalar is in RAX, with a float
// as its bit pattern; Pair is in RAX and RDX, low eightbyte first; Memory means that RAX holds the
// address of the bytes; None leaves nothing. Single-word types are settled by ScalarWidth before
// the calling convention's classes are asked, so an SSE-class value also counts as Scalar here.
support::Result<Val> Walker::travel(Index t) const {
  if (!hasValue(t)) return Val::None;
  if (ScalarWidth(&pool_, t)) return Val::Scalar;
  Classification c = Classify(&pool_, t);
  switch (c.Travel) {
    case TravelClass::TravelNone: return Val::None;
    case TravelClass::TravelInteger:
    case TravelClass::TravelSSE: return Val::Scalar;
    case TravelClass::TravelPair: return Val::Pair;
    case TravelClass::TravelMemory: return Val::Memory;
  }
  return Val::None;
}

// A type without a scalar access of its own counts as a full 8-byte word, which narrow() then
// leaves alone.
MemAccess Walker::access(Index t) const {
  if (auto a = ScalarMemAccess(&pool_, t)) return *a;
  return {8, false};
}

// Keeps the rule that a scalar in RAX is extended to 64 bits as its type reads, which the 64-bit
// compares, divisions and right shifts depend on. For a signed byte, 127 + 1 leaves 128 in RAX,
// and the extension turns it into -128; for an unsigned byte, 255 + 1 leaves 256, which becomes 0.
void Walker::narrow(Index t) {
  MemAccess a = access(t);
  if (a.Width >= 8) return;
  emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = a.Width, .Signed = a.Signed});
}

// Past the limit the size is replaced by 8 and only the flag is raised, so selection can go on
// with offsets that fit in 32 bits. The code made after that is meaningless; Run and RunEntry drop
// it when they find tooLarge_ set.
int32_t Walker::bytes(Index t) {
  uint32_t n = size(t);
  if (n > kMaxFrame) {
    tooLarge_ = true;
    return 8;
  }
  return static_cast<int32_t>(n);
}

// Selection recurses along the tree, so deep nesting is caught here and continued on another
// stack. A root statement makes its ID current while it is selected. The outer ID comes back
// afterwards, so that code of the enclosing statement emitted after a nested one is attributed
// correctly. A node that is no root keeps the ID of the statement around it.
support::Error Walker::stmt(const lir::Node* node) {
  if (node == nullptr) return fail("missing node");
  if (support::NearStackEnd()) [[unlikely]] return stmtOnFreshStack(node);
  auto root = rootIDs_.find(node);
  if (root == rootIDs_.end()) return stmtIn(node);
  InstID outer = curRoot_;
  curRoot_ = root->second;
  support::Error err = stmtIn(node);
  curRoot_ = outer;
  return err;
}

support::Error Walker::stmtOnFreshStack(const lir::Node* node) {
  support::Error result;
  // The fresh stack is far from its end: stmt goes straight on there.
  auto work = [&] { result = stmt(node); };
  if (!support::RunOnFreshStack(work)) return fail("no thread for a deeply nested statement");
  return result;
}

support::Error Walker::stmtIn(const lir::Node* node) {
  switch (node->Kind) {
    case lir::NodeKind::Block: {
      auto* b = node->As<lir::Block>();
      return block(*b, false);
    }
    case lir::NodeKind::Loop: {
      auto* l = node->As<lir::Loop>();
      // The vector loop is emitted before the scalar loop's label, so it runs once on entry, and
      // the branches back reach only the scalar loop. That loop reads the induction from its slot
      // and goes on from where the vectors stopped.
      if (auto plan = vecPlans_.find(l); plan != vecPlans_.end()) {
        if (auto err = EmitVecPreamble(*this, *plan->second)) return err;
      }
      if (options_.Prefetch) emitLoopPrefetch(*l);
      int64_t top = newLabel();
      label(top);
      // A loop's label stands for its top, so a branch to it starts the next iteration. No jump
      // back is added after the body: control that reaches the body's end leaves the loop.
      labels_[l->Label] = top;
      if (auto err = stmt(l->Body)) return err;
      // The label is visible only inside the body. Once it is erased, a branch from outside is
      // reported as an unknown label instead of jumping into a finished loop.
      labels_.erase(l->Label);
      return {};
    }
    case lir::NodeKind::Br: {
      auto target = lookupLabel(node->As<lir::Br>()->Label);
      if (!target) return target.error();
      jmp(*target);
      return {};
    }
    case lir::NodeKind::BrIf: {
      auto* b = node->As<lir::BrIf>();
      auto target = lookupLabel(b->Label);
      if (!target) return target.error();
      return branchIf(b->Cond, *target);
    }
    case lir::NodeKind::If: return ifNode(*node->As<lir::If>(), false);
    case lir::NodeKind::Switch: return switchNode(*node->As<lir::Switch>());
    case lir::NodeKind::Return: return returnNode(*node->As<lir::Return>());
    case lir::NodeKind::Panic: return panicStmt(*node->As<lir::Panic>());
    case lir::NodeKind::DeferRegister: return deferRegister(*node->As<lir::DeferRegister>());
    case lir::NodeKind::DeferRunAll: return runDefers(false);
    case lir::NodeKind::Recover: return recoverNode(*node->As<lir::Recover>());
    case lir::NodeKind::Let: {
      auto* l = node->As<lir::Let>();
      return setSlot(l->Slot, l->Init);
    }
    case lir::NodeKind::Set: {
      auto* s = node->As<lir::Set>();
      return setSlot(s->Slot, s->Value);
    }
    // An expression in statement position is selected for its effects, and whatever it leaves in
    // the registers is ignored.
    default: {
      auto v = expr(node);
      return v ? Error() : v.error();
    }
  }
}

// Also records that the label is used, by its code label rather than its LIR label. blockValue
// reads that to decide whether its end label is needed, so branches have to be resolved through
// here.
support::Result<int64_t> Walker::lookupLabel(lir::LabelID l) {
  auto it = labels_.find(l);
  if (it == labels_.end()) return fail("branch to unknown label " + std::to_string(l));
  branched_.insert(it->second);
  return it->second;
}

// A block's label stands for its end, so a branch to it leaves the block. With `value` set, the
// last statement is selected as an expression and its result becomes the block's; an empty block
// gives None.
support::Result<Val> Walker::blockValue(const lir::Block& b, bool value) {
  int64_t end = newLabel();
  labels_[b.Label] = end;
  Val v = Val::None;
  for (size_t i = 0; i < b.Stmts.size(); i++) {
    // The early exit was already emitted in the prologue by emitEarlyExit. Selecting it again here
    // would run its test twice.
    if (b.Stmts[i] == earlyIf_) continue;
    if (value && i + 1 == b.Stmts.size()) {
      auto got = expr(b.Stmts[i]);
      if (!got) return got;
      v = *got;
    } else if (auto err = stmt(b.Stmts[i])) {
      return err;
    }
  }
  labels_.erase(b.Label);
  // A block that no branch leaves needs no label at its end.
  if (branched_.contains(end)) label(end);
  return v;
}

support::Error Walker::block(const lir::Block& b, bool value) {
  auto v = blockValue(b, value);
  return v ? Error() : v.error();
}

// Sets the flags for a condition and gives the condition code that means true, or gives nothing
// when the condition has no such form. In the latter case no code has been emitted, so the caller
// is free to evaluate the condition as an ordinary value.
support::Result<std::optional<uint8_t>> Walker::condFlags(const lir::Node* cond) {
  if (auto* u = cond->As<lir::UnOp>(); u != nullptr && u->Op == lir::OpKind::Not) {
    auto* p = pool_.GetIf<intern::PrimitiveType>(u->Operand->Type());
    if (p == nullptr || p->Kind != intern::PrimKind::Bool) return std::optional<uint8_t>{};
    auto inner = condFlags(u->Operand);
    if (!inner) return inner;
    // On x86 a condition and its opposite differ in the lowest bit of their code, equal being 4
    // and not-equal 5, so flipping that bit negates the test without another instruction.
    if (*inner) return std::optional<uint8_t>{static_cast<uint8_t>(**inner ^ 1)};
    auto v = expr(u->Operand);
    if (!v) return v.error();
    testRAX();
    // The operand is a plain Bool value here, so its negation holds exactly when the test finds
    // zero.
    return std::optional<uint8_t>{CCEqual};
  }
  auto* b = cond->As<lir::BinOp>();
  if (b == nullptr || !isCompare(b->Op)) return std::optional<uint8_t>{};
  Index lt = b->L->Type();
  if (isFloat(lt) || (!isScalarInt(lt) && !isPointer(lt) && !isBoolOrEnum(lt))) return std::optional<uint8_t>{};
  // A constant that fits an immediate is compared with the left value
  // where it stands: in its register home, or in RAX.
  if (auto imm = immediateOperand(*b)) {
    int home = registerHomeOf(b->L);
    if (home < 0) {
      auto lv = expr(b->L);
      if (!lv) return lv.error();
      if (*lv != Val::Scalar) return fail(std::string(lir::String(b->Op)) + " of aggregates");
      home = RAX;
    }
    // All compares are 64 bits wide whatever the type. That is right because values in RAX and in
    // the homes that registerHomeOf gives are already extended as their type reads.
    emit({.Kind = K::Cmp, .DstReg = static_cast<GPReg>(home), .HasImm = true, .Imm = *imm, .Width = 8});
    return std::optional<uint8_t>{compareCC(b->Op, isSigned(lt))};
  }
  if (auto err = operands(*b)) return err;
  emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
  return std::optional<uint8_t>{compareCC(b->Op, isSigned(lt))};
}

bool Walker::isBoolOrEnum(Index t) const {
  if (auto* p = pool_.GetIf<intern::PrimitiveType>(t)) return p->Kind == intern::PrimKind::Bool;
  auto* e = pool_.GetIf<intern::EnumType>(t);
  return e != nullptr && !intern::EnumHasPayload(*e);
}

bool Walker::isCompare(lir::OpKind o) {
  using O = lir::OpKind;
  return o == O::Eq || o == O::Ne || o == O::Lt || o == O::Le || o == O::Gt || o == O::Ge;
}

// Signedness picks between two families of codes. With all 64 bits set on the left and 1 on the
// right, the signed reading is -1 < 1 and the unsigned one is the largest value, so Lt holds under
// CCLess and fails under CCBelow. Callers pass comparisons only: anything not listed is taken for
// Ge.
uint8_t Walker::compareCC(lir::OpKind o, bool sign) {
  using O = lir::OpKind;
  switch (o) {
    case O::Eq: return CCEqual;
    case O::Ne: return CCNotEqual;
    case O::Lt: return sign ? CCLess : CCBelow;
    case O::Le: return sign ? CCLessEqual : CCBelowEqual;
    case O::Gt: return sign ? CCGreater : CCAbove;
    default: return sign ? CCGreaterEqual : CCAboveEqual;
  }
}

// Three outcomes: true, false, or no value when the node is not a Bool constant. branchOn compares
// against both constants, so "not constant" must stay distinct from false.
std::optional<bool> Walker::boolConstant(const lir::Node* n) const {
  auto* c = n->As<lir::Const>();
  auto* p = c != nullptr ? pool_.GetIf<intern::PrimitiveType>(c->Type()) : nullptr;
  if (p == nullptr || p->Kind != intern::PrimKind::Bool) return std::nullopt;
  auto bits = ConstIntBits(pool_, *c);
  if (!bits) return std::nullopt;
  return *bits != 0;
}

// Jumps to `target` when the condition equals `when`, and falls through otherwise. Nested
// conditions recurse, so a chain such as `a && b && c` becomes a row of tests and jumps with no 0
// or 1 built in RAX.
support::Error Walker::branchOn(const lir::Node* cond, int64_t target, bool when) {
  // `a || b` (if a { true } else { b }) and `a && b` (if a { b } else
  // { false }) as a condition: a branch on each operand in turn, without
  // the value of the whole.
  if (auto* i = cond->As<lir::If>(); i != nullptr && i->Else != nullptr) {
    std::optional<bool> then = boolConstant(i->Then), otherwise = boolConstant(i->Else);
    bool any = then == std::optional<bool>{true}, all = otherwise == std::optional<bool>{false};
    if (any || all) {
      const lir::Node* rest = any ? i->Else : i->Then;
      // Whether the first operand alone decides: true for `||`, false for `&&`.
      if (when == any) {
        // The outcome that the first operand can decide alone is the one being branched on, so
        // both operands jump to the same place. For `a && b` with when = false: jump if a is
        // false, then jump if b is false, else fall through.
        if (auto err = branchOn(i->Cond, target, when)) return err;
        return branchOn(rest, target, when);
      }
      // Here the first operand can only rule the jump out. For `a && b` with when = true: if a is
      // false, go to skip; if b is true, go to target; then skip. The second operand is thus
      // evaluated only when the first leaves the question open.
      int64_t skip = newLabel();
      if (auto err = branchOn(i->Cond, skip, any)) return err;
      if (auto err = branchOn(rest, target, when)) return err;
      label(skip);
      return {};
    }
  }
  auto cc = condFlags(cond);
  if (!cc) return cc.error();
  if (*cc) {
    jcc(when ? **cc : static_cast<uint8_t>(**cc ^ 1), target);
    return {};
  }
  auto v = expr(cond);
  if (!v) return v.error();
  testRAX();
  jcc(when ? CCNotEqual : CCEqual, target);
  return {};
}

// Leaves the left operand in RAX and the right one in RCX, except in the swappable case, where
// they change places and the operation must not care. Both are scalars extended as their types
// read, apart from operands that lowBitsOnly lets through unextended.
support::Error Walker::operands(const lir::BinOp& b) {
  if (swappable(b)) {
    auto rv = expr(b.R);
    if (!rv) return rv.error();
    if (*rv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
    // The result needs no check: swappable has already seen that b.L is a simple operand, which is
    // what simpleInto accepts.
    simpleInto(RCX, b.L);
    return {};
  }
  auto lv = expr(b.L);
  if (!lv) return lv.error();
  if (*lv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
  if (simpleInto(RCX, b.R)) return {};
  // Evaluating the right side may use any scratch register or make a call, so the left value waits
  // in the frame. The right value is moved to RCX before the left is loaded back, as both pass
  // through RAX.
  int32_t left = spillTemp();
  store(left, RAX, 8);
  auto rv = expr(b.R);
  if (!rv) return rv.error();
  if (*rv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
  mov(RCX, RAX);
  load(RAX, left, 8, false);
  return {};
}

// Whether the right side may be computed first and the simple left one read after it, which saves
// a spill. That needs an operation whose operands commute and a right side that writes nothing. In
// `x + f()` the call could change x, and reading x late would give the new value, so it is
// refused.
bool Walker::swappable(const lir::BinOp& b) const {
  using O = lir::OpKind;
  if (!options_.Lean) return false;
  if (b.Op != O::Add && b.Op != O::Mul && b.Op != O::And && b.Op != O::Or && b.Op != O::Xor && b.Op != O::Eq &&
      b.Op != O::Ne) {
    return false;
  }
  if (!simpleOperand(b.L) || simpleOperand(b.R)) return false;
  int budget = 64;
  return !mayWrite(b.R, budget);
}

// Answers true when in doubt. The budget is shared by the whole walk, so a right side of more than
// 64 nodes counts as writing. This keeps the cost of asking at every nested operation bounded, and
// a wrong true costs only a spill.
bool Walker::mayWrite(const lir::Node* n, int& budget) {
  if (--budget < 0) return true;
  switch (n->Kind) {
    case lir::NodeKind::Call: case lir::NodeKind::CallIndirect: case lir::NodeKind::Intrinsic:
    case lir::NodeKind::Let: case lir::NodeKind::Set: case lir::NodeKind::Store:
    case lir::NodeKind::FieldSet: case lir::NodeKind::GlobalSet: case lir::NodeKind::Recover:
    case lir::NodeKind::DeferRegister: case lir::NodeKind::DeferRunAll:
      return true;
    default:
      break;
  }
  bool writes = false;
  lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) { writes = writes || mayWrite(c, budget); });
  return writes;
}

// The same tests as simpleInto, but without emitting. The two must agree: operands() and
// callCommon() rely on a yes here, or on a similar check, before they call simpleInto.
bool Walker::simpleOperand(const lir::Node* n) const {
  if (auto* c = n->As<lir::Const>()) {
    return (isScalarInt(c->Type()) || isBoolOrEnum(c->Type())) && static_cast<bool>(ConstIntBits(pool_, *c));
  }
  if (auto* g = n->As<lir::Get>()) {
    if (g->Slot < 0 || static_cast<size_t>(g->Slot) >= homes_.size()) return false;
    auto v = travel(fn_.Slots[static_cast<size_t>(g->Slot)].Type);
    return v && *v == Val::Scalar;
  }
  return false;
}

// Loads a constant or a scalar slot into `r` without going through RAX, so a value waiting there
// survives. When it returns false nothing has been emitted, and the caller can take the general
// path.
bool Walker::simpleInto(GPReg r, const lir::Node* n) {
  if (auto* c = n->As<lir::Const>()) {
    if (!isScalarInt(c->Type()) && !isBoolOrEnum(c->Type())) return false;
    auto bits = ConstIntBits(pool_, *c);
    if (!bits) return false;
    movImm(r, narrowBits(c->Type(), *bits));
    return true;
  }
  if (auto* g = n->As<lir::Get>()) {
    if (g->Slot < 0 || static_cast<size_t>(g->Slot) >= homes_.size()) return false;
    Index t = fn_.Slots[static_cast<size_t>(g->Slot)].Type;
    auto v = travel(t);
    if (!v || *v != Val::Scalar) return false;
    MemAccess a = access(t);
    if (int home = regOf(g->Slot); home >= 0) {
      readHome(r, home, n, t);
    } else {
      load(r, homeOff(g->Slot), a.Width, a.Signed);
    }
    return true;
  }
  return false;
}

// Gives the register only if its full 64 bits can be read as the value. Accumulators are left out
// because their upper bits may be stale, and a 64-bit compare or address computation would see
// them.
int Walker::registerHomeOf(const lir::Node* n) const {
  auto* g = n->As<lir::Get>();
  if (g == nullptr || g->Slot < 0 || static_cast<size_t>(g->Slot) >= homes_.size()) return -1;
  auto v = travel(fn_.Slots[static_cast<size_t>(g->Slot)].Type);
  if (!v || *v != Val::Scalar || accumulator(g->Slot)) return -1;
  return regOf(g->Slot);
}

// The limits are those of a 32-bit immediate, which the machine sign-extends to 64 bits. An
// unsigned 32-bit constant 4294967295 is narrowed to that positive value, exceeds INT32_MAX and is
// refused; as an immediate it would be read as -1.
std::optional<int64_t> Walker::immediateOperand(const lir::BinOp& b) const {
  auto* c = b.R->As<lir::Const>();
  if (c == nullptr || !isScalarInt(c->Type()) || !isScalarInt(b.L->Type())) return std::nullopt;
  auto bits = ConstIntBits(pool_, *c);
  if (!bits) return std::nullopt;
  int64_t v = narrowBits(c->Type(), *bits);
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

// The compile-time counterpart of narrow(): constants get the same extension that computed values
// have. The bits 255 become -1 for a signed byte and stay 255 for an unsigned one.
int64_t Walker::narrowBits(Index t, int64_t bits) const {
  MemAccess a = access(t);
  switch (a.Width) {
    case 1: return a.Signed ? int64_t{static_cast<int8_t>(bits)} : int64_t{static_cast<uint8_t>(bits)};
    case 2: return a.Signed ? int64_t{static_cast<int16_t>(bits)} : int64_t{static_cast<uint16_t>(bits)};
    case 4: return a.Signed ? int64_t{static_cast<int32_t>(bits)} : int64_t{static_cast<uint32_t>(bits)};
    default: return bits;
  }
}

// Decides whether an arm may be moved behind the body. It must end in a Panic, looking through
// nested blocks to their last statement. Its branches must stay inside it, because labels_ no
// longer holds the enclosing blocks when cold code is emitted, and lookupLabel would fail.
bool Walker::coldArm(const lir::Node* arm) const {
  const lir::Node* last = arm;
  while (last != nullptr && last->Kind == lir::NodeKind::Block) {
    auto* b = last->As<lir::Block>();
    last = b->Stmts.empty() ? nullptr : b->Stmts.back();
  }
  if (last == nullptr || last->Kind != lir::NodeKind::Panic || last == earlyIf_) return false;
  // Every branch inside the arm stays inside it, and nothing in it
  // registers, runs or recovers defers.
  bool contained = true;
  absl::flat_hash_set<lir::LabelID> inside;
  // The labels are gathered in a walk of their own, so the branch check that follows compares
  // against the complete set.
  lir::Walk(const_cast<lir::Node*>(arm), [&](lir::Node* n) {
    switch (n->Kind) {
      case lir::NodeKind::Block: inside.insert(n->As<lir::Block>()->Label); break;
      case lir::NodeKind::Loop: inside.insert(n->As<lir::Loop>()->Label); break;
      case lir::NodeKind::Return:
      case lir::NodeKind::DeferRegister:
      case lir::NodeKind::DeferRunAll:
      case lir::NodeKind::Recover:
        contained = false;
        break;
      default: break;
    }
  });
  lir::Walk(const_cast<lir::Node*>(arm), [&](lir::Node* n) {
    if (auto* br = n->As<lir::Br>(); br != nullptr && !inside.contains(br->Label)) contained = false;
    if (auto* br = n->As<lir::BrIf>(); br != nullptr && !inside.contains(br->Label)) contained = false;
  });
  return contained;
}

support::Result<Val> Walker::ifValue(const lir::If& n, bool value) {
  if (value && n.Else == nullptr) return fail("If used as a value without Else");
  // A test whose arm only panics (a bounds check, an explicit panic) jumps
  // to the arm placed after the function's hot code, so the common path
  // falls through the test without a taken branch. The arm leaves the
  // function and never comes back; it runs in the state the test left.
  if (!value && n.Else == nullptr && !inDeferBody_ && !inPanicUnwind_ && !panicPath_ && deferBodyEnds_.empty() &&
      coldArm(n.Then)) {
    int64_t cold = newLabel();
    if (auto err = branchIf(n.Cond, cold)) return err;
    // Emission waits until after the body, when openSite_ and curRoot_ have moved on. Their values
    // at the test are kept and put back, so the arm's code is recorded under the right call site
    // and statement, and both are cleared after it.
    cold_.push_back([this, cold, arm = n.Then, open = openSite_, root = curRoot_] {
      // The captures are copied out first: the arm may add cold blocks,
      // which moves this one.
      const lir::Node* body = arm;
      uint32_t site = open;
      InstID at = root;
      label(cold);
      openSite_ = site;
      curRoot_ = at;
      if (auto err = stmt(body); err && !unwindError_) unwindError_ = err;
      openSite_ = 0;
      curRoot_ = 0;
    });
    return Val::None;
  }
  // The usual layout: the test jumps over the then-arm to elseL. Without an Else, both labels mark
  // the same spot. With a value, both arms leave it in the same registers, so nothing has to be
  // merged at the end.
  int64_t elseL = newLabel(), end = newLabel();
  if (auto err = branchUnless(n.Cond, elseL)) return err;
  Val v = Val::None;
  if (value) {
    auto got = expr(n.Then);
    if (!got) return got;
    v = *got;
  } else if (auto err = stmt(n.Then)) {
    return err;
  }
  jmp(end);
  label(elseL);
  if (n.Else != nullptr) {
    if (value) {
      auto got = expr(n.Else);
      if (!got) return got;
      // An arm that never ends (a panic, a branch away) leaves no value.
      if (v == Val::None) v = *got;
    } else if (auto err = stmt(n.Else)) {
      return err;
    }
  }
  label(end);
  return v;
}

support::Error Walker::ifNode(const lir::If& n, bool value) {
  auto v = ifValue(n, value);
  return v ? Error() : v.error();
}

support::Error Walker::switchNode(const lir::Switch& s) {
  auto v = switchValue(s, false);
  return v ? Error() : v.error();
}

// Emits a chain of equality tests, then the default, then the arm bodies. When no test matches,
// control falls into the default, and a switch without one jumps to the end. Tests run in the
// order of the arms, so a value listed twice goes to the first arm that names it.
support::Result<Val> Walker::switchValue(const lir::Switch& s, bool value) {
  Val result = Val::None;
  auto body = [&](const lir::Node* n) -> Error {
    if (!value) return stmt(n);
    auto got = expr(n);
    if (!got) return got.error();
    // The first body that yields a value fixes how the switch's result travels. Bodies that leave
    // the function or branch away yield None and do not count.
    if (result == Val::None) result = *got;
    return {};
  };
  auto v = expr(s.Subject);
  if (!v) return v.error();
  if (*v != Val::Scalar) return fail("Switch on an aggregate");
  // The subject is kept in the frame because its evaluation ends in RAX, which is loaded afresh
  // before each comparison.
  int32_t subject = temp(8);
  store(subject, RAX, 8);
  int64_t end = newLabel();
  std::vector<int64_t> arms;
  for (const lir::SwitchArm& arm : s.Arms) {
    int64_t at = newLabel();
    arms.push_back(at);
    for (Index value : arm.Values) {
      // Case values are bare interned values. Wrapping one in a constant of the subject's type
      // lets ConstIntBits read its bits as the subject would.
      lir::Const c;
      c.Meta.Ty = s.Subject->Type();
      c.Value = value;
      auto bits = ConstIntBits(pool_, c);
      if (!bits) return fail("Switch on a value that is not an integer");
      load(RAX, subject, 8, false);
      movImm(RCX, *bits);
      emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
      jcc(CCEqual, at);
    }
  }
  if (s.Default != nullptr) {
    if (auto err = body(s.Default)) return err;
  }
  jmp(end);
  for (size_t i = 0; i < s.Arms.size(); i++) {
    label(arms[i]);
    if (auto err = body(s.Arms[i].Body)) return err;
    jmp(end);
  }
  label(end);
  return result;
}

// A null value means a declaration without an initialiser, which sets the slot to zero. Otherwise
// the value is evaluated and put into the slot's register or frame home. A value that travels as
// None leaves the slot alone: its type holds nothing, or control never arrives here.
support::Error Walker::setSlot(lir::SlotID slot, const lir::Node* value) {
  if (slot < 0 || static_cast<size_t>(slot) >= homes_.size()) {
    return fail("slot " + std::to_string(slot) + " out of range");
  }
  int32_t off = homeOff(slot);
  Index t = fn_.Slots[static_cast<size_t>(slot)].Type;
  if (int home = regOf(slot); home >= 0) {
    if (value == nullptr) {
      movImm(static_cast<GPReg>(home), 0);
      return {};
    }
    // Marks this very node, so that an arithmetic operation at its top skips its final extension.
    // The mark is cleared right after, before an error can return, and lowBitsOnly compares node
    // addresses, so operations deeper in the tree do not take it for theirs.
    if (accumulator(slot)) intoAccumulator_ = value;
    auto v = expr(value);
    intoAccumulator_ = nullptr;
    if (!v) return v.error();
    if (*v == Val::None) return {};
    if (*v != Val::Scalar) return fail("a register slot set from a non-scalar value");
    if (accumulator(slot)) {
      // Only the low bits matter: every read that needs more extends.
      mov(static_cast<GPReg>(home), RAX);
      return {};
    }
    // A sum or product that never left the type, or a read of a slot of
    // the same type, left RAX extended as the type reads already.
    bool extended = exact_.contains(value);
    if (auto* g = value->As<lir::Get>(); g != nullptr && options_.Lean && g->Slot >= 0 &&
                                         static_cast<size_t>(g->Slot) < fn_.Slots.size()) {
      extended = fn_.Slots[static_cast<size_t>(g->Slot)].Type == t;
    }
    // The types must match too: a value extended as a signed 32-bit integer is not in the form
    // that an unsigned 32-bit slot requires.
    if (extended && value->Type() == t) {
      mov(static_cast<GPReg>(home), RAX);
    } else {
      writeHome(home, RAX, t);
    }
    return {};
  }
  if (value == nullptr) {
    if (!hasValue(t)) return {};
    // A slot declared without a value starts as zero bytes.
    int32_t n = std::max<int32_t>(8, Round(hasValue(t) ? bytes(t) : 8, 8));
    movImm(RAX, 0);
    // Zeroes whole eightbytes, at least one. A 20-byte value at offset 32 is rounded to 24 bytes
    // and cleared at offsets 32, 24 and 16, going up in memory.
    for (int32_t k = 0; k < n; k += 8) store(off - k, RAX, 8);
    return {};
  }
  // The callee gets the slot's own address as its result buffer, which saves a temporary and a
  // copy.
  if (auto* c = value->As<lir::Call>(); c != nullptr && resultInHome(slot, *c)) {
    CallSite site;
    site.Sym = c->Target;
    site.SretInto = off;
    auto v = callCommon(c->Args, c->Type(), site, c->Src(), c->CanPanic, c->ReadsFrame);
    return v ? Error() : v.error();
  }
  auto v = expr(value);
  if (!v) return v.error();
  if (*v == Val::None) return {};
  return storeAt(off, t, *v);
}

// The callee writes the slot piece by piece while it runs, so nobody may be able to look at it
// meanwhile. The slot's address must not have escaped, and the function must have no defers, which
// could run after the callee panicked halfway. The result must be memory-class and of exactly the
// slot's type.
bool Walker::resultInHome(lir::SlotID slot, const lir::Call& c) const {
  auto i = static_cast<size_t>(slot);
  if (!options_.Lean || c.CABI || c.Target.empty() || i >= uses_.Escapes.size() || uses_.Escapes[i]) return false;
  if (addrHome(slot) != 0 || fn_.DeferSites > 0 || fn_.HasLoopDefer) return false;
  Index t = fn_.Slots[i].Type;
  return c.Type() == t && hasValue(t) && Classify(&pool_, t).Travel == TravelClass::TravelMemory;
}

support::Error Walker::returnNode(const lir::Return& r) {
  if (inDeferBody_) return deferReturn(r);
  // A struct literal can be built field by field in the caller's buffer. The buffer's address is
  // then also what the function returns in RAX, taken from R10 if it is held there and from its
  // frame word otherwise.
  if (auto* m = r.Value != nullptr ? r.Value->As<lir::MakeStruct>() : nullptr; m != nullptr && buildsInResult(*m)) {
    if (auto err = makeStructVia(*m, sretOff_)) return err;
    if (heldSret_) {
      mov(RAX, R10);
    } else {
      load(RAX, sretOff_, 8, false);
    }
    emitEpilogue();
    return {};
  }
  if (r.Value != nullptr) {
    auto got = expr(r.Value);
    if (!got) return got.error();
    Val v = *got;
    Index t = r.Value->Type();
    if (deferCap_ > 0) {
      // The deferred bodies clobber every register: the value waits in
      // the result slot, where a body's own return may replace it.
      if (auto err = spillResult(t, v)) return err;
      if (auto err = runDefers(false)) return err;
      auto back = reloadResult();
      if (!back) return back.error();
      v = *back;
      // What comes back from the result slot has the function's result type, which need not be the
      // type of the returned expression.
      t = fn_.Result;
    }
    if (auto err = returnValue(t, v)) return err;
  } else {
    if (deferCap_ > 0) {
      if (auto err = runDefers(false)) return err;
    }
  }
  emitEpilogue();
  return {};
}

bool Walker::cAggregate(Index t) const {
  const intern::Value& v = pool_.Get(t);
  return std::holds_alternative<intern::StructType>(v) || std::holds_alternative<intern::CUnionType>(v) ||
         std::holds_alternative<intern::ArrayType>(v);
}

// Moves a value from the place where expr left it to the place where the caller looks for it.
// Scalars and pairs of generated functions are there already, in RAX and RDX.
support::Error Walker::returnValue(Index t, Val v) {
  if (options_.MainResult) {
    if (auto err = hostExitStatus(t, v)) return err;
  } else if (v == Val::Memory) {
    if (sretOff_ == 0) return fail("Return of a memory-class value without a result buffer");
    // The value is copied into the caller's buffer, whose address is
    // the result.
    load(RDX, sretOff_, 8, false);
    copyBlock(RDX, RAX, bytes(t));
    mov(RAX, RDX);
  } else if (v == Val::Scalar && isFloat(t)) {
    // Between nodes a float's bits are in RAX, but the calling convention returns it in xmm0.
    emit({.Kind = K::XmmFromGP, .DstReg = 0, .SrcReg = RAX});
  } else if (options_.CConvention && (v == Val::Pair || (v == Val::Scalar && cAggregate(t)))) {
    // A C caller reads each eightbyte of its class's register: an
    // aggregate of one eightbyte of floats (two f32, a union of floats)
    // leaves in xmm0, not in rax.
    if (auto err = placeCResult(t)) return err;
  } else if (v == Val::None && options_.Main) {
    // The C runtime takes main's return value as the exit status, so a main without a result has
    // to return a definite 0.
    movImm(RAX, 0);
  }
  return {};
}

support::Result<Val> Walker::exprOnFreshStack(const lir::Node* node) {
  std::optional<support::Result<Val>> result;
  auto work = [&] { result.emplace(expr(node)); };
  if (!support::RunOnFreshStack(work)) return fail("no thread for a deeply nested expression");
  return std::move(*result);
}

// Selects one expression and tells through Val where its value is; travel() has the meaning of
// each case. Nothing else is preserved: RCX, RDX and the other scratch registers may be
// overwritten, so a caller holding a value across this call has to put it in the frame first.
support::Result<Val> Walker::expr(const lir::Node* node) {
  if (node == nullptr) return fail("missing node");
  if (support::NearStackEnd()) [[unlikely]] return exprOnFreshStack(node);
  Index t = node->Type();
  switch (node->Kind) {
    case lir::NodeKind::Const: return constant(*node->As<lir::Const>());
    case lir::NodeKind::Get: {
      lir::SlotID s = node->As<lir::Get>()->Slot;
      if (s < 0 || static_cast<size_t>(s) >= homes_.size()) {
        return fail("slot " + std::to_string(s) + " out of range");
      }
      if (int home = regOf(s); home >= 0) {
        readHome(RAX, home, node, fn_.Slots[static_cast<size_t>(s)].Type);
        return travel(fn_.Slots[static_cast<size_t>(s)].Type);
      }
      // Such a slot keeps the address of its value in a frame word. The address itself is the
      // result, with no copy made, so it shows later changes to those bytes.
      if (int32_t at = addrHome(s); at != 0) {
        load(RAX, at, 8, false);
        return Val::Memory;
      }
      return loadAt(homeOff(s), fn_.Slots[static_cast<size_t>(s)].Type);
    }
    case lir::NodeKind::Block: return blockValue(*node->As<lir::Block>(), hasValue(t));
    case lir::NodeKind::If: return ifValue(*node->As<lir::If>(), hasValue(t));
    case lir::NodeKind::BinOp: return binary(*node->As<lir::BinOp>());
    case lir::NodeKind::UnOp: return unary(*node->As<lir::UnOp>());
    case lir::NodeKind::Cast: return cast(*node->As<lir::Cast>());
    case lir::NodeKind::MakeVariant: return makeVariant(*node->As<lir::MakeVariant>());
    case lir::NodeKind::Call: return call(*node->As<lir::Call>());
    case lir::NodeKind::CallIndirect: return callIndirect(*node->As<lir::CallIndirect>());
    case lir::NodeKind::MakeClosure: return makeClosure(*node->As<lir::MakeClosure>());
    case lir::NodeKind::WitnessRef:
      // The table of the witness's methods, which the object holds under
      // a name derived from them.
      leaSym(RAX, WitnessVtableSym(node->As<lir::WitnessRef>()->Methods));
      return Val::Scalar;
    case lir::NodeKind::Intrinsic: return intrinsic(*node->As<lir::Intrinsic>());
    case lir::NodeKind::UnionWrap: return unionWrap(*node->As<lir::UnionWrap>());
    case lir::NodeKind::UnionTag: return unionTag(*node->As<lir::UnionTag>());
    case lir::NodeKind::UnionPayload: return unionPayload(*node->As<lir::UnionPayload>());
    case lir::NodeKind::AddrOf: {
      if (auto err = placeAddress(node->As<lir::AddrOf>()->Place)) return err;
      return Val::Scalar;
    }
    case lir::NodeKind::Load: {
      if (auto err = pointerInto(node->As<lir::Load>()->Ptr)) return err;
      return loadVia(RAX, 0, t);
    }
    case lir::NodeKind::Store: {
      if (auto err = storeThrough(*node->As<lir::Store>())) return err;
      return Val::None;
    }
    case lir::NodeKind::PtrAdd: return ptrAdd(*node->As<lir::PtrAdd>());
    case lir::NodeKind::GlobalGet:
      // A module global is its data symbol, read where it lies.
      leaSym(RAX, node->As<lir::GlobalGet>()->Name);
      return loadVia(RAX, 0, t);
    case lir::NodeKind::GlobalSet: {
      auto* g = node->As<lir::GlobalSet>();
      auto v = expr(g->Value);
      if (!v) return v;
      // The address is formed after the value is computed, since evaluating the value may itself
      // use R10. RAX and RDX are taken by the value at this point.
      leaSym(R10, g->Name);
      if (auto err = storeVia(R10, 0, g->Value->Type(), *v)) return err;
      return Val::None;
    }
    case lir::NodeKind::MakeArray: return makeArray(*node->As<lir::MakeArray>());
    case lir::NodeKind::VariantTag: return variantTag(*node->As<lir::VariantTag>());
    case lir::NodeKind::VariantPayload: return variantPayload(*node->As<lir::VariantPayload>());
    case lir::NodeKind::MakeStruct: return makeStruct(*node->As<lir::MakeStruct>());
    case lir::NodeKind::FieldGet: return fieldGet(*node->As<lir::FieldGet>());
    case lir::NodeKind::FieldSet: {
      if (auto err = fieldSet(*node->As<lir::FieldSet>())) return err;
      return Val::None;
    }
    case lir::NodeKind::Switch: return switchValue(*node->As<lir::Switch>(), hasValue(t));
    // These can stand where an expression is expected, for example as the last node of an arm.
    // They are selected as statements and leave no value, which ifValue and switchValue allow for.
    case lir::NodeKind::Loop:
    case lir::NodeKind::Br:
    case lir::NodeKind::BrIf:
    case lir::NodeKind::Return:
    case lir::NodeKind::Let:
    case lir::NodeKind::Set: {
      if (auto err = stmt(node)) return err;
      return Val::None;
    }
    case lir::NodeKind::SizeOf:
      movImm(RAX, lp64::FieldByteSize(pool_, node->As<lir::SizeOf>()->Of));
      return Val::Scalar;
    case lir::NodeKind::AlignOf:
      movImm(RAX, lp64::AlignOf(pool_, node->As<lir::AlignOf>()->Of));
      return Val::Scalar;
    case lir::NodeKind::Reinterpret: return reinterpret(*node->As<lir::Reinterpret>());
    case lir::NodeKind::StructCopy: return structCopy(*node->As<lir::StructCopy>());
    default:
      return fail(std::string(lir::KindName(node->Kind)));
  }
}

// Keeps the bits and changes only how they travel. Equal travel needs no move, just a fresh
// extension for a scalar; memory to registers is a load through the address; registers to memory
// goes through a temporary.
support::Result<Val> Walker::reinterpret(const lir::Reinterpret& r) {
  Index t = r.Type();
  // An array stands for its first element's address.
  if (isPointer(t) && pool_.GetIf<intern::ArrayType>(r.Operand->Type()) != nullptr) {
    if (auto err = placeAddress(r.Operand)) return err;
    return Val::Scalar;
  }
  auto from = expr(r.Operand);
  if (!from) return from;
  auto to = travel(t);
  if (!to) return to;
  if (*from == *to) {
    if (*to == Val::Scalar) narrow(t);
    return to;
  }
  if (*from == Val::Memory) return loadVia(RAX, 0, t);
  if (*to == Val::Memory && *from != Val::None) {
    // At least 16 bytes, so that both words of a pair fit even when the target type is smaller.
    // RDX goes to off - 8, which is 8 bytes higher in memory, and the temporary's address becomes
    // the value.
    int32_t off = temp(std::max<int32_t>(16, bytes(t)));
    store(off, RAX, 8);
    if (*from == Val::Pair) store(off - 8, RDX, 8);
    leaFrame(RAX, off);
    return Val::Memory;
  }
  return fail("Reinterpret of " + intern::Format(pool_, r.Operand->Type()) + " as " + intern::Format(pool_, t));
}

// Builds a struct of another type from matching fields. The source is put in the frame first,
// because evaluating it may use any register. The temporary is cleared before the copy, so fields
// without a pair and the padding are zero.
support::Result<Val> Walker::structCopy(const lir::StructCopy& c) {
  Index t = c.Type();
  auto from = spill(c.From);
  if (!from) return from.error();
  int32_t n = bytes(t);
  int32_t off = temp(std::max<int32_t>(16, n));
  movImm(RAX, 0);
  for (int32_t k = 0; k < Round(n, 8); k += 8) store(off - k, RAX, 8);
  for (const lir::FieldPair& p : c.FieldMap) {
    lp64::FieldSlot dst = field(t, p.Dst), src = field(c.From->Type(), p.Src);
    if (!dst.Found || !src.Found) return fail("StructCopy field pair out of range");
    int32_t width = static_cast<int32_t>(lp64::FieldByteSize(pool_, dst.Type));
    int32_t k = 0;
    // Copies a field in falling chunk sizes, with k carried from one size to the next. A 13-byte
    // field takes 8 bytes at 0, 4 at 8 and 1 at 12, so no access reaches past the field into its
    // neighbour.
    for (int32_t w : {8, 4, 2, 1}) {
      for (; k + w <= width; k += w) {
        load(RCX, *from - static_cast<int32_t>(src.Offset) - k, static_cast<uint8_t>(w), false);
        store(off - static_cast<int32_t>(dst.Offset) - k, RCX, static_cast<uint8_t>(w));
      }
    }
  }
  return loadAt(off, t);
}

// Leaves the constant in the same form a computed value of its type has: a float as its bits in
// RAX, a string as address and byte count in RAX and RDX, an integer extended from its width.
support::Result<Val> Walker::constant(const lir::Const& c) {
  Index t = c.Type();
  if (!hasValue(t)) return Val::None;
  if (FloatBytes(&pool_, t) != 0) {
    auto bits = ConstFloatBits(pool_, c);
    if (!bits) return fail("float constant");
    movImm(RAX, *bits);
    return Val::Scalar;
  }
  auto v = travel(t);
  if (!v) return v;
  if (auto* str = pool_.GetIf<intern::StringValue>(c.Value); str != nullptr && *v == Val::Pair) {
    // A string is its bytes in read-only data and their count.
    emit({.Kind = K::LeaSym, .DstReg = RAX, .Sym = strs_.Intern(str->V)});
    movImm(RDX, static_cast<int64_t>(str->V.size()));
    return Val::Pair;
  }
  if (*v != Val::Scalar) return fail("aggregate constant");
  auto bits = ConstIntBits(pool_, c);
  if (!bits) return fail("constant " + intern::Format(pool_, c.Value));
  movImm(RAX, narrowBits(t, *bits));
  return Val::Scalar;
}

bool Walker::isSigned(Index t) const {
  auto* p = pool_.GetIf<intern::PrimitiveType>(t);
  if (p == nullptr) return access(t).Signed;
  return intern::IsSignedInt(p->Kind);
}

// Tells whether a division can go without the zero test. Non-constant divisors cannot. The 32-bit
// case is re-read as its type, so all ones is -1 when signed and 4294967295 when not. binaryOf
// handles a signed -1 on its own path whatever the answer here.
bool Walker::safeDivisor(const lir::Node* divisor, bool sign) const {
  auto* c = divisor->As<lir::Const>();
  if (c == nullptr) return false;
  auto bits = ConstIntBits(pool_, *c);
  if (!bits) return false;
  int64_t v = *bits;
  if (access(divisor->Type()).Width == 4) v = sign ? int64_t{static_cast<int32_t>(v)} : int64_t{static_cast<uint32_t>(v)};
  return v != 0 && !(sign && v == -1);
}

// Whether whoever reads this result looks only at its low bits: it goes directly into an
// accumulator, or it is a direct operand, of the same type, of an operation that asked for no
// more. Comparing node addresses limits the permission to that one level of the tree.
bool Walker::lowBitsOnly(const lir::BinOp& b) const {
  if (&b == intoAccumulator_) return true;
  const lir::BinOp* p = lowOperandsOf_;
  return p != nullptr && (p->L == &b || p->R == &b) && p->Type() == b.Type();
}

// Decides if a result needs extending after the operation. It does not when only its low bits are
// read, or when exact_ says the value cannot leave its type. Operations in RawOperations are the
// exception: they are extended even if they are exact.
bool Walker::extendsResult(const lir::BinOp& b) const {
  if (lowBitsOnly(b)) return false;
  return !exact_.contains(&b) || wrapping_.RawOperations.contains(&b);
}

// In `(a + b) + c` of 32-bit integers the low 32 bits of the sum do not depend on the upper bits
// of a + b, so the inner extension is skipped and the outer one repairs the result. Under a
// division or a comparison, which read the full register, lowOperandsOf_ is null and the operands
// are extended.
support::Result<Val> Walker::binary(const lir::BinOp& b) {
  using O = lir::OpKind;
  // The operands of a sum, difference, product or bitwise operation whose
  // value is extended from its width again, or whose low bits alone are
  // read, need only their own low bits right.
  const lir::BinOp* outer = lowOperandsOf_;
  bool wrapping = b.Op == O::Add || b.Op == O::Sub || b.Op == O::Mul || b.Op == O::And || b.Op == O::Or ||
                  b.Op == O::Xor;
  // Has to be computed before lowOperandsOf_ is replaced, as it asks what the enclosing operation
  // needs of this one. The old value is put back afterwards for that operation's other operand.
  bool extend = extendsResult(b);
  bool lowOperands = wrapping && isScalarInt(b.Type()) && b.L->Type() == b.Type() && b.R->Type() == b.Type() &&
                     (extend || lowBitsOnly(b));
  lowOperandsOf_ = lowOperands ? &b : nullptr;
  auto v = binaryOf(b, extend);
  lowOperandsOf_ = outer;
  return v;
}

support::Result<Val> Walker::binaryOf(const lir::BinOp& b, bool extend) {
  Index lt = b.L->Type();
  if (isFloat(lt)) return floatBinary(b);
  using O = lir::OpKind;
  // Adding or subtracting a constant that a 32-bit immediate holds needs
  // no register for it.
  if (auto imm = immediateOperand(b); imm && (b.Op == O::Add || b.Op == O::Sub)) {
    auto lv = expr(b.L);
    if (!lv) return lv;
    if (*lv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
    binImm(b.Op, RAX, *imm);
    if (extend) narrow(b.Type());
    return Val::Scalar;
  }
  // The left operand waits in a temporary, not on the machine stack, so
  // a call in the right one finds the stack as the frame left it.
  if (auto err = operands(b)) return err;
  bool sign = isSigned(lt);
  switch (b.Op) {
    case O::Add:
    case O::Sub:
    case O::Mul:
    case O::And:
    case O::Or:
    case O::Xor:
      bin(b.Op, RAX, RCX);
      if (extend) narrow(b.Type());
      return Val::Scalar;
    case O::Shl:
    case O::Shr: {
      // The count is taken modulo the operand's width, at least 32 bits.
      movImm(RDX, access(lt).Width == 8 ? 63 : 31);
      bin(O::And, RCX, RDX);
      emit({.Kind = K::Bin, .DstReg = RAX, .Width = 8, .BinOp = b.Op, .Signed = sign});
      narrow(b.Type());
      return Val::Scalar;
    }
    case O::Div:
    case O::Rem: {
      // The smallest integer divided by -1 is itself, its remainder 0,
      // where the machine division would trap.
      int64_t normal = newLabel(), done = newLabel();
      // A zero divisor panics; selected alone, without its program, the
      // function has no panic machinery to call.
      if (options_.Program != nullptr && !safeDivisor(b.R, sign)) {
        if (!panics()) return fail("division in a program without the panic machinery");
        testReg(RCX);
        jcc(CCEqual, coldRaise(native::kDivideByZero));
      }
      // Dividing the smallest 64-bit integer by -1 overflows, and the processor raises a fault. A
      // divisor of -1 therefore negates instead, or gives 0 for a remainder. A narrower type works
      // too: the smallest 32-bit value negates to 2147483648, which narrow() below turns back into
      // itself.
      if (sign) {
        emit({.Kind = K::Cmp, .DstReg = RCX, .HasImm = true, .Imm = -1, .Width = 8});
        jcc(CCNotEqual, normal);
        if (b.Op == O::Div) {
          emit({.Kind = K::Unary, .DstReg = RAX, .Width = 8, .BinOp = O::Neg});
        } else {
          movImm(RAX, 0);
        }
        jmp(done);
        label(normal);
        // The machine divides the 128-bit value in RDX:RAX, so RDX must hold the dividend's sign
        // for a signed division and zero for an unsigned one. The quotient comes out in RAX and
        // the remainder in RDX.
        emit({.Kind = K::Cdq, .Width = 8});
      } else {
        movImm(RDX, 0);
      }
      emit({.Kind = K::Bin, .SrcReg = RCX, .Width = 8, .BinOp = b.Op, .Signed = sign});
      if (b.Op == O::Rem) mov(RAX, RDX);
      label(done);
      narrow(b.Type());
      return Val::Scalar;
    }
    case O::Eq:
    case O::Ne:
    case O::Lt:
    case O::Le:
    case O::Gt:
    case O::Ge: {
      uint8_t cc = 0;
      switch (b.Op) {
        case O::Eq: cc = CCEqual; break;
        case O::Ne: cc = CCNotEqual; break;
        case O::Lt: cc = sign ? CCLess : CCBelow; break;
        case O::Le: cc = sign ? CCLessEqual : CCBelowEqual; break;
        case O::Gt: cc = sign ? CCGreater : CCAbove; break;
        default: cc = sign ? CCGreaterEqual : CCAboveEqual; break;
      }
      emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
      // SetCC writes only the low byte, so the extension after it is needed to clear the rest of
      // RAX. A Bool is 0 or 1 in the whole register, and the negation in unary(), which flips bit
      // 0, depends on that.
      emit({.Kind = K::SetCC, .DstReg = RAX, .CC = cc});
      emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
      return Val::Scalar;
    }
    default:
      return fail("binary " + std::string(lir::String(b.Op)));
  }
}

support::Result<Val> Walker::unary(const lir::UnOp& u) {
  Index t = u.Operand->Type();
  if (isFloat(t) && u.Op != lir::OpKind::Neg) return fail("float " + std::string(lir::String(u.Op)));
  auto v = expr(u.Operand);
  if (!v) return v;
  if (isFloat(t)) {
    // The sign bit flips.
    movImm(RCX, floatWidth(t) == 4 ? int64_t{0x80000000} : INT64_MIN);
    bin(lir::OpKind::Xor, RAX, RCX);
    return Val::Scalar;
  }
  if (*v != Val::Scalar) return fail(std::string(lir::String(u.Op)) + " of an aggregate");
  if (u.Op == lir::OpKind::Neg) {
    emit({.Kind = K::Unary, .DstReg = RAX, .Width = 8, .BinOp = lir::OpKind::Neg});
  } else if (u.Op == lir::OpKind::Not) {
    auto* p = pool_.GetIf<intern::PrimitiveType>(t);
    if (p != nullptr && p->Kind == intern::PrimKind::Bool) {
      movImm(RCX, 1);
      bin(lir::OpKind::Xor, RAX, RCX);
      return Val::Scalar;
    }
    emit({.Kind = K::Unary, .DstReg = RAX, .Width = 8, .BinOp = lir::OpKind::Xor});
  } else {
    return fail("unary " + std::string(lir::String(u.Op)));
  }
  // Both operations work on 64 bits and can leave the type. The complement of an unsigned byte 0
  // has all 64 bits set and has to become 255; negating a signed byte -128 gives 128 and has to
  // wrap to -128.
  narrow(u.Type());
  return Val::Scalar;
}

support::Result<Val> Walker::cast(const lir::Cast& c) {
  Index from = c.Operand->Type(), to = c.Type();
  if (isFloat(from) || isFloat(to)) {
    auto v = expr(c.Operand);
    if (!v) return v;
    if (*v != Val::Scalar) return fail("float cast of an aggregate");
    if (isFloat(from) && isFloat(to)) {
      uint8_t fw = floatWidth(from), tw = floatWidth(to);
      if (fw == tw) return Val::Scalar;
      xmmFromRAX(0);
      emit({.Kind = fw == 4 ? K::FloatWiden : K::FloatNarrow, .DstReg = 0, .SrcReg = 0});
      floatResult(tw);
      return Val::Scalar;
    }
    if (isFloat(from)) {
      if (auto err = floatToInt(floatWidth(from), to)) return err;
      return Val::Scalar;
    }
    if (!isScalarInt(from)) return fail("float cast from " + intern::Format(pool_, from));
    intToFloat(from, floatWidth(to));
    return Val::Scalar;
  }
  auto v = expr(c.Operand);
  if (!v) return v;
  auto toTravel = travel(to);
  if (*v != Val::Scalar || !toTravel || *toTravel != Val::Scalar) {
    return fail("Cast of an aggregate");
  }
  auto* p = pool_.GetIf<intern::PrimitiveType>(to);
  if (p != nullptr && p->Kind == intern::PrimKind::Bool) {
    // Any non-zero value is true, and true is 1.
    testRAX();
    emit({.Kind = K::SetCC, .DstReg = RAX, .CC = CCNotEqual});
    emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
    return Val::Scalar;
  }
  // Extends as the target reads. Casting 300 to an unsigned byte gives 44. Widening to 64 bits
  // emits nothing, since the operand is already extended as its own type reads.
  narrow(to);
  return Val::Scalar;
}

support::Result<Val> Walker::call(const lir::Call& c) {
  CallSite site;
  site.Sym = c.Target;
  site.CABI = c.CABI;
  return callCommon(c.Args, c.Type(), site, c.Src(), c.CanPanic, c.ReadsFrame);
}

// True for a direct call of a function of this program that has a body and is no adapter. Callers
// use it to choose the short form of the call record and to allow the argument shortcuts, so it
// must not say yes for code that comes from elsewhere.
bool Walker::calleeTestsDepth(const CallSite& cs) const {
  if (cs.Indirect || cs.CABI || options_.Program == nullptr) return false;
  const lir::Function* f = options_.Program->Find(cs.Sym);
  return f != nullptr && f->Body != nullptr && f->Kind != lir::FunctionKind::Adapter;
}

// For a function that calls itself, repeats the early-exit test in front of the call, so a call
// that would return at once is not made. It applies only if the arguments sit in exactly the
// registers the test reads. Gives the label that the skipped path jumps to, which the caller
// places after the call, or 0 if nothing was emitted.
support::Result<int64_t> Walker::inlineEarlyExit(const CallSite& cs, const MarshalPlan& plan) {
  if (!frameless_ || earlyIf_ == nullptr || cs.Indirect || cs.CABI || plan.Sret) return int64_t{0};
  if (plan.Params.size() != earlyRegs_.size()) return int64_t{0};
  for (size_t j = 0; j < plan.Params.size(); j++) {
    if (plan.Params[j].size() != 1 || plan.Params[j][0].Stack ||
        gpRegByName(plan.Params[j][0].Reg) != earlyRegs_[j]) {
      return int64_t{0};
    }
  }
  const lir::Function* callee = options_.Program != nullptr ? options_.Program->Find(cs.Sym) : nullptr;
  if (callee == nullptr || callee->Body != self()) return int64_t{0};
  int64_t done = newLabel();
  auto call = emitEarlyExit(done);
  if (!call) return call;
  label(*call);
  return done;
}

// Turns `n - 1` with n in a register into a single `lea reg, [n - 1]`. The sum is not extended to
// its type, so it is restricted to callees of this program. INT32_MIN is refused because, negated
// for a subtraction, it would be 2147483648, which does not fit the displacement.
bool Walker::leaArg(const lir::Node* a, GPReg reg, const CallSite& cs) {
  auto* b = a->As<lir::BinOp>();
  if (b == nullptr || (b->Op != lir::OpKind::Add && b->Op != lir::OpKind::Sub) || !calleeTestsDepth(cs)) return false;
  if (!isScalarInt(b->Type()) || !isScalarInt(b->L->Type())) return false;
  int home = registerHomeOf(b->L);
  auto imm = immediateOperand(*b);
  if (home < 0 || !imm || *imm == 0 || *imm == INT32_MIN) return false;
  int64_t delta = b->Op == lir::OpKind::Sub ? -*imm : *imm;
  emit({.Kind = K::Lea, .DstReg = reg, .SrcReg = static_cast<GPReg>(home), .Width = 8, .Disp = static_cast<int32_t>(delta)});
  return true;
}

// Works in two phases. First the arguments are evaluated left to right, mostly into frame
// temporaries, because computing one may overwrite registers or make a call. Then they are moved
// to their final places with code that evaluates nothing. The arrays at, byAddress and addressIn
// are filled in step, one entry per argument, to tell the second phase where to look.
support::Result<Val> Walker::callCommon(const std::vector<lir::Node*>& argNodes, Index resultType, const CallSite& cs,
                                lir::NodeID src, bool canPanic, bool readsFrame) {
  std::vector<const lir::Node*> args;  // null: the hidden environment
  std::vector<Index> types;
  if (cs.EnvTemp != 0) {
    args.push_back(nullptr);
    types.push_back(cs.EnvType);
  }
  for (const lir::Node* a : argNodes) {
    args.push_back(a);
    types.push_back(a->Type());
  }
  MarshalPlan plan;
  if (cs.CABI) {
    auto planned = PlanCMarshal(pool_, types, resultType);
    if (!planned) return fail("C call of " + cs.Sym + ": " + planned.error().Message());
    plan = std::move(*planned);
  } else {
    plan = PlanMarshal(&pool_, types, resultType);
  }
  if (plan.Params.size() != args.size()) return fail("call plan arity");
  if (!cs.Indirect && options_.MayOverflow != nullptr && options_.MayOverflow->contains(cs.Sym)) canPanic = true;
  std::vector<int32_t> at;
  std::vector<bool> byAddress;
  std::vector<bool> addressIn;  // at[j] is a frame word holding the address
  // A constant, or a slot read with nothing but constants and slot reads
  // after it, goes straight into its register at the end.
  std::vector<bool> direct(args.size(), false);
  // Goes from last to first, since an argument may be delayed only if all those after it are. In
  // `g(x, f(), y, 3)` y and 3 are direct, but x is not: f() could change x before a delayed read.
  for (size_t j = args.size(); j-- > 0;) {
    const lir::Node* a = args[j];
    if (a == nullptr) continue;
    bool later = j + 1 == args.size() || direct[j + 1];
    bool oneReg = plan.Params[j].size() == 1 && !plan.Params[j][0].Stack && gpRegByName(plan.Params[j][0].Reg) >= 0;
    direct[j] = later && oneReg && (a->Kind == lir::NodeKind::Const || a->Kind == lir::NodeKind::Get) &&
                isScalarArg(a);
  }
  // The last computed argument, when only constants and slot reads follow
  // it and it travels as one word in a general register, goes from RAX
  // straight into that register: nothing between it and the call changes
  // the register (the call's record, set up in between, must emit no code).
  std::optional<token::Span> site = recordedSite(src, canPanic, readsFrame);
  bool quietSite = !site || (options_.Sites != nullptr && calleeTestsDepth(cs));
  size_t live = args.size();
  GPReg liveReg = RAX;
  bool livePlaced = false;
  // Steps back over the direct arguments at the end; the one before them is the candidate. In
  // `g(x, f(), y, 3)` that is f(), whose result moves from RAX to the second argument register.
  // Earlier arguments, here x, are in temporaries by then. C calls keep to the plain way.
  if (size_t j = args.size(); quietSite && !cs.CABI) {
    while (j > 0 && args[j - 1] != nullptr && direct[j - 1]) j--;
    if (j > 0 && args[j - 1] != nullptr && plan.Params[j - 1].size() == 1 && !plan.Params[j - 1][0].Stack) {
      int reg = gpRegByName(plan.Params[j - 1][0].Reg);
      auto v = travel(args[j - 1]->Type());
      if (reg >= 0 && v && *v == Val::Scalar && !isFloat(args[j - 1]->Type())) {
        live = j - 1;
        liveReg = static_cast<GPReg>(reg);
      }
    }
  }
  for (size_t j = 0; j < args.size(); j++) {
    const lir::Node* a = args[j];
    addressIn.push_back(false);
    if (a == nullptr) {
      at.push_back(cs.EnvTemp);
      byAddress.push_back(false);
      continue;
    }
    if (direct[j]) {
      // Only a placeholder that keeps the arrays aligned. Direct and live arguments have a general
      // register of their own, and the placement loops never read their offset.
      at.push_back(0);
      byAddress.push_back(false);
      continue;
    }
    if (j == live) {
      if (leaArg(a, liveReg, cs)) {
        livePlaced = true;
      } else {
        auto v = expr(a);
        if (!v) return v.error();
        if (*v != Val::Scalar) return fail("call argument that is no single word");
      }
      at.push_back(0);
      byAddress.push_back(false);
      continue;
    }
    if (auto place = argInPlace(args, j, cs)) {
      at.push_back(place->first);
      byAddress.push_back(true);
      addressIn.back() = place->second;
      continue;
    }
    // A memory argument of a generated function travels as the address
    // of a copy of its own; C takes the copy's bytes on the stack.
    auto off = spill(a);
    if (!off) return off.error();
    auto v = travel(a->Type());
    if (!v) return v;
    at.push_back(*off);
    byAddress.push_back(!cs.CABI && *v == Val::Memory);
  }
  // The call's record goes on only once its arguments are computed: a
  // panic inside an argument belongs to the caller's own frame.
  if (live < args.size() && !livePlaced) mov(liveReg, RAX);
  if (site) emitFramePush(*site, calleeTestsDepth(cs));
  int32_t result = 0;
  if (plan.Sret) result = cs.SretInto != 0 ? cs.SretInto : temp(std::max<int32_t>(8, bytes(resultType)));
  // Stack arguments are stored into an area at the bottom of the frame rather than pushed. The
  // frame reserves it once for the largest call, so RSP stays put between prologue and epilogue.
  outgoing_ = std::max(outgoing_, plan.StackBytes);
  // Stack words and vector registers first: they go through RAX.
  for (size_t j = 0; j < args.size(); j++) {
    for (const ArgPiece& p : plan.Params[j]) {
      // Eightbyte number Part lies 8 * Part bytes higher in memory, so its frame offset is
      // smaller: a pair spilled at 48 has its second word at 40.
      int32_t from = at[j] - static_cast<int32_t>(8 * p.Part);
      if (p.Stack || p.Reg.empty()) {
        if (addressIn[j]) {
          load(RAX, at[j], 8, false);
        } else if (byAddress[j]) {
          leaFrame(RAX, at[j]);
        } else {
          load(RAX, from, 8, false);
        }
        storeBase(RSP, p.StackOff, RAX, 8);
      } else if (p.Reg.starts_with("xmm")) {
        load(RAX, from, 8, false);
        emit({.Kind = K::XmmFromGP, .DstReg = static_cast<GPReg>(p.XmmIndex()), .SrcReg = RAX});
      }
    }
  }
  // General registers come last, because the loop before uses RAX as its carrier and an argument
  // register set earlier would have to survive it. Sources here are frame words, constants and
  // slot homes.
  for (size_t j = 0; j < args.size(); j++) {
    for (const ArgPiece& p : plan.Params[j]) {
      if (p.Stack || p.Reg.empty() || p.Reg.starts_with("xmm")) continue;
      int reg = gpRegByName(p.Reg);
      if (reg < 0) return fail("argument in register " + p.Reg);
      if (j == live) continue;
      if (direct[j]) {
        if (!simpleInto(static_cast<GPReg>(reg), args[j])) return fail("argument that is no constant or slot");
      } else if (addressIn[j]) {
        load(static_cast<GPReg>(reg), at[j], 8, false);
      } else if (byAddress[j]) {
        leaFrame(static_cast<GPReg>(reg), at[j]);
      } else {
        load(static_cast<GPReg>(reg), at[j] - static_cast<int32_t>(8 * p.Part), 8, false);
      }
    }
  }
  if (plan.Sret) leaFrame(RDI, result);
  // For variadic functions the C convention expects in AL the number of vector registers used. It
  // is set after the last use of RAX as scratch.
  if (cs.CABI) movImm(RAX, plan.VectorRegs);
  if (cs.Indirect) {
    // R11 carries no argument in the calling convention, so loading the code address this late
    // disturbs nothing already placed.
    load(R11, cs.CodeTemp, 8, false);
    bool marked = options_.Sites != nullptr;
    emit({.Kind = K::CallInd, .SrcReg = R11, .HasImm = marked, .Imm = marked ? siteMark() : 0});
  } else if (cs.CABI && cs.Sym == native::kWasiFdWrite && options_.Program != nullptr &&
             native::WasiImport(*options_.Program, native::kWasiFdWrite)) {
    // The system interface's write goes to the module's own version over
    // the C library's write.
    callSym(std::string(native::kWasiFdWriteSymbol), false);
  } else {
    // The repeated test reads the argument registers, so it has to come after they are loaded and
    // directly before the call. Its exit meets the normal return at the label below with the
    // result in the same place.
    auto done = inlineEarlyExit(cs, plan);
    if (!done) return done.error();
    callSym(cs.CABI ? std::string_view(cs.Sym) : native::FunctionSymbol(cs.Sym), cs.CABI);
    if (*done != 0) label(*done);
  }
  auto v = travel(resultType);
  if (!v) return v;
  if (plan.Sret) {
    leaFrame(RAX, result);
  } else if (!plan.Result.empty()) {
    if (auto err = gatherResult(plan.Result, resultType, *v, cs.CABI)) return err;
  }
  // The record comes off before the panic check, so that leaving through the check finds the frame
  // count as it was before the call. The result is in RAX and RDX by now, and both steps have to
  // leave it there.
  if (site) emitFramePop();
  if ((canPanic || readsFrame) && panics()) emitPanicCheck();
  return v;
}

// Finds out whether a struct or tuple slot can be passed by its own address instead of the address
// of a copy. Gives a frame offset and whether the word there holds the address (true) or the value
// itself starts there (false). A C export is refused as callee, and so is a slot that escapes or
// that a later argument writes, since the callee must see the value as it was when this argument
// was evaluated.
std::optional<std::pair<int32_t, bool>> Walker::argInPlace(const std::vector<const lir::Node*>& args, size_t j,
                                                   const CallSite& cs) const {
  if (!options_.Lean || cs.CABI || cs.Indirect || cs.EnvTemp != 0 || options_.Program == nullptr) return std::nullopt;
  auto* get = args[j]->As<lir::Get>();
  if (get == nullptr || get->Slot < 0 || static_cast<size_t>(get->Slot) >= homes_.size() || regOf(get->Slot) >= 0) {
    return std::nullopt;
  }
  auto s = static_cast<size_t>(get->Slot);
  Index t = fn_.Slots[s].Type;
  if (pool_.GetIf<intern::StructType>(t) == nullptr && pool_.GetIf<intern::TupleType>(t) == nullptr) return std::nullopt;
  if (Classify(&pool_, t).Travel != TravelClass::TravelMemory) return std::nullopt;
  const lir::Function* callee = options_.Program->Find(cs.Sym);
  if (callee == nullptr || callee->Body == nullptr) return std::nullopt;
  const std::vector<std::string>& exports = options_.Program->CExports;
  if (std::find(exports.begin(), exports.end(), cs.Sym) != exports.end()) return std::nullopt;
  if (int32_t word = addrHome(get->Slot); word > 0) return std::pair{word, true};
  if (addrHome(get->Slot) != 0 || s >= uses_.Escapes.size() || uses_.Escapes[s]) return std::nullopt;
  for (size_t k = j + 1; k < args.size(); k++) {
    if (args[k] != nullptr && WritesSlot(args[k], get->Slot)) return std::nullopt;
  }
  int32_t home = homeOff(get->Slot);
  // In `s = f(s)` with the result built in s, the callee would write its result over the argument
  // it is still reading. That is accepted only if ResultMayShareParam approves the callee's body.
  if (cs.SretInto == home && !ResultMayShareParam(pool_, *callee->Body)) return std::nullopt;
  return std::pair{home, false};
}

// Intrinsics are recognised by name; an unknown one is an error rather than a call. Those about
// arguments and frames read symbols that the entry function sets up.
support::Result<Val> Walker::intrinsic(const lir::Intrinsic& n) {
  std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(n.Name);
  if (kind == lir::IntrinsicKind::ArgData) {
    leaSym(RCX, std::string(native::kArgv));
    loadBase(RAX, RCX, 0, 8, false);
    loadBase(RAX, RAX, 8, 8, false);
    return Val::Scalar;
  }
  if (kind == lir::IntrinsicKind::ArgCount) {
    leaSym(RCX, std::string(native::kArgc));
    loadBase(RAX, RCX, 0, 4, false);
    // The program name is not counted: an argc of 3 gives 2. The arithmetic is 4 bytes wide, like
    // the C int it was loaded from.
    binImmW(lir::OpKind::Sub, RAX, 1, 4);
    return Val::Scalar;
  }
  if (kind == lir::IntrinsicKind::FrameBase) {
    if (!frames()) return fail("frameBase without frame records");
    leaSym(RCX, std::string(native::kFrameBaseBlock));
    loadBase(RAX, RCX, 0, 8, false);
    loadBase(RDX, RCX, 8, 8, false);
    return Val::Pair;
  }
  if (kind == lir::IntrinsicKind::FrameCount) {
    if (!frames()) {
      movImm(RAX, 0);
      return Val::Scalar;
    }
    leaSym(RCX, std::string(native::kFrameDepth));
    loadBase(RAX, RCX, 0, 4, false);
    return Val::Scalar;
  }
  if (kind == lir::IntrinsicKind::DirtyStackAlloc) {
    Index t = n.Type();
    if (!hasValue(t)) return Val::None;
    // The temporary is not cleared, unlike a slot declared without a value, so its first contents
    // are whatever the frame held there. It is one fixed place in the frame: a loop that comes by
    // again gets the same bytes.
    int32_t off = temp(std::max<int32_t>(16, bytes(t)));
    return loadAt(off, t);
  }
  return fail("intrinsic \"" + n.Name + "\"");
}

}  // namespace ryn::generator::x64
