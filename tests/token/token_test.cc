#include "token/token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace ryn::token {
namespace {

TEST(Kind, NamesAndTrivia) {
  EXPECT_EQ(String(Kind::ColonLt), "ColonLt");
  EXPECT_EQ(String(Kind::EOF_), "EOF");
  EXPECT_EQ(String(static_cast<Kind>(100)), "Unknown");
  EXPECT_EQ(String(static_cast<Kind>(-1)), "Unknown");
  EXPECT_TRUE(IsTrivia(Kind::Semicolon));
  EXPECT_FALSE(IsTrivia(Kind::Colon));
}

TEST(Keywords, EveryKeywordKindSpelledOnce) {
  const auto& keywords = Keywords();
  EXPECT_EQ(keywords.size(), 38u);
  // Each kind from Con to Error has exactly one word, whose name matches the
  // kind's up to case and the c_ prefix.
  for (int64_t k = static_cast<int64_t>(Kind::Con); k <= static_cast<int64_t>(Kind::Error); k++) {
    int count = 0;
    for (const auto& [word, kind] : keywords) count += static_cast<int64_t>(kind) == k;
    EXPECT_EQ(count, 1) << String(static_cast<Kind>(k));
  }
  EXPECT_EQ(keywords.at("c_include"), Kind::CInclude);
  EXPECT_EQ(keywords.at("shapeof"), Kind::Shapeof);
  EXPECT_FALSE(keywords.contains("Fn"));
  EXPECT_FALSE(keywords.contains("c_"));
}

TEST(CompoundOps, MapsAssignmentToOperator) {
  const auto& ops = CompoundOps();
  EXPECT_EQ(ops.size(), 10u);
  EXPECT_EQ(ops.at(Kind::PlusAssign), Kind::Plus);
  EXPECT_EQ(ops.at(Kind::PipeAssign), Kind::Pipe);
  EXPECT_EQ(ops.at(Kind::AmpAssign), Kind::Amp);
  EXPECT_EQ(ops.at(Kind::ShrAssign), Kind::Shr);
  EXPECT_FALSE(ops.contains(Kind::Assign));
}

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
      EXPECT_FALSE(got.ok()) << c.text << " gave " << *got;
    }
  }
}

}  // namespace
}  // namespace ryn::token
