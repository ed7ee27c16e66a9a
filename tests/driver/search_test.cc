#include "driver/search.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "driver/filepath.h"
#include "driver/system.h"

namespace ryn::driver {
namespace {

const char* const kVariables[] = {"RYN_STDLIB_PATH", "RYN_PACKAGES", "RYN_PACKAGES_PATH",
                                  "XDG_DATA_HOME",   "XDG_DATA_DIRS", "XDG_STATE_HOME",
                                  "HOME"};

// Sets the search variables for one test and puts the old values back after.
class SearchEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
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

  static std::vector<std::string> DevFallbacks() {
    std::string exeDir = DirPath(ExecutablePath());
    std::string cwd = *CurrentDir();
    return {JoinPath(exeDir, "..", "share", "ryn"), JoinPath(exeDir, "..", "packages"),
            JoinPath(cwd, "packages"), JoinPath(cwd, "..", "packages")};
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SearchEnv, StdlibCandidateOrder) {
  Set("RYN_STDLIB_PATH", "/std");
  Set("RYN_PACKAGES", "/pk");
  Set("XDG_DATA_HOME", "/data");
  Set("XDG_DATA_DIRS", "/d1::/d2");
  Set("HOME", "/home/u");
  std::string cwd = *CurrentDir();
  std::vector<std::string> want = {JoinPath(cwd, "over"), "/std", "/pk", "/data/ryn", "/d1/ryn",
                                   JoinPath(cwd, "ryn"),  "/d2/ryn", "/usr/share/ryn"};
  for (const std::string& d : DevFallbacks()) want.push_back(d);
  EXPECT_EQ(StdlibCandidates("over"), want);
}

TEST_F(SearchEnv, StdlibCandidatesFromHomeAndDefaultDataDirs) {
  Set("HOME", "/home/u");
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
  EXPECT_EQ(PackagesCandidates()[1], DevFallbacks()[0]);
}

TEST_F(SearchEnv, StdlibRootNeedsCoreDirectory) {
  auto tmp = TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  std::string withCore = JoinPath(tmp->Path(), "with");
  std::string fileOnly = JoinPath(tmp->Path(), "file");
  std::string without = JoinPath(tmp->Path(), "without");
  ASSERT_FALSE(MkdirAll(JoinPath(withCore, "@core-0.0.1")));
  ASSERT_FALSE(MkdirAll(fileOnly));
  ASSERT_FALSE(WriteFile(JoinPath(fileOnly, "@core-0.0.1"), "", 0644));
  ASSERT_FALSE(MkdirAll(JoinPath(without, "@json-1.0.0")));

  EXPECT_TRUE(HasCorePackage(withCore));
  EXPECT_FALSE(HasCorePackage(fileOnly));
  EXPECT_FALSE(HasCorePackage(without));

  // The override is only a first choice.
  Set("RYN_STDLIB_PATH", withCore.c_str());
  EXPECT_EQ(ResolveStdlibDir(without), withCore);
  EXPECT_EQ(ResolveStdlibDir(fileOnly), withCore);

  Set("RYN_PACKAGES_PATH", JoinPath(tmp->Path(), "missing").c_str());
  Set("XDG_STATE_HOME", tmp->Path().c_str());
  ASSERT_FALSE(MkdirAll(JoinPath(tmp->Path(), "ryn")));
  EXPECT_EQ(ResolvePackagesDir(), JoinPath(tmp->Path(), "ryn"));
}

}  // namespace
}  // namespace ryn::driver
