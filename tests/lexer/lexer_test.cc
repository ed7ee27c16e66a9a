/*
 * Tests the lexer at two levels: tables of exact tokens and diagnostics, and properties that must
 * hold for any input. The tables go through Check, which lexes each source, has ExpectTiles verify
 * that the tokens cover the text without gaps, then compares tokens, messages and spans. The later
 * tests take the full token list as the reference and derive from it what LexSignificant must
 * return, so the two entry points cannot drift apart. The random test feeds generated bytes to the
 * same helpers.
 */
#include "lexer/lexer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/quote.h"

namespace ryn::lexer {
namespace {

using token::Kind;
using token::Span;

// Check compares whole messages for equality, so rewording a diagnostic in the lexer means
// changing its text here too.
constexpr const char* kUnexpected = "unexpected character";
constexpr const char* kUntermString = "unterminated string literal";
constexpr const char* kUntermChar = "unterminated char literal";
constexpr const char* kCharNotSingle =
    "char literal holds exactly one codepoint; strings use double quotes (\"…\")";
constexpr const char* kUntermComment = "unterminated block comment";
constexpr const char* kUntermTemplate = "unterminated `$\"…\"` template literal";
constexpr const char* kEmptyLabel = "`#` must be followed by a label name";

// One source with what it must lex to. The token list includes whitespace, newlines and comments,
// since nothing is filtered before the comparison. Leaving out the diagnostics asserts that there
// are none. Spans are byte offsets with an exclusive end: in "a\r\nb\r\n" the first "\r" is {1, 2}
// and the second {4, 5}.
struct Case {
  std::string source;
  std::vector<std::pair<Kind, std::string>> tokens;  // without the final EOF
  std::vector<Diagnostic> diagnostics = {};
};

// Puts one token on a line, so that a mismatch shows as a difference between two texts; quoting
// keeps control bytes and broken UTF-8 readable in it.
std::string Describe(const std::vector<std::pair<Kind, std::string>>& tokens) {
  std::string out;
  for (const auto& [kind, lexeme] : tokens) {
    out += std::string(token::String(kind)) + " " + support::Quote(lexeme) + "\n";
  }
  return out;
}

// Properties every lexing must have: the tokens tile the text in order, and
// one EOF closes the list.
void ExpectTiles(std::string_view text, const LexResult& result) {
  // A failed ASSERT leaves only this function, so a caller that must stop has to ask
  // HasFatalFailure itself. This one guards the call to back() below, which needs at least one
  // token.
  ASSERT_FALSE(result.Tokens.empty());
  int64_t at = 0;
  std::string joined;
  for (size_t i = 0; i < result.Tokens.size(); i++) {
    const auto& t = result.Tokens[i];
    // Each token must begin where the one before ended, which rules out both gaps and overlaps.
    ASSERT_EQ(t.Span().Start, at) << support::Quote(text) << " token " << i;
    // The two sides are equal only if EOF is last and appears nowhere earlier.
    ASSERT_EQ(t.Kind == Kind::EOF_, i + 1 == result.Tokens.size()) << support::Quote(text);
    if (t.Kind != Kind::EOF_) {
      // An empty token would still tile the text, so the position check alone would not notice it.
      ASSERT_GT(t.Span().End, t.Span().Start) << support::Quote(text);
    }
    joined += t.Lexeme(text);
    at = t.Span().End;
  }
  // EOF has no width and sits at the end of the text, even when an unterminated literal or comment
  // ran up to it.
  EXPECT_EQ(result.Tokens.back().Span(), (Span{static_cast<int64_t>(text.size()),
                                               static_cast<int64_t>(text.size())}));
  EXPECT_EQ(joined, text);
  for (const auto& d : result.Diagnostics) {
    // Both ends may touch the bounds, so an empty span at the very end of the text is accepted.
    EXPECT_LE(0, d.Span.Start);
    EXPECT_LE(d.Span.Start, d.Span.End);
    EXPECT_LE(d.Span.End, static_cast<int64_t>(text.size()));
  }
}

// Runs a table of cases. The trace names the source in any failure, including those raised inside
// ExpectTiles.
void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(support::Quote(c.source));
    LexResult result = Lex(c.source);
    ExpectTiles(c.source, result);
    std::vector<std::pair<Kind, std::string>> got;
    for (const auto& t : result.Tokens) {
      if (t.Kind != Kind::EOF_) got.emplace_back(t.Kind, std::string(t.Lexeme(c.source)));
    }
    EXPECT_EQ(Describe(got), Describe(c.tokens));
    // The sizes must agree before the loop indexes both lists. Diagnostics are compared by
    // position, so their order is part of the expectation.
    ASSERT_EQ(result.Diagnostics.size(), c.diagnostics.size());
    for (size_t i = 0; i < c.diagnostics.size(); i++) {
      EXPECT_EQ(result.Diagnostics[i].Message, c.diagnostics[i].Message);
      EXPECT_EQ(result.Diagnostics[i].Span, c.diagnostics[i].Span) << c.diagnostics[i].Message;
    }
  }
}

