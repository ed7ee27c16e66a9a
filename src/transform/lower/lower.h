// The "lower" pass: every function of the emitted-function set becomes one
// LIR function, stored in the context's LIR map under its emitted name. A
// construct that cannot be lowered is collected as
// "lower: cannot lower <what> (<file>:<line>:<column>)", each distinct text
// once, and the pass then fails with all of them.
#pragma once

#include <memory>

#include "pipeline/pipeline.h"
#include "support/error.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::lower {

struct Options {
  // Splice small leaf functions into their callers. Tests turn it off to
  // compare a program's behaviour with and without the inliner.
  bool Inline = true;
};

// The pass body. Does nothing when the context holds an error diagnostic.
support::Error Run(Context& ctx, const Options& options = {});

std::shared_ptr<const pipeline::Pass<Context>> Pass();

}  // namespace ryn::transform::lower
