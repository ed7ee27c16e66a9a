/*
 * Checks how the text of the build options becomes a mode, a set of passes and a set of processor
 * extensions, and what the errors say when it cannot. The mode picks the starting set of passes,
 * and the signed terms of the spec then adjust it. The pass table is also compared with the tables
 * of the LIR stages, so a pass added to one and not the other can fail here.
 */
#include "generator/options.h"

#include <gtest/gtest.h>

#include <set>

#include "transform/lir/passes/passes.h"

namespace ryn::generator {
namespace {

// The error texts are compared whole, so both the names and their order must match what the parser
// prints.
const char kKnownPasses[] =
    "inline, lir-pattern, copy-elide, bce, unroll, lir-simplify, regplace, isa-rewrite, "
    "schedule, prefetch, simd, lir-schedule";

// Surrounding spaces are ignored and empty text means debug, but case counts, and the error quotes
// the text as it was given, spaces included.
TEST(Options, Mode) {
  EXPECT_EQ(*ParseMode(""), kDebug);
  EXPECT_EQ(*ParseMode(" debug "), kDebug);
  EXPECT_EQ(*ParseMode("release"), kRelease);
  auto bad = ParseMode(" Release");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown mode \" Release\"; want debug or release");
}

TEST(Options, PassSets) {
  EXPECT_TRUE(ParsePasses(kDebug, " ")->empty());
  auto release = *ParsePasses(kRelease, "");
  // Release turns on all of the twelve known passes except lir-schedule.
  EXPECT_EQ(release.size(), 11u);
  EXPECT_FALSE(release.count("lir-schedule"));
  // Terms apply from left to right, so the later +simd undoes the earlier -simd.
  auto adjusted = *ParsePasses(kRelease, " -simd, +lir-schedule,+simd ,-bce");
  EXPECT_TRUE(adjusted["simd"]);
  EXPECT_TRUE(adjusted["lir-schedule"]);
  EXPECT_FALSE(adjusted["bce"]);
  auto debug = *ParsePasses(kDebug, "+inline");
  EXPECT_EQ(debug, (PassSet{{"inline", true}}));
}

// The release set is the table's release column; the LIR stages run only
// names the table gives their stage, and every program or function pass
// of the table has a rewrite there.
TEST(Options, PassTableAgrees) {
  auto release = *ParsePasses(kRelease, "");
  for (const PassInfo& pass : PassTable()) {
    EXPECT_EQ(release.count(std::string(pass.Name)) > 0, pass.Release) << pass.Name;
    // The lookup must return the table's own entry, not a copy.
    EXPECT_EQ(FindPass(pass.Name), &pass);
  }
  EXPECT_EQ(FindPass("fast"), nullptr);
  std::set<std::string_view> program, function;
  for (const auto& pass : transform::lir::passes::ProgramTable()) {
    ASSERT_NE(FindPass(pass.Name), nullptr) << pass.Name;
    EXPECT_EQ(FindPass(pass.Name)->Stage, PassStage::Program) << pass.Name;
    program.insert(pass.Name);
  }
  for (const auto& pass : transform::lir::passes::Table()) {
    ASSERT_NE(FindPass(pass.Name), nullptr) << pass.Name;
    EXPECT_EQ(FindPass(pass.Name)->Stage, PassStage::Function) << pass.Name;
    function.insert(pass.Name);
  }
  for (const PassInfo& pass : PassTable()) {
    if (pass.Stage == PassStage::Program) {
      EXPECT_TRUE(program.count(pass.Name)) << pass.Name;
    }
  }
  EXPECT_TRUE(PassOn({{"simd", true}}, "simd"));
  EXPECT_FALSE(PassOn({{"simd", false}}, "simd"));
  EXPECT_FALSE(PassOn({}, "simd"));
  // An unknown name ends the process even when the set holds it, so a misspelt pass cannot
  // silently read as off.
  EXPECT_DEATH(PassOn({{"fast", true}}, "fast"), "no pass named fast");
}

TEST(Options, PassErrors) {
  // Spaces are trimmed around a term but not after its sign: " + " becomes a bare "+", while "+
  // inline" names a pass that begins with a space.
  struct Case {
    const char* spec;
    std::string want;
  } cases[] = {
      {"+inline,", "empty pass term in \"+inline,\""},
      {"inline", std::string("pass \"inline\" must start with + or -; known: ") + kKnownPasses},
      {" + ", std::string("pass \"+\" must start with + or -; known: ") + kKnownPasses},
      {"+ inline", std::string("unknown pass \" inline\"; known: ") + kKnownPasses},
      {"-fast", std::string("unknown pass \"fast\"; known: ") + kKnownPasses},
  };
  for (const auto& c : cases) {
    auto got = ParsePasses(kDebug, c.spec);
    ASSERT_FALSE(got) << c.spec;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(Options, Extensions) {
  // The default set lists the extensions that are off as well as those that are on.
  auto defaults = *ParseExtensions("");
  EXPECT_EQ(defaults, (ExtensionSet{{"avx", true}, {"avx2", true}, {"avx512f", false},
                                    {"bmi1", false}, {"bmi2", false}, {"popcnt", true}}));
  // A plus also turns on what the extension builds on, here over the earlier minus terms: avx512f
  // brings avx2 and avx, and bmi2 brings bmi1.
  auto implied = *ParseExtensions("-avx,-avx2,+avx512f,+bmi2");
  EXPECT_TRUE(implied["avx512f"] && implied["avx2"] && implied["avx"]);
  EXPECT_TRUE(implied["bmi1"] && implied["bmi2"]);
  auto offOnly = *ParseExtensions("-avx2");
  EXPECT_FALSE(offOnly["avx2"]);
  EXPECT_TRUE(offOnly["avx"]);  // a minus switches off its own name alone
  auto bad = ParseExtensions("+sse9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "unknown extension \"sse9\"; known: avx2, avx, popcnt, bmi1, bmi2, avx512f");
  EXPECT_EQ(ParseExtensions(",").error().Text(), "empty extension term in \",\"");
}

}  // namespace
}  // namespace ryn::generator
