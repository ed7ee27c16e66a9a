// Helpers shared by the LIR passes. The passes edit their private copy of a
// function in place: a rewrite replaces a child pointer, and a node that is
// left out of the tree is simply no longer reached (its arena keeps it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "transform/intern/pool.h"
#include "transform/lir/each_node.h"
#include "transform/lir/lir.h"
#include "transform/lir/passes/passes.h"
#include "transform/lir/values.h"

namespace ryn::transform::lir::passes {

// Replaces every present child of `node`, bottom-up, by `rewrite` of it.
template <typename F>
Node* RewriteChildren(Node* node, F&& rewrite) {
  ForEachChildRef(node, [&](Node*& child) { child = rewrite(child); });
  return node;
}

// ConstInt at the word size of `env`.
std::optional<int64_t> ConstInt(const Env& env, const Node* node);
using lir::ConstInt;

// A new constant of an integer or bool type holding `v` reduced to the type
// (the rule the compile-time evaluator holds its integers in).
Const* MakeIntConst(Env& env, Index type, int64_t v);
Const* MakeBoolConst(Env& env, Index type, bool v);

// Whether evaluating `node` can do nothing but compute its value: no call,
// write, branch, panic, defer or binding anywhere inside, and no division
// that may trap. Such a value may be dropped or computed fewer times.
bool EffectFree(const Env& env, const Node* node);

// A counted loop, in the shape both a for-in loop and `for i < n { ...;
// i = i + 1 }` lower to:
//   Loop#L { Block#0 { BrIf (i >= B) #X; middle...; Set i = i + c; Br #L } }
// with the test also written `not (i < B)`. With `slotStep`, c may also be
// the read of another slot (`i += p`).
struct CountedLoop {
  Block* Body = nullptr;
  SlotID Induction = 0;
  Node* Bound = nullptr;  // B
  BinOp* Test = nullptr;  // the comparison of i with B
  Node* Step = nullptr;   // c: a Const, or with `slotStep` a Get
  LabelID Exit = 0;       // X
};
std::optional<CountedLoop> MatchCountedLoop(Loop* loop, bool slotStep = false);

// Whether two expressions of constants, slot reads, casts, operators and
// field reads compute the same value from the same slots, node for node
// and type for type; `slotOf` names the slot a read stands for (a copy's
// source), the slot itself without it. Any other kind of node is equal only
// to itself.
bool SameValue(const Node* a, const Node* b);
bool SameValue(const Node* a, const Node* b, absl::FunctionRef<SlotID(SlotID)> slotOf);

// Whether some node of the tree is of kind `kind`.
bool Contains(const Node* node, NodeKind kind);

// The slot a statement writes: a binding, an assignment, a recover binder,
// or the root of a place whose field is set or whose address is taken.
std::optional<SlotID> WrittenSlot(Node* n);

}  // namespace ryn::transform::lir::passes
