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
#include <fstream>
#include <vector>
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

// Every prefix of a fixture and of the valid programs, cut at a spread of
// offsets, is a broken program full of placeholder nodes; the solver must
// run over it without stopping, whatever it reports.
TEST(BrokenPrograms, SolveWithoutFailing) {
  fs::path scratch = fs::path(testing::TempDir()) / "solver_broken";
  fs::create_directories(scratch);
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

}  // namespace
}  // namespace ryn::transform::solver

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ryn::transform::solver::update = ryn::transform::fixture::UpdateRequested(argc, argv);
  return RUN_ALL_TESTS();
}
