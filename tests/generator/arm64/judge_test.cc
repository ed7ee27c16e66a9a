// Every program of the run corpus that the AArch64 target runs (those not
// listed for it in native_pending.txt) compiled from source to an object and
// judged by the cross tool chain: objdump decodes every word and shows only
// the relocation kinds the back end makes, readelf reads the object without
// a complaint, the cross compiler links it statically, and the listing
// assembles to code of the object's size. Running the executables is the
// differential harness's part, comparing two builds native_judges.sh's. A
// missing tool fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compile.h"
#include "support/fs.h"
#include "tools.h"

namespace ryn::generator::arm64 {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(RYN_SOURCE_DIR) / "tests/e2e/run";

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The corpus programs the target runs.
std::vector<std::string> Programs() {
  std::set<std::string> pending;
  std::ifstream list(kCorpus.parent_path() / "native_pending.txt");
  for (std::string line; std::getline(list, line);) {
    if (line.starts_with("arm64-linux ")) pending.insert(line.substr(12));
  }
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() != ".ryn") continue;
    std::string name = entry.path().stem().string();
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pending.contains(name) || has(text, "\n// WAITS: ") || has(text, "\n// NATIVE: ")) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Need(const char* tool) {
  std::string path = testing::Tool(tool);
  EXPECT_FALSE(path.empty()) << tool << " is not installed (scripts/setup installs it)";
  return path;
}

// The object (or the listing) of one compilation, or why there is none.
std::string Compile(const std::string& name, std::string& failure, bool listing = false,
                    const std::string& root = kCorpus.string()) {
  return testing::CompileIn(root, name, listing, failure).Output;
}

class Judges : public ::testing::TestWithParam<std::string> {};

TEST_P(Judges, AcceptTheObject) {
  std::string failure;
  std::string object = Compile(GetParam(), failure);
  ASSERT_TRUE(failure.empty()) << failure;

  auto dir = support::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::string obj = dir->Path() + "/m.o";
  std::ofstream(obj, std::ios::binary) << object;

  testing::Ran dis = testing::Run({Need("aarch64-linux-gnu-objdump"), "-d", "-r", obj});
  ASSERT_FALSE(dis.Err) << dis.Output;
  std::istringstream lines(dis.Output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(has(line, "udf") || has(line, "<unknown>") || has(line, ".inst")) << line;
    if (has(line, "R_AARCH64_")) {
      EXPECT_TRUE(has(line, "R_AARCH64_CALL26") || has(line, "R_AARCH64_ADR_PREL_PG_HI21") ||
                  has(line, "R_AARCH64_ADD_ABS_LO12_NC") || has(line, "R_AARCH64_ABS64"))
          << line;
    }
  }

  testing::Ran elf = testing::Run({Need("aarch64-linux-gnu-readelf"), "-a", "-W", obj});
  ASSERT_FALSE(elf.Err) << elf.Output;
  EXPECT_FALSE(has(elf.Output, "Warning") || has(elf.Output, "Error")) << elf.Output;
  EXPECT_TRUE(has(elf.Output, "AArch64")) << elf.Output;

  testing::Ran link = testing::Run({Need("aarch64-linux-gnu-gcc"), "-static", obj, "-o", dir->Path() + "/exe"});
  EXPECT_FALSE(link.Err) << link.Output;

  // The listing assembles to code of the object's size.
  std::string text = Compile(GetParam(), failure, true);
  ASSERT_TRUE(failure.empty()) << failure;
  std::string listed = dir->Path() + "/listed.s";
  std::ofstream(listed, std::ios::binary) << text;
  testing::Ran as = testing::Run({Need("aarch64-linux-gnu-as"), "-o", dir->Path() + "/listed.o", listed});
  ASSERT_FALSE(as.Err) << as.Output;
  auto textSize = [&](const std::string& path) {
    testing::Ran sections = testing::Run({Need("aarch64-linux-gnu-readelf"), "-S", "-W", path});
    std::istringstream in(sections.Output);
    for (std::string line; std::getline(in, line);) {
      if (!has(line, " .text ")) continue;
      std::istringstream words(line.substr(line.find(".text")));
      std::string name, type, address, offset, size;
      words >> name >> type >> address >> offset >> size;
      return size;
    }
    return std::string("none");
  };
  EXPECT_EQ(textSize(obj), textSize(dir->Path() + "/listed.o"));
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

INSTANTIATE_TEST_SUITE_P(Corpus, Judges, ::testing::ValuesIn(Programs()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace ryn::generator::arm64
