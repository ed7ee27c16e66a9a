#include "ast/identity.h"

#include <fmt/format.h>

#include <vector>

#include "ast/children.h"
#include "support/fatal.h"

namespace ryn::ast {

namespace {
constexpr int kLocalBits = 24;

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
}  // namespace

NodeID IDGen::Next() {
  local_++;
  if (local_ >= (uint32_t{1} << kLocalBits)) {
    support::Fatal("ast.IDGen", fmt::format("local counter overflows {}-bit limit for fileID {}",
                                            kLocalBits, fileID_));
  }
  return (fileID_ << kLocalBits) | local_;
}

void AssignIDs(Node* root, IDGen& generator) {
  if (root == nullptr) return;
  auto stamp = [&](Node* node) {
    if (node->Identity.ID == 0) node->Identity.ID = generator.Next();
  };
  Traverse(root, stamp);
}

void EachNode(Node* root, absl::FunctionRef<void(Node*)> visit) {
  if (root == nullptr) return;
  Traverse(root, visit);
}

}  // namespace ryn::ast
