// The walk order of the program's files that the solver records when it
// starts, for the walks of the passes after it: the tree no longer changes
// from then on, so they read the order instead of walking the tree again.
#pragma once

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ast/ast.h"
#include "transform/context.h"
#include "visitor/preorder.h"

namespace ryn::transform::solver {

class WalkOrders {
 public:
  // Starts the order of a file; the reference lasts until the next file's.
  visitor::Preorder& Add(ast::FileID file);
  // The walk order of the file whose identity the node carries, or null.
  const visitor::Preorder* Of(const ast::Node* node) const;

 private:
  std::vector<visitor::Preorder> orders_;
  absl::flat_hash_map<ast::FileID, uint32_t> orderOfFile_;
  // The last file found: lookups come in long runs within one file.
  mutable ast::FileID lastFile_ = 0;
  mutable uint32_t lastOrder_ = 0;
};

// The walk order of the file whose identity the node carries; null before
// the solver ran or for a node of no program file.
const visitor::Preorder* WalkOrderOf(const Context& ctx, const ast::Node* node);

// Lets the analyzer's tables go once its answers are written back, keeping
// the walk orders that the passes after it read: nothing a compilation runs
// asks the analyzer anything else, and its tables would otherwise stay
// through lowering's peak. Nothing when the solver has not run.
void KeepOnlyWalkOrders(Context& ctx);

}  // namespace ryn::transform::solver
