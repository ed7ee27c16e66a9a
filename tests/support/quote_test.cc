/*
 * Checks that Quote writes a string as a double-quoted literal with escapes where needed, and that
 * FormatList brackets its items.
 */
#include "support/quote.h"

#include <gtest/gtest.h>

namespace ryn::support {
namespace {

TEST(Quote, EscapesLikeStrconv) {
  struct Case {
    // A std::string, unlike a C string, keeps the input that starts with a NUL byte whole.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"héllo ☺", "\"héllo ☺\""},
      {"\u00a0", R"("\u00a0")"},    // no-break space is not printable
      {"\u200b", R"("\u200b")"},    // format character
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatList, SpaceSeparatedInBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
}

}  // namespace
}  // namespace ryn::support
