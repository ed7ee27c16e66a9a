/*
 * Emits the wasm code for panics, call-frame records, defers and checked division. The module-wide
 * part places its static data on first use and hands out addresses; the per-function part builds
 * instructions around those addresses. A panic site pushes a message header, calls one common
 * function that fills the record and sets the flag, and then leaves its own function, running
 * deferred bodies on the way if there are any. Setup has to come before a function's defer code,
 * and finish has to come after all functions are lowered, since it patches their prologues and
 * fills in the common function's body.
 */
#include "generator/wasm/panic.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "generator/native/runtime.h"
#include "generator/native/stack.h"
#include "generator/wasm/oracle.h"
#include "transform/lir/each_node.h"

namespace ryn::generator::wasm {

namespace {

// Packs the values as consecutive 32-bit words in the host's byte order, which agrees with wasm
// memory on a little-endian host: {8, 5} becomes 08 00 00 00 05 00 00 00.
std::string words(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  }
  return out;
}

// The last argument is the alignment as a power of two, so 2 means four bytes.
Instr load(uint32_t offset) { return memOp(Op::I32Load, offset, 2); }
Instr store(uint32_t offset) { return memOp(Op::I32Store, offset, 2); }
// Keeps the bit pattern of unsigned addresses and sizes, since the constant's immediate is signed:
// 0xFFFFFFFF is stored as -1.
Instr c32(uint32_t value) { return i32(static_cast<int32_t>(value)); }

}  // namespace

// ---- module-wide ----

uint32_t PanicRuntime::place(std::string bytes, std::string note) {
  data_.alignData(4);
  return data_.placeData(std::move(bytes), std::move(note));
}

// Zero stands for "not placed yet". The buffer must follow the record with no gap, because
// beginBody and messageBuffer find it by adding the record's size.
uint32_t PanicRuntime::record() {
  if (record_ == 0) {
    data_.alignData(4);
    record_ = data_.placeData(std::string(PanicRecord::kSize, '\0'), "panic record");
    data_.moveDataEnd(data_.dataBump + kPanicMessageMax);  // the message buffer, right behind it
  }
  return record_;
}

// Moves the end of static data without placing bytes for the region. Emitted code subtracts this
// address from kFrameSP to learn how much is in use, so that global has to start out at the
// region's address.
uint32_t PanicRuntime::frameRegion() {
  if (frameRegion_ == 0) {
    data_.alignData(4);
    frameRegion_ = data_.dataBump;
    data_.moveDataEnd(frameRegion_ + kFrameRegionSize);
    data_.tree.FrameBase = frameRegion_;
  }
  return frameRegion_;
}

uint32_t PanicRuntime::frameBaseBlock() {
  if (frameBaseBlock_ == 0) {
    uint32_t base = frameRegion();
    frameBaseBlock_ = place(words({base, kFrameRegionSize}), "frame-stack base block {base, cap}");
  }
  return frameBaseBlock_;
}

// Places the characters first, because the header needs their address: a 14-byte text at 1024 gets
// the header words {1024, 14}. Panic sites push the header's address, not that of the text.
uint32_t PanicRuntime::fixedMessage(std::string_view text) {
  auto it = messages_.find(absl::string_view(text.data(), text.size()));
  if (it != messages_.end()) return it->second;
  uint32_t bytes = place(std::string(text), fmt::format("panic reason {:?}", text));
  uint32_t header = place(words({bytes, static_cast<uint32_t>(text.size())}),
                                fmt::format("panic reason header {:?}", text));
  messages_.emplace(std::string(text), header);
  return header;
}

uint32_t PanicRuntime::stackOverflowMessage() {
  if (stackOverflow_ == UINT32_MAX) stackOverflow_ = fixedMessage(native::kStackOverflow);
  return stackOverflow_;
}

// The empty span returned for an unknown node has End 0, which is what call tests to leave out the
// frame record.
token::Span PanicRuntime::spanOf(lir::NodeID id) const {
  if (program_ == nullptr || id == 0) return {};
  auto it = program_->Spans.find(id);
  return it == program_->Spans.end() ? token::Span{} : it->second;
}

