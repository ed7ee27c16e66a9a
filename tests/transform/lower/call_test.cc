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

// Every node of a kind in a function, in walk order.
template <class T>
std::vector<T*> All(lir::Fn* fn) {
  std::vector<T*> out;
  lir::Walk(fn->Body, [&](lir::Node* n) {
    if (auto* t = n->As<T>()) out.push_back(t);
  });
  return out;
}

Lowered LowerMain(const std::string& dir, const std::string& source) {
  return Lowered(WriteFiles(dir, {{"main.ryn", source}}));
}

// An integer becomes Some of an enum only when it names a variant; the
// lower bound is tested only for a signed integer.
TEST(Casts, IntegerIntoOptionalEnumIsChecked) {
  Lowered c = LowerMain("optional_enum",
                        "enum Color { Red, Green, Blue }\n"
                        "fn main() !u8 {\n"
                        "    mut s: i64 = 1\n"
                        "    mut u: u8 = 1\n"
                        "    con a = Optional(Color)(s)\n"
                        "    con b = Optional(Color)(u)\n"
                        "    return Ok(0)\n"
                        "}\n");
  ASSERT_FALSE(c.err) << c.err.Text();
  lir::Fn* main = c.fn("main");
  std::string text = lir::PrintFn(*main);
  std::vector<lir::If*> ifs = All<lir::If>(main);
  ASSERT_EQ(ifs.size(), 2u) << text;
  auto* signedTest = ifs[0]->Cond->As<lir::BinOp>();
  ASSERT_NE(signedTest, nullptr) << text;
  EXPECT_EQ(signedTest->Op, lir::OpKind::And) << text;
  auto* unsignedTest = ifs[1]->Cond->As<lir::BinOp>();
  ASSERT_NE(unsignedTest, nullptr) << text;
  EXPECT_EQ(unsignedTest->Op, lir::OpKind::Lt) << text;
  auto* bound = unsignedTest->R->As<lir::Const>();
  ASSERT_NE(bound, nullptr) << text;
  EXPECT_EQ(c.ctx->Pool.GetIf<intern::IntValue>(bound->Value)->Lit, "3");
  for (lir::If* i : ifs) {
    auto* some = i->Then->As<lir::MakeVariant>();
    auto* none = i->Else->As<lir::MakeVariant>();
    ASSERT_TRUE(some != nullptr && none != nullptr) << text;
    ASSERT_EQ(some->Payload.size(), 1u);
    EXPECT_EQ(some->Payload[0]->Kind, lir::NodeKind::Cast) << text;
    EXPECT_TRUE(none->Payload.empty());
  }
}

// The failures of casts that have no LIR form.
TEST(Casts, UnsupportedDirectionsFail) {
  Lowered c = LowerMain("cast_fail",
                        "fn main() !u8 {\n"
                        "    mut n: i32 = 1\n"
                        "    con t = type(n)\n"
                        "    return Ok(0)\n"
                        "}\n");
  ASSERT_TRUE(c.err) << "lowered";
  EXPECT_NE(c.err.Text().find("cast to meta type"), std::string::npos) << c.err.Text();
}

}  // namespace
}  // namespace ryn::transform::lower
