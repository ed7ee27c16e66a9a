// Texts that users see are formatted with a few printf-like verbs; these
// helpers give them their exact shapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ryn::support {

// A double-quoted, escaped copy of `text` (the "%q" verb): printable runes are
// kept, \a \b \f \n \r \t \v \\ \" escaped by name, other control bytes and
// invalid UTF-8 bytes as \xHH, other unprintable runes as \uHHHH or
// \UHHHHHHHH.
std::string Quote(std::string_view text);

// `text` with the escapes of Quote for everything unprintable, but without
// the quotes and with "\\" and '"' kept as they are: for user-controlled
// text written to a terminal, where a control byte could move the cursor,
// recolour or retitle it. A tab stays a tab when `keepTabs` is set.
std::string EscapeUnprintable(std::string_view text, bool keepTabs = false);

// True when the rune is printable: a letter, mark, number, punctuation or
// symbol, or the ASCII space.
bool IsPrint(char32_t rune);

// The "%v" form of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Decodes one UTF-8 rune at the start of `text`. Returns the rune and its
// width in bytes; an invalid or truncated sequence gives U+FFFD and width 1,
// an empty text gives U+FFFD and width 0.
std::pair<char32_t, int> DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of `rune` (U+FFFD for invalid runes).
void AppendRune(std::string& out, char32_t rune);

}  // namespace ryn::support
