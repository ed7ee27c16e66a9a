/*
 * Checks how raw diagnostics become resolved ones with a path, a line and column range and the
 * source text. Compilation parses in-memory sources and registers each file's path and text in a
 * context, which ResolveDiags then uses to place the byte offsets. The tests cover duplicate
 * removal and sorting, the merging of syntax errors with stored diagnostics, notes in other files,
 * and the sharing of source text.
 */
#include "driver/diags.h"

#include <gtest/gtest.h>

#include "parser/parser.h"

namespace ryn::driver {
namespace {

// A context over named sources; the first is the entry.
struct Compilation {
  // Declared first so that it is destroyed last: ctx and files hold raw pointers to trees parsed
  // with this arena.
  ast::Arena arena;
  std::unique_ptr<transform::Context> ctx;
  std::vector<ast::File*> files;

  using Sources = std::vector<std::pair<std::string, std::string>>;
  // The first source creates the context and so becomes the entry; later ones are appended to its
  // Files. Parser diagnostics are not kept here, so a test passes the ones it wants to
  // ResolveDiags itself.
  explicit Compilation(Sources sources) {
    for (auto& [path, src] : sources) {
      ast::File* file = parser::Parse(arena, src).File;
      if (!ctx) {
        ctx = transform::NewContext(file, nullptr);
      } else {
        ctx->Files.push_back(file);
      }
      ctx->FilePaths[file] = path;
      ctx->Sources[file] = src;
      files.push_back(file);
    }
  }