// A file index out of range gives the empty path, which is placed and cached like any other. Line
// and column stay 0 when there is no source text to look them up in.
PanicRuntime::Site PanicRuntime::site(int32_t file, token::Span span) {
  Site s;
  const lir::SourceFile* source = nullptr;
  if (program_ != nullptr && file >= 0 && static_cast<size_t>(file) < program_->Files.size()) {
    source = &program_->Files[static_cast<size_t>(file)];
  }
  std::string path = source != nullptr ? source->Path : "";
  auto placed = paths_.find(path);
  if (placed == paths_.end()) {
    uint32_t at = place(path, fmt::format("trace path {:?}", path));
    placed = paths_.emplace(path, std::make_pair(at, static_cast<uint32_t>(path.size()))).first;
  }
  s.path = placed->second.first;
  s.pathLen = placed->second.second;
  if (source != nullptr && !source->Text.empty()) {
    token::LineColumn at = source->Lines.Position(span.Start);
    s.line = static_cast<uint32_t>(at.Line);
    s.column = static_cast<uint32_t>(at.Column);
  }
  return s;
}

// Places the record and the frame region before giving the index, since beginBody later reads both
// addresses straight from the fields. A nonzero record_ is also what tells finish to export the
// panic surface.
uint32_t PanicRuntime::beginFunc() {
  record();
  frameRegion();
  return beginFunc_;
}

// The body of the function every panic site calls with the address of its
// message header: it fills the record and sets the flag; the site then
// unwinds its own function.
Code PanicRuntime::beginBody() {
  uint32_t rec = record_;
  uint32_t buf = rec + PanicRecord::kSize;
  // Local 0 is the parameter, the header's address; 1 to 3 are the text's address, its length and
  // the frame count. They must agree with the locals that finish declares for this body.
  const uint32_t h = 0, s = 1, n = 2, f = 3;
  Code out = {withIdx(Op::LocalGet, h), load(0), withIdx(Op::LocalSet, s), withIdx(Op::LocalGet, h), load(4),
              withIdx(Op::LocalSet, n)};
  // The message may live in a frame that unwinding gives back, so it is
  // copied beside the record; a long one is cut at a character boundary
  // and ends in "…".
  append(out, {withIdx(Op::LocalGet, n), c32(kPanicMessageMax), op(Op::I32GtU), blockOp(Op::If, std::nullopt),
               c32(kPanicMessageMax - 3), withIdx(Op::LocalSet, n), blockOp(Op::Block, std::nullopt),
               blockOp(Op::Loop, std::nullopt), withIdx(Op::LocalGet, n), op(Op::I32Eqz), withIdx(Op::BrIf, 1),
               withIdx(Op::LocalGet, s), withIdx(Op::LocalGet, n), op(Op::I32Add), memOp(Op::I32Load8U, 0, 0),
               i32(0xC0), op(Op::I32And), i32(0x80), op(Op::I32Ne), withIdx(Op::BrIf, 1),
               withIdx(Op::LocalGet, n), i32(1), op(Op::I32Sub), withIdx(Op::LocalSet, n), withIdx(Op::Br, 0),
               op(Op::End), op(Op::End)});
  // The loop above moved n back while the byte at n was a UTF-8 continuation byte. If the cut
  // falls on the second byte of C3 A9, A9 & C0 is 80, so n drops by one; C3 & C0 is C0, which ends
  // the loop and leaves the whole character out. These three bytes then go in at n, and they fit
  // because the cut began three below the maximum.
  const uint8_t ellipsis[3] = {0xE2, 0x80, 0xA6};
  for (uint32_t k = 0; k < 3; k++) {
    append(out, {c32(buf), withIdx(Op::LocalGet, n), op(Op::I32Add), i32(ellipsis[k]),
                 memOp(Op::I32Store8, k, 0)});
  }
  // The text fills the bytes below n and the ellipsis lies from n on, so neither overwrites the
  // other. Afterwards n grows by 3 to count the ellipsis in the recorded length.
  append(out, {c32(buf), withIdx(Op::LocalGet, s), withIdx(Op::LocalGet, n), op(Op::MemoryCopy),
               withIdx(Op::LocalGet, n), i32(3), op(Op::I32Add), withIdx(Op::LocalSet, n), op(Op::Else),
               c32(buf), withIdx(Op::LocalGet, s), withIdx(Op::LocalGet, n), op(Op::MemoryCopy), op(Op::End)});
  append(out, {c32(rec), c32(buf), store(PanicRecord::kMessage), c32(rec), withIdx(Op::LocalGet, n),
               store(PanicRecord::kMessageLength)});
  // The innermost frames, at most 32, oldest first.
  append(out, {withIdx(Op::GlobalGet, kFrameSP), c32(frameRegion_), op(Op::I32Sub), i32(FrameRecord::kSize), op(Op::I32DivU),
               withIdx(Op::LocalSet, f), withIdx(Op::LocalGet, f), c32(PanicRecord::kMaxFrames), op(Op::I32GtU),
               blockOp(Op::If, std::nullopt), c32(PanicRecord::kMaxFrames), withIdx(Op::LocalSet, f), op(Op::End),
               c32(rec + PanicRecord::kFrames), withIdx(Op::GlobalGet, kFrameSP), withIdx(Op::LocalGet, f),
               i32(FrameRecord::kSize), op(Op::I32Mul), op(Op::I32Sub), withIdx(Op::LocalGet, f), i32(FrameRecord::kSize), op(Op::I32Mul),
               op(Op::MemoryCopy), c32(rec), withIdx(Op::LocalGet, f), store(PanicRecord::kFrameCount), i32(1),
               withIdx(Op::GlobalSet, kPanicking), op(Op::End)});
  // With 40 frames pushed, the count is capped at 32 and the copy starts 32 records below
  // kFrameSP, so the eight outermost calls are left out.
  return out;
}

