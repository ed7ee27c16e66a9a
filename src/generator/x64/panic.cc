// Panics and the call-site records behind their traces: the stack checks of
// the prologue, the records pushed around calls, the panic exits and main's
// report, and the exit status and error report of a main that returns a
// Result.
#include "generator/x64/walker.h"

namespace ryn::generator::x64 {

// Emits the prologue's test that the new frame fits. Without a site table it compares the frame's
// lowest address, left in R10 by frameLowest, with kStackLimit. With one, a cheap test stays in
// the main path, and the exact guard, depth and limit tests go to a cold block that jumps back
// when they pass.
void Walker::emitStackCheck() {
  if (options_.Sites == nullptr) {
    frameLowest();
    leaSym(R11, kStackLimit);
    loadBase(R11, R11, 0, 8, false);
    emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
    // Addresses are compared unsigned, hence the Below and Above conditions throughout these
    // checks.
    jcc(CCBelow, prologueOverflow(false));
    return;
  }
  // Most frames lie far above the guard: one test of the stack pointer
  // against a bound kFarGuardBytes above it passes them, when the frame
  // is no larger than that (else the test always fails). Below that
  // bound the frame's lowest address is tested against the guard itself.
  int64_t nearGuard = newLabel(), deep = newLabel(), back = newLabel();
  leaSym(R11, kFrameGuardFar);
  loadBase(R11, R11, 0, 8, false);
  // A frameless function sets up no RBP of its own, so its stack pointer is tested instead.
  emit({.Kind = K::Cmp, .DstReg = frameless_ ? RSP : RBP, .SrcReg = R11, .Width = 8});
  // Keeps the index that the branch after the compare is about to take in out_.
  farTestAt_ = static_cast<int64_t>(out_.size());
  jcc(CCBelow, nearGuard);
  label(back);
  // There are two exits for the same panic: `overflow` belongs to this function, `callerOverflow`
  // reports the call that led into it.
  int64_t overflow = prologueOverflow(false), callerOverflow = prologueOverflow(false, true);
  // frameless_ is captured by value as it stands now, while memoInDeepPath_ and memoOff_ are read
  // through `this` when the cold block is emitted.
  cold_.push_back([this, nearGuard, deep, back, overflow, callerOverflow, frameless = frameless_] {
    label(nearGuard);
    frameLowest();
    leaSym(R11, kFrameGuard);
    loadBase(R11, R11, 0, 8, false);
    emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
    jcc(CCAboveEqual, back);
    label(deep);
    if (frameless) {
      // The code below reads the return address at RBP + 8 and the overflow exits end in Leave, so
      // a frameless function needs a frame for the length of this path. It is popped again before
      // going back.
      push(RBP);
      mov(RBP, RSP);
    }
    // The parameters' registers and the frame's address stay.
    for (GPReg r : {RCX, RDX, R10}) push(r);
    int64_t fits = newLabel();
    emit({.Kind = K::Call, .HasImm = true, .Imm = 0, .Sym = kFrameDepthFn});
    // This frame has already been entered, so a depth equal to the capacity still passes here:
    // with a capacity of 100, 100 fits and 101 does not. emitDepthTest runs before the call and
    // already stops at 100.
    cmpImm(RAX, static_cast<int64_t>(native::kFrameRecordCapacity) + 1, 4);
    jcc(CCBelow, fits);
    // Too deep, if the call into this frame keeps a record.
    loadBase(R10, RBP, 8, 8, false);
    // The return address leads to the caller's call site: a 4-byte index stored at a fixed
    // distance from it is scaled to an offset into kCallSites. If that entry's recorded field is
    // zero, the call keeps no record and the depth does not count against it.
    loadBase(R10, R10, kSiteMarkerIndexAt, 4, false);
    binImm(lir::OpKind::Shl, R10, kCallSiteEntryShift);
    leaSym(R11, kCallSites);
    bin(lir::OpKind::Add, R10, R11);
    loadBase(R10, R10, kSiteRecorded, 4, false);
    testReg(R10);
    jcc(CCEqual, fits);
    // The registers are popped in reverse order on both ways out of the depth test, so the stack
    // is balanced whichever is taken.
    for (GPReg r : {R10, RDX, RCX}) pop(r);
    jmp(callerOverflow);
    label(fits);
    for (GPReg r : {R10, RDX, RCX}) pop(r);
    // Passing the depth test says nothing about the room left, so the real limit is still tested.
    // R10 was restored just above and again holds the frame's lowest address.
    leaSym(R11, kStackLimit);
    loadBase(R11, R11, 0, 8, false);
    emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
    jcc(CCBelow, overflow);
    if (memoInDeepPath_) store(memoOff_, RBP, 8);
    if (frameless) pop(RBP);
    jmp(back);
  });
}

// Leaves the lowest address the frame reaches in R10. frameCheckAt_ keeps the index of the first
// instruction emitted for it, where leaFrame is given offset 0. With a site table, that
// instruction lies in the cold block of emitStackCheck.
void Walker::frameLowest() {
  frameCheckAt_ = static_cast<int64_t>(out_.size());
  if (frameless_) {
    // The 8 bytes below RSP leave room for one push, such as the saved RBP of the deep path.
    emit({.Kind = K::Lea, .DstReg = R10, .SrcReg = RSP, .Width = 8, .Disp = -8});
  } else {
    leaFrame(R10, 0);
  }
}

// Queues an exit for a prologue that cannot go on and returns its label. It raises the overflow,
// clears the result registers and leaves directly, without the deferred bodies that emitPanicExit
// would run. With `taken`, the frame's aggregate bytes have already been charged to the budget and
// are given back first.
int64_t Walker::prologueOverflow(bool taken, bool forCaller) {
  int64_t at = newLabel();
  cold_.push_back([this, at, taken, forCaller] {
    label(at);
    // The open site decides which call the raise is reported at; it is cleared again right after
    // the raise, so later calls do not inherit it.
    if (forCaller) openSite_ = options_.Sites->RaisedForCaller();
    if (taken) {
      leaSym(R11, kAggregateBudget);
      loadBase(R10, R11, 0, 8, false);
      binImm(lir::OpKind::Add, R10, aggregateBytes_);
      storeBase(R11, 0, R10, 8);
    }
    raiseFixed(native::kStackOverflow);
    openSite_ = 0;
    // The caller receives zeros in the integer result registers, and in XMM0 for a float result,
    // rather than leftovers of the raise.
    movImm(RAX, 0);
    movImm(RDX, 0);
    if (isFloat(fn_.Result)) emit({.Kind = K::XmmFromGP, .DstReg = 0, .SrcReg = RAX});
    op(K::Leave);
    op(K::Ret);
  });
  return at;
}

// Tests before a recorded call that there is room for one more record. The guard comparison
// settles the common case, and kFrameDepthFn is called just for frames below it.
void Walker::emitDepthTest() {
  int64_t deep = newLabel(), back = newLabel();
  leaSym(RAX, kFrameGuard);
  loadBase(RAX, RAX, 0, 8, false);
  emit({.Kind = K::Cmp, .DstReg = RBP, .SrcReg = RAX, .Width = 8});
  jcc(CCBelow, deep);
  label(back);
  int64_t overflow = coldRaise(native::kStackOverflow);
  cold_.push_back([this, deep, back, overflow] {
    label(deep);
    emit({.Kind = K::Call, .HasImm = true, .Imm = options_.Sites->Unrecorded(memoOff_), .Sym = kFrameDepthFn});
    cmpImm(RAX, static_cast<int64_t>(native::kFrameRecordCapacity), 4);
    // A depth equal to the capacity means that the records are full, so the call about to be made
    // would be one too many.
    jcc(CCAboveEqual, overflow);
    jmp(back);
  });
}

// Stores main's frame address and the first value of the frame guard. A frame that saves RBP takes
// at least 16 bytes with its return address, so a frame at or above the guard has at most capacity
// - 1 such frames between it and main. With a capacity of 5, the guard lies 64 bytes below main's
// RBP.
void Walker::emitSiteWalkInit() {
  leaSym(RAX, kMainFrame);
  storeBase(RAX, 0, RBP, 8);
  mov(RCX, RBP);
  binImm(lir::OpKind::Sub, RCX, static_cast<int64_t>(native::kFrameRecordCapacity - 1) * 16);
  leaSym(RAX, kFrameGuard);
  storeBase(RAX, 0, RCX, 8);
}

// Sets up the bookkeeping for traces. emitStackLimitInit reads the guard written here and derives
// the far guard from it, so it has to run afterwards.
void Walker::emitFrameStackInit() {
  if (options_.Sites != nullptr) {
    emitSiteWalkInit();
    return;
  }
  // The stack of records starts empty: its top is the start of the region, the depth is zero, and
  // the base block holds the region's address followed by its size.
  leaSym(RAX, std::string(native::kFrameRegion));
  leaSym(RCX, std::string(native::kFrameSp));
  storeBase(RCX, 0, RAX, 8);
  leaSym(RCX, std::string(native::kFrameDepth));
  movImm(RAX, 0);
  storeBase(RCX, 0, RAX, 4);
  leaSym(RAX, std::string(native::kFrameRegion));
  leaSym(RCX, std::string(native::kFrameBaseBlock));
  storeBase(RCX, 0, RAX, 8);
  movImm(RAX, static_cast<int64_t>(native::kFrameRegionSize));
  storeBase(RCX, 8, RAX, 8);
}

// Computes the lowest stack address that frames may reach and stores it in kStackLimit. It is
// main's RBP, minus the soft stack limit, plus a reserve that is the smaller of kStackMargin and
// half the limit.
void Walker::emitStackLimitInit() {
  // struct rlimit is two 8-byte words; the soft limit is the first one, read back before the room
  // is released.
  binImm(lir::OpKind::Sub, RSP, 16);
  mov(RSI, RSP);
  movImm(RDI, 3);  // RLIMIT_STACK
  callSym("getrlimit", true);
  loadBase(RAX, RSP, 0, 8, false);
  binImm(lir::OpKind::Add, RSP, 16);
  // A soft limit above 1 GiB, which includes RLIM_INFINITY, is replaced by 8 MiB. Without this,
  // subtracting an unlimited value would wrap around and give a meaningless address.
  movImm(RCX, int64_t{1} << 30);
  emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
  int64_t fits = newLabel();
  jcc(CCBelowEqual, fits);
  movImm(RAX, int64_t{8} << 20);
  label(fits);
  // Half the limit, as a quarter doubled.
  mov(RDX, RAX);
  // For a limit of 8 MiB, the quarter is 2 MiB and the doubled value 4 MiB, which is then lowered
  // to kStackMargin if that is smaller.
  binImm(lir::OpKind::Shr, RDX, 2);
  bin(lir::OpKind::Add, RDX, RDX);
  cmpImm(RDX, kStackMargin);
  int64_t half = newLabel();
  jcc(CCBelowEqual, half);
  movImm(RDX, kStackMargin);
  label(half);
  mov(RCX, RBP);
  bin(lir::OpKind::Sub, RCX, RAX);
  bin(lir::OpKind::Add, RCX, RDX);
  leaSym(RAX, kStackLimit);
  storeBase(RAX, 0, RCX, 8);
  if (options_.Sites != nullptr) {
    // The prologues test against the frame guard: never above the limit.
    leaSym(RAX, kFrameGuard);
    loadBase(RDX, RAX, 0, 8, false);
    // The guard becomes the higher of its old value and the stack limit, so a frame that lies
    // above the guard is above the limit too and can skip the second test.
    emit({.Kind = K::Cmp, .DstReg = RCX, .SrcReg = RDX, .Width = 8});
    int64_t below = newLabel();
    jcc(CCBelowEqual, below);
    storeBase(RAX, 0, RCX, 8);
    mov(RDX, RCX);
    label(below);
    // RDX holds the final guard on both paths, so the far bound is kFarGuardBytes above whichever
    // value won.
    binImm(lir::OpKind::Add, RDX, kFarGuardBytes);
    leaSym(RAX, kFrameGuardFar);
    storeBase(RAX, 0, RDX, 8);
  }
}

// Queues a raise out of the main path and returns the label to jump to. The open site and the
// unwinding state are captured now, because by the time the block is emitted both members may have
// changed. `text` is kept as a view and must outlive the queued block. popRecord is for jumps made
// after a frame record was pushed.
int64_t Walker::coldRaise(std::string_view text, bool popRecord) {
  int64_t at = newLabel();
  cold_.push_back([this, at, text, popRecord, unwinding = inPanicUnwind_, open = openSite_] {
    label(at);
    openSite_ = open;
    raiseFixed(text);
    openSite_ = 0;
    if (popRecord) emitFramePop();
    bool was = inPanicUnwind_;
    // emitPanicExit chooses by this flag whether deferred bodies run, so it sees the value from
    // the place of the jump, and the present value is put back afterwards.
    inPanicUnwind_ = unwinding;
    emitPanicExit();
    inPanicUnwind_ = was;
  });
  return at;
}

// Passes the message as a pointer in RDI and a length in RSI, the same two arguments that
// panicStmt fills from a computed string.
void Walker::raiseFixed(std::string_view text) {
  leaSym(RDI, strs_.Intern(std::string(text)));
  movImm(RSI, static_cast<int64_t>(text.size()));
  callSym(kPanicBegin, false);
}

// Emits the way out of a function with a panic pending. If the function can have deferred bodies
// and is not already unwinding, they run first and may turn the panic into a normal return. Errors
// met while emitting are kept in unwindError_, since this method returns nothing.
void Walker::emitPanicExit() {
  if (deferCap_ > 0 && !inPanicUnwind_) {
    // The registered bodies run once with no panic pending; one that
    // returns ends the panic, else it is pending again.
    inPanicUnwind_ = true;
    movImm(RAX, 0);
    store(returnedOff_, RAX, 8);
    setPanicking(0);
    if (auto err = runDefers(true)) unwindError_ = err;
    int64_t resumed = newLabel(), zeros = newLabel();
    // The slot was zeroed before the bodies ran, so a nonzero value means that one of them
    // returned.
    load(RAX, returnedOff_, 8, false);
    testRAX();
    jcc(CCNotEqual, resumed);
    // The flag was cleared for the bodies. It must be set again here, or the caller would take the
    // zeros for a real result.
    setPanicking(1);
    jmp(zeros);
    label(resumed);
    inPanicUnwind_ = false;
    // The function returns normally with the result it has stored: it is loaded from its place and
    // put where the caller expects it.
    auto back = reloadResult();
    if (!back) {
      unwindError_ = back.error();
    } else if (auto err = returnValue(fn_.Result, *back)) {
      unwindError_ = err;
    }
    emitEpilogue();
    label(zeros);
    inPanicUnwind_ = true;
    emitPanicExitZeros();
    inPanicUnwind_ = false;
    return;
  }
  emitPanicExitZeros();
}

// The end of a panic in this function. Main prints the report and leaves with the panic status;
// other functions hand zeros to the caller, where the code of emitPanicCheck notices the pending
// panic.
void Walker::emitPanicExitZeros() {
  if (options_.Main) {
    emitPanicReport();
    movImm(RAX, native::kExitPanic);
  } else {
    movImm(RAX, 0);
    movImm(RDX, 0);
    if (isFloat(fn_.Result)) emit({.Kind = K::XmmFromGP, .DstReg = 0, .SrcReg = RAX});
  }
  emitEpilogue();
}

// Emits the test for a pending panic after something that may have raised one. It works in R11 so
// that a result in RAX and RDX survives, and the exit itself goes to a cold block.
void Walker::emitPanicCheck() {
  if (inPanicUnwind_) return;
  // A panic that leaves straight for main never returns here.
  if (!options_.Main && options_.Sites != nullptr && options_.Sites->PanicsLeaveForMain) return;
  leaSym(R11, std::string(native::kPanicking));
  loadBase(R11, R11, 0, 4, false);
  testReg(R11);
  int64_t leave = newLabel();
  jcc(CCNotEqual, leave);
  cold_.push_back([this, leave] {
    label(leave);
    emitPanicExit();
  });
}

// Writes a text to standard error, file descriptor 2. The call clobbers the caller-saved
// registers, so callers keep values such as the error's address in the frame.
void Walker::writeConst(const std::string& text) {
  leaSym(RSI, strs_.Intern(text));
  movImm(RDX, static_cast<int64_t>(text.size()));
  movImm(RDI, 2);
  callSym("write", true);
}

void Walker::emitPanicReport() {
  emitPanicMessage();
  leaSym(RAX, std::string(native::kPanicRecord));
  // emitFrameLines expects the address of the block of frames in RAX, so the start of the record
  // is moved on to that field.
  binImm(lir::OpKind::Add, RAX, native::PanicRecord::kFrames);
  int64_t done = newLabel();
  emitFrameLines(done);
  label(done);
}

void Walker::emitPanicMessage() {
  using native::PanicRecord;
  // The prefix is written before the record's address is loaded, because the call would destroy
  // RCX.
  writeConst(std::string(native::kPanicPrefix));
  leaSym(RCX, std::string(native::kPanicRecord));
  loadBase(RSI, RCX, PanicRecord::kMessage, 8, false);
  loadBase(RDX, RCX, PanicRecord::kMessageLength, 8, false);
  movImm(RDI, 2);
  callSym("write", true);
  writeConst("\n");
}

// Prints the records of a block whose address is in RAX: kMaxFrames records followed by a 4-byte
// count. The loop leaves by jumping to `done`, which the caller must place. Both the panic record
// and the block returned by an error's stack method are printed this way.
void Walker::emitFrameLines(int64_t done) {
  static_assert(native::PanicRecord::kFrameCount - native::PanicRecord::kFrames ==
                native::PanicRecord::kMaxFrames * native::FrameRecord::kSize);
  // The block and the count of records still to print live in the frame:
  // the calls clobber every caller-saved register.
  int32_t block = temp(8), left = temp(8);
  store(block, RAX, 8);
  loadBase(RCX, RAX, native::PanicRecord::kMaxFrames * native::FrameRecord::kSize, 4, false);
  int64_t clamped = newLabel();
  // The count is held to the number of records the block has room for, so a larger count cannot
  // make the loop read beyond them.
  emit({.Kind = K::Cmp, .DstReg = RCX, .HasImm = true, .Imm = native::PanicRecord::kMaxFrames, .Width = 4});
  jcc(CCBelowEqual, clamped);
  movImm(RCX, native::PanicRecord::kMaxFrames);
  label(clamped);
  store(left, RCX, 8);
  int64_t head = newLabel();
  label(head);
  load(RCX, left, 8, false);
  testReg(RCX);
  jcc(CCEqual, done);
  // Counting down before use prints the last record first: a count of 3 prints records 2, 1 and 0.
  binImm(lir::OpKind::Sub, RCX, 1);
  store(left, RCX, 8);
  recordAddress(R11, RCX);
  // recordAddress uses RAX and RDX as scratch and yields just an offset, so the block's address is
  // loaded after it and added.
  load(RAX, block, 8, false);
  bin(lir::OpKind::Add, R11, RAX);
  loadBase(RDX, R11, native::FrameRecord::kPathLength, 8, false);
  loadBase(RCX, R11, native::FrameRecord::kPath, 8, false);
  loadBase(R8, R11, native::FrameRecord::kLine, 4, false);
  loadBase(R9, R11, native::FrameRecord::kColumn, 4, false);
  // The explicit length of 17 takes in the terminating zero after the 16 visible bytes. Interned
  // strings carry no terminator of their own, and dprintf needs one.
  leaSym(RSI, strs_.Intern(std::string("  at %.*s:%d:%d\n", 17)));
  movImm(RDI, 2);
  // For a variadic call, the System V convention wants in AL the number of vector registers used,
  // here none.
  movImm(RAX, 0);
  callSym("dprintf", true);
  jmp(head);
}

// Computes index * 24 as index * 16 + index * 8: index 2 gives 32 + 16 = 48. This matches the
// record layout only while FrameRecord::kSize is 24. RAX and RDX are overwritten.
void Walker::recordAddress(GPReg dst, GPReg index) {
  mov(RAX, index);
  mov(RDX, index);
  binImm(lir::OpKind::Shl, RAX, 4);
  binImm(lir::OpKind::Shl, RDX, 3);
  bin(lir::OpKind::Add, RAX, RDX);
  mov(dst, RAX);
}

// Marks the call about to be emitted with its source position. With a site table, the position
// becomes a table entry and no record is stored at run time; otherwise a record is written to the
// record stack. A file index out of range gives an empty path, and line and column stay 0.
void Walker::emitFramePush(token::Span span, bool calleeTests) {
  std::string path;
  int64_t line = 0, column = 0;
  const lir::Module* p = options_.Program;
  if (options_.File >= 0 && static_cast<size_t>(options_.File) < p->Files.size()) {
    const lir::SourceFile& f = p->Files[static_cast<size_t>(options_.File)];
    path = f.Path;
    if (!f.Text.empty()) {
      token::LineColumn at = f.Lines.Position(span.Start);
      line = static_cast<uint32_t>(at.Line);
      column = static_cast<uint32_t>(at.Column);
    }
  }
  using native::FrameRecord;
  if (options_.Sites != nullptr) {
    if (!calleeTests) emitDepthTest();
    // The site stays open until emitFramePop, so the code emitted in between belongs to this
    // entry.
    openSite_ = options_.Sites->Add(path.empty() ? std::string() : strs_.Intern(path), path.size(),
                                    static_cast<uint32_t>(line), static_cast<uint32_t>(column), memoOff_);
    return;
  }
  // Nothing of the call is live yet: RAX, RCX and RDX are free.
  bool kept = options_.Lean;
  // One 16-byte slot is allotted at the first push and reused by later ones. A second push before
  // the pop would overwrite the saved top and depth.
  if (kept && frameTopOff_ == 0) frameTopOff_ = temp(16);
  leaSym(RAX, std::string(native::kFrameDepth));
  loadBase(RCX, RAX, 0, 4, false);
  if (panics()) {
    cmpImm(RCX, static_cast<int64_t>(native::kFrameRecordCapacity), 4);
    // The test comes before anything is written, so a full stack is left as it was and the raise
    // has no record to pop.
    jcc(CCAboveEqual, coldRaise(native::kStackOverflow));
  }
  if (kept) store(frameTopOff_ - 8, RCX, 4);
  binImmW(lir::OpKind::Add, RCX, 1, 4);
  storeBase(RAX, 0, RCX, 4);
  leaSym(RAX, std::string(native::kFrameSp));
  loadBase(RCX, RAX, 0, 8, false);
  if (kept) store(frameTopOff_, RCX, 8);
  if (!path.empty()) {
    leaSym(RDX, strs_.Intern(path));
    storeBase(RCX, FrameRecord::kPath, RDX, 8);
    movImm(RDX, static_cast<int64_t>(path.size()));
  } else {
    movImm(RDX, 0);
    storeBase(RCX, FrameRecord::kPath, RDX, 8);
  }
  storeBase(RCX, FrameRecord::kPathLength, RDX, 8);
  // Line and column in one word: the line in its low half.
  static_assert(FrameRecord::kColumn == FrameRecord::kLine + 4);
  movImm(RDX, (column << 32) | line);
  storeBase(RCX, FrameRecord::kLine, RDX, 8);
  binImm(lir::OpKind::Add, RCX, FrameRecord::kSize);
  storeBase(RAX, 0, RCX, 8);
}

// Undoes emitFramePush after the call. It uses R10 and R11, which leaves a result in RAX and RDX
// untouched.
void Walker::emitFramePop() {
  if (options_.Sites != nullptr) {
    openSite_ = 0;
    return;
  }
  if (options_.Lean) {
    // The lean form puts back the top and depth saved by the push, instead of subtracting one
    // record from the values it finds.
    load(R10, frameTopOff_, 8, false);
    leaSym(R11, std::string(native::kFrameSp));
    storeBase(R11, 0, R10, 8);
    load(R10, frameTopOff_ - 8, 4, false);
    leaSym(R11, std::string(native::kFrameDepth));
    storeBase(R11, 0, R10, 4);
    return;
  }
  leaSym(R11, std::string(native::kFrameSp));
  loadBase(R10, R11, 0, 8, false);
  binImm(lir::OpKind::Sub, R10, native::FrameRecord::kSize);
  storeBase(R11, 0, R10, 8);
  leaSym(R11, std::string(native::kFrameDepth));
  loadBase(R10, R11, 0, 4, false);
  binImmW(lir::OpKind::Sub, R10, 1, 4);
  storeBase(R11, 0, R10, 4);
}

// Gives the source span for a call that needs a record, or nothing when frames are off, the call
// can neither panic nor read the frames, or the node has no usable span.
std::optional<token::Span> Walker::recordedSite(lir::NodeID id, bool canPanic, bool readsFrame) {
  if (!frames() || !(canPanic || readsFrame) || id == 0) return std::nullopt;
  auto it = options_.Program->Spans.find(id);
  if (it == options_.Program->Spans.end() || it->second.End == 0) return std::nullopt;
  return it->second;
}

support::Error Walker::panicStmt(const lir::Panic& p) {
  if (p.Reason != nullptr) {
    auto v = expr(p.Reason);
    if (!v) return v.error();
    // A string travels as a pair, with the pointer in RAX and the length in RDX. Without a reason,
    // both arguments are zero.
    if (*v != Val::Pair) return fail("panic message that is not a string");
    mov(RDI, RAX);
    mov(RSI, RDX);
  } else {
    movImm(RDI, 0);
    movImm(RSI, 0);
  }
  callSym(kPanicBegin, false);
  emitPanicExit();
  return {};
}

// Turns main's returned value into the exit status in RAX. The value starts with a 4-byte tag,
// zero for success, and the payload follows at offset 4. On success the payload is the status;
// otherwise the error is reported and the status is kExitError.
support::Error Walker::hostExitStatus(Index t, Val v) {
  auto* e = pool_.GetIf<intern::EnumType>(t);
  if (e == nullptr) return fail("main result that is not a Result");
  Index payload = 0;
  for (const intern::VariantEntry& variant : e->Variants) {
    if (variant.Name == "Ok" || variant.Name == "Some") {
      if (variant.Payload.size() != 1) return fail("success variant without one payload");
      payload = variant.Payload[0];
      break;
    }
  }
  // Index 0 serves as "not found", so an enum without an Ok or Some variant ends here.
  if (payload == 0) return fail("main result without a success variant");
  int64_t errL = newLabel(), done = newLabel();
  uint8_t w = 0;
  if (auto a = ScalarMemAccess(&pool_, payload)) {
    w = a->Width;
  } else {
    uint32_t n = size(payload);
    if (n > 4) return fail("success payload " + intern::Format(pool_, payload) + " too wide for exit status");
    // A payload that is not a scalar is loaded in a width that covers it: 0 or 1 byte gives 1, 2
    // gives 2, and 3 or 4 give 4.
    w = n <= 1 ? 1 : n == 2 ? 2 : 4;
  }
  switch (v) {
    case Val::Scalar:
    case Val::Pair:
      emit({.Kind = K::Ext, .DstReg = RCX, .SrcReg = RAX, .Width = 4});
      emit({.Kind = K::Cmp, .DstReg = RCX, .HasImm = true, .Imm = 0, .Width = 4});
      // The branch comes before the shift, so the error path still finds the whole value in RAX
      // and RDX. On success the payload is the upper half: 0x700000000 becomes 7.
      jcc(CCNotEqual, errL);
      emit({.Kind = K::Bin, .DstReg = RAX, .HasImm = true, .Imm = 32, .Width = 8,
            .BinOp = lir::OpKind::Shr});
      break;
    case Val::Memory:
      // RCX keeps the address of the value, because RAX is overwritten by the tag and the error
      // path still needs the address.
      mov(RCX, RAX);
      loadBase(RAX, RCX, 0, 4, false);
      emit({.Kind = K::Cmp, .DstReg = RAX, .HasImm = true, .Imm = 0, .Width = 4});
      jcc(CCNotEqual, errL);
      loadBase(RAX, RCX, 4, w, false);
      break;
    case Val::None:
      return fail("main result without a value");
  }
  if (w == 8) {
    emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 4});
  } else if (w < 4) {
    emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = w});
  }
  jmp(done);
  label(errL);
  // The error value lies 4 bytes into the Result; its address waits in
  // the frame while the report calls out.
  int32_t errAt = temp(8);
  if (v == Val::Memory) {
    mov(RAX, RCX);
  } else {
    int32_t held = temp(16);
    store(held, RAX, 8);
    // The second word goes 8 bytes above the first, so the two registers form one value in memory
    // that starts at `held`.
    store(held - 8, RDX, 8);
    leaFrame(RAX, held);
  }
  binImm(lir::OpKind::Add, RAX, 4);
  store(errAt, RAX, 8);
  if (auto err = emitErrorReport(errAt)) return err;
  // The status is set last, since the calls made by the report overwrite RAX.
  movImm(RAX, native::kExitError);
  label(done);
  return {};
}

