// Five programs (recursive Fibonacci, a prime sieve, a matrix product, a
// wrapping sum, a loop over records) run in the interpreter, in the compiled
// engine, under node and as C built at -O2, all in one run; the compiled
// engine's compile time is shown apart, cold and from the cache. Then
// `ryn run` of a small program, under each engine, from a warm cache, in CPU
// and in wall-clock time. A missed goal (the compiled engine over 2x C) is
// listed at the end and the benchmark exits 1.
// Guest and C runs, compiling and `ryn run` are timed in CPU time (of this
// process and of its children), which a shared machine's other work
// disturbs far less than the wall clock; node times itself, best of five on
// the wall clock, as its own background threads would count in its CPU time.
//   bench_runtime [--quick]   (--quick: smaller sizes)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "runtime/runtime.h"
#include "support/process.h"

extern "C" {
uint32_t c_fib(uint32_t);
uint32_t c_sieve(uint32_t);
uint32_t c_matrix(uint32_t);
uint64_t c_wrapsum(uint32_t);
uint32_t c_structs(uint32_t);
}

namespace {

using namespace ryn;
// The CPU time of the whole process: the compiled engine runs guests on a
// thread of their own.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Program {
  const char* name;
  uint32_t arg;
  std::function<uint64_t(uint32_t)> c;
};

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Calls `name` with `arg` `reps` times in a row, best of `rounds`, as the
// time of one call; the checksum in `result`. Repeating keeps each timed
// stretch long enough (a tenth of a second) that a shared machine's noise
// and the clock's grain stay well under the margins being judged.
double TimeGuest(runtime::Instance* inst, const Program& p, int rounds, int reps, uint64_t* result) {
  auto fn = inst->ExportedFunction(p.name);
  double best = 1e9;
  for (int r = 0; r < rounds; r++) {
    double start = CpuSeconds();
    for (int i = 0; i < reps; i++) {
      auto out = fn->Call({runtime::Value::I32(static_cast<int32_t>(p.arg))});
      if (!out.ok()) {
        std::fprintf(stderr, "bench_runtime: %s failed\n", p.name);
        std::exit(1);
      }
      *result = out.value()[0].type() == runtime::ValueType::I32 ? out.value()[0].AsU32() : out.value()[0].bits();
    }
    best = std::min(best, (CpuSeconds() - start) / reps);
  }
  return best;
}

// The C twin timed the same way. The argument goes through an empty asm so
// the compiler cannot take the repeated calls of a pure function for one.
double TimeC(const Program& p, int rounds, int reps, uint64_t* result) {
  double best = 1e9;
  for (int r = 0; r < rounds; r++) {
    double start = CpuSeconds();
    for (int i = 0; i < reps; i++) {
      uint32_t arg = p.arg;
      asm volatile("" : "+r"(arg) : : "memory");
      *result = p.c(arg);
    }
    best = std::min(best, (CpuSeconds() - start) / reps);
  }
  return best;
}

// The CPU time of the waited-for child processes so far.
double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double cpu;
  double wall;
};

