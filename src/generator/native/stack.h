// The stack checks every native program that can panic keeps, so that a
// stack past its limit panics "stack overflow" as on WebAssembly instead of
// crashing. Each function takes from a budget as large as the WebAssembly
// target's stack above its guard exactly the bytes its frame takes on that
// stack (recursion then overflows at the same depth there and here,
// although the native stack is larger): it takes them at entry and gives
// them back at every return, and past the budget the call panics. Every
// other function checks its frame against the lowest address a frame may
// reach, which main computes from the process's stack limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/native/runtime.h"
#include "transform/lir/module.h"

namespace ryn::generator::native {

// The module-local data symbols of the checks are in runtime.h.
// The WebAssembly shadow stack: 64 KiB, with a 16 KiB guard kept free below
// every frame. A program with a frame larger than the guard (a large local
// array) and at most 1 MiB has room for that frame besides, so that it
// runs: a program of small frames keeps the 64 KiB (and the depth its
// recursion overflows at), and a frame past 1 MiB overflows as it did, on
// every target alike (every native stack holds 1 MiB many times over).
inline constexpr uint64_t kShadowStackBytes = 64 << 10;
inline constexpr uint64_t kShadowStackGuard = 16 << 10;
inline constexpr uint64_t kLargestRoomedFrame = 1 << 20;
uint64_t ShadowStackBytes(uint64_t largestFrame);
// The budget main starts with: the WebAssembly stack less its guard.
inline constexpr int64_t kAggregateBudgetBytes = kShadowStackBytes - kShadowStackGuard;
// The stack limit main assumes when the process has none or one past 1 GiB,
// and the room kept below the limit for the C library's calls and the panic
// report.
inline constexpr uint64_t kDefaultStackLimit = uint64_t{8} << 20;
inline constexpr uint64_t kLargestStackLimit = uint64_t{1} << 30;
inline constexpr uint64_t kStackMargin = 256 << 10;

// What each function takes from the budget: the bytes of its frame on the
// WebAssembly shadow stack.
struct AggregateBudget {
  // By the function's emitted name (its body's); a function missing takes
  // nothing.
  absl::flat_hash_map<std::string, uint32_t> Bytes;
  // The functions that take bytes of the budget, and every function that
  // calls one of them, directly or through others, by function name: a
  // panic can leave any of them although lowering saw no panic site in it,
  // so calls of them test for one. Empty for a program that cannot panic.
  absl::flat_hash_set<std::string> Overflows;
  // What main puts in the budget: the program's WebAssembly stack less its
  // guard.
  int64_t Start = kAggregateBudgetBytes;

  uint64_t Of(const transform::lir::Fn& fn) const;
};

// The budget of a program from its functions' shadow-frame bytes
// (layout::wasm32::ShadowFrameBytes). A program that cannot panic has no
// checks to budget.
AggregateBudget PlanAggregateBudget(const transform::lir::Module& program);

// Whether a program in which lowering found nothing that can panic can still
// run out of the WebAssembly stack, which panics "stack overflow" there:
// with no recursion (which can panic), no call chain takes more than all
// the frames together, so only a program whose frames pass the budget
// between them can. Such a program is built with the checks as one that can
// panic, so that every target stops it alike.
bool OverflowsWithoutPanics(const transform::lir::Module& program);

}  // namespace ryn::generator::native
