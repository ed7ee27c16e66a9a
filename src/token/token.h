// The vocabulary shared by the lexer, the parser and every later stage: token
// kinds, spans of byte offsets, tokens and integer-literal values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "support/error.h"

namespace ryn::token {

// The token kinds. Their numbers are fixed: later stages compare ranges of
// them (trivia, keywords), store them in syntax nodes and print their names.
#define RYN_TOKEN_KINDS(X)                                                                         \
  X(Illegal) X(EOF_) X(Ident) X(Int) X(Float) X(String) X(Char) X(Label)                         \
  X(TemplateFull) X(TemplateHead) X(TemplateMiddle) X(TemplateTail)                               \
  X(Whitespace) X(Newline) X(LineComment) X(BlockComment) X(DocComment)                           \
  X(Con) X(Mut) X(Fn) X(Return) X(If) X(Else) X(For) X(In) X(Break) X(Continue) X(Switch)         \
  X(Struct) X(Enum) X(Interface) X(Type) X(Import) X(Export) X(Pub) X(From) X(Defer) X(Catch)     \
  X(Try) X(Recover) X(Known) X(True) X(False) X(CFn) X(CStruct) X(CEnum) X(CUnion) X(CInclude)    \
  X(CPtr) X(Panic) X(Typeof) X(Sizeof) X(Alignof) X(Shapeof) X(Error)                             \
  X(LParen) X(RParen) X(LBrace) X(RBrace) X(LBracket) X(RBracket) X(Comma) X(Dot) X(Colon)        \
  X(Semicolon) X(Plus) X(Minus) X(Star) X(Slash) X(Percent) X(Assign) X(Eq) X(NotEq) X(Lt) X(Gt) \
  X(LtEq) X(GtEq) X(Question) X(Bang) X(Pipe) X(Amp) X(Caret) X(Shl) X(Shr) X(AmpAmp)            \
  X(PipePipe) X(FatArrow) X(PlusAssign) X(MinusAssign) X(StarAssign) X(SlashAssign)              \
  X(PercentAssign) X(AmpAssign) X(PipeAssign) X(CaretAssign) X(ShlAssign) X(ShrAssign) X(DotDot) \
  X(DotDotDot) X(ColonLt)

// A token kind. EOF_ carries a trailing underscore only because EOF is a C
// macro; its printed name is "EOF".
enum class Kind : int64_t {
#define RYN_TOKEN_ENUM(name) name,
  RYN_TOKEN_KINDS(RYN_TOKEN_ENUM)
#undef RYN_TOKEN_ENUM
};

inline constexpr int kKindCount = 100;

// The kind's name ("ColonLt"); "Unknown" outside the 100 kinds.
std::string_view String(Kind kind);

// True for whitespace, newlines, comments and ";": the parser's cursor skips them.
bool IsTrivia(Kind kind);

// A half-open range [Start, End) of byte offsets into one source text.
struct Span {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Token {
  token::Kind Kind = Kind::Illegal;
  token::Span Span;
  std::string_view Lexeme;  // the source text the span covers
};

// The 38 reserved words, spelled exactly and case-sensitively, with their
// kinds. Built once, on first use, and only read afterwards.
const absl::flat_hash_map<std::string_view, Kind>& Keywords();

// Each compound-assignment kind ("+=") mapped to the binary operator kind it
// applies ("+").
const absl::flat_hash_map<Kind, Kind>& CompoundOps();

// The 64-bit pattern of an integer literal's text: "_" separators, a 0b/0o/0x
// prefix and a leading "-" (two's-complement negation, wrapping) are
// understood. Without `is_unsigned` the value must fit a signed 64-bit
// integer; with it, an unsigned one. Any other text fails.
support::Result<uint64_t> ParseIntLitBits(std::string_view text, bool is_unsigned);

}  // namespace ryn::token
