// The small run time a module carries for panics, call frames and defers,
// emitted inline as instructions.
//
// A panic copies its message into a static buffer beside the panic record
// (the message may live in a frame that unwinding gives back), copies the
// innermost call frames into the record, sets `__panicking` and leaves the
// function returning zeros. A call that can panic is followed by a test of
// the flag, and the caller leaves the same way; a function with defers
// first runs its registered deferred bodies in panic mode, where `recover`
// sees the record and a deferred body that returns ends the panic.
//
// The host reads the record through "__panic_rec" when `__panicking` is set
// after the entry returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "generator/layout/wasm32/frame.h"
#include "generator/native/runtime.h"
#include "generator/wasm/runtime.h"
#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "token/line_map.h"
#include "token/token.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::wasm {


// Room the shadow stack keeps free below every frame.
inline constexpr uint32_t kStackGuard = 16384;
// What the defer stack holds of a function that registers inside a loop.
inline constexpr int64_t kLoopDeferCap = layout::wasm32::kLoopDeferCapacity;


// The module-wide part: records and regions placed on first use.
class PanicRuntime {
 public:
  // `program` gives the source places of frame records; without it, calls
  // get records without a place.
  PanicRuntime(Module& data, const lir::Module* program) : data_(data), program_(program) {}

  Tree& tree() { return data_.tree; }
  // The function every panic site calls with its message header; its
  // index is reserved before any body is lowered.
  void setBeginFunc(uint32_t index) { beginFunc_ = index; }
  uint32_t beginFunc();
  uint32_t record();
  uint32_t messageBuffer() { return record() + PanicRecord::kSize; }
  uint32_t frameRegion();
  uint32_t frameBaseBlock();
  // The header {address, length} of a fixed message, placed once per text.
  uint32_t fixedMessage(std::string_view text);
  // The stack-overflow message, which nearly every function's prologue
  // names: looked up once.
  uint32_t stackOverflowMessage();
  // The source span of a lowered node; empty when unknown.
  token::Span spanOf(lir::NodeID id) const;
  // Path address and length, line and column of a call site.
  struct Site {
    uint32_t path = 0, pathLen = 0, line = 0, column = 0;
  };
  // `file` indexes the program's files; -1 for none.
  Site site(int32_t file, token::Span span);

  // After every function is lowered: the shadow-stack floor patched into
  // the prologue checks; the panic surface exported; `_start` made to trap
  // when a panic escapes `main`, so a host that only sees its status does
  // not take it for success.
  void finish(uint32_t startFunc);

  // The mark of the prologue constants that the floor is added to.
  static NoteID floorMark() {
    static const NoteID id = Note("\x01stackfloor");
    return id;
  }

 private:
  Module& data_;
  const lir::Module* program_;
  Code beginBody();
  uint32_t place(std::string bytes, std::string note);

  uint32_t record_ = 0;
  uint32_t beginFunc_ = UINT32_MAX;
  uint32_t frameRegion_ = 0;
  uint32_t frameBaseBlock_ = 0;
  uint32_t stackOverflow_ = UINT32_MAX;
  absl::flat_hash_map<std::string, std::pair<uint32_t, uint32_t>> paths_;
  absl::flat_hash_map<std::string, uint32_t> messages_;
};

// What the panic code needs of the function being lowered.
class FnSite {
 public:
  virtual ~FnSite() = default;
  virtual uint32_t newLocal(ValType type) = 0;
  // A fresh frame cell of `size` bytes; its offset from the frame base.
  virtual uint32_t frameBytes(uint32_t size, uint32_t align) = 0;
  // The top of the cells taken so far, and giving back every cell taken
  // above it: what a path that leaves the function took is free again
  // behind it.
  virtual uint32_t cellMark() const = 0;
  virtual void releaseCells(uint32_t mark) = 0;
  virtual uint32_t frameBase() const = 0;
  // Releases the function's frame (before a return).
  virtual void epilogue(Code& out) = 0;
  virtual std::optional<std::string> lowerStmt(const lir::Node* node, Code& out) = 0;
  virtual std::optional<std::string> lowerValue(const lir::Node* node, Code& out) = 0;
  // The local of a slot; UINT32_MAX for a slot without a value.
  virtual uint32_t slotLocalOf(lir::SlotID slot) const = 0;
  // The labels of the enclosing blocks, innermost last; the run loop's own
  // blocks take unnamed entries so branches inside bodies count right.
  virtual std::vector<lir::LabelID>& labels() = 0;
};

