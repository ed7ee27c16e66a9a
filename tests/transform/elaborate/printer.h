// A syntax tree printed back as compact source text, for tests that compare
// rewritten trees: `?i32` elaborated prints as `Optional(i32)`. Every
// statement of a block goes on its own line; nodes the printer has no form
// for print as <KindName>.
#pragma once

#include <string>

#include "ast/ast.h"

namespace ryn::testing {

std::string PrintFile(const ast::File* file);
std::string PrintNode(const ast::Node* node);

}  // namespace ryn::testing
