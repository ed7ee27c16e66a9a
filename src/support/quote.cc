/*
 * Turns raw bytes into text fit to show, one UTF-8 rune at a time. Quote and EscapeUnprintable
 * share the loop in AppendEscaped and differ only in its two flags and the surrounding quotes. The
 * loop reads with DecodeRune, asks IsPrint whether the rune may stand as it is, and writes it with
 * AppendRune or as an escape. An invalid byte is consumed alone, so decoding picks up again at the
 * next byte.
 */
#include "support/quote.h"

#include <utf8proc.h>

namespace ryn::support {

// The width tells an error from a real U+FFFD in the text: the bytes EF BF BD give width 3, a bad
// byte gives width 1.
std::pair<char32_t, int> DecodeRune(std::string_view text) {
  constexpr char32_t kError = 0xFFFD;
  if (text.empty()) return {kError, 0};
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  int width;
  char32_t rune;
  char32_t min;
  // The lead byte fixes the width, its own payload bits and the smallest rune that needs that
  // width. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and
  // bytes above 0xF4 would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kError, 1};
  }
  if (static_cast<int>(text.size()) < width) return {kError, 1};
  for (int i = 1; i < width; i++) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {kError, 1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Well-formed bytes can still be wrong: E0 80 80 is an overlong zero, ED A0 80 the surrogate
  // U+D800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kError, 1};
  return {rune, width};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool IsPrint(char32_t rune) {
  // The space is in a separator category, which the switch leaves out, so it is let through here;
  // U+00A0 is not and gets escaped.
  if (rune == ' ') return true;
  if (rune > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first, padded with zeros: 0xE9 in 4 digits is "00e9".
  for (int i = digits - 1; i >= 0; i--) out += kHex[(v >> (4 * i)) & 0xF];
}
}  // namespace

namespace {

void AppendEscaped(std::string& out, std::string_view text, bool quoting, bool keepTabs) {
  while (!text.empty()) {
    auto byte = static_cast<unsigned char>(text[0]);
    // Plain ASCII skips decoding and the category lookup.
    if (byte >= 0x20 && byte < 0x7F && (!quoting || (byte != '"' && byte != '\\'))) {
      out += static_cast<char>(byte);
      text.remove_prefix(1);
      continue;
    }
    auto [rune, width] = DecodeRune(text);
    if (rune == 0xFFFD && width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(width);
    // This must come before the IsPrint test, since both characters are printable and would be
    // appended bare.
    if (quoting && (rune == '"' || rune == '\\')) {
      out += '\\';
      out += static_cast<char>(rune);
      continue;
    }
    if (IsPrint(rune) || (keepTabs && rune == '\t')) {
      AppendRune(out, rune);
      continue;
    }
    switch (rune) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune < ' ' || rune == 0x7F) {
          out += "\\x";
          AppendHex(out, rune, 2);
        } else if (rune < 0x10000) {
          out += "\\u";
          AppendHex(out, rune, 4);
        } else {
          out += "\\U";
          AppendHex(out, rune, 8);
        }
    }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, true, false);
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view text, bool keepTabs) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false, keepTabs);
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace ryn::support