// The order matters: the heap base is settled first, then the floor that depends on it, then the
// prologue constants. This part also runs for a module without a panic record.
void PanicRuntime::finish(uint32_t startFunc) {
  Tree& tree = data_.tree;
  // Frames may go down to the floor of the shadow stack plus the guard; the
  // floor lies at the end of static data, the stack's size below the heap
  // (see native::ShadowStackBytes), which moves up by what the stack holds
  // past 64 KiB.
  uint64_t largest = 0;
  for (const Func& f : tree.Funcs) largest = std::max<uint64_t>(largest, f.FrameBytes);
  uint64_t stack = native::ShadowStackBytes(largest);
  // A frame no address can hold is refused by its stack check as before.
  if (tree.HeapBase + (stack - native::kShadowStackBytes) > kStaticDataLimit) stack = native::kShadowStackBytes;
  tree.HeapBase += static_cast<uint32_t>(stack - native::kShadowStackBytes);
  // Raising the heap by the extra stack leaves the floor where it was. With a 96 KiB stack over
  // the usual 64 KiB, HeapBase rises by 32 KiB, and taking off 96 KiB gives the old HeapBase less
  // 64 KiB.
  uint64_t floor = uint64_t{tree.HeapBase} - stack;
  const NoteID mark = floorMark();
  const NoteID note = Note("prologue: the frame must stay above the shadow-stack floor");
  for (Func& f : tree.Funcs) {
    for (Instr& i : f.Body) {
      if (i.Comment != mark) continue;
      // The sum is done in 64 bits. A floor of 40000 and a frame of 100 bytes give 40000 + 16384 +
      // 100 = 56484. A limit too large for 32 bits is held at the maximum, so the prologue's
      // unsigned comparison refuses the frame instead of seeing a small wrapped number.
      uint64_t limit = floor + static_cast<uint32_t>(i.I32);  // guard and frame size
      i.I32 = static_cast<int32_t>(limit > UINT32_MAX ? UINT32_MAX : limit);
      // Replacing the mark also keeps the floor from being added to the same constant twice.
      i.Comment = note;
    }
  }
  if (record_ == 0) return;
  tree.NeedsMemory = true;
  if (beginFunc_ != UINT32_MAX) {
    // Function indices count the imports first, so they are taken off to reach the entry in Funcs.
    Func& begin = tree.Funcs[beginFunc_ - tree.Imports.size()];
    begin.Body = beginBody();
    begin.Locals = {ValType::I32, ValType::I32, ValType::I32};
    // There is one name more than there are locals, because the parameter is named too.
    begin.LocalNames = {"message", "bytes", "length", "frames"};
  }
  if (startFunc != UINT32_MAX) {
    Func& start = tree.Funcs[startFunc - tree.Imports.size()];
    // The flag test has to go inside the function, so the closing end is taken off here and
    // appended again after the test. The body must therefore end with that instruction.
    start.Body.pop_back();  // its end
    append(start.Body, {withIdx(Op::GlobalGet, kPanicking), blockOp(Op::If, std::nullopt),
                        op(Op::Unreachable), op(Op::End), op(Op::End)});
  }
  tree.Exports.push_back({std::string(kPanickingExport), ExportKind::Global, kPanicking});
  Func rec;
  rec.Name = kPanicRecordExport;
  rec.TypeIdx = tree.EnsureType({{}, {ValType::I32}});
  rec.SrcComment = "__panic_rec: the address of the panic record";
  rec.Body = {c32(record_), op(Op::End)};
  // Taken before the push, so it is the index the new function is about to get: 3 imports and 10
  // functions give 13.
  uint32_t index = static_cast<uint32_t>(tree.Imports.size() + tree.Funcs.size());
  tree.Funcs.push_back(std::move(rec));
  tree.Exports.push_back({std::string(kPanicRecordExport), ExportKind::Func, index});
}

