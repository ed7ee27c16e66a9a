// The parser turns the text of one source file into its syntax tree and the
// list of syntax errors. It never stops early: every error is a record of
// span and message, the faulty construct becomes a placeholder node, and
// parsing goes on to the end of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "token/token.h"

namespace ryn::parser {

// One syntax or lexical error. There is no severity: every entry is an error.
struct Diagnostic {
  token::Span Span;
  std::string Message;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

struct ParseResult {
  // The root of the tree; never null.
  ast::File* File = nullptr;
  // Lexical errors first, then syntax errors, each in the order reported;
  // at most lexer::kMaxDiagnostics...
  std::vector<Diagnostic> Diagnostics;
  // ...and how many more there were.
  size_t DroppedDiagnostics = 0;
};

// The deepest nesting of expressions, types, statements, patterns and
// declarations that the parser follows; a construct nested deeper is
// reported and skipped rather than overflowing the stack.
inline constexpr int kMaxNestingDepth = 1000;

// The one message for nesting past that limit, reported by the parser and by
// the passes that walk the tree it built.
std::string NestingTooDeepMessage();

// Parses one source text. The nodes are allocated in `arena` and carry no
// identity yet. `src` may be dropped once Parse returns.
ParseResult Parse(ast::Arena& arena, std::string_view src);

}  // namespace ryn::parser
