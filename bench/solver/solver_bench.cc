// The solver's costs, each case compiled (through "solver") in a child
// process so that its time and peak memory are its own:
//   - interpreter steps per second on a compile-time loop, with the ratio
//     against the same loop compiled natively in this run;
//   - `known spin()`, an endless loop, stopped by the step budget;
//   - a generated program of about 180,000 lines, which must check without a
//     budget report.
//   bench_solver [lines]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/compile.h"
#include "support/fs.h"
#include "transform/solver/analyzer.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  double seconds = 0;  // wall time of the compilation
  double cpu = 0;      // the child's user and system time
  long peakKB = 0;
  long long steps = 0;
  int diagnostics = 0;
  int budgetReports = 0;
};

// Compiles `src` in a child; the child reports its time, steps and
// diagnostics through a pipe, the parent adds the child's peak memory.
Outcome Compile(const std::string& name, const std::string& src) {
  fs::path dir = fs::temp_directory_path() / ("ryn_bench_solver_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / (name + ".ryn")) << src;
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ryn::driver::CompileRequest req;
    req.FS = ryn::support::DirFS(dir.string());
    req.EntryPath = name + ".ryn";
    req.PackagesOverride = std::string(RYN_SOURCE_DIR) + "/packages";
    auto start = std::chrono::steady_clock::now();
    ryn::driver::CompileOutcome out = ryn::driver::CompileProgram(req);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    Outcome o;
    o.seconds = took.count();
    if (out.Compiled) {
      auto& ctx = *out.Compiled->Ctx;
      o.steps = out.Compiled->SolverSteps;
      for (const auto& d : ctx.Diagnostics) {
        ++o.diagnostics;
        if (d->Op() == "comptimeBudgetExceeded") ++o.budgetReports;
      }
    }
    if (write(fds[1], &o, sizeof o) != sizeof o) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Outcome o;
  if (read(fds[0], &o, sizeof o) != sizeof o) std::fprintf(stderr, "%s: the child failed\n", name.c_str());
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  o.peakKB = usage.ru_maxrss;
  o.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  fs::remove_all(dir);
  return o;
}

// The compile-time loop of the first case, run natively.
__attribute__((noinline)) long long NativeLoop(long long n) {
  long long s = 0;
  for (long long i = 0; i < n; ++i) {
    s = s + i % 7;
    asm volatile("" : "+r"(s));
  }
  return s;
}

std::string LoopProgram(long long n) {
  return "fn work(n: i64) i64 {\n"
         "    mut s: i64 = 0\n"
         "    for i in 0..n {\n"
         "        s = s + i % 7\n"
         "    }\n"
         "    return s\n"
         "}\n\n"
         "con total = known work(" + std::to_string(n) + ")\n\nfn main() !u8 {\n    return Ok(0)\n}\n";
}

std::string GeneratedProgram(long lines) {
  std::string src = "struct Point {\n    x: i32,\n    y: i32,\n}\n\n";
  long made = 5;
  for (long i = 0; made < lines; ++i) {
    std::string n = std::to_string(i);
    src += "fn work" + n + "(xs: [4]i32, limit: i32) i32 {\n";
    src += "    mut total: i32 = 0\n";
    src += "    for x in xs {\n";
    src += "        if x > limit {\n";
    src += "            break\n";
    src += "        }\n";
    src += "        total = total + x * 2 + " + n + " % 7\n";
    src += "    }\n";
    src += "    con q = Point { x: total, y: " + n + " }\n";
    src += "    if sumTo(3000000) > 0 {\n";
    src += "        total = total + 1\n";
    src += "    }\n";
    src += "    return q.x + q.y\n";
    src += "}\n\n";
    made += 15;
  }
  src += "fn sumTo(n: i64) i64 {\n    mut s: i64 = 0\n    mut i: i64 = 0\n    for i < n {\n"
         "        s = s + i\n        i = i + 1\n    }\n    return s\n}\n\nfn main() !u8 {\n    return Ok(0)\n}\n";
  return src;
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 180000;

  const long long n = 200000;
  Outcome loop = Compile("loop", LoopProgram(n));
  auto start = std::chrono::steady_clock::now();
  long long sink = 0;
  for (int r = 0; r < 100; ++r) sink += NativeLoop(n);
  std::chrono::duration<double> native = std::chrono::steady_clock::now() - start;
  double native_per_s = 100.0 * n / native.count();
  // CPU time, so that a loaded machine does not skew the ratio.
  double steps_per_s = loop.steps / loop.cpu;
  std::printf("solver: interpreter %lld steps in %.3f s CPU (%.3f s wall), %.0f steps/s, peak %ld KB (%d diagnostics)\n",
              loop.steps, loop.cpu, loop.seconds, steps_per_s, loop.peakKB, loop.diagnostics);
  std::printf("solver: native loop %.0f iterations/s; native/interpreter ratio %.0f (sink %lld)\n", native_per_s,
              native_per_s / steps_per_s, sink % 10);

  Outcome spin = Compile("spin", "fn spin() i32 {\n    for {\n    }\n    return 0\n}\n\ncon x = known spin()\n\nfn main() !u8 {\n    return Ok(0)\n}\n");
  std::printf("solver: known spin() stopped in %.3f s CPU (%.3f s wall), peak %ld KB, %d budget report(s)\n",
              spin.cpu, spin.seconds, spin.peakKB, spin.budgetReports);

  std::string src = GeneratedProgram(lines);
  long made = 0;
  for (char c : src) made += c == '\n';
  Outcome big = Compile("big", src);
  std::printf("solver: %ld-line program checked in %.3f s CPU (%.3f s wall), peak %ld KB, %d diagnostics, "
              "%d budget report(s)\n",
              made, big.cpu, big.seconds, big.peakKB, big.diagnostics, big.budgetReports);
  return big.budgetReports == 0 && spin.budgetReports == 1 ? 0 : 1;
}
