#include "lexer/lexer.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "support/quote.h"

namespace ryn::lexer {

using token::Kind;
using token::Span;
using token::Token;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What each byte may be, one table read per byte: names are most of the
// text, and a chain of range tests per byte costs more than the read.
enum : uint8_t {
  kIdentStart = 1,
  kIdentContinue = 2,
  kDigit = 4,
  kHexDigit = 8,
};

constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; c++) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    bool start = letter || c == '_' || c == '$' || c == '@';
    uint8_t bits = 0;
    if (start) bits |= kIdentStart | kIdentContinue;
    if (digit) bits |= kDigit | kIdentContinue | kHexDigit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHexDigit;
    table[c] = bits;
  }
  return table;
}();

// The kinds of the bytes that are a token alone whatever follows them;
// Illegal for every other byte.
constexpr auto kSingleByteKinds = [] {
  std::array<Kind, 256> table{};
  for (Kind& kind : table) kind = Kind::Illegal;
  table['('] = Kind::LParen;
  table[')'] = Kind::RParen;
  table['{'] = Kind::LBrace;
  table['}'] = Kind::RBrace;
  table['['] = Kind::LBracket;
  table[']'] = Kind::RBracket;
  table[','] = Kind::Comma;
  table[';'] = Kind::Semicolon;
  table['?'] = Kind::Question;
  return table;
}();

// For each first byte, bit n set when some reserved word of n bytes starts
// with it: most names of 2 to 9 bytes are told from every reserved word by
// this alone, without the lookup.
constexpr auto kKeywordLengths = [] {
  std::array<uint16_t, 256> table{};
  auto add = [&](std::string_view spelling, token::Class cls) {
    if (cls == token::Class::Keyword) {
      table[static_cast<unsigned char>(spelling[0])] |= static_cast<uint16_t>(1u << spelling.size());
    }
  };
#define RYN_LEXER_KEYWORD(name, spelling, class) add(spelling, token::Class::class);
  RYN_TOKEN_KINDS(RYN_LEXER_KEYWORD)
#undef RYN_LEXER_KEYWORD
  return table;
}();

// `c` is a byte or -1 (past the end), which no class holds.
bool Is(int c, uint8_t bits) { return c >= 0 && (kByteClass[c] & bits) != 0; }
bool IsDigit(int c) { return Is(c, kDigit); }
bool IsHexDigit(int c) { return Is(c, kHexDigit); }
bool IsAsciiIdentStart(int c) { return Is(c, kIdentStart); }
bool IsAsciiIdentContinue(int c) { return Is(c, kIdentContinue); }