// ---- one function ----

void FnPanics::setup() {
  if (fn_.DeferSites <= 0) return;
  cap_ = fn_.HasLoopDefer ? kLoopDeferCap : fn_.DeferSites;
  stackOff_ = site_.frameBytes(static_cast<uint32_t>(cap_ * 4), 4);
  count_ = site_.newLocal(ValType::I32);
  returned_ = site_.newLocal(ValType::I32);
  bodies_.assign(static_cast<size_t>(fn_.DeferSites), nullptr);
  lir::EachNode(fn_.Body, [&](lir::Node* n) {
    if (auto* d = n->As<lir::DeferRegister>()) {
      // Sites outside the range are passed over here and refused in emitDeferRegister. A site
      // without a body stays null, and the run loop skips it.
      if (d->Site >= 0 && d->Site < fn_.DeferSites) bodies_[static_cast<size_t>(d->Site)] = d->Body;
    }
  });
}

void FnPanics::deferReturnPrefix(Code& out) const {
  if (inRecoverBody_) append(out, {i32(0), withIdx(Op::GlobalSet, kPanicking)});
  append(out, {i32(1), withIdx(Op::LocalSet, returned_)});
}

// Valid only while a deferred body is being emitted. The recorded depth includes the body's own
// `if`, so the branch lands at the end of that block. Entered at depth 5 with two more blocks
// open, it is `br 2`.
Instr FnPanics::leaveDeferBody() const {
  size_t depth = site_.labels().size() - bodyDepths_.back();
  return withIdx(Op::Br, static_cast<uint32_t>(depth));
}

// The locals are made once per function, in result order, so the returns in deferred bodies and
// the unwinding code use the same ones.
const std::vector<uint32_t>& FnPanics::resultSpills() {
  if (!spillsMade_) {
    for (ValType t : results_) spills_.push_back(site_.newLocal(t));
    spillsMade_ = true;
  }
  return spills_;
}

Instr FnPanics::zeroOf(ValType t) {
  Instr z = i32(0);
  if (t == ValType::I64) z.Op = Op::I64Const;
  if (t == ValType::F32) z.Op = Op::F32Const;
  if (t == ValType::F64) z.Op = Op::F64Const;
  return z;
}

void FnPanics::zeros(Code& out) const {
  for (ValType t : results_) out.push_back(zeroOf(t));
}

