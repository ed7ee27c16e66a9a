// Decoding of string, template-chunk and character literal text. Decoding
// never reports: a malformed escape is copied through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ryn::parser {

// The decoded text of a string literal lexeme; a lexeme without both quotes
// (an unterminated literal) comes back unchanged.
std::string unquoteString(std::string_view lexeme);

// Decodes the escapes of a literal body. In template mode "\$" stands for "$".
std::string unquoteInner(std::string_view body, bool templateMode);

// The code point of a character literal lexeme such as 'a' or '\n'.
int32_t unquoteChar(std::string_view lexeme);

// Value and length of a "\xHH" escape at the start of `text`; (0, 0) when
// there is none.
std::pair<uint32_t, int> hexEscape(std::string_view text);

// Value and length of a "\u{H…}" escape at the start of `text`; (0, 0) when
// there is none or its value is no Unicode scalar.
std::pair<uint32_t, int> unicodeEscape(std::string_view text);

}  // namespace ryn::parser
