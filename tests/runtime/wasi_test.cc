#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "../tools.h"
#include "harness.h"

namespace ryn::runtime {
namespace {

using testing::Assemble;
using testing::Exists;
using testing::GuestOptions;
using testing::ReadFile;
using testing::RunGuest;
using testing::TempDir;
using testing::WriteFile;

class WasiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RYN_NEED_TOOLS("wat2wasm");
  }
  TempDir build_;
};

// The lines files.wat prints: each call's error number, and what it read.
constexpr const char* kFilesOutput =
    "0\n1\n0\n.\n8\n"           // the preopen "." at 3, nothing at 4
    "0\n0\n0\n11\n"             // mkdir d, create d/note.txt, write 11 bytes
    "0\n4\n0\n3\n0\n"           // fdstat: a regular file, the preopen a directory; close
    "0\n0\nhello file\n0\n11\n"  // open, read back, seek to the end at 11
    "0\n4\n"                    // fd_filestat_get: a regular file
    "0\n11\n"                   // path_filestat_get: 11 bytes
    "0\n0\n0\nmoved.txt\n"  // rename, open d, the one entry besides . and ..
    "0\n0\n44\n"                // unlink, rmdir, the file is gone (ENOENT)
    "0\n";                      // kept.txt created

TEST_F(WasiTest, FilesInTheMountedDirectory) {
  TempDir mount;
  GuestOptions options;
  options.mount = mount.path();
  auto run = RunGuest(Assemble("files", build_).bytes, options);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, kFilesOutput);
  EXPECT_EQ(ReadFile(mount.Join("kept.txt")), "kept\n");
  EXPECT_FALSE(Exists(mount.Join("d")));
}

TEST_F(WasiTest, WithoutAMountThereIsNoPreopen) {
  auto run = RunGuest(Assemble("files", build_).bytes, {});
  EXPECT_EQ(run.out.substr(0, 2), "8\n");  // fd_prestat_get(3): EBADF
}

// A mounted directory with links that point out of it, beside an "outside"
// directory that must stay untouched.
TEST_F(WasiTest, PathsCannotLeaveTheMountedDirectory) {
  TempDir root;
  std::string mount = root.Join("mount"), outside = root.Join("outside");
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((mount + "/sub").c_str(), 0755), 0);
  WriteFile(outside + "/secret.txt", "secret\n");
  WriteFile(mount + "/data.txt", "inside\n");
  ASSERT_EQ(symlink(outside.c_str(), (mount + "/out").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (mount + "/outfile").c_str()), 0);
  ASSERT_EQ(symlink("../outside/secret.txt", (mount + "/rel_escape").c_str()), 0);
  ASSERT_EQ(symlink("sub/../data.txt", (mount + "/inner_link").c_str()), 0);

  GuestOptions options;
  options.mount = mount;
  auto run = RunGuest(Assemble("escape", build_).bytes, options);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out,
            "76\n"  // ../x
            "76\n"  // /etc/passwd
            "76\n"  // out/secret.txt through a link to an outside directory
            "76\n"  // outfile, an absolute link, followed
            "76\n"  // rel_escape, a relative link climbing out, followed
            "32\n"  // outfile not followed: ELOOP
            "76\n"  // mkdir sub/../../escaped
            "76\n"  // unlink ../outside/secret.txt
            "76\n"  // rename data.txt to ../stolen
            "76\n"  // stat of the link "out", followed
            "76\n"  // create sub/../../outside/new.txt
            "76\n"  // out/secret.txt, even without following the last link
            "0\n"   // inner_link, a link that stays inside
            "inside\n");
  EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret\n");
  EXPECT_FALSE(Exists(root.Join("escaped")));
  EXPECT_FALSE(Exists(root.Join("stolen")));
  EXPECT_FALSE(Exists(outside + "/new.txt"));
  EXPECT_FALSE(Exists(root.Join("x")));
  EXPECT_TRUE(Exists(mount + "/data.txt"));
}

