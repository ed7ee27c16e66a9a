// The machine passes' cost at compile time and their effect at run time,
// each ratio against a peer measured in this run (best CPU time of the
// child process, user and system):
//   - a generated main of about 50,000 instructions built with the
//     peephole pass alone and in release mode, against debug mode: the
//     peephole is linear per sweep, so each build stays within 2 times the
//     debug build;
//   - recursive calls, a loop over an array and a loop of struct copies in
//     release mode, against release mode without "schedule" and "prefetch":
//     the two passes slow none of them by more than 5%.
//
//   bench_machine [ryn binary]   (default the built ryn)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/spawn.h"

namespace {

using ryn::bench::Spawn;

namespace fs = std::filesystem;

// About seven instructions per statement in debug mode.
std::string bigMain(int statements) {
  std::string src = "fn main() !u8 {\n    mut a: i64 = 1\n    mut b: i64 = 2\n";
  for (int k = 0; k < statements; k++) {
    src += k % 2 == 0 ? "    a = a + b * " + std::to_string(k % 7 + 1) + "\n"
                      : "    b = b - a + " + std::to_string(k) + "\n";
  }
  src += "    return Ok(u8((a + b) % 256))\n}\n";
  return src;
}

const char* kFib = R"(fn fib(n: i32) i32 {
    if n < 2 { return n }
    return fib(n - 1) + fib(n - 2)
}
fn main() !u8 {
    mut n: i32 = 38
    return Ok(u8(fib(n) % 256))
}
)";

const char* kArray = R"(fn main() !u8 {
    mut a = [1000]i64[]
    mut i: i32 = 0
    for i < 1000 {
        a[i] = i64(i)
        i = i + 1
    }
    mut t: i64 = 0
    mut r: i32 = 0
    for r < 200000 {
        mut j: i32 = 0
        for j < 1000 {
            t = t + (a[j] ^ i64(r))
            j = j + 1
        }
        r = r + 1
    }
    return Ok(u8(t % 256))
}
)";

const char* kCopy = R"(struct Rec {
    a: i64,
    b: i64,
    c: i64,
    d: i64,
}
fn step(r: Rec, i: i64) Rec {
    return Rec{ a: r.b, b: r.c, c: r.d, d: r.a + i }
}
fn main() !u8 {
    mut r = Rec{ a: 1, b: 2, c: 3, d: 4 }
    mut i: i64 = 0
    for i < 50000000 {
        r = step(r, i)
        i += 1
    }
    return Ok(u8(r.a % 256))
}
)";

// The best of `runs` runs; every run must exit with status `want` (-1: the
// first run's status, stored there).
double best(const std::vector<std::string>& argv, const fs::path& dir, int runs, const std::string& what,
            int& want) {
  return ryn::bench::BestCpu("bench_machine", argv, dir, runs, what, want);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ryn = argc > 1 ? argv[1] : RYN_BINARY;
  setenv("RYN_STDLIB_PATH", RYN_STDLIB, 0);
  fs::path dir = fs::temp_directory_path() / ("ryn-bench-machine-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::ofstream(dir / "big.ryn") << bigMain(7000);
  std::vector<std::string> build = {ryn, "build", "--target", "x86-64-linux", "-o", "out", "big.ryn"};
  auto with = [&](std::vector<std::string> argv, std::vector<std::string> flags) {
    argv.insert(argv.begin() + 4, flags.begin(), flags.end());
    return argv;
  };
  int built = 0;
  double debug = 1e30, peep = 1e30, release = 1e30;
  for (int i = 0; i < 3; i++) {
    debug = std::min(debug, best(build, dir, 1, "debug build", built));
    peep = std::min(peep, best(with(build, {"--passes", "+isa-rewrite"}), dir, 1, "build with isa-rewrite", built));
    release = std::min(release, best(with(build, {"--mode", "release"}), dir, 1, "release build", built));
  }
  std::printf("compile time of a 50,000-instruction main, best CPU seconds\n");
  std::printf("  debug %8.3f  +isa-rewrite %8.3f  release %8.3f\n", debug, peep, release);
  std::printf("  +isa-rewrite / debug %6.2f (at most 2.0)  release / debug %6.2f (at most 2.0)\n", peep / debug,
              release / debug);

  struct Program {
    const char* name;
    const char* file;
    const char* text;
  };
  const Program programs[] = {{"fib(38)", "fib.ryn", kFib}, {"array xor sum", "array.ryn", kArray},
                              {"struct copies", "copy.ryn", kCopy}};
  std::printf("release / release without schedule and prefetch, best CPU seconds of 5\n");
  for (const Program& p : programs) {
    std::ofstream(dir / p.file) << p.text;
    std::vector<std::string> rel = {ryn, "build", "--target", "x86-64-linux", "--mode", "release", "-o", "rel", p.file};
    std::vector<std::string> without = rel;
    without[7] = "without";
    without.insert(without.begin() + 6, {"--passes", "-schedule,-prefetch"});
    if (Spawn(rel, dir).Status != 0 || Spawn(without, dir).Status != 0) {
      std::fprintf(stderr, "bench_machine: building %s failed\n", p.file);
      return 1;
    }
    // Interleaved, so that a change in the machine's load touches both.
    int status = -1;
    double a = 1e30, b = 1e30;
    for (int i = 0; i < 5; i++) {
      a = std::min(a, best({(dir / "rel").string()}, dir, 1, p.name, status));
      b = std::min(b, best({(dir / "without").string()}, dir, 1, p.name, status));
    }
    std::printf("  %-14s release %8.3f  without %8.3f  ratio %6.3f (at most 1.05)\n", p.name, a, b, a / b);
  }
  fs::remove_all(dir);
  return 0;
}
