// Byte offsets into a source text turned into 1-based lines and byte columns,
// for messages that point at source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "token/token.h"

namespace ryn::token {

struct LineColumn {
  int64_t Line = 1;
  int64_t Column = 1;
  friend bool operator==(const LineColumn&, const LineColumn&) = default;
};

struct LineRange {
  int64_t StartLine = 1;
  int64_t StartColumn = 1;
  int64_t EndLine = 1;
  int64_t EndColumn = 1;
  friend bool operator==(const LineRange&, const LineRange&) = default;
};

// The line starts of one source text. Only "\n" ends a line; a text that ends
// with "\n" has a last, empty line. Immutable once built.
class LineMap {
 public:
  // The source text (copied) and its line-start offsets, the first one 0.
  const std::string& Text() const { return text_; }
  const std::vector<int64_t>& LineStarts() const { return line_starts_; }

  // The 1-based line and byte column of `offset`, which is clamped into the
  // text; a "\n" belongs to the line it ends.
  LineColumn Position(int64_t offset) const;
  // Position of the span's Start, then of its End.
  LineRange Range(Span span) const;
  // The line holding `offset`, without its "\n".
  std::string_view LineText(int64_t offset) const;

 private:
  friend LineMap NewLineMap(std::string_view text);
  // Index into line_starts_ of the line holding the clamped offset.
  size_t LineIndex(int64_t offset) const;

  std::string text_;
  std::vector<int64_t> line_starts_ = {0};
};

LineMap NewLineMap(std::string_view text);

}  // namespace ryn::token
