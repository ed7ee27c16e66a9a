// The walk order of the program's files that the solver records when it
// starts, for the walks of the passes after it: the tree no longer changes
// from then on, so they read the order instead of walking the tree again.
#pragma once

#include "ast/ast.h"
#include "transform/context.h"
#include "visitor/preorder.h"

namespace ryn::transform::solver {

// The walk order of the file whose identity the node carries; null before
// the solver ran or for a node of no program file.
const visitor::Preorder* WalkOrderOf(const Context& ctx, const ast::Node* node);

}  // namespace ryn::transform::solver
