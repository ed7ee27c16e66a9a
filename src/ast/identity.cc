#include "ast/identity.h"

#include <fmt/format.h>

#include "ast/fields.h"
#include "support/fatal.h"

namespace ryn::ast {

namespace {
constexpr int kLocalBits = 24;

// Pre-order over the fields in declaration order. Recursion depth equals tree
// depth; the parser bounds nesting well below what the stack holds.
template <class Action>
void Traverse(Node* node, Action& action) {
  action(node);
  fields::EachChild<fields::ChildOrder::FieldOrder>(
      *node, [&](Node* child) { Traverse(child, action); });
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
