// `ryn run` and `ryn test` as commands: flags, usage, discovery errors, the
// no-files line and the report of files that do not compile, with the
// process's standard streams captured.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../tools.h"
#include "../runtime/harness.h"
#include "cmd/ryn/commands.h"
#include "fixtures.h"
#include "generator/wasm/wasm.h"

namespace ryn::cmd {
namespace {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs a command with file descriptors 1 and 2 sent to files.
Ran capture(int (*command)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  runtest::ScratchDir dir;
  // Text still waiting in the stdio buffers belongs to the real streams; unflushed, it would end
  // up in the captured files.
  std::fflush(stdout);
  std::fflush(stderr);
  int outFd = ::open(dir.Join("out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  int errFd = ::open(dir.Join("err").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // The copies keep the real streams reachable while descriptors 1 and 2 point at the files.
  int savedOut = ::dup(1);
  int savedErr = ::dup(2);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  int status = command(args);
  // This flush has to come before the streams are restored, or the command's buffered output would
  // go to the real ones.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  // Descriptors 1 and 2 are duplicates by now, so closing the saved ones does not close the real
  // streams.
  for (int fd : {outFd, errFd, savedOut, savedErr}) ::close(fd);
  // The files are read while the result is being built, before dir goes out of scope and removes
  // them.
  return {status, runtest::ReadBytes(dir.Join("out")), runtest::ReadBytes(dir.Join("err"))};
}

const std::string kTestUsage =
    "usage: ryn test [dir] [--target …] [--os …] [--packages …] [--mode …] [--passes …] "
    "[--extensions …]\n";
const std::string kRunUsage =
    "usage: ryn run [bin] [--target …] [--os …] [--packages …] [--mode …] [--passes …] "
    "[--extensions …] [--timings] [-- args…]\n";

TEST(CmdTest, FlagsAndDiscoveryErrors) {
  runtest::ScratchDir dir;
  std::filesystem::create_directories(dir.Join("empty"));

  Ran got = capture(cmdTest, {"-h"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, kTestUsage);

  got = capture(cmdTest, {"--bogus"});
  EXPECT_EQ(got.status, 2);
  // The flag was given with two dashes, but the message names it with one.
  EXPECT_EQ(got.err, "flag provided but not defined: -bogus\n" + kTestUsage);

  // A bad target is reported with status 2 even though the directory exists and has no tests; the
  // wording after the prefix is left open.
  got = capture(cmdTest, {"--target", "nope", dir.Join("empty")});
  EXPECT_EQ(got.status, 2);
  EXPECT_TRUE(got.err.starts_with("ryn test: ")) << got.err;
  EXPECT_EQ(got.out, "");

  got = capture(cmdTest, {dir.Join("missing")});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "ryn test: lstat " + dir.Join("missing") + ": no such file or directory\n");

  // Finding no test files is not an error: the status is 0 and the line goes to standard output.
  got = capture(cmdTest, {dir.Join("empty")});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "no *.tests.ryn files under " + dir.Join("empty") + "\n");
  EXPECT_EQ(got.err, "");
}

TEST(CmdTest, FilesThatDoNotCompileFailTheRun) {
  runtest::ScratchDir dir;
  std::filesystem::create_directories(dir.Join("t/sub"));
  // Both test files stop in the middle of a construct, one of them in a subdirectory, so the
  // search has to descend. The third file is just as broken but lacks the .tests.ryn ending and
  // must not be counted.
  runtest::WriteBytes(dir.Join("t/a.tests.ryn"), "test(\n");
  runtest::WriteBytes(dir.Join("t/sub/b.tests.ryn"), "fn (\n");
  runtest::WriteBytes(dir.Join("t/notes.ryn"), "test(\n");
  Ran got = capture(cmdTest, {dir.Join("t")});
  EXPECT_EQ(got.status, 2);
  // The two files count as failed although neither gave a test to run, hence 2 failed files beside
  // 0 tests.
  EXPECT_EQ(got.out, " × " + dir.Join("t/a.tests.ryn") + " (unable to compile)\n × " +
                         dir.Join("t/sub/b.tests.ryn") +
                         " (unable to compile)\n"
                         "\n"
                         " Test Files  2 failed (2)\n"
                         "      Tests  no tests (0)\n");
  // The report goes to standard output; what the compiler has to say about the files goes to
  // standard error.
  EXPECT_FALSE(got.err.empty());
}

TEST(CmdRun, FlagsAndFailuresBeforeRunning) {
  runtest::ScratchDir dir;
  Ran got = capture(cmdRun, {"-h"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, kRunUsage);

  // The option's own complaint is left open; only the usage text after it is fixed.
  got = capture(cmdRun, {"--timings=maybe"});
  EXPECT_EQ(got.status, 2);
  EXPECT_TRUE(got.err.ends_with(kRunUsage)) << got.err;

  // A program that does not compile fails with 1 and prints no timing line.
  runtest::WriteBytes(dir.Join("bad.ryn"), "fn main() !u8 {\n");
  // The flag stands both before and after the program's path, so neither place may bring out a
  // timing line for a program that never ran.
  got = capture(cmdRun, {"--timings", dir.Join("bad.ryn"), "--timings"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err.find("RYN_TIMINGS"), std::string::npos) << got.err;
  EXPECT_EQ(got.out, "");
}

// A C library beside the entry is compiled by clang into its own module and
// linked to the program's imports by the library's name, in `run` and under
// node's WASI alike.
TEST(CmdRun, CLibraryBesideTheEntry) {
  runtest::ScratchDir dir;
  std::string cc = generator::wasm::FindWasmCC();
  runtest::WriteBytes(dir.Join("probe.c"), "int probe(void) { return 0; }\n");
  // The empty path is tested first, so no compile is tried without a compiler. CompileCModule
  // returns a value that tests true on failure.
  if (cc.empty() ||
      generator::wasm::CompileCModule(cc, {dir.Join("probe.c")}, dir.Join("probe.wasm"))) {
    FAIL() << testtools::Missing("a clang that builds wasm32 modules (clang, wasm-ld and wasi-libc)");
  }
  const std::string packages = std::string(RYN_SOURCE_DIR) + "/packages";
  const std::string program =
      "import { c } from \"@c\"\n\n"
      "c_include \"mathx\"\n\n"
      "c_fn twice(x: i32) i32\n\n"
      "fn main() !u8 {\n    return Ok(u8(c.twice(21)))\n}\n";
  std::filesystem::create_directories(dir.Join("good"));
  std::filesystem::create_directories(dir.Join("broken"));
  std::filesystem::create_directories(dir.Join("none"));
  // The same program goes into all three directories; only the C file beside it differs: one that
  // compiles, one lacking a semicolon, and none.
  for (const char* sub : {"good", "broken", "none"}) {
    runtest::WriteBytes(dir.Join(std::string(sub) + "/mathx.ryn"), program);
  }
  runtest::WriteBytes(dir.Join("good/mathx.c"), "int twice(int x) { return 2 * x; }\n");
  runtest::WriteBytes(dir.Join("broken/mathx.c"), "int twice(int x) { return 2 * x }\n");

  Ran got = capture(cmdRun, {"--packages", packages, dir.Join("good/mathx.ryn")});
  // twice(21) is 42, and the u8 that main returns through Ok becomes the exit status.
  EXPECT_EQ(got.status, 42);
  EXPECT_EQ(got.err, "");

  // The compiler's own messages say what is wrong with the C source.
  got = capture(cmdRun, {"--packages", packages, dir.Join("broken/mathx.ryn")});
  EXPECT_EQ(got.status, 1);
  // The message begins with the compiler's path and its arguments in brackets; only the leading
  // arguments are fixed here.
  EXPECT_TRUE(got.err.starts_with("ryn run: link C library \"mathx\": " + cc +
                                  " [--target=wasm32 -nostdlib -O1 "))
      << got.err;
  EXPECT_NE(got.err.find(dir.Join("broken/mathx.c") + ":1:"), std::string::npos) << got.err;

  // Without a C file there is no module to link the import to.
  got = capture(cmdRun, {"--packages", packages, dir.Join("none/mathx.ryn")});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("ryn run: instantiate: import \"mathx\".\"twice\": ")) << got.err;

  // Only the rest of the test needs node, so the tool is asked for after the run cases have been
  // checked.
  RYN_NEED_TOOLS("node");
  got = capture(cmdBuild, {"-o", dir.Join("prog.wasm"), "--packages", packages,
                           dir.Join("good/mathx.ryn")});
  ASSERT_EQ(got.status, 0) << got.err;
  // The built program only imports mathx by name, so the library is compiled to a module of its
  // own and given to the host script under that name.
  ASSERT_FALSE(generator::wasm::CompileCModule(cc, {dir.Join("good/mathx.c")},
                                               dir.Join("mathx.wasm")));
  runtime::testing::ProcessResult node = runtime::testing::RunProcess(
      {"node", "--no-warnings", std::string(RYN_SOURCE_DIR) + "/tests/generator/wasm/testdata/host.mjs",
       dir.Join("prog.wasm"), "--lib", "mathx=" + dir.Join("mathx.wasm")});
  EXPECT_EQ(node.status, 42) << node.err;
  EXPECT_EQ(node.err, "");
}

// `build` never writes over a file the program was read from, however the
// output path names it; names with control bytes are shown escaped.
TEST(CmdBuild, OutputsNeverOverwriteInputs) {
  runtest::ScratchDir dir;
  const std::string packages = std::string(RYN_SOURCE_DIR) + "/packages";
  const std::string main = "import { bump } from \"./lib.ryn\"\n\nfn main() !u8 {\n    return Ok(u8(bump(1)))\n}\n";
  const std::string lib = "export fn bump(x: i64) i64 {\n    return x + 1\n}\n";
  runtest::WriteBytes(dir.Join("main.ryn"), main);
  runtest::WriteBytes(dir.Join("lib.ryn"), lib);
  // The link ends in .wasm and so looks like a normal output, but writing through it would replace
  // main.ryn.
  std::filesystem::create_symlink(dir.Join("main.ryn"), dir.Join("alias.wasm"));
  struct Case {
    std::vector<std::string> flags;
    std::string output;  // what the output path names
    std::string input;
  };
  // The paths reach an input in different ways: the entry itself, an imported file, a symbolic
  // link, a path with an extra dot segment, and the source map's path instead of the main output.
  // The message shows the output as it was typed and the input under the name it was read by.
  const Case cases[] = {
      {{"-o", dir.Join("main.ryn")}, dir.Join("main.ryn"), dir.Join("main.ryn")},
      {{"-o", dir.Join("lib.ryn")}, dir.Join("lib.ryn"), dir.Join("lib.ryn")},
      {{"-o", dir.Join("alias.wasm")}, dir.Join("alias.wasm"), dir.Join("main.ryn")},
      {{"--emit", "wat", "-o", dir.Join("./main.ryn")}, dir.Join("./main.ryn"), dir.Join("main.ryn")},
      {{"--emit", "asm", "--asm-map", dir.Join("lib.ryn")}, dir.Join("lib.ryn"), dir.Join("lib.ryn")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--packages", packages, dir.Join("main.ryn")});
    Ran got = capture(cmdBuild, args);
    EXPECT_EQ(got.status, 1) << c.output;
    EXPECT_EQ(got.err, "ryn build: will not write " + c.output + ": it is the program's input file " + c.input + "\n");
    // Both sources are compared after each case, since a refusal printed after the file had been
    // truncated would come too late.
    EXPECT_EQ(runtest::ReadBytes(dir.Join("main.ryn")), main) << c.output;
    EXPECT_EQ(runtest::ReadBytes(dir.Join("lib.ryn")), lib) << c.output;
  }

  // The name holds a real newline, while the message must show a backslash and an n so that it
  // stays on one line.
  Ran got = capture(cmdBuild, {"-o", dir.Join("new\nline.wasm"), "--packages", packages, dir.Join("main.ryn")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.err.starts_with("wrote " + dir.Join("new\\nline.wasm") + " (")) << got.err;
  // The file stays in the same directory, so its import of ./lib.ryn still resolves.
  std::filesystem::rename(dir.Join("main.ryn"), dir.Join("odd\nname.ryn"));
  got = capture(cmdCheck, {"--packages", packages, dir.Join("odd\nname.ryn")});
  EXPECT_EQ(got.status, 0) << got.err;
  // Joining the two streams leaves open which one carries the line, but nothing else may appear on
  // either.
  EXPECT_EQ(got.out + got.err, "ok: " + dir.Join("odd\\nname.ryn") + "\n");
}

// The source map is a JSON list: empty as [], a hit without a file leaves
// the key out, a path is escaped.
TEST(CmdBuild, AsmMapJSON) {
  runtest::ScratchDir dir;
  ASSERT_FALSE(writeAsmMap(dir.Join("empty.json"), {}));
  EXPECT_EQ(runtest::ReadBytes(dir.Join("empty.json")), "[]");
  // The values are line, start, end and file, in the order of the keys; the quote in the first
  // name must come out with a backslash.
  ASSERT_FALSE(writeAsmMap(dir.Join("two.json"), {{3, 10, 14, "a\"b.ryn"}, {4, 0, 2, ""}}));
  EXPECT_EQ(runtest::ReadBytes(dir.Join("two.json")),
            R"([{"line":3,"start":10,"end":14,"file":"a\"b.ryn"},{"line":4,"start":0,"end":2}])");
}

}  // namespace
}  // namespace ryn::cmd
