// The two phase lists of a compilation: All, the analysis, and Emit, the
// analysis followed by lowering to LIR. The driver runs one of them over the
// context of each program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "support/error.h"
#include "transform/context.h"

namespace ryn::pipeline {

struct Phase {
  std::string Name;  // the same text as the pass's own name
  std::shared_ptr<const pipeline::Pass<transform::Context>> Pass;
};

// A new list on every call: "imports", "fn-desugar", "builtins",
// "elaborate", "resolve", "markers", "solver", "validate".
std::vector<Phase> All();
// All followed by "lower".
std::vector<Phase> Emit();

// Runs the phases in order over `ctx`. The first pass error ends the run as
// "<phase name>: <error>", wrapping the pass's error; the diagnostics
// recorded until then stay in the context.
support::Error RunPhases(const std::vector<Phase>& phases, transform::Context& ctx);

}  // namespace ryn::pipeline