// Writes the prefix, the error's message, a newline and then the trace. errAt is a frame slot that
// holds the address of the error value. If the module has no error type, the message is empty.
support::Error Walker::emitErrorReport(int32_t errAt) {
  const lir::Module* p = options_.Program;
  Index e = p == nullptr ? 0 : p->ErrorType;
  writeConst(std::string(native::kErrorPrefix));
  int64_t written = newLabel();
  if (auto* u = e == 0 ? nullptr : pool_.GetIf<intern::UnionType>(e)) {
    auto members = pool_.SeqGet(u->Members);
    for (size_t i = 0; i < members.size(); i++) {
      int64_t next = newLabel();
      // The last member gets no test: with three members, tags 0 and 1 are compared and anything
      // else is taken as member 2. The member's value follows the 4-byte tag, hence the offset
      // passed below.
      if (i + 1 < members.size()) {
        load(RCX, errAt, 8, false);
        loadBase(RAX, RCX, 0, 4, false);
        emit({.Kind = K::Cmp, .DstReg = RAX, .HasImm = true, .Imm = static_cast<int64_t>(i), .Width = 4});
        jcc(CCNotEqual, next);
      }
      if (auto err = errorMessage(members[i], errAt, 4)) return err;
      jmp(written);
      label(next);
    }
  } else if (e != 0) {
    if (auto err = errorMessage(e, errAt, 0)) return err;
  }
  label(written);
  writeConst("\n");
  return errorTrace(e, errAt);
}

