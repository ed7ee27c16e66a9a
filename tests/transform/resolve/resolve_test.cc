// Name resolution checked against fixtures. Each case under testdata/ is a
// file "<name>.ryn" or a directory "<name>/" whose entry is "main.ryn"; the
// passes up to "resolve" run over it as a compilation does, with the
// repository's packages/ as the standard library, and the resolution of
// every project file plus every diagnostic is compared with
// "<name>.expected". A case named "fail_..." must report something, any
// other case nothing. The programs of the end-to-end case
// tests/e2e/resolve/cases/programs are valid: the passes up to "markers"
// must report nothing for them.
//
// Run with --update to rewrite the expectations after a reviewed change.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "install/install.h"
#include "parser/parser.h"
#include "support/fs.h"
#include "token/line_map.h"
#include "transform/builtins/builtins.h"
#include "transform/context.h"
#include "transform/elaborate/pass.h"
#include "transform/imports/imports.h"
#include "transform/markers/markers.h"
#include "transform/resolve/resolve.h"
#include "visitor/visitor.h"

namespace ryn::transform::resolve {
namespace {

namespace fs = std::filesystem;

bool update = false;

const fs::path kTestData = fs::path(RYN_SOURCE_DIR) / "tests/transform/resolve/testdata";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// One compilation of a case, run through the early passes.
struct Compilation {
  ast::Arena arena;
  std::unique_ptr<Context> ctx;

  // `root` is the directory the project's file tree is rooted at, `entry`
  // the entry's path inside it.
  Compilation(const fs::path& root, const std::string& entry, bool withMarkers) {
    std::string text = ReadAll(root / entry);
    parser::ParseResult parsed = parser::Parse(arena, text);
    ctx = NewContext(parsed.File, support::DirFS(root.string()));
    ctx->FilePaths[parsed.File] = entry;
    ctx->Sources[parsed.File] = text;
    auto stdlib = std::make_shared<install::Map>();
    fs::path packages = fs::path(RYN_SOURCE_DIR) / "packages";
    for (const auto& dir : fs::directory_iterator(packages)) {
      stdlib->Add(dir.path().filename().string(), support::DirFS(dir.path().string()));
    }
    ctx->Stdlib = stdlib;
    for (auto& d : ParseErrorsAsFileDiags(parsed.File, parsed.Diagnostics)) ctx->Diag(d);
    support::Error err = imports::Run(*ctx);
    EXPECT_FALSE(err) << err.Text();
    elaborate::RunFnDesugar(*ctx);
    builtins::Run(*ctx);
    elaborate::Run(*ctx);
    Run(*ctx);
    if (withMarkers) markers::Run(*ctx);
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
      for (const auto& note : d->Related()) {
        ast::File* in = note.File != nullptr ? note.File : d->DiagFile();
        out += fmt::format("    note {}: {}\n", place(in, note.Span), note.Message);
      }
    }
    return out;
  }

  // The resolution of every file of the project (not of packages), then
  // the diagnostics.
  std::string report() const {
    std::string out;
    for (ast::File* file : ctx->Files) {
      if (ctx->FilePackage.contains(file)) continue;
      out += "== " + path(file) + "\n" + DumpResolution(*ctx, file);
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

class FixtureTest : public testing::TestWithParam<Case> {};

TEST_P(FixtureTest, MatchesExpectation) {
  const Case& c = GetParam();
  Compilation comp(c.root, c.entry, false);
  std::string got = comp.report();
  fs::path expectedPath = kTestData / "cases" / (c.name + ".expected");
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

INSTANTIATE_TEST_SUITE_P(Cases, FixtureTest, testing::ValuesIn(CasesIn(kTestData / "cases")),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

class ProgramTest : public testing::TestWithParam<Case> {};

TEST_P(ProgramTest, ReportsNothing) {
  const Case& c = GetParam();
  Compilation comp(c.root, c.entry, true);
  EXPECT_EQ(comp.diagnostics(), "");
}

const fs::path kPrograms = fs::path(RYN_SOURCE_DIR) / "tests/e2e/resolve/cases/programs";

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, testing::ValuesIn(CasesIn(kPrograms)),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace ryn::transform::resolve

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--update") ryn::transform::resolve::update = true;
  }
  return RUN_ALL_TESTS();
}
