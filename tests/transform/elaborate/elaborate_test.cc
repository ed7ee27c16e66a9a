// The early rewrites checked against fixtures. Each case under testdata/ is
// a file "<name>.ryn" or a directory "<name>/" whose entry is "main.ryn";
// the passes "imports", "fn-desugar", "builtins" and "elaborate" run over it
// as a compilation does, with the repository's packages/ as the standard
// library, and every project file printed back as source, followed by every
// diagnostic, is compared with "<name>.expected". A case named "fail_..."
// must report something, any other case nothing.
//
// Run with --update to rewrite the expectations after a reviewed change.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "install/install.h"
#include "parser/parser.h"
#include "printer.h"
#include "support/fs.h"
#include "token/line_map.h"
#include "transform/builtins/builtins.h"
#include "transform/context.h"
#include "transform/elaborate/pass.h"
#include "transform/imports/imports.h"

namespace ryn::transform::elaborate {
namespace {

namespace fs = std::filesystem;

bool update = false;

const fs::path kTestData = fs::path(RYN_SOURCE_DIR) / "tests/transform/elaborate/testdata";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

struct Compilation {
  ast::Arena arena;
  std::unique_ptr<Context> ctx;

  Compilation(const fs::path& root, const std::string& entry) {
    std::string text = ReadAll(root / entry);
    parser::ParseResult parsed = parser::Parse(arena, text);
    ctx = NewContext(parsed.File, support::DirFS(root.string()));
    ctx->FilePaths[parsed.File] = entry;
    ctx->Sources[parsed.File] = text;
    auto stdlib = std::make_shared<install::Map>();
    for (const auto& dir : fs::directory_iterator(fs::path(RYN_SOURCE_DIR) / "packages")) {
      stdlib->Add(dir.path().filename().string(), support::DirFS(dir.path().string()));
    }
    ctx->Stdlib = stdlib;
    for (auto& d : ParseErrorsAsFileDiags(parsed.File, parsed.Diagnostics)) ctx->Diag(d);
    support::Error err = imports::Run(*ctx);
    EXPECT_FALSE(err) << err.Text();
    RunFnDesugar(*ctx);
    builtins::Run(*ctx);
    Run(*ctx);
  }

  std::string path(ast::File* file) const {
    auto it = ctx->FilePaths.find(file);
    return it == ctx->FilePaths.end() ? "?" : it->second;
  }

  std::string place(ast::File* file, token::Span span) const {
    if (file == nullptr) return fmt::format("?:{}", span.Start);
    auto pos = token::NewLineMap(ctx->Sources[file]).Position(span.Start);
    return fmt::format("{}:{}:{}", path(file), pos.Line, pos.Column);
  }

  std::string diagnostics() const {
    std::string out;
    for (const auto& d : ctx->Diagnostics) {
      out += fmt::format("{}: {}: {}\n", place(d->DiagFile(), d->DiagSpan()), d->Op(), d->Message());
    }
    return out;
  }

  // Every project file printed back, then the C includes, then the
  // diagnostics.
  std::string report() const {
    std::string out;
    for (ast::File* file : ctx->Files) {
      if (ctx->FilePackage.contains(file)) continue;
      out += "== " + path(file) + "\n" + testing::PrintFile(file);
      if (auto inc = ctx->FileIncludes.find(file); inc != ctx->FileIncludes.end()) {
        for (const std::string& header : inc->second) out += "-- includes " + header + "\n";
      }
    }
    return out + "== diagnostics\n" + diagnostics();
  }
};

struct Case {
  std::string name;
  fs::path root;
  std::string entry;
};

std::vector<Case> CasesIn(const fs::path& dir) {
  std::vector<Case> out;
  for (const auto& item : fs::directory_iterator(dir)) {
    const fs::path& p = item.path();
    if (item.is_directory()) {
      out.push_back({p.filename().string(), p, "main.ryn"});
    } else if (p.extension() == ".ryn") {
      out.push_back({p.stem().string(), dir, p.filename().string()});
    }
  }
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return out;
}

class FixtureTest : public ::testing::TestWithParam<Case> {};

TEST_P(FixtureTest, MatchesExpectation) {
  const Case& c = GetParam();
  Compilation comp(c.root, c.entry);
  std::string got = comp.report();
  fs::path expectedPath = kTestData / (c.name + ".expected");
  if (c.name.starts_with("fail_")) {
    EXPECT_FALSE(comp.ctx->Diagnostics.empty()) << c.name << " must report a diagnostic";
  } else {
    EXPECT_TRUE(comp.ctx->Diagnostics.empty()) << comp.diagnostics();
  }
  if (update) {
    std::ofstream(expectedPath, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  ASSERT_TRUE(fs::exists(expectedPath)) << expectedPath << " is missing; run with --update";
  EXPECT_EQ(ReadAll(expectedPath), got);
}

INSTANTIATE_TEST_SUITE_P(Cases, FixtureTest, ::testing::ValuesIn(CasesIn(kTestData)),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace ryn::transform::elaborate

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--update") ryn::transform::elaborate::update = true;
  }
  return RUN_ALL_TESTS();
}
