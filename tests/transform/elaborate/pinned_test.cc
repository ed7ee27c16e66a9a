// The references that elaboration synthesizes are pinned at once: they get
// an identity in the order they are completed and are recorded for name
// resolution, with a sugar record for every type-sugar call.
#include <string>

#include "gtest/gtest.h"
#include "parser/parser.h"
#include "printer.h"
#include "transform/builtins/builtins.h"
#include "transform/context.h"
#include "transform/elaborate/pass.h"

namespace ryn::transform::elaborate {
namespace {

// Takes one source text through parsing, function desugaring, the builtins pass and elaboration,
// in that order, so that a test can look at the rewritten tree and at what the context recorded.
struct Elaborated {
  std::unique_ptr<Context> ctx;
  ast::File* file = nullptr;

  explicit Elaborated(const std::string& src) {
    ast::Arena arena;
    parser::ParseResult parsed = parser::Parse(arena, src);
    EXPECT_TRUE(parsed.Diagnostics.empty()) << parsed.Diagnostics[0].Message;
    file = parsed.File;
    ctx = NewContext(file, nullptr);
    // The nodes live in the arena, so it has to move into the context before the constructor
    // returns; otherwise file would point into a destroyed local.
    ctx->Syntax = std::move(arena);
    ctx->FilePaths[file] = "main.ryn";
    RunFnDesugar(*ctx);
    builtins::Run(*ctx);
    Run(*ctx);
  }

  ast::Expr* value(size_t i) { return ast::Cast<ast::ValueDecl>(file->Decls.at(i))->Value; }
};

TEST(Pinned, NestedOptionalsNumberTheInnerReferenceFirst) {
  Elaborated e("type T = ??i32\n");
  auto* outer = ast::Cast<ast::CallExpr>(e.value(0));
  auto* inner = ast::Cast<ast::CallExpr>(outer->Args.at(0));
  auto* outerRef = ast::Cast<ast::Ident>(outer->Callee);
  auto* innerRef = ast::Cast<ast::Ident>(inner->Callee);
  EXPECT_EQ(testing::PrintNode(outer), "Optional(Optional(i32))");
  EXPECT_NE(innerRef->NodeID(), 0u);
  EXPECT_LT(innerRef->NodeID(), outerRef->NodeID());
  EXPECT_TRUE(e.ctx->PinnedBuiltinRefs.contains(innerRef->NodeID()));
  EXPECT_TRUE(e.ctx->PinnedBuiltinRefs.contains(outerRef->NodeID()));
  // Sugar records are looked up by the identity of the callee reference, since the call itself
  // still has identity 0 at this stage.
  const SugarInfo& sugar = e.ctx->SugarSpans.at(outerRef->NodeID());
  EXPECT_EQ(sugar.Kind, SugarKind::Optional);
  EXPECT_EQ(sugar.Call, outer);
  EXPECT_EQ(sugar.Span, outer->Span);
  EXPECT_EQ(outerRef->Span, outer->Span);
  EXPECT_EQ(outer->Span, (token::Span{9, 14}));
  // Other built nodes wait for the solver's numbering.
  EXPECT_EQ(outer->NodeID(), 0u);
}

TEST(Pinned, ErrorUnionsRecordWhetherAnErrorSetWasWritten) {
  Elaborated e("type A = !i32\ntype B = E!i32\n");
  auto* a = ast::Cast<ast::CallExpr>(e.value(0));
  auto* b = ast::Cast<ast::CallExpr>(e.value(1));
  const SugarInfo& sa = e.ctx->SugarSpans.at(a->Callee->NodeID());
  const SugarInfo& sb = e.ctx->SugarSpans.at(b->Callee->NodeID());
  EXPECT_EQ(sa.Kind, SugarKind::ErrorUnion);
  EXPECT_FALSE(sa.HasErrorSet);
  EXPECT_TRUE(sb.HasErrorSet);
  // No error set was written in `!i32`, so its place, the first argument, holds a node that prints
  // as `_`.
  EXPECT_EQ(testing::PrintNode(a), "Result(_, i32)");
}

TEST(Pinned, TemplateReferencesInTheirOrder) {
  Elaborated e("fn f(n: i32) {\n  con t = $\"${n}\"\n}\n");
  // Both tables are merged and sorted by identity, which gives back the order in which the
  // references were completed. Builtin references are stored without a name, so each one counts as
  // "builtin".
  std::vector<std::pair<ast::NodeID, std::string>> refs;
  for (ast::NodeID id : e.ctx->PinnedBuiltinRefs) refs.emplace_back(id, "builtin");
  for (const auto& [id, name] : e.ctx->PinnedWellKnownRefs) refs.emplace_back(id, name);
  std::sort(refs.begin(), refs.end());
  std::vector<std::string> kinds;
  for (const auto& [id, what] : refs) kinds.push_back(what);
  // Writer, error, i32, Template, then Result for render's return type.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Writer", "builtin", "builtin", "Template", "builtin"}));
}

}  // namespace
}  // namespace ryn::transform::elaborate
