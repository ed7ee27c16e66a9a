#include "cmd/ryn/render.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "capture.h"

namespace ryn::cmd {
namespace {

// A diagnostic over `src` at [start, end), placed the way ResolveDiags does.
driver::ResolvedDiag At(std::string path, std::string src, int64_t start, int64_t end,
                        std::string message = "M") {
  driver::ResolvedDiag d;
  d.Path = std::move(path);
  d.Op = "parseError";
  d.Message = std::move(message);
  d.Span = {start, end};
  d.Src = std::move(src);
  d.LineMap = std::make_shared<token::LineMap>(token::NewLineMap(d.Src));
  d.Range = driver::RangeOf(*d.LineMap, d.Span);
  return d;
}

std::string Render(const driver::ResolvedDiag& d, bool color = false) {
  Capture out;
  renderResolved(out.file(), d.Path, d.Src, d.LineMap.get(), color, d);
  return out.Text();
}

std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

TEST(Render, WorkedExample) {
  std::string src = Lines(11) + "    abcdef\n";
  int64_t start = static_cast<int64_t>(Lines(11).size()) + 4;
  EXPECT_EQ(Render(At("src/main.ryn", src, start, start + 3)),
            "error: M\n"
            "  --> src/main.ryn:12:5\n"
            "    |\n"
            " 12 |     abcdef\n"
            "    |     ^^^\n"
            "\n");
}

TEST(Render, GutterWidthFollowsLineNumber) {
  std::string src = Lines(10);
  int64_t line9 = static_cast<int64_t>(Lines(8).size());
  int64_t line10 = static_cast<int64_t>(Lines(9).size());
  EXPECT_EQ(Render(At("a.ryn", src, line9, line9 + 1)),
            "error: M\n  --> a.ryn:9:1\n   |\n 9 | line9\n   | ^\n\n");
  EXPECT_EQ(Render(At("a.ryn", src, line10, line10 + 1)),
            "error: M\n  --> a.ryn:10:1\n    |\n 10 | line10\n    | ^\n\n");
}

TEST(Render, Carets) {
  struct Case {
    int64_t start, end;
    std::string caretLine;
  };
  // "abc\ndef\n": the first line is 3 bytes; offset 3 is its "\n".
  const Case cases[] = {
      {1, 1, "  |  ^"},     // empty span: one caret
      {1, 6, "  |  ^^"},    // past the end of the line: clipped to it
      {3, 5, "  |    ^^"},  // starts at the newline: max(length, 1)
      {3, 3, "  |    ^"},
  };
  for (const Case& c : cases) {
    std::string text = Render(At("a.ryn", "abc\ndef\n", c.start, c.end));
    std::string want = " " + c.caretLine + "\n\n";
    EXPECT_TRUE(text.ends_with(want)) << text;
  }
}

TEST(Render, NoExcerptWhenSpanLiesBeyondSource) {
  driver::ResolvedDiag d = At("a.ryn", "abc\n", 0, 1);
  d.Span = {10, 12};
  d.Related.push_back({"a.ryn", "", {0, 1}, {{1, 1}, {1, 2}}, "", nullptr});
  EXPECT_EQ(Render(d), "error: M\n  --> a.ryn:1:1\n\n");
}

TEST(Render, RelatedLocations) {
  std::string src = Lines(12);
  int64_t line12 = static_cast<int64_t>(Lines(11).size());
  driver::ResolvedDiag d = At("a.ryn", src, line12, line12 + 2);
  // Without a source of its own a related location is shown in the
  // diagnostic's file; the gutter is at least as wide as the diagnostic's.
  driver::ResolvedRelated own{"", "", {0, 5}, {}, "", nullptr};
  own.Range = driver::RangeOf(*d.LineMap, own.Span);
  driver::ResolvedRelated other{"b.ryn", "declared here", {2, 3}, {}, "xyz\n", nullptr};
  other.LineMap = std::make_shared<token::LineMap>(token::NewLineMap(other.Src));
  other.Range = driver::RangeOf(*other.LineMap, other.Span);
  d.Related = {own, other};
  EXPECT_EQ(Render(d),
            "error: M\n"
            "  --> a.ryn:12:1\n"
            "    |\n"
            " 12 | line12\n"
            "    | ^^\n"
            "note: related location\n"
            "  --> a.ryn:1:1\n"
            "    |\n"
            "  1 | line1\n"
            "    | ^^^^^\n"
            "note: declared here\n"
            "  --> b.ryn:1:3\n"
            "    |\n"
            "  1 | xyz\n"
            "    |   ^\n"
            "\n");
}

TEST(Render, Colours) {
  driver::ResolvedDiag d = At("a.ryn", "abc\n", 1, 2);
  d.Severity = 1;
  d.Related.push_back({"", "n", {0, 1}, {{1, 1}, {1, 2}}, "", nullptr});
  EXPECT_EQ(Render(d, true),
            "\x1b[1m\x1b[33mwarning\x1b[0m: \x1b[1mM\x1b[0m\n"
            "  \x1b[1m\x1b[34m-->\x1b[0m \x1b[2ma.ryn:1:2\x1b[0m\n"
            "   \x1b[1m\x1b[34m|\x1b[0m\n"
            " \x1b[1m\x1b[34m1\x1b[0m \x1b[1m\x1b[34m|\x1b[0m abc\n"
            "   \x1b[1m\x1b[34m|\x1b[0m \x1b[1m\x1b[33m ^\x1b[0m\n"
            "\x1b[1m\x1b[36mnote\x1b[0m: n\n"
            "  \x1b[1m\x1b[34m-->\x1b[0m \x1b[2ma.ryn:1:1\x1b[0m\n"
            "   \x1b[1m\x1b[34m|\x1b[0m\n"
            " \x1b[1m\x1b[34m1\x1b[0m \x1b[1m\x1b[34m|\x1b[0m abc\n"
            "   \x1b[1m\x1b[34m|\x1b[0m \x1b[1m\x1b[36m^\x1b[0m\n"
            "\n");
}

// Messages, paths, notes and source lines are user input: control bytes in
// them must reach the terminal escaped, as in a quoted text, and the carets
// must stay under the escaped text. Tabs in source lines stay tabs.
TEST(Render, EscapesControlBytesOfUserText) {
  std::string src = "a\x1b]0;pwned\x07 = \tb\n";
  int64_t b = static_cast<int64_t>(src.find('b'));
  driver::ResolvedDiag d =
      At("dir\x1b[31m/a.ryn", src, b, b + 1,
         "imported file \"./\\x1b\" not found (looked for dir/\x1b]0;t\x07.ryn)");
  d.Related.push_back({"", "see \x1b[2J", {0, 1}, {{1, 1}, {1, 2}}, "", nullptr});
  EXPECT_EQ(Render(d),
            "error: imported file \"./\\x1b\" not found (looked for dir/\\x1b]0;t\\a.ryn)\n"
            "  --> dir\\x1b[31m/a.ryn:1:16\n"
            "   |\n"
            " 1 | a\\x1b]0;pwned\\a = \tb\n"
            "   |                    ^\n"
            "note: see \\x1b[2J\n"
            "  --> dir\\x1b[31m/a.ryn:1:1\n"
            "   |\n"
            " 1 | a\\x1b]0;pwned\\a = \tb\n"
            "   | ^\n"
            "\n");
}

// A diagnostic in a very long line shows a bounded window of it around the
// caret, marked where the line is cut.
TEST(Render, LongLinesShowAWindowAroundTheCaret) {
  std::string src(100000, 'a');
  src[50000] = 'X';
  src += "\n";
  std::string out = Render(At("a.ryn", src, 50000, 50001));
  EXPECT_LT(out.size(), 600u);
  size_t text = out.find(" 1 | ...");
  ASSERT_NE(text, std::string::npos) << out;
  size_t caretLine = out.find('\n', text) + 1;
  size_t x = out.find('X', text) - text;
  size_t caret = out.find('^', caretLine) - caretLine;
  EXPECT_EQ(x, caret);
  EXPECT_NE(out.find("...\n", text), std::string::npos);
  // Near the start of the line only the end is cut.
  out = Render(At("a.ryn", src, 3, 4));
  EXPECT_NE(out.find(" 1 | aaa"), std::string::npos);
  EXPECT_LT(out.size(), 600u);
}

// Past a cap the text form stops with a note of how many were left out;
// the count returned (and so the summary) still covers them all.
TEST(Render, ListStopsAfterTheCap) {
  std::vector<driver::ResolvedDiag> many;
  for (int i = 0; i < kMaxRenderedDiagnostics + 150; ++i) many.push_back(At("a.ryn", "abc\n", 0, 1));
  Capture out;
  EXPECT_EQ(renderResolvedList(out.file(), many, "a.ryn", ""), kMaxRenderedDiagnostics + 150);
  std::string text = out.Text();
  size_t headers = 0;
  for (size_t at = text.find("error: M"); at != std::string::npos; at = text.find("error: M", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, static_cast<size_t>(kMaxRenderedDiagnostics));
  EXPECT_TRUE(text.ends_with("note: 150 more diagnostics not shown\n\n")) << text.substr(text.size() - 100);

  // Those counted but not kept are among the ones not shown.
  Capture dropped;
  EXPECT_EQ(renderResolvedList(dropped.file(), many, "a.ryn", "", 4000), kMaxRenderedDiagnostics + 4150);
  text = dropped.Text();
  EXPECT_TRUE(text.ends_with("note: 4150 more diagnostics not shown\n\n")) << text.substr(text.size() - 100);
}

class ColorEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"NO_COLOR", "RYN_FORCE_COLOR", "CLICOLOR_FORCE", "TERM"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ColorEnv, Rules) {
  Capture pipe;  // not an open file
  EXPECT_FALSE(colorEnabled(pipe.file()));
  setenv("RYN_FORCE_COLOR", "1", 1);
  EXPECT_TRUE(colorEnabled(pipe.file()));
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colorEnabled(pipe.file()));
  unsetenv("NO_COLOR");
  setenv("RYN_FORCE_COLOR", "0", 1);
  EXPECT_FALSE(colorEnabled(pipe.file()));
  setenv("CLICOLOR_FORCE", "1", 1);
  EXPECT_TRUE(colorEnabled(pipe.file()));
  unsetenv("CLICOLOR_FORCE");
  std::FILE* devnull = std::fopen("/dev/null", "w");  // a character device
  EXPECT_TRUE(colorEnabled(devnull));
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(colorEnabled(devnull));
  std::fclose(devnull);
}

TEST_F(ColorEnv, ListFallsBackToEntrySourceAndSummaries) {
  driver::ResolvedDiag fileless;
  fileless.Message = "cannot lower";
  fileless.Span = {4, 6};
  fileless.Range = {{1, 1}, {1, 1}};
  fileless.LineMap = std::make_shared<token::LineMap>(token::NewLineMap(""));
  Capture out;
  EXPECT_EQ(renderResolvedList(out.file(), {fileless}, "main.ryn", "ab\ncdef\n"), 1);
  EXPECT_EQ(out.Text(),
            "error: cannot lower\n  --> main.ryn:1:1\n   |\n 1 | cdef\n   | ^^\n\n");

  const std::tuple<int, const char*, const char*> summaries[] = {
      {0, "p", "ok: p\n"},
      {1, "p", "error: aborting due to 1 previous error\n"},
      {2, "p", "error: aborting due to 2 previous errors\n"},
  };
  for (auto [count, path, want] : summaries) {
    Capture s;
    writeDiagSummary(s.file(), count, path);
    EXPECT_EQ(s.Text(), want);
  }
  setenv("RYN_FORCE_COLOR", "1", 1);
  Capture s;
  writeDiagSummary(s.file(), 0, "p");
  writeDiagSummary(s.file(), 3, "p");
  EXPECT_EQ(s.Text(),
            "\x1b[1m\x1b[32mok\x1b[0m: p\n"
            "\x1b[1m\x1b[31merror\x1b[0m: \x1b[1maborting due to 3 previous errors\x1b[0m\n");
}

}  // namespace
}  // namespace ryn::cmd
