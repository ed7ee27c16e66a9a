// Walk with the visit compiled into the walk: the same nodes in the same
// pre-order (the node, then its children in field order, a Switch's arm
// bodies in arm order), without a std::function call per node. For the
// walks over every function of a program (call sites, spills, used globals,
// method tables), where that call costs more than the visit does.
#pragma once

#include <vector>

#include "transform/lir/lir.h"

namespace ryn::transform::lir {

namespace each_node {

template <typename F>
void from(Node* node, F& visit);

template <typename F>
[[gnu::always_inline]] inline void child(F& visit, Node* node) {
  if (node != nullptr) from(node, visit);
}
template <typename F>
[[gnu::always_inline]] inline void child(F& visit, const std::vector<Node*>& list) {
  for (Node* node : list) child(visit, node);
}
template <typename F>
[[gnu::always_inline]] inline void child(F& visit, const std::vector<SwitchArm>& arms) {
  for (const SwitchArm& arm : arms) child(visit, arm.Body);
}
template <typename F, typename T>
[[gnu::always_inline]] inline void child(F&, const T&) {}

template <typename F>
void from(Node* node, F& visit) {
  visit(node);
  switch (node->Kind) {
#define RYN_LIR_EACH_FIELD(category, name) child(visit, n->name);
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
}

}  // namespace each_node

// Calls visit with every node of the tree under node, as Walk does; nothing
// for a null node.
template <typename F>
void EachNode(Node* node, F&& visit) {
  if (node != nullptr) each_node::from(node, visit);
}

}  // namespace ryn::transform::lir
