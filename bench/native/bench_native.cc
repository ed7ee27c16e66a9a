// Recursive Fibonacci of 35, a run of calls that each carry a call-site
// record and a panic test, as x86-64 code built in debug mode, as C built by
// `cc -O0`, and under `ryn run` on WebAssembly (its default engine and the
// interpreter), all measured in this run.
// Then a loop of 48-byte struct copies through a parameter and a result, as
// x86-64 debug code and as C built by `cc -O0`.
// Then each of these and a loop of 10^7 checked element reads built in
// release mode against debug mode, and the checked loop with and without
// bounds-check elimination.
// Then i32 and i64 array sums and a sum of a[i] ^ b[i] in release mode with
// and without vector loops (at least 2x faster with), and every program in
// release mode with and without region scheduling (at most 5% slower with):
// medians of 5, the two builds of a pair run in turns.
// Last, every one of these compute programs in release mode against its C
// twin (same algorithm, written here) built by `gcc -O0` and `gcc -O2`:
// release at least as fast as `gcc -O0` everywhere, and within 3 times
// `gcc -O2` on fib and the struct copies; medians of 5, the three builds
// run in turns. Then five compute programs in release mode against
// `gcc -O2` and `ryn run` (see Compute). Run it on one core
// (`taskset -c 7 bench_native`), as the children inherit the affinity;
// `bench_native --versus-c` runs only these two parts. A missed goal is
// listed at the end and the benchmark exits 1.
// The checked loop runs only 10-20 ms, so where it is held to a goal (with
// and without bce, and against gcc -O0) each build runs 21 times in turns
// with a program that only starts and exits, and the figure is the median
// run less that program's median start-up (see InTurns).
// Each is run a few times and its best CPU time (the child's user and system
// time) is kept; the x86-64 program should stay within 2.5 times the C one
// and run at least 20 times faster than `ryn run` on WebAssembly.
//
//   bench_native [--versus-c] [ryn binary]   (default the built ryn)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "bench/spawn.h"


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

// A loop that copies a 48-byte struct through a function's parameter and
// result on every pass, against the same loop in C.
const char* kCopyRyn = R"(struct Rec {
    a: i64,
    b: i64,
    c: i64,
    d: i64,
    e: i64,
    f: i64,
}

fn step(r: Rec, i: i64) Rec {
    return Rec{ a: r.b, b: r.c, c: r.d, d: r.e, e: r.f, f: r.a + i }
}

fn main() !u8 {
    mut r = Rec{ a: 1, b: 2, c: 3, d: 4, e: 5, f: 6 }
    mut i: i64 = 0
    for i < 20000000 {
        r = step(r, i)
        i += 1
    }
    return Ok(u8(r.a % 256))
}
)";

const char* kCopyC = R"(struct Rec { long a, b, c, d, e, f; };

struct Rec step(struct Rec r, long i) {
  struct Rec out = { r.b, r.c, r.d, r.e, r.f, r.a + i };
  return out;
}

int main(void) {
  struct Rec r = { 1, 2, 3, 4, 5, 6 };
  for (long i = 0; i < 20000000; i++) r = step(r, i);
  return (int)(r.a % 256);
}
)";

// A loop of 10^7 checked element reads (1000 elements, 10000 rounds), which
// bounds-check elimination frees of its checks.
const char* kChecked = R"(fn sum(xs: [*con]i64) i64 {
    mut t: i64 = 0
    mut r: i32 = 0
    for r < 10000 {
        mut i: i32 = 0
        for i < xs.len {
            t = t + xs[i]
            i = i + 1
        }
        r = r + 1
    }
    return t
}

fn main() !u8 {
    mut a = [1000]i64[]
    mut i: i32 = 0
    for i < 1000 {
        a[i] = i64(i)
        i = i + 1
    }
    con t = sum(a[0..])
    return Ok(u8(t % 256))
}
)";

// Reductions of 10^8 elements (a 1000-element array summed 100000 times):
// i32 and i64 sums and a sum of two arrays combined lane by lane, which
// release mode runs as vector loops.
std::string VecProgram(const char* t, const char* term) {
  return std::string("fn sum(a: [*con]") + t + ", b: [*con]" + t + ", n: " + t + ") " + t + R"( {
    mut acc: )" + t + R"( = 0
    mut i: )" + t + R"( = 0
    for i < n {
        acc += )" + term + R"(
        i = i + 1
    }
    return acc
}

