// The lexer turns one whole source text into all of its tokens, trivia
// included, so that the lexemes joined together give back the text exactly
// (for texts up to token::kMaxSourceSize bytes; a longer one is cut there
// with an error).
// It never stops early: offending text still becomes a token (Illegal, or the
// literal or comment being read) and the problem is recorded beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "token/token.h"

namespace ryn::lexer {

// One lexical error over the bytes concerned.
struct Diagnostic {
  token::Span Span;
  std::string Message;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Past this many errors the rest are only counted: a file of garbage would
// otherwise keep one record per byte, though a reader is shown 100. The
// lexer keeps at most this many, the parser as many with the lexer's
// included, and a compilation as many of every file and pass together.
inline constexpr size_t kMaxDiagnostics = 1000;

struct LexResult {
  // Every token in source order; the last one is always EOF.
  std::vector<token::Token> Tokens;
  // Errors in the order they were met, at most kMaxDiagnostics...
  std::vector<Diagnostic> Diagnostics;
  // ...and how many more there were.
  size_t DroppedDiagnostics = 0;
};

// Whether runs of spaces and tabs become Whitespace tokens. The parser reads
// none of them: skipped, they cost no token, and the other tokens and the
// errors are the same either way.
enum class Whitespace { Keep, Skip };

// Lexes the whole text. Tokens hold byte offsets into `text`.
LexResult Lex(std::string_view text, Whitespace whitespace = Whitespace::Keep);

// A trivia token other than a line end or whitespace (a comment, a ";"),
// with the number of significant tokens before it.
struct Aside {
  token::Token Token;
  size_t Before = 0;
};

// A significant token as the parser keeps it: 8 bytes with its line flag,
// where a token::Token and a flag beside it take 13. A large file has more
// tokens than syntax nodes, and every byte of the list is written once and
// read about once: its size is most of what it costs.
struct SigToken {
  // The longest length kept in place; a token this long or longer has its
  // end in SignificantResult::LongEnds.
  static constexpr uint16_t kLong = UINT16_MAX;

  uint32_t Start = 0;
  token::Kind Kind = token::Kind::Illegal;
  // 1 when a line end or ";" stands between this token and the one before.
  uint8_t LineBefore = 0;
  uint16_t Length = 0;
};
static_assert(sizeof(SigToken) == 8);

// The text as a parser reads it: the significant tokens only, each with a
// flag for a line end or ";" since the one before, and the comments and ";"
// beside them. Spared a pass over every token that sorts the trivia out.
struct SignificantResult {
  // The non-trivia tokens in source order; the last one is always EOF.
  std::vector<SigToken> Tokens;
  // The index and end offset of every token of SigToken::kLong bytes or
  // more, by index.
  std::vector<std::pair<size_t, uint32_t>> LongEnds;
  std::vector<Aside> Asides;  // in source order
  // One past the index of the last "shapeof" in Tokens, 0 when there is none.
  size_t ShapeofEnd = 0;
  // The same errors as Lex reports.
  std::vector<Diagnostic> Diagnostics;
  size_t DroppedDiagnostics = 0;

  // The offsets of token i.
  token::Span SpanOf(size_t i) const {
    const SigToken& t = Tokens[i];
    if (t.Length != SigToken::kLong) [[likely]] return token::Span{t.Start, int64_t{t.Start} + t.Length};
    return token::Span{t.Start, LongEnd(LongEnds, i)};
  }
  // The end of the long token i, looked up in `ends`. Pure: a reader that
  // wants only a token's kind leaves the look-up out.
  [[gnu::pure]] static int64_t LongEnd(const std::vector<std::pair<size_t, uint32_t>>& ends, size_t i);
};

// Lexes the whole text, whitespace skipped, into its significant tokens.
SignificantResult LexSignificant(std::string_view text);

}  // namespace ryn::lexer
