// The "validate" pass: after the solver, the remaining user errors of the
// program, found in the syntax trees and the solved types the solver wrote
// into the context. It changes nothing but the diagnostics and never fails.
#pragma once

#include <memory>

#include "pipeline/pipeline.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::validate {

std::shared_ptr<const pipeline::Pass<Context>> Pass();

// Unreachable statements, bare returns in functions that return a value and
// missing returns, in every top-level function with a block body.
void checkReturns(Context& ctx);
// The signature of the entry file's first `main`.
void checkMainSignature(Context& ctx);
// One walk per file with every checker, dead subtrees skipped.
void checkFiles(Context& ctx);

}  // namespace ryn::transform::validate
