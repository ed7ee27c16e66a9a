// Panics and the call-site records behind their traces. A panic copies its
// message and the innermost records into the panic record (panic.begin),
// sets the panic flag and returns zeros; every caller of something that can
// panic tests the flag after the call and leaves the same way, until the
// entry stub reports the panic. A call that may panic or reads the frame
// stack pushes a record of its place before its arguments and pops it after.
#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "generator/native/runtime.h"
#include "generator/native/stack.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
using native::FrameRecord;


int64_t Walker::entryChecks() {
  if (g.leaf || !mod.program->UsesPanics) return -1;
  g.budgetBytes = mod.budget.Of(fn);
  int64_t overflow = g.newLabel("stack_overflow");
  s.comment("stack checks");
  g.symAddr(s, 16, std::string(native::kStackLimitSymbol));
  ldrX(s, 16, 16, 0);
  g.emitFrameProbe(s);
  cmpReg(s, 17, 16);
  g.emitBcond(s, kCondCC, overflow);
  if (g.budgetBytes > 0) {
    g.symAddr(s, 16, std::string(native::kAggregateBudgetSymbol));
    ldrX(s, 17, 16, 0);
    movImm(s, 9, g.budgetBytes);
    subReg(s, 17, 17, 9);
    cmpImm0(s, 17);
    g.emitBcond(s, kCondLT, overflow);
    strX(s, 17, 16, 0);
    s.noteLast("take the aggregate budget");
  }
  return overflow;
}

void Walker::entryOverflow(int64_t label) {
  if (!s.referenced(label)) return;
  g.placeLabel(s, label);
  s.comment("stack overflow at entry: nothing of the frame is reserved or taken yet");
  stpPreIndex16(s);
  movX29Sp(s);
  panicBegin(std::string(native::kStackOverflow));
  ldpPostIndex16(s);
  movImm(s, 0, 0);
  movImm(s, 1, 0);
  fmovFromGprD(s, 0, 0);
  ret(s);
}

bool Walker::framePush(lir::NodeID src, bool canPanic, bool readsFrame, int32_t stackBytes) {
  const lir::Module& program = *mod.program;
  if (!program.UsesFrames || !(canPanic || readsFrame) || src == 0) return false;
  auto it = program.Spans.find(src);
  if (it == program.Spans.end() || it->second.End == 0) return false;
  std::string path;
  uint32_t line = 0, column = 0;
  if (file >= 0 && static_cast<size_t>(file) < program.Files.size()) {
    const lir::SourceFile& f = program.Files[static_cast<size_t>(file)];
    path = f.Path;
    if (!f.Text.empty()) {
      token::LineColumn at = f.Lines.Position(it->second.Start);
      line = static_cast<uint32_t>(at.Line);
      column = static_cast<uint32_t>(at.Column);
    }
  }
  s.comment("push call-site record");
  // A full region is a stack too deep to trace: it panics as one.
  symAddr(10, std::string(native::kFrameDepth));
  ldurW(s, 9, 10, 0);
  if (program.UsesPanics) {
    int64_t room = g.newLabel("frame_room");
    movImm(s, 11, native::kFrameRecordCapacity);
    cmpReg(s, 9, 11);
    g.emitBcond(s, kCondCC, room);
    if (stackBytes > 0) addImm(s, 31, 31, static_cast<uint32_t>(stackBytes));
    raise(std::string(native::kStackOverflow));
    g.placeLabel(s, room);
  }
  addImm(s, 9, 9, 1);
  sturW(s, 9, 10, 0);
  symAddr(10, std::string(native::kFrameSp));
  ldurX(s, 9, 10, 0);
  if (!path.empty()) {
    symAddr(11, mod.strings.intern(path));
    sturX(s, 11, 9, FrameRecord::kPath);
    movImm(s, 11, path.size());
    sturX(s, 11, 9, FrameRecord::kPathLength);
  } else {
    sturX(s, 31, 9, FrameRecord::kPath);
    sturX(s, 31, 9, FrameRecord::kPathLength);
  }
  movImm(s, 11, (uint64_t{column} << 32) | line);
  sturX(s, 11, 9, FrameRecord::kLine);
  addImm(s, 9, 9, FrameRecord::kSize);
  sturX(s, 9, 10, 0);
  return true;
}

