// Recursive Fibonacci of 35, a run of calls that each carry a call-site
// record and a panic test, as x86-64 code built in debug mode, as C built by
// `cc -O0`, and under `ryn run` on WebAssembly (its default engine and the
// interpreter), all measured in this run.
// Each is run a few times and its best CPU time (the child's user and system
// time) is kept; the x86-64 program should stay within 2.5 times the C one
// and run at least 20 times faster than `ryn run` on WebAssembly.
//
//   bench_native [ryn binary]   (default the built ryn)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* kRyn = R"(fn fib(n: i32) i32 {
    if n < 2 { return n }
    return fib(n - 1) + fib(n - 2)
}

fn main() !u8 {
    mut n: i32 = 35
    return Ok(u8(fib(n) % 256))
}
)";

const char* kC = R"(int fib(int n) {
  if (n < 2) return n;
  return fib(n - 1) + fib(n - 2);
}

int main(void) {
  volatile int n = 35;
  return fib(n) % 256;
}
)";

constexpr int kStatus = 9227465 % 256;

struct Run {
  double CpuSeconds = 0;
  int Status = 0;
};

// Runs argv in `dir`, its output discarded.
Run Spawn(const std::vector<std::string>& argv, const fs::path& dir) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  Run run;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    run.Status = 127;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

double Best(const std::vector<std::string>& argv, const fs::path& dir, int runs, const char* what) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    Run r = Spawn(argv, dir);
    if (r.Status != kStatus) {
      std::fprintf(stderr, "bench_native: %s exited %d, want %d\n", what, r.Status, kStatus);
      std::exit(1);
    }
    best = std::min(best, r.CpuSeconds);
  }
  return best;
}

void Require(const std::vector<std::string>& argv, const fs::path& dir, const char* what) {
  if (int status = Spawn(argv, dir).Status; status != 0) {
    std::fprintf(stderr, "bench_native: %s failed (status %d)\n", what, status);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string ryn = argc > 1 ? argv[1] : RYN_BINARY;
  setenv("RYN_STDLIB_PATH", RYN_STDLIB, 0);
  fs::path dir = fs::temp_directory_path() / ("ryn-bench-native-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "fib.ryn") << kRyn;
  std::ofstream(dir / "fib.c") << kC;
  Require({ryn, "build", "--target", "x86-64-linux", "-o", "fib_x64", "fib.ryn"}, dir, "ryn build");
  Require({"cc", "-O0", "-o", "fib_c", "fib.c"}, dir, "cc -O0");
  double native = Best({(dir / "fib_x64").string()}, dir, 5, "x86-64 fib");
  double c = Best({(dir / "fib_c").string()}, dir, 5, "C fib");
  // `ryn run` under its default engine (compiled, from a warm cache after
  // the first run) and under the interpreter.
  Best({ryn, "run", "fib.ryn"}, dir, 1, "ryn run fib");
  double wasm = Best({ryn, "run", "fib.ryn"}, dir, 2, "ryn run fib");
  setenv("RYN_ENGINE", "interpreter", 1);
  double interp = Best({ryn, "run", "fib.ryn"}, dir, 1, "ryn run fib (interpreter)");
  unsetenv("RYN_ENGINE");
  std::printf("fib(35), best CPU seconds\n");
  std::printf("  x86-64, debug mode         %8.3f\n", native);
  std::printf("  C, cc -O0                  %8.3f\n", c);
  std::printf("  ryn run, wasm              %8.3f\n", wasm);
  std::printf("  ryn run, wasm, interpreter %8.3f\n", interp);
  std::printf("x86-64 / cc -O0:                   %8.2f (at most 2.5)\n", native / c);
  std::printf("ryn run wasm / x86-64:             %8.2f (at least 20)\n", wasm / native);
  std::printf("ryn run wasm interpreter / x86-64: %8.2f\n", interp / native);
  fs::remove_all(dir);
  return 0;
}