// Even an empty text gives one token, the EOF at {0, 0}, so a reader of the list can always look
// at a first token.
TEST(Lex, EmptyText) {
  LexResult result = Lex("");
  ASSERT_EQ(result.Tokens.size(), 1u);
  EXPECT_EQ(result.Tokens[0].Kind, Kind::EOF_);
  EXPECT_EQ(result.Tokens[0].Span(), (Span{0, 0}));
  EXPECT_TRUE(result.Diagnostics.empty());
}

// A carriage return is not part of a line end: it becomes an Illegal token with its own
// diagnostic, and the "\n" after it is still a Newline. The zero byte is built with an explicit
// length, because a string made from the bare literal would stop at it and be empty.
TEST(Lex, TriviaAndLineEnds) {
  Check({
      {" \t  x\n", {{Kind::Whitespace, " \t  "}, {Kind::Ident, "x"}, {Kind::Newline, "\n"}}},
      {"a\r\nb\r\n",
       {{Kind::Ident, "a"}, {Kind::Illegal, "\r"}, {Kind::Newline, "\n"}, {Kind::Ident, "b"},
        {Kind::Illegal, "\r"}, {Kind::Newline, "\n"}},
       {{{1, 2}, kUnexpected}, {{4, 5}, kUnexpected}}},
      {"\f\v", {{Kind::Illegal, "\f"}, {Kind::Illegal, "\v"}},
       {{{0, 1}, kUnexpected}, {{1, 2}, kUnexpected}}},
      {std::string("\0", 1), {{Kind::Illegal, std::string("\0", 1)}}, {{{0, 1}, kUnexpected}}},
      {"x;y", {{Kind::Ident, "x"}, {Kind::Semicolon, ";"}, {Kind::Ident, "y"}}},
  });
}

TEST(Lex, Comments) {
  Check({
      {"// a\nb", {{Kind::LineComment, "// a"}, {Kind::Newline, "\n"}, {Kind::Ident, "b"}}},
      {"x //", {{Kind::Ident, "x"}, {Kind::Whitespace, " "}, {Kind::LineComment, "//"}}},
      {"/// doc", {{Kind::DocComment, "/// doc"}}},
      {"////", {{Kind::DocComment, "////"}}},
      {"/* a /* b */ c */",
       {{Kind::BlockComment, "/* a /* b */"}, {Kind::Whitespace, " "}, {Kind::Ident, "c"},
        {Kind::Whitespace, " "}, {Kind::Star, "*"}, {Kind::Slash, "/"}}},
      {"/**/x", {{Kind::BlockComment, "/**/"}, {Kind::Ident, "x"}}},
      {"/*/\n", {{Kind::BlockComment, "/*/\n"}}, {{{0, 4}, kUntermComment}}},
      {"a/b/=c", {{Kind::Ident, "a"}, {Kind::Slash, "/"}, {Kind::Ident, "b"},
                  {Kind::SlashAssign, "/="}, {Kind::Ident, "c"}}},
  });
}

