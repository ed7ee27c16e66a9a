// The same modules under node's WASI give the same output and status as in
// our runtime. Skipped where node is not installed.
#include <gtest/gtest.h>

#include "../tools.h"
#include "harness.h"

namespace ryn::runtime {
namespace {

using testing::Assemble;
using testing::GuestOptions;
using testing::TempDir;

class NodeCrossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RYN_NEED_TOOLS("wat2wasm", "node");
  }

  // Runs `name` in both, each with a fresh mounted directory when asked.
  void Compare(const std::string& name, GuestOptions options, bool mount,
               const std::vector<std::string>& libraries = {}) {
    testing::Assembled module = Assemble(name, build_);
    std::vector<std::pair<std::string, std::string>> library_paths;
    for (const auto& lib : libraries) {
      testing::Assembled assembled = Assemble(lib, build_);
      options.libraries.push_back({"my" + lib, assembled.bytes});
      library_paths.push_back({"my" + lib, assembled.path});
    }
    TempDir ours_dir, node_dir;
    if (mount) options.mount = ours_dir.path();
    testing::GuestResult ours = testing::RunGuest(module.bytes, options);
    if (mount) options.mount = node_dir.path();
    testing::ProcessResult node = testing::RunUnderNode(module, options, library_paths);
    EXPECT_EQ(ours.error, "") << name;
    EXPECT_EQ(ours.out, node.out) << name;
    EXPECT_EQ(ours.err, node.err) << name;
    EXPECT_EQ(ours.status, node.status) << name;
  }

  TempDir build_;
};

TEST_F(NodeCrossTest, SameOutputAndStatus) {
  Compare("exit", {}, false);
  Compare("streams", {}, false);
  GuestOptions args;
  args.args = {"prog", "a b", "-x"};
  args.environment = {"K=v"};
  Compare("args_env", args, false);
  Compare("files", {}, true);
  Compare("uses_lib", {}, false, {"lib"});
}

}  // namespace
}  // namespace ryn::runtime
