// Instruction selection of the x86-64 back end: one LIR function becomes a
// flat MachInst list with numbered labels. There is no register allocator:
// an expression's value ends in RAX (RAX:RDX for a value of two eightbytes,
// the address in RAX for a memory value), a binary operation's left operand
// waits on the machine stack while the right one is computed, and every slot
// lives in a stack home below RBP. The frame size is known only after the
// body, so the prologue's `sub rsp` is patched at the end.
//
//   push rbp; mov rbp, rsp; sub rsp, 16; ...; leave; ret
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"

#include "generator/native/failure.h"
#include "generator/native/runtime.h"
#include "generator/native/stack.h"
#include "generator/options.h"
#include "generator/x64/inst.h"
#include "generator/x64/object.h"
#include "support/error.h"
#include "transform/lir/intrinsics.h"
#include "transform/lir/lir.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::x64 {

class CallSiteTable;

struct SelectOptions {
  // Selecting the C entry (SelectEntry) of a main that returns the
  // library's Result: its Ok payload or its error's report becomes the
  // process exit status.
  bool MainResult = false;
  // Selecting the C entry (SelectEntry): a pending panic is reported there,
  // and a main of no value exits 0.
  bool Main = false;
  // The program the function belongs to: the places of its call sites and
  // whether calls keep frame records and test for panics. Null selects the
  // function alone, without frame records or panic tests.
  const transform::lir::Module* Program = nullptr;
  // The function's file, an index into the program's files; -1 for none.
  int32_t File = -1;
  // The body the program holds for the function, when selection runs on a
  // copy of it (scheduled); null: the selected body itself. Calls of the
  // function itself are told by it.
  const transform::lir::Fn* Original = nullptr;
  // C code calls the function: its parameters and result follow the C
  // convention.
  bool CConvention = false;
  // The functions that may run out of the aggregate budget themselves or
  // in a callee (see native::AggregateBudget): calls of them test for a panic.
  const absl::flat_hash_set<std::string>* MayOverflow = nullptr;
  // The bytes each function takes from the aggregate budget; null: none.
  const native::AggregateBudget* Budget = nullptr;
  // Register placement: slots the planner picks live in registers.
  bool RegPlace = false;
  // Leaner selection (with register placement): a call-site record's push
  // keeps the frame stack's top and depth in the function's frame for its
  // pop to store back, a pop and the next push with nothing between that
  // sees the stack become one store, and a struct literal that writes
  // every byte is not cleared first.
  bool Lean = false;
  // Calls push no frame records: each call of generated code carries a
  // site marker naming its record in this table, which a panic reads from
  // the return addresses (see callsites.h). Null: records are pushed.
  CallSiteTable* Sites = nullptr;
  // Counted reduction loops get a vector loop in front ("simd").
  bool Simd = false;
  // A loop's hottest stack homes are prefetched once before its head
  // ("prefetch").
  bool Prefetch = false;
};

// The module-local function every panic calls with the message's address
// in RDI and its length in RSI: it copies the message and the innermost
// frame records into the panic record and sets the panic flag.
inline constexpr const char* kPanicBegin = native::kPanicBegin.data();

// The module-local data beside the run-time contract: the copy of a panic's
// message, and the lowest stack address a frame may reach (set by `main`
// from the process's stack limit).
inline constexpr const char* kPanicMessage = native::kPanicMessage.data();
using native::kPanicMessageMax;
inline constexpr const char* kStackLimit = native::kStackLimitSymbol.data();
// The bytes aggregate locals may still take (see the selector's prologue).
inline constexpr const char* kAggregateBudget = native::kAggregateBudgetSymbol.data();
using native::kAggregateBudgetBytes;
// The bytes heap boxes have taken so far, against native::kBoxHeapLimit.
inline constexpr const char* kBoxHeapUsed = native::kBoxHeapUsedSymbol.data();

// The instructions of the panic-begin function.
// `sites`: the records come from the return addresses (see callsites.h).
std::vector<MachInst> PanicBeginFn(bool frames, bool sites = false, bool leaveForMain = false);

// The function-value adapter of a plain function `target` named `symbol`.
// `marked`: its call carries the site marker of a call without a record.
std::vector<MachInst> AdapterFn(const transform::intern::Pool& pool, const transform::lir::Fn& target,
                                const std::string& symbol, bool marked = false);

// The instructions of one function. A construct the selector does not know
// fails with the construct's name ("Call", "float cast", ...), so the driver
// can report it against the function. `strs` receives the string constants.
support::Result<std::vector<MachInst>> SelectFn(const transform::intern::Pool& pool,
                                                const transform::lir::Fn& fn, StringPool& strs,
                                                const SelectOptions& options);

// The C entry `main` of a program whose main function is `main`: C's
// start-up code calls it with argc and argv and exits with its result. It
// keeps argc and argv, starts the frame stack, the stack limit and the
// aggregate budget once, calls the program's main (selected by SelectFn
// like any other function, under native::kProgramMainSymbol) and turns its
// result into the exit status, with the report of a panic or an error.
// `options` are main's, with Main (and MainResult for a Result) set.
support::Result<std::vector<MachInst>> SelectEntry(const transform::intern::Pool& pool,
                                                   const transform::lir::Fn& main, StringPool& strs,
                                                   const SelectOptions& options);

// Whether `type` is an instance of the library's Result enum: an enum made
// by instantiation with an "Ok" variant of one payload.
bool IsResultInstance(const transform::intern::Pool& pool, transform::intern::Index type);

// The frame size for a high-water mark of the temporaries: a multiple of 16.
inline int32_t FrameSize(int32_t frameMax) { return (frameMax + 15) / 16 * 16; }

// What the selector does with each intrinsic that reaches it.
constexpr transform::lir::IntrinsicSupport IntrinsicSupportOf(transform::lir::IntrinsicKind kind) {
  using K = transform::lir::IntrinsicKind;
  using S = transform::lir::IntrinsicSupport;
  switch (kind) {
    case K::ArgData:
    case K::ArgCount:
    case K::FrameBase:
    case K::FrameCount:
    case K::DirtyStackAlloc:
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

}  // namespace ryn::generator::x64
