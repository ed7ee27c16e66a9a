/*
 * Checks where the driver looks for the standard library, installed packages and tools, and the
 * file helpers that search relies on. The SearchEnv tests clear the variables involved, set a few
 * and compare the full candidate lists, then check which existing directory is chosen. The later
 * tests use temporary directories to cover package loading, the cleanup of those directories, the
 * search of PATH and the refusal of a named pipe. Environment and current directory belong to the
 * whole process, so tests that change them put them back.
 */
#include "driver/search.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "driver/compile.h"
#include "driver/system.h"
#include "support/path.h"

namespace ryn::driver {
namespace {

// A variable the search reads has to be listed here; otherwise its value on the developer's
// machine would leak into the expected lists.
const char* const kVariables[] = {"RYN_STDLIB_PATH", "RYN_PACKAGES", "RYN_PACKAGES_PATH",
                                  "XDG_DATA_HOME",   "XDG_DATA_DIRS", "XDG_STATE_HOME",
                                  "HOME"};

// Sets the search variables for one test and puts the old values back after.
class SearchEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
      // The optional tells an unset variable from an empty one, so TearDown can unset it again
      // instead of leaving it empty.
      saved_[v] = LookupEnv(v);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  static void Set(const char* name, const char* value) { setenv(name, value, 1); }

  // The tail shared by the candidate lists. It depends on where the test executable lies and where
  // it runs, so it is computed: two places beside the executable's directory, then two around the
  // current directory.
  static std::vector<std::string> DevFallbacks() {
    std::string exeDir = support::DirPath(ExecutablePath());
    std::string cwd = *support::CurrentDir();
    return {support::JoinPath(exeDir, "..", "share", "ryn"),
            support::JoinPath(exeDir, "..", "packages"), support::JoinPath(cwd, "packages"),
            support::JoinPath(cwd, "..", "packages")};
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SearchEnv, StdlibCandidateOrder) {
  Set("RYN_STDLIB_PATH", "/std");
  Set("RYN_PACKAGES", "/pk");
  Set("XDG_DATA_HOME", "/data");
  // The empty element between the two colons is not skipped: it yields a relative "ryn", which is
  // made absolute against the current directory.
  Set("XDG_DATA_DIRS", "/d1::/d2");
  Set("HOME", "/home/u");
  std::string cwd = *support::CurrentDir();
  // The override comes first and is made absolute. XDG_DATA_HOME takes the place of the directory
  // under HOME, so /home/u does not appear, and /usr/share/ryn is added even though XDG_DATA_DIRS
  // is set.
  std::vector<std::string> want = {
      support::JoinPath(cwd, "over"), "/std",    "/pk",           "/data/ryn", "/d1/ryn",
      support::JoinPath(cwd, "ryn"),  "/d2/ryn", "/usr/share/ryn"};
  for (const std::string& d : DevFallbacks()) want.push_back(d);
  EXPECT_EQ(StdlibCandidates("over"), want);
}

TEST_F(SearchEnv, StdlibCandidatesFromHomeAndDefaultDataDirs) {
  Set("HOME", "/home/u");
  // /usr/share/ryn appears twice, once from the default data directories and once as the fixed
  // candidate, as the list is not stripped of duplicates.
  std::vector<std::string> want = {"/home/u/.local/share/ryn", "/usr/local/share/ryn",
                                   "/usr/share/ryn", "/usr/share/ryn"};
  for (const std::string& d : DevFallbacks()) want.push_back(d);
  EXPECT_EQ(StdlibCandidates(""), want);
}

TEST_F(SearchEnv, PackagesCandidateOrder) {
  Set("RYN_PACKAGES_PATH", "/inst");
  Set("XDG_STATE_HOME", "/state");
  std::vector<std::string> want = {"/inst", "/state/ryn"};
  for (const std::string& d : DevFallbacks()) want.push_back(d);
  EXPECT_EQ(PackagesCandidates(), want);

  unsetenv("XDG_STATE_HOME");
  Set("HOME", "/home/u");
  EXPECT_EQ(PackagesCandidates()[1], "/home/u/.local/state/ryn");
  unsetenv("HOME");
  // With neither XDG_STATE_HOME nor HOME the state candidate is left out, not kept as an empty
  // path, so the first fallback moves up to index 1.
  EXPECT_EQ(PackagesCandidates()[1], DevFallbacks()[0]);
}

TEST_F(SearchEnv, StdlibRootNeedsCoreDirectory) {
  auto tmp = TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  std::string withCore = support::JoinPath(tmp->Path(), "with");
  std::string fileOnly = support::JoinPath(tmp->Path(), "file");
  std::string without = support::JoinPath(tmp->Path(), "without");
  // Three roots: one with the core directory, one where that name is a regular file, and one with
  // only another package. Just the first qualifies.
  ASSERT_FALSE(MkdirAll(support::JoinPath(withCore, "@core-0.0.1")));
  ASSERT_FALSE(MkdirAll(fileOnly));
  ASSERT_FALSE(WriteFile(support::JoinPath(fileOnly, "@core-0.0.1"), "", 0644));
  ASSERT_FALSE(MkdirAll(support::JoinPath(without, "@json-1.0.0")));

  EXPECT_TRUE(HasCorePackage(withCore));
  EXPECT_FALSE(HasCorePackage(fileOnly));
  EXPECT_FALSE(HasCorePackage(without));

  // The override is only a first choice.
  Set("RYN_STDLIB_PATH", withCore.c_str());
  // An override without a core directory is passed over and the search goes on to RYN_STDLIB_PATH.
  EXPECT_EQ(ResolveStdlibDir(without), withCore);
  EXPECT_EQ(ResolveStdlibDir(fileOnly), withCore);

  // The packages directory only has to exist. The missing first choice is skipped, and the ryn
  // directory under the state home is taken although it is empty.
  Set("RYN_PACKAGES_PATH", support::JoinPath(tmp->Path(), "missing").c_str());
  Set("XDG_STATE_HOME", tmp->Path().c_str());
  ASSERT_FALSE(MkdirAll(support::JoinPath(tmp->Path(), "ryn")));
  EXPECT_EQ(ResolvePackagesDir(), support::JoinPath(tmp->Path(), "ryn"));
}

}  // namespace
}  // namespace ryn::driver

