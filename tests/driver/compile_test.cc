#include "driver/compile.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fs.h"

namespace ryn::driver {
namespace {

// The solver's tables are gone by the end of a compilation; the steps it
// took are kept on the result, so that a compile-time loop can be measured.
TEST(CompileProgram, KeepsTheSolversStepCount) {
  std::string src =
      "fn work(n: i64) i64 {\n    mut s: i64 = 0\n    for i in 0..n {\n        s = s + i % 7\n    }\n"
      "    return s\n}\n\ncon total = known work(500)\n\nfn main() !u8 {\n    return Ok(0)\n}\n";
  CompileRequest request;
  request.FS = std::make_shared<support::MemFS>(std::map<std::string, std::string, std::less<>>{{"main.ryn", src}});
  request.EntryPath = "main.ryn";
  request.PackagesOverride = std::string(RYN_SOURCE_DIR) + "/packages";
  CompileOutcome out = CompileProgram(request);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  ASSERT_NE(out.Compiled, nullptr);
  EXPECT_TRUE(out.Compiled->Diags.empty());
  EXPECT_EQ(out.Compiled->Ctx->SolverHandle, nullptr);
  // Each of the 500 rounds takes steps of its own.
  EXPECT_GT(out.Compiled->SolverSteps, 500);
}

}  // namespace
}  // namespace ryn::driver
