// `ryn test`: compile and run every *.tests.ryn file under a directory, each
// with a synthesised `main`, and report every test it ran. The exit status
// is the number of failed files.
#include <cstdio>

#include <fmt/format.h>

#include "cmd/ryn/commands.h"
#include "cmd/ryn/compile.h"
#include "driver/run.h"
#include "driver/testrun.h"
#include "support/path.h"

namespace ryn::cmd {

namespace {

void testUsage() {
  std::fputs(
      "usage: ryn test [dir] [--target …] [--os …] [--packages …] [--mode …] [--passes …] "
      "[--extensions …]\n",
      stderr);
}

// Flushes each piece at once, so that report text keeps its place among the errors written to
// stderr even when stdout is buffered.
void printStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Every return of 2 comes before the first file is compiled. From then on a file's failure goes
// into the report and the remaining files still run.
int cmdTest(const std::vector<std::string>& args) {
  FlagSet flags("test", stderr);
  std::string* targetFlag = flags.String("target", "", "target name (default: wasm)");
  std::string* osFlag = flags.String("os", "", "target OS (default: matches target)");
  std::string* packages =
      flags.String("packages", "", "package search root (default: env or auto)");
  CodegenFlags codegen = registerCodegenFlags(flags);
  flags.SetUsage(testUsage);
  if (flags.Parse(args)) return 2;
  std::string dir = flags.Args().empty() ? "." : flags.Args().front();

  auto target = resolveTarget(*targetFlag, *osFlag);
  if (!target) {
    fmt::print(stderr, "ryn test: {}\n", target.error().Text());
    return 2;
  }
  auto options = parseCodegenOptions(*target, *codegen.Mode, *codegen.Passes, *codegen.Extensions);
  if (!options) {
    fmt::print(stderr, "ryn test: {}\n", options.error().Text());
    return 2;
  }
  auto files = driver::DiscoverTests(dir);
  if (!files) {
    fmt::print(stderr, "ryn test: {}\n", files.error().Text());
    return 2;
  }
  // Finding no test files counts as success: the message goes to stdout and the status is 0.
  if (files->empty()) {
    printStdout(fmt::format("no *.tests.ryn files under {}\n", dir));
    return 0;
  }

  // One report gathers the results of all files. `Uncompiled` or `Ran` is called once per file,
  // and the summary and exit status are asked for only after the loop.
  driver::TestReport report;
  for (const std::string& path : *files) {
    auto program =
        compileTestFile(path, *target, *packages, *options, driver::SynthesizeTestMain);
    if (!program) {
      // An error already marked as reported is not printed again, but the file is still entered in
      // the report below.
      if (!program.error().Is(ErrCompilationReported())) {
        fmt::print(stderr, "{}\n", program.error().Text());
      }
      printStdout(report.Uncompiled(path));
      continue;
    }
    // The program's output is captured, not passed straight through, because the report needs it
    // together with the status.
    driver::Captured run = driver::RunTestProgram(*target->Backend, *program, support::BasePath(path));
    printStdout(report.Ran(path, run.Output, run.Status));
  }
  printStdout(report.Summary());
  return report.ExitStatus();
}

}  // namespace ryn::cmd