namespace ryn::driver {
namespace {

TEST(Packages, StdlibWinsOverInstalledAndBothKeysWork) {
  auto tmp = TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  std::string stdlib = support::JoinPath(tmp->Path(), "std"),
              installed = support::JoinPath(tmp->Path(), "inst");
  ASSERT_FALSE(MkdirAll(support::JoinPath(stdlib, "@core-0.0.1")));
  ASSERT_FALSE(MkdirAll(support::JoinPath(stdlib, "@json-1.0.0")));
  // Both roots hold @json-1.0.0, and the text of this file tells which copy was opened.
  ASSERT_FALSE(WriteFile(support::JoinPath(stdlib, "@json-1.0.0/which"), "stdlib", 0644));
  ASSERT_FALSE(MkdirAll(support::JoinPath(installed, "@json-1.0.0")));
  ASSERT_FALSE(WriteFile(support::JoinPath(installed, "@json-1.0.0/which"), "installed", 0644));
  ASSERT_FALSE(WriteFile(support::JoinPath(installed, "plain-file"), "", 0644));

  auto packages = LoadPackagesAt(stdlib, installed);
  ASSERT_TRUE(packages.ok());
  for (const char* name : {"@json", "json"}) {
    auto fsys = packages->Table->Open(name, "1.0.0");
    ASSERT_TRUE(fsys.ok()) << name;
    EXPECT_EQ(*(*fsys)->ReadFile("which"), "stdlib");
  }
  EXPECT_TRUE(packages->Table->Open("core", "0.0.1").ok());
  // Split at its dash, plain-file would read as package "plain" in version "file". It is a regular
  // file, so it must not enter the table.
  EXPECT_FALSE(packages->Table->Open("plain", "file").ok());

  // An installed directory that cannot be read is an error, not an empty set. Only the start of
  // the message is compared, since the reason after it comes from the system.
  auto missing = LoadPackagesAt(stdlib, support::JoinPath(tmp->Path(), "nothing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Text().starts_with("read packages dir " + tmp->Path() + "/nothing: "))
      << missing.error().Text();
}

TEST(TempDirs, PrivateAndRemovedWithEverythingInside) {
  // Declared outside the block so that the paths can still be checked after the TempDir has been
  // destroyed.
  std::string dir, file;
  {
    auto tmp = TempDir::Make();
    ASSERT_TRUE(tmp.ok());
    dir = tmp->Path();
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The star is replaced by a part that makes the name unique, while the text on both sides
    // stays. A pattern with a path separator is refused below, so files cannot land outside the
    // directory.
    auto made = tmp->CreateFile("ryn-clib-*.wasm");
    ASSERT_TRUE(made.ok());
    file = *made;
    EXPECT_EQ(support::DirPath(file), dir);
    EXPECT_TRUE(support::BasePath(file).starts_with("ryn-clib-"));
    EXPECT_TRUE(file.ends_with(".wasm"));
    EXPECT_EQ(StatKind(file), FileKind::Regular);
    EXPECT_FALSE(tmp->CreateFile("../escape-*").ok());
  }
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Exists(dir));
}

TEST(LookPath, SkipsEmptyAndRelativeEntries) {
  auto tmp = TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  std::string bin = support::JoinPath(tmp->Path(), "bin");
  ASSERT_FALSE(MkdirAll(bin));
  ASSERT_FALSE(WriteFile(support::JoinPath(bin, "ryn-tool"), "#!/bin/sh\n", 0755));
  ASSERT_FALSE(WriteFile(support::JoinPath(bin, "not-exec"), "", 0644));
  std::string oldPath = Getenv("PATH"), oldCwd = *support::CurrentDir();
  ASSERT_EQ(chdir(tmp->Path().c_str()), 0);
  // From this directory the relative "bin" does lead to the tool, yet it must not be found, or the
  // result would depend on where the process runs.
  setenv("PATH", ":bin:.", 1);
  EXPECT_EQ(LookPath("ryn-tool"), "");
  // The missing and the empty element are passed over without ending the search, and the absolute
  // one is used.
  setenv("PATH", ("/nonexistent::" + bin).c_str(), 1);
  EXPECT_EQ(LookPath("ryn-tool"), support::JoinPath(bin, "ryn-tool"));
  // The file exists in a searched directory, but mode 0644 has no execute bit.
  EXPECT_EQ(LookPath("not-exec"), "");
  setenv("PATH", oldPath.c_str(), 1);
  // Leaves the temporary directory before tmp goes out of scope and removes it.
  ASSERT_EQ(chdir(oldCwd.c_str()), 0);
}

}  // namespace
// The entry file and `ryn ast`'s file are read with ReadFile: a FIFO there
// must be refused at once instead of waiting for a writer.
TEST(ReadFile, RefusesFilesThatAreNotRegular) {
  // The process id keeps runs at the same time from sharing a name. The unlink that follows clears
  // a leftover of an earlier run, which would make mkfifo fail.
  std::string pipe = ::testing::TempDir() + "ryn_read_fifo_" + std::to_string(::getpid());
  ::unlink(pipe.c_str());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto text = ReadFile(pipe);
  ::unlink(pipe.c_str());
  // The pipe is unlinked before this check, because a failed ASSERT returns at once and would
  // leave it behind.
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "open " + pipe + ": not a regular file");
}

}  // namespace ryn::driver
