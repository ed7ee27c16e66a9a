// The early rewrites checked against fixtures. Each case under testdata/ is
// a file "<name>.ryn" or a directory "<name>/" whose entry is "main.ryn";
// the passes "imports", "fn-desugar", "builtins" and "elaborate" run over it
// as a compilation does, with the repository's packages/ as the standard
// library, and every project file printed back as source, followed by every
// diagnostic, is compared with "<name>.expected". A case named "fail_..."
// must report something, any other case nothing.
//
// Run with --update to rewrite the expectations after a reviewed change.
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "printer.h"
#include "transform/builtins/builtins.h"
#include "transform/context.h"
#include "transform/elaborate/pass.h"
#include "transform/fixture/fixture.h"
#include "transform/imports/imports.h"

namespace ryn::transform::elaborate {
namespace {

namespace fs = std::filesystem;

bool update = false;

const fs::path kTestData = fs::path(RYN_SOURCE_DIR) / "tests/transform/elaborate/testdata";

using fixture::Case;

// The passes of a compilation up to "elaborate".
struct Compilation : fixture::Compilation {
  Compilation(const fs::path& root, const std::string& entry)
      : fixture::Compilation(root, entry, false) {
    support::Error err = imports::Run(*ctx);
    EXPECT_FALSE(err) << err.Text();
    RunFnDesugar(*ctx);
    builtins::Run(*ctx);
    Run(*ctx);
  }

  // Every project file printed back, then the C includes, then the
  // diagnostics.
  std::string report() const {
    return fixture::Compilation::report([&](ast::File* file) {
      std::string out = testing::PrintFile(file);
      if (auto inc = ctx->FileIncludes.find(file); inc != ctx->FileIncludes.end()) {
        for (const std::string& header : inc->second) out += "-- includes " + header + "\n";
      }
      return out;
    });
  }
};

class FixtureTest : public ::testing::TestWithParam<Case> {};

TEST_P(FixtureTest, MatchesExpectation) {
  const Case& c = GetParam();
  Compilation comp(c.root, c.entry);
  fixture::CheckExpectation(c, comp, comp.report(), kTestData / (c.name + ".expected"), update);
}

INSTANTIATE_TEST_SUITE_P(Cases, FixtureTest, ::testing::ValuesIn(fixture::CasesIn(kTestData)),
                         fixture::CaseName);

}  // namespace
}  // namespace ryn::transform::elaborate

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ryn::transform::elaborate::update = ryn::transform::fixture::UpdateRequested(argc, argv);
  return RUN_ALL_TESTS();
}
