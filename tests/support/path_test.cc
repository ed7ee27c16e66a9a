/*
 * Checks the path functions on plain strings: cleaning, joining, relative paths, and splitting off
 * the directory, base and extension. The expected values follow from the text alone, so no file
 * has to exist.
 */
#include "support/path.h"

#include <gtest/gtest.h>

namespace ryn::support {
namespace {

// A ".." cancels the element before it, is kept at the front of a relative path and vanishes at
// the root: "a/../../b" drops a and gives "../b", while "/../a" gives "/a".
TEST(FilePath, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},         {"a/./b", "a/b"},     {"a//b/", "a/b"},
      {"a/../b", "b"},     {"../a", "../a"},   {"a/../../b", "../b"}, {"/../a", "/a"},
      {"/", "/"},          {"./", "."},        {"a/b/..", "a"},      {"x/../..", ".."},
      {"a//b/./c/..", "a/b"}, {"../a/../../b", "../../b"}, {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(FilePath, JoinSkipsEmptyAndCleans) {
  // Joining only empty parts stays empty, where CleanPath("") gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "ryn"), "ryn");
  EXPECT_EQ(JoinPath(".", "./x"), "x");
  EXPECT_EQ(JoinPath("out", "wasm", "app"), "out/wasm/app");
  EXPECT_EQ(JoinPath("/usr/bin", "..", "share", "ryn"), "/usr/share/ryn");
}

TEST(FilePath, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  // Two pairs have no answer: "a" to "/x" mixes relative and absolute, and the way from "../a" to
  // "b" needs the current directory's name.
  const Case cases[] = {
      {"/a/b", "/a/b/c/d.ryn", "c/d.ryn"},
      {"/a/b", "/a/x.ryn", "../x.ryn"},
      {"/a/b", "/a/b", "."},
      {"/", "/x", "x"},
      {"a", "/x", nullptr},
      {"../a", "b", nullptr},
      {"/a/b/c", "/x/y", "../../../x/y"},
  };
  for (const Case& c : cases) {
    auto got = RelPath(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(got.ok()) << c.base << " " << c.target;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FilePath, DirBaseExt) {
  EXPECT_EQ(DirPath("x.ryn"), ".");
  EXPECT_EQ(DirPath("/x.ryn"), "/");
  EXPECT_EQ(DirPath("a/b/x.ryn"), "a/b");
  EXPECT_EQ(BasePath("a/b/x.ryn"), "x.ryn");
  EXPECT_EQ(BasePath("a/b/"), "b");
  EXPECT_EQ(ExtPath("a.b/x.tests.ryn"), ".ryn");
  // A dot in a directory name starts no extension.
  EXPECT_EQ(ExtPath("a.b/x"), "");
}

}  // namespace
}  // namespace ryn::support
