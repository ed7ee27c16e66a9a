// Helpers for the parser's table tests: parse a snippet in a fixed context
// and render its tree compactly and its diagnostics with snippet-relative
// spans.
#pragma once

#include <string>
#include <string_view>

#include "ast/ast.h"
#include "parser/parser.h"

namespace ryn::parser::testing {

struct Snippet {
  // Every top-level declaration ("File"), joined by " ; ".
  std::string Tree;
  // "message @start-end" per diagnostic, joined by " | ", spans relative to
  // the snippet.
  std::string Diags;
};

// The snippet as a whole file.
Snippet ParseFile(std::string_view src, bool spans = false);
// The snippet as the statements of a function body.
Snippet ParseStmts(std::string_view src, bool spans = false);
// The snippet as the value of `con x = …`.
Snippet ParseExpr(std::string_view src, bool spans = false);
// The snippet as the type of `type T = …`.
Snippet ParseType(std::string_view src, bool spans = false);

// Renders diagnostics, shifting spans back by `offset`.
std::string DiagText(const std::vector<Diagnostic>& diags, int64_t offset = 0);

}  // namespace ryn::parser::testing
