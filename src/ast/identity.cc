/*
 * Numbers the nodes of a subtree that have no ID yet, each ID joining the file's number and a
 * counter.
 */
#include "ast/identity.h"

#include <fmt/format.h>


#include "support/fatal.h"

namespace ryn::ast {

namespace {
constexpr int kLocalBits = 24;
}  // namespace

NodeID IDGen::Next() {
  local_++;
  if (local_ >= (uint32_t{1} << kLocalBits)) {
    support::Fatal("ast.IDGen", fmt::format("local counter overflows {}-bit limit for fileID {}",
                                            kLocalBits, fileID_));
  }
  // The counter starts at 1, so no ID is 0, the mark of an unnumbered node.
  return (fileID_ << kLocalBits) | local_;
}

void AssignIDs(Node* root, IDGen& generator) {
  if (root == nullptr) return;
  auto stamp = [&](Node* node) {
    if (node->Identity.ID == 0) node->Identity.ID = generator.Next();
  };
  detail::Traverse(root, stamp);
}

}  // namespace ryn::ast
