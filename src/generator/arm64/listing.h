// The assembly listing: rendered from the very instruction records that make
// the object, so each line shows the text of the word the object holds, with
// a source map tying lines to the byte ranges of the source they came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "generator/arm64/inst.h"
#include "generator/arm64/module.h"

namespace ryn::generator::arm64 {

class ListingWriter {
 public:
  // Appends a line and counts it.
  void lineRaw(std::string_view text);
  void blank();
  // A line, and a hit when the span is not empty.
  void lineSpan(Span span, const std::string& file, std::string_view text);
  // One stream's records: referenced labels, comment lines, instructions
  // with their comments from column 41.
  void renderStream(const Stream& s, const std::string& file);

  std::string text;
  int64_t line = 0;
  std::vector<AsmSourceHit> hits;
};

// The bytes as a double-quoted literal: printable characters as they are,
// the quote and the backslash escaped, the usual control escapes, \x for
// other control bytes and bytes outside valid UTF-8, \u or \U for other
// characters that do not print.
std::string listingQuote(std::string_view bytes);

// The comment above a run-time data symbol; empty for others.
std::string_view dataNote(std::string_view symbol);

// A symbol as the assembler takes it: every "@" as "_at_".
std::string objectName(std::string_view text);

}  // namespace ryn::generator::arm64
