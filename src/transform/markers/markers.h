// The "markers" pass, after name resolution: records the names marked
// `markBuiltIn` and `markInline` at any depth, adds marked methods to the
// builtin scope, and reports a marker that the package's manifest does not
// allow.
#pragma once

#include <memory>

#include "ast/ast.h"
#include "pipeline/pipeline.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::markers {

// The "markers" pass of the pipeline; it never fails.
std::shared_ptr<const pipeline::Pass<Context>> Pass();

// The body of the pass.
void Run(Context& ctx);

// Walks one file's whole tree, unless its text shows it has no decorators.
void walk(Context& ctx, ast::File* file);

}  // namespace ryn::transform::markers
