// The vocabulary shared by the lexer, the parser and every later stage: token
// kinds, spans of byte offsets, tokens and integer-literal values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace ryn::token {

// The token kinds, each with its fixed spelling ("" when the text varies) and
// its class. Their numbers are fixed: later stages store them in syntax nodes
// and print their names. The count, the trivia test and the keyword lookup
// are all derived from this list.
#define RYN_TOKEN_KINDS(X)           \
  X(Illegal, "", Special)            \
  X(EOF_, "", Special)               \
  X(Ident, "", Literal)              \
  X(Int, "", Literal)                \
  X(Float, "", Literal)              \
  X(String, "", Literal)             \
  X(Char, "", Literal)               \
  X(Label, "", Literal)              \
  X(TemplateFull, "", Literal)       \
  X(TemplateHead, "", Literal)       \
  X(TemplateMiddle, "", Literal)     \
  X(TemplateTail, "", Literal)       \
  X(Whitespace, "", Trivia)          \
  X(Newline, "", Trivia)             \
  X(LineComment, "", Trivia)         \
  X(BlockComment, "", Trivia)        \
  X(DocComment, "", Trivia)          \
  X(Con, "con", Keyword)             \
  X(Mut, "mut", Keyword)             \
  X(Fn, "fn", Keyword)               \
  X(Return, "return", Keyword)       \
  X(If, "if", Keyword)               \
  X(Else, "else", Keyword)           \
  X(For, "for", Keyword)             \
  X(In, "in", Keyword)               \
  X(Break, "break", Keyword)         \
  X(Continue, "continue", Keyword)   \
  X(Switch, "switch", Keyword)       \
  X(Struct, "struct", Keyword)       \
  X(Enum, "enum", Keyword)           \
  X(Interface, "interface", Keyword) \
  X(Type, "type", Keyword)           \
  X(Import, "import", Keyword)       \
  X(Export, "export", Keyword)       \
  X(Pub, "pub", Keyword)             \
  X(From, "from", Keyword)           \
  X(Defer, "defer", Keyword)         \
  X(Catch, "catch", Keyword)         \
  X(Try, "try", Keyword)             \
  X(Recover, "recover", Keyword)     \
  X(Known, "known", Keyword)         \
  X(True, "true", Keyword)           \
  X(False, "false", Keyword)         \
  X(CFn, "c_fn", Keyword)            \
  X(CStruct, "c_struct", Keyword)    \
  X(CEnum, "c_enum", Keyword)        \
  X(CUnion, "c_union", Keyword)      \
  X(CInclude, "c_include", Keyword)  \
  X(CPtr, "c_ptr", Keyword)          \
  X(Panic, "panic", Keyword)         \
  X(Typeof, "typeof", Keyword)       \
  X(Sizeof, "sizeof", Keyword)       \
  X(Alignof, "alignof", Keyword)     \
  X(Shapeof, "shapeof", Keyword)     \
  X(Error, "error", Keyword)         \
  X(LParen, "(", Punct)              \
  X(RParen, ")", Punct)              \
  X(LBrace, "{", Punct)              \
  X(RBrace, "}", Punct)              \
  X(LBracket, "[", Punct)            \
  X(RBracket, "]", Punct)            \
  X(Comma, ",", Punct)               \
  X(Dot, ".", Punct)                 \
  X(Colon, ":", Punct)               \
  X(Semicolon, ";", Trivia)          \
  X(Plus, "+", Punct)                \
  X(Minus, "-", Punct)               \
  X(Star, "*", Punct)                \
  X(Slash, "/", Punct)               \
  X(Percent, "%", Punct)             \
  X(Assign, "=", Punct)              \
  X(Eq, "==", Punct)                 \
  X(NotEq, "!=", Punct)              \
  X(Lt, "<", Punct)                  \
  X(Gt, ">", Punct)                  \
  X(LtEq, "<=", Punct)               \
  X(GtEq, ">=", Punct)               \
  X(Question, "?", Punct)            \
  X(Bang, "!", Punct)                \
  X(Pipe, "|", Punct)                \
  X(Amp, "&", Punct)                 \
  X(Caret, "^", Punct)               \
  X(Shl, "<<", Punct)                \
  X(Shr, ">>", Punct)                \
  X(AmpAmp, "&&", Punct)             \
  X(PipePipe, "||", Punct)           \
  X(FatArrow, "=>", Punct)           \
  X(PlusAssign, "+=", Punct)         \
  X(MinusAssign, "-=", Punct)        \
  X(StarAssign, "*=", Punct)         \
  X(SlashAssign, "/=", Punct)        \
  X(PercentAssign, "%=", Punct)      \
  X(AmpAssign, "&=", Punct)          \
  X(PipeAssign, "|=", Punct)         \
  X(CaretAssign, "^=", Punct)        \
  X(ShlAssign, "<<=", Punct)         \
  X(ShrAssign, ">>=", Punct)         \
  X(DotDot, "..", Punct)             \
  X(DotDotDot, "...", Punct)         \
  X(ColonLt, ":<", Punct)

