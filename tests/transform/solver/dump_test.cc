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
#include <string>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "transform/solver/solver.h"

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

class ProgramTest : public testing::TestWithParam<fixture::Case> {};

TEST_P(ProgramTest, ChecksClean) {
  const fixture::Case& c = GetParam();
  Compilation comp(c.root, c.entry);
  EXPECT_TRUE(comp.ctx->Diagnostics.empty()) << comp.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest,
                         testing::ValuesIn(fixture::CasesIn(fs::path(RYN_SOURCE_DIR) / "tests/e2e/resolve/cases/programs")),
                         fixture::CaseName);

}  // namespace
}  // namespace ryn::transform::solver

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ryn::transform::solver::update = ryn::transform::fixture::UpdateRequested(argc, argv);
  return RUN_ALL_TESTS();
}