// Emits a loop that pops a site number and compares it with the sites in turn, so the last
// registered runs first: after registering 0 and then 2, body 2 runs before body 0. The count is
// lowered before the body starts, so a body that leaves early is not popped again. Without defer
// sites nothing is emitted.
std::optional<std::string> FnPanics::runDefers(int mode, Code& out) {
  if (cap_ == 0) return std::nullopt;
  uint32_t top = site_.newLocal(ValType::I32);
  std::vector<lir::LabelID>& labels = site_.labels();
  size_t depth = labels.size();
  const size_t mark = out.size();
  append(out, {blockOp(Op::Block, std::nullopt), blockOp(Op::Loop, std::nullopt),
               withIdx(Op::LocalGet, count_), op(Op::I32Eqz), withIdx(Op::BrIf, 1),
               withIdx(Op::LocalGet, count_), i32(1), op(Op::I32Sub), withIdx(Op::LocalSet, count_),
               withIdx(Op::LocalGet, site_.frameBase()), c32(stackOff_), op(Op::I32Add),
               withIdx(Op::LocalGet, count_), i32(4), op(Op::I32Mul), op(Op::I32Add), load(0),
               withIdx(Op::LocalSet, top)});
  // Two unnamed labels stand for the block and the loop just opened. Without them, branches out of
  // the bodies would be two levels short.
  labels.push_back(-1);
  labels.push_back(-1);
  // The previous modes are kept and put back, because a run loop can be emitted while another
  // one's body is being lowered.
  bool wasDispatch = inDeferDispatch_, wasRecover = inRecoverBody_;
  inDeferDispatch_ = true;
  inRecoverBody_ = mode == 1;
  std::optional<std::string> err;
  for (size_t s = 0; s < bodies_.size() && !err; s++) {
    if (bodies_[s] == nullptr) continue;
    append(out, {withIdx(Op::LocalGet, top), c32(static_cast<uint32_t>(s)), op(Op::I32Eq),
                  blockOp(Op::If, std::nullopt)});
    labels.push_back(-1);
    bodyDepths_.push_back(labels.size());
    if (auto e = site_.lowerStmt(bodies_[s], out)) err = fmt::format("defer body {}: {}", s, *e);
    bodyDepths_.pop_back();
    labels.pop_back();
    out.push_back(op(Op::End));
  }
  inDeferDispatch_ = wasDispatch;
  inRecoverBody_ = wasRecover;
  labels.resize(depth);
  if (err) {
    // Removes everything since the mark, so a body that fails to lower leaves no half-open blocks
    // in the code.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end());
    return err;
  }
  append(out, {withIdx(Op::Br, 0), op(Op::End), op(Op::End)});
  return std::nullopt;
}

void FnPanics::unwind(Code& out) {
  // Without defers, or inside a deferred body already being emitted for a panic, the function just
  // returns zeros. The second case also stops the emitter from inlining the deferred bodies into
  // themselves without end.
  if (inPanicEmit_ || cap_ == 0) {
    zeros(out);
    site_.epilogue(out);
    out.push_back(op(Op::Return));
    return;
  }
  inPanicEmit_ = true;
  // The deferred bodies run with the flag clear; one that returns ends the
  // panic, else the flag is set again after them.
  append(out, {i32(0), withIdx(Op::LocalSet, returned_), i32(0), withIdx(Op::GlobalSet, kPanicking)});
  // The way out of a panic returns: the cells its deferred bodies take are
  // free again for the code after it, so the frame holds them once
  // however many calls can panic.
  uint32_t mark = site_.cellMark();
  (void)runDefers(1, out);  // a body that fails to lower adds nothing here
  site_.releaseCells(mark);
  append(out, {withIdx(Op::LocalGet, returned_), op(Op::I32Eqz), blockOp(Op::If, std::nullopt), i32(1),
               withIdx(Op::GlobalSet, kPanicking), op(Op::End)});
  inPanicEmit_ = false;
  // A deferred body that returned has left its values in the spill locals, and those become the
  // function's results. If none did, the locals are overwritten with zeros first, so a stale value
  // does not reach the caller.
  if (!results_.empty()) {
    const std::vector<uint32_t>& spills = resultSpills();
    append(out, {withIdx(Op::LocalGet, returned_), op(Op::I32Eqz), blockOp(Op::If, std::nullopt)});
    for (size_t i = 0; i < spills.size(); i++) append(out, {zeroOf(results_[i]), withIdx(Op::LocalSet, spills[i])});
    out.push_back(op(Op::End));
    for (uint32_t s : spills) out.push_back(withIdx(Op::LocalGet, s));
  }
  site_.epilogue(out);
  out.push_back(op(Op::Return));
}

void FnPanics::check(Code& out) {
  if (inPanicEmit_) return;
  append(out, {withIdx(Op::GlobalGet, kPanicking), blockOp(Op::If, std::nullopt)});
  // The unnamed label counts the `if` just opened, so that branches in the deferred bodies emitted
  // by unwind reach the right depth.
  site_.labels().push_back(-1);
  unwind(out);
  site_.labels().pop_back();
  out.push_back(op(Op::End));
}