// A token kind. EOF_ carries a trailing underscore only because EOF is a C
// macro; its printed name is "EOF".
enum class Kind : uint8_t {
#define RYN_TOKEN_ENUM(name, spelling, class) name,
  RYN_TOKEN_KINDS(RYN_TOKEN_ENUM)
#undef RYN_TOKEN_ENUM
};

inline constexpr int kKindCount = 0
#define RYN_TOKEN_COUNT(name, spelling, class) +1
    RYN_TOKEN_KINDS(RYN_TOKEN_COUNT)
#undef RYN_TOKEN_COUNT
    ;

// What a kind is: a reserved word, an operator or bracket, text the parser
// skips, a token whose text varies, or Illegal and EOF.
enum class Class : uint8_t { Keyword, Punct, Trivia, Literal, Special };

namespace detail {
inline constexpr Class kKindClasses[] = {
#define RYN_TOKEN_CLASS(name, spelling, class) Class::class,
    RYN_TOKEN_KINDS(RYN_TOKEN_CLASS)
#undef RYN_TOKEN_CLASS
};
}  // namespace detail

// The class of a kind; Special outside the kinds. Inline: the parser asks it
// of every token it steps over.
inline Class ClassOf(Kind kind) {
  auto i = static_cast<uint64_t>(kind);
  return i < static_cast<uint64_t>(kKindCount) ? detail::kKindClasses[i] : Class::Special;
}

// True for whitespace, newlines, comments and ";": the parser's cursor skips them.
inline bool IsTrivia(Kind kind) { return ClassOf(kind) == Class::Trivia; }

// The fixed spelling of a keyword or punctuation kind ("c_fn", "<<="); empty
// for every other kind.
std::string_view Spelling(Kind kind);

// The kind's name ("ColonLt"); "Unknown" outside the 100 kinds.
std::string_view String(Kind kind);


// The longest source text whose byte offsets a token can hold.
inline constexpr int64_t kMaxSourceSize = UINT32_MAX;

// A byte offset into one source text (at most kMaxSourceSize). It is kept in
// 32 bits, since every node carries two of them, and read as an int64_t, so
// arithmetic on offsets stays signed 64-bit arithmetic.
class Offset {
 public:
  constexpr Offset() = default;
  constexpr explicit Offset(int64_t value) : value_(static_cast<uint32_t>(value)) {}
  constexpr operator int64_t() const { return value_; }

  constexpr Offset& operator=(int64_t value) { return *this = Offset(value); }
  constexpr Offset& operator+=(int64_t n) { return *this = *this + n; }
  constexpr Offset& operator-=(int64_t n) { return *this = *this - n; }
  constexpr Offset& operator++() { return *this += 1; }
  constexpr Offset& operator--() { return *this -= 1; }

 private:
  uint32_t value_ = 0;
};

// A half-open range [Start, End) of byte offsets into one source text.
struct Span {
  constexpr Span() = default;
  constexpr Span(int64_t start, int64_t end) : Start(start), End(end) {}

  Offset Start;
  Offset End;
  friend constexpr bool operator==(const Span& a, const Span& b) {
    return int64_t{a.Start} == int64_t{b.Start} && int64_t{a.End} == int64_t{b.End};
  }
};
static_assert(sizeof(Span) == 8);

// One token as the lexer stores it: its kind and the byte offsets of its
// text, 12 bytes. The text itself is read from the source when asked, so a
// token list costs a few bytes per source byte.
struct Token {
  token::Kind Kind = Kind::Illegal;
  uint32_t Start = 0;
  uint32_t End = 0;

  token::Span Span() const { return token::Span{Start, End}; }
  // The text of the token in `src`, the source it was lexed from.
  std::string_view Lexeme(std::string_view src) const { return src.substr(Start, End - Start); }
};
static_assert(sizeof(Token) == 12);

// The kind of the reserved word spelled exactly (case-sensitively) `text`;
// Ident for any other text.
Kind KeywordKind(std::string_view text);

// The binary operator kind ("+") a compound-assignment kind ("+=") applies;
// Illegal for every other kind.
Kind CompoundBinaryOp(Kind kind);

// The 64-bit pattern of an integer literal's text: "_" separators, a 0b/0o/0x
// prefix and a leading "-" (two's-complement negation, wrapping) are
// understood. Without `is_unsigned` the value must fit a signed 64-bit
// integer; with it, an unsigned one. Any other text fails.
support::Result<uint64_t> ParseIntLitBits(std::string_view text, bool is_unsigned);

// The value of a text of decimal digits alone (at most 19 of them, so it
// cannot overflow), read without the general literal reader; none for any
// other text. Most literals, and every value the compiler computes, are
// written this way. Inline: the solver reads literals with it in its hot
// loops.
inline std::optional<uint64_t> ParsePlainDecimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace ryn::token
