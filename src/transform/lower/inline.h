// The inliner run by lowering over the compilation's own LIR; the
// inliner itself, which the release pipeline runs again over copies, is a
// LIR pass (transform/lir/passes/inline.h).
#pragma once

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "transform/lir/passes/inline.h"

namespace ryn::transform::module {
class RuntimeModule;
}

namespace ryn::transform {
class Context;
}

namespace ryn::transform::lower {

// Rewrites the bodies of the context's LIR map. Functions named by markInline
// are forced: with a module, those whose declaration carries a marked name;
// without one, those whose emitted name is itself marked. Functions are
// visited in the module's order, then the remaining names in sorted order.
void ApplyInlining(Context& ctx, const module::RuntimeModule* mod, int budget);

// One round of InlineFunctions over the context's LIR map.
bool inlineRound(Context& ctx, const std::vector<std::string>& order,
                 const absl::flat_hash_set<std::string>& forced, int budget);

}  // namespace ryn::transform::lower
