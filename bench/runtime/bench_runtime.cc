// Five programs (recursive Fibonacci, a prime sieve, a matrix product, a
// wrapping sum, a loop over records) run in the interpreter, in the compiled
// engine, under node and as C built at -O2, all in one run; the compiled
// engine's compile time is shown apart, cold and from the cache. Then
// `ryn run` of a small program, under each engine, from a warm cache, in CPU
// and in wall-clock time. Last, each latency goal against its peer measured
// in the same run, in wall-clock time: the first `ryn run` of a 20,000-
// statement main and of a 10,000-number array literal against the
// interpreter (at most 2x), `ryn test examples` and a 300-line test file
// after an edit of one function against the interpreter on two cores (at
// most 1.5x, or under 0.3 s), and the first `ryn run` of fib(35) with its
// object cached, compile included, against gcc -O2 (at most 4x). A missed
// goal is listed at the end and the benchmark exits 1.
// Guest and C runs, compiling and `ryn run` are timed in CPU time (of this
// process and of its children), which a shared machine's other work
// disturbs far less than the wall clock; node times itself, best of five on
// the wall clock, as its own background threads would count in its CPU time.
//   bench_runtime [--quick]   (--quick: smaller sizes)
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

extern char** environ;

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


// The wall-clock time of `argv` run to completion, its output discarded;
// a status other than `want` stops the bench.
double WallOf(const std::vector<std::string>& argv, int want) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; fd++) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != want) {
    std::fprintf(stderr, "bench_runtime: %s: status %d, not %d\n", argv[0].c_str(), WEXITSTATUS(status), want);
    std::exit(1);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) {
    std::fprintf(stderr, "bench_runtime: no %s to edit\n", from.c_str());
    std::exit(1);
  }
  text.replace(at, from.size(), to);
}

// The edit loop: `ryn test` of a directory after an edit of one function,
// the engine left to ryn's choice (the cache holds everything but the
// edited module, as after the runs before the edit), against the
// interpreter, on two cores. Each run edits the function again, so that
// every run is the first of its module.
void EditLoop(bool quick, const std::string& scratch, ryn::bench::Goals& goals) {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; cpu++) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        n++;
      }
    }
    sched_setaffinity(0, sizeof two, &two);
  }
  // examples/ as it is, and a test file of 300 lines: 50 functions and a
  // test of each.
  std::string examples = scratch + "/examples";
  std::string copy_out;
  if (support::RunCombined({"/bin/cp", "-r", RYN_EXAMPLES, examples}, copy_out)) std::exit(1);
  std::string big = scratch + "/big";
  std::string big_text = "import { describe, test, expect } from \"@testing\"\n\n";
  for (int i = 0; i < 50; i++) {
    big_text += "fn step" + std::to_string(i) + "(x: i64) i64 {\n    return x * 3 + " + std::to_string(i) + "\n}\n";
  }
  big_text += "describe(\"functions\", () => {\n";
  for (int i = 0; i < 50; i++) {
    big_text += "    test(\"step" + std::to_string(i) + "\", () => {\n        expect(step" + std::to_string(i) +
                "(1) == " + std::to_string(3 + i) + ")\n    })\n";
  }
  big_text += "})\n";
  ::mkdir(big.c_str(), 0700);
  struct Loop {
    const char* name;
    std::string dir, file, text, edited;  // `edited` is replaced by itself times the run's number
  } loops[] = {
      {"ryn test examples", examples, examples + "/hello.tests.ryn", "", "6 * 7"},
      {"ryn test of a 300-line test file", big, big + "/big.tests.ryn", big_text, "x * 3 + 0"},
  };
  int runs = quick ? 3 : 7;
  for (Loop& loop : loops) {
    if (loop.text.empty()) loop.text = ReadFile(loop.file.c_str());
    auto cache = support::TempDir::Make();
    if (!cache) std::exit(1);
    setenv("XDG_CACHE_HOME", cache->Path().c_str(), 1);
    // The cache as after earlier runs: the C runtime's object and the
    // unedited module.
    if (support::Error err = support::WriteFile(loop.file, loop.text, 0600)) std::exit(1);
    setenv("RYN_ENGINE", "compiled", 1);
    WallOf({RYN_BINARY, "test", loop.dir}, 0);
    std::vector<double> wall[2];
    for (int i = 0; i < runs; i++) {
      std::string text = loop.text;
      Replace(text, loop.edited, loop.edited + " * " + std::to_string(i + 1) + " / " + std::to_string(i + 1));
      if (support::Error err = support::WriteFile(loop.file, text, 0600)) std::exit(1);
      unsetenv("RYN_ENGINE");
      wall[1].push_back(WallOf({RYN_BINARY, "test", loop.dir}, 0));
      setenv("RYN_ENGINE", "interpreter", 1);
      wall[0].push_back(WallOf({RYN_BINARY, "test", loop.dir}, 0));
    }
    double interp = Median(wall[0]), chosen = Median(wall[1]);
    std::printf("%s after an edit, 2 cores, median of %d (wall): interpreter %.3f s, engine of ryn's choice %.3f s, "
                "ratio %.2fx (at most 1.5, or under 0.3 s)\n",
                loop.name, runs, interp, chosen, chosen / interp);
    goals.Holds(std::string(loop.name) + " after an edit: at most 1.5x the interpreter or under 0.3 s",
                chosen <= 1.5 * interp || chosen < 0.3);
  }
  sched_setaffinity(0, sizeof allowed, &allowed);
}

