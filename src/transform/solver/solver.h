// The "solver" pass: gives every node still without one its identity, makes
// the analyzer, lets it answer every query of the program under the step
// budget of one evaluation, and writes the answers into the context (the
// type of every node, the compile-time value of every expression) for the
// later passes, which only read them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ast/ast.h"
#include "pipeline/pipeline.h"
#include "transform/solver/sched/sched.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::solver {

// The budget of steps of one compile-time evaluation.
inline constexpr int64_t kStepBudget = 3000000;

// One query key: kind (0 value, 1 type, 2 resolved type, 3 content, 4 known
// block, 5 instance, 6 declaration set, 7 file input), node, type index and
// environment.
struct QueryKey {
  uint8_t kind = 0;
  uint64_t node = 0;
  uint32_t idx = 0;
  int64_t env = 0;
};

// The query graph handed to the context: every key by id, and per key id the
// keys it read (or that read it).
struct QueryEdges {
  std::vector<QueryKey> keys;
  absl::flat_hash_map<sched::KeyId, std::vector<sched::KeyId>> edges;
};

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
