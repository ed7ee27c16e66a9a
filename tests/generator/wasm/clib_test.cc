// Finding the C compiler for C libraries and compiling a C source into a
// WebAssembly module with it.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../tools.h"
#include "../../runtime/harness.h"
#include "generator/wasm/wasm.h"
#include "support/process.h"

namespace ryn::generator::wasm {
namespace {

namespace rt = runtime::testing;

TEST(FindWasmCC, NewestVersionWins) {
  struct Case {
    std::vector<std::string> dirs;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"llvm-15"}, "llvm-15"},
      // Versions compare as numbers, not bytes: llvm-9 sorts after llvm-18
      // as text.
      {{"llvm-9", "llvm-18", "llvm-14"}, "llvm-18"},
      {{"llvm-18", "llvm-9"}, "llvm-18"},
      {{"llvm-14.0.6", "llvm-14.0.10", "llvm-14"}, "llvm-14.0.10"},
      // A directory without a version ranks below every versioned one.
      {{"llvm", "llvm-9", "llvm-x"}, "llvm-9"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const std::string& dir : c.dirs) paths.push_back("/usr/lib/" + dir + "/bin/clang");
    std::string want = c.want.empty() ? "" : "/usr/lib/" + c.want + "/bin/clang";
    EXPECT_EQ(NewestVersionedClang(paths), want) << ::testing::PrintToString(c.dirs);
  }
}

TEST(FindWasmCC, ClangOnThePathComesFirst) {
  rt::TempDir dir;
  std::string fake = dir.Join("clang");
  rt::WriteFile(fake, "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  const char* saved = std::getenv("PATH");
  std::string restore = saved ? saved : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  std::string found = FindWasmCC();
  ::setenv("PATH", restore.c_str(), 1);
  EXPECT_EQ(found, fake);
}

// The compiler, when it can build a module for wasm32 here; the test is
// skipped otherwise.
std::optional<std::string> WasmCC(const rt::TempDir& dir) {
  std::string cc = FindWasmCC();
  if (cc.empty()) return std::nullopt;
  std::string probe = dir.Join("probe.c");
  rt::WriteFile(probe, "int probe(void) { return 0; }\n");
  if (CompileCModule(cc, {probe}, dir.Join("probe.wasm"))) return std::nullopt;
  return cc;
}

TEST(CompileCModule, FailureShowsTheCommandAndTheCompilersMessages) {
  rt::TempDir dir;
  std::optional<std::string> cc = WasmCC(dir);
  if (!cc) FAIL() << testtools::Missing("a clang that builds wasm32 modules (clang, wasm-ld and wasi-libc)");
  std::string source = dir.Join("broken.c");
  rt::WriteFile(source, "int twice(int x) { return 2 * x }\n");
  std::string out = dir.Join("broken.wasm");
  support::Error err = CompileCModule(*cc, {source}, out);
  ASSERT_TRUE(err);
  std::string want = *cc +
                     " [--target=wasm32 -nostdlib -O1 -Wl,--no-entry -Wl,--export-all -o " + out +
                     " " + source + "]: exit status 1\n";
  EXPECT_TRUE(err.Text().starts_with(want)) << err.Text();
  EXPECT_NE(err.Text().find(source + ":1:"), std::string::npos) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("1 error generated.\n")) << err.Text();

  // A compiler that cannot be started is reported the same way.
  err = CompileCModule(dir.Join("no-such-clang"), {source}, out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(dir.Join("no-such-clang") + " [--target=wasm32 "))
      << err.Text();
}

}  // namespace
}  // namespace ryn::generator::wasm
