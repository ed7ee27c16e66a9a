/*
 * Checks how a command-line argument is turned into programs to build, and where their output
 * goes. The Selection tests write a small package tree into a temporary directory, change the
 * current directory into it and call resolvePrograms, because the search for package.rynpac and
 * relative paths both depend on that directory. The answers are compared as name and entry pairs,
 * or as the exact text of the error. The last test covers output paths and the making of their
 * parent directories.
 */
#include "cmd/ryn/select.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/system.h"
#include "support/path.h"

namespace ryn::cmd {
namespace {

// A scratch package tree; the test runs with the current directory inside it.
class Selection : public ::testing::Test {
 protected:
  // The old directory is recorded here, before a test calls Enter, because chdir changes it for
  // the whole process and later tests would inherit it.
  void SetUp() override {
    auto tmp = driver::TempDir::Make();
    ASSERT_TRUE(tmp.ok());
    tmp_.emplace(std::move(*tmp));
    root_ = tmp_->Path();
    oldCwd_ = *support::CurrentDir();
  }
  // gtest runs TearDown before it destroys the fixture, so the process has left the tree by the
  // time tmp_ removes it.
  void TearDown() override { ASSERT_EQ(chdir(oldCwd_.c_str()), 0); }

  // The driver calls return an error that tests true on failure, so ASSERT_FALSE means success. A
  // failed ASSERT leaves only this helper; the test body goes on.
  void Write(const std::string& rel, const std::string& text) {
    std::string path = support::JoinPath(root_, rel);
    ASSERT_FALSE(driver::MkdirAll(support::DirPath(path)));
    ASSERT_FALSE(driver::WriteFile(path, text, 0644));
  }
  void Enter(const std::string& rel) {
    ASSERT_EQ(chdir(support::JoinPath(root_, rel).c_str()), 0);
  }
  // A failed result records a test failure with its text and gives an empty list, so the caller's
  // comparison also fails instead of reading a missing value.
  static std::vector<std::pair<std::string, std::string>> Units(
      const support::Result<std::vector<programUnit>>& got) {
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Text());
    std::vector<std::pair<std::string, std::string>> out;
    if (got.ok()) {
      for (const programUnit& u : *got) out.emplace_back(u.Name, u.Entry);
    }
    return out;
  }

  // Optional because the directory can only be made in SetUp, where a failure can be asserted.
  std::optional<driver::TempDir> tmp_;
  std::string root_, oldCwd_;
};

constexpr const char* kMain = "fn main() !u8 {\n    return Ok(0)\n}\n";

TEST_F(Selection, BinsOfTheNearestManifest) {
  // The table lists b before a, while the expected result has a first: bins come back ordered by
  // name.
  Write("pkg/package.rynpac", "name: p\nentries:\n  b: src/b.ryn\n  a: src/main.ryn\n");
  Write("pkg/src/main.ryn", kMain);
  Write("pkg/src/b.ryn", kMain);
  Write("pkg/src/deep/x.txt", "");
  // The search starts two directories below the manifest and has to walk up to pkg. Entries then
  // come back as full paths, not relative to the current directory.
  Enter("pkg/src/deep");
  std::string pkg = support::JoinPath(root_, "pkg");
  EXPECT_EQ(Units(resolvePrograms("")),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", pkg + "/src/main.ryn"}, {"b", pkg + "/src/b.ryn"}}));
  EXPECT_EQ(Units(resolvePrograms("b")),
            (std::vector<std::pair<std::string, std::string>>{{"b", pkg + "/src/b.ryn"}}));
  // The suffix is matched by case, so main.RYN is taken for a bin name and not for a path.
  auto unknown = resolvePrograms("main.RYN");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "no bin \"main.RYN\" in package.rynpac entries (have: a, b)");

  Enter("pkg");
  // A path selects the table entry that points at it, and the program keeps the table's name: a,
  // not main.
  EXPECT_EQ(Units(resolvePrograms("src/main.ryn")),
            (std::vector<std::pair<std::string, std::string>>{{"a", pkg + "/src/main.ryn"}}));
  // The file exists and has a main, but a package with usable entries accepts only paths listed in
  // its table.
  Write("pkg/other.ryn", kMain);
  auto notDeclared = resolvePrograms("other.ryn");
  ASSERT_FALSE(notDeclared.ok());
  EXPECT_EQ(notDeclared.error().Text(),
            "other.ryn is not a declared entry in package.rynpac (have: a, b)");
}

TEST_F(Selection, DotSlashTablePathNeverMatchesAPath) {
  // The table text keeps its leading "./", so it differs from the argument src/main.ryn. Selecting
  // by name still works, and the "./" is gone from the joined path.
  Write("package.rynpac", "name: p\nentries:\n  app: ./src/main.ryn\n");
  Write("src/main.ryn", kMain);
  Enter(".");
  auto got = resolvePrograms("src/main.ryn");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "src/main.ryn is not a declared entry in package.rynpac (have: app)");
  EXPECT_EQ(Units(resolvePrograms("app")),
            (std::vector<std::pair<std::string, std::string>>{{"app", root_ + "/src/main.ryn"}}));
}

