// The state of one function's generation: its slot homes, frame bookkeeping,
// labels, branches and the placeholders that finalize patches once the body
// is complete. Every emit operation of the back end is a method of FuncGen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "generator/arm64/homes.h"
#include "generator/native/failure.h"
#include "generator/native/reloc.h"
#include "transform/intern/layout.h"
#include "generator/arm64/inst.h"
#include "support/error.h"
#include "transform/lir/intrinsics.h"
#include "transform/lir/lir.h"

namespace ryn::generator::arm64 {

using native::Reloc;

// The AArch64 relocation types the code and data use.
inline constexpr uint32_t kRelocCall26 = 283;
inline constexpr uint32_t kRelocAdrPrelPgHi21 = 275;
inline constexpr uint32_t kRelocAddAbsLo12Nc = 277;
inline constexpr uint32_t kRelocAbs64 = 257;

// Brings register rn, holding a value of an integer kind (char included),
// back into that kind's range in rd: sign-extended from the kind's width
// for the signed kinds, zero-extended for the others; a 64-bit kind is left
// alone.
void extendInt(Stream& s, uint32_t rd, uint32_t rn, transform::intern::PrimKind kind);

// Placeholders patched by finalize.
// In a large frame each frame-dependent number is a movz/movk pair into a
// register, patched here, before the instruction that uses it.
struct FrameFixup {
  enum Kind : uint8_t {
    kReserve,  // the reservation at entry
    kRelease,  // the release in an epilogue
    kProbe,    // x17 = sp less the frame, the stack check before the reservation
  };
  int64_t pos = 0;
  Kind what = kReserve;
};
struct BranchFixup {
  int64_t pos = 0;
  int64_t target = 0;  // label id
  uint32_t reach = 0;  // 26 for b, 19 for the conditional forms
  std::function<std::string(int32_t)> patch;
};
struct AggAddrFixup {
  int64_t pos = 0;
  uint32_t rd = 0;
  uint32_t off = 0;
};
struct StackParamFixup {
  int64_t pos = 0;
  uint32_t rt = 0;
  int32_t off = 0;
};

// The largest frame that one add or sub of sp reserves.
inline constexpr uint32_t kMaxFrameSize = 4080;
// A larger frame is reserved and addressed through registers, up to this
// size (the largest frame of any target; the checks refuse a local that
// alone is larger); a slot or temporary past the reach of a scaled load is
// addressed through x16.
inline constexpr uint64_t kMaxLargeFrameSize = transform::intern::kMaxFrameBytes;

class FuncGen {
 public:
  // A function under `name` whose slots get their homes now; C-callable
  // bodies keep every slot in the frame.
  FuncGen(const Pool& pool, const transform::lir::Fn& fn, std::string name, int retClass,
          bool cabiBody = false);

  // A failure of this function: "arm64: cannot lower <name>: <message>".
  native::Failure failf(std::string message) const { return {name, -1, {}, std::move(message)}; }

  // The frame slots and the result cell alone already exceed what one
  // instruction reserves: the function is refused before any slot access
  // is encoded with an offset its load or store cannot hold.
  support::Error frameFits() const;

  // Slot access through the slot's home.
  uint32_t slotOff(transform::lir::SlotID slot) const;
  void loadSlotInto(Stream& s, transform::lir::SlotID slot, uint32_t rd) const;
  void storeSlotWord(Stream& s, transform::lir::SlotID slot) const { storeSlotFromReg(s, slot, 0); }
  void storeSlotFromReg(Stream& s, transform::lir::SlotID slot, uint32_t rs) const;
  // The slot's frame address into x0; fails for a register home.
  std::optional<native::Failure> leaSlotHome(Stream& s, transform::lir::SlotID slot) const;

  // Frames.
  void emitPrologue(Stream& s);
  // x17 = sp less the frame being reserved.
  void emitFrameProbe(Stream& s);
  // The address of a data symbol into rd, through two relocations.
  void symAddr(Stream& s, uint32_t rd, const std::string& sym);
  // After the prologue: the callee-saved registers that homes use, and the
  // result address of a memory-class result.
  void emitEntrySaves(Stream& s);
  void emitEpilogue(Stream& s);
  int allocTemp();
  void freeTemp();
  uint32_t allocAgg(uint32_t n);
  void emitAggAddr(Stream& s, uint32_t rd, uint32_t off);
  // Loads an incoming stack argument of the own convention into rt.
  void emitStackParamLoad(Stream& s, uint32_t rt, int32_t stackOff);

  // Labels and branches.
  int64_t newLabel(std::string_view hint);
  void bindLabel(Stream& s, int64_t label) const;
  void placeLabel(Stream& s, int64_t label);
  void emitB(Stream& s, int64_t label);
  void emitBcond(Stream& s, uint32_t cond, int64_t label);
  void emitCbz(Stream& s, uint32_t rt, int64_t label);
  void emitCbnz(Stream& s, uint32_t rt, int64_t label);

  // Sizes the frame and patches every placeholder; the frame size (0 for a
  // leaf) or the first limit passed.
  support::Result<uint32_t> finalize(Stream& s);

  const Pool& pool;
  const transform::lir::Fn& fn;
  std::string name;

  int tempBase = 0;
  int tempDepth = 0;
  int tempMax = 0;
  int retClass = 0;
  uint32_t sretOff = 0;
  HomePlan plan;
  bool leaf = false;
  bool cabiBody = false;
  // The frame is past what one instruction reserves or addresses: its
  // numbers are loaded into registers (see FrameFixup).
  bool large = false;
  // A frame limit was passed in the one-instruction forms; the function is
  // generated again with a large frame.
  bool overLimit = false;
  // Bytes of aggregate locals taken from the budget at entry and given back
  // in every epilogue.
  uint64_t budgetBytes = 0;

  std::vector<StackParamFixup> stackParamFixups;
  absl::flat_hash_map<int64_t, int64_t> labelPos;
  std::string labelPath;
  absl::flat_hash_map<int64_t, std::string> labelNames;
  absl::flat_hash_map<std::string, int> labelHintCount;
  int64_t nextLabel = 0;
  std::vector<BranchFixup> branchFixups;
  std::vector<FrameFixup> frameFixups;
  uint32_t aggSize = 0;
  std::vector<AggAddrFixup> aggAddrFixups;
  std::vector<Reloc> relocs;
  absl::btree_set<std::string> externs;

 private:
  void emitBranch(Stream& s, int64_t label, uint32_t initial, std::string text, uint32_t reach,
                  std::function<std::string(int32_t)> patch);
};

// What the walker does with each intrinsic that reaches it.
constexpr transform::lir::IntrinsicSupport IntrinsicSupportOf(transform::lir::IntrinsicKind kind) {
  using K = transform::lir::IntrinsicKind;
  using S = transform::lir::IntrinsicSupport;
  switch (kind) {
    case K::ArgData:
    case K::ArgCount:
    case K::DirtyStackAlloc:
    case K::FrameBase:
    case K::FrameCount:
      return S::Generated;
    case K::SizeOf:
    case K::OffsetPtr:
    case K::Transmute:
    case K::ReinterpretPtr:
    case K::ReinterpretCptr:
      return S::Lowered;
  }
  return S::Undecided;
}
static_assert(transform::lir::DecidesEveryIntrinsic(IntrinsicSupportOf));

}  // namespace ryn::generator::arm64