// Calls a method on the error value found x bytes from the address held in errAt. The marshal plan
// names the registers for the single parameter, and a parameter that would go on the stack is
// refused. The result is left where the method returns it.
support::Error Walker::callErrorMethod(const std::string& method, Index t, int32_t errAt, int32_t x) {
  MarshalPlan plan = PlanMarshal(&pool_, std::span<const Index>(&t, 1), 0);
  if (plan.Params.size() != 1) return fail("error method plan");
  auto v = travel(t);
  if (!v) return v.error();
  load(RCX, errAt, 8, false);
  if (x != 0) binImm(lir::OpKind::Add, RCX, x);
  for (const ArgPiece& piece : plan.Params[0]) {
    int reg = gpRegByName(piece.Reg);
    if (piece.Stack || reg < 0) return fail("error method argument in " + piece.Reg);
    if (*v == Val::Memory) {
      // A value that travels in memory is passed as its address; other values are loaded piece by
      // piece, so part 1 is read from offset 8.
      mov(static_cast<GPReg>(reg), RCX);
    } else {
      MemAccess a = *v == Val::Scalar ? access(t) : MemAccess{8, false};
      loadBase(static_cast<GPReg>(reg), RCX, static_cast<int32_t>(8 * piece.Part), a.Width, a.Signed);
    }
  }
  callSym(method, false);
  return {};
}

