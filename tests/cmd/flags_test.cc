/*
 * Runs word lists through a flag set with one string flag and one boolean flag, then compares the
 * values, the leftover words and the error output. A fresh set is made for each list, so no case
 * sees values from another.
 */
#include "cmd/ryn/flags.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace ryn::cmd {
namespace {

// Holds copies, since the flag set and the captured stream are gone once ParseWords returns.
struct Parsed {
  bool ok;
  std::string target;
  bool json;
  std::vector<std::string> rest;
  std::string errText;  // what the parser wrote, usage line included
};

Parsed ParseWords(std::vector<std::string> words) {
  Capture err;
  FlagSet set("check", err.file());
  std::string* target = set.String("target", "", "target name");
  bool* json = set.Bool("json", false, "emit JSON");
  // Usage goes to the same stream as the parser's messages, so their order can be checked too.
  set.SetUsage([&] { std::fputs("usage: ryn check\n", err.file()); });
  support::Error e = set.Parse(words);
  return {e.ok(), *target, *json, set.Args(), err.Text()};
}

TEST(Flags, Accepted) {
  struct Case {
    std::vector<std::string> words;
    std::string target;
    bool json;
    std::vector<std::string> rest;
  };
  // One dash or two mean the same. Parsing stops at the first plain word, so a later --json is
  // left over; a lone dash is such a word, while a double dash ends the flags and is dropped. A
  // string flag takes the next word even if it looks like a flag.
  const Case cases[] = {
      {{"-target", "x", "bin"}, "x", false, {"bin"}},
      {{"--target=x", "--json", "bin", "--json"}, "x", true, {"bin", "--json"}},
      {{"--json=false", "bin"}, "", false, {"bin"}},
      {{"-json=T", "--target="}, "", true, {}},
      {{"--", "--json"}, "", false, {"--json"}},
      {{"-", "--json"}, "", false, {"-", "--json"}},
      {{"--target", "--json"}, "--json", false, {}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseWords(c.words);
    EXPECT_TRUE(p.ok) << p.errText;
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.json, c.json);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.errText, "");
  }
}

TEST(Flags, Rejected) {
  // Asking for help also counts as failure, but prints the usage without a message.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--frob"}, "flag provided but not defined: -frob\n"},
      {{"--target"}, "flag needs an argument: -target\n"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"--json="}, "invalid boolean value \"\" for -json: parse error\n"},
      {{"---json"}, "bad flag syntax: ---json\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"--help", "bin"}, ""},
  };
  for (const auto& [words, message] : cases) {
    Parsed p = ParseWords(words);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.errText, message + "usage: ryn check\n");
  }
}

}  // namespace
}  // namespace ryn::cmd
