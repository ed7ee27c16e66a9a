// Frames, stack homes, temporaries, labels, the early exit, the prologue and
// epilogue, and the binding of parameters. The frame size is known only after
// the body, so the prologue's reservation is patched at the end.
#include "generator/x64/walker.h"

namespace ryn::generator::x64 {

// Stamps the instruction with the current root and drops a full-width move of a register onto
// itself. A 4-byte self-move is kept, because on x64 it clears the upper half of the register.
void Walker::emit(MachInst m) {
  m.SrcRoot = curRoot_;
  if (m.Kind == K::Mov && !m.HasImm && m.StackOff == 0 && m.Scale == 0 && m.DstReg == m.SrcReg &&
      (m.Width == 0 || m.Width == 8)) {
    return;
  }
  // The mark depends on spills_ as it stands now, so an offset must come from spillTemp before the
  // first access to it is emitted.
  if (m.StackOff != 0 && spills_.contains(m.StackOff)) m.Spill = true;
  out_.push_back(std::move(m));
}

void Walker::mov(GPReg dst, GPReg src, uint8_t width) {
  emit({.Kind = K::Mov, .DstReg = dst, .SrcReg = src, .Width = width});
}

// The value picks the width: 5 and 0xFFFFFFFF take 4 bytes, while -1 and 0x100000000 take 8.
void Walker::movImm(GPReg dst, int64_t v) {
  // mov r32, imm32 clears the upper half; anything else takes the full form.
  uint8_t width = v >= 0 && v <= 0xFFFFFFFFLL ? 4 : 8;
  emit({.Kind = K::Mov, .DstReg = dst, .HasImm = true, .Imm = v, .Width = width});
}

void Walker::bin(lir::OpKind o, GPReg dst, GPReg src, uint8_t width, bool sign) {
  emit({.Kind = K::Bin, .DstReg = dst, .SrcReg = src, .Width = width, .BinOp = o, .Signed = sign});
}

void Walker::binImm(lir::OpKind o, GPReg dst, int64_t imm) {
  emit({.Kind = K::Bin, .DstReg = dst, .HasImm = true, .Imm = imm, .Width = 8, .BinOp = o});
}

void Walker::load(GPReg dst, int32_t off, uint8_t width, bool sign) {
  emit({.Kind = K::Load, .DstReg = dst, .StackOff = off, .Width = width, .Signed = sign});
}

void Walker::store(int32_t off, GPReg src, uint8_t width) {
  emit({.Kind = K::Store, .SrcReg = src, .StackOff = off, .Width = width});
}

void Walker::loadBase(GPReg dst, GPReg base, int32_t disp, uint8_t width, bool sign) {
  emit({.Kind = K::Load, .DstReg = dst, .SrcReg = base, .Width = width, .Signed = sign, .Disp = disp});
}

void Walker::storeBase(GPReg base, int32_t disp, GPReg src, uint8_t width) {
  emit({.Kind = K::Store, .DstReg = base, .SrcReg = src, .Width = width, .Disp = disp});
}

// For a symbol that is not a C one, when sites are being collected, the call carries siteMark() in
// Imm. HasImm tells a marked call from a plain one, whose Imm of 0 means nothing.
void Walker::callSym(std::string_view sym, bool cSym) {
  bool marked = options_.Sites != nullptr && !cSym;
  emit({.Kind = K::Call, .HasImm = marked, .Imm = marked ? siteMark() : 0, .Sym = std::string(sym), .CSym = cSym});
}

// Looks for Call and CallIndirect nodes in the tree, so it answers for the source function before
// selection. A function without a body counts as making none.
bool Walker::makesCalls() const {
  bool calls = false;
  if (fn_.Body == nullptr) return false;
  lir::Walk(fn_.Body, [&](lir::Node* n) {
    calls = calls || n->Kind == lir::NodeKind::Call || n->Kind == lir::NodeKind::CallIndirect;
  });
  return calls;
}

void Walker::cmpImm(GPReg r, int64_t imm, uint8_t width) {
  emit({.Kind = K::Cmp, .DstReg = r, .HasImm = true, .Imm = imm, .Width = width});
}

void Walker::binImmW(lir::OpKind o, GPReg dst, int64_t imm, uint8_t width) {
  emit({.Kind = K::Bin, .DstReg = dst, .HasImm = true, .Imm = imm, .Width = width, .BinOp = o});
}

// Returns the distance below RBP of the block's lowest byte. With tempOff_ at 16, temp(12) rounds
// up to 16 bytes and returns 32; temp(0) still takes 8. Past kMaxFrame nothing is reserved:
// tooLarge_ is set and the old offset comes back, which keeps emission going but names no new
// space.
int32_t Walker::temp(int32_t n) {
  if (tempOff_ + n > kMaxFrame) {
    tooLarge_ = true;
    return tempOff_;
  }
  tempOff_ += std::max<int32_t>(8, Round(n, 8));
  // The high-water mark stays when tempOff_ is lowered later, and it is what sizes the frame.
  frameMax_ = std::max(frameMax_, tempOff_);
  return tempOff_;
}

int32_t Walker::spillTemp() {
  int32_t off = temp(8);
  spills_.insert(off);
  return off;
}

// Gives each slot a stack offset in homes_ or a register in regs_; 0 and -1 mean it has none
// there. Then it sets tempOff_ and frameMax_ so that temporaries start below the homes.
void Walker::planHomes() {
  const size_t n = fn_.Slots.size();
  homes_.assign(n, 0);
  regs_.assign(n, -1);
  int32_t at = kNoHomeOff;
  bool any = false;
  // Advances first and records afterwards, so the offset names the low end of the home. From at =
  // 8, a 4-byte slot lands at 16 and a following 24-byte one at 40.
  auto assign = [&](size_t i) {
    any = true;
    Index t = fn_.Slots[i].Type;
    // A slot without a type or a value still gets one word.
    int32_t size = t == 0 || intern::IsNoValue(pool_, t) ? 8 : bytes(t);
    at += std::max<int32_t>(8, Round(size, 8));
    if (at > kMaxFrame) {
      tooLarge_ = true;
      at = kMaxFrame;
    }
    homes_[i] = at;
  };
  if (!options_.RegPlace) {
    for (size_t i = 0; i < n; i++) assign(i);
    tempOff_ = frameMax_ = any ? Round(at, 16) : 0;
    return;
  }
  // A vector loop keeps its bound in r8 and r9 while it evaluates the
  // values it needs before it starts, so no slot may live there.
  locality();
  std::vector<lir::SlotID> stackOrder;
  regs_ = PlanHomes(pool_, fn_, meta_, [this](Index t) { return regEligible(t); }, !vecPlans_.empty(),
                       &stackOrder);
  // Lean selection pushes the callee-saved registers the homes use right
  // after RBP, so they lie directly below it and the word no home takes
  // lies below them; the homes follow. Otherwise they are stored below
  // the homes.
  std::vector<GPReg> csr = CollectCSRRegs(regs_);
  if (options_.Lean && !csr.empty()) {
    // The offsets match the pushes: the first register goes to RBP - 8, the second to RBP - 16,
    // making pushed_ 16. leaveFrame pops in the reverse of this order, so saved_ must keep it.
    for (GPReg r : csr) saved_.emplace_back(r, static_cast<int32_t>(8 * (saved_.size() + 1)));
    pushed_ = static_cast<int32_t>(8 * saved_.size());
    noHomeOff_ = at = pushed_ + kNoHomeOff;
    // The pushed words and the no-home word need room even if no slot gets a stack home.
    any = true;
  }
  // Stack homes in the order they were handed out, which keeps slots
  // used together close.
  for (lir::SlotID s : stackOrder) assign(static_cast<size_t>(s));
  // With nothing placed, the starting offset is discarded and the frame begins empty.
  at = any ? Round(at, 16) : 0;
  // Registers that are not pushed get save slots below the homes: with at = 32, two of them go to
  // 40 and 48. emitEpilogue reloads them from there.
  if (pushed_ == 0) {
    for (GPReg r : csr) {
      at = std::min(at + 8, kMaxFrame);
      saved_.emplace_back(r, at);
    }
  }
  tempOff_ = frameMax_ = Round(at, 16);
}

// An offset of 0 marks a slot without a stack home, for instance one held in a register. Such a
// slot is answered with the shared no-home word, so the result is a usable frame offset but not
// storage of its own.
int32_t Walker::homeOff(lir::SlotID slot) const {
  int32_t off = homes_[static_cast<size_t>(slot)];
  return off != 0 ? off : noHomeOff_;
}

// The analysis runs on the first request and is kept in meta_; later callers share that result.
const LocalityFacts& Walker::locality() {
  if (!meta_.Locality) meta_.Locality = AnalyzeLocality(&pool_, meta_);
  return *meta_.Locality;
}

// Prefetches at most two different 64-byte stretches of the frame for the slots clustered with
// this loop. Slots in registers, read through an address, or without a value or stack home are
// passed over.
void Walker::emitLoopPrefetch(const lir::Loop& loop) {
  auto id = rootIDs_.find(&loop);
  if (id == rootIDs_.end()) return;
  const LocalityFacts& facts = locality();
  auto cluster = facts.LoopClusters.find(id->second);
  if (cluster == facts.LoopClusters.end()) return;
  int32_t lines[2];
  size_t seen = 0;
  for (lir::SlotID s : cluster->second) {
    if (s < 0 || static_cast<size_t>(s) >= homes_.size() || regOf(s) >= 0 || addrHome(s) != 0) continue;
    if (!hasValue(fn_.Slots[static_cast<size_t>(s)].Type)) continue;
    int32_t off = homes_[static_cast<size_t>(s)];
    if (off == 0) continue;
    // Offsets 72 and 120 both give 1 and need one prefetch; 136 gives 2. The division counts from
    // RBP, so the groups approximate the hardware's lines unless RBP itself is aligned to 64.
    int32_t line = off / 64;
    if (std::find(lines, lines + seen, line) != lines + seen) continue;
    lines[seen++] = line;
    emit({.Kind = K::Prefetch, .StackOff = off});
    if (seen == 2) break;
  }
}

// The type must have a scalar width and also travel in integer registers; a scalar of another
// travel class stays on the stack.
bool Walker::regEligible(Index t) const {
  if (!hasValue(t) || !ScalarWidth(&pool_, t)) return false;
  return Classify(&pool_, t).Travel == TravelClass::TravelInteger;
}

int Walker::regOf(lir::SlotID slot) const {
  return slot >= 0 && static_cast<size_t>(slot) < regs_.size() ? regs_[static_cast<size_t>(slot)] : -1;
}

// Narrow values are widened to the whole register by their signedness, so that a later read can be
// a plain move. home and src may be the same register, as in emitEarlyExit: the extension then
// works in place, and a full-width move is dropped by emit.
void Walker::writeHome(int home, GPReg src, Index t) {
  MemAccess a = access(t);
  auto r = static_cast<GPReg>(home);
  if (a.Width == 0 || a.Width == 8) {
    mov(r, src);
  } else {
    emit({.Kind = K::Ext, .DstReg = r, .SrcReg = src, .Width = a.Width, .Signed = a.Signed});
  }
}

void Walker::readHome(GPReg r, int home, const lir::Node* get, Index t) {
  auto slot = get->As<lir::Get>()->Slot;
  // An accumulator's register is extended at the read, not assumed to be extended already. Reads
  // listed in RawReads take the raw bits.
  if (accumulator(slot) && !wrapping_.RawReads.contains(get)) {
    writeHome(r, static_cast<GPReg>(home), t);
  } else {
    mov(r, static_cast<GPReg>(home));
  }
}

// Recognises a body that opens with an if without else whose single action is to return a scalar.
// On success earlyRegs_ holds the arrival register of each parameter, in the order of fn_.Params,
// and emitEarlyExit relies on it. After a null result earlyRegs_ may be partly filled and must not
// be read.
const lir::If* Walker::earlyExitIf() {
  if (!options_.Lean || options_.CConvention) return nullptr;
  if (fn_.Body == nullptr || fn_.Body->Stmts.empty() || fn_.DeferSites > 0 || fn_.HasLoopDefer) return nullptr;
  if (aggregateBytes_ > 0 || !vecPlans_.empty()) return nullptr;
  if (!hasValue(fn_.Result) || !regEligible(fn_.Result)) return nullptr;
  auto* i = fn_.Body->Stmts[0]->As<lir::If>();
  if (i == nullptr || i->Else != nullptr) return nullptr;
  const lir::Node* then = i->Then;
  if (auto* b = then->As<lir::Block>(); b != nullptr) {
    if (b->Stmts.size() != 1) return nullptr;
    then = b->Stmts[0];
  }
  auto* r = then->As<lir::Return>();
  // The types must be identical, since the exit applies no conversion to the result.
  if (r == nullptr || r->Value == nullptr || r->Value->Type() != fn_.Result) return nullptr;
  // Every parameter arrives whole in RDI or RSI, which the test and the
  // value leave alone (they use RAX, RCX and temporaries).
  std::vector<Index> types;
  for (lir::SlotID p : fn_.Params) {
    if (p < 0 || static_cast<size_t>(p) >= fn_.Slots.size()) return nullptr;
    types.push_back(fn_.Slots[static_cast<size_t>(p)].Type);
  }
  MarshalPlan plan = PlanMarshal(&pool_, types, fn_.Result);
  if (plan.Params.size() != types.size()) return nullptr;
  earlyRegs_.assign(types.size(), -1);
  for (size_t j = 0; j < types.size(); j++) {
    if (!regEligible(types[j]) || plan.Params[j].size() != 1) return nullptr;
    const ArgPiece& piece = plan.Params[j][0];
    int reg = piece.Stack ? -1 : gpRegByName(piece.Reg);
    if (reg != RDI && reg != RSI) return nullptr;
    earlyRegs_[j] = reg;
  }
  // The condition and the value share this allowance of 16 nodes. A test n < 2 returning n uses
  // three nodes and then one, leaving 12.
  int budget = 16;
  if (!earlyPure(i->Cond, budget) || !earlyPure(r->Value, budget)) return nullptr;
  return i;
}

// Accepts trees of parameters, integer, bool or enum constants, and the listed operators. The
// budget is charged before a node is looked at, so the seventeenth node fails. Division and shifts
// are among the refused operators; on x64 division also claims RDX and can fault.
bool Walker::earlyPure(const lir::Node* n, int& budget) const {
  using O = lir::OpKind;
  if (n == nullptr || --budget < 0 || !regEligible(n->Type())) return false;
  if (auto* g = n->As<lir::Get>()) {
    return std::find(fn_.Params.begin(), fn_.Params.end(), g->Slot) != fn_.Params.end();
  }
  if (auto* c = n->As<lir::Const>()) return isScalarInt(c->Type()) || isBoolOrEnum(c->Type());
  if (auto* b = n->As<lir::BinOp>()) {
    if (b->Op != O::Add && b->Op != O::Sub && b->Op != O::Mul && b->Op != O::And && b->Op != O::Or &&
        b->Op != O::Xor && !isCompare(b->Op)) {
      return false;
    }
    return earlyPure(b->L, budget) && earlyPure(b->R, budget);
  }
  return false;
}

// Relies on the shape earlyExitIf has checked, so it takes the block's first statement without
// looking further. The caller must have pointed regs_ at the arrival registers, or the parameters
// would be read from homes not yet filled.
support::Error Walker::earlyExitValue(const lir::If* i) {
  const lir::Node* then = i->Then;
  if (auto* b = then->As<lir::Block>()) then = b->Stmts[0];
  auto v = expr(then->As<lir::Return>()->Value);
  if (!v) return v.error();
  if (*v != Val::Scalar) return fail("early return of an aggregate");
  return {};
}

// With done at 0 this emits the function's own exit and returns 0. With a label in done it expands
// the exit at a call, using the earlyIf_ left by the first form: the value is computed, control
// jumps to done, and the returned label is where the caller must place the real call. A result of
// 0 then means nothing was expanded.
support::Result<int64_t> Walker::emitEarlyExit(int64_t done) {
  const lir::If* i = done != 0 ? earlyIf_ : earlyExitIf();
  if (i == nullptr) return int64_t{0};
  // The parameters are read in their arrival registers, extended as
  // their homes would hold them.
  std::vector<int> kept = regs_;
  // A signed 4-byte parameter in EDI becomes a sign-extended RDI here, and regs_ is redirected so
  // that expr reads it in place. The old mapping must return before the body is selected.
  for (size_t j = 0; j < fn_.Params.size(); j++) {
    auto slot = static_cast<size_t>(fn_.Params[j]);
    auto r = static_cast<GPReg>(earlyRegs_[j]);
    writeHome(r, r, fn_.Slots[slot].Type);
    regs_[slot] = r;
  }
  if (done == 0 && earlyOutOfLine_) {
    // The calls of the function itself take the base cases already, so
    // the test here mostly fails: the frame's set-up follows it, and the
    // exit's value and return go after the body.
    int64_t exit = newLabel();
    support::Error err = branchOn(i->Cond, exit, true);
    regs_ = kept;
    if (err) return err;
    // The block is selected later, when regs_ describes the body, so it installs the arrival
    // registers itself and puts the body's mapping back. It cannot return an error and leaves it
    // in unwindError_.
    cold_.push_back([this, i, exit] {
      label(exit);
      std::vector<int> body = regs_;
      for (size_t j = 0; j < fn_.Params.size(); j++) regs_[static_cast<size_t>(fn_.Params[j])] = earlyRegs_[j];
      if (support::Error err = earlyExitValue(i)) unwindError_ = err;
      regs_ = std::move(body);
      op(K::Ret);
    });
    earlyIf_ = i;
    return int64_t{0};
  }
  int64_t rest = newLabel();
  support::Error err = branchUnless(i->Cond, rest);
  if (!err && done != 0 && panics()) {
    // The callee's stack check, which its exit runs first, passes when
    // the stack pointer it gets (below the return address) lies at or
    // above the far bound; otherwise the call is made and the check
    // runs there. Patched to the call with the callee's (fixPrologueFrame).
    emit({.Kind = K::Lea, .DstReg = R10, .SrcReg = RSP, .Width = 8, .Disp = -8});
    leaSym(R11, kFrameGuardFar);
    loadBase(R11, R11, 0, 8, false);
    emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
    inlineFarTestsAt_.push_back(static_cast<int64_t>(out_.size()));
    jcc(CCBelow, rest);
  }
  if (!err) err = earlyExitValue(i);
  // Restored before the error is examined, so a failed attempt does not leave the body reading
  // arrival registers.
  regs_ = std::move(kept);
  if (err) return err;
  if (done != 0) {
    jmp(done);
    return rest;
  }
  // A frameless exit stands ahead of the frame's set-up, so there is nothing to take down and a
  // bare return suffices.
  if (!frameless_) leaveFrame();
  op(K::Ret);
  label(rest);
  earlyIf_ = i;
  return int64_t{0};
}

// Compares bodies by pointer, after looking the call's target up in the program. Without a program
// the answer is false.
bool Walker::callsItself() const {
  if (options_.Program == nullptr) return false;
  bool found = false;
  lir::Walk(fn_.Body, [&](lir::Node* n) {
    if (found || n->Kind != lir::NodeKind::Call) return;
    const lir::Function* f = options_.Program->Find(n->As<lir::Call>()->Target);
    found = f != nullptr && f->Body == self();
  });
  return found;
}

// Tries the exit out to learn whether it can stand before the frame. The code is emitted,
// inspected and then rolled back, so whatever emitEarlyExit changes has to be saved and restored
// here. The caller still has to emit the exit for real.
bool Walker::framelessEarlyExit() {
  if (earlyExitIf() == nullptr || (panics() && options_.Sites == nullptr)) return false;
  size_t outAt = out_.size(), coldAt = cold_.size();
  int64_t labelAt = nextLabel_;
  int32_t tempAt = tempOff_, maxAt = frameMax_;
  std::set<int64_t> branched = branched_;
  frameless_ = true;
  // A temporary that was taken and released again still shows in frameMax_, which is why both
  // counters are compared. An out-of-line exit adds a cold block and so does not fit.
  bool fits = emitEarlyExit().ok() && cold_.size() == coldAt && tempOff_ == tempAt && frameMax_ == maxAt;
  for (size_t k = outAt; fits && k < out_.size(); k++) {
    const MachInst& m = out_[k];
    bool frameReg = m.DstReg == RBP || m.SrcReg == RBP || m.DstReg == RSP || m.SrcReg == RSP ||
                    (m.Scale != 0 && (m.IndexReg == RBP || m.IndexReg == RSP));
    if (m.StackOff != 0 || frameReg || m.Kind == K::Push || m.Kind == K::Pop || m.Kind == K::Call) fits = false;
  }
  frameless_ = false;
  out_.resize(outAt);
  cold_.resize(coldAt);
  nextLabel_ = labelAt;
  tempOff_ = tempAt;
  frameMax_ = maxAt;
  branched_ = std::move(branched);
  // The trial set this; left in place, it would tell bindParams that the registers had already
  // been extended.
  earlyIf_ = nullptr;
  return fits;
}

// Reserves what is known so far and remembers the spot. If that is nothing, subRspAt_ stays -1 and
// fixPrologueFrame inserts the subtraction at frameReserveAt_ should the body need a frame after
// all.
void Walker::emitFrameReserve() {
  subRspAt_ = -1;
  frameReserveAt_ = out_.size();
  if (int32_t f = FrameSize(frameMax_) - pushed_; f > 0) {
    subRspAt_ = static_cast<int64_t>(out_.size());
    binImm(lir::OpKind::Sub, RSP, f);
  }
}

// Undoes the prologue: the aggregate bytes go back to the budget through R10 and R11, saved
// registers are reloaded while RBP still addresses the frame, and then the frame is left. Pushed
// registers are popped by leaveFrame instead.
void Walker::emitEpilogue() {
  if (aggregateBytes_ > 0) {
    leaSym(R11, kAggregateBudget);
    loadBase(R10, R11, 0, 8, false);
    binImm(lir::OpKind::Add, R10, aggregateBytes_);
    storeBase(R11, 0, R10, 8);
  }
  if (pushed_ == 0) {
    for (auto [r, off] : saved_) load(r, off, 8, false);
  }
  leaveFrame();
  op(K::Ret);
}

void Walker::leaveFrame() {
  if (!options_.Lean) {
    op(K::Leave);
    return;
  }
  // The amount is unknown until the body is done, so a zero stands in and its index is recorded.
  // fixPrologueFrame fills in the amount or erases the instruction.
  releaseAt_.push_back(out_.size());
  binImm(lir::OpKind::Add, RSP, 0);
  if (pushed_ > 0) {
    // RSP must stand exactly at the last pushed register here, so the release above excludes the
    // pushed bytes.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) pop(it->first);
  }
  pop(RBP);
}

// Takes the function's aggregate bytes from a shared budget. The lowered value is stored before
// the test, so the overflow path runs with it in place: a budget of 64 less 100 stores -36 and
// jumps, while a remainder of exactly 0 passes.
void Walker::emitAggregateReserve() {
  if (aggregateBytes_ == 0) return;
  leaSym(R11, kAggregateBudget);
  loadBase(R10, R11, 0, 8, false);
  binImm(lir::OpKind::Sub, R10, aggregateBytes_);
  storeBase(R11, 0, R10, 8);
  emit({.Kind = K::Cmp, .DstReg = R10, .HasImm = true, .Imm = 0, .Width = 8});
  jcc(CCLess, prologueOverflow(true));
}

// Settles everything that waited for the final frame size, and so must follow all selection and
// dropUnreadAddressStores, which may shrink frameMax_. With f = 48 and 16 bytes pushed, the stack
// check covers 48 but RSP moves by 32.
void Walker::fixPrologueFrame() {
  int32_t f = FrameSize(frameMax_ + outgoing_);
  // What `sub rsp` reserves and `add rsp` releases: the frame less the
  // pushed registers.
  int32_t g = f - pushed_;
  // The stack check first: it may lie among the cold blocks, which the
  // releases' erasure below moves.
  if (frameCheckAt_ >= 0) {
    // With no frame the frame's lowest address is RBP itself.
    MachInst& check = out_[static_cast<size_t>(frameCheckAt_)];
    if (frameless_) {
      // RBP will be RSP less the 8 bytes of its push.
      check.Disp = -8 - f;
    } else if (f > 0) {
      check.StackOff = f;
    } else {
      check = {.Kind = K::Mov, .SrcRoot = check.SrcRoot, .DstReg = R10, .SrcReg = RBP, .Width = 8};
    }
  }
  // The far test allows for kFarGuardBytes at most. A frame that with RBP's 8 bytes exceeds this
  // turns the conditional jump into an unconditional one, so the full check runs every time.
  if (farTestAt_ >= 0 && f + 8 > kFarGuardBytes) out_[static_cast<size_t>(farTestAt_)].Kind = K::Jmp;
  if (f + 8 > kFarGuardBytes) {
    // The same limit makes an exit expanded at a call go on to the real call, whose own check then
    // decides.
    for (int64_t at : inlineFarTestsAt_) out_[static_cast<size_t>(at)].Kind = K::Jmp;
  }
  // The releases next: the reservation's insertion below moves them.
  if (g > 0) {
    for (size_t at : releaseAt_) out_[at].Imm = g;
  } else {
    // Erased from last to first, so that the indices still to be visited stay valid.
    for (auto at = releaseAt_.rbegin(); at != releaseAt_.rend(); ++at) {
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(*at));
    }
  }
  if (g <= 0) return;
  if (subRspAt_ >= 0) {
    out_[static_cast<size_t>(subRspAt_)].Imm = g;
    return;
  }
  MachInst sub{.Kind = K::Bin, .DstReg = RSP, .HasImm = true, .Imm = g, .Width = 8,
               .BinOp = lir::OpKind::Sub};
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(frameReserveAt_), sub);
}

