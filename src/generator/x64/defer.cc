// Defers and recover: a stack of 4-byte site ids in the frame, run most
// recent first at a return, at DeferRunAll and while a panic unwinds.
#include "generator/x64/walker.h"

namespace ryn::generator::x64 {

// Must run before any defer is registered or run, since it reserves the slots both use. A function
// without defer sites returns early, and the other methods read a zero deferCap_ as having none.
void Walker::setupDefers() {
  if (fn_.DeferSites <= 0 || fn_.Body == nullptr) return;
  // Outside loops a site registers at most once, so one entry per site is enough: 3 sites take 12
  // bytes. A loop can repeat a site, hence the fixed capacity.
  deferCap_ = fn_.HasLoopDefer ? static_cast<int64_t>(native::kLoopDeferCapacity) : fn_.DeferSites;
  deferStackOff_ = temp(static_cast<int32_t>(deferCap_ * 4));
  deferCountOff_ = temp(8);
  returnedOff_ = temp(8);
  deferTopOff_ = temp(8);
  movImm(RAX, 0);
  store(deferCountOff_, RAX, 8);
  deferBodies_.assign(static_cast<size_t>(fn_.DeferSites), nullptr);
  // The result slot holds the declared result or any returned value,
  // whichever is larger.
  int32_t size = hasValue(fn_.Result) ? bytes(fn_.Result) : 0;
  // One walk finds each site's body and the widest returned value, so a return inside a defer body
  // also fits the result slot.
  lir::Walk(fn_.Body, [&](lir::Node* n) {
    if (auto* d = n->As<lir::DeferRegister>()) {
      if (d->Site >= 0 && d->Site < fn_.DeferSites) deferBodies_[static_cast<size_t>(d->Site)] = d->Body;
    }
    if (auto* r = n->As<lir::Return>(); r != nullptr && r->Value != nullptr && hasValue(r->Value->Type())) {
      size = std::max(size, bytes(r->Value->Type()));
    }
  });
  resultOff_ = temp(std::max(16, Round(size, 8)));
}

support::Error Walker::deferRegister(const lir::DeferRegister& d) {
  if (deferCap_ == 0 || d.Site < 0 || d.Site >= fn_.DeferSites) return fail("defer site outside the function's sites");
  load(RAX, deferCountOff_, 8, false);
  // Only loop defers can outgrow the stack, so only they pay for the check.
  if (fn_.HasLoopDefer) {
    cmpImm(RAX, deferCap_);
    jcc(CCAboveEqual, coldRaise(native::kDeferStackOverflow));
  }
  leaFrame(RCX, deferStackOff_);
  // Entries are 4 bytes: a count of 3 becomes byte offset 12.
  binImm(lir::OpKind::Shl, RAX, 2);
  bin(lir::OpKind::Add, RCX, RAX);
  movImm(RAX, d.Site);
  storeBase(RCX, 0, RAX, 4);
  // RAX was reused for the scaled index and the site id, so the count is read again.
  load(RAX, deferCountOff_, 8, false);
  binImm(lir::OpKind::Add, RAX, 1);
  store(deferCountOff_, RAX, 8);
  return {};
}

// Emits a loop that pops a site id and compares it with each site in turn. The bodies are emitted
// inline, so every call to this method produces another copy of them.
support::Error Walker::runDefers(bool panicPath) {
  if (deferCap_ == 0) return {};
  int64_t head = newLabel(), done = newLabel();
  label(head);
  load(RAX, deferCountOff_, 8, false);
  testRAX();
  jcc(CCEqual, done);
  binImm(lir::OpKind::Sub, RAX, 1);
  // The lowered count is stored before the body runs, so a later run of the stack starts below
  // this entry and does not repeat it.
  store(deferCountOff_, RAX, 8);
  leaFrame(RCX, deferStackOff_);
  binImm(lir::OpKind::Shl, RAX, 2);
  bin(lir::OpKind::Add, RCX, RAX);
  loadBase(RAX, RCX, 0, 4, false);
  // The id is kept in the frame because a body overwrites RAX, and each site's test reloads it.
  store(deferTopOff_, RAX, 8);
  bool wasBody = inDeferBody_, wasPanic = panicPath_;
  inDeferBody_ = true;
  panicPath_ = panicPath;
  support::Error err;
  for (size_t site = 0; site < deferBodies_.size() && !err; site++) {
    if (deferBodies_[site] == nullptr) continue;
    int64_t next = newLabel();
    load(RAX, deferTopOff_, 8, false);
    cmpImm(RAX, static_cast<int64_t>(site));
    jcc(CCNotEqual, next);
    // A return inside the body jumps to this label, ending that body alone; the loop then goes on
    // to the remaining defers.
    deferBodyEnds_.push_back(next);
    err = stmt(deferBodies_[site]);
    deferBodyEnds_.pop_back();
    label(next);
  }
  inDeferBody_ = wasBody;
  panicPath_ = wasPanic;
  if (err) return Error::New("defer body: " + err.Message());
  jmp(head);
  label(done);
  return {};
}

// Handles a return inside a defer body, so deferBodyEnds_ must not be empty. On the panic path it
// first clears the panicking flag, then leaves the value in the result slot.
support::Error Walker::deferReturn(const lir::Return& r) {
  if (panicPath_) setPanicking(0);
  if (r.Value != nullptr) {
    auto v = expr(r.Value);
    if (!v) return v.error();
    if (auto err = spillResult(r.Value->Type(), *v)) return err;
  }
  movImm(RAX, 1);
  store(returnedOff_, RAX, 8);
  jmp(deferBodyEnds_.back());
  return {};
}

support::Error Walker::recoverNode(const lir::Recover& n) {
  // Recovery code is emitted only in the panic copy of a body. At run time it is skipped once
  // deferReturn has set the returned flag.
  if (!panicPath_) return {};
  int64_t skip = newLabel();
  load(RAX, returnedOff_, 8, false);
  testRAX();
  jcc(CCNotEqual, skip);
  if (n.Slot >= 0 && static_cast<size_t>(n.Slot) < homes_.size() && hasValue(fn_.Slots[static_cast<size_t>(n.Slot)].Type)) {
    // The binder is a string: the record begins with the message's
    // address and length, laid out as a string value is, and the slot
    // takes a copy of those 16 bytes (not the record's address).
    if (regOf(n.Slot) >= 0) return fail("recover binder in a register home");
    leaSym(RAX, std::string(native::kPanicRecord));
    if (auto err = storeAt(homeOff(n.Slot), fn_.Slots[static_cast<size_t>(n.Slot)].Type, Val::Memory)) return err;
  }
  if (auto err = stmt(n.Body)) return err;
  label(skip);
  return {};
}

// Overwrites RAX and RCX, so it must come before a value is evaluated into them.
void Walker::setPanicking(int64_t v) {
  leaSym(RCX, std::string(native::kPanicking));
  movImm(RAX, v);
  storeBase(RCX, 0, RAX, 4);
}

support::Error Walker::spillResult(Index t, Val v) {
  if (v == Val::None) return {};
  return storeAt(resultOff_, t, v);
}

support::Result<Val> Walker::reloadResult() {
  if (!hasValue(fn_.Result)) return Val::None;
  return loadAt(resultOff_, fn_.Result);
}

}  // namespace ryn::generator::x64