// CPU and wall-clock time of `argv` run to completion with its output
// discarded.
Timing TimeCommand(const std::vector<std::string>& argv) {
  double start = ChildCpuSeconds();
  timespec wall_start{}, wall_end{};
  clock_gettime(CLOCK_MONOTONIC, &wall_start);
  std::string output;
  if (support::Error err = support::RunCombined(argv, output)) {
    std::fprintf(stderr, "bench_runtime: %s: %s\n%s", argv[0].c_str(), err.Text().c_str(), output.c_str());
    std::exit(1);
  }
  clock_gettime(CLOCK_MONOTONIC, &wall_end);
  double wall = static_cast<double>(wall_end.tv_sec - wall_start.tv_sec) +
                static_cast<double>(wall_end.tv_nsec - wall_start.tv_nsec) / 1e9;
  return {ChildCpuSeconds() - start, wall};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // Every goal line of the run; a missed one fails the benchmark.
  ryn::bench::Goals goals("bench_runtime");
  std::vector<Program> programs = {
      {"fib", quick ? 24u : 30u, c_fib},
      {"sieve", quick ? 2u : 20u, c_sieve},
      {"matrix", quick ? 60u : 200u, c_matrix},
      {"wrapsum", quick ? 1000000u : 10000000u, c_wrapsum},
      {"structs", quick ? 200u : 2000u, c_structs},
  };
  std::string bytes = ReadFile(RYN_PROGRAMS_WASM);

  // The cache of this run only, cold at first.
  auto cache = support::TempDir::Make();
  if (!cache) return 1;
  setenv("XDG_CACHE_HOME", cache->Path().c_str(), 1);

  runtime::Runtime interp(runtime::EngineKind::Interpreter);
  auto interp_inst = interp.Instantiate(bytes, {});
  // Compiling is CPU time in this process and in the compiler's.
  double start = CpuSeconds() + ChildCpuSeconds();
  runtime::Runtime compiled_rt(runtime::EngineKind::Compiled);
  auto compiled_inst = compiled_rt.Instantiate(bytes, {});
  double cold = CpuSeconds() + ChildCpuSeconds() - start;
  start = CpuSeconds() + ChildCpuSeconds();
  runtime::Runtime cached(runtime::EngineKind::Compiled);
  auto cached_inst = cached.Instantiate(bytes, {});
  double warm = CpuSeconds() + ChildCpuSeconds() - start;
  if (!interp_inst.ok() || !compiled_inst.ok() || !cached_inst.ok() || compiled_rt.Engine() != runtime::EngineKind::Compiled) {
    std::fprintf(stderr, "bench_runtime: the module does not instantiate in both engines\n");
    return 1;
  }

  // node, all programs in one process.
  std::vector<std::string> node_argv{support::LookPath("node"), RYN_NODE_BENCH, RYN_PROGRAMS_WASM};
  if (node_argv[0].empty()) {
    std::fprintf(stderr, "bench_runtime: node not found\n");
    return 1;
  }
  for (const Program& p : programs) node_argv.push_back(std::string(p.name) + "=" + std::to_string(p.arg));
  std::string node_out;
  if (support::Error err = support::RunCombined(node_argv, node_out)) {
    std::fprintf(stderr, "bench_runtime: node: %s\n%s", err.Text().c_str(), node_out.c_str());
    return 1;
  }
  std::map<std::string, std::pair<double, uint64_t>> node_times;
  std::istringstream lines(node_out);
  for (std::string name; lines >> name;) {
    double ms;
    uint64_t sum;
    lines >> ms >> sum;
    node_times[name] = {ms / 1000, sum};
  }

  std::printf("compiled engine compile (CPU): cold %.3f s, cached %.4f s\n\n", cold, warm);
  std::printf("%-8s %10s %6s %12s %10s %10s %10s %10s %10s\n", "program", "arg", "calls", "interpreter", "compiled",
              "node", "C -O2", "interp/C", "compiled/C");
  bool within = true;
  for (const Program& p : programs) {
    uint64_t r_interp, r_compiled, r_c;
    double t_interp = TimeGuest(interp_inst.value(), p, 1, 1, &r_interp);
    // As many calls per timed stretch as make C's take a tenth of a second.
    double once = TimeC(p, 3, 1, &r_c);
    int reps = std::max(1, static_cast<int>(0.1 / std::max(once, 1e-6)));
    // C and the compiled engine take turns, so that a change in the machine's
    // load falls on both alike.
    double t_c = 1e9, t_compiled = 1e9;
    for (int round = 0; round < 5; round++) {
      t_c = std::min(t_c, TimeC(p, 1, reps, &r_c));
      t_compiled = std::min(t_compiled, TimeGuest(compiled_inst.value(), p, 1, reps, &r_compiled));
    }
    auto node = node_times[p.name];
    if (r_interp != r_c || r_compiled != r_c || node.second != r_c) {
      std::fprintf(stderr, "bench_runtime: %s: checksums differ: interpreter %llu, compiled %llu, node %llu, C %llu\n",
                   p.name, (unsigned long long)r_interp, (unsigned long long)r_compiled,
                   (unsigned long long)node.second, (unsigned long long)r_c);
      return 1;
    }
    double ratio = t_compiled / t_c;
    if (ratio > 2) within = false;
    goals.AtMost(std::string(p.name) + " compiled engine / C", ratio, 2);
    std::printf("%-8s %10u %6d %11.4fs %9.4fs %9.4fs %9.4fs %9.1fx %9.2fx\n", p.name, p.arg, reps, t_interp, t_compiled,
                node.first, t_c, t_interp / t_c, ratio);
  }
  std::printf("compiled engine within 2x of C on every program: %s\n\n", within ? "yes" : "NO");

  // `ryn run` of a small program, warm cache: the median of many runs, as
  // one run takes tens of milliseconds and a shared machine's other work
  // makes a few of them far slower.
  int runs = quick ? 5 : 31;
  std::vector<std::string> run{RYN_BINARY, "run", RYN_HELLO};
  std::vector<double> cpu[2], wall[2];
  const char* names[2] = {"interpreter", "compiled"};
  // The engines take turns, so that a change in the machine's load falls
  // on both alike.
  for (int e = 0; e < 2; e++) {
    setenv("RYN_ENGINE", names[e], 1);
    TimeCommand(run);  // fills the cache
  }
  for (int i = 0; i < runs; i++) {
    for (int e = 0; e < 2; e++) {
      setenv("RYN_ENGINE", names[e], 1);
      Timing t = TimeCommand(run);
      cpu[e].push_back(t.cpu);
      wall[e].push_back(t.wall);
    }
  }
  double cpu_interp = Median(cpu[0]), cpu_compiled = Median(cpu[1]);
  double wall_interp = Median(wall[0]), wall_compiled = Median(wall[1]);
  std::printf("ryn run hello.ryn, median of %d (CPU): interpreter %.4f s, compiled (cached) %.4f s, ratio %.2fx\n",
              runs, cpu_interp, cpu_compiled, cpu_compiled / cpu_interp);
  std::printf("ryn run hello.ryn, median of %d (wall): interpreter %.4f s, compiled (cached) %.4f s, ratio %.2fx\n",
              runs, wall_interp, wall_compiled, wall_compiled / wall_interp);

  // The first `ryn run` of a program whose main is 20,000 if/else
  // statements (7.7 MB of C in one function, a minute and a gigabyte in the
  // C compiler at -O2 if it were given it), the engine left to ryn's choice
  // with an empty cache, against the interpreter.
  auto dir = support::TempDir::Make();
  if (!dir) return 1;
  std::string big = "fn main() !u8 {\n  mut a: i64 = 1\n";
  for (int i = 0; i < 20000; i++) {
    big += "  if a % " + std::to_string(i % 5 + 2) + " == 0 { a = a + " + std::to_string(i) +
           " } else { a = a * 3 % 1000003 }\n";
  }
  big += "  if a < 0 {\n    return Ok(1)\n  }\n  return Ok(0)\n}\n";
  std::string big_path = dir->Path() + "/ifs.ryn";
  if (support::Error err = support::WriteFile(big_path, big, 0600)) return 1;
  int big_runs = quick ? 1 : 5;
  std::vector<double> first[2];
  for (int i = 0; i < big_runs; i++) {
    auto fresh = support::TempDir::Make();
    if (!fresh) return 1;
    setenv("XDG_CACHE_HOME", fresh->Path().c_str(), 1);
    unsetenv("RYN_ENGINE");
    first[1].push_back(TimeCommand({RYN_BINARY, "run", big_path}).wall);
    setenv("RYN_ENGINE", "interpreter", 1);
    first[0].push_back(TimeCommand({RYN_BINARY, "run", big_path}).wall);
  }
  double big_interp = Median(first[0]), big_chosen = Median(first[1]);
  std::printf("ryn run of 20,000 if/else, first run, median of %d (wall): interpreter %.3f s, engine of ryn's "
              "choice %.3f s, ratio %.2fx\n",
              big_runs, big_interp, big_chosen, big_chosen / big_interp);
  return goals.Status();
}
