// The bodies of the "fn-desugar" and "elaborate" passes.
#pragma once

#include <memory>

#include "pipeline/pipeline.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::elaborate {

// The "fn-desugar" and "elaborate" passes of the pipeline; neither fails.
std::shared_ptr<const pipeline::Pass<Context>> FnDesugarPass();
std::shared_ptr<const pipeline::Pass<Context>> Pass();

// "fn-desugar": every file, each under its own current file.
void RunFnDesugar(Context& ctx);

// "elaborate": file-scope `if` and `for` declarations and computed names for
// every file, then the C includes again, then per file the implicit
// parameters and arguments and the syntax sugar.
void Run(Context& ctx);

}  // namespace ryn::transform::elaborate
