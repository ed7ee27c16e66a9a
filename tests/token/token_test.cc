/*
 * Checks the token kinds with their names, classes and spellings, the offsets in a span, and the
 * readers that turn literal text into integer bits or doubles. The literal tests are tables in
 * which an empty optional marks text that must be refused.
 */
#include "token/float_lit.h"
#include "token/token.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace ryn::token {
namespace {

TEST(Kind, NamesAndTrivia) {
  EXPECT_EQ(String(Kind::ColonLt), "ColonLt");
  EXPECT_EQ(String(Kind::EOF_), "EOF");
  // Kinds run from 0 to 99, so 100 and -1 are the nearest values outside, one on either side.
  EXPECT_EQ(String(static_cast<Kind>(100)), "Unknown");
  EXPECT_EQ(String(static_cast<Kind>(-1)), "Unknown");
  EXPECT_TRUE(IsTrivia(Kind::Semicolon));
  EXPECT_FALSE(IsTrivia(Kind::Colon));
}

// Offsets are stored in 32 bits but must read back as signed 64-bit values:
// readers subtract them (caret widths, gaps between tokens) and would wrap
// around on an unsigned difference.
TEST(Span, OffsetsReadAsSigned64Bit) {
  Span span{kMaxSourceSize, kMaxSourceSize};
  EXPECT_EQ(span.Start, kMaxSourceSize);
  Span backwards{7, 3};
  // 3 - 7 must be -4; on unsigned 32-bit values it would be 4294967292.
  EXPECT_EQ(backwards.End - backwards.Start, -4);
  EXPECT_EQ(backwards.Start - 10, -3);
  // Changing an offset in place must reach the stored value: 3 + 2 gives the 5 compared next.
  backwards.End += 2;
  EXPECT_EQ(backwards, (Span{7, 5}));
  EXPECT_NE(backwards, (Span{7, 6}));
}

TEST(Keywords, EveryKeywordKindSpelledOnce) {
  // The 38 kinds from Con to Error are exactly the keywords, each found from
  // its own spelling.
  int keywords = 0;
  for (int64_t k = 0; k < kKindCount; k++) {
    auto kind = static_cast<Kind>(k);
    bool in_range = k >= static_cast<int64_t>(Kind::Con) && k <= static_cast<int64_t>(Kind::Error);
    // Tested in both directions, so a keyword kind placed outside the range fails as surely as
    // another kind placed inside it.
    EXPECT_EQ(ClassOf(kind) == Class::Keyword, in_range) << String(kind);
    if (!in_range) continue;
    keywords++;
    // Two kinds with the same spelling could not both be found from it, so this round trip also
    // proves the spellings distinct.
    EXPECT_EQ(KeywordKind(Spelling(kind)), kind) << String(kind);
  }
  EXPECT_EQ(keywords, 38);
  EXPECT_EQ(KeywordKind("c_include"), Kind::CInclude);
  EXPECT_EQ(KeywordKind("shapeof"), Kind::Shapeof);
  // Near misses, such as a different case, a cut-off word or "shapeof" with a letter added, are
  // identifiers: the whole word has to match.
  for (const char* name : {"Fn", "c_", "", "x", "conn", "co", "shapeofx", "interfaces", "ifs"}) {
    EXPECT_EQ(KeywordKind(name), Kind::Ident) << name;
  }
}

TEST(Kind, ClassesAndSpellings) {
  EXPECT_EQ(kKindCount, 100);
  for (Kind k : {Kind::Whitespace, Kind::Newline, Kind::LineComment, Kind::BlockComment,
                 Kind::DocComment, Kind::Semicolon}) {
    EXPECT_TRUE(IsTrivia(k)) << String(k);
  }
  EXPECT_EQ(Spelling(Kind::ShlAssign), "<<=");
  EXPECT_EQ(Spelling(Kind::CFn), "c_fn");
  EXPECT_EQ(Spelling(Kind::Ident), "");
  EXPECT_EQ(ClassOf(static_cast<Kind>(100)), Class::Special);
}

TEST(CompoundOps, MapsAssignmentToOperator) {
  EXPECT_EQ(CompoundBinaryOp(Kind::PlusAssign), Kind::Plus);
  EXPECT_EQ(CompoundBinaryOp(Kind::PipeAssign), Kind::Pipe);
  EXPECT_EQ(CompoundBinaryOp(Kind::AmpAssign), Kind::Amp);
  EXPECT_EQ(CompoundBinaryOp(Kind::ShrAssign), Kind::Shr);
  // Plain assignment and a bare operator contain no compound operation, which Illegal reports.
  EXPECT_EQ(CompoundBinaryOp(Kind::Assign), Kind::Illegal);
  EXPECT_EQ(CompoundBinaryOp(Kind::Plus), Kind::Illegal);
}

// The result is the value's 64-bit two's-complement pattern, so "-1" gives all ones with either
// flag. After a minus the digits are read as an unsigned magnitude and negated modulo 2^64:
// "-18446744073709551615" gives 1, and the next magnitude no longer fits. Without a minus the
// limit is 2^63 - 1 for signed and 2^64 - 1 for unsigned, in hexadecimal too. Leading zeros do not
// mean octal, and a plus is accepted on signed "5" but not on "0x10".
TEST(ParseIntLitBits, Table) {
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  struct Case {
    const char* text;
    bool is_unsigned;
    std::optional<uint64_t> want;  // nullopt: must fail
  } cases[] = {
      {"0", false, 0},
      {"1_000", false, 1000},
      {"0b1010", false, 10},
      {"0O17", false, 15},
      {"0xFF", false, 255},
      {"0xff_ff", false, 0xffff},
      {"007", false, 7},
      {"0x", false, std::nullopt},
      {"0x_", false, std::nullopt},
      {"0b102", false, std::nullopt},
      {"0o8", false, std::nullopt},
      {"12a", false, std::nullopt},
      {"", false, std::nullopt},
      {"_", false, std::nullopt},
      {"-", false, std::nullopt},
      {"--1", false, std::nullopt},
      {"-0x10", false, static_cast<uint64_t>(-16)},
      {"-1", false, kAllOnes},
      {"-1", true, kAllOnes},
      {"-9223372036854775808", false, uint64_t{1} << 63},
      {"-18446744073709551615", false, 1},
      {"-18446744073709551616", false, std::nullopt},
      {"9223372036854775807", false, kAllOnes >> 1},
      {"9223372036854775808", false, std::nullopt},
      {"9223372036854775808", true, uint64_t{1} << 63},
      {"18446744073709551615", true, kAllOnes},
      {"18446744073709551616", true, std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", true, kAllOnes},
      {"0xFFFFFFFFFFFFFFFF", false, std::nullopt},
      {"+5", false, 5},
      {"+5", true, std::nullopt},
      {"+", false, std::nullopt},
      {"+0x10", false, std::nullopt},
      {"_-5", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseIntLitBits(c.text, c.is_unsigned);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << " " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      // The message is built only when the check fails, which is when got holds a value to print.
      EXPECT_FALSE(got.ok()) << c.text << " gave " << *got;
    }
  }
}

// Digits alone, up to the 19 that cannot overflow; anything else is left to
// the general reader.
TEST(ParsePlainDecimal, Table) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> want;
  };
  // Nineteen nines stay below 2^64, about 1.8e19, so the digit count alone rules out overflow.
  // "10000000000000000000" would fit as well, but with twenty digits it is refused.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"9999999999999999999", 9999999999999999999ull},
      {"", std::nullopt},
      {"10000000000000000000", std::nullopt},
      {"-5", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePlainDecimal(c.text), c.want) << c.text;
}


// The written forms of floats and those the compiler writes for the values
// it computes; the forms the language never writes are refused.
TEST(ParseFloatLit, Table) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  // A number too large for a double, such as "1e999", is refused and does not become infinity;
  // infinity comes from its signed spellings "+Inf" and "-Inf".
  const Case cases[] = {
      {"1_000.5", 1000.5},      {"0.375", 0.375},   {"010.25", 10.25},     {"1.5e+10", 1.5e10},
      {"2.5e-07", 2.5e-7},      {"-0", -0.0},       {"+Inf", HUGE_VAL},    {"-Inf", -HUGE_VAL},
      {"0x1p3", std::nullopt},  {"inf", std::nullopt}, {"", std::nullopt}, {"1.5x", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = ParseFloatLit(c.text);
    // Stops the test on a mismatch, since the comparisons below read both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
      // -0.0 == 0.0 holds, so only the sign bit shows that "-0" kept its sign.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.text;
    }
  }
  // NaN is unequal even to itself, so it cannot be a row of the table above.
  std::optional<double> nan = ParseFloatLit("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace ryn::token