// Letters and letter numbers may start a name; above ASCII nothing else may.
bool IsIdentStart(char32_t rune) {
  if (rune < 0x80) return IsAsciiIdentStart(static_cast<int>(rune));
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

// Later code points may also be digits, combining marks, connector
// punctuation and the zero-width (non-)joiners.
bool IsIdentContinue(char32_t rune) {
  if (rune < 0x80) return IsAsciiIdentContinue(static_cast<int>(rune));
  if (rune == 0x200C || rune == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// Whether the text between the quotes of a char literal denotes one code
// point: a single (possibly undecodable) code point, a simple escape, \xHH or
// \u{H..HHHHHH}.
bool CharLiteralIsSingle(std::string_view body) {
  if (body.empty()) return false;
  if (body[0] != '\\') {
    return static_cast<size_t>(support::DecodeRune(body).second) == body.size();
  }
  if (body.size() == 2) return true;
  if (body.size() == 4 && body[1] == 'x') return IsHexDigit(body[2]) && IsHexDigit(body[3]);
  if (body.size() >= 5 && body.size() <= 10 && body[1] == 'u' && body[2] == '{' &&
      body.back() == '}') {
    for (size_t i = 3; i + 1 < body.size(); i++) {
      if (!IsHexDigit(body[i])) return false;
    }
    return true;
  }
  return false;
}

class Lexer {
 public:
  Lexer(std::string_view text, Whitespace whitespace)
      : text_(text.substr(0, token::kMaxSourceSize)),
        size_(static_cast<int64_t>(text_.size())),
        keepWhitespace_(whitespace == Whitespace::Keep) {
    if (text.size() > text_.size()) {
      // Offsets past this do not fit a token; the rest is not read.
      Report(size_, static_cast<int64_t>(text.size()),
             "source text longer than " + std::to_string(token::kMaxSourceSize) +
                 " bytes; the rest is not read");
    }
  }

  LexResult Run() {
    // Every token but the last takes at least one byte, so the text's length
    // bounds the count: with spaces between operands code comes close to it,
    // and a list that grows is copied whole each time. Pages the list never
    // reaches are never touched.
    result_.Tokens.reserve(text_.size() + 1);
    const char* text = text_.data();
    while (true) {
      if (!keepWhitespace_ && pos_ < size_ && (text[pos_] == ' ' || text[pos_] == '\t')) {
        pos_ = SkipBlanks(pos_ + 1);
      }
      Token token = Next();
      result_.Tokens.push_back(token);
      if (token.Kind == Kind::EOF_) break;
    }
    return std::move(result_);
  }

  SignificantResult RunSignificant() {
    SignificantResult out;
    // Reserved to the same bound as Run's list, for the same reason.
    out.Tokens.reserve(text_.size() + 1);
    uint8_t line = 0;
    const char* text = text_.data();
    while (true) {
      // Blanks and line ends are most of what stands between tokens: they
      // are passed here without making a token of each line end.
      int64_t p = pos_;
      while (p < size_) {
        auto c = static_cast<unsigned char>(text[p]);
        // Most often the next token starts here, or after a single space:
        // both are told by one compare.
        if (c > ' ') break;
        if (c == '\n') {
          line = 1;
          p++;
        } else if (c == ' ' || c == '\t') {
          if (p + 1 < size_ && static_cast<unsigned char>(text[p + 1]) > ' ') {
            p++;
            break;
          }
          p = SkipBlanks(p + 1);
        } else {
          break;
        }
      }
      pos_ = p;
      Token token = Next();
      if (!token::IsTrivia(token.Kind)) {
        uint32_t length = token.End - token.Start;
        if (length >= SigToken::kLong) [[unlikely]] {
          out.LongEnds.emplace_back(out.Tokens.size(), token.End);
          length = SigToken::kLong;
        }
        out.Tokens.push_back(SigToken{token.Start, token.Kind, line, static_cast<uint16_t>(length)});
        line = 0;
        if (token.Kind == Kind::Shapeof) out.ShapeofEnd = out.Tokens.size();
        if (token.Kind == Kind::EOF_) break;
        continue;
      }
      if (token.Kind == Kind::Newline) {
        line = 1;
        continue;
      }
      if (token.Kind == Kind::Whitespace) continue;
      if (token.Kind == Kind::Semicolon) line = 1;
      out.Asides.push_back(Aside{token, out.Tokens.size()});
    }
    out.Diagnostics = std::move(result_.Diagnostics);
    out.DroppedDiagnostics = result_.DroppedDiagnostics;
    return out;
  }

 private:
  // The byte at `i`, or -1 past the end.
  int At(int64_t i) const { return i < size_ ? static_cast<unsigned char>(text_[i]) : -1; }

  Token Make(Kind kind, int64_t start) const {
    return Token{kind, static_cast<uint32_t>(start), static_cast<uint32_t>(pos_)};
  }
  Token Advance(Kind kind, int64_t start, int64_t width) {
    pos_ = start + width;
    return Make(kind, start);
  }
  void Report(int64_t start, int64_t end, std::string message) {
    if (result_.Diagnostics.size() >= kMaxDiagnostics) {
      ++result_.DroppedDiagnostics;
      return;
    }
    result_.Diagnostics.push_back(Diagnostic{Span{start, end}, std::move(message)});
  }
  std::pair<char32_t, int> Decode(int64_t at) const {
    return support::DecodeRune(text_.substr(at));
  }

  // Inlined into both token loops: called once per token, and a call costs
  // about as much as the work of a short token. The loop has passed the
  // blanks before the token unless they are kept as a token.
  [[gnu::always_inline]] inline Token Next();
  // Inlined into Next: names are most tokens.
  // `width` is the byte width of its first code point, already read.
  [[gnu::always_inline]] inline Token Identifier(int64_t start, int width);
  Token Number(int64_t start);
  Token Quoted(int64_t start, char quote);
  Token Label(int64_t start);
  Token BlockComment(int64_t start);
  Token TemplatePiece(int64_t start, Kind ending, Kind hole);
  // Inlined into Next: operators are the commonest tokens after names.
  [[gnu::always_inline]] inline Token Operator(int64_t start, int c);

  // Reads code points that may continue a name from pos_.
  void SkipIdentContinue();
  // The offset of the first byte from `p` on that is neither a space nor a
  // tab, or the text's end.
  int64_t SkipBlanks(int64_t p) const;

  std::string_view text_;
  int64_t size_;
  bool keepWhitespace_;
  int64_t pos_ = 0;
  // One counter per open template interpolation: the "{" opened inside it and
  // not yet closed.
  std::vector<int64_t> interpolations_;
  LexResult result_;
};

// Indentation comes in runs of spaces: they are read eight at a time.
inline int64_t Lexer::SkipBlanks(int64_t p) const {
  constexpr uint64_t kSpaces = 0x2020202020202020u;
  const char* text = text_.data();
  while (p + 8 <= size_) {
    uint64_t word;
    std::memcpy(&word, text + p, 8);
    uint64_t other = word ^ kSpaces;  // a byte not zero is not a space
    if (other == 0) {
      p += 8;
      continue;
    }
    p += __builtin_ctzll(other) >> 3;  // the first byte in memory is the lowest
    if (text[p] != '\t') return p;
    p++;
  }
  while (p < size_ && (text[p] == ' ' || text[p] == '\t')) p++;
  return p;
}

inline Token Lexer::Next() {
  int64_t p = pos_;
  if (p >= size_) return Make(Kind::EOF_, p);
  int c = At(p);
  if (!interpolations_.empty()) {
    if (c == '{') {
      interpolations_.back()++;
      return Advance(Kind::LBrace, p, 1);
    }
    if (c == '}') {
      if (interpolations_.back() > 0) {
        interpolations_.back()--;
        return Advance(Kind::RBrace, p, 1);
      }
      pos_ = p + 1;
      return TemplatePiece(p, Kind::TemplateTail, Kind::TemplateMiddle);
    }
  }
  // Names are the most common tokens: they are told first. "$" may start a
  // name as well as a template.
  // c is a byte here: the table is read without the test for the end.
  if ((kByteClass[c] & kIdentStart) != 0) {
    if (c != '$' || At(p + 1) != '"') return Identifier(p, 1);
    pos_ = p + 2;
    return TemplatePiece(p, Kind::TemplateFull, Kind::TemplateHead);
  }
  if (c == ' ' || c == '\t') {
    int64_t i = p + 1;
    while (At(i) == ' ' || At(i) == '\t') i++;
    return Advance(Kind::Whitespace, p, i - p);
  }
  if (c == '\n') return Advance(Kind::Newline, p, 1);
  if (c >= 0x80) {
    auto [rune, width] = Decode(p);
    if (rune != kReplacement && IsIdentStart(rune)) return Identifier(p, width);
    Report(p, p + width, "unexpected character");
    return Advance(Kind::Illegal, p, width);
  }
  if ((kByteClass[c] & kDigit) != 0) return Number(p);
  // Brackets and separators are tokens of one byte whatever follows.
  if (Kind single = kSingleByteKinds[c]; single != Kind::Illegal) return Advance(single, p, 1);
  switch (c) {
    case '#':
      return Label(p);
    case '"':
      return Quoted(p, '"');
    case '\'':
      return Quoted(p, '\'');
    case '/':
      switch (At(p + 1)) {
        case '*':
          return BlockComment(p);
        case '/': {
          Kind kind = At(p + 2) == '/' ? Kind::DocComment : Kind::LineComment;
          size_t newline = text_.find('\n', p);
          int64_t end = newline == std::string_view::npos ? size_ : static_cast<int64_t>(newline);
          return Advance(kind, p, end - p);
        }
        case '=':
          return Advance(Kind::SlashAssign, p, 2);
        default:
          return Advance(Kind::Slash, p, 1);
      }
    default:
      return Operator(p, c);
  }
}

void Lexer::SkipIdentContinue() {
  // The position is kept in a local: a store to pos_ per byte would have to
  // be redone after every byte read, which may alias it.
  int64_t p = pos_;
  const char* text = text_.data();
  while (p < size_) {
    auto c = static_cast<unsigned char>(text[p]);
    if ((kByteClass[c] & kIdentContinue) != 0) {
      p++;
      continue;
    }
    if (c < 0x80) break;
    auto [rune, width] = Decode(p);
    if ((rune == kReplacement && width == 1) || !IsIdentContinue(rune)) break;
    p += width;
  }
  pos_ = p;
}

// The caller has checked that the first code point may start a name.
inline Token Lexer::Identifier(int64_t start, int width) {
  // Most names are ASCII letters and digits only: they are read here, and
  // the first byte above ASCII, if any, is left to the general reading.
  int64_t p = start + width;
  const char* text = text_.data();
  while (p < size_ && (kByteClass[static_cast<unsigned char>(text[p])] & kIdentContinue) != 0) p++;
  pos_ = p;
  if (p < size_ && static_cast<unsigned char>(text[p]) >= 0x80) SkipIdentContinue();
  // Every reserved word is 2 to 9 bytes long; most one-letter names and
  // long names need no lookup.
  int64_t length = pos_ - start;
  if (length < 2 || length > 9) return Make(Kind::Ident, start);
  if ((kKeywordLengths[static_cast<unsigned char>(text[start])] >> length & 1) == 0) {
    return Make(Kind::Ident, start);
  }
  return Make(token::KeywordKind(text_.substr(start, length)), start);
}

// 0b/0o/0x followed by hex digits and "_" (the base is checked when the value
// is read), or decimal digits with an optional fraction. No exponent, no
// suffix: "1e3" is an Int then an Ident, and "1..5" keeps its DotDot.
Token Lexer::Number(int64_t start) {
  int64_t i = start;
  int next = At(start + 1);
  if (At(start) == '0' && (next == 'b' || next == 'B' || next == 'o' || next == 'O' ||
                           next == 'x' || next == 'X')) {
    i += 2;
    while (IsHexDigit(At(i)) || At(i) == '_') i++;
    return Advance(Kind::Int, start, i - start);
  }
  while (IsDigit(At(i)) || At(i) == '_') i++;
  if (At(i) == '.' && IsDigit(At(i + 1))) {
    i++;
    while (IsDigit(At(i)) || At(i) == '_') i++;
    return Advance(Kind::Float, start, i - start);
  }
  return Advance(Kind::Int, start, i - start);
}

// A string or char literal. A backslash always takes the next byte with it, a
// newline among them; escapes are decoded by the parser.
Token Lexer::Quoted(int64_t start, char quote) {
  Kind kind = quote == '"' ? Kind::String : Kind::Char;
  int64_t i = start + 1;
  while (true) {
    int c = At(i);
    if (c == -1 || c == '\n') {
      pos_ = i;
      Report(start, i,
             kind == Kind::String ? "unterminated string literal" : "unterminated char literal");
      return Make(kind, start);
    }
    if (c == '\\' && i + 1 < size_) {
      i += 2;
      continue;
    }
    i++;
    if (c == quote) break;
  }
  pos_ = i;
  if (kind == Kind::Char && !CharLiteralIsSingle(text_.substr(start + 1, i - start - 2))) {
    Report(start, i,
           "char literal holds exactly one codepoint; strings use double quotes (\"\xE2\x80\xA6\")");
  }
  return Make(kind, start);
}

Token Lexer::Label(int64_t start) {
  pos_ = start + 1;
  SkipIdentContinue();
  if (pos_ == start + 1) Report(start, pos_, "`#` must be followed by a label name");
  return Make(Kind::Label, start);
}

// Comments do not nest: the first "*/" after the opening pair ends it.
Token Lexer::BlockComment(int64_t start) {
  size_t close = text_.find("*/", start + 2);
  if (close == std::string_view::npos) {
    pos_ = size_;
    Report(start, pos_, "unterminated block comment");
  } else {
    pos_ = static_cast<int64_t>(close) + 2;
  }
  return Make(Kind::BlockComment, start);
}

// One piece of a template literal, from `start` (the "$" of `$"` or the "}"
// closing an interpolation) to the closing quote (`ending`) or to the next
// "${" (`hole`). Only a template's first piece opens a new interpolation
// entry; a middle piece keeps the entry of the interpolation it continues,
// and a tail removes it.
Token Lexer::TemplatePiece(int64_t start, Kind ending, Kind hole) {
  int64_t i = pos_;
  while (true) {
    int c = At(i);
    if (c == -1 || c == '\n') {
      if (ending == Kind::TemplateTail && !interpolations_.empty()) interpolations_.pop_back();
      pos_ = i;
      Report(start, i, "unterminated `$\"\xE2\x80\xA6\"` template literal");
      return Make(ending, start);
    }
    if (c == '\\' && i + 1 < size_) {
      i += 2;
      continue;
    }
    if (c == '"') {
      if (ending == Kind::TemplateTail && !interpolations_.empty()) interpolations_.pop_back();
      pos_ = i + 1;
      return Make(ending, start);
    }
    if (c == '$' && At(i + 1) == '{') {
      if (hole == Kind::TemplateHead) interpolations_.push_back(0);
      pos_ = i + 2;
      return Make(hole, start);
    }
    i++;
  }
}

// Punctuation and operators by longest match.
inline Token Lexer::Operator(int64_t p, int c) {
  int next = At(p + 1);
  auto one_or_assign = [&](Kind alone, Kind with_assign) {
    return next == '=' ? Advance(with_assign, p, 2) : Advance(alone, p, 1);
  };
  switch (c) {
    case '!':
      return one_or_assign(Kind::Bang, Kind::NotEq);
    case '&':
      if (next == '&') return Advance(Kind::AmpAmp, p, 2);
      return one_or_assign(Kind::Amp, Kind::AmpAssign);
    case '|':
      if (next == '|') return Advance(Kind::PipePipe, p, 2);
      return one_or_assign(Kind::Pipe, Kind::PipeAssign);
    case '=':
      if (next == '>') return Advance(Kind::FatArrow, p, 2);
      return one_or_assign(Kind::Assign, Kind::Eq);
    case '<':
      if (next == '<') {
        return At(p + 2) == '=' ? Advance(Kind::ShlAssign, p, 3) : Advance(Kind::Shl, p, 2);
      }
      return one_or_assign(Kind::Lt, Kind::LtEq);
    case '>':
      if (next == '>') {
        return At(p + 2) == '=' ? Advance(Kind::ShrAssign, p, 3) : Advance(Kind::Shr, p, 2);
      }
      return one_or_assign(Kind::Gt, Kind::GtEq);
    case '.':
      if (next == '.') {
        return At(p + 2) == '.' ? Advance(Kind::DotDotDot, p, 3) : Advance(Kind::DotDot, p, 2);
      }
      return Advance(Kind::Dot, p, 1);
    case ':':
      return next == '<' ? Advance(Kind::ColonLt, p, 2) : Advance(Kind::Colon, p, 1);
    case '+':
      return one_or_assign(Kind::Plus, Kind::PlusAssign);
    case '-':
      return one_or_assign(Kind::Minus, Kind::MinusAssign);
    case '*':
      return one_or_assign(Kind::Star, Kind::StarAssign);
    case '%':
      return one_or_assign(Kind::Percent, Kind::PercentAssign);
    case '^':
      return one_or_assign(Kind::Caret, Kind::CaretAssign);
    case '(':
      return Advance(Kind::LParen, p, 1);
    case ')':
      return Advance(Kind::RParen, p, 1);
    case '{':
      return Advance(Kind::LBrace, p, 1);
    case '}':
      return Advance(Kind::RBrace, p, 1);
    case '[':
      return Advance(Kind::LBracket, p, 1);
    case ']':
      return Advance(Kind::RBracket, p, 1);
    case ',':
      return Advance(Kind::Comma, p, 1);
    case ';':
      return Advance(Kind::Semicolon, p, 1);
    case '?':
      return Advance(Kind::Question, p, 1);
    default:
      Report(p, p + 1, "unexpected character");
      return Advance(Kind::Illegal, p, 1);
  }
}

}  // namespace

int64_t SignificantResult::LongEnd(const std::vector<std::pair<size_t, uint32_t>>& ends, size_t i) {
  auto at = std::lower_bound(ends.begin(), ends.end(), i,
                             [](const std::pair<size_t, uint32_t>& e, size_t want) { return e.first < want; });
  return at->second;
}

LexResult Lex(std::string_view text, Whitespace whitespace) { return Lexer(text, whitespace).Run(); }

SignificantResult LexSignificant(std::string_view text) { return Lexer(text, Whitespace::Skip).RunSignificant(); }

}  // namespace ryn::lexer
