// Defers and recover. A function with defer sites keeps a stack of 4-byte
// site ids in its frame; a registration pushes its site's id, and every
// return, DeferRunAll and panic exit pops the ids and runs their bodies,
// the most recent first. A return inside a body leaves that body: its value
// becomes the function's result and, on the panic path, ends the panic.
#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "generator/layout/lp64/lp64.h"
#include "generator/native/runtime.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;

void Walker::setupDefers() {
  if (fn.DeferSites <= 0 || fn.Body == nullptr) return;
  deferCap_ = fn.HasLoopDefer ? static_cast<int64_t>(native::kLoopDeferCapacity) : fn.DeferSites;
  deferStackOff_ = g.allocAgg(round16(static_cast<uint32_t>(deferCap_ * native::kDeferIdSize)));
  deferCountOff_ = g.allocAgg(16);  // the count, then the popped id at +8
  returnedOff_ = g.allocAgg(16);
  resultOff_ = g.allocAgg(16);
  g.emitAggAddr(s, 9, deferCountOff_);
  sturX(s, 31, 9, 0);
  deferBodies_.assign(static_cast<size_t>(fn.DeferSites), nullptr);
  lir::Walk(fn.Body, [&](lir::Node* n) {
    if (auto* d = n->As<lir::DeferRegister>(); d != nullptr && d->Site >= 0 && d->Site < fn.DeferSites) {
      deferBodies_[static_cast<size_t>(d->Site)] = d->Body;
    }
  });
}

Fail Walker::emitDeferRegister(const lir::DeferRegister& d) {
  if (deferCap_ == 0 || d.Site < 0 || d.Site >= fn.DeferSites) return failf("defer site outside the function's sites");
  g.emitAggAddr(s, 9, deferCountOff_);
  ldurX(s, 10, 9, 0);
  if (fn.HasLoopDefer) {
    int64_t ok = g.newLabel("defer_room");
    movImm(s, 11, static_cast<uint64_t>(deferCap_));
    cmpReg(s, 10, 11);
    g.emitBcond(s, kCondCC, ok);
    raise(std::string(native::kDeferStackOverflow));
    g.placeLabel(s, ok);
  }
  g.emitAggAddr(s, 9, deferStackOff_);
  lslImm(s, 11, 10, 2);
  addReg(s, 9, 9, 11);
  movImm(s, 11, static_cast<uint64_t>(d.Site));
  sturW(s, 11, 9, 0);
  addImm(s, 10, 10, 1);
  g.emitAggAddr(s, 9, deferCountOff_);
  sturX(s, 10, 9, 0);
  return std::nullopt;
}

// Pops and runs every registered body; on the panic path recover bodies run
// and a body's return ends the panic. Each run loop holds its own copy of
// the bodies.
Fail Walker::runDefers(bool panicPath) {
  if (deferCap_ == 0) return std::nullopt;
  int64_t head = g.newLabel("defer_loop"), done = g.newLabel("defer_done");
  g.placeLabel(s, head);
  g.emitAggAddr(s, 9, deferCountOff_);
  ldurX(s, 10, 9, 0);
  g.emitCbz(s, 10, done);
  subImm(s, 10, 10, 1);
  sturX(s, 10, 9, 0);
  g.emitAggAddr(s, 9, deferStackOff_);
  lslImm(s, 11, 10, 2);
  addReg(s, 9, 9, 11);
  ldurW(s, 10, 9, 0);
  g.emitAggAddr(s, 9, deferCountOff_);
  sturX(s, 10, 9, 8);
  bool wasBody = inDeferBody_, wasPanic = panicPath_;
  inDeferBody_ = true;
  panicPath_ = panicPath;
  Fail err;
  for (size_t site = 0; site < deferBodies_.size() && !err; site++) {
    if (deferBodies_[site] == nullptr) continue;
    int64_t next = g.newLabel("defer_next");
    g.emitAggAddr(s, 9, deferCountOff_);
    ldurX(s, 10, 9, 8);
    movImm(s, 11, site);
    cmpReg(s, 10, 11);
    g.emitBcond(s, kCondNE, next);
    deferEnds_.push_back(next);
    err = emit(deferBodies_[site]);
    deferEnds_.pop_back();
    g.placeLabel(s, next);
  }
  inDeferBody_ = wasBody;
  panicPath_ = wasPanic;
  if (err) return err;
  g.emitB(s, head);
  g.placeLabel(s, done);
  return std::nullopt;
}

// The value in x0 where the function's result waits while bodies run: a
// memory result in the caller's buffer, any other in the result block.
void Walker::spillResult() {
  switch (g.retClass) {
    case kClassNone: return;
    case kClassMemory:
      ldrXFrame(s, 9, g.sretOff);
      aggCopy(9, 0, lp64::AggregateByteSize(pool, fn.Result));
      return;
    case kClassPair:
      g.emitAggAddr(s, 9, resultOff_);
      aggCopy(9, 0, 16);
      return;
    default:
      g.emitAggAddr(s, 9, resultOff_);
      sturX(s, 0, 9, 0);
  }
}

// The waiting result into the return registers.
void Walker::reloadResult() {
  switch (g.retClass) {
    case kClassNone: return;
    case kClassMemory: ldrXFrame(s, 0, g.sretOff); return;
    case kClassPair:
      g.emitAggAddr(s, 9, resultOff_);
      ldurX(s, 0, 9, 0);
      ldurX(s, 1, 9, 8);
      return;
    case kClassFloat:
      g.emitAggAddr(s, 9, resultOff_);
      ldurX(s, 0, 9, 0);
      floatToV0(fn.Result);
      return;
    default:
      g.emitAggAddr(s, 9, resultOff_);
      ldurX(s, 0, 9, 0);
  }
}

// A return inside a deferred body: its value becomes the result, the body
// is left, and on the panic path the panic ends.
Fail Walker::deferReturn(const lir::Return& r) {
  if (r.Value != nullptr) {
    if (auto err = emit(r.Value)) return err;
    if (hasValue(r.Value->Type())) spillResult();
  }
  if (panicPath_) setPanicking(0);
  g.emitAggAddr(s, 9, returnedOff_);
  movImm(s, 10, 1);
  sturX(s, 10, 9, 0);
  g.emitB(s, deferEnds_.back());
  return std::nullopt;
}

Fail Walker::emitRecover(const lir::Recover& n) {
  if (!panicPath_) return std::nullopt;
  // Once a body has returned, the panic is answered.
  int64_t skip = g.newLabel("skip");
  g.emitAggAddr(s, 9, returnedOff_);
  ldurX(s, 10, 9, 0);
  g.emitCbnz(s, 10, skip);
  if (n.Slot >= 0 && static_cast<size_t>(n.Slot) < fn.Slots.size() && hasValue(slotType(n.Slot))) {
    // The binder reads the message, the record's first {address, length}.
    symAddr(0, std::string(native::kPanicRecord));
    g.storeSlotWord(s, n.Slot);
  }
  if (auto err = emit(n.Body)) return err;
  g.placeLabel(s, skip);
  return std::nullopt;
}

void Walker::setPanicking(uint32_t v) {
  symAddr(9, std::string(native::kPanicking));
  if (v == 0) {
    sturW(s, 31, 9, 0);
  } else {
    movImm(s, 10, v);
    sturW(s, 10, 9, 0);
  }
}

}  // namespace ryn::generator::arm64
