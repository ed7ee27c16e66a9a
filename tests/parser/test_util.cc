/*
 * Wraps a snippet in just enough source to make a complete file, parses it, and renders the part
 * of the tree that came from the snippet. The four public functions differ only in the Context
 * they pass to ParseIn. The prefix length is subtracted from positions in both the tree and the
 * diagnostics, so expected spans count from the snippet's own start.
 */
#include "test_util.h"

#include "compact.h"

namespace ryn::parser::testing {

std::string DiagText(const std::vector<Diagnostic>& diags, int64_t offset) {
  std::string out;
  for (const Diagnostic& d : diags) {
    if (!out.empty()) out += " | ";
    out += d.Message + " @" + std::to_string(d.Span.Start - offset) + "-" +
           std::to_string(d.Span.End - offset);
  }
  return out;
}

namespace {

enum class Context { File, Stmts, Expr, Type };

Snippet ParseIn(Context context, std::string_view src, bool spans) {
  std::string prefix, suffix;
  switch (context) {
    case Context::File: break;
    case Context::Stmts: prefix = "fn f() {\n"; suffix = "\n}"; break;
    case Context::Expr: prefix = "con x = "; break;
    case Context::Type: prefix = "type T = "; break;
  }
  std::string text = prefix + std::string(src) + suffix;
  ast::Arena arena;
  ParseResult result = Parse(arena, text);
  Snippet out;
  // With the 8-character prefix `con x = `, a token at 10-12 in the full text is printed as @2-4.
  out.Diags = DiagText(result.Diagnostics, static_cast<int64_t>(prefix.size()));
  auto join = [&](const auto& nodes) {
    for (const auto* n : nodes) {
      if (!out.Tree.empty()) out.Tree += " ; ";
      out.Tree += Compact(n, spans, static_cast<int64_t>(prefix.size()));
    }
  };
  if (context == Context::File) {
    join(result.File->Decls);
    return out;
  }
  if (result.File->Decls.empty()) return out;
  // Later declarations are not rendered; leftovers of a snippet show up through their diagnostics.
  ast::Decl* first = result.File->Decls.front();
  if (context == Context::Stmts) {
    auto* fn = ast::As<ast::FnDecl>(first);
    auto* body = fn == nullptr ? nullptr : ast::As<ast::Block>(fn->Body);
    if (body != nullptr) join(body->Stmts);
    return out;
  }
  auto* decl = ast::As<ast::ValueDecl>(first);
  if (decl != nullptr) out.Tree = Compact(decl->Value, spans, static_cast<int64_t>(prefix.size()));
  return out;
}

}  // namespace

Snippet ParseFile(std::string_view src, bool spans) { return ParseIn(Context::File, src, spans); }
Snippet ParseStmts(std::string_view src, bool spans) { return ParseIn(Context::Stmts, src, spans); }
Snippet ParseExpr(std::string_view src, bool spans) { return ParseIn(Context::Expr, src, spans); }
Snippet ParseType(std::string_view src, bool spans) { return ParseIn(Context::Type, src, spans); }

}  // namespace ryn::parser::testing
