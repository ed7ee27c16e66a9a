// The solver checked against fixtures. Each case under testdata/cases is a
// file "<name>.ryn" or a directory "<name>/" with "main.ryn"; the pipeline's
// passes up to "solver" run over it, and the position, type and value of
// every expression of every project file, then every diagnostic, are
// compared with "<name>.expected". A case named "fail_..." must report
// something, any other case nothing. The programs of the end-to-end case
// tests/e2e/resolve/cases/programs are valid: the solver must report nothing
// for them.
//
// Run with --update to rewrite the expectations after a reviewed change.
#include <filesystem>
#include <map>
#include <fstream>
#include <vector>
#include <string>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"
#include "transform/solver/solver.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {
namespace {

namespace fs = std::filesystem;

bool update = false;

const fs::path kTestData = fs::path(RYN_SOURCE_DIR) / "tests/transform/solver/testdata";

struct Compilation : fixture::Compilation {
  Compilation(const fs::path& root, const std::string& entry) : fixture::Compilation(root, entry, true) {
    for (const pipeline::Phase& phase : pipeline::All()) {
      support::Error err = phase.Pass->Run(*ctx);
      EXPECT_FALSE(err) << phase.Name << ": " << err.Text();
      if (phase.Name == "solver") break;
    }
  }
  std::string report() const {
    return fixture::Compilation::report([&](ast::File* file) { return DumpTypes(*ctx, file); });
  }
};

class DumpTest : public testing::TestWithParam<fixture::Case> {};

TEST_P(DumpTest, MatchesExpectation) {
  const fixture::Case& c = GetParam();
  Compilation comp(c.root, c.entry);
  fixture::CheckExpectation(c, comp, comp.report(), kTestData / "cases" / (c.name + ".expected"), update);
}

INSTANTIATE_TEST_SUITE_P(Cases, DumpTest, testing::ValuesIn(fixture::CasesIn(kTestData / "cases")),
                         fixture::CaseName);

// The cases under testdata/frames also show what the reachability walk and
// the analyses after it found (DumpFrames), after the files' expressions.
class FramesTest : public testing::TestWithParam<fixture::Case> {};

TEST_P(FramesTest, MatchesExpectation) {
  const fixture::Case& c = GetParam();
  Compilation comp(c.root, c.entry);
  std::string got = comp.report() + "== frames\n" + DumpFrames(*comp.ctx);
  fixture::CheckExpectation(c, comp, got, kTestData / "frames" / (c.name + ".expected"), update);
}

INSTANTIATE_TEST_SUITE_P(Frames, FramesTest, testing::ValuesIn(fixture::CasesIn(kTestData / "frames")),
                         fixture::CaseName);

// Every prefix of a fixture and of the valid programs, cut at a spread of
// offsets, is a broken program full of placeholder nodes; the solver must
// run over it without stopping, whatever it reports.
TEST(BrokenPrograms, SolveWithoutFailing) {
  fs::path scratch = fixture::ScratchDir("solver_broken");
  std::vector<fs::path> sources;
  for (const auto& c : fixture::CasesIn(kTestData / "cases")) sources.push_back(c.root / c.entry);
  for (const auto& c : fixture::CasesIn(fs::path(RYN_SOURCE_DIR) / "tests/e2e/resolve/cases/programs")) {
    sources.push_back(c.root / c.entry);
  }
  for (const fs::path& source : sources) {
    std::string text = fixture::ReadAll(source);
    for (size_t cut = 0; cut < text.size(); cut += 17) {
      std::ofstream(scratch / "main.ryn", std::ios::binary | std::ios::trunc) << text.substr(0, cut);
      Compilation comp(scratch, "main.ryn");
      EXPECT_FALSE(comp.report().empty());
    }
  }
}

class ProgramTest : public testing::TestWithParam<fixture::Case> {};

TEST_P(ProgramTest, ChecksClean) {
  const fixture::Case& c = GetParam();
  Compilation comp(c.root, c.entry);
  EXPECT_TRUE(comp.ctx->Diagnostics.empty()) << comp.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest,
                         testing::ValuesIn(fixture::CasesIn(fs::path(RYN_SOURCE_DIR) / "tests/e2e/resolve/cases/programs")),
                         fixture::CaseName);

// Unbounded compile-time recursion is cut off by depth, after a few
// thousand steps rather than the whole budget of millions, each of which
// keeps its keys and environments.
TEST(KnownRecursion, StopsByDepthWithinAFewThousandSteps) {
  Compilation comp(kTestData / "cases", "fail_known_recursion.ryn");
  EXPECT_LT(comp.ctx->SolverSteps, 100'000);
  ASSERT_EQ(comp.ctx->Diagnostics.size(), 1u) << comp.diagnostics();
  EXPECT_EQ(comp.ctx->Diagnostics[0]->Op(), "comptimeBudgetExceeded");
}

// An attempt at folding stops within its own small budget, quietly; the
// evaluation needed known runs past that budget to its value, though an
// attempt at the same call gave up first (it would be reported otherwise).
// Without a budget of its own, the attempt at spin(100000000) alone would
// take the whole 3,000,000 steps.
TEST(SpeculativeBudget, AttemptsGiveUpEarlyAndRequiredEvaluationsFinish) {
  Compilation comp(kTestData / "budget", "speculative.ryn");
  EXPECT_TRUE(comp.ctx->Diagnostics.empty()) << comp.diagnostics();
  int64_t steps = comp.ctx->SolverSteps;
  EXPECT_GT(steps, kSpeculativeBudget) << "the required evaluation is longer than an attempt may be";
  EXPECT_LT(steps, 5 * kSpeculativeBudget);
}

// A template's value block binds one constant per hole, and an attempt at
// folding it keeps an environment per binding: the copies count against the
// attempt's budget, so the bindings kept stay far from holes * holes / 2.
TEST(SpeculativeBudget, TemplateWithThousandsOfKnownHolesStaysSmall) {
  fs::path scratch = fixture::ScratchDir("solver_template_holes");
  constexpr size_t kHoles = 1000;
  std::string text = "import { println } from \"@io\"\n\nfn main() !u8 {\n    con x: i64 = 1\n    println($\"";
  for (size_t i = 0; i < kHoles; i++) text += "${x},";
  text += "\")\n    return Ok(0)\n}\n";
  std::ofstream(scratch / "main.ryn", std::ios::binary | std::ios::trunc) << text;
  Compilation comp(scratch, "main.ryn");
  EXPECT_TRUE(comp.ctx->Diagnostics.empty()) << comp.diagnostics();
  EXPECT_LT(comp.ctx->SolverHandle->EnvBindings(), kHoles * kHoles / 4);
}

// Changing one element of an array rebuilds it, and every value is kept: a
// known loop over a 256-element array would hold 256 elements per step, 768
// million under the budget. The copies count against the budget, so the
// attempt gives up quietly and the required evaluation is reported, both
// holding a few million elements at most.
TEST(SpeculativeBudget, LargeArrayCopiesCountAgainstTheBudget) {
  fs::path scratch = fixture::ScratchDir("solver_array_copies");
  std::string elems;
  for (int i = 0; i < 256; i++) elems += (i == 0 ? "" : ", ") + std::to_string(i);
  std::string fill = "fn fill(n: i64) i64 {\n    mut a = [256]i64[" + elems +
                     "]\n    mut i: i64 = 0\n    for i < n {\n        a[i % 256] = i\n        i = i + 1\n    }\n"
                     "    return a[7]\n}\n\n";
  auto countElements = [](const intern::Pool& pool) {
    size_t n = 0;
    for (intern::SeqIndex s = 1; s <= pool.SeqLen(); s++) n += pool.SeqGet(s).size();
    return n;
  };
  std::ofstream(scratch / "attempt.ryn", std::ios::binary | std::ios::trunc)
      << fill << "fn main() !u8 {\n    mut x = fill(100000000)\n    return Ok(u8(x))\n}\n";
  Compilation attempt(scratch, "attempt.ryn");
  EXPECT_TRUE(attempt.ctx->Diagnostics.empty()) << attempt.diagnostics();
  EXPECT_LT(countElements(attempt.ctx->Pool), static_cast<size_t>(2 * kSpeculativeBudget));

  std::ofstream(scratch / "required.ryn", std::ios::binary | std::ios::trunc)
      << fill << "fn main() !u8 {\n    con x = known fill(100000000)\n    return Ok(u8(x))\n}\n";
  Compilation required(scratch, "required.ryn");
  ASSERT_EQ(required.ctx->Diagnostics.size(), 1u) << required.diagnostics();
  EXPECT_EQ(required.ctx->Diagnostics[0]->Op(), "comptimeBudgetExceeded");
  EXPECT_LT(countElements(required.ctx->Pool), 6'000'000u);
}

// A loop folded at compile time works out its conditions and updates in a
// new environment every iteration; each made a key per operator, field and
// element read, which the work list keeps to the end: a required loop that
// never ends made millions of them before its budget ran out. An attempt
// runs the same way on its small budget, which keeps the test quick.
TEST(SpeculativeBudget, LoopsMakeNoKeysPerIteration) {
  fs::path scratch = fixture::ScratchDir("solver_loop_keys");
  std::ofstream(scratch / "main.ryn", std::ios::binary | std::ios::trunc)
      << "type P = struct {\n    x: i64,\n    y: i64,\n}\n\n"
         "fn spin(n: i64) i64 {\n    mut p = P{x: 0, y: 0}\n    mut a = [2]i64[0, 0]\n    mut i: i64 = 0\n"
         "    for i < n && !(p.x < 0) {\n        i = i + 1\n        p.x = p.x + a[i % 2]\n"
         "        a[i % 2] = a[1 - i % 2] + 2 * i\n    }\n    return p.x\n}\n\n"
         "fn main() !u8 {\n    mut x = spin(100000000)\n    return Ok(u8(x))\n}\n";
  Compilation comp(scratch, "main.ryn");
  EXPECT_TRUE(comp.ctx->Diagnostics.empty()) << comp.diagnostics();
  const Analyzer& a = *comp.ctx->SolverHandle;
  EXPECT_GT(a.Steps(), kSpeculativeBudget);
  EXPECT_LT(a.keyCount(), 5'000u);
}

// Methods of one name and signature found outside the call's scopes are
// taken in file and declaration order, so every run picks the same one.
TEST(OverloadTie, EveryRunChoosesAlike) {
  const fs::path root = kTestData / "cases";
  const std::string first = Compilation(root, "overload_tie.ryn").report();
  EXPECT_NE(first.find("20:13 CallExpr type=i32"), std::string::npos) << first;
  for (int run = 0; run < 4; ++run) EXPECT_EQ(Compilation(root, "overload_tie.ryn").report(), first);
}

// A method the ranking passes over for its receiver says why; one it keeps
// says nothing.
TEST(MethodHints, PassedOverMethodsSayWhy) {
  Compilation comp(kTestData / "cases", "fail_methods.ryn");
  Analyzer& a = *comp.ctx->SolverHandle;
  std::map<std::string, ast::FieldExpr*> fields;
  struct V : visitor::Visitor {
    const Compilation* comp;
    std::map<std::string, ast::FieldExpr*>* fields;
    bool Pre(ast::Node* n) override {
      if (auto* f = ast::As<ast::FieldExpr>(n)) (*fields)[comp->place(comp->ctx->Entry, f->Span)] = f;
      return true;
    }
    void Post(ast::Node*) override {}
  } v;
  v.comp = &comp;
  v.fields = &fields;
  visitor::Walk(v, comp.ctx->Entry);
  struct Row {
    const char* place;
    const char* method;
    const char* hint;
  };
  const Row rows[] = {
      {"fail_methods.ryn:67:13", "bump", ""},
      {"fail_methods.ryn:78:13", "bump", "method is defined for *mut Point, but not callable on an immutable value"},
      {"fail_methods.ryn:79:14", "bump", "method is defined for *mut Point, but not callable on *con Point"},
      {"fail_methods.ryn:75:13", "peek", "method is defined for *con Point, but not callable on this subject"},
  };
  for (const Row& r : rows) {
    ast::FieldExpr* field = fields[r.place];
    ASSERT_NE(field, nullptr) << r.place;
    std::optional<Index> subject = a.TypeOf(field->Subject);
    ASSERT_TRUE(subject.has_value()) << r.place;
    std::vector<ast::ArrowExpr*> found = a.collectMethodCandidates(field, *subject, r.method, 0, 1);
    ASSERT_EQ(found.size(), 1u) << r.place;
    EXPECT_EQ(a.excludedMethodHint(found[0], *subject, field, 0), r.hint) << r.place;
  }
}

// The line of every call recorded as a cast into or out of an optional.
TEST(OptionalCasts, RecordedByKind) {
  Compilation comp(kTestData / "cases", "call_shapes.ryn");
  ASSERT_TRUE(comp.ctx->OptionalCasts.has_value());
  std::map<std::string, int> byPlace;
  for (const auto& [call, kind] : *comp.ctx->OptionalCasts) {
    byPlace[comp.place(comp.ctx->Entry, call->Span)] = kind;
  }
  const std::map<std::string, int> want = {
      {"call_shapes.ryn:65:15", OptionalCastFromCPtr},
      {"call_shapes.ryn:66:15", OptionalCastFromInt},
      {"call_shapes.ryn:68:16", OptionalCastToCPtr},
  };
  EXPECT_EQ(byPlace, want);
}

// A known value argument binds its parameter in the expectation of the
// arguments after it: `xs: [N]i32` expects `[3]i32` in `sum(3, ...)`.
TEST(KnownArguments, BindLaterArgumentExpectations) {
  fs::path dir = fixture::ScratchDir("solver_known_args");
  std::ofstream(dir / "main.ryn", std::ios::binary | std::ios::trunc)
      << "fn sum(known N: i32, xs: [N]i32) i32 {\n    return N\n}\n\n"
         "fn use(a: [3]i32) i32 {\n    return sum(3, a)\n}\n";
  Compilation comp(dir, "main.ryn");
  ASSERT_TRUE(comp.ctx->Diagnostics.empty()) << comp.diagnostics();
  Analyzer& a = *comp.ctx->SolverHandle;
  auto* use = ast::Cast<ast::ValueDecl>(comp.ctx->Entry->Decls[1]);
  auto* ret = ast::Cast<ast::ReturnStmt>(ast::Cast<ast::Block>(ast::Cast<ast::ArrowExpr>(use->Value)->Body)->Stmts[0]);
  ast::Expr* arg = ast::Cast<ast::CallExpr>(ret->Value)->Args[1];
  Expectation e = a.expectedType(arg, 0);
  for (int round = 0; round < 8 && e.expected && !e.available && e.step.status == Status::Blocked; ++round) {
    a.drainSolver();
    e = a.expectedType(arg, 0);
  }
  ASSERT_TRUE(e.available);
  EXPECT_EQ(intern::Format(comp.ctx->Pool, e.type), "[3]i32");
}

}  // namespace
}  // namespace ryn::transform::solver

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ryn::transform::solver::update = ryn::transform::fixture::UpdateRequested(argc, argv);
  return RUN_ALL_TESTS();
}