fn main() !u8 {
    mut a = [1000])" + t + R"([]
    mut b = [1000])" + t + R"([]
    mut i: )" + t + R"( = 0
    for i < 1000 {
        a[i] = i
        b[i] = 3 * i
        i = i + 1
    }
    mut total: )" + t + R"( = 0
    mut r: i32 = 0
    for r < 100000 {
        total = total + sum(a[0..], b[0..], 1000)
        r = r + 1
    }
    return Ok(u8(total & 255))
}
)";
}

// The C twins of the checked loop and of the reductions, the same
// algorithms; the sums accumulate unsigned so that i32 wraps as in Ryn.
const char* kCheckedC = R"(long sum(const long* xs, int len) {
  long t = 0;
  for (int r = 0; r < 10000; r++)
    for (int i = 0; i < len; i++) t = t + xs[i];
  return t;
}

int main(void) {
  long a[1000];
  for (int i = 0; i < 1000; i++) a[i] = i;
  long t = sum(a, 1000);
  return (int)(t % 256);
}
)";

std::string VecC(const char* t, const char* term) {
  std::string u = std::string("unsigned ") + t;
  return u + " sum(const " + t + "* a, const " + t + "* b, " + t + " n) {\n  " + u + " acc = 0;\n  for (" + t +
         " i = 0; i < n; i++) acc += " + term + ";\n  return acc;\n}\n\nint main(void) {\n  static " + t +
         " a[1000], b[1000];\n  for (" + t + " i = 0; i < 1000; i++) {\n    a[i] = i;\n    b[i] = 3 * i;\n  }\n  " +
         u + " total = 0;\n  for (int r = 0; r < 100000; r++) total += sum(a, b, 1000);\n  return (int)(total & 255);\n}\n";
}

// Five compute programs, each in Ryn and in C with the same work, that
// release mode is held to against `gcc -O2` (at most 3 times its time) and
// against `ryn run` from a warm cache (at most its time): fib(35) above; a
// u32 wrapping recurrence over 10^8 rounds; 1,000 particle structs updated
// through a method per element; a byte sieve over a local array; a 32x32
// integer matrix product. The C twins keep the rounds from being folded
// away (a volatile start, an empty asm that reads the array).
const char* kWrapRyn = R"(fn main() !u8 {
    mut x: u32 = 1
    mut i: i32 = 0
    for i < 100000000 {
        x = x * 1664525 + 1013904223
        i += 1
    }
    return Ok(u8(x >> 24))
}
)";

const char* kWrapC = R"(int main(void) {
  volatile unsigned seed = 1;
  unsigned x = seed;
  for (int i = 0; i < 100000000; i++) x = x * 1664525u + 1013904223u;
  return (int)(x >> 24);
}
)";

const char* kParticlesRyn = R"(struct Particle {
    x: i32,
    y: i32,
    vx: i32,
    vy: i32,
}

fn (p: *mut Particle) step() {
    p.x += p.vx
    p.y += p.vy
    if p.x < 0 || p.x > 100000 { p.vx = -p.vx }
    if p.y < 0 || p.y > 100000 { p.vy = -p.vy }
}

fn main() !u8 {
    mut ps = [1000]Particle[]
    mut i: i32 = 0
    for i < 1000 {
        ps[i] = Particle{ x: i32(i) * 97 % 100000, y: i32(i) * 31 % 100000, vx: i32(i % 7) - 3, vy: i32(i % 5) - 2 }
        i += 1
    }
    mut r: i32 = 0
    for r < 100000 {
        mut k: i32 = 0
        for k < 1000 {
            (&ps[k]).step()
            k += 1
        }
        r += 1
    }
    mut s: i64 = 0
    i = 0
    for i < 1000 {
        s += i64(ps[i].x + ps[i].y)
        i += 1
    }
    return Ok(u8(s % 256))
}
)";

const char* kParticlesC = R"(struct Particle { int x, y, vx, vy; };

static void step(struct Particle* p) {
  p->x += p->vx;
  p->y += p->vy;
  if (p->x < 0 || p->x > 100000) p->vx = -p->vx;
  if (p->y < 0 || p->y > 100000) p->vy = -p->vy;
}

