// What the AArch64 back end holds while it builds an object, counted: every
// allocation through operator new is added up, and the most held at once
// during a build is compared with the object it makes. A build that lists
// nothing keeps each function's code, not the records of its instructions
// with their text, which would hold over twenty times the object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "compile.h"
#include "../../counted_new.h"

namespace ryn::generator::arm64 {
namespace {

namespace fs = std::filesystem;

// Functions with a loop, a branch and a call of the one before each.
std::string Program(int functions) {
  std::string text;
  for (int n = 0; n < functions; n++) {
    std::string call = n == 0 ? "" : " + step" + std::to_string(n - 1) + "(a, b)";
    text += "fn step" + std::to_string(n) + "(a: i64, b: i64) i64 {\n    mut total: i64 = 0\n"
            "    for i in 0..a {\n        if i % 3 == 1 {\n            total += i * b\n        } else {\n"
            "            total -= 1\n        }\n    }\n    return total + b" + call + "\n}\n\n";
  }
  text += "fn main() !u8 {\n    con r = step" + std::to_string(functions - 1) + "(3, 4)\n    return Ok(0)\n}\n";
  return text;
}

TEST(Arm64Memory, AnObjectBuildHoldsLittleMoreThanTheObject) {
  fs::path dir = fs::temp_directory_path() / ("ryn-arm64-memory-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "steps.ryn") << Program(300);
  driver::CompileOutcome compiled = testing::LowerIn(dir.string(), "steps");
  fs::remove_all(dir);
  ASSERT_FALSE(compiled.Err) << compiled.Err.Text();
  ASSERT_TRUE(compiled.Compiled->Diags.empty());
  size_t before = ryn::counted::HeldBytes();
  ryn::counted::StartPeak();
  CodegenResult built = kTarget.Compile(*compiled.Compiled->Ctx->Program, {});
  size_t held = ryn::counted::PeakBytes() - before;
  ASSERT_TRUE(built.ok()) << built.Err.Text();
  size_t object = built.Output.size();
  EXPECT_GT(object, 100000u);
  EXPECT_LE(held, 8 * object) << "held " << held << " for an object of " << object;
}

}  // namespace
}  // namespace ryn::generator::arm64
