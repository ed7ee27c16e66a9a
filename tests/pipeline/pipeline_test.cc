/*
 * Checks the order of the phase lists, then runs phases over small programs, with stub passes
 * first and the real ones after. A test that runs phases makes an arena for the tree and a context
 * around the entry file, and RunPhases takes the phases through that one context in order. Two
 * results stay apart: the returned error, which ends the run, and the diagnostics collected in the
 * context, which do not. The last tests cut the list off after a named phase to see how the walks
 * cope with very deep or very long trees.
 */
#include "pipeline/phases.h"

#include <gtest/gtest.h>

#include "parser/parser.h"

namespace ryn::pipeline {
namespace {

std::vector<std::string> Names(const std::vector<Phase>& phases) {
  std::vector<std::string> names;
  for (const Phase& p : phases) {
    names.push_back(p.Name);
    // The list and the pass each carry a name of their own, so the two are held equal here.
    EXPECT_EQ(p.Pass->Name(), p.Name);
  }
  return names;
}

TEST(Phases, AllAndEmitInOrder) {
  const std::vector<std::string> analysis = {"imports", "fn-desugar", "builtins",
                                             "elaborate", "resolve", "markers", "solver", "validate"};
  EXPECT_EQ(Names(All()), analysis);
  std::vector<std::string> emit = analysis;
  emit.push_back("lower");
  EXPECT_EQ(Names(Emit()), emit);
  // Every call builds a list of its own.
  std::vector<Phase> first = All();
  std::vector<Phase> second = All();
  first.pop_back();
  EXPECT_EQ(second.size(), 8u);
}

TEST(Phases, FirstErrorEndsTheRun) {
  ast::Arena arena;
  auto ctx = transform::NewContext(arena.New<ast::File>(), std::make_shared<support::MemFS>());
  support::Error cause = support::Error::New("parse manifest package.rynpac: line 1: bad");
  std::vector<std::string> ran;
  // The pass runs after step has returned, so it keeps copies of name and err; ran is taken by
  // reference so that the steps add to one shared list.
  auto step = [&](std::string name, support::Error err) {
    return Phase{name, NewPass<transform::Context>(name, [&ran, name, err](transform::Context& c) {
                   ran.push_back(name);
                   c.Diag(transform::UnreachableCode{token::Span{0, 1}});
                   return err;
                 })};
  };
  std::vector<Phase> phases = {step("imports", cause), step("fn-desugar", support::Error())};
  support::Error err = RunPhases(phases, *ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "imports: parse manifest package.rynpac: line 1: bad");
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(ran, std::vector<std::string>{"imports"});
  // The diagnostic added before the failure is kept, and there is just one because the second step
  // never ran.
  EXPECT_EQ(ctx->Diagnostics.size(), 1u);

  // Both of these steps add a diagnostic too and still run to the end: only an error stops the
  // run.
  ran.clear();
  std::vector<Phase> fine = {step("a", support::Error()), step("b", support::Error())};
  EXPECT_FALSE(RunPhases(fine, *ctx));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(Phases, AnUnreadableManifestStopsAtImports) {
  ast::Arena arena;
  ast::File* entry = arena.New<ast::File>();
  auto fs = std::make_shared<support::MemFS>();
  fs->Add("package.rynpac", "name: [unclosed\n");
  fs->Add("main.ryn", "");
  auto ctx = transform::NewContext(entry, fs);
  ctx->FilePaths[entry] = "main.ryn";
  support::Error err = RunPhases(All(), *ctx);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only a prefix; the wording after it is left
  // open.
  EXPECT_EQ(err.Text().rfind("imports: parse manifest package.rynpac: ", 0), 0u) << err.Text();
  // Nothing after "imports" ran: the entry was never numbered.
  EXPECT_EQ(entry->NodeID(), 0u);
}

TEST(Phases, TheAnalysisRunsAndNumbersEveryNode) {
  ast::Arena arena;
  ast::File* entry = arena.New<ast::File>();
  auto* decl = arena.New<ast::ValueDecl>();
  entry->Decls.push_back(decl);
  auto ctx = transform::NewContext(entry, std::make_shared<support::MemFS>());
  ctx->FilePaths[entry] = "main.ryn";
  EXPECT_FALSE(RunPhases(Emit(), *ctx));
  EXPECT_NE(decl->NodeID(), 0u);
  EXPECT_EQ(ctx->FileOfNode(decl), entry);
}

// The parser refuses trees nested too deep, but the passes walk whatever
// tree they are given (elaboration grows trees): past the limit each walk
// reports the parser's message and does not go deeper, instead of running
// out of stack.
TEST(Phases, TreesTooDeepForTheWalksAreReportedNotFollowed) {
  ast::Arena arena;
  parser::ParseResult parsed = parser::Parse(arena, "con x = a\nfn f() { return a }\n");
  ASSERT_TRUE(parsed.Diagnostics.empty());
  // Each call builds a new tree of 200000 minus operators around one identifier, in a loop so that
  // building it does not recurse.
  auto deep = [&] {
    ast::Expr* e = arena.New<ast::Ident>();
    ast::Cast<ast::Ident>(e)->Name = "a";
    for (int i = 0; i < 200000; ++i) {
      auto* u = arena.New<ast::UnaryExpr>();
      u->Op = token::Kind::Minus;
      u->Operand = e;
      e = u;
    }
    return e;
  };
  ast::Cast<ast::ValueDecl>(parsed.File->Decls[0])->Value = deep();
  auto* ret = ast::Cast<ast::ReturnStmt>(
      ast::Cast<ast::Block>(ast::Cast<ast::FnDecl>(parsed.File->Decls[1])->Body)->Stmts[0]);
  ret->Value = deep();
  auto ctx = transform::NewContext(parsed.File, std::make_shared<support::MemFS>());
  ctx->FilePaths[parsed.File] = "main.ryn";
  std::vector<Phase> upToResolve;
  for (Phase& phase : All()) {
    // The phase is moved out of the loop variable, so its name has to be read from the new list.
    // The named phase itself is still included.
    upToResolve.push_back(std::move(phase));
    if (upToResolve.back().Name == "resolve") break;
  }
  EXPECT_FALSE(RunPhases(upToResolve, *ctx));
  size_t reports = 0;
  for (const auto& d : ctx->Diagnostics) {
    if (d->Message() == parser::NestingTooDeepMessage()) ++reports;
  }
  // Two trees are too deep, the value of x and the returned value. The bound is a minimum because
  // more than one walk may meet the same tree.
  EXPECT_GE(reports, 2u);
}

// The arms of an else-if chain are siblings: the parser reads them in a loop
// and so do the passes, however long the chain (a walk that recursed into
// each else ran out of stack).
TEST(Phases, LongElseIfChainsAreWalkedNotNested) {
  std::string src = "fn f(x: i32) i32 {\n  if x == 0 { return 0 }";
  for (int i = 0; i < 200000; ++i) src += " else if x == 1 { return 1 }";
  src += " else { return 2 }\n}\n";
  ast::Arena arena;
  parser::ParseResult parsed = parser::Parse(arena, src);
  ASSERT_TRUE(parsed.Diagnostics.empty());
  auto ctx = transform::NewContext(parsed.File, std::make_shared<support::MemFS>());
  ctx->FilePaths[parsed.File] = "main.ryn";
  std::vector<Phase> upToSolver;
  for (Phase& phase : All()) {
    upToSolver.push_back(std::move(phase));
    if (upToSolver.back().Name == "solver") break;
  }
  // A chain of this length must pass without an error, and without the nesting message among the
  // diagnostics.
  EXPECT_FALSE(RunPhases(upToSolver, *ctx));
  for (const auto& d : ctx->Diagnostics) EXPECT_NE(d->Message(), parser::NestingTooDeepMessage());
}

}  // namespace
}  // namespace ryn::pipeline