TEST_F(Selection, FilesOutsideAnyPackage) {
  Write("work/x.ryn", kMain);
  Write("y/x.ryn", kMain);
  Enter("work");
  EXPECT_EQ(Units(resolvePrograms("x.ryn")),
            (std::vector<std::pair<std::string, std::string>>{{"x", "x.ryn"}}));
  // The leading "./" is dropped from the entry, while the "../" of the next case has to stay. The
  // name is the base name without its extension.
  EXPECT_EQ(Units(resolvePrograms("./x.ryn")),
            (std::vector<std::pair<std::string, std::string>>{{"x", "x.ryn"}}));
  EXPECT_EQ(Units(resolvePrograms("../y/x.ryn")),
            (std::vector<std::pair<std::string, std::string>>{{"x", "../y/x.ryn"}}));
  auto none = resolvePrograms("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "no package.rynpac found (pass a .ryn path, or run inside a package)");
}

TEST_F(Selection, ManifestWithoutUsableEntries) {
  // The one entry points at a missing file and is dropped, which leaves the same state and message
  // as a manifest with no entries block.
  Write("package.rynpac", "name: p\nentries:\n  app: src/gone.ryn\n");
  Write("lib.ryn", "fn helper() {}\n");
  Enter(".");
  auto got = resolvePrograms("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "package.rynpac declares no entries (pass a .ryn path, or add an entries block)");
  // A file inside such a package is a program of its own.
  EXPECT_EQ(Units(resolvePrograms("lib.ryn")),
            (std::vector<std::pair<std::string, std::string>>{{"lib", "lib.ryn"}}));
}

TEST(OutputPaths, ResolveAndEnsureParent) {
  EXPECT_EQ(resolveOutputPath("", "a", false, "wasm"), "out/wasm/a");
  EXPECT_EQ(resolveOutputPath("", "a", true, "wasm"), "out/wasm/a");
  EXPECT_EQ(resolveOutputPath("prog", "a", false, "wasm"), "prog");
  EXPECT_EQ(resolveOutputPath("-", "a", false, "wasm"), "-");
  // With the flag true the given path is a directory, extended by target and name: dist becomes
  // dist/x86-64-linux/app. With it false, prog is used as it stands.
  EXPECT_EQ(resolveOutputPath("dist", "app", true, "x86-64-linux"), "dist/x86-64-linux/app");

  EXPECT_FALSE(ensureParentDir("bare-name"));
  auto tmp = driver::TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  std::string file = support::JoinPath(tmp->Path(), "d/e/f.wasm");
  EXPECT_FALSE(ensureParentDir(file));
  EXPECT_TRUE(driver::IsDir(support::JoinPath(tmp->Path(), "d/e")));
  ASSERT_FALSE(driver::WriteFile(support::JoinPath(tmp->Path(), "plain"), "", 0644));
  // plain is a regular file, so no directory can be made in its place and an error comes back.
  EXPECT_TRUE(ensureParentDir(support::JoinPath(tmp->Path(), "plain/x")));
}

}  // namespace
}  // namespace ryn::cmd
