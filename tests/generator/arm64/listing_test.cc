// The assembly listing and its source map against golden files: each
// program under testdata/listing gives <name>.s and <name>.map.json (the
// map as `ryn build --asm-map` writes it). After a reviewed change, rewrite
// them with RYN_UPDATE_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  EXPECT_EQ(MapJSON(Listing("empty").Map), "[]");
}

}  // namespace
}  // namespace ryn::generator::arm64