  // The span is one byte long. A null file leaves the diagnostic without a file, which is how the
  // tests reach the placement rules for that case.
  std::shared_ptr<transform::Diagnostic> Lower(ast::File* file, int64_t start, std::string msg) {
    auto d = std::make_shared<transform::CannotLower>(token::Span{start, start + 1});
    d->Msg = std::move(msg);
    if (file != nullptr) d->setDiagFile(file);
    return d;
  }
};

// Flattens each result to one string, such as "a.ryn:3:1 a3", so that order, position and message
// are compared together.
std::vector<std::string> Places(const std::vector<ResolvedDiag>& resolved) {
  std::vector<std::string> out;
  for (const ResolvedDiag& d : resolved) {
    out.push_back(d.Path + ":" + std::to_string(d.Range.Start.Line) + ":" +
                  std::to_string(d.Range.Start.Col) + " " + d.Message);
  }
  return out;
}

TEST(ResolveDiags, DedupesByStartAndSortsByPathLineColumn) {
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += "con x" + std::to_string(i) + " = 1\n";
  Compilation c({{"b.ryn", lines}, {"a.ryn", lines}});
  ast::File* b = c.files[0];
  ast::File* a = c.files[1];
  int64_t line10 = static_cast<int64_t>(lines.find("con x10"));
  int64_t line3 = static_cast<int64_t>(lines.find("con x3"));
  // Six go in and four come out. The second a3 shares its start with the first and is dropped.
  // With two files, a diagnostic without one gets an empty path and 1:1 whatever its offset, so 99
  // and 0 collide and the first is kept. The empty path sorts first, and a.ryn comes before the
  // entry b.ryn.
  DiagList diags = {c.Lower(b, line10, "b10"), c.Lower(a, line10, "a10"),
                    c.Lower(a, line3, "a3"),   c.Lower(a, line3, "a3 again"),
                    c.Lower(nullptr, line10, "nowhere"), c.Lower(nullptr, 0, "nowhere again")};
  std::vector<std::string> want = {":1:1 nowhere", "a.ryn:3:1 a3", "a.ryn:10:1 a10",
                                   "b.ryn:10:1 b10"};
  EXPECT_EQ(Places(ResolveDiags(*c.ctx, {}, diags)), want);
}

TEST(ResolveDiags, SyntaxErrorsComeFirstAndAppearOnce) {
  Compilation c(Compilation::Sources{{"main.ryn", "con 5 = 1\n"}});
  // The same error is given twice, as a parser diagnostic and as a stored ParseError with the same
  // span and text, and must come out once. Offset 4 is column 5, since columns count from 1.
  std::vector<parser::Diagnostic> parseDiags = {{{4, 5}, "expected Ident, got Int"}};
  auto stored = std::make_shared<transform::ParseError>(token::Span{4, 5});
  stored->Detail = "expected Ident, got Int";
  stored->setDiagFile(c.files[0]);
  // With a single file, a diagnostic without a file is placed in the entry.
  DiagList diags = {stored, c.Lower(nullptr, 8, "fileless")};
  auto resolved = ResolveDiags(*c.ctx, parseDiags, diags);
  EXPECT_EQ(Places(resolved), (std::vector<std::string>{"main.ryn:1:5 expected Ident, got Int",
                                                        "main.ryn:1:9 fileless"}));
  EXPECT_EQ(resolved[0].Op, "parseError");
  EXPECT_EQ(resolved[0].Src, "con 5 = 1\n");
  // The end column is exclusive: the span [4, 5) becomes columns 5 to 6.
  EXPECT_EQ(MarshalDiagnostics(ResolveDiagsJSON(*c.ctx, parseDiags, {})),
            R"([{"path":"main.ryn","op":"parseError","severity":"error","message":)"
            R"("expected Ident, got Int","range":{"start":{"line":1,"col":5},)"
            R"("end":{"line":1,"col":6}}}])");
}

TEST(ResolveDiags, RelatedLocationsTakeTheirOwnFile) {
  Compilation c({{"main.ryn", "con a = 1\n"}, {"lib.ryn", "\ncon b = 2\n"}});
  // NoteIn names its file, while Note does not and falls back to the file of the diagnostic.
  auto d = std::make_shared<transform::CannotLower>(
      transform::DiagBase(token::Span{4, 5})
          .WithRelated({transform::NoteIn(c.files[1], {5, 6}, "there"),
                        transform::Note({0, 3}, "here")}));
  d->setDiagFile(c.files[0]);
  auto resolved = ResolveDiags(*c.ctx, {}, {d});
  ASSERT_EQ(resolved.size(), 1u);
  ASSERT_EQ(resolved[0].Related.size(), 2u);
  EXPECT_EQ(resolved[0].Related[0].Path, "lib.ryn");
  EXPECT_EQ(resolved[0].Related[0].Range.Start.Line, 2);
  EXPECT_EQ(resolved[0].Related[0].Src, "\ncon b = 2\n");
  EXPECT_EQ(resolved[0].Related[1].Path, "main.ryn");
  EXPECT_EQ(resolved[0].Related[1].Message, "here");
}

// Every diagnostic of a file, and every note in it, points at one copy of
// the file's source: a file with a great many diagnostics must not hold a
// copy of its text per diagnostic.
TEST(ResolveDiags, DiagnosticsShareTheirFilesSource) {
  std::string src(4096, 'x');
  Compilation c(Compilation::Sources{{"main.ryn", src}});
  DiagList diags;
  // Each diagnostic has its own start, so none of the 50 is removed as a duplicate.
  for (int64_t i = 0; i < 50; ++i) {
    auto d = std::make_shared<transform::CannotLower>(
        transform::DiagBase(token::Span{i, i + 1}).WithRelated({transform::Note({0, 1}, "n")}));
    d->setDiagFile(c.files[0]);
    diags.push_back(std::move(d));
  }
  auto resolved = ResolveDiags(*c.ctx, {}, diags);
  ASSERT_EQ(resolved.size(), 50u);
  // Addresses are compared, not contents, because separate copies would have equal contents.
  const char* text = resolved[0].Src.view().data();
  for (const ResolvedDiag& d : resolved) {
    EXPECT_EQ(d.Src.view().data(), text);
    EXPECT_EQ(d.Related[0].Src.view().data(), text);
  }
}

}  // namespace
}  // namespace ryn::driver