int main(void) {
  struct Particle ps[1000];
  for (int i = 0; i < 1000; i++) {
    ps[i].x = i * 97 % 100000;
    ps[i].y = i * 31 % 100000;
    ps[i].vx = (i % 7) - 3;
    ps[i].vy = (i % 5) - 2;
  }
  for (int r = 0; r < 100000; r++)
    for (int k = 0; k < 1000; k++) step(&ps[k]);
  long s = 0;
  for (int i = 0; i < 1000; i++) s += ps[i].x + ps[i].y;
  return (int)(s % 256);
}
)";

const char* kSieveRyn = R"(fn main() !u8 {
    mut count: i32 = 0
    mut r: i32 = 0
    for r < 2000 {
        mut flags = [8192]u8[]
        mut i: i32 = 2
        for i < 8192 {
            flags[i] = 1
            i += 1
        }
        count = 0
        i = 2
        for i < 8192 {
            if flags[i] != 0 {
                count += 1
                mut k = i + i
                for k < 8192 {
                    flags[k] = 0
                    k += i
                }
            }
            i += 1
        }
        r += 1
    }
    return Ok(u8(count % 256))
}
)";

const char* kSieveC = R"(int main(void) {
  volatile int rounds = 2000;
  int count = 0;
  for (int r = 0; r < rounds; r++) {
    unsigned char flags[8192] = {0};
    for (int i = 2; i < 8192; i++) flags[i] = 1;
    count = 0;
    for (int i = 2; i < 8192; i++) {
      if (flags[i] != 0) {
        count++;
        for (int k = i + i; k < 8192; k += i) flags[k] = 0;
      }
    }
    __asm__ volatile("" : : "r"(flags) : "memory");
  }
  return count % 256;
}
)";

const char* kMatmulRyn = R"(fn main() !u8 {
    mut a = [1024]i32[]
    mut b = [1024]i32[]
    mut c = [1024]i32[]
    mut i: i32 = 0
    for i < 1024 {
        a[i] = i % 17 - 8
        b[i] = i % 13 - 6
        i += 1
    }
    mut r: i32 = 0
    for r < 3000 {
        i = 0
        for i < 32 {
            mut j: i32 = 0
            for j < 32 {
                mut s: i32 = 0
                mut k: i32 = 0
                for k < 32 {
                    s += a[i * 32 + k] * b[k * 32 + j]
                    k += 1
                }
                c[i * 32 + j] = s + r
                j += 1
            }
            i += 1
        }
        a[r % 1024] = c[(r * 7) % 1024] % 100
        r += 1
    }
    mut t: i32 = 0
    i = 0
    for i < 1024 {
        t = t ^ c[i]
        i += 1
    }
    return Ok(u8(t & 255))
}
)";

const char* kMatmulC = R"(int main(void) {
  int a[1024], b[1024], c[1024];
  for (int i = 0; i < 1024; i++) {
    a[i] = i % 17 - 8;
    b[i] = i % 13 - 6;
  }
  for (int r = 0; r < 3000; r++) {
    for (int i = 0; i < 32; i++)
      for (int j = 0; j < 32; j++) {
        int s = 0;
        for (int k = 0; k < 32; k++) s += a[i * 32 + k] * b[k * 32 + j];
        c[i * 32 + j] = s + r;
      }
    a[r % 1024] = c[(r * 7) % 1024] % 100;
  }
  int t = 0;
  for (int i = 0; i < 1024; i++) t ^= c[i];
  return t & 255;
}
)";

constexpr int kStatus = 9227465 % 256;

// Every goal line of the run; a missed one fails the benchmark.
ryn::bench::Goals goals("bench_native");

using ryn::bench::Run;
using ryn::bench::Spawn;

double Best(const std::vector<std::string>& argv, const fs::path& dir, int runs, const char* what,
            int want = kStatus) {
  return ryn::bench::BestCpu("bench_native", argv, dir, runs, what, want);
}

// Short programs (the checked loop runs 10-20 ms) are timed apart: process
// start-up costs about a millisecond and runs spread, which would decide the
// second digit of a ratio of single best runs. Each program and a program
// that only starts and exits run `runs` times in turns; a run's cost is the
// child's CPU time as wait4 reports it (the scheduler's nanosecond runtime,
// in microseconds, not tick samples), a program's figure its median run, and
// its net figure that median less the start-up program's median.
struct Timed {
  std::vector<std::string> argv;
  int status;
  const char* what;
};
struct Figure {
  double median, least;
};
std::vector<Figure> InTurns(const std::vector<Timed>& programs, const fs::path& dir, int runs) {
  std::vector<std::vector<double>> times(programs.size());
  for (int i = 0; i < runs; i++) {
    for (size_t p = 0; p < programs.size(); p++) {
      int want = programs[p].status;
      times[p].push_back(ryn::bench::BestCpu("bench_native", programs[p].argv, dir, 1, programs[p].what, want));
    }
  }
  std::vector<Figure> out;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    out.push_back({t[t.size() / 2], t.front()});
  }
  return out;
}
constexpr int kShortRuns = 21;

