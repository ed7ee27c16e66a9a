/*
 * Writes a string as quoted JSON in one pass, taking ASCII byte by byte and everything else rune
 * by rune through DecodeRune. Valid runes are copied as they stand, apart from the two line
 * separators.
 */
#include "support/json.h"

#include "support/quote.h"

namespace ryn::support {

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(text.substr(i));
    // Width 1 marks a bad byte; a U+FFFD really present in the text takes three bytes and is
    // copied.
    if (rune == 0xFFFD && width == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += text.substr(i, static_cast<size_t>(width));
    }
    i += static_cast<size_t>(width);
  }
  out += '"';
}

}  // namespace ryn::support