// Writes the message of an error of type t. An error code is looked up in a table of texts, while
// other types are asked through their message method. Where there is no report entry or no usable
// method, nothing is written and emission goes on.
support::Error Walker::errorMessage(Index t, int32_t errAt, int32_t x) {
  const lir::Module* p = options_.Program;
  auto it = p->ErrorReports.find(t);
  if (it == p->ErrorReports.end()) return {};
  const lir::ErrorReport& report = it->second;
  if (report.IsCode) {
    load(RCX, errAt, 8, false);
    loadBase(R8, RCX, x, 4, false);
    // The base turns the type's own numbering into an index of the common message list: base 10
    // and value 2 select ErrorMessages[12]. A code beyond the list matches no comparison and
    // prints nothing.
    if (report.Base != 0) binImmW(lir::OpKind::Add, R8, report.Base, 4);
    int64_t found = newLabel();
    for (size_t code = 0; code < p->ErrorMessages.size(); code++) {
      int64_t next = newLabel();
      emit({.Kind = K::Cmp, .DstReg = R8, .HasImm = true, .Imm = static_cast<int64_t>(code), .Width = 4});
      jcc(CCNotEqual, next);
      writeConst(p->ErrorMessages[code]);
      jmp(found);
      label(next);
    }
    label(found);
    return {};
  }
  const lir::Function* method = report.ErrMsg.empty() ? nullptr : p->Find(report.ErrMsg);
  if (method == nullptr || method->Body == nullptr) return {};
  auto r = travel(method->Body->Result);
  if (!r) return r.error();
  if (*r != Val::Pair) return {};
  if (auto err = callErrorMethod(report.ErrMsg, t, errAt, x)) return err;
  // The method returns the pointer in RAX and the length in RDX, which is already where write
  // expects its third argument.
  mov(RSI, RAX);
  movImm(RDI, 2);
  callSym("write", true);
  return {};
}

// Prints the frames an error carries, if its type has a stack method that returns a pointer. A
// union is followed only when it has a single member, since no tag is tested here; that member's
// value lies 4 bytes in, after the tag.
support::Error Walker::errorTrace(Index e, int32_t errAt) {
  const lir::Module* p = options_.Program;
  if (e == 0) return {};
  int32_t x = 0;
  if (auto* u = pool_.GetIf<intern::UnionType>(e)) {
    auto members = pool_.SeqGet(u->Members);
    if (members.size() != 1) return {};
    e = members[0];
    x = 4;
  }
  auto it = p->ErrorReports.find(e);
  if (it == p->ErrorReports.end() || it->second.ErrStack.empty()) return {};
  const lir::Function* method = p->Find(it->second.ErrStack);
  if (method == nullptr || method->Body == nullptr || !isPointer(method->Body->Result)) return {};
  if (auto err = callErrorMethod(it->second.ErrStack, e, errAt, x)) return err;
  int64_t done = newLabel();
  // A null pointer means that there are no frames to print. Otherwise RAX already holds the
  // block's address, as emitFrameLines requires.
  testRAX();
  jcc(CCEqual, done);
  emitFrameLines(done);
  label(done);
  return {};
}

}  // namespace ryn::generator::x64
