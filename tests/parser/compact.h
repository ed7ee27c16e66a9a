// A one-line form of a syntax tree for table tests: every node as
// Kind{Field=value ...} with absent, empty and false fields left out, a node
// whose only content is one text as Kind:text, lists as [a b], and spans
// (when asked for) as @start-end after the kind.
#pragma once

#include <string>

#include "ast/ast.h"

namespace ryn::parser::testing {

// With spans, offsets are shown less `offset`.
std::string Compact(const ast::Node* node, bool spans = false, int64_t offset = 0);

}  // namespace ryn::parser::testing