// Trailing labels and no-ops are looked through; an empty list gives false.
bool Walker::endsWithRet() const {
  for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
    if (it->Kind == K::Nop || it->Kind == K::Label) continue;
    return it->Kind == K::Ret;
  }
  return false;
}

// Must run while RDI and RSI still hold their entry values. It overwrites RAX.
void Walker::emitArgvCapture() {
  emit({.Kind = K::LeaSym, .DstReg = RAX, .Sym = "__argc"});
  emit({.Kind = K::Store, .DstReg = RAX, .SrcReg = RDI, .Width = 8});
  emit({.Kind = K::LeaSym, .DstReg = RAX, .Sym = "__argv"});
  emit({.Kind = K::Store, .DstReg = RAX, .SrcReg = RSI, .Width = 8});
}

// A result that travels in memory comes with its destination address in RDI, which is saved before
// anything reuses that register. sretOff_ remains 0 for other results, and the store's index is
// noted so that dropUnreadAddressStores can remove it.
void Walker::emitSRetBind() {
  if (!hasValue(fn_.Result)) return;
  if (Classify(&pool_, fn_.Result).Travel != TravelClass::TravelMemory) return;
  sretOff_ = temp(8);
  store(sretOff_, RDI, 8);
  addressStores_.push_back(out_.size() - 1);
}

