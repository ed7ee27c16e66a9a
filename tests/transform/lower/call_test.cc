// The LIR of casts, method calls, C calls, intrinsic calls and global slots
// that the code generators rely on, from small programs.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "transform/lir/lir.h"

namespace ryn::transform::lower {
namespace {

namespace fs = std::filesystem;

// The passes up to "lower" over the files of a directory, "main.ryn" the
// entry; `err` is the error of the first failing pass.
struct Lowered : fixture::Compilation {
  support::Error err;
  explicit Lowered(const fs::path& root) : fixture::Compilation(root, "main.ryn", false) {
    for (const pipeline::Phase& phase : pipeline::Emit()) {
      if (support::Error e = phase.Pass->Run(*ctx)) {
        err = support::Error::Wrap(phase.Name, e);
        break;
      }
    }
  }
  lir::Fn* fn(const std::string& name) const {
    auto it = ctx->LIR->find(name);
    return it == ctx->LIR->end() ? nullptr : it->second;
  }
};

fs::path WriteFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  fs::path root = fs::path(testing::TempDir()) / ("lower_call_" + dir);
  fs::remove_all(root);
  for (const auto& [name, text] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary | std::ios::trunc) << text;
  }
  return root;
}

// The names the GlobalGet and GlobalSet nodes of a function use.
std::set<std::string> GlobalNames(lir::Fn* fn) {
  std::set<std::string> out;
  lir::Walk(fn->Body, [&](lir::Node* n) {
    if (auto* g = n->As<lir::GlobalGet>()) out.insert(g->Name);
    if (auto* g = n->As<lir::GlobalSet>()) out.insert(g->Name);
  });
  return out;
}

// Two top-level values of one name in two files are two slots; a name that
// only one file declares stays plain.
TEST(GlobalSlots, OneNamePerDeclaration) {
  Lowered c(WriteFiles("globals", {
                                      {"main.ryn",
                                       "import { bump } from \"./lib/counter.ryn\"\n"
                                       "mut count: i32 = 10\n"
                                       "mut total: i32 = 0\n"
                                       "fn main() !u8 {\n"
                                       "    count = count + 1\n"
                                       "    total = bump()\n"
                                       "    return Ok(u8(count + total))\n"
                                       "}\n"},
                                      {"lib/counter.ryn",
                                       "mut count: i32 = 0\n"
                                       "export fn bump() i32 {\n"
                                       "    count = count + 1\n"
                                       "    return count\n"
                                       "}\n"},
                                  }));
  ASSERT_FALSE(c.err) << c.err.Text();
  ASSERT_NE(c.fn("main"), nullptr);
  ASSERT_NE(c.fn("bump"), nullptr);
  std::set<std::string> mainNames = GlobalNames(c.fn("main"));
  std::set<std::string> bumpNames = GlobalNames(c.fn("bump"));
  ASSERT_EQ(mainNames.size(), 2u) << lir::PrintFn(*c.fn("main"));
  ASSERT_EQ(bumpNames.size(), 1u) << lir::PrintFn(*c.fn("bump"));
  EXPECT_TRUE(mainNames.contains("total"));
  std::string mainCount = *mainNames.begin(), bumpCount = *bumpNames.begin();
  EXPECT_TRUE(mainCount.starts_with("count$")) << mainCount;
  EXPECT_TRUE(bumpCount.starts_with("count$")) << bumpCount;
  EXPECT_NE(mainCount, bumpCount);
}

}  // namespace
}  // namespace ryn::transform::lower
