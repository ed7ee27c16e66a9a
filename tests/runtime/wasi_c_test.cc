// C programs built with clang against the C library for WASI call the
// preview 1 functions the way compiled programs do. calls.c gives the same
// lines in our runtime and under node's WASI; host.c shows our own answers
// where node's differ or preview 1 leaves the choice, and that no call
// reaches outside the mounted directory or the guest's memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace ryn::runtime {
namespace {

using testing::Exists;
using testing::GuestOptions;
using testing::ReadFile;
using testing::TempDir;
using testing::TestdataFile;

TEST(WasiCTest, CallsAsUnderNode) {
  TempDir build, ours, node;
  testing::Assembled program = testing::CompileC("calls", build);
  ASSERT_FALSE(program.bytes.empty());
  GuestOptions options;
  options.args = {"calls"};
  options.mount = ours.path();
  testing::GuestResult run = testing::RunGuest(program.bytes, options);
  std::string want = TestdataFile("c/calls.out");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, want);
  options.mount = node.path();
  testing::ProcessResult under_node = testing::RunUnderNode(program, options, {});
  EXPECT_EQ(under_node.status, 0) << under_node.err;
  // Node may end a sleep up to a millisecond early (see calls.c); ours
  // never does, whatever the load, since it sleeps until the monotonic
  // clock has passed the deadline.
  std::string node_out = under_node.out;
  const std::string early = "slept 19 ms or more: 1\nslept 20 ms or more: 0\n";
  if (size_t at = node_out.find(early); at != std::string::npos) {
    node_out.replace(at, early.size(), "slept 19 ms or more: 1\nslept 20 ms or more: 1\n");
  }
  EXPECT_EQ(node_out, want);
}

TEST(WasiCTest, HostAnswers) {
  TempDir build, root;
  testing::Assembled program = testing::CompileC("host", build);
  ASSERT_FALSE(program.bytes.empty());
  std::string mount = root.Join("mount"), outside = root.Join("outside");
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((mount + "/sub").c_str(), 0755), 0);
  testing::WriteFile(outside + "/secret.txt", "secret\n");
  testing::WriteFile(mount + "/data.txt", "inside\n");
  ASSERT_EQ(symlink(outside.c_str(), (mount + "/out").c_str()), 0);
  ASSERT_EQ(symlink("../outside/secret.txt", (mount + "/up").c_str()), 0);
  ASSERT_EQ(symlink("sub/../data.txt", (mount + "/inner").c_str()), 0);
  ASSERT_EQ(symlink("../data.txt", (mount + "/sub/back").c_str()), 0);
  struct stat secret_before;
  ASSERT_EQ(stat((outside + "/secret.txt").c_str(), &secret_before), 0);

  GuestOptions options;
  options.args = {"host"};
  options.mount = mount;
  testing::GuestResult run = testing::RunGuest(program.bytes, options);
  // SIGABRT ends the run; the host process is never signalled.
  EXPECT_EQ(run.error, "start function \"_start\": wasm trap: the guest raised SIGABRT");
  EXPECT_EQ(run.out, TestdataFile("c/host.out"));

  struct stat secret_after;
  ASSERT_EQ(stat((outside + "/secret.txt").c_str(), &secret_after), 0);
  EXPECT_EQ(secret_after.st_mtim.tv_sec, secret_before.st_mtim.tv_sec);
  EXPECT_EQ(secret_after.st_nlink, 1u);
  EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret\n");
  EXPECT_FALSE(Exists(outside + "/planted"));
  EXPECT_FALSE(Exists(mount + "/stolen"));
  EXPECT_FALSE(Exists(mount + "/abs"));
  EXPECT_FALSE(Exists(mount + "/sub/up"));
  char target[64] = {0};
  EXPECT_GT(readlink((mount + "/down").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "sub/file");
}

}  // namespace
}  // namespace ryn::runtime