// Lets a leaf that just builds and returns a struct keep the result address in R10 and one memory
// parameter's address in R11. It has to run after emitSRetBind, with RDI intact, and before
// bindParams, which loads R11 when it meets heldParam_. Functions with calls are excluded because
// R10 and R11 do not survive a call.
void Walker::planHeldAddresses() {
  if (!options_.Lean || sretOff_ == 0 || fn_.Body == nullptr || earlyIf_ != nullptr || frameless_ ||
      makesCalls()) {
    return;
  }
  auto* body = fn_.Body->As<lir::Block>();
  if (body == nullptr || body->Stmts.size() != 1 || body->Stmts[0] == nullptr) return;
  auto* ret = body->Stmts[0]->As<lir::Return>();
  auto* m = ret != nullptr && ret->Value != nullptr ? ret->Value->As<lir::MakeStruct>() : nullptr;
  if (m == nullptr || !buildsInResult(*m)) return;
  for (const lir::Node* f : m->Fields) {
    if (!PureScalar(pool_, f)) return;
  }
  lir::SlotID param = -1;
  // At most one memory parameter qualifies, as there is one register for it, and it must be read
  // through its address.
  for (lir::SlotID s : fn_.Params) {
    if (s < 0 || static_cast<size_t>(s) >= fn_.Slots.size()) return;
    if (Classify(&pool_, fn_.Slots[static_cast<size_t>(s)].Type).Travel != TravelClass::TravelMemory) continue;
    // A parameter copied into the frame takes RSI, RDI and RCX on entry.
    if (addrHome(s) == 0 || param >= 0) return;
    param = s;
  }
  if (param >= 0) {
    for (const lir::Node* f : m->Fields) {
      if (!readsOnlyFields(f, param)) return;
    }
  }
  heldSret_ = true;
  heldParam_ = param;
  mov(R10, RDI);
}

