/*
 * Checks how byte offsets map to one-based lines and columns and to the text of a line, also for
 * offsets outside the text and for empty text.
 */
#include "token/line_map.h"

#include <gtest/gtest.h>

namespace ryn::token {
namespace {

TEST(LineMap, PositionsAndLineTexts) {
  LineMap map = NewLineMap("a\nbc\n");
  // The newlines at 1 and 4 start lines at 2 and 5, so the last line is empty.
  EXPECT_EQ(map.LineStarts(), (std::vector<int64_t>{0, 2, 5}));
  struct Case {
    int64_t offset;
    LineColumn want;
    std::string_view line;
  } cases[] = {
      {0, {1, 1}, "a"},  {1, {1, 2}, "a"},  // the newline belongs to the line it ends
      {2, {2, 1}, "bc"}, {4, {2, 3}, "bc"}, {5, {3, 1}, ""},
      {99, {3, 1}, ""},  {-3, {1, 1}, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map.Position(c.offset), c.want) << c.offset;
    EXPECT_EQ(map.LineText(c.offset), c.line) << c.offset;
  }
  EXPECT_EQ(map.Range(Span{1, 4}), (LineRange{1, 2, 2, 3}));
}

TEST(LineMap, EmptyTextAndNoTrailingNewline) {
  for (const LineMap& empty : {NewLineMap(""), LineMap()}) {
    EXPECT_EQ(empty.LineStarts(), (std::vector<int64_t>{0}));
    for (int64_t offset : {0, 1, 50}) {
      EXPECT_EQ(empty.Position(offset), (LineColumn{1, 1}));
      EXPECT_EQ(empty.LineText(offset), "");
    }
  }
  LineMap map = NewLineMap("x\r\n\nlast");
  EXPECT_EQ(map.LineText(0), "x\r");  // only "\n" ends a line
  EXPECT_EQ(map.LineText(3), "");
  // Offset 8 is the end of the text; the third line starts at 4, so the column is 8 - 4 + 1 = 5.
  EXPECT_EQ(map.Position(8), (LineColumn{3, 5}));
  EXPECT_EQ(map.LineText(8), "last");
}

TEST(LineMap, OwnsItsText) {
  std::string source = "one\ntwo";
  LineMap map = NewLineMap(source);
  source.assign(source.size(), '?');
  EXPECT_EQ(map.LineText(5), "two");
}

}  // namespace
}  // namespace ryn::token
