/*
 * Checks how a manifest's entries and export are discovered, and how the parse made on the way is
 * reused. DiscoverEntries reads package.rynpac from a file system, keeps the entries that declare
 * a main function together with their trees, and lists the others as problems. Most cases run on
 * an in-memory file system; the named pipe needs a real directory. The last test passes a
 * discovered parse on to CompileProgram and checks when it is taken.
 */
#include "driver/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/compile.h"
#include "driver/system.h"
#include "support/path.h"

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
  // Only the accepted entries keep their parse for the compilation.
  std::vector<std::string> parsedBins;
  for (const auto& [bin, parsed] : got.Parsed) parsedBins.push_back(bin);
  EXPECT_EQ(parsedBins, (std::vector<std::string>{"app", "arrow", "broken"}));
  // A missing export leaves the field empty and is reported among the problems below.
  EXPECT_EQ(got.Export, "");
  std::vector<std::tuple<std::string, std::string, std::string>> problems;
  for (const EntryDiag& p : got.Problems) problems.emplace_back(p.OpName, p.Msg, p.Path);
  // Problems follow the order of the entry names, not of the manifest: "../up" sorts before the
  // letters, then escape, gone and lib. The export comes last. A bad name is reported even though
  // its file is valid.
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
  // api.ryn has no main, yet it is a valid export: the main rule applies to entries only.
  support::MemFS fsys({
      {"pkg/package.rynpac", "name: p\nexport: api.ryn\n"},
      {"pkg/api.ryn", "export fn f() {}\n"},
      {"bad/package.rynpac", "entries: [\n"},
  });
  Entries got = DiscoverEntries(fsys, "pkg");
  EXPECT_TRUE(got.Bins.empty());
  EXPECT_EQ(got.Export, "api.ryn");
  EXPECT_TRUE(got.Problems.empty());

  // A manifest that cannot be parsed and one that does not exist both give an empty result,
  // without an entry in Problems.
  for (const char* dir : {"bad", "none"}) {
    Entries nothing = DiscoverEntries(fsys, dir);
    EXPECT_TRUE(nothing.Bins.empty() && nothing.Export.empty() && nothing.Problems.empty()) << dir;
  }
}

// A named pipe named as the entry or the export is there but is no source
// file, and is said to be so; reading it must not wait for a writer.
TEST(Entries, NamedPipesAreNotRegularFiles) {
  auto tmp = TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  ASSERT_FALSE(WriteFile(support::JoinPath(tmp->Path(), "package.rynpac"),
                         "name: p\nentries:\n  app: pipe.ryn\nexport: pipe.ryn\n", 0644));
  // Opening a FIFO for reading normally blocks until some process opens it for writing. Nothing
  // here does, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(support::JoinPath(tmp->Path(), "pipe.ryn").c_str(), 0600), 0);
  Entries got = DiscoverEntries(*support::DirFS(tmp->Path()), ".");
  EXPECT_TRUE(got.Bins.empty());
  std::vector<std::string> messages;
  for (const EntryDiag& p : got.Problems) messages.push_back(p.OpName + ": " + p.Msg);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "entryFileMissing: entry \"app\" points at \"pipe.ryn\", which is not a regular file",
                          "entryFileMissing: export points at \"pipe.ryn\", which is not a regular file"}));
}

// The discovery's parse of an entry is handed to the compilation, which
// takes the tree only while the file still holds the text that was parsed.
TEST(Entries, CompileTakesTheDiscoveredParseOfUnchangedText) {
  auto tmp = TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  // The empty directory has the name that HasCorePackage looks for, so this temporary directory
  // can serve as the packages root below.
  ASSERT_FALSE(MkdirAll(support::JoinPath(tmp->Path(), "@core-0.0.1")));
  const std::string manifest = "name: p\nentries:\n  app: main.ryn\n";
  const std::string text = "fn main() !u8 {\n    return Ok(0)\n}\n";
  support::MemFS discovered({{"package.rynpac", manifest}, {"main.ryn", text}});

  // Each round discovers again, because a compilation that accepts the parse takes its arena and
  // leaves nothing to reuse.
  for (bool edited : {false, true}) {
    Entries got = DiscoverEntries(discovered, ".");
    ASSERT_EQ(got.Parsed.size(), 1u);
    std::shared_ptr<ParsedEntry> parsed = got.Parsed["app"];
    ASSERT_TRUE(parsed != nullptr && parsed->Arena != nullptr);
    // Kept before the compilation so that the trees can be compared by address. In the edited
    // round the old arena stays with parsed, so the new tree cannot happen to get the same
    // address.
    ast::File* tree = parsed->Parsed.File;

    // The file changes between the discovery and the compilation.
    std::string now = edited ? text + "fn other() {}\n" : text;
    CompileRequest request;
    request.FS = std::make_shared<support::MemFS>(
        std::map<std::string, std::string, std::less<>>{{"package.rynpac", manifest},
                                                        {"main.ryn", now}});
    request.EntryPath = "main.ryn";
    request.PackagesOverride = tmp->Path();
    request.Parsed = parsed;
    CompileOutcome out = CompileProgram(request);
    ASSERT_TRUE(out.Compiled != nullptr) << out.Err.Text();
    const ast::File* entry = out.Compiled->Ctx->Entry;
    // Unchanged text gives the very tree that discovery built, with one declaration. Edited text
    // is parsed afresh and has two, which shows that the stale tree was not used.
    EXPECT_EQ(entry == tree, !edited);
    EXPECT_EQ(entry->Decls.size(), edited ? 2u : 1u);
    // The arena moves out of the parsed entry only when its tree is taken; a refused parse stays
    // whole.
    EXPECT_EQ(parsed->Arena == nullptr, !edited);
  }
}

}  // namespace
}  // namespace ryn::driver
