// Name resolution checked against fixtures. Each case under testdata/ is a
// file "<name>.ryn" or a directory "<name>/" whose entry is "main.ryn"; the
// pipeline's passes up to "resolve" run over it as in a compilation, with the
// repository's packages/ as the standard library, and the resolution of
// every project file plus every diagnostic is compared with
// "<name>.expected"; a directory case may hold packages of its own in
// "packages/". A case named "fail_..." must report something, any
// other case nothing. The programs of the end-to-end case
// tests/e2e/resolve/cases/programs are valid: the passes up to "markers"
// must report nothing for them.
//
// Run with --update to rewrite the expectations after a reviewed change.
#include "transform/resolve/resolve.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "visitor/visitor.h"

namespace ryn::transform::resolve {
namespace {

namespace fs = std::filesystem;

bool update = false;

const fs::path kTestData = fs::path(RYN_SOURCE_DIR) / "tests/transform/resolve/testdata";

using fixture::Case;
using fixture::CasesIn;
using fixture::ReadAll;

// One compilation of a case, run through the pipeline's passes up to
// "resolve", or up to "markers" when asked.
struct Compilation : fixture::Compilation {
  Compilation(const fs::path& root, const std::string& entry, bool withMarkers)
      : fixture::Compilation(root, entry, true) {
    std::string last = withMarkers ? "markers" : "resolve";
    for (const pipeline::Phase& phase : pipeline::All()) {
      support::Error err = phase.Pass->Run(*ctx);
      EXPECT_FALSE(err) << phase.Name << ": " << err.Text();
      if (phase.Name == last) break;
    }
  }

  // The resolution of every file of the project (not of packages), then
  // the diagnostics.
  std::string report() const {
    return fixture::Compilation::report(
        [&](ast::File* file) { return DumpResolution(*ctx, file); });
  }
};

class FixtureTest : public testing::TestWithParam<Case> {};

TEST_P(FixtureTest, MatchesExpectation) {
  const Case& c = GetParam();
  Compilation comp(c.root, c.entry, false);
  fixture::CheckExpectation(c, comp, comp.report(), kTestData / "cases" / (c.name + ".expected"),
                            update);
}

INSTANTIATE_TEST_SUITE_P(Cases, FixtureTest, testing::ValuesIn(CasesIn(kTestData / "cases")),
                         fixture::CaseName);

// The statements of the body of the top-level function `name`.
std::vector<ast::Stmt*> BodyOf(ast::File* file, std::string_view name) {
  for (auto* d : file->Decls) {
    auto* decl = ast::As<ast::ValueDecl>(d);
    if (decl == nullptr || decl->Name != name) continue;
    auto* arrow = ast::Cast<ast::ArrowExpr>(decl->Value);
    return ast::Cast<ast::Block>(arrow->Body)->Stmts;
  }
  ADD_FAILURE() << "no function " << name;
  return {};
}

// Where the narrowed copies live: the Then block's scope sits inside the
// scope of the then-copy, the statements after a guarding `if` inside the
// scope recorded under that `if`; the copies keep the narrowed binding's
// declaration, and the binding itself is untouched.
TEST(NarrowingScopes, CopiesLiveInScopesOfTheirOwn) {
  Compilation comp(kTestData / "cases", "narrowing.ryn", false);
  ast::File* file = comp.ctx->Entry;
  auto& scopes = comp.ctx->Symbols.Scopes;

  std::vector<ast::Stmt*> branches = BodyOf(file, "branches");
  ASSERT_EQ(branches.size(), 2u);
  auto* decl = ast::Cast<ast::ValueDecl>(branches[0]);
  auto* ifs = ast::Cast<ast::IfStmt>(branches[1]);
  Scope* thenScope = scopes.at(ifs->Then);
  ASSERT_NE(thenScope->Parent, nullptr);
  Symbol* then = thenScope->Parent->LookupLocal("a");
  ASSERT_NE(then, nullptr);
  EXPECT_TRUE(then->NarrowPositive);
  EXPECT_EQ(then->NarrowAfter, ifs);
  EXPECT_EQ(then->Decl, decl);
  Symbol* otherwise = scopes.at(ifs->Else)->Parent->LookupLocal("a");
  ASSERT_NE(otherwise, nullptr);
  EXPECT_TRUE(otherwise->NarrowElse);
  // The narrowing scope's parent is the body's block scope, which binds `a`.
  Symbol* original = thenScope->Parent->Parent->LookupLocal("a");
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(original->NarrowAfter, nullptr);
  EXPECT_EQ(original->Kind, SymbolKind::SymLocal);

  std::vector<ast::Stmt*> after = BodyOf(file, "after");
  ASSERT_EQ(after.size(), 2u);
  Symbol* copy = scopes.at(after[0])->LookupLocal("s");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->NarrowAfter, after[0]);
  EXPECT_FALSE(copy->NarrowPositive || copy->NarrowElse);
  auto* ret = ast::Cast<ast::ReturnStmt>(after[1]);
  EXPECT_EQ(comp.ctx->Symbols.Of.at(ret->Value), copy);
}

// `_` is never looked up, but the scope in force is recorded for it like for
// every expression the walk is given.
TEST(Underscore, HasAScopeButNoSymbol) {
  Compilation comp(kTestData / "cases", "fail_undefined.ryn", false);
  std::vector<ast::Stmt*> body = BodyOf(comp.ctx->Entry, "bad");
  auto* ret = ast::Cast<ast::ReturnStmt>(body.back());
  auto* sum = ast::Cast<ast::BinaryExpr>(ret->Value);
  auto* underscore = ast::Cast<ast::Ident>(sum->RHS);
  ASSERT_EQ(underscore->Name, "_");
  EXPECT_FALSE(comp.ctx->Symbols.Of.contains(underscore));
  EXPECT_TRUE(comp.ctx->Symbols.CastScopeAt.contains(underscore));
}

// Every prefix of a fixture, cut at a spread of offsets, is a broken program
// full of placeholder nodes; resolving it must not fail, whatever it reports.
TEST(BrokenPrograms, ResolveWithoutFailing) {
  fs::path scratch = fixture::ScratchDir("resolve_broken");
  for (const Case& c : CasesIn(kTestData / "cases")) {
    if (c.root != kTestData / "cases") continue;  // single-file cases
    std::string text = ReadAll(c.root / c.entry);
    for (size_t cut = 0; cut < text.size(); cut += 13) {
      std::ofstream(scratch / "main.ryn", std::ios::binary | std::ios::trunc)
          << text.substr(0, cut);
      Compilation comp(scratch, "main.ryn", true);
      EXPECT_FALSE(comp.report().empty());
    }
  }
}

class ProgramTest : public testing::TestWithParam<Case> {};

TEST_P(ProgramTest, ReportsNothing) {
  const Case& c = GetParam();
  Compilation comp(c.root, c.entry, true);
  EXPECT_EQ(comp.diagnostics(), "");
}

const fs::path kPrograms = fs::path(RYN_SOURCE_DIR) / "tests/e2e/resolve/cases/programs";

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, testing::ValuesIn(CasesIn(kPrograms)),
                         fixture::CaseName);

}  // namespace
}  // namespace ryn::transform::resolve

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ryn::transform::resolve::update = ryn::transform::fixture::UpdateRequested(argc, argv);
  return RUN_ALL_TESTS();
}