// Offsets count bytes, not characters, so the euro sign spans {0, 3}. A sequence cut short, such
// as "\xe2\x82", gives one Illegal token per byte, while a correctly encoded U+FFFD is a single
// token of three bytes: the lexer must not mistake that character for a decoding failure. A bad
// byte after a name ends the name without spoiling it.
TEST(Lex, IdentifiersAndKeywords) {
  Check({
      {"fn fnx c_fn c_ptr error Fn",
       {{Kind::Fn, "fn"}, {Kind::Whitespace, " "}, {Kind::Ident, "fnx"}, {Kind::Whitespace, " "},
        {Kind::CFn, "c_fn"}, {Kind::Whitespace, " "}, {Kind::CPtr, "c_ptr"},
        {Kind::Whitespace, " "}, {Kind::Error, "error"}, {Kind::Whitespace, " "},
        {Kind::Ident, "Fn"}}},
      {"@add $ a$b_1 _", {{Kind::Ident, "@add"}, {Kind::Whitespace, " "}, {Kind::Ident, "$"},
                          {Kind::Whitespace, " "}, {Kind::Ident, "a$b_1"},
                          {Kind::Whitespace, " "}, {Kind::Ident, "_"}}},
      {"été", {{Kind::Ident, "été"}}},
      {"Ⅻx", {{Kind::Ident, "Ⅻx"}}},                      // letter number
      {"e\u0301\u200D\u0663‿z", {{Kind::Ident, "e\u0301\u200D\u0663‿z"}}},  // mark, joiner, digit, connector
      {"\u0663", {{Kind::Illegal, "\u0663"}}, {{{0, 2}, kUnexpected}}},    // digits only continue
      {"\u0301a", {{Kind::Illegal, "\u0301"}, {Kind::Ident, "a"}}, {{{0, 2}, kUnexpected}}},
      {"€5", {{Kind::Illegal, "€"}, {Kind::Int, "5"}}, {{{0, 3}, kUnexpected}}},
      {"\xff", {{Kind::Illegal, "\xff"}}, {{{0, 1}, kUnexpected}}},
      {"\xe2\x82", {{Kind::Illegal, "\xe2"}, {Kind::Illegal, "\x82"}},
       {{{0, 1}, kUnexpected}, {{1, 2}, kUnexpected}}},
      {"\xef\xbf\xbd", {{Kind::Illegal, "\xef\xbf\xbd"}}, {{{0, 3}, kUnexpected}}},
      {"ab\xff", {{Kind::Ident, "ab"}, {Kind::Illegal, "\xff"}}, {{{2, 3}, kUnexpected}}},
      {"a€", {{Kind::Ident, "a"}, {Kind::Illegal, "€"}}, {{{1, 4}, kUnexpected}}},
  });
}

// Every reserved word lexes as its kind, and a name one byte longer or
// shorter with the same first byte stays a name.
TEST(Lex, EveryKeyword) {
  // Walking the kinds by number means a newly added keyword is tested without touching this file.
  for (int k = 0; k < token::kKindCount; k++) {
    auto kind = static_cast<Kind>(k);
    if (token::ClassOf(kind) != token::Class::Keyword) continue;
    std::string word(token::Spelling(kind));
    SCOPED_TRACE(word);
    // For "fn" the three texts are "fn", "fnx" and "f".
    for (const std::string& text : {word, word + "x", word.substr(0, word.size() - 1)}) {
      LexResult r = Lex(text);
      ASSERT_EQ(r.Tokens.size(), 2u) << text;
      // The expected kind of a neighbour comes from the keyword lookup, not from a fixed Ident, so
      // this also holds the lexer and that table to the same answer. The next check then makes
      // sure the neighbour did not get the keyword's own kind.
      EXPECT_EQ(r.Tokens[0].Kind, text == word ? kind : token::KeywordKind(text)) << text;
      EXPECT_EQ(r.Tokens[0].Kind == kind, text == word) << text;
    }
  }
}

