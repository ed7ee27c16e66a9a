/*
 * Turns the source spelling of string and character literals into the values they denote. The
 * string path strips the quotes and walks the body once, copying plain bytes and replacing
 * escapes; the character path yields one number instead. Both hand hex and Unicode escapes to the
 * same two helpers, whose length of 0 means no valid escape, so callers must test the length and
 * not the value, since "\x00" validly gives 0.
 */
#include "parser/literal.h"

#include "support/quote.h"

namespace ryn::parser {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::pair<uint32_t, int> hexEscape(std::string_view text) {
  if (text.size() < 4 || text[0] != '\\' || text[1] != 'x') return {0, 0};
  int hi = hexDigit(text[2]);
  int lo = hexDigit(text[3]);
  if (hi < 0 || lo < 0) return {0, 0};
  // For "\x4A" this is 4 * 16 + 10 = 74, with all four bytes consumed.
  return {static_cast<uint32_t>(hi * 16 + lo), 4};
}

std::pair<uint32_t, int> unicodeEscape(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 3) != "\\u{") return {0, 0};
  uint32_t value = 0;
  size_t i = 3;
  int digits = 0;
  for (; i < text.size() && text[i] != '}'; ++i) {
    int d = hexDigit(text[i]);
    // A seventh digit is refused, leading zeros included, so value stays within 24 bits and cannot
    // overflow.
    if (d < 0 || digits == 6) return {0, 0};
    value = value * 16 + static_cast<uint32_t>(d);
    ++digits;
  }
  if (i >= text.size() || digits == 0) return {0, 0};
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, static_cast<int>(i + 1)};
}

std::string unquoteInner(std::string_view body, bool templateMode) {
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    // A backslash that ends the body has no partner and is copied as it stands; this test also
    // keeps body[i + 1] in range.
    if (c != '\\' || i + 1 == body.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = body[i + 1];
    switch (e) {
      case '"': out.push_back('"'); i += 2; break;
      case '\\': out.push_back('\\'); i += 2; break;
      case 'n': out.push_back('\n'); i += 2; break;
      case 'r': out.push_back('\r'); i += 2; break;
      case 't': out.push_back('\t'); i += 2; break;
      case '0': out.push_back('\0'); i += 2; break;
      case '$':
        if (templateMode) {
          out.push_back('$');
        } else {
          out += "\\$";
        }
        i += 2;
        break;
      case 'x': {
        auto [value, length] = hexEscape(body.substr(i));
        if (length > 0) {
          out.push_back(static_cast<char>(value));  // one raw byte, not UTF-8
          i += length;
        } else {
          // Only these two bytes are consumed, so what follows is read as ordinary body text and
          // may itself hold escapes.
          out += "\\x";
          i += 2;
        }
        break;
      }
      case 'u': {
        auto [value, length] = unicodeEscape(body.substr(i));
        if (length > 0) {
          support::AppendRune(out, value);
          i += length;
        } else {
          out += "\\u";
          i += 2;
        }
        break;
      }
      default:
        out.push_back('\\');
        out.push_back(e);
        i += 2;
        break;
    }
  }
  return out;
}

std::string unquoteString(std::string_view lexeme) {
  // The size test rejects a lone quote, which is both front and back and would make size() - 2
  // wrap around.
  if (lexeme.size() >= 2 && lexeme.front() == '"' && lexeme.back() == '"') {
    return unquoteInner(lexeme.substr(1, lexeme.size() - 2), false);
  }
  return std::string(lexeme);
}

int32_t unquoteChar(std::string_view lexeme) {
  if (lexeme.size() < 3 || lexeme.front() != '\'') return 0;
  std::string_view body = lexeme.substr(1, lexeme.size() - 2);
  if (body.front() != '\\' || body.size() == 1) {
    return static_cast<int32_t>(support::DecodeRune(body).first);
  }
  switch (body[1]) {
    case '\'': return 39;
    case '\\': return 92;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case '0': return 0;
    case 'x': {
      auto [value, length] = hexEscape(body);
      // The escape must fill the whole body: '\x41' gives 65, while '\x412' falls back to the
      // letter x.
      if (length > 0 && static_cast<size_t>(length) == body.size()) return static_cast<int32_t>(value);
      return 'x';
    }
    case 'u': {
      auto [value, length] = unicodeEscape(body);
      if (length > 0 && static_cast<size_t>(length) == body.size()) return static_cast<int32_t>(value);
      return 'u';
    }
    default:
      // The cast keeps bytes from 0x80 up from turning negative where char is signed.
      return static_cast<unsigned char>(body[1]);
  }
}

}  // namespace ryn::parser
