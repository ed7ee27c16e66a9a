/*
 * Checks the helpers behind the build command without compiling anything: choosing a target,
 * reading the code generation mode and writing the assembly map. The first two return a value or
 * an error whose exact text is compared, and the map is written to a temporary directory and read
 * back.
 */
#include <gtest/gtest.h>

#include "cmd/ryn/commands.h"
#include "cmd/ryn/compile.h"
#include "driver/system.h"
#include "support/path.h"

namespace ryn::cmd {
namespace {

TEST(Targets, TripleAndOSOverride) {
  struct Case {
    std::string target, os;
    std::string name, wantOS, arch;  // name "" means an error
    std::string error;
  };
  // No target at all means wasm. An operating system given separately replaces the one in the
  // triple but leaves the name alone. A bare architecture is recognised yet refused, with a
  // different message from an unknown name, which lists the known ones.
  const Case cases[] = {
      {"", "", "wasm", "wasm", "wasm32", ""},
      {"arm64-linux", "none", "arm64-linux", "none", "arm64", ""},
      {"x86-64-linux", "", "x86-64-linux", "linux", "x86-64", ""},
      {"x86-64", "", "", "", "", "code generation for target \"x86-64\" is not implemented yet"},
      {"riscv", "linux", "", "", "",
       "unsupported target \"riscv\" (known: wasm, x86-64-linux, arm64-linux, x86-32-linux, "
       "arm32-linux, risc-v-64-linux, x86-64, x86-32, arm64, arm32, risc-v-64)"},
  };
  for (const Case& c : cases) {
    auto got = resolveTarget(c.target, c.os);
    if (c.name.empty()) {
      ASSERT_FALSE(got.ok()) << c.target;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.target;
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->OS, c.wantOS);
    EXPECT_EQ(got->Arch, c.arch);
  }
}

TEST(Codegen, ModeIsParsedWhateverTheTarget) {
  for (const char* name : {"wasm", "x86-64-linux", "arm64-linux"}) {
    auto target = resolveTarget(name, "");
    ASSERT_TRUE(target.ok()) << name;
    // Spaces around a mode are ignored when it is matched, but the error below quotes the word
    // untrimmed.
    EXPECT_EQ(parseCodegenOptions(*target, " release ", "", "")->Mode, 1) << name;
    EXPECT_EQ(parseCodegenOptions(*target, "", "", "")->Mode, 0) << name;
    auto bad = parseCodegenOptions(*target, "fast ", "", "");
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_EQ(bad.error().Text(), "unknown mode \"fast \"; want debug or release");
  }
}

TEST(AsmMap, CompactArrayWithFileOnlyWhenSet) {
  auto tmp = driver::TempDir::Make();
  ASSERT_TRUE(tmp.ok());
  // The maps directory does not exist yet, so the writer has to create it.
  std::string path = support::JoinPath(tmp->Path(), "maps/a.json");
  ASSERT_FALSE(writeAsmMap(path, {}));
  EXPECT_EQ(*driver::ReadFile(path), "[]");
  // The second write replaces the first. Angle brackets are escaped, and an empty file name leaves
  // out its key.
  ASSERT_FALSE(writeAsmMap(path, {{3, 10, 14, "src/<main>.ryn"}, {4, 0, 1, ""}}));
  EXPECT_EQ(*driver::ReadFile(path),
            R"([{"line":3,"start":10,"end":14,"file":"src/\u003cmain\u003e.ryn"},)"
            R"({"line":4,"start":0,"end":1}])");
}

}  // namespace
}  // namespace ryn::cmd
