// `ryn run`: compile each selected program and execute it at once with the
// words after the bin as its arguments: WebAssembly in our runtime, native
// programs as a linked temporary executable in a child process.
#include <cstdio>

#include <fmt/format.h>

#include "cmd/ryn/commands.h"
#include "cmd/ryn/compile.h"
#include "cmd/ryn/select.h"
#include "driver/run.h"
#include "driver/system.h"
#include "support/path.h"

namespace ryn::cmd {

namespace {

void runUsage() {
  std::fputs(
      "usage: ryn run [bin] [--target …] [--os …] [--packages …] [--mode …] [--passes …] "
      "[--extensions …] [--timings] [-- args…]\n",
      stderr);
}

// Holds what stays the same for every program of one invocation. `cmdRun` fills it once and passes
// it by const reference, so one program's run cannot change the settings of the next.
struct RunSettings {
  TargetTriple Target;
  std::string Packages;
  bool Timings = false;
  generator::CodegenOptions Options;
};

// An error marked `ErrCompilationReported` prints nothing here. `runOne` still returns 1 for it,
// so the failure is not lost.
void printCompileError(const support::Error& err) {
  if (!err.Is(ErrCompilationReported())) fmt::print(stderr, "ryn run: {}\n", err.Text());
}

void printTimings(int64_t compileNanos, int64_t runNanos) {
  std::string line = driver::TimingsLine(compileNanos, runNanos);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Returns 1 when compiling or preparing fails, otherwise the program's own status. A status of 1
// alone therefore does not tell a failed compilation from a program that ended with 1.
int runOne(const std::string& entry, const std::string& bin, const std::vector<std::string>& args,
           const RunSettings& settings, const ParsedEntry& parsed) {
  int64_t start = driver::MonotonicNanos();
  auto program = compileFile(entry, settings.Target, settings.Packages, settings.Options, parsed);
  if (!program) {
    printCompileError(program.error());
    return 1;
  }
  // The program may need the memory more than the process needs the time.
  freeKeptCompilation();
  // The compiled program is moved into the runnable, so `program` must not be read after this
  // line.
  auto runnable = driver::Runnable::Prepare(*settings.Target.Backend, std::move(program->Program));
  if (!runnable) {
    fmt::print(stderr, "ryn run: {}\n", runnable.error().Text());
    return 1;
  }
  // Taken before `start` is reset, so the compile figure covers `Prepare` as well as
  // `compileFile`, and the run figure covers only what follows.
  int64_t compileNanos = driver::MonotonicNanos() - start;
  start = driver::MonotonicNanos();
  std::string name = bin.empty() ? support::BasePath(entry) : bin;
  int status = runnable->Run(name, args);
  if (settings.Timings) printTimings(compileNanos, driver::MonotonicNanos() - start);
  return status;
}

}  // namespace

// Flags, program selection, target and options are all settled before the first compilation, and a
// failure in any of them returns 2. The options come after the target because they are parsed for
// it.
int cmdRun(const std::vector<std::string>& args) {
  FlagSet flags("run", stderr);
  std::string* targetFlag = flags.String("target", "", "target name (default: wasm)");
  std::string* osFlag = flags.String("os", "", "target OS (default: matches target)");
  std::string* packages =
      flags.String("packages", "", "package search root (default: env or auto)");
  bool* timings =
      flags.Bool("timings", false, "after running, print a compile/execute timing line to stderr");
  CodegenFlags codegen = registerCodegenFlags(flags);
  flags.SetUsage(runUsage);
  if (flags.Parse(args)) return 2;

  driver::RunWords words = driver::SplitRunWords(flags.Args());
  auto units = resolvePrograms(words.Bin);
  if (!units) {
    fmt::print(stderr, "ryn run: {}\n", units.error().Text());
    return 2;
  }
  auto target = resolveTarget(*targetFlag, *osFlag);
  if (!target) {
    fmt::print(stderr, "ryn run: {}\n", target.error().Text());
    return 2;
  }
  auto options = parseCodegenOptions(*target, *codegen.Mode, *codegen.Passes, *codegen.Extensions);
  if (!options) {
    fmt::print(stderr, "ryn run: {}\n", options.error().Text());
    return 2;
  }

  RunSettings settings{*target, *packages, *timings, *options};
  int status = 0;
  // The heading appears only when several programs run, and goes to stderr so that it does not mix
  // with what the programs write to stdout.
  const bool many = units->size() > 1;
  for (const programUnit& unit : *units) {
    if (many) fmt::print(stderr, "=== {} ===\n", unit.Name);
    int one = runOne(unit.Entry, unit.Name, words.Args, settings, unit.Parsed);
    // A failure does not stop the loop, and the last non-zero status wins: 3, 0, 1 gives 1, and 3,
    // 0, 0 gives 3.
    if (one != 0) status = one;
  }
  return status;
}

}  // namespace ryn::cmd
