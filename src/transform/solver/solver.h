// The "solver" pass: gives every node still without one its identity, makes
// the analyzer, lets it answer every query of the program under the step
// budget of one evaluation, and writes the answers into the context (the
// type of every node, the compile-time value of every expression) for the
// later passes, which only read them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "pipeline/pipeline.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::solver {

// The budget of steps of one compile-time evaluation.
inline constexpr int64_t kStepBudget = 3000000;
// The budget of an evaluation nothing needs known (folding a call that
// could as well run at run time): it gives up quietly after this many steps.
inline constexpr int64_t kSpeculativeBudget = 100000;
// How deep compile-time calls may nest in one evaluation.
inline constexpr uint32_t kMaxCallDepth = 1000;

// The pass body after the nodes are numbered. It reports what it finds as
// diagnostics and returns no error.
support::Error Resolve(Context& ctx);

std::shared_ptr<const pipeline::Pass<Context>> Pass();

// For tests: one line per expression of the file in walk order,
//   "<line>:<col> <Kind> type=<type> value=<value>",
// with "-" where the query has no answer in the empty environment.
std::string DumpTypes(Context& ctx, ast::File* file);

// For tests: what the reachability walk and the analyses after it found:
// the reachable functions, the instances with their call targets and
// substitutions, the context's call targets and substitutions, the known
// prefixes, the returns that cannot point into their frame, the method
// tables, and the functions that can panic or read
// the frame stack. Lines are sorted by source position.
std::string DumpFrames(Context& ctx);

}  // namespace ryn::transform::solver
