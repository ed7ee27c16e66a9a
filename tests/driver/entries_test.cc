#include "driver/entries.h"

#include <gtest/gtest.h>

namespace ryn::driver {
namespace {

TEST(Entries, AcceptsOnlyFilesDeclaringMain) {
  support::MemFS fsys({
      {"package.rynpac",
       "name: p\nentries:\n  app: src/main.ryn\n  lib: src/lib.ryn\n  gone: src/gone.ryn\n"
       "  arrow: arrow.ryn\n  broken: broken.ryn\n  escape: ../x.ryn\n  ../up: src/main.ryn\n"
       "export: nothere.ryn\n"},
      {"src/main.ryn", "fn main() !u8 {\n    return Ok(0)\n}\n"},
      {"src/lib.ryn", "fn helper() u8 {\n    return 1\n}\ncon main = 3\n"},
      {"arrow.ryn", "con main = () !u8 => Ok(0)\n"},
      {"broken.ryn", "con 5 = 1\nfn main() !u8 {\n    return Ok(0)\n}\n"},
  });
  Entries got = DiscoverEntries(fsys, ".");
  std::map<std::string, std::string> wantBins = {
      {"app", "src/main.ryn"}, {"arrow", "arrow.ryn"}, {"broken", "broken.ryn"}};
  EXPECT_EQ(got.Bins, wantBins);
  EXPECT_EQ(got.Export, "");
  std::vector<std::tuple<std::string, std::string, std::string>> problems;
  for (const EntryDiag& p : got.Problems) problems.emplace_back(p.OpName, p.Msg, p.Path);
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"entryBadName", "entry \"../up\" is not a plain file name", "src/main.ryn"},
      {"entryFileMissing", "entry \"escape\" points at \"../x.ryn\", which does not exist",
       "../x.ryn"},
      {"entryFileMissing", "entry \"gone\" points at \"src/gone.ryn\", which does not exist",
       "src/gone.ryn"},
      {"entryFileNoMain", "entry \"lib\" points at a file that has no main: \"src/lib.ryn\"",
       "src/lib.ryn"},
      {"entryFileMissing", "export points at \"nothere.ryn\", which does not exist",
       "nothere.ryn"},
  };
  EXPECT_EQ(problems, want);
}

TEST(Entries, ExportAndMissingManifest) {
  support::MemFS fsys({
      {"pkg/package.rynpac", "name: p\nexport: api.ryn\n"},
      {"pkg/api.ryn", "export fn f() {}\n"},
      {"bad/package.rynpac", "entries: [\n"},
  });
  Entries got = DiscoverEntries(fsys, "pkg");
  EXPECT_TRUE(got.Bins.empty());
  EXPECT_EQ(got.Export, "api.ryn");
  EXPECT_TRUE(got.Problems.empty());

  for (const char* dir : {"bad", "none"}) {
    Entries nothing = DiscoverEntries(fsys, dir);
    EXPECT_TRUE(nothing.Bins.empty() && nothing.Export.empty() && nothing.Problems.empty()) << dir;
  }
}

}  // namespace
}  // namespace ryn::driver
