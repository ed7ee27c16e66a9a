/*
 * Checks two file systems behind FS, one over a real directory and one in memory, for how they
 * refuse bad paths and tell a missing file from other failures. The DirFS tests share a fixture
 * that builds a small tree before each test, with one link that stays inside the root and two that
 * leave it, and deletes the tree afterwards. Failures are told apart through IsNotExist,
 * ErrInvalidPath and the error text.
 */
#include "support/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ryn::support {
namespace {

namespace stdfs = std::filesystem;

TEST(FS, ValidPath) {
  struct Case {
    const char* path;
    bool valid;
  };
  const Case cases[] = {
      {".", true},       {"a", true},         {"a/b.ryn", true},  {"@core-0.0.1/prelude.ryn", true},
      {"", false},       {"/etc/passwd", false}, {"a//b", false}, {"a/", false},
      {"./a", false},    {"a/./b", false},    {"..", false},      {"a/../b", false},
      {"../x", false},   {"a/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.path), c.valid) << c.path;
  // The explicit length keeps the NUL byte in the view; without it the view would end there and
  // test the valid path "a".
  EXPECT_FALSE(ValidPath(std::string_view("a\0b", 3)));
}

class DirFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's trees.
    base_ = stdfs::temp_directory_path() / ("ryn_fs_test_" + std::to_string(::getpid()));
    // Clears what a killed run may have left under the same id; create_symlink fails if the link
    // already exists.
    stdfs::remove_all(base_);
    stdfs::create_directories(base_ / "root" / "sub");
    Write(base_ / "root" / "sub" / "a.ryn", "con a = 1\n");
    Write(base_ / "secret.txt", "outside");
    stdfs::create_symlink(base_ / "secret.txt", base_ / "root" / "escape");
    // The target counts from root/sub, where the link lies, so two steps up reach base_ and the
    // file outside the root.
    stdfs::create_symlink("../../secret.txt", base_ / "root" / "sub" / "up");
    stdfs::create_symlink("sub/a.ryn", base_ / "root" / "inside");
    fs_ = DirFS((base_ / "root").string());
  }
  void TearDown() override { stdfs::remove_all(base_); }
  static void Write(const stdfs::path& p, const std::string& text) { std::ofstream(p) << text; }

  stdfs::path base_;
  std::shared_ptr<const FS> fs_;
};

TEST_F(DirFSTest, ReadsAndStatsInsideTheRoot) {
  Result<std::string> text = fs_->ReadFile("sub/a.ryn");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, "con a = 1\n");
  Result<std::string> linked = fs_->ReadFile("inside");
  ASSERT_TRUE(linked.ok()) << linked.error().Text();
  EXPECT_EQ(*linked, "con a = 1\n");

  Result<FileInfo> dir = fs_->Stat("sub");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->IsDir);
  EXPECT_EQ(dir->Name, "sub");
  Result<FileInfo> file = fs_->Stat("sub/a.ryn");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->IsDir);
  // Nine characters and the newline make 10 bytes.
  EXPECT_EQ(file->Size, 10);
  EXPECT_TRUE(fs_->Stat(".").ok());
}

TEST_F(DirFSTest, TellsMissingFilesApart) {
  Result<std::string> missing = fs_->ReadFile("sub/none.ryn");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open sub/none.ryn: file does not exist");
  EXPECT_TRUE(IsNotExist(fs_->Stat("nope/deeper").error()));
  // A path below a regular file counts as missing too, though the system reports that case as "not
  // a directory" and not as "no such file".
  EXPECT_TRUE(IsNotExist(fs_->ReadFile("sub/a.ryn/x").error()));

  Result<std::string> dir = fs_->ReadFile("sub");
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(IsNotExist(dir.error()));
  EXPECT_EQ(dir.error().Text(), "read sub: Is a directory");
}

TEST_F(DirFSTest, RefusesEverythingOutsideTheRoot) {
  for (const char* path : {"../secret.txt", "/etc/passwd", "sub/../../secret.txt", "sub//a.ryn", "", "escape",
                           "sub/up"}) {
    Result<std::string> got = fs_->ReadFile(path);
    EXPECT_FALSE(got.ok()) << path;
    if (!got.ok()) {
      // A refusal must stay distinct from a missing file, for malformed paths as well as for the
      // two links that leave the root.
      EXPECT_FALSE(IsNotExist(got.error())) << path << ": " << got.error().Text();
    }
    EXPECT_FALSE(fs_->Stat(path).ok()) << path;
  }
  EXPECT_TRUE(fs_->ReadFile("../secret.txt").error().Is(ErrInvalidPath()));
}

// A FIFO (here without a writer, so opening it for reading would wait
// forever) or a device in a source tree is refused, not read.
TEST_F(DirFSTest, RefusesFilesThatAreNotRegular) {
  ASSERT_EQ(::mkfifo((base_ / "root" / "pipe.ryn").c_str(), 0600), 0);
  Result<std::string> pipe = fs_->ReadFile("pipe.ryn");
  ASSERT_FALSE(pipe.ok());
  EXPECT_FALSE(IsNotExist(pipe.error()));
  EXPECT_EQ(pipe.error().Text(), "open pipe.ryn: not a regular file");
}

TEST(MemFS, FilesAndImpliedDirectories) {
  MemFS fs({{"package.rynpac", "name: demo\n"}, {"src/main.ryn", "fn main() {}"}});
  EXPECT_EQ(*fs.ReadFile("package.rynpac"), "name: demo\n");
  EXPECT_TRUE(fs.Stat("src")->IsDir);
  EXPECT_FALSE(fs.Stat("src/main.ryn")->IsDir);
  // "sr" begins the text "src/main.ryn" but is no whole path element, so it names no directory.
  EXPECT_TRUE(IsNotExist(fs.ReadFile("sr").error()));
  EXPECT_TRUE(IsNotExist(fs.Stat("src/other.ryn").error()));
  // "src" exists through the file below it, so reading it fails as a directory, not as something
  // missing.
  EXPECT_FALSE(IsNotExist(fs.ReadFile("src").error()));
  EXPECT_TRUE(fs.ReadFile("../package.rynpac").error().Is(ErrInvalidPath()));
}

}  // namespace
}  // namespace ryn::support