void FnPanics::framePush(token::Span span, Code& out) {
  uint32_t region = rt_.frameRegion();
  // The place is worked out at compile time, so the pushed record consists of four constants.
  PanicRuntime::Site s = rt_.site(file_, span);
  // A full region panics instead of writing past it.
  append(out, {withIdx(Op::GlobalGet, kFrameSP), c32(region + kFrameRegionSize), op(Op::I32GeU),
               blockOp(Op::If, std::nullopt)});
  site_.labels().push_back(-1);
  // This path ends in a return, so the stores below run only when there is room.
  panicWith(native::kStackOverflow, out);
  site_.labels().pop_back();
  out.push_back(op(Op::End));
  const std::pair<uint32_t, uint32_t> fields[4] = {{FrameRecord::kPath, s.path},
                                                    {FrameRecord::kPathLength, s.pathLen},
                                                    {FrameRecord::kLine, s.line},
                                                    {FrameRecord::kColumn, s.column}};
  // The new record is written at the current top, and kFrameSP moves past it only after the four
  // stores, which all address through it.
  for (auto [offset, value] : fields) append(out, {withIdx(Op::GlobalGet, kFrameSP), c32(value), store(offset)});
  append(out, {withIdx(Op::GlobalGet, kFrameSP), i32(FrameRecord::kSize), op(Op::I32Add), withIdx(Op::GlobalSet, kFrameSP)});
}

void FnPanics::call(lir::NodeID src, bool instrumented, Instr callInstr, Code& out) {
  if (!instrumented) {
    out.push_back(callInstr);
    return;
  }
  token::Span span = rt_.spanOf(src);
  // Without a known source there is no record to push or pop, but the callee can still panic, so
  // the flag is tested all the same.
  if (span.End == 0) {
    out.push_back(callInstr);
    check(out);
    return;
  }
  framePush(span, out);
  out.push_back(callInstr);
  // The pop comes before the flag test, so the frame stack is balanced on the panicking path too.
  // Nothing is lost by it: the trace was copied into the record when the panic began.
  append(out, {withIdx(Op::GlobalGet, kFrameSP), i32(FrameRecord::kSize), op(Op::I32Sub), withIdx(Op::GlobalSet, kFrameSP)});
  check(out);
}

void FnPanics::panic(Code message, Code& out) {
  append(out, std::move(message));
  panicTail(true, out);
}

void FnPanics::panicWith(std::string_view text, Code& out) {
  out.push_back(i32(static_cast<int32_t>(rt_.fixedMessage(text))));
  panicTail(true, out);
}

void FnPanics::panicTail(bool framed, Code& out) {
  out.push_back(withIdx(Op::Call, rt_.beginFunc()));
  if (framed) {
    // The framed form gives back the frame and runs the defers. The prologue check uses the other
    // one, because at that point the function has no frame to release and nothing registered.
    unwind(out);
  } else {
    zeros(out);
    out.push_back(op(Op::Return));
  }
}

// Panics when the stack pointer less the frame would fall below the floor plus the guard. The
// constant holds just guard and frame, 16484 for a 100-byte frame, and finish finds it by its
// comment, so that mark must stay on the instruction until then.
void FnPanics::stackCheck(uint32_t frameSize, Code& out) {
  Instr limit = c32(kStackGuard + frameSize);  // the floor is added when it is known
  limit.Comment = PanicRuntime::floorMark();
  append(out, {withIdx(Op::GlobalGet, kStackPointer), limit, op(Op::I32LtU), blockOp(Op::If, std::nullopt),
               c32(rt_.stackOverflowMessage())});
  panicTail(false, out);
  out.push_back(op(Op::End));
}

void FnPanics::divide(Code& out, size_t leftSet, ValType type, Op instr, bool isSignedDiv) {
  bool wide = type == ValType::I64;
  uint32_t l = site_.newLocal(type), r = site_.newLocal(type);
  // Fills in the placeholder between the operands, so the left value is already off the stack when
  // the divisor is tested.
  out[leftSet] = withIdx(Op::LocalSet, l);
  append(out, {withIdx(Op::LocalTee, r), op(wide ? Op::I64Eqz : Op::I32Eqz), blockOp(Op::If, std::nullopt)});
  site_.labels().push_back(-1);
  panicWith(native::kDivideByZero, out);
  site_.labels().pop_back();
  out.push_back(op(Op::End));
  Instr minusOne = i32(-1);
  if (wide) {
    minusOne.Op = Op::I64Const;
    // The 64-bit immediate has its own field, so changing the opcode alone would not give -1.
    minusOne.I64 = -1;
  }
  if (isSignedDiv) {
    // x / -1 is -x, wrapping, where the instruction would trap on the most
    // negative x.
    Instr zero = wide ? op(Op::I64Const) : i32(0);
    // The block is typed so that either arm leaves one value. For the 32-bit minimum, 0 -
    // (-2147483648) wraps to -2147483648.
    append(out, {withIdx(Op::LocalGet, r), minusOne, op(wide ? Op::I64Eq : Op::I32Eq), blockOp(Op::If, type), zero,
                 withIdx(Op::LocalGet, l), op(wide ? Op::I64Sub : Op::I32Sub), op(Op::Else),
                 withIdx(Op::LocalGet, l), withIdx(Op::LocalGet, r), op(instr), op(Op::End)});
  } else {
    // Remainders can take this path as well: wasm defines a signed remainder by -1 as 0, without a
    // trap.
    append(out, {withIdx(Op::LocalGet, l), withIdx(Op::LocalGet, r), op(instr)});
  }
}

