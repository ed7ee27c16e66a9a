// Walk with the visit compiled into the walk: the same nodes in the same
// pre-order (the node, then its children in field order, a Switch's arm
// bodies in arm order), without a std::function call per node. For the
// walks over every function of a program (call sites, spills, used globals,
// method tables), where that call costs more than the visit does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "transform/lir/lir.h"

namespace ryn::transform::lir {

namespace each_node {

// Stops the program on a node kind the field lists do not know.
[[noreturn]] void UnhandledKind(const Node* node);

// Field handlers chosen by the C++ type of a field: children are reached,
// everything else is left alone. They are always inlined, so that a walk
// costs one call per node: the compiler would otherwise keep the handlers
// of a recursive walk as functions of their own.
template <typename F>
[[gnu::always_inline]] inline void childField(F& visit, Node* child) {
  if (child != nullptr) visit(child);
}
template <typename F>
[[gnu::always_inline]] inline void childField(F& visit, const std::vector<Node*>& list) {
  for (Node* child : list) childField(visit, child);
}
template <typename F>
[[gnu::always_inline]] inline void childField(F& visit, const std::vector<SwitchArm>& arms) {
  for (const SwitchArm& arm : arms) childField(visit, arm.Body);
}
template <typename F, typename T>
[[gnu::always_inline]] inline void childField(F&, const T&) {}

// Calls visit with each present child of node, in field order (a Switch's
// arm bodies in arm order).
template <typename F>
[[gnu::always_inline]] inline void eachChild(Node* node, F& visit) {
  switch (node->Kind) {
#define RYN_LIR_EACH_FIELD(category, name) childField(visit, n->name);
#define RYN_LIR_EACH_KIND(kind)                  \
  case NodeKind::kind: {                         \
    [[maybe_unused]] auto* n = node->As<kind>(); \
    RYN_LIR_FIELDS_##kind(RYN_LIR_EACH_FIELD)    \
    return;                                      \
  }
    RYN_LIR_NODE_KINDS(RYN_LIR_EACH_KIND)
#undef RYN_LIR_EACH_KIND
#undef RYN_LIR_EACH_FIELD
  }
  UnhandledKind(node);
}

// The nodes a walk of the calling thread has still to visit. Walks nested
// in a visit (a visit may walk a subtree of its own) use the part above
// their caller's, so one stack serves them all and is allocated once.
std::vector<Node*>& PendingNodes();

// Nodes are visited from an explicit stack, not by recursion: a tree is as
// deep as the program's nesting and lowering make it, and frames per level
// would end a thread's stack (a small one, or under the sanitizers) well
// before the nesting limit. A node's children go onto the stack in reverse,
// so that they come off in field order.
template <typename F>
void from(Node* node, F& visit) {
  std::vector<Node*>& pending = PendingNodes();
  const size_t base = pending.size();
  pending.push_back(node);
  while (pending.size() > base) {
    Node* next = pending.back();
    pending.pop_back();
    visit(next);
    // The visit may have walked on this stack: it is back at this size.
    const size_t first = pending.size();
    auto push = [&pending](Node* child) { pending.push_back(child); };
    eachChild(next, push);
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
}

}  // namespace each_node

// Calls visit with every node of the tree under node, as Walk does; nothing
// for a null node.
template <typename F>
void EachNode(Node* node, F&& visit) {
  if (node != nullptr) each_node::from(node, visit);
}

namespace child_ref {

// Field handlers chosen by the C++ type of a field: child pointers are
// handed out by reference, everything else is left alone. Inlined into the
// walk, so that recursive rewrites cost no call per child.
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
#define RYN_LIR_REF_FIELD(category, name) child_ref::field(visit, n->name);
#define RYN_LIR_REF_KIND(kind)                          \
  case NodeKind::kind: {                                 \
    [[maybe_unused]] auto* n = static_cast<kind*>(node); \
    RYN_LIR_FIELDS_##kind(RYN_LIR_REF_FIELD) break;     \
  }
    RYN_LIR_NODE_KINDS(RYN_LIR_REF_KIND)
#undef RYN_LIR_REF_KIND
#undef RYN_LIR_REF_FIELD
  }
}

}  // namespace ryn::transform::lir