TEST_F(WasiTest, OutOfBoundsPointersGiveEfault) {
  TempDir mount;
  GuestOptions options;
  options.mount = mount.path();
  auto run = RunGuest(Assemble("fault", build_).bytes, options);
  EXPECT_EQ(run.error, "");
  std::string expected;
  for (int i = 0; i < 13; i++) expected += "21\n";
  EXPECT_EQ(run.out, expected + "still alive\n");
}

// The first read rewrites the second iovec to 4 KiB at 1 MiB, outside the
// 64 KiB memory; the host must go on with the entry it checked.
TEST_F(WasiTest, IovecsAreCheckedAndUsedFromOneCopy) {
  GuestOptions options;
  options.input = std::string("\x00\x00\x10\x00\x00\x10\x00\x00", 8) + "sixteen bytes ok";
  auto run = RunGuest(Assemble("iovec_rewrite", build_).bytes, options);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "0\n24\nsixteen bytes ok\n");
}

// A named pipe with nothing at its other end: the write end is refused with
// NXIO, the read end opens at once and reads the end of input. Run in a child
// that an alarm ends, so that an open that waits fails the test.
TEST_F(WasiTest, NamedPipesOpenWithoutWaiting) {
  TempDir mount;
  ASSERT_EQ(mkfifo(mount.Join("pipe").c_str(), 0644), 0);
  GuestOptions options;
  options.mount = mount.path();
  std::string bytes = Assemble("fifo", build_).bytes;
  EXPECT_EXIT(
      {
        alarm(20);
        auto run = RunGuest(bytes, options);
        fprintf(stderr, "%s%s", run.error.c_str(), run.out.c_str());
        std::exit(run.out == "60\n0\n0\n0\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Cases on the descriptors' rights, on paths ending in "/" and on listings,
// each a body for descriptors.wat and the lines it prints. Rights: fd_read 2,
// fd_seek 4, fd_write 64, fd_readdir 16384, path_filestat_set_size 524288;
// oflags: creat 1, directory 2, trunc 8. Node's WASI leaves "." and ".." out
// of a listing, where preview 1's hosts list them.
struct DescriptorCase {
  const char* name;
  const char* body;
  const char* out;
  bool node_differs = false;
};
const DescriptorCase kDescriptorCases[] = {
    {"the mounted directory has no rights to bytes but passes them on",
     R"((call $print_u32 (call $fdstat (i32.const 3)))
        (call $has (call $rights) (i64.const 2)) (call $has (call $rights) (i64.const 64))
        (call $has (call $rights) (i64.const 4)) (call $has (call $rights) (i64.const 16384))
        (call $has (call $inheriting) (i64.const 2)) (call $has (call $inheriting) (i64.const 64)))",
     "0\n0\n0\n0\n1\n1\n1\n"},
    {"the directory reopens with the rights it reports",
     R"((drop (call $fdstat (i32.const 3)))
        (call $print_u32 (call $open (i32.const 1056) (i32.const 1) (i32.const 2) (call $rights) (call $inheriting)))
        (call $print_u32 (call $fdstat (call $opened)))
        (call $print_u32 (i32.load8_u (i32.const 2048))))",
     "0\n0\n3\n"},
    {"a file opened to read claims no right to write",
     R"((call $print_u32 (call $open (i32.const 1024) (i32.const 1) (i32.const 0) (i64.const 2) (i64.const 0)))
        (drop (call $fdstat (call $opened)))
        (call $has (call $rights) (i64.const 2)) (call $has (call $rights) (i64.const 64)))",
     "0\n1\n0\n"},
    {"a file opened to write claims no right to read",
     R"((call $print_u32 (call $open (i32.const 1024) (i32.const 1) (i32.const 0) (i64.const 64) (i64.const 0)))
        (drop (call $fdstat (call $opened)))
        (call $has (call $rights) (i64.const 2)) (call $has (call $rights) (i64.const 64)))",
     "0\n0\n1\n"},
    {"a directory opened to write is ISDIR",
     R"((call $print_u32 (call $open (i32.const 1040) (i32.const 3) (i32.const 0) (i64.const 64) (i64.const 0))))",
     "31\n"},
    {"f/ names no directory and leaves f in place",
     R"((call $print_u32 (call $open (i32.const 1032) (i32.const 2) (i32.const 0) (i64.const 2) (i64.const 0)))
        (call $print_u32 (call $stat (i32.const 1032) (i32.const 2)))
        (call $print_u32 (call $path_unlink_file (i32.const 3) (i32.const 1032) (i32.const 2)))
        (call $print_u32 (call $path_remove_directory (i32.const 3) (i32.const 1032) (i32.const 2)))
        (call $print_u32 (call $path_rename (i32.const 3) (i32.const 1032) (i32.const 2) (i32.const 3) (i32.const 1064) (i32.const 1)))
        (call $print_u32 (call $path_rename (i32.const 3) (i32.const 1024) (i32.const 1) (i32.const 3) (i32.const 1072) (i32.const 2)))
        (call $print_u32 (call $stat (i32.const 1024) (i32.const 1))))",
     "54\n54\n54\n54\n54\n54\n0\n"},
    {"a trailing slash follows a link to a directory, not one to a file",
     R"((call $print_u32 (call $open (i32.const 1048) (i32.const 4) (i32.const 0) (i64.const 0) (i64.const 0)))
        (call $print_u32 (call $stat (i32.const 1048) (i32.const 4)))
        (call $print_u32 (call $open (i32.const 1080) (i32.const 5) (i32.const 0) (i64.const 0) (i64.const 0)))
        (call $print_u32 (call $stat (i32.const 1080) (i32.const 5)))
        (call $print_u32 (call $open (i32.const 1088) (i32.const 3) (i32.const 0) (i64.const 2) (i64.const 0)))
        (call $print_u32 (call $stat (i32.const 1088) (i32.const 3))))",
     "0\n0\n0\n0\n54\n54\n"},
    {"removing or creating through a trailing slash",
     R"((call $print_u32 (call $path_unlink_file (i32.const 3) (i32.const 1048) (i32.const 4)))
        (call $print_u32 (call $path_unlink_file (i32.const 3) (i32.const 1080) (i32.const 5)))
        (call $print_u32 (call $path_remove_directory (i32.const 3) (i32.const 1080) (i32.const 5)))
        (call $print_u32 (call $open (i32.const 1104) (i32.const 8) (i32.const 1) (i64.const 64) (i64.const 0)))
        (call $print_u32 (call $path_create_directory (i32.const 3) (i32.const 1096) (i32.const 4)))
        (call $print_u32 (call $path_rename (i32.const 3) (i32.const 1048) (i32.const 4) (i32.const 3) (i32.const 1072) (i32.const 2))))",
     "31\n54\n54\n31\n0\n0\n"},
    {"seeking a directory fails",
     R"((call $print_u32 (i32.ne (call $fd_seek (i32.const 3) (i64.const 0) (i32.const 0) (i32.const 2560)) (i32.const 0)))
        (drop (call $open (i32.const 1040) (i32.const 3) (i32.const 2) (i64.const 16384) (i64.const 0)))
        (call $print_u32 (i32.ne (call $fd_seek (call $opened) (i64.const 0) (i32.const 0) (i32.const 2560)) (i32.const 0))))",
     "1\n1\n"},
    {"a right to read or write given up stays given up",
     R"((call $print_u32 (call $open (i32.const 1024) (i32.const 1) (i32.const 0) (i64.const 2) (i64.const 0)))
        (call $print_u32 (call $read2 (call $opened)))
        (call $print_u32 (call $write2 (call $opened)))
        (call $print_u32 (call $fd_fdstat_set_rights (call $opened) (i64.const 0) (i64.const 0)))
        (call $print_u32 (call $read2 (call $opened))))",
     "0\n0\n76\n0\n76\n"},
    {"truncating on open needs the directory's right to set sizes by path",
     R"((call $print_u32 (call $open (i32.const 1064) (i32.const 1) (i32.const 9) (i64.const 64) (i64.const 0)))
        (call $print_u32 (call $open (i32.const 1064) (i32.const 1) (i32.const 8) (i64.const 0) (i64.const 0)))
        (drop (call $fdstat (i32.const 3)))
        (call $print_u32 (call $fd_fdstat_set_rights (i32.const 3)
          (i64.and (call $rights) (i64.const -524289)) (call $inheriting)))
        (call $print_u32 (call $open (i32.const 1024) (i32.const 1) (i32.const 8) (i64.const 64) (i64.const 0)))
        (call $print_u32 (call $open (i32.const 1064) (i32.const 1) (i32.const 9) (i64.const 64) (i64.const 0)))
        (call $print_u32 (call $open (i32.const 1064) (i32.const 1) (i32.const 1) (i64.const 64) (i64.const 0))))",
     "0\n0\n0\n76\n76\n0\n"},
    {"a listing starts with . and .., the mounted directory's .. being itself",
     R"((call $print_u32 (call $path_create_directory (i32.const 3) (i32.const 1064) (i32.const 1)))
        (drop (call $open (i32.const 1064) (i32.const 1) (i32.const 2) (i64.const 16384) (i64.const 0)))
        (call $print_u32 (call $list (call $opened)))
        (call $print_u32 (i32.load (i32.const 2612)))
        (drop (call $entry (call $entry (i32.const 0))))
        (call $print_u32 (call $list (i32.const 3)))
        (call $print_u32 (i32.load (i32.const 2612)))
        (drop (call $entry (call $entry (call $entry (call $entry (call $entry (call $entry (call $entry (i32.const 0)))))))))
        (call $print_u32 (i64.eq (call $inode (i32.const 0)) (call $inode (i32.const 25)))))",
     "0\n0\n51\n.\n3\n..\n3\n0\n182\n.\n3\n..\n3\nf\n4\ng\n3\nlf\n7\nlsub\n7\nsub\n3\n1\n",
     true},
};

