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
#include "transform/lir/lir.h"
#include "transform/lir/passes/passes.h"

namespace ryn::transform::lir::passes {

namespace child_ref {

// Field handlers chosen by the C++ type of a field: child pointers are
// handed out by reference, everything else is left alone. Inlined into the
// walk, so that the passes' recursive walks cost no call per child.
template <typename F>
[[gnu::always_inline]] inline void field(F& visit, Node*& child) {
  if (child != nullptr) visit(child);
}
template <typename F>
[[gnu::always_inline]] inline void field(F& visit, std::vector<Node*>& list) {
  for (Node*& child : list) field(visit, child);
}
template <typename F>
[[gnu::always_inline]] inline void field(F& visit, std::vector<SwitchArm>& arms) {
  for (SwitchArm& arm : arms) field(visit, arm.Body);
}
template <typename F, typename T>
[[gnu::always_inline]] inline void field(F&, T&) {}

}  // namespace child_ref

// Calls `visit` with a reference to every present child pointer of `node`, in
// field order (a Switch's subject, its arm bodies in arm order, then its
// default), so that the caller can replace the child.
template <typename F>
void ForEachChildRef(Node* node, F&& visit) {
  if (node == nullptr) return;
  switch (node->Kind) {
#define RYN_PASS_REF_FIELD(category, name) child_ref::field(visit, n->name);
#define RYN_PASS_REF_KIND(kind)                          \
  case NodeKind::kind: {                                 \
    [[maybe_unused]] auto* n = static_cast<kind*>(node); \
    RYN_LIR_FIELDS_##kind(RYN_PASS_REF_FIELD) break;     \
  }
    RYN_LIR_NODE_KINDS(RYN_PASS_REF_KIND)
#undef RYN_PASS_REF_KIND
#undef RYN_PASS_REF_FIELD
  }
}

// Replaces every present child of `node`, bottom-up, by `rewrite` of it.
template <typename F>
Node* RewriteChildren(Node* node, F&& rewrite) {
  ForEachChildRef(node, [&](Node*& child) { child = rewrite(child); });
  return node;
}

// An integer type as the machine holds it: its width in bits (iw and uw take
// the target's word) and whether it is unsigned. Empty for any type that is
// not an integer primitive or bool.
struct IntType {
  int Bits = 0;
  bool Unsigned = false;
  bool Bool = false;
};
std::optional<IntType> IntTypeOf(const intern::Pool& pool, Index type, uint32_t wordSize);

// The value of an integer or boolean constant as a 64-bit pattern, reduced
// to the constant's type; empty for every other constant.
std::optional<int64_t> ConstInt(const Env& env, const Node* node);
std::optional<int64_t> ConstInt(const intern::Pool& pool, uint32_t wordSize, const Node* node);

// A new constant of an integer or bool type holding `v` reduced to the type
// (the rule the compile-time evaluator holds its integers in).
Const* MakeIntConst(Env& env, Index type, int64_t v);
Const* MakeBoolConst(Env& env, Index type, bool v);

// Whether evaluating `node` can do nothing but compute its value: no call,
// write, branch, panic, defer or binding anywhere inside, and no division
// that may trap. Such a value may be dropped or computed fewer times.
bool EffectFree(const Env& env, const Node* node);

// The slot a place is rooted in: FieldGet subjects followed down to a Get.
std::optional<SlotID> RootSlot(Node* place);

// A counted loop, in the shape both a for-in loop and `for i < n { ...;
// i = i + 1 }` lower to:
//   Loop#L { Block#0 { BrIf (i >= B) #X; middle...; Set i = i + c; Br #L } }
// with the test also written `not (i < B)`.
struct CountedLoop {
  Block* Body = nullptr;
  SlotID Induction = 0;
  Node* Bound = nullptr;  // B
  BinOp* Test = nullptr;  // the comparison of i with B
  Const* Step = nullptr;  // c
  LabelID Exit = 0;       // X
};
std::optional<CountedLoop> MatchCountedLoop(Loop* loop);

// Whether two expressions of constants, slot reads, casts, operators and
// field reads compute the same value from the same slots, node for node
// and type for type; `slotOf` names the slot a read stands for (a copy's
// source), the slot itself without it. Any other kind of node is equal only
// to itself.
bool SameValue(const Node* a, const Node* b);
bool SameValue(const Node* a, const Node* b, absl::FunctionRef<SlotID(SlotID)> slotOf);

// Whether some node of the tree is of kind `kind`.
bool Contains(const Node* node, NodeKind kind);

}  // namespace ryn::transform::lir::passes
