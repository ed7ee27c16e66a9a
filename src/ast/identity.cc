#include "ast/identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ast/fields.h"
#include "support/fatal.h"

namespace ryn::ast {

namespace {
constexpr int kLocalBits = 24;

// Pre-order over the fields in declaration order, with an explicit stack so
// that deep trees cannot exhaust the call stack.
// The stack's pushes are inline, a compare and a store: a push per node of
// every numbered file made the vector's out-of-line push_back a good part
// of the walk.
template <class Action>
void Traverse(Node* root, Action& action) {
  std::vector<Node*> stack(64);
  size_t top = 0;
  stack[top++] = root;
  while (top != 0) {
    Node* node = stack[--top];
    action(node);
    size_t first = top;
    fields::EachChild<fields::ChildOrder::FieldOrder>(*node, [&](Node* child) {
      if (top == stack.size()) [[unlikely]] stack.resize(stack.size() * 2);
      stack[top++] = child;
    });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first),
                 stack.begin() + static_cast<std::ptrdiff_t>(top));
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
