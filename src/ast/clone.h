// Deep copy of a subtree.
#pragma once

#include "ast/ast.h"

namespace ryn::ast {

// A deep copy of the subtree, allocated in the arena: every node and list is
// new (a node reached along two paths becomes two nodes), every identity is
// 0, and texts, flags, kinds and spans are copied as values. An absent node
// gives nullptr.
Node* CloneNode(Arena& arena, const Node* node);

// CloneNode, typed as the input (a kind or a category).
template <class T>
T* Clone(Arena& arena, const T* node) {
  return Cast<T>(CloneNode(arena, node));
}

}  // namespace ryn::ast
