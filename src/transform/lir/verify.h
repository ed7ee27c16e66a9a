// The verifier's walk lent to a reader of every node, for a back end that
// checks a body and then scans it whole: one walk over the body instead of
// two, which in a large program each fetch the whole tree from memory.
#pragma once

#include <string>
#include <vector>

#include "absl/functional/function_ref.h"

namespace ryn::transform::lir {

struct Fn;
struct Node;

// Verify(fn), calling `each` with every node Walk reaches under the body,
// in no order the caller may rely on. Nothing is visited without a body.
std::vector<std::string> VerifyEach(const Fn& fn, absl::FunctionRef<void(Node*)> each);

}  // namespace ryn::transform::lir
