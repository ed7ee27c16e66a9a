// Small programs compiled for AArch64 and judged by what the object or the
// listing must hold (only what main reaches, zero globals in .bss). The run
// corpus's objects and listings are judged by the cross tool chain in
// tests/e2e/native_judges.sh, on the build its differential leg runs. A
// missing tool fails the test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../../tools.h"
#include "compile.h"
#include "support/fs.h"
#include "tools.h"

namespace ryn::generator::arm64 {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string Need(const char* tool) {
  std::string path = testtools::Find(tool);
  EXPECT_FALSE(path.empty()) << testtools::Missing(tool);
  return path;
}

// The object (or the listing) of one compilation, or why there is none.
std::string Compile(const std::string& name, std::string& failure, bool listing, const std::string& root) {
  return testing::CompileIn(root, name, listing, failure).Output;
}

// Only what main reaches is generated: a function nothing calls is absent,
// so is a function only it calls, and so is one whose only call was inlined.
TEST(Reachability, LeavesOutWhatMainDoesNotReach) {
  auto dir = support::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir->Path() + "/p.ryn") << "fn helper(x: i64) i64 {\n    return x + 1\n}\n\n"
                                           "fn unused(x: i64) i64 {\n    return orphan(x) * 2\n}\n\n"
                                           "fn orphan(x: i64) i64 {\n    return x - 1\n}\n\n"
                                           "fn main() !u8 {\n    return Ok(u8(helper(41)))\n}\n";
  std::string failure;
  std::string listing = Compile("p", failure, true, dir->Path());
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_TRUE(has(listing, "\nryn.main:")) << listing;
  EXPECT_FALSE(has(listing, "helper")) << listing;
  EXPECT_FALSE(has(listing, "unused")) << listing;
  EXPECT_FALSE(has(listing, "orphan")) << listing;
}

// A global that starts zero is a .bss symbol of its full size, whose bytes
// are never made: 1.6 GB of zeros leaves the object a few kilobytes long,
// and the listing puts it in .bss too.
TEST(Globals, ZeroGlobalIsABssSymbol) {
  auto dir = support::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir->Path() + "/z.ryn") << "mut zeros = [200000000]i64[]\nmut one: i64 = 1\n\n"
                                           "fn main() !u8 {\n    zeros[7] = one\n    return Ok(u8(zeros[7]))\n}\n";
  std::string failure;
  std::string object = Compile("z", failure, false, dir->Path());
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_LT(object.size(), 16384u);
  std::string obj = dir->Path() + "/z.o";
  std::ofstream(obj, std::ios::binary) << object;
  testing::Ran elf = testing::Run({Need("aarch64-linux-gnu-readelf"), "-s", "-S", "-W", obj});
  ASSERT_FALSE(elf.Err) << elf.Output;
  std::istringstream lines(elf.Output);
  bool bssSection = false, zerosInBss = false, oneInData = false;
  for (std::string line; std::getline(lines, line);) {
    if (has(line, "] .bss ") && has(line, "NOBITS")) bssSection = true;
    if (has(line, "_zeros") && has(line, "0x5f5e1000 OBJECT  LOCAL  DEFAULT    8 ")) zerosInBss = true;
    if (has(line, "_one") && has(line, "8 OBJECT  LOCAL  DEFAULT    3 ")) oneInData = true;
  }
  EXPECT_TRUE(bssSection && zerosInBss && oneInData) << elf.Output;
  std::string listing = Compile("z", failure, true, dir->Path());
  EXPECT_TRUE(has(listing, ".section .bss")) << listing;
}

}  // namespace
}  // namespace ryn::generator::arm64
