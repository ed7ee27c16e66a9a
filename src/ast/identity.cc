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
template <class Action>
void Traverse(Node* root, Action& action) {
  std::vector<Node*> stack = {root};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    action(node);
    size_t first = stack.size();
    fields::EachChild<fields::ChildOrder::FieldOrder>(
        *node, [&](Node* child) { stack.push_back(child); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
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