// The panic, frame and defer code of one function.
class FnPanics {
 public:
  FnPanics(PanicRuntime& rt, FnSite& site, const intern::Pool& pool, const lir::Fn& fn,
           int32_t file, const std::vector<ValType>& results)
      : rt_(rt), site_(site), pool_(pool), fn_(fn), file_(file), results_(results.begin(), results.end()) {}

  // The defer stack of a function with defer sites, in its frame.
  void setup();
  bool hasDefers() const { return cap_ > 0; }
  // A return inside a deferred body stores its results and goes back to
  // the run loop instead of leaving.
  bool inDeferDispatch() const { return inDeferDispatch_; }
  // The instructions a return in a deferred body starts with: it ends the
  // panic when the run loop runs in panic mode, and marks that a body returned.
  void deferReturnPrefix(Code& out) const;
  // The branch a return in a deferred body ends with: it leaves the body
  // being emitted (and any recover body in it) for the run loop.
  Instr leaveDeferBody() const;
  const std::vector<uint32_t>& resultSpills();
  // The run loop that pops and runs every registered defer; mode 1 is the
  // panic mode in which `recover` runs.
  std::optional<std::string> runDefers(int mode, Code& out);

  // Each of these appends its code to `out`: a large function makes
  // thousands of them, and a list of its own per piece would be copied again.
  // The test of the panic flag after a call, leaving when it is set.
  void check(Code& out);
  // A call that can panic or reads the frames: pushes its frame record
  // (when its source is known), pops it after, then tests the flag.
  void call(lir::NodeID src, bool instrumented, Instr callInstr, Code& out);
  // The complete panic sequence for the string header whose address
  // `message` pushes; ends with the unwinding return.
  void panic(Code message, Code& out);
  void panicWith(std::string_view text, Code& out);
  // The prologue's test that the frame fits above the shadow-stack floor.
  void stackCheck(uint32_t frameSize, Code& out);
  // Ends an integer division or remainder: a zero divisor panics, and a
  // signed division by -1 negates instead of trapping on the most negative
  // value. `out` ends with the code of both operands, with a `local.set`
  // at `leftSet` between them whose local, like the divisor's, is made here,
  // after those of the operands.
  void divide(Code& out, size_t leftSet, ValType type, Op instr, bool isSignedDiv);

  std::optional<std::string> emitPanic(const lir::Panic& n, Code& out);
  std::optional<std::string> emitRecover(const lir::Recover& n, Code& out);
  std::optional<std::string> emitDeferRegister(const lir::DeferRegister& n, Code& out);
  std::optional<std::string> emitIntrinsic(const lir::Intrinsic& n, Code& out);

 private:
  // After the message: begins the panic, then unwinds (`framed`) or just
  // returns zeros.
  void panicTail(bool framed, Code& out);
  void unwind(Code& out);
  static Instr zeroOf(ValType t);
  void zeros(Code& out) const;
  void framePush(token::Span span, Code& out);

  PanicRuntime& rt_;
  FnSite& site_;
  const intern::Pool& pool_;
  const lir::Fn& fn_;
  int32_t file_;
  // A function has a result or two: they are held without a heap list.
  absl::InlinedVector<ValType, 4> results_;
  int64_t cap_ = 0;
  uint32_t stackOff_ = 0;
  uint32_t count_ = UINT32_MAX;
  uint32_t returned_ = UINT32_MAX;
  std::vector<const lir::Node*> bodies_;
  // The label depth just inside each deferred body being emitted, innermost last.
  std::vector<size_t> bodyDepths_;
  std::vector<uint32_t> spills_;
  bool spillsMade_ = false;
  bool inPanicEmit_ = false;
  bool inDeferDispatch_ = false;
  bool inRecoverBody_ = false;
};

}  // namespace ryn::generator::wasm