void Require(const std::vector<std::string>& argv, const fs::path& dir, const char* what) {
  if (int status = Spawn(argv, dir).Status; status != 0) {
    std::fprintf(stderr, "bench_native: %s failed (status %d)\n", what, status);
    std::exit(1);
  }
}

// The status of the struct copies: the loop run here.
int CopyStatus() {
  int64_t rec[6] = {1, 2, 3, 4, 5, 6};
  for (int64_t i = 0; i < 20000000; i++) {
    int64_t a = rec[0];
    for (int k = 0; k < 5; k++) rec[k] = rec[k + 1];
    rec[5] = a + i;
  }
  return static_cast<int>(rec[0] % 256);
}

// A program that only starts and exits with `status`, to measure start-up.
std::string EmptyRyn(int status) {
  return "fn main() !u8 {\n    return Ok(" + std::to_string(status) + ")\n}\n";
}
std::string EmptyC(int status) { return "int main(void) { return " + std::to_string(status) + "; }\n"; }

constexpr int kCheckedStatus = static_cast<int>((int64_t{10000} * (999 * 1000 / 2)) % 256);

// The status of a reduction of 100000 rounds over k = 0..999, of k or of
// k ^ 3k.
int VecStatus(bool withXor) {
  int64_t sum = 0;
  for (int64_t k = 0; k < 1000; k++) sum += withXor ? k ^ (3 * k) : k;
  return static_cast<int>((sum * 100000) & 255);
}

// Every compute program in release mode against its C twin built by
// `gcc -O0` and `gcc -O2`; medians of 5, the three builds run in turns.
void VersusC(const std::string& ryn, const fs::path& dir) {
  struct Twin {
    const char* name;
    std::string ryn, c;
    int status;
    bool nearO2;  // held to within 3 times gcc -O2
    bool shortRun;  // timed by InTurns, less start-up
  };
  const Twin twins[] = {
      {"fib(35)", kRyn, kC, kStatus, true, false},
      {"struct copies", kCopyRyn, kCopyC, CopyStatus(), true, false},
      {"checked loop", kChecked, kCheckedC, kCheckedStatus, false, true},
      {"i32 sum", VecProgram("i32", "a[i]"), VecC("int", "a[i]"), VecStatus(false), false, false},
      {"i64 sum", VecProgram("i64", "a[i]"), VecC("long", "a[i]"), VecStatus(false), false, false},
      {"xor sum", VecProgram("i32", "a[i] ^ b[i]"), VecC("int", "a[i] ^ b[i]"), VecStatus(true), false, false},
  };
  std::printf("release against C (gcc -O0, gcc -O2), median CPU seconds of 5\n");
  bool met = true;
  for (const Twin& t : twins) {
    std::ofstream(dir / "twin.ryn") << t.ryn;
    std::ofstream(dir / "twin.c") << t.c;
    Require({ryn, "build", "--target", "x86-64-linux", "--mode", "release", "-o", "twin_rel", "twin.ryn"}, dir,
            "ryn build --mode release");
    Require({"gcc", "-O0", "-o", "twin_o0", "twin.c"}, dir, "gcc -O0");
    Require({"gcc", "-O2", "-o", "twin_o2", "twin.c"}, dir, "gcc -O2");
    double r = 0, a = 0, b = 0;
    if (t.shortRun) {
      std::ofstream(dir / "empty.ryn") << EmptyRyn(t.status);
      std::ofstream(dir / "empty.c") << EmptyC(t.status);
      Require({ryn, "build", "--target", "x86-64-linux", "--mode", "release", "-o", "empty_rel", "empty.ryn"}, dir,
              "ryn build --mode release");
      Require({"gcc", "-O0", "-o", "empty_o0", "empty.c"}, dir, "gcc -O0");
      auto f = InTurns({{{(dir / "twin_rel").string()}, t.status, t.name},
                        {{(dir / "twin_o0").string()}, t.status, t.name},
                        {{(dir / "twin_o2").string()}, t.status, t.name},
                        {{(dir / "empty_rel").string()}, t.status, "empty program"},
                        {{(dir / "empty_o0").string()}, t.status, "empty C program"}},
                       dir, kShortRuns);
      r = f[0].median - f[3].median, a = f[1].median - f[4].median, b = f[2].median - f[4].median;
      std::printf("  %-14s medians of %d in turns: release %.4f  gcc -O0 %.4f  gcc -O2 %.4f; start-up %.4f (ryn)"
                  " %.4f (C); below less start-up\n",
                  t.name, kShortRuns, f[0].median, f[1].median, f[2].median, f[3].median, f[4].median);
    } else {
      std::vector<double> rel, o0, o2;
      for (int i = 0; i < 5; i++) {
        rel.push_back(Best({(dir / "twin_rel").string()}, dir, 1, t.name, t.status));
        o0.push_back(Best({(dir / "twin_o0").string()}, dir, 1, t.name, t.status));
        o2.push_back(Best({(dir / "twin_o2").string()}, dir, 1, t.name, t.status));
      }
      for (auto* v : {&rel, &o0, &o2}) std::sort(v->begin(), v->end());
      r = rel[2], a = o0[2], b = o2[2];
    }
    bool ok = goals.AtMost(std::string(t.name) + " release / gcc -O0", r / a, 1.0);
    if (t.nearO2) ok = goals.AtMost(std::string(t.name) + " release / gcc -O2", r / b, 3.0) && ok;
    met = met && ok;
    int digits = t.shortRun ? 4 : 3;
    std::printf("  %-14s release %7.*f  gcc -O0 %7.*f  gcc -O2 %7.*f  / -O0 %5.2f (at most 1.0)  / -O2 %5.2f%s\n",
                t.name, digits, r, digits, a, digits, b, r / a, r / b, t.nearO2 ? " (at most 3.0)" : "");
  }
  std::printf("release against C: %s\n", met ? "every goal met" : "a goal missed");
}