// A fresh mounted directory for one case.
void MakeDescriptorFixture(const TempDir& mount) {
  WriteFile(mount.Join("f"), "data");
  ASSERT_EQ(mkdir(mount.Join("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", mount.Join("lsub").c_str()), 0);
  ASSERT_EQ(symlink("f", mount.Join("lf").c_str()), 0);
}

testing::Assembled AssembleDescriptorCase(const DescriptorCase& c, size_t index, const TempDir& build) {
  std::string text = ReadFile(std::string(RYN_SOURCE_DIR) + "/tests/runtime/testdata/descriptors.wat");
  const std::string marker = ";; @body";
  text.replace(text.rfind(marker), marker.size(), c.body);
  return testing::AssembleText("descriptors_" + std::to_string(index), text, build);
}

TEST_F(WasiTest, DescriptorRightsAndDirectoryPaths) {
  for (size_t i = 0; i < std::size(kDescriptorCases); i++) {
    const DescriptorCase& c = kDescriptorCases[i];
    TempDir mount;
    MakeDescriptorFixture(mount);
    GuestOptions options;
    options.mount = mount.path();
    auto run = RunGuest(AssembleDescriptorCase(c, i, build_).bytes, options);
    EXPECT_EQ(run.error, "") << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(ReadFile(mount.Join("f")), "data") << c.name;
  }
}

// Node's WASI gives the same answers to the same cases.
TEST_F(WasiTest, DescriptorRightsAndDirectoryPathsAsUnderNode) {
  RYN_NEED_TOOLS("node");
  for (size_t i = 0; i < std::size(kDescriptorCases); i++) {
    const DescriptorCase& c = kDescriptorCases[i];
    if (c.node_differs) continue;
    testing::Assembled module = AssembleDescriptorCase(c, i, build_);
    TempDir ours_mount, node_mount;
    MakeDescriptorFixture(ours_mount);
    MakeDescriptorFixture(node_mount);
    GuestOptions options;
    options.mount = ours_mount.path();
    auto ours = RunGuest(module.bytes, options);
    options.mount = node_mount.path();
    auto node = testing::RunUnderNode(module, options, {});
    EXPECT_EQ(ours.out, node.out) << c.name << "\n" << node.err;
  }
}

}  // namespace
}  // namespace ryn::runtime
