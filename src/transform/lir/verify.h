// The verifier's walk lent to a reader of the nodes of one kind, for a back
// end that checks a body and then scans it: one walk over the body instead
// of two, which in a large program each fetch the whole tree from memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"

namespace ryn::transform::lir {

struct Fn;
struct Node;
enum class NodeKind : uint8_t;

// Verify(fn), calling `each` with every node of `kind` that Walk reaches
// under the body, in no order the caller may rely on. Nothing is visited
// without a body.
std::vector<std::string> VerifyEach(const Fn& fn, NodeKind kind, absl::FunctionRef<void(Node*)> each);

}  // namespace ryn::transform::lir