// A dot joins a number only when a digit follows: "1..5" is a range between two Ints, and "1._5"
// is Int, Dot, Ident. One fraction is the limit, so "1.2.3" splits after "1.2", and "t.0.1" yields
// the Float "0.1" after the first dot. There are no exponents: "1e3" is "1" and then "e3". Digits
// that do not suit the base ("0b102") and missing ones ("0x") pass without a diagnostic here.
TEST(Lex, Numbers) {
  Check({
      {"1..5", {{Kind::Int, "1"}, {Kind::DotDot, ".."}, {Kind::Int, "5"}}},
      {"1.5", {{Kind::Float, "1.5"}}},
      {"1_0.2_5_", {{Kind::Float, "1_0.2_5_"}}},
      {"1e3", {{Kind::Int, "1"}, {Kind::Ident, "e3"}}},
      {"0b102", {{Kind::Int, "0b102"}}},
      {"0XfF_g", {{Kind::Int, "0XfF_"}, {Kind::Ident, "g"}}},
      {"0x", {{Kind::Int, "0x"}}},
      {"1_000", {{Kind::Int, "1_000"}}},
      {"1.", {{Kind::Int, "1"}, {Kind::Dot, "."}}},
      {"1._5", {{Kind::Int, "1"}, {Kind::Dot, "."}, {Kind::Ident, "_5"}}},
      {"t.0.1", {{Kind::Ident, "t"}, {Kind::Dot, "."}, {Kind::Float, "0.1"}}},
      {"1.2.3", {{Kind::Float, "1.2"}, {Kind::Dot, "."}, {Kind::Int, "3"}}},
      {"0b", {{Kind::Int, "0b"}}},
      {"9b1", {{Kind::Int, "9"}, {Kind::Ident, "b1"}}},
  });
}

TEST(Lex, StringsCharsAndLabels) {
  Check({
      {R"("a\"b" x)", {{Kind::String, R"("a\"b")"}, {Kind::Whitespace, " "}, {Kind::Ident, "x"}}},
      {"\"a\\\nb\"", {{Kind::String, "\"a\\\nb\""}}},
      {"\"ab\nc", {{Kind::String, "\"ab"}, {Kind::Newline, "\n"}, {Kind::Ident, "c"}},
       {{{0, 3}, kUntermString}}},
      {"\"a\\", {{Kind::String, "\"a\\"}}, {{{0, 3}, kUntermString}}},
      {"'a' '\\n' '\\x41' '\\u{10FFFF}' '😀' '\xff' '\\''",
       {{Kind::Char, "'a'"}, {Kind::Whitespace, " "}, {Kind::Char, "'\\n'"},
        {Kind::Whitespace, " "}, {Kind::Char, "'\\x41'"}, {Kind::Whitespace, " "},
        {Kind::Char, "'\\u{10FFFF}'"}, {Kind::Whitespace, " "}, {Kind::Char, "'😀'"},
        {Kind::Whitespace, " "}, {Kind::Char, "'\xff'"}, {Kind::Whitespace, " "},
        {Kind::Char, "'\\''"}}},
      {"'ab'", {{Kind::Char, "'ab'"}}, {{{0, 4}, kCharNotSingle}}},
      {"''", {{Kind::Char, "''"}}, {{{0, 2}, kCharNotSingle}}},
      {"'\\u{}'", {{Kind::Char, "'\\u{}'"}}, {{{0, 6}, kCharNotSingle}}},
      {"'\\u{1234567}'", {{Kind::Char, "'\\u{1234567}'"}}, {{{0, 13}, kCharNotSingle}}},
      {"'\\u{12g}'", {{Kind::Char, "'\\u{12g}'"}}, {{{0, 9}, kCharNotSingle}}},
      {"'\\x4'", {{Kind::Char, "'\\x4'"}}, {{{0, 5}, kCharNotSingle}}},
      {"'\xff\xfe'", {{Kind::Char, "'\xff\xfe'"}}, {{{0, 4}, kCharNotSingle}}},
      {"'a\n", {{Kind::Char, "'a"}, {Kind::Newline, "\n"}}, {{{0, 2}, kUntermChar}}},
      {"'\\'", {{Kind::Char, "'\\'"}}, {{{0, 3}, kUntermChar}}},
      {"#outer: #1 #é", {{Kind::Label, "#outer"}, {Kind::Colon, ":"}, {Kind::Whitespace, " "},
                          {Kind::Label, "#1"}, {Kind::Whitespace, " "}, {Kind::Label, "#é"}}},
      {"# x", {{Kind::Label, "#"}, {Kind::Whitespace, " "}, {Kind::Ident, "x"}},
       {{{0, 1}, kEmptyLabel}}},
  });
}

