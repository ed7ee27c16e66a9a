/*
 * Checks that resolving a guest path beneath a directory descriptor ends inside that directory or
 * fails with the right error. The fixture builds a tree with links, and one table of paths is run
 * against it through ResolveBeneath. A successful row must give the expected final name and a
 * parent descriptor on the expected directory, compared by inode because a descriptor carries no
 * path.
 */
#include "runtime/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace ryn::runtime {
namespace {

// root/ holds a/b/c.txt and links; root's sibling outside/ holds x.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::make_unique<testing::TempDir>();
    root_path_ = base_->Join("root");
    mkdir(root_path_.c_str(), 0755);
    mkdir(base_->Join("outside").c_str(), 0755);
    testing::WriteFile(base_->Join("outside/x"), "x");
    mkdir((root_path_ + "/a").c_str(), 0755);
    mkdir((root_path_ + "/a/b").c_str(), 0755);
    testing::WriteFile(root_path_ + "/a/b/c.txt", "c");
    symlink("a/b", (root_path_ + "/link_in").c_str());
    // Relative targets start at the link's own directory, so this one reaches the real outside/
    // and a refusal cannot be mistaken for a missing file.
    symlink("../outside", (root_path_ + "/link_out").c_str());
    symlink((base_->path() + "/outside").c_str(), (root_path_ + "/abs_link").c_str());
    symlink("loop", (root_path_ + "/loop").c_str());
    symlink("a/b/c.txt", (root_path_ + "/link_file").c_str());
    // Goes down into a, back to the root, then one step above it.
    symlink("a/../..", (root_path_ + "/link_up").c_str());
    root_ = UniqueFd(open(root_path_.c_str(), O_RDONLY | O_DIRECTORY));
  }

  // The inode of the directory a resolution ended in.
  static ino_t Inode(int fd) {
    struct stat st;
    fstat(fd, &st);
    return st.st_ino;
  }
  ino_t InodeOf(const std::string& relative) {
    struct stat st;
    stat((root_path_ + "/" + relative).c_str(), &st);
    return st.st_ino;
  }

  std::unique_ptr<testing::TempDir> base_;
  std::string root_path_;
  UniqueFd root_;
};

TEST_F(SandboxTest, ResolvesInsideAndRefusesEverythingElse) {
  struct Case {
    std::string path;
    bool follow_last;
    int error;           // 0, a host errno, or kEscapeAttempt
    std::string parent;  // relative to the root, when it resolves
    std::string name;
  };
  // With "link_file", not following stops at the link in the root, while following ends at c.txt
  // in a/b.
  const Case cases[] = {
      {"a/b/c.txt", false, 0, "a/b", "c.txt"},
      {"a/./b/../b//c.txt", false, 0, "a/b", "c.txt"},
      {"a/b/", false, 0, "a", "b"},
      {".", false, 0, ".", "."},
      {"a/..", false, 0, ".", "."},
      {"link_in/c.txt", false, 0, "a/b", "c.txt"},
      {"link_file", false, 0, ".", "link_file"},
      {"link_file", true, 0, "a/b", "c.txt"},
      {"link_in", true, 0, "a", "b"},
      {"", false, ENOENT, "", ""},
      {"a/nothing/c", false, ENOENT, "", ""},
      {"a/b/c.txt/d", false, ENOTDIR, "", ""},
      {std::string("a\0b", 3), false, EINVAL, "", ""},
      {"loop/x", false, ELOOP, "", ""},
      {"/etc", false, kEscapeAttempt, "", ""},
      {"..", false, kEscapeAttempt, "", ""},
      {"a/../../outside/x", false, kEscapeAttempt, "", ""},
      {"link_out/x", false, kEscapeAttempt, "", ""},
      {"abs_link/x", false, kEscapeAttempt, "", ""},
      {"link_up/x", false, kEscapeAttempt, "", ""},
      {"link_up", true, kEscapeAttempt, "", ""},
  };
  for (const Case& c : cases) {
    PathBeneath where;
    int error = ResolveBeneath(root_.get(), c.path, c.follow_last, &where);
    EXPECT_EQ(error, c.error) << c.path;
    // A failed row has no place to compare. This also keeps the empty path, which expects ENOENT,
    // from reaching back() below.
    if (error != 0 || c.error != 0) continue;
    EXPECT_EQ(where.name, c.name) << c.path;
    EXPECT_EQ(Inode(where.parent), InodeOf(c.parent)) << c.path;
    EXPECT_EQ(where.must_be_directory, c.path.back() == '/') << c.path;
  }
}

}  // namespace
}  // namespace ryn::runtime