// The five compute programs in release mode against gcc -O2 and against
// `ryn run` with a warm cache: medians of 5, the three run in turns; every
// run's status must be the C twin's.
void Compute(const std::string& ryn, const fs::path& dir) {
  struct Twin {
    const char* name;
    const char* ryn;
    const char* c;
  };
  const Twin twins[] = {{"fib(35)", kRyn, kC},           {"wrap 10^8", kWrapRyn, kWrapC},
                        {"particles", kParticlesRyn, kParticlesC}, {"sieve", kSieveRyn, kSieveC},
                        {"matmul 32x32", kMatmulRyn, kMatmulC}};
  std::printf("compute programs: release against gcc -O2 and `ryn run` (warm), median CPU seconds of 5\n");
  for (const Twin& t : twins) {
    std::ofstream(dir / "compute.ryn") << t.ryn;
    std::ofstream(dir / "compute.c") << t.c;
    Require({ryn, "build", "--target", "x86-64-linux", "--mode", "release", "-o", "compute_rel", "compute.ryn"}, dir,
            "ryn build --mode release");
    Require({"gcc", "-O2", "-o", "compute_o2", "compute.c"}, dir, "gcc -O2");
    int status = -1;
    ryn::bench::BestCpu("bench_native", {(dir / "compute_o2").string()}, dir, 1, t.name, status);
    // The first run fills the cache.
    ryn::bench::BestCpu("bench_native", {ryn, "run", "compute.ryn"}, dir, 1, t.name, status);
    std::vector<double> rel, o2, run;
    for (int i = 0; i < 5; i++) {
      rel.push_back(Best({(dir / "compute_rel").string()}, dir, 1, t.name, status));
      o2.push_back(Best({(dir / "compute_o2").string()}, dir, 1, t.name, status));
      run.push_back(Best({ryn, "run", "compute.ryn"}, dir, 1, t.name, status));
    }
    for (auto* v : {&rel, &o2, &run}) std::sort(v->begin(), v->end());
    double r = rel[2], b = o2[2], w = run[2];
    std::printf("  %-13s release %7.3f  gcc -O2 %7.3f  ryn run %7.3f  / -O2 %5.2f (at most 3.0)  / ryn run %5.2f"
                " (at most 1.0)\n",
                t.name, r, b, w, r / b, r / w);
    goals.AtMost(std::string(t.name) + " release / gcc -O2", r / b, 3.0);
    goals.AtMost(std::string(t.name) + " release / ryn run", r / w, 1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool versusC = argc > 1 && std::string(argv[1]) == "--versus-c";
  if (versusC) argv++, argc--;
  std::string ryn = argc > 1 ? argv[1] : RYN_BINARY;
  setenv("RYN_STDLIB_PATH", RYN_STDLIB, 0);
  fs::path dir = fs::temp_directory_path() / ("ryn-bench-native-" + std::to_string(getpid()));
  fs::create_directories(dir);
  if (versusC) {
    VersusC(ryn, dir);
    Compute(ryn, dir);
    fs::remove_all(dir);
    return goals.Status();
  }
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
  goals.AtMost("fib(35) x86-64 debug / cc -O0", native / c, 2.5);
  std::printf("ryn run wasm / x86-64:             %8.2f (at least 20)\n", wasm / native);
  goals.AtLeast("fib(35) ryn run wasm / x86-64 debug", wasm / native, 20);
  std::printf("ryn run wasm interpreter / x86-64: %8.2f\n", interp / native);
  std::ofstream(dir / "copy.ryn") << kCopyRyn;
  std::ofstream(dir / "copy.c") << kCopyC;
  Require({ryn, "build", "--target", "x86-64-linux", "-o", "copy_x64", "copy.ryn"}, dir, "ryn build");
  Require({"cc", "-O0", "-o", "copy_c", "copy.c"}, dir, "cc -O0");
  int copyStatus = CopyStatus();
  double copyNative = Best({(dir / "copy_x64").string()}, dir, 5, "x86-64 struct copies", copyStatus);
  double copyC = Best({(dir / "copy_c").string()}, dir, 5, "C struct copies", copyStatus);
  std::printf("struct copies, best CPU seconds\n");
  std::printf("  x86-64, debug mode         %8.3f\n", copyNative);
  std::printf("  C, cc -O0                  %8.3f\n", copyC);
  std::printf("x86-64 / cc -O0:                   %8.2f (at most 2.5)\n", copyNative / copyC);
  goals.AtMost("struct copies x86-64 debug / cc -O0", copyNative / copyC, 2.5);
  // Release mode against debug mode on the same programs, and the checked
  // loop in release mode without "bce".
  std::ofstream(dir / "checked.ryn") << kChecked;
  int checkedStatus = kCheckedStatus;
  struct Program {
    const char* name;
    const char* file;
    int status;
  };
  const Program programs[] = {
      {"fib(35)", "fib.ryn", kStatus}, {"struct copies", "copy.ryn", copyStatus}, {"checked loop", "checked.ryn", checkedStatus}};
  std::printf("release / debug, best CPU seconds\n");
  for (const Program& p : programs) {
    Require({ryn, "build", "--target", "x86-64-linux", "-o", "dbg_x64", p.file}, dir, "ryn build");
    Require({ryn, "build", "--target", "x86-64-linux", "--mode", "release", "-o", "rel_x64", p.file}, dir,
            "ryn build --mode release");
    double debug = Best({(dir / "dbg_x64").string()}, dir, 5, p.name, p.status);
    double release = Best({(dir / "rel_x64").string()}, dir, 5, p.name, p.status);
    std::printf("  %-14s debug %8.3f  release %8.3f  release / debug %6.2f (at most 1.0)\n", p.name, debug, release,
                release / debug);
    goals.AtMost(std::string(p.name) + " release / debug", release / debug, 1.0);
  }
  Require({ryn, "build", "--target", "x86-64-linux", "--mode", "release", "--passes", "-bce", "-o", "nobce_x64",
           "checked.ryn"},
          dir, "ryn build --mode release --passes -bce");
  Require({ryn, "build", "--target", "x86-64-linux", "--mode", "release", "-o", "rel_x64", "checked.ryn"}, dir,
          "ryn build --mode release");
  std::ofstream(dir / "empty.ryn") << EmptyRyn(checkedStatus);
  Require({ryn, "build", "--target", "x86-64-linux", "--mode", "release", "-o", "empty_x64", "empty.ryn"}, dir,
          "ryn build --mode release");
  auto f = InTurns({{{(dir / "nobce_x64").string()}, checkedStatus, "checked loop without bce"},
                    {{(dir / "rel_x64").string()}, checkedStatus, "checked loop"},
                    {{(dir / "empty_x64").string()}, checkedStatus, "empty program"}},
                   dir, kShortRuns);
  double startup = f[2].median, without = f[0].median - startup, with = f[1].median - startup;
  std::printf("checked loop, CPU seconds per run, median (least) of %d in turns\n", kShortRuns);
  std::printf("  without bce %8.4f (%.4f)  with %8.4f (%.4f)  empty program (start-up) %8.4f (%.4f)\n", f[0].median,
              f[0].least, f[1].median, f[1].least, f[2].median, f[2].least);
  std::printf("checked loop of 10^7 reads, less start-up: without bce %8.4f  with %8.4f  speed-up %6.2f (at least 1.3)\n",
              without, with, without / with);
  goals.AtLeast("checked loop speed-up of bce", without / with, 1.3);
  // Vector loops: release against release without "simd", and region
  // scheduling against release on every program; medians of 5, the two
  // builds of each pair run in turns.
  std::ofstream(dir / "vec_i32.ryn") << VecProgram("i32", "a[i]");
  std::ofstream(dir / "vec_i64.ryn") << VecProgram("i64", "a[i]");
  std::ofstream(dir / "vec_xor.ryn") << VecProgram("i32", "a[i] ^ b[i]");
  const Program vectors[] = {{"i32 sum", "vec_i32.ryn", VecStatus(false)},
                             {"i64 sum", "vec_i64.ryn", VecStatus(false)},
                             {"xor sum", "vec_xor.ryn", VecStatus(true)}};
  auto pair = [&](const Program& p, std::vector<std::string> baseFlags, std::vector<std::string> otherFlags) {
    auto build = [&](std::vector<std::string> flags, const char* out) {
      std::vector<std::string> argv = {ryn, "build", "--target", "x86-64-linux", "--mode", "release"};
      argv.insert(argv.end(), flags.begin(), flags.end());
      argv.insert(argv.end(), {"-o", out, p.file});
      Require(argv, dir, "ryn build --mode release");
    };
    build(baseFlags, "base_x64");
    build(otherFlags, "other_x64");
    std::vector<double> base, other;
    for (int i = 0; i < 5; i++) {
      base.push_back(Best({(dir / "base_x64").string()}, dir, 1, p.name, p.status));
      other.push_back(Best({(dir / "other_x64").string()}, dir, 1, p.name, p.status));
    }
    std::sort(base.begin(), base.end());
    std::sort(other.begin(), other.end());
    return std::pair{base[2], other[2]};
  };
  std::printf("vector loops, median CPU seconds\n");
  for (const Program& p : vectors) {
    auto [scalar, vector] = pair(p, {"--passes", "-simd"}, {});
    std::printf("  %-14s without simd %8.3f  with %8.3f  speed-up %6.2f (at least 2.0)\n", p.name, scalar, vector,
                scalar / vector);
    goals.AtLeast(std::string(p.name) + " speed-up of simd", scalar / vector, 2.0);
  }
  std::printf("region scheduling, median CPU seconds\n");
  for (const Program& p : programs) {
    auto [plain, scheduled] = pair(p, {}, {"--passes", "+lir-schedule"});
    std::printf("  %-14s release %8.3f  +lir-schedule %8.3f  ratio %6.2f (at most 1.05)\n", p.name, plain, scheduled,
                scheduled / plain);
    goals.AtMost(std::string(p.name) + " +lir-schedule / release", scheduled / plain, 1.05);
  }
  for (const Program& p : vectors) {
    auto [plain, scheduled] = pair(p, {}, {"--passes", "+lir-schedule"});
    std::printf("  %-14s release %8.3f  +lir-schedule %8.3f  ratio %6.2f (at most 1.05)\n", p.name, plain, scheduled,
                scheduled / plain);
    goals.AtMost(std::string(p.name) + " +lir-schedule / release", scheduled / plain, 1.05);
  }
  // The same loops scalar, where the scheduled statements run 10^8 times.
  for (const Program& p : vectors) {
    auto [plain, scheduled] = pair(p, {"--passes", "-simd"}, {"--passes", "-simd,+lir-schedule"});
    std::printf("  %-14s release -simd %8.3f  +lir-schedule %8.3f  ratio %6.2f (at most 1.05)\n", p.name, plain,
                scheduled, scheduled / plain);
    goals.AtMost(std::string(p.name) + " -simd +lir-schedule / -simd", scheduled / plain, 1.05);
  }
  VersusC(ryn, dir);
  Compute(ryn, dir);
  fs::remove_all(dir);
  return goals.Status();
}
