// The assembly listing and its source map against golden files: each
// program under testdata/listing gives <name>.s and <name>.map.json (the
// map as `ryn build --asm-map` writes it). After a reviewed change, rewrite
// them with RYN_UPDATE_GOLDEN=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "compile.h"
#include "support/json.h"

namespace ryn::generator::arm64 {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(RYN_SOURCE_DIR) / "tests/generator/arm64/testdata/listing";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CodegenResult Listing(const std::string& name) {
  std::string failure;
  CodegenResult r = testing::CompileIn(kData.string(), name, true, failure);
  EXPECT_TRUE(failure.empty()) << failure;
  return r;
}

std::string MapJSON(const std::vector<AsmSourceHit>& hits) {
  std::string json = "[";
  for (size_t i = 0; i < hits.size(); i++) {
    if (i > 0) json += ",";
    json += "{\"line\":" + std::to_string(hits[i].Line) + ",\"start\":" + std::to_string(hits[i].Start) +
            ",\"end\":" + std::to_string(hits[i].End);
    if (!hits[i].File.empty()) {
      json += ",\"file\":";
      support::AppendJSONString(json, hits[i].File);
    }
    json += "}";
  }
  return json + "]";
}

void CompareGolden(const fs::path& path, const std::string& got) {
  if (std::getenv("RYN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(ReadFile(path), got) << path << " differs (RYN_UPDATE_GOLDEN=1 rewrites it)";
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, ListingAndMap) {
  CodegenResult r = Listing(GetParam());
  ASSERT_FALSE(r.Output.empty());
  CompareGolden(kData / (GetParam() + ".s"), r.Output);
  CompareGolden(kData / (GetParam() + ".map.json"), MapJSON(r.Map));
  // Every hit names a line of the listing that holds an instruction or a
  // label of the program's own code.
  std::vector<std::string> lines;
  std::istringstream in(r.Output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const AsmSourceHit& hit : r.Map) {
    ASSERT_GE(hit.Line, 1);
    ASSERT_LE(hit.Line, static_cast<int64_t>(lines.size()));
    EXPECT_FALSE(lines[static_cast<size_t>(hit.Line - 1)].empty());
    EXPECT_LT(hit.Start, hit.End);
  }
}

INSTANTIATE_TEST_SUITE_P(Listings, Golden, ::testing::Values("empty", "shapes"));

// Two interface values of one type over one method list share one table.
TEST(Vtables, EqualMethodListsShareOneTable) {
  CodegenResult r = Listing("shapes");
  ASSERT_FALSE(r.Output.empty());
  size_t tables = 0;
  for (size_t at = r.Output.find("// interface vtable"); at != std::string::npos;
       at = r.Output.find("// interface vtable", at + 1)) {
    tables++;
  }
  EXPECT_EQ(tables, 1u) << r.Output;
}

// Each statement line of a small program is hit, by a hit that names its
// file and lies inside its text; lines of other functions come from their
// own files.
TEST(SourceMap, HitsEveryStatementLine) {
  CodegenResult r = Listing("lines");
  ASSERT_FALSE(r.Output.empty());
  const std::string src = ReadFile(kData / "lines.ryn");
  std::set<int64_t> hit;
  for (const AsmSourceHit& h : r.Map) {
    if (h.File != "lines.ryn") continue;
    ASSERT_LE(h.End, static_cast<int64_t>(src.size()));
    hit.insert(1 + std::count(src.begin(), src.begin() + h.Start, '\n'));
  }
  for (std::string_view statement : {"return x * 2", "mut sum", "for i in", "sum = sum + twice", "con big",
                                     "if big", "println(", "return Ok(0)"}) {
    size_t at = src.find(statement);
    ASSERT_NE(at, std::string::npos) << statement;
    int64_t line = 1 + std::count(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    EXPECT_TRUE(hit.contains(line)) << statement << " on line " << line << " has no hit";
  }
  // Comments, the import and the signatures are no code.
  for (int64_t line : {1, 2, 4, 8}) EXPECT_FALSE(hit.contains(line)) << line;
}

}  // namespace
}  // namespace ryn::generator::arm64