// A recognised field read is accepted whole, without descending to the Get beneath it. Any other
// Get of the parameter would need the entire value and fails the test; everything else is judged
// by its children.
bool Walker::readsOnlyFields(const lir::Node* n, lir::SlotID param) const {
  if (paramFieldRead(n, false)) return true;
  if (auto* get = n->As<lir::Get>(); get != nullptr && get->Slot == param) return false;
  bool ok = true;
  lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) { ok = ok && readsOnlyFields(c, param); });
  return ok;
}

// Once the addresses are held in registers, their frame copies may have no reader. Runs after the
// body is selected, since it scans the finished instructions.
void Walker::dropUnreadAddressStores() {
  if (!heldSret_) return;
  for (size_t at : addressStores_) {
    int32_t off = out_[at].StackOff;
    bool read = false;
    for (size_t k = 0; k < out_.size() && !read; k++) {
      const MachInst& m = out_[k];
      // Any other access within 8 bytes counts as a read, even a store: for off = 24 that means
      // offsets 17 to 31. This can keep a store needlessly, but not drop one that such an access
      // overlaps.
      read = k != at && m.StackOff != 0 && m.StackOff - 8 < off && off - 8 < m.StackOff;
    }
    // Replaced in place, because other recorded indices point into out_ and an erasure would shift
    // them.
    if (!read) out_[at] = {.Kind = K::Nop, .SrcRoot = out_[at].SrcRoot};
  }
  // With nothing left in the frame the leaf reserves none: the homes of
  // the slots read in the caller's copy are never written.
  for (const MachInst& m : out_) {
    if (m.StackOff != 0) return;
  }
  frameMax_ = 0;
  if (subRspAt_ >= 0) {
    MachInst& sub = out_[static_cast<size_t>(subRspAt_)];
    sub = {.Kind = K::Nop, .SrcRoot = sub.SrcRoot};
    // Forgetting the index keeps fixPrologueFrame from patching a no-op as though it were the
    // reservation.
    subRspAt_ = -1;
  }
}