// A "}" resumes the template only when no brace opened inside the interpolation is still waiting.
// In the third case the inner "{" takes the first "}", and the second one starts the tail. A "}"
// inside a nested string does not count. A line end in template text closes the whole template:
// after "}b", reported at {6, 8}, the "}" on the next line is a plain RBrace. An escaped "\${"
// opens no interpolation.
TEST(Lex, Templates) {
  Check({
      {R"($"plain \" \${" x)", {{Kind::TemplateFull, R"($"plain \" \${")"},
                               {Kind::Whitespace, " "}, {Kind::Ident, "x"}}},
      {R"($"a\${b}")", {{Kind::TemplateFull, R"($"a\${b}")"}}},
      {R"($"a${ {} }b")",
       {{Kind::TemplateHead, R"($"a${)"}, {Kind::Whitespace, " "}, {Kind::LBrace, "{"},
        {Kind::RBrace, "}"}, {Kind::Whitespace, " "}, {Kind::TemplateTail, R"(}b")"}}},
      {R"($"a${x}b${y}c"})",
       {{Kind::TemplateHead, R"($"a${)"}, {Kind::Ident, "x"}, {Kind::TemplateMiddle, "}b${"},
        {Kind::Ident, "y"}, {Kind::TemplateTail, R"(}c")"}, {Kind::RBrace, "}"}}},
      // A template inside an interpolation keeps its own entry; after the
      // outer tail a "}" is an ordinary brace again.
      {R"($"x${$"y${z}"}w"})",
       {{Kind::TemplateHead, R"($"x${)"}, {Kind::TemplateHead, R"($"y${)"}, {Kind::Ident, "z"},
        {Kind::TemplateTail, R"(}")"}, {Kind::TemplateTail, R"(}w")"}, {Kind::RBrace, "}"}}},
      {"$\"ab\nc", {{Kind::TemplateFull, "$\"ab"}, {Kind::Newline, "\n"}, {Kind::Ident, "c"}},
       {{{0, 4}, kUntermTemplate}}},
      {"$\"a${x}b\n}",
       {{Kind::TemplateHead, "$\"a${"}, {Kind::Ident, "x"}, {Kind::TemplateTail, "}b"},
        {Kind::Newline, "\n"}, {Kind::RBrace, "}"}},
       {{{6, 8}, kUntermTemplate}}},
      {"$\"a${x", {{Kind::TemplateHead, "$\"a${"}, {Kind::Ident, "x"}}},  // left to the parser
      {"$\"a${\"}\"}\"", {{Kind::TemplateHead, "$\"a${"}, {Kind::String, "\"}\""},
                           {Kind::TemplateTail, "}\""}}},
      {"$\"", {{Kind::TemplateFull, "$\""}}, {{{0, 2}, kUntermTemplate}}},
      {"$\"\\", {{Kind::TemplateFull, "$\"\\"}}, {{{0, 3}, kUntermTemplate}}},
  });
}

// The longest operator wins at each position, which the rows without blanks put to the test:
// "...." is "..." and then ".", and "&&=" is "&&" and then "=", as there is no combined token.
// "->" and ":=" are not operators either and come out as two tokens each.
TEST(Lex, Operators) {
  Check({
      {"<<= >>= ... :< => && || << >> ..",
       {{Kind::ShlAssign, "<<="}, {Kind::Whitespace, " "}, {Kind::ShrAssign, ">>="},
        {Kind::Whitespace, " "}, {Kind::DotDotDot, "..."}, {Kind::Whitespace, " "},
        {Kind::ColonLt, ":<"}, {Kind::Whitespace, " "}, {Kind::FatArrow, "=>"},
        {Kind::Whitespace, " "}, {Kind::AmpAmp, "&&"}, {Kind::Whitespace, " "},
        {Kind::PipePipe, "||"}, {Kind::Whitespace, " "}, {Kind::Shl, "<<"},
        {Kind::Whitespace, " "}, {Kind::Shr, ">>"}, {Kind::Whitespace, " "},
        {Kind::DotDot, ".."}}},
      {"==!=<=>=&=|=^=%=*=-=+=",
       {{Kind::Eq, "=="}, {Kind::NotEq, "!="}, {Kind::LtEq, "<="}, {Kind::GtEq, ">="},
        {Kind::AmpAssign, "&="}, {Kind::PipeAssign, "|="}, {Kind::CaretAssign, "^="},
        {Kind::PercentAssign, "%="}, {Kind::StarAssign, "*="}, {Kind::MinusAssign, "-="},
        {Kind::PlusAssign, "+="}}},
      {"!&|<>+-*%^(){}[],;?.=:",
       {{Kind::Bang, "!"}, {Kind::Amp, "&"}, {Kind::Pipe, "|"},
        {Kind::Lt, "<"}, {Kind::Gt, ">"}, {Kind::Plus, "+"}, {Kind::Minus, "-"},
        {Kind::Star, "*"}, {Kind::Percent, "%"}, {Kind::Caret, "^"}, {Kind::LParen, "("},
        {Kind::RParen, ")"}, {Kind::LBrace, "{"}, {Kind::RBrace, "}"}, {Kind::LBracket, "["},
        {Kind::RBracket, "]"}, {Kind::Comma, ","}, {Kind::Semicolon, ";"},
        {Kind::Question, "?"}, {Kind::Dot, "."}, {Kind::Assign, "="}, {Kind::Colon, ":"}}},
      {"->:=&&=....", {{Kind::Minus, "-"}, {Kind::Gt, ">"}, {Kind::Colon, ":"},
                       {Kind::Assign, "="}, {Kind::AmpAmp, "&&"}, {Kind::Assign, "="},
                       {Kind::DotDotDot, "..."}, {Kind::Dot, "."}}},
      {"\\`~", {{Kind::Illegal, "\\"}, {Kind::Illegal, "`"}, {Kind::Illegal, "~"}},
       {{{0, 1}, kUnexpected}, {{1, 2}, kUnexpected}, {{2, 3}, kUnexpected}}},
  });
}

// Type names such as i32 are ordinary identifiers, and the blanks that indent a line form a token
// apart from the Newline before them.
TEST(Lex, SmallProgram) {
  Check({
      {"fn main() {\n  mut x: i32 = 0x1F\n}\n",
       {{Kind::Fn, "fn"}, {Kind::Whitespace, " "}, {Kind::Ident, "main"}, {Kind::LParen, "("},
        {Kind::RParen, ")"}, {Kind::Whitespace, " "}, {Kind::LBrace, "{"},
        {Kind::Newline, "\n"}, {Kind::Whitespace, "  "}, {Kind::Mut, "mut"},
        {Kind::Whitespace, " "}, {Kind::Ident, "x"}, {Kind::Colon, ":"},
        {Kind::Whitespace, " "}, {Kind::Ident, "i32"}, {Kind::Whitespace, " "},
        {Kind::Assign, "="}, {Kind::Whitespace, " "}, {Kind::Int, "0x1F"},
        {Kind::Newline, "\n"}, {Kind::RBrace, "}"}, {Kind::Newline, "\n"}}},
  });
}

// The parser's view agrees with the full token list: the same significant
// tokens, a line flag wherever a line end or ";" came between, every comment
// and ";" beside the token that follows it, and the same errors.
void ExpectSignificantAgrees(std::string_view text) {
  // The expected result is rebuilt from the full list in one pass, using the number of significant
  // tokens seen so far as the running index.
  LexResult full = Lex(text);
  SignificantResult sig = LexSignificant(text);
  std::vector<token::Token> tokens;
  std::vector<uint8_t> lines;
  std::vector<Aside> asides;
  // Ends up one past the index of the last shapeof token, or 0 if there is none. "a shapeof" gives
  // 2.
  size_t shapeofEnd = 0;
  // Raised by a Newline or ";" and cleared once a significant token has taken it, so several line
  // ends in a row count once. A line break inside a block comment does not raise it, since the
  // comment is a single token.
  uint8_t line = 0;
  for (const auto& t : full.Tokens) {
    if (!token::IsTrivia(t.Kind)) {
      tokens.push_back(t);
      lines.push_back(line);
      line = 0;
      if (t.Kind == Kind::Shapeof) shapeofEnd = tokens.size();
    } else if (t.Kind == Kind::Newline || t.Kind == Kind::Semicolon) {
      line = 1;
    }
    if (token::IsTrivia(t.Kind) && t.Kind != Kind::Newline && t.Kind != Kind::Whitespace) {
      // The count so far is the index the next significant token will get. In "x;y" the ";" is
      // recorded with 1, the index of y, and y carries the line flag.
      asides.push_back(Aside{t, tokens.size()});
    }
  }
  // Stops before the loop, which indexes both lists up to the expected size.
  ASSERT_EQ(sig.Tokens.size(), tokens.size()) << support::Quote(text);
  for (size_t i = 0; i < tokens.size(); i++) {
    ASSERT_EQ(sig.Tokens[i].Kind, tokens[i].Kind) << support::Quote(text) << " token " << i;
    // Spans are asked for by index because a significant token does not always hold its own
    // length.
    ASSERT_EQ(sig.SpanOf(i), tokens[i].Span()) << support::Quote(text) << " token " << i;
    EXPECT_EQ(sig.Tokens[i].LineBefore, lines[i]) << support::Quote(text) << " token " << i;
  }
  ASSERT_EQ(sig.Asides.size(), asides.size()) << support::Quote(text);
  for (size_t i = 0; i < asides.size(); i++) {
    EXPECT_EQ(sig.Asides[i].Token.Kind, asides[i].Token.Kind) << support::Quote(text) << " aside " << i;
    EXPECT_EQ(sig.Asides[i].Token.Span(), asides[i].Token.Span()) << support::Quote(text) << " aside " << i;
    EXPECT_EQ(sig.Asides[i].Before, asides[i].Before) << support::Quote(text) << " aside " << i;
  }
  EXPECT_EQ(sig.ShapeofEnd, shapeofEnd) << support::Quote(text);
  EXPECT_EQ(sig.Diagnostics, full.Diagnostics) << support::Quote(text);
  EXPECT_EQ(sig.DroppedDiagnostics, full.DroppedDiagnostics) << support::Quote(text);
}

TEST(LexSignificant, AgreesWithTheFullList) {
  // Some literals are split in two because a \x escape swallows all the hex digits that follow:
  // "\xA9" directly before "d" would be read as one longer escape.
  for (std::string_view text : {
           "", "\n", ";", "x;y\n z", "/// a\n/// b\nfn f() {}\n", "// c\n/* d */ x ; /// e\n",
           "shapeof x\nshapeof(y) z", "a shapeof", "$\"${x}\" \"open", "\x80 @ \r\n",
           // Runs of blanks shorter and longer than a word of eight, a tab
           // inside one, and runs that end the text.
           "a       b", "a        b", "\n         b\n                 c", "a   \t    \t\t   b",
           "x \t", "x        ", "        ", "\t\t\t\t\t\t\t\t\tq",
           // Names that go on past ASCII, and "$" as a name and as a template.
           "abc\xC3\xA9" "d e", "a\xE2\x80\x8D" "b \xC3\xA9" "t\xC3\xA9", "$x $\"t\" $",
       }) {
    ExpectSignificantAgrees(text);
  }
}

// Tokens too long to keep their length in place (a string, a template
// piece) have their ends looked up; the tokens around them keep theirs.
TEST(LexSignificant, LongTokens) {
  // Just past the limit, so that the string and the template head both count as long.
  const std::string body(SigToken::kLong + 5, 'a');
  const std::string text = "x \"" + body + "\"\n$\"" + body + "${y}\" z";
  SignificantResult sig = LexSignificant(text);
  LexResult full = Lex(text, Whitespace::Skip);
  std::vector<token::Token> tokens;
  for (const auto& t : full.Tokens) {
    // Skip leaves out blanks only; the Newline is still in the list and has to be filtered here.
    if (!token::IsTrivia(t.Kind)) tokens.push_back(t);
  }
  ASSERT_EQ(sig.Tokens.size(), tokens.size());
  for (size_t i = 0; i < tokens.size(); i++) {
    EXPECT_EQ(sig.Tokens[i].Kind, tokens[i].Kind) << "token " << i;
    EXPECT_EQ(sig.SpanOf(i), tokens[i].Span()) << "token " << i;
  }
  // The string and the template head; the tail "}\"" is short and needs no entry.
  EXPECT_EQ(sig.LongEnds.size(), 2u);
  // Token 2 is the template head, after x and the string, and the line end stands right before it.
  EXPECT_EQ(sig.Tokens[2].LineBefore, 1u);
}

// Whatever the bytes, the tokens give back the text and every diagnostic
// lies inside it. The alphabet leans on bytes that open or close literals,
// comments and templates, and on broken UTF-8.
TEST(Lex, RoundTripOfRandomBytes) {
  // The fixed seed gives the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(20261214);
  const std::string alphabet = "$\"'{}\\#/*\n \t.0x_a@\r\x80\xbf\xc3\xa9\xe2\x82\xac\xf0\x9f\xff";
  for (int n = 0; n < 3000; n++) {
    std::string text;
    size_t length = rng() % 48;
    // A third of the texts draw from all 256 byte values, which is the only way a zero byte gets
    // in; the rest use the alphabet, where delimiters meet often enough to form nested and broken
    // literals. Lengths run from 0 to 47.
    bool any_byte = n % 3 == 0;
    for (size_t i = 0; i < length; i++) {
      text += any_byte ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
    }
    LexResult result = Lex(text);
    ExpectTiles(text, result);
    // The ASSERTs in the helper do not end this test, so without this check one fault could be
    // reported for thousands of texts.
    if (HasFatalFailure()) return;
    // Lexing is a pure function of the text.
    LexResult again = Lex(text);
    ASSERT_EQ(again.Tokens.size(), result.Tokens.size());
    ASSERT_EQ(again.Diagnostics, result.Diagnostics);
    // Skipping whitespace drops those tokens and changes nothing else.
    LexResult skipped = Lex(text, Whitespace::Skip);
    std::vector<token::Token> kept;
    for (const auto& t : result.Tokens) {
      if (t.Kind != Kind::Whitespace) kept.push_back(t);
    }
    ASSERT_EQ(skipped.Tokens.size(), kept.size()) << support::Quote(text);
    for (size_t i = 0; i < kept.size(); i++) {
      ASSERT_EQ(skipped.Tokens[i].Kind, kept[i].Kind) << support::Quote(text) << " token " << i;
      // Spans still refer to the original text, so dropping whitespace must not shift the tokens
      // that follow it.
      ASSERT_EQ(skipped.Tokens[i].Span(), kept[i].Span()) << support::Quote(text) << " token " << i;
    }
    ASSERT_EQ(skipped.Diagnostics, result.Diagnostics) << support::Quote(text);
    ExpectSignificantAgrees(text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ryn::lexer