std::optional<std::string> FnPanics::emitPanic(const lir::Panic& n, Code& out) {
  // The reason is lowered into a list of its own, so a failure leaves `out` untouched.
  Code message;
  if (auto err = site_.lowerValue(n.Reason, message)) return err;
  panic(std::move(message), out);
  return std::nullopt;
}

std::optional<std::string> FnPanics::emitRecover(const lir::Recover& n, Code& out) {
  // Outside panic mode nothing is emitted, so on a normal return the recover body is skipped.
  if (!inRecoverBody_) return std::nullopt;
  uint32_t slot = site_.slotLocalOf(n.Slot);
  // Once a deferred body has returned, the panic is over, and recover bodies that run after it are
  // passed over.
  append(out, {withIdx(Op::LocalGet, returned_), op(Op::I32Eqz), blockOp(Op::If, std::nullopt)});
  if (slot != UINT32_MAX) append(out, {c32(rt_.record()), withIdx(Op::LocalSet, slot)});
  site_.labels().push_back(-1);
  auto err = site_.lowerStmt(n.Body, out);
  site_.labels().pop_back();
  // The `if` is still open here. That does no harm, because panic mode is entered only from
  // runDefers, which cuts its code back on an error.
  if (err) return err;
  out.push_back(op(Op::End));
  rt_.tree().NeedsMemory = true;
  return std::nullopt;
}

std::optional<std::string> FnPanics::emitDeferRegister(const lir::DeferRegister& n, Code& out) {
  if (cap_ == 0 || n.Site < 0 || n.Site >= fn_.DeferSites) return "LIR-walker: defer site outside the function's sites";
  // Only a loop can register more often than there are sites, so the test for a full stack is left
  // out elsewhere.
  if (fn_.HasLoopDefer) {
    append(out, {withIdx(Op::LocalGet, count_), c32(static_cast<uint32_t>(cap_)), op(Op::I32GeU),
                 blockOp(Op::If, std::nullopt)});
    site_.labels().push_back(-1);
    panicWith(native::kDeferStackOverflow, out);
    site_.labels().pop_back();
    out.push_back(op(Op::End));
  }
  // Stores the site number at the first free entry, then raises the count. With the stack at
  // offset 16 and two entries held, that is frame base + 24.
  append(out, {withIdx(Op::LocalGet, site_.frameBase()), c32(stackOff_), op(Op::I32Add),
               withIdx(Op::LocalGet, count_), i32(4), op(Op::I32Mul), op(Op::I32Add),
               c32(static_cast<uint32_t>(n.Site)), store(0), withIdx(Op::LocalGet, count_), i32(1),
               op(Op::I32Add), withIdx(Op::LocalSet, count_)});
  rt_.tree().NeedsMemory = true;
  return std::nullopt;
}

// The base intrinsic pushes the address of the {base, cap} block, not the region itself. The count
// is the bytes in use divided by the record size. Other names are an error.
std::optional<std::string> FnPanics::emitIntrinsic(const lir::Intrinsic& n, Code& out) {
  std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(n.Name);
  if (kind == lir::IntrinsicKind::FrameBase) {
    out.push_back(c32(rt_.frameBaseBlock()));
    return std::nullopt;
  }
  if (kind == lir::IntrinsicKind::FrameCount) {
    append(out, {withIdx(Op::GlobalGet, kFrameSP), c32(rt_.frameRegion()), op(Op::I32Sub), i32(FrameRecord::kSize),
                 op(Op::I32DivU)});
    return std::nullopt;
  }
  return fmt::format("LIR-walker: unsupported intrinsic {:?}", n.Name);
}

}  // namespace ryn::generator::wasm
