// The "markers" pass, after name resolution: records the names marked
// `markBuiltIn` and `markInline` at any depth, adds marked methods to the
// builtin scope, and reports a marker that the package's manifest does not
// allow.
#pragma once

#include "ast/ast.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::markers {

// The body of the pass.
void Run(Context& ctx);

// Walks one file's whole tree.
void walk(Context& ctx, ast::File* file);

}  // namespace ryn::transform::markers