// fib(35) under `ryn run`, compiling the Ryn program included, against the
// same program in C built by gcc -O2: the first run of a process with the
// module's object in the cache (built by an earlier run's background job,
// here by a forced compile), and, for comparison, the first run with an
// empty cache, which runs in the interpreter.
void FibFirstRun(bool quick, const std::string& scratch, ryn::bench::Goals& goals) {
  const char* ryn = "fn fib(n: i32) i32 {\n    if n < 2 { return n }\n    return fib(n - 1) + fib(n - 2)\n}\n\n"
                    "fn main() !u8 {\n    mut n: i32 = 35\n    return Ok(u8(fib(n) % 256))\n}\n";
  const char* c = "int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
                  "int main(void) { volatile int n = 35; return fib(n) % 256; }\n";
  std::string ryn_path = scratch + "/fib.ryn", c_path = scratch + "/fib.c", exe = scratch + "/fib_c";
  if (support::WriteFile(ryn_path, ryn, 0600) || support::WriteFile(c_path, c, 0600)) std::exit(1);
  std::string out;
  if (support::Error err = support::RunCombined({support::LookPath("gcc"), "-O2", "-o", exe, c_path}, out)) {
    std::fprintf(stderr, "bench_runtime: gcc: %s\n%s", err.Text().c_str(), out.c_str());
    std::exit(1);
  }
  constexpr int kFibStatus = 9227465 % 256;
  auto cache = support::TempDir::Make();
  if (!cache) std::exit(1);
  setenv("XDG_CACHE_HOME", cache->Path().c_str(), 1);
  setenv("RYN_ENGINE", "compiled", 1);
  WallOf({RYN_BINARY, "run", ryn_path}, kFibStatus);
  unsetenv("RYN_ENGINE");
  int runs = quick ? 3 : 7;
  std::vector<double> wall[2];
  for (int i = 0; i < runs; i++) {
    wall[0].push_back(WallOf({exe}, kFibStatus));
    wall[1].push_back(WallOf({RYN_BINARY, "run", ryn_path}, kFibStatus));
  }
  double c_time = Median(wall[0]), ryn_time = Median(wall[1]);
  std::printf("fib(35), first ryn run with the object cached, compile included, median of %d (wall): gcc -O2 %.3f s, "
              "ryn run %.3f s, ratio %.2fx (at most 4)\n",
              runs, c_time, ryn_time, ryn_time / c_time);
  goals.AtMost("fib(35) first ryn run / gcc -O2", ryn_time / c_time, 4);
  auto empty = support::TempDir::Make();
  if (!empty) std::exit(1);
  setenv("XDG_CACHE_HOME", empty->Path().c_str(), 1);
  double cold = WallOf({RYN_BINARY, "run", ryn_path}, kFibStatus);
  std::printf("fib(35), first ryn run with an empty cache (interpreted while it compiles): %.3f s, ratio %.2fx\n", cold,
              cold / c_time);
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
              "choice %.3f s, ratio %.2fx (at most 2)\n",
              big_runs, big_interp, big_chosen, big_chosen / big_interp);
  goals.AtMost("first run of 20,000 if/else / interpreter", big_chosen / big_interp, 2);

  // The same for one local array literal of 10,000 numbers.
  std::string table = "fn main() !u8 {\n  mut a = [10000]i64[";
  for (int i = 0; i < 10000; i++) table += (i ? ", " : "") + std::to_string(static_cast<int64_t>(i) * 7919 % 1000003);
  table += "]\n  mut k: i64 = 9999\n  return Ok(u8(a[k] & 255))\n}\n";
  std::string table_path = dir->Path() + "/arrinit.ryn";
  if (support::Error err = support::WriteFile(table_path, table, 0600)) return 1;
  first[0].clear();
  first[1].clear();
  for (int i = 0; i < big_runs; i++) {
    auto fresh = support::TempDir::Make();
    if (!fresh) return 1;
    setenv("XDG_CACHE_HOME", fresh->Path().c_str(), 1);
    unsetenv("RYN_ENGINE");
    first[1].push_back(WallOf({RYN_BINARY, "run", table_path}, 84));
    setenv("RYN_ENGINE", "interpreter", 1);
    first[0].push_back(WallOf({RYN_BINARY, "run", table_path}, 84));
  }
  big_interp = Median(first[0]);
  big_chosen = Median(first[1]);
  std::printf("ryn run of a 10,000-number array literal, first run, median of %d (wall): interpreter %.3f s, "
              "engine of ryn's choice %.3f s, ratio %.2fx (at most 2)\n",
              big_runs, big_interp, big_chosen, big_chosen / big_interp);
  goals.AtMost("first run of a 10,000-number array literal / interpreter", big_chosen / big_interp, 2);

  EditLoop(quick, dir->Path(), goals);
  FibFirstRun(quick, dir->Path(), goals);
  return goals.Status();
}