// Moves each parameter from where the calling convention puts it to its home. The plan has to be
// the one the caller used, hence the choice between the C and the native planner. Runs after the
// homes and address homes are planned.
support::Error Walker::bindParams() {
  if (fn_.Params.empty()) return {};
  std::vector<Index> types;
  for (lir::SlotID s : fn_.Params) {
    if (s < 0 || static_cast<size_t>(s) >= fn_.Slots.size()) {
      return fail("parameter slot " + std::to_string(s) + " out of range");
    }
    types.push_back(fn_.Slots[static_cast<size_t>(s)].Type);
  }
  MarshalPlan plan;
  if (options_.CConvention) {
    auto planned = PlanCMarshal(pool_, types, fn_.Result);
    if (!planned) return fail("C-callable function: " + planned.error().Message());
    plan = std::move(*planned);
  } else {
    plan = PlanMarshal(&pool_, types, fn_.Result);
  }
  if (plan.Params.size() != types.size()) return fail("parameter plan arity");
  // Registers are read first; the copies of memory values, which need
  // RCX, come once every register is taken.
  std::vector<std::pair<int32_t, size_t>> copies;  // (address temporary, parameter)
  for (size_t j = 0; j < types.size(); j++) {
    int32_t off = homeOff(fn_.Params[j]);
    const std::vector<ArgPiece>& pieces = plan.Params[j];
    Classification c = Classify(&pool_, types[j]);
    if (c.Travel == TravelClass::TravelMemory) {
      // A generated caller passes the address of its copy, a C caller the
      // bytes on the stack; the home takes the value.
      if (pieces.empty()) return fail("memory parameter without a place");
      const ArgPiece& p = pieces[0];
      if (options_.CConvention && p.Stack) {
        // The 16 skips the saved RBP and the return address. Here the bytes themselves lie on the
        // stack, so their address is taken; the native case below loads a pointer from such a
        // place.
        emit({.Kind = K::Lea, .DstReg = RAX, .SrcReg = RBP, .Width = 8, .Disp = 16 + p.StackOff});
      } else if (pieces.size() != 1) {
        return fail("memory parameter in pieces");
      } else if (p.Stack || p.Reg.empty()) {
        loadBase(RAX, RBP, 16 + p.StackOff, 8, false);
      } else {
        int reg = gpRegByName(p.Reg);
        if (reg < 0) return fail("parameter in register " + p.Reg);
        mov(RAX, static_cast<GPReg>(reg));
      }
      int32_t at = temp(8);
      store(at, RAX, 8);
      if (fn_.Params[j] == heldParam_) {
        addressStores_.push_back(out_.size() - 1);
        mov(R11, RAX);
      }
      // The -1 set by planAddressHomes is replaced by the temporary holding the address, and the
      // value is not copied.
      if (addrHomes_[static_cast<size_t>(fn_.Params[j])] != 0) {
        addrHomes_[static_cast<size_t>(fn_.Params[j])] = at;
      } else {
        copies.emplace_back(at, j);
      }
      continue;
    }
    if (pieces.size() > 2) return fail("parameter in " + std::to_string(pieces.size()) + " pieces");
    if (int home = regOf(fn_.Params[j]); home >= 0 && pieces.size() == 1) {
      const ArgPiece& p = pieces[0];
      // RAX doubles as the sign of a stack parameter, which is loaded into it next.
      int reg = p.Stack || p.Reg.empty() ? RAX : gpRegByName(p.Reg);
      if (reg < 0) return fail("parameter in register " + p.Reg);
      if (reg == RAX) loadBase(RAX, RBP, 16 + p.StackOff, 8, false);
      if (earlyIf_ != nullptr) {
        // The early exit left the register extended as the home holds it.
        mov(static_cast<GPReg>(home), static_cast<GPReg>(reg));
      } else {
        writeHome(home, static_cast<GPReg>(reg), types[j]);
      }
      continue;
    }
    for (size_t k = 0; k < pieces.size(); k++) {
      const ArgPiece& p = pieces[k];
      // Offsets count down from RBP, so a later piece gets a smaller one: with off = 32, the
      // pieces go to RBP - 32 and RBP - 24, in ascending memory order.
      int32_t at = off - static_cast<int32_t>(8 * k);
      if (p.Stack || p.Reg.empty()) {
        loadBase(RAX, RBP, 16 + p.StackOff, 8, false);
        store(at, RAX, 8);
        continue;
      }
      if (p.Reg.starts_with("xmm")) {
        emit({.Kind = K::GPFromXmm, .DstReg = RAX, .SrcReg = static_cast<GPReg>(p.XmmIndex())});
        // A lone piece is stored at its type's own width; a piece of a pair fills its whole word.
        store(at, RAX, pieces.size() == 1 ? access(types[j]).Width : 8);
        continue;
      }
      int reg = gpRegByName(p.Reg);
      if (reg < 0) return fail("parameter in register " + p.Reg);
      store(at, static_cast<GPReg>(reg), 8);
    }
  }
  for (auto [at, j] : copies) {
    load(RAX, at, 8, false);
    if (auto err = storeAt(homeOff(fn_.Params[j]), types[j], Val::Memory)) return err;
  }
  return {};
}

