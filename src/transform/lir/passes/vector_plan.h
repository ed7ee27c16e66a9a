// Vector loop plans: which counted integer reductions a back end with
// 16-byte vector registers may run several iterations at a time, and what
// one iteration computes as lane-wise vector operations. A plan describes
// one iteration of the loop as it stands: the back end puts a vector loop in
// front of the scalar one, which finishes what the vector loop leaves.
//
//   for (; i < n; i = i + 1) acc = acc + (a[i] ^ b[i])
//     -> lanes of i, streams &a[i] and &b[i], one term: load 0 xor load 1
//
// Planning never changes the function: the nodes a plan builds are new, and
// the function's own nodes it keeps (the bound, invariant leaves) are shared.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "transform/intern/pool.h"
#include "transform/layout_oracle.h"
#include "transform/lir/lir.h"

namespace ryn::transform::lir::passes {

// A loop-invariant value broadcast into every lane of one vector register.
struct VecSplat {
  Node* Value = nullptr;
  uint8_t Reg = 0;  // the xmm register, set when the plan is complete
};

enum class VecKind : uint8_t {
  Load,   // element i + k of one stream
  Splat,  // an invariant value
  Bin,    // a lane-wise operation, wrapping at the lane width
  Index,  // i + k
};

// The value of lane k, 0 <= k < lanes.
struct VecExpr {
  VecKind Kind = VecKind::Index;
  int64_t Stream = 0;           // Load: position in VecPlan::Streams
  VecSplat* Splat = nullptr;    // Splat
  OpKind Op = OpKind::Add;      // Bin: add, sub, and, or or xor
  const VecExpr* L = nullptr;   // Bin
  const VecExpr* R = nullptr;   // Bin
};

// The limit g of a bound check `i >= g` (or `i > g` when Strict): vector
// code may run only where bound <= g (bound <= g + 1). A guard without a
// node has the constant limit Value.
struct VecGuard {
  Node* Limit = nullptr;
  int64_t Value = 0;
  bool Strict = false;
};

// One iteration adds each term to the accumulator (subtracts it when Negate).
struct VecTerm {
  const VecExpr* Expr = nullptr;
  bool Negate = false;
};

struct VecPlan {
  SlotID Induction = 0;  // the signed induction slot i, stepped by one
  Index IndTy = 0;       // its type: i32, i64 or iw
  uint8_t LaneW = 0;     // lane width in bytes: 4 or 8
  int64_t Lanes = 0;     // 16 / LaneW
  Node* Bound = nullptr; // the exit test's right operand, the function's own node
  SlotID Acc = 0;        // the accumulator slot
  std::vector<VecTerm> Terms;
  // Limits of the bound checks met in the terms: vector code may run only
  // where no check can hold in any of its iterations.
  std::vector<VecGuard> Guards;
  // A check `i < c` with c <= 0 was met, or i is narrowed: vector code
  // needs i >= 0.
  bool ZeroGuard = false;
  std::vector<Node*> Streams;  // at most 2: the address of element i of each load
  std::vector<VecSplat*> Splats;  // at most 4 distinct invariants; splat j lives in xmm(15 - j)
  bool UsesIndex = false;         // some term reads the lanes of i

  // Storage of the expressions and splats above.
  std::deque<VecExpr> ExprStore;
  std::deque<VecSplat> SplatStore;
};

using VecPlans = absl::flat_hash_map<const Loop*, std::unique_ptr<VecPlan>>;

// What planning needs of the target: the pool, the byte sizes of element
// types, the word size (the width of iw), and an arena for the new nodes.
struct VecTarget {
  const intern::Pool& Pool;
  const LayoutOracle& Layout;
  Arena& Nodes;
  uint32_t WordSize = 8;
};

// The plan of one loop, or null when the loop is not a counted reduction of
// the known shape. It has no effect outside the plan, so other passes may
// ask it whether the vector code would take a loop.
std::unique_ptr<VecPlan> PlanVecLoop(const VecTarget& target, const Fn& fn, const Loop& loop);

// The plans of every loop of the function; empty when none is accepted.
VecPlans PlanVectors(const VecTarget& target, const Fn& fn);

// Registers that left-first evaluation of the expression holds at once.
int VecDepth(const VecExpr& e);

}  // namespace ryn::transform::lir::passes
