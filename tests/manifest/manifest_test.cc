/*
 * Loads small manifests from an in-memory file system and checks the decoded fields, the opt-in
 * flags and the errors. A load has three outcomes, which the tests keep apart: an error, success
 * without a manifest because the file is absent, and a manifest. MustLoad serves the tests that
 * expect the last.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

namespace ryn::manifest {
namespace {

using support::MemFS;

// Returns a value, so it cannot use ASSERT; it records the failure and returns an empty manifest,
// and the caller's own checks go on. The double dereference passes through the result and then the
// optional inside it.
Manifest MustLoad(const std::string& text) {
  MemFS fs({{"package.rynpac", text}});
  auto got = Load(fs, "package.rynpac");
  EXPECT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got.ok() && got->has_value());
  return got.ok() && got->has_value() ? **got : Manifest{};
}

TEST(Manifest, DecodesEveryKeyAndIgnoresUnknownOnes) {
  Manifest m = MustLoad(R"(name: demo
version: 1.2.0
lang: 0.0.1
author: someone
deps:
  util: 0.3.1
  json: "1"
hasBuiltIns: true
hasInlineMarkers: false
entries:
  app: src/main.ryn
  tool: tools/t.ryn
source:
  root: src
  include: [a, b]
  exclude:
    - c
  other: 3
export: lib.ryn
)");
  EXPECT_EQ(m.Name, "demo");
  EXPECT_EQ(m.Version, "1.2.0");
  EXPECT_EQ(m.Lang, "0.0.1");
  EXPECT_EQ(m.Deps, (std::map<std::string, std::string>{{"json", "1"}, {"util", "0.3.1"}}));
  EXPECT_TRUE(m.HasBuiltInsField);
  EXPECT_FALSE(m.HasInlineMarkersField);
  EXPECT_EQ(m.Entries, (std::map<std::string, std::string>{{"app", "src/main.ryn"}, {"tool", "tools/t.ryn"}}));
  ASSERT_TRUE(m.Source.has_value());
  EXPECT_EQ(m.Source->Root, "src");
  EXPECT_EQ(m.Source->Include, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Source->Exclude, (std::vector<std::string>{"c"}));
  EXPECT_EQ(m.Export, "lib.ryn");
}

TEST(Manifest, AbsentKeysStayEmpty) {
  // The third text names its keys but gives them no value, which must count the same as leaving
  // them out.
  for (const char* text : {"", "# only a comment\n", "name:\ndeps:\n"}) {
    Manifest m = MustLoad(text);
    EXPECT_EQ(m.Name, "") << text;
    EXPECT_EQ(m.Lang, "") << text;
    EXPECT_TRUE(m.Deps.empty()) << text;
    EXPECT_TRUE(m.Entries.empty()) << text;
    EXPECT_FALSE(m.Source.has_value()) << text;
    EXPECT_FALSE(m.HasBuiltIns()) << text;
    EXPECT_FALSE(m.HasInlineMarkers()) << text;
  }
}

TEST(Manifest, OptIns) {
  Manifest core = MustLoad("name: \"@core\"\nhasBuiltIns: false\n");
  // The name "@core" turns both features on, even against an explicit false in the file.
  EXPECT_TRUE(core.HasBuiltIns());
  EXPECT_TRUE(core.HasInlineMarkers());
  EXPECT_TRUE(HasBuiltIns(&core));
  Manifest lib = MustLoad("name: \"@io\"\nhasInlineMarkers: true\n");
  EXPECT_FALSE(lib.HasBuiltIns());
  EXPECT_TRUE(lib.HasInlineMarkers());
  // With no manifest at all, nothing is opted into.
  EXPECT_FALSE(HasBuiltIns(nullptr));
  EXPECT_FALSE(HasInlineMarkers(nullptr));
}

TEST(Manifest, MissingFileIsNoManifestAndNoError) {
  MemFS fs;
  auto got = Load(fs, "package.rynpac");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(Manifest, ReadAndParseFailures) {
  // The entry below "dir/package.rynpac" makes that path a directory, so reading it fails in a way
  // that is not a missing file.
  MemFS fs({{"dir/package.rynpac/x", ""},
            {"bad.rynpac", "name: [unclosed\n"},
            {"seq.rynpac", "deps: [a, b]\n"},
            {"scalar.rynpac", "just text\n"},
            {"flag.rynpac", "hasBuiltIns: maybe\n"}});
  auto dir = Load(fs, "dir/package.rynpac");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read manifest dir/package.rynpac: read dir/package.rynpac: Is a directory");

  auto escape = Load(fs, "../package.rynpac");
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().Text(), "read manifest ../package.rynpac: open ../package.rynpac: invalid argument");

  for (const char* path : {"bad.rynpac", "seq.rynpac", "scalar.rynpac", "flag.rynpac"}) {
    auto got = Load(fs, path);
    ASSERT_FALSE(got.ok()) << path;
    // Message holds only the outermost context, while Text, used below, goes on with the cause
    // after a colon.
    EXPECT_EQ(got.error().Message(), std::string("parse manifest ") + path);
  }
  EXPECT_EQ(Load(fs, "seq.rynpac").error().Text(),
            "parse manifest seq.rynpac: line 1: cannot decode a list into a mapping of texts for key \"deps\"");
}

}  // namespace
}  // namespace ryn::manifest