// Gives -1 for a name outside the table, xmm registers included; callers must test for it before
// casting to GPReg.
int Walker::gpRegByName(const std::string& name) {
  static const std::map<std::string, int> kRegs = {
      {"rdi", RDI}, {"rsi", RSI}, {"rdx", RDX}, {"rcx", RCX}, {"r8", R8}, {"r9", R9},
      {"rax", RAX}};
  auto it = kRegs.find(name);
  return it == kRegs.end() ? -1 : it->second;
}

// Marks memory parameters that can be read in the caller's copy: structs and tuples that are
// neither written nor escape. An entry of 0 means no address home, -1 one that bindParams has yet
// to fill, and a positive value the offset of the saved address. It needs regs_ from planHomes,
// since regOf reports no register while that is empty.
void Walker::planAddressHomes() {
  addrHomes_.assign(fn_.Slots.size(), 0);
  if (!options_.Lean) return;
  uses_ = AnalyzeSlotUses(pool_, fn_);
  if (options_.CConvention) return;
  for (lir::SlotID p : fn_.Params) {
    auto i = static_cast<size_t>(p);
    Index t = fn_.Slots[i].Type;
    if (uses_.Written[i] || uses_.Escapes[i] || regOf(p) >= 0) continue;
    if (pool_.GetIf<intern::StructType>(t) == nullptr && pool_.GetIf<intern::TupleType>(t) == nullptr) continue;
    if (Classify(&pool_, t).Travel == TravelClass::TravelMemory) addrHomes_[i] = -1;
  }
}

// Compare the result with 0 to learn whether the slot is read through an address; until bindParams
// has run it may be -1, which is not an offset.
int32_t Walker::addrHome(lir::SlotID s) const {
  if (s < 0 || static_cast<size_t>(s) >= addrHomes_.size()) return 0;
  return addrHomes_[static_cast<size_t>(s)];
}

}  // namespace ryn::generator::x64
