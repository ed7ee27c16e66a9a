// Call sites found from return addresses. In release code a call that may
// panic pushes no record on the frame stack: every call of generated code is
// followed by a marker, the long no-op `nop dword [rax+N]`, whose N names an
// entry of a module table holding the call's record (entry 0: the call
// keeps none). A panic walks the frame pointers from the raising frame up
// to main's frame and reads the entry behind each return address, so the
// trace holds the same records the frame stack would have held, and calls
// cost nothing for it.
//
// The frame stack's capacity still decides where deep recursion overflows:
// a call whose record would not fit panics "stack overflow" before it is
// made. A call of a function of the module leaves that test to the callee's
// prologue, whose stack check it joins: nothing the caller does between
// the test and the call shows. Each pending call with a record lies in its own frame of at least 16
// bytes (the callee's saved RBP and return address), so while a frame
// pointer lies less than (capacity - 1) * 16 bytes below main's no call can
// overflow; only below that guard does a call count the records above it.
//
// Counting walks the frames above, which would make each call below the
// guard cost the depth of its frame. So a function with calls keeps a memo
// word in its frame: a count stores 1 + the records above the frame there,
// in every frame it walked through, and a later count stops at the first
// frame that knows its own. Only frames below the guard are asked: their
// prologue took the stack check's deep path, which stored RBP in the word
// (not known yet); a frame above the guard is never asked, since its word
// may hold anything, and a count walks through it.
//
// A program that reads its own frame records, or that C code calls back,
// keeps the frame stack: there the walk would miss records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "generator/native/reloc.h"
#include "generator/x64/inst.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::x64 {

// The module-local symbols: the table, the frame pointer of the C entry
// `main` (where the walks stop), the lowest frame pointer whose calls need
// not count their records, and the function that counts them.
inline constexpr const char* kCallSites = "frame.sites";
inline constexpr const char* kMainFrame = "frame.main";
inline constexpr const char* kFrameGuard = "frame.guard";
inline constexpr const char* kFrameDepthFn = "frame.depth";
// The guard raised by kFarGuardBytes: a frame no larger than that whose
// stack pointer lies at or above it lies above the guard.
inline constexpr const char* kFrameGuardFar = "frame.guard.far";
inline constexpr int32_t kFarGuardBytes = 4096;

// An entry: the 24-byte call-site record, whether the call keeps it (4
// bytes: 0 or 1; 2 at a raise that drops the caller's record), and the offset below RBP of the calling function's memo
// word (4 bytes, 0 for none).
inline constexpr int64_t kCallSiteEntryShift = 5;
inline constexpr int32_t kSiteRecorded = 24;
inline constexpr int32_t kSiteMemo = 28;
// The marker's first three bytes (0f 1f 80), read as the low bytes of a
// little-endian word; its 32-bit displacement follows at offset 3.
inline constexpr int64_t kSiteMarkerBytes = 0x801F0F;
inline constexpr int32_t kSiteMarkerIndexAt = 3;

class CallSiteTable {
 public:
  // The entry of a call that keeps a record, made in a function whose memo
  // word lies `memo` bytes below RBP (0: none); equal entries are shared.
  // `pathSym` is the string symbol of the path, empty when it is unknown.
  uint32_t Add(const std::string& pathSym, uint64_t pathLength, uint32_t line, uint32_t column, int32_t memo);
  // The entry of a call without a record.
  uint32_t Unrecorded(int32_t memo);
  // The entry of the panic a function's prologue raises for its caller,
  // whose call's record would not fit: the trace leaves that record out.
  uint32_t RaisedForCaller();
  // No function runs code while a panic leaves it (none has deferred
  // blocks), so a panic ends the program: panic-begin returns straight into
  // the C entry `main`, from the frame of its call of the program's main,
  // and no other function tests for a panic after its calls. The entry's
  // own test and exit then report it as they would. The frames passed over
  // give nothing back (their saved registers, their bytes of the aggregate
  // budget): the entry's exit needs none of it, and it keeps the C
  // caller's callee-saved registers itself.
  bool PanicsLeaveForMain = false;
  // The table's bytes and the relocations of its paths.
  std::vector<uint8_t> Bytes() const;
  std::vector<native::Reloc> Relocs() const;

 private:
  struct Entry {
    std::string PathSym;
    uint64_t PathLength = 0;
    uint32_t Line = 0, Column = 0;
    uint32_t Recorded = 0;
    int32_t Memo = 0;
  };
  uint32_t add(Entry e);
  std::vector<Entry> entries_ = {Entry{}};
  absl::flat_hash_map<std::string, uint32_t> byKey_;
};

// Whether the program's traces come from return addresses (see above).
bool TracesFromReturnAddresses(const transform::lir::Module& program);
// Whether a panic of the program may leave straight for main (see
// CallSiteTable::PanicsLeaveForMain): it has a main, and no function has
// deferred blocks.
bool PanicsLeaveForMain(const transform::lir::Module& program);
// The end of panic-begin for such a program, with RBP at panic-begin's
// frame: unless main raised the panic, the frames between go without
// running their exits, and main's call returns zeros with the flag set.
void AppendLeaveForMain(std::vector<MachInst>& out, int64_t& labels);

// The function behind a call's overflow test: RAX = the records of the
// calls in progress above the caller's frame, whose call of it carries a
// site marker. Changes only RAX, RCX, RDX.
std::vector<MachInst> FrameDepthFn();

// The part of panic-begin that fills the panic record's frames: the
// innermost records, at most 32, oldest first, read from the return
// addresses above panic-begin's own frame. `labels` numbers the labels.
void AppendTraceWalk(std::vector<MachInst>& out, int64_t& labels);

}  // namespace ryn::generator::x64
