// Decoding of string, template and character literal text.
#include <gtest/gtest.h>

#include "parser/literal.h"
#include "test_util.h"

namespace ryn::parser {
namespace {

// An escape that is unknown, malformed or out of range keeps its backslash and text, so `\q` comes
// through unchanged. `\$` is decoded only when the flag of unquoteInner is true.
TEST(ParserLiteral, Strings) {
  EXPECT_EQ(unquoteString(R"("a\tb\x41\u{1F600}\q\$")"), "a\tbA\xF0\x9F\x98\x80\\q\\$");
  EXPECT_EQ(unquoteInner(R"(\$x)", true), "$x");
  // A lexeme without both quotes is returned whole. The row with `\0` gives its length, 5, because
  // a plain literal would end at the NUL.
  struct {
    std::string_view lexeme;
    std::string_view text;
  } cases[] = {
      {R"("\u{110000}")", R"(\u{110000})"},
      {R"("\u{D800}")", R"(\u{D800})"},
      {R"("\u{}")", R"(\u{})"},
      {R"("\u{1234567}")", R"(\u{1234567})"},
      {R"("\u{41")", R"(\u{41)"},
      {R"("\xZZ")", R"(\xZZ)"},
      {R"("\xff")", "\xff"},
      {R"("\"\\\n\r\0")", std::string_view("\"\\\n\r\0", 5)},
      {R"("a\")", "a\\"},       // a lone backslash at the end is kept
      {R"("unterminated)", R"("unterminated)"},
      {R"(")", R"(")"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lexeme);
    EXPECT_EQ(unquoteString(c.lexeme), c.text);
  }
}

TEST(ParserLiteral, Chars) {
  struct {
    std::string_view lexeme;
    int32_t value;
  } cases[] = {
      {R"('\n')", 10},      {"'\xC3\xA9'", 233}, {R"('\u{41}')", 65}, {R"('\u{41')", 117},
      {R"('\x41')", 65},    {R"('\x4')", 'x'},   {R"('\"')", 34},     {R"('\$')", 36},
      {R"('\'')", 39},      {R"('\\')", 92},     {R"('\0')", 0},      {"'a", 0},
      {"'\xFF'", 0xFFFD},   {"x'a'", 0},         {R"('\')", 92},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lexeme);
    EXPECT_EQ(unquoteChar(c.lexeme), c.value);
  }
}

TEST(ParserLiteral, Templates) {
  using testing::ParseExpr;
  // `\${` opens no hole, and a hole at the end still leaves an empty last chunk.
  EXPECT_EQ(ParseExpr(R"($"a\${b}\n${x}")").Tree,
            R"(TemplateLit{Chunks=["a${b}\n" ""] Holes=[Ident:x]})");
}

}  // namespace
}  // namespace ryn::parser
