// Node identities: numbering the nodes of a file, and enumerating a subtree
// in the order numbers are given.
#pragma once

#include <cstddef>
#include <vector>

#include "ast/ast.h"
#include "ast/children.h"

namespace ryn::ast {

// Hands out the identities of one file: FileID << 24 | 1, 2, 3 ...
class IDGen {
 public:
  explicit IDGen(FileID fileID) : fileID_(fileID) {}

  // The next identity. A file holds at most 2^24 - 1 numbered nodes; passing
  // that stops the program.
  NodeID Next();
  // How many identities were handed out.
  uint32_t Issued() const { return local_; }

 private:
  FileID fileID_;
  uint32_t local_ = 0;
};

namespace detail {
// Pre-order over the fields in declaration order, with an explicit stack so
// that deep trees cannot exhaust the call stack. A node's children are pushed
// last first, so that they come off the stack in field order.
// The stack's pushes are inline, a compare and a store: a push per node of
// every numbered file made the vector's out-of-line push_back a good part
// of the walk.
template <class Action>
void Traverse(Node* root, Action& action) {
  const children::Layout& layout = children::FieldOrder();
  std::vector<Node*> stack(64);
  Node** slots = stack.data();
  size_t room = stack.size();
  size_t top = 0;
  slots[top++] = root;
  while (top != 0) {
    Node* node = slots[--top];
    action(node);
    children::EachBackward(layout, node, [&](Node* child) {
      if (top == room) [[unlikely]] {
        stack.resize(room * 2);
        slots = stack.data();
        room = stack.size();
      }
      slots[top++] = child;
    });
  }
}
}  // namespace detail

// Stamps every node of the subtree whose ID is 0, in traversal order: the
// node itself, then its fields in declaration order (decorators last).
// Nodes that already have an identity keep it. An absent root does nothing.
void AssignIDs(Node* root, IDGen& generator);

// Calls visit with every node of the subtree in the order of AssignIDs, the
// root first. An absent root does nothing. Inline, so that a walk over a
// whole file makes no call per node.
template <class F>
void EachNode(Node* root, F&& visit) {
  if (root == nullptr) return;
  detail::Traverse(root, visit);
}

}  // namespace ryn::ast
