/*
 * Records where each line starts, then answers position queries by binary search. Position and
 * LineText both go through LineIndex, and out-of-range offsets are clamped, so a query always
 * lands on some line.
 */
#include "token/line_map.h"

#include <algorithm>

namespace ryn::token {

LineMap NewLineMap(std::string_view text) {
  LineMap map;
  map.text_ = std::string(text);
  // Sources run to millions of bytes: find looks for newlines a word at a
  // time rather than a byte at a time.
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    map.line_starts_.push_back(static_cast<int64_t>(at) + 1);
  }
  return map;
}

namespace {

int64_t Clamp(int64_t offset, size_t size) {
  return std::clamp<int64_t>(offset, 0, static_cast<int64_t>(size));
}

}  // namespace

size_t LineMap::LineIndex(int64_t offset) const {
  int64_t clamped = Clamp(offset, text_.size());
  // The line is the one before the first start beyond the offset. For "ab\ncd" the starts are 0
  // and 3: offset 2, the newline, gives index 0, and offset 3 gives index 1. The leading 0 keeps
  // the subtraction from going below zero.
  auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), clamped);
  return static_cast<size_t>(after - line_starts_.begin()) - 1;
}

LineColumn LineMap::Position(int64_t offset) const {
  size_t index = LineIndex(offset);
  int64_t column = Clamp(offset, text_.size()) - line_starts_[index] + 1;
  return {static_cast<int64_t>(index) + 1, column};
}

LineRange LineMap::Range(Span span) const {
  LineColumn start = Position(span.Start);
  LineColumn end = Position(span.End);
  return {start.Line, start.Column, end.Line, end.Column};
}

std::string_view LineMap::LineText(int64_t offset) const {
  size_t index = LineIndex(offset);
  auto start = static_cast<size_t>(line_starts_[index]);
  // The next line's start less one is this line's newline, which is left out.
  size_t end = index + 1 < line_starts_.size() ? static_cast<size_t>(line_starts_[index + 1]) - 1
                                               : text_.size();
  return std::string_view(text_).substr(start, end - start);
}

}  // namespace ryn::token
