// The syntax tree as indented JSON text, fixed down to the byte: the `ast`
// command prints it. Every node and plain record is an object whose first key
// "$kind" names its kind, followed by its fields in declaration order.
#pragma once

#include <string>

#include "ast/ast.h"
#include "support/error.h"

namespace ryn::ast::asttest {

struct MarshalOptions {
  // Write Span fields as {"Start": s, "End": e}; without it they are left out.
  bool IncludeSpans = false;
};

// The JSON text of the tree, ending with "\n". No node at all is the error
// "unsupported value kind invalid".
support::Result<std::string> MarshalWith(const Node* node, MarshalOptions options);

}  // namespace ryn::ast::asttest