// Touches x9 and x10 only, so the call's results survive.
void Walker::framePop() {
  symAddr(10, std::string(native::kFrameSp));
  ldurX(s, 9, 10, 0);
  subImm(s, 9, 9, FrameRecord::kSize);
  sturX(s, 9, 10, 0);
  symAddr(10, std::string(native::kFrameDepth));
  ldurW(s, 9, 10, 0);
  subImm(s, 9, 9, 1);
  sturW(s, 9, 10, 0);
}

// After a call that can panic: a pending panic leaves this function too.
// Touches x9 and x10 only.
void Walker::panicCheck(bool canPanic) {
  if (!canPanic || !mod.program->UsesPanics || inPanicUnwind_) return;
  s.comment("panic check (callee can panic)");
  symAddr(9, std::string(native::kPanicking));
  ldurW(s, 10, 9, 0);
  int64_t skip = g.newLabel("skip");
  g.emitCbz(s, 10, skip);
  panicExit();
  g.placeLabel(s, skip);
}

// Leaves the function while a panic is pending. Registered bodies run once
// with the flag clear: one that returns ends the panic and its value is
// the result; otherwise the panic is pending again and the function
// returns zeros, which its callers leave alone once they see the flag.
void Walker::panicExit() {
  if (deferCap_ == 0 || inPanicUnwind_) {
    panicZeros();
    return;
  }
  inPanicUnwind_ = true;
  g.emitAggAddr(s, 9, returnedOff_);
  sturX(s, 31, 9, 0);
  setPanicking(0);
  if (auto err = runDefers(true); err && !unwindFailure_) unwindFailure_ = err;
  int64_t zeros = g.newLabel("zeros");
  g.emitAggAddr(s, 9, returnedOff_);
  ldurX(s, 10, 9, 0);
  int64_t resumed = g.newLabel("resumed");
  g.emitCbnz(s, 10, resumed);
  setPanicking(1);
  g.emitB(s, zeros);
  g.placeLabel(s, resumed);
  reloadResult();
  cabiPack();
  g.emitEpilogue(s);
  g.placeLabel(s, zeros);
  panicZeros();
  inPanicUnwind_ = false;
}

void Walker::panicZeros() {
  movImm(s, 0, 0);
  movImm(s, 1, 0);
  fmovFromGprD(s, 0, 0);
  g.emitEpilogue(s);
}

void Walker::panicBegin(const std::string& message) {
  symAddr(0, mod.strings.intern(message));
  movImm(s, 1, message.size());
  g.relocs.push_back({static_cast<uint64_t>(s.pos()), kPanicBegin, kRelocCall26, 0});
  bl(s, kPanicBegin);
}

// A panic with a fixed message, raised by the generated code itself.
void Walker::raise(const std::string& message) {
  panicBegin(message);
  panicExit();
}

Fail Walker::emitPanic(const lir::Panic& n) {
  if (!mod.program->UsesPanics) {
    brk(s);
    s.noteLast("panic");
    return std::nullopt;
  }
  if (n.Reason != nullptr) {
    if (auto err = emit(n.Reason)) return err;
    ldurX(s, 1, 0, 8);
    ldurX(s, 0, 0, 0);
  } else {
    movImm(s, 0, 0);
    movImm(s, 1, 0);
  }
  g.relocs.push_back({static_cast<uint64_t>(s.pos()), kPanicBegin, kRelocCall26, 0});
  bl(s, kPanicBegin);
  panicExit();
  return std::nullopt;
}

}  // namespace ryn::generator::arm64
