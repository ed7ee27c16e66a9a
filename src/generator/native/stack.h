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
#include "absl/functional/function_ref.h"
#include "transform/lir/module.h"

namespace ryn::generator::native {

// The module-local data symbols of the checks, 8 bytes each.
inline constexpr std::string_view kStackLimitSymbol = "stack.limit";
inline constexpr std::string_view kAggregateBudgetSymbol = "stack.aggregates";
// The budget main starts with: the WebAssembly stack's 64 KiB less its
// 16 KiB guard.
inline constexpr int64_t kAggregateBudgetBytes = (64 - 16) << 10;
// The stack limit main assumes when the process has none or one past 1 GiB,
// and the room kept below the limit for the C library's calls and the panic
// report.
inline constexpr uint64_t kDefaultStackLimit = uint64_t{8} << 20;
inline constexpr uint64_t kLargestStackLimit = uint64_t{1} << 30;
inline constexpr uint64_t kStackMargin = 256 << 10;

// What each function takes from the budget: the bytes of its frame on the
// WebAssembly shadow stack (as the WebAssembly generator sizes it).
struct AggregateBudget {
  // By the function's emitted name (its body's); a function missing takes
  // nothing.
  absl::flat_hash_map<std::string, uint32_t> Bytes;
  // The functions that take bytes of the budget, and every function that
  // calls one of them, directly or through others, by function name: a
  // panic can leave any of them although lowering saw no panic site in it,
  // so calls of them test for one. Empty for a program that cannot panic.
  absl::flat_hash_set<std::string> Overflows;

  uint64_t Of(const transform::lir::Fn& fn) const;
};

// The budget of a program from its functions' shadow-frame bytes, by their
// positions in the program, which `frameBytes` gives. Sizing the frames
// lowers the whole program for WebAssembly, so it is asked for only by a
// program that can panic: one that cannot has no checks to budget.
AggregateBudget PlanAggregateBudget(const transform::lir::Module& program,
                                    absl::FunctionRef<std::vector<uint32_t>()> frameBytes);

}  // namespace ryn::generator::native
