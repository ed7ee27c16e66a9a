// Throughput and peak memory of `ryn check` on large generated programs,
// against `gcc -fsyntax-only` on the same programs written in C, both
// measured in this run; and `ryn build` to WebAssembly of the "loops"
// program and of a program of scalar functions against `gcc -O0 -c` (and
// `tcc -c` when installed) on the same programs in C, and their builds for
// x86-64-linux (in debug and release mode) and arm64-linux (linked by the C
// compilers) against the wasm build. Every function of the
// built programs is reachable (each calls the one before it, main the last),
// so the build lowers and emits all of them. The "loops" program is also
// checked at a tenth of its size: the ratio of the two CPU times shows
// whether the check grows linearly (10 when it does); both built programs
// are built for every target and mode at an eighth of their size too, and
// 8 times the input should cost at most 10 times the time. So should a
// `main` of 8,000 calls against one of 1,000 ("calls"), a shape that once
// built in quadratic time. A missed goal is listed at the end and the
// benchmark exits 1.
//
//   bench_check [functions] [ryn binary]   (default 20000 and the built ryn)
//
// Two shapes are generated: "loops" (small functions with a loop, an if and a
// struct literal each) and "methods" (structs with methods, switches and
// nested blocks); "loops" and "scalar" (functions over integers only:
// loops, branches and calls) are built, not only checked. Each program is checked a few times; the best CPU time (the
// child's user and system time: on a shared machine the wall time also counts
// waiting for a core), the best wall time and the largest peak resident size
// of the child are printed, and speeds are per second of CPU time. RYN_BENCH_DIR names
// a directory where the programs are written and kept.
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

struct Program {
  std::string Name;
  std::string Ryn;
  std::string C;
};

int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Functions are named "step<n>": "f<n>" would name f32 and f64, which are
// casts to the primitive types.
Program Loops(int functions) {
  Program p{"loops", "struct Point {\n    x: i64,\n    y: i64,\n}\n\n",
            "struct Point {\n    long x;\n    long y;\n};\n\n"};
  for (int n = 0; n < functions; n++) {
    std::string id = std::to_string(n);
    std::string call = n == 0 ? "" : " + step" + std::to_string(n - 1) + "(a, b)";
    p.Ryn += "fn step" + id + "(a: i64, b: i64) i64 {\n"
             "    mut total: i64 = 0\n"
             "    for i in 0..a {\n"
             "        if i % 3 == " + std::to_string(n % 3) + " {\n"
             "            total += i * b\n"
             "        } else {\n"
             "            total -= 1\n"
             "        }\n"
             "    }\n"
             "    con p = Point{ x: total, y: b }\n"
             "    return p.x + p.y" + call + "\n"
             "}\n\n";
    p.C += "long step" + id + "(long a, long b) {\n"
           "    long total = 0;\n"
           "    for (long i = 0; i < a; i++) {\n"
           "        if (i % 3 == " + std::to_string(n % 3) + ") {\n"
           "            total += i * b;\n"
           "        } else {\n"
           "            total -= 1;\n"
           "        }\n"
           "    }\n"
           "    struct Point p = { .x = total, .y = b };\n"
           "    return p.x + p.y" + call + ";\n"
           "}\n\n";
  }
  std::string last = "step" + std::to_string(functions - 1);
  p.Ryn += "fn main() !u8 {\n    con r = " + last + "(3, 4)\n    return Ok(0)\n}\n";
  p.C += "int main(void) {\n    long r = " + last + "(3, 4);\n    (void)r;\n    return 0;\n}\n";
  return p;
}

// Each struct has two methods; "functions" counts methods.
Program Methods(int functions) {
  Program p{"methods", "", ""};
  int structs = std::max(1, functions / 2);
  for (int n = 0; n < structs; n++) {
    std::string s = "Shape" + std::to_string(n);
    p.Ryn += "struct " + s + " {\n    width: i64,\n    height: i64,\n    kind: i64,\n}\n\n"
             "fn (self: " + s + ") area() i64 {\n"
             "    switch self.kind {\n"
             "        0: return self.width * self.height,\n"
             "        1, 2: {\n"
             "            mut sum: i64 = 0\n"
             "            for i in 0..self.width {\n"
             "                {\n"
             "                    con half = i / 2\n"
             "                    if half > " + std::to_string(n % 7) + " {\n"
             "                        sum += half\n"
             "                    }\n"
             "                }\n"
             "            }\n"
             "            return sum\n"
             "        },\n"
             "        any: return 0,\n"
             "    }\n"
             "}\n\n"
             "fn (self: " + s + ") scaled(by: i64) " + s + " {\n"
             "    return " + s + "{ width: self.width * by, height: self.height * by, kind: self.kind }\n"
             "}\n\n";
    p.C += "struct " + s + " {\n    long width;\n    long height;\n    long kind;\n};\n\n"
           "long " + s + "_area(struct " + s + " self) {\n"
           "    switch (self.kind) {\n"
           "        case 0: return self.width * self.height;\n"
           "        case 1: case 2: {\n"
           "            long sum = 0;\n"
           "            for (long i = 0; i < self.width; i++) {\n"
           "                {\n"
           "                    long half = i / 2;\n"
           "                    if (half > " + std::to_string(n % 7) + ") {\n"
           "                        sum += half;\n"
           "                    }\n"
           "                }\n"
           "            }\n"
           "            return sum;\n"
           "        }\n"
           "        default: return 0;\n"
           "    }\n"
           "}\n\n"
           "struct " + s + " " + s + "_scaled(struct " + s + " self, long by) {\n"
           "    return (struct " + s + "){ .width = self.width * by, .height = self.height * by, "
           ".kind = self.kind };\n"
           "}\n\n";
  }
  p.Ryn += "fn main() !u8 {\n    con s = Shape0{ width: 2, height: 3, kind: 0 }\n"
           "    con a = s.scaled(2).area()\n    return Ok(0)\n}\n";
  p.C += "int main(void) {\n    struct Shape0 s = { 2, 3, 0 };\n"
         "    long a = Shape0_area(Shape0_scaled(s, 2));\n    (void)a;\n    return 0;\n}\n";
  return p;
}

// Functions over scalars only, each with a loop, a branch and a call of the
// one before, for a whole build to WebAssembly.
Program Scalar(int functions) {
  Program p{"scalar", "", ""};
  for (int n = 0; n < functions; n++) {
    std::string id = std::to_string(n);
    std::string call = n == 0 ? "" : " + step" + std::to_string(n - 1) + "(a, b)";
    p.Ryn += "fn step" + id + "(a: i64, b: i64) i64 {\n"
             "    mut total: i64 = 0\n"
             "    mut i: i64 = 0\n"
             "    for i < a {\n"
             "        if i % 3 == " + std::to_string(n % 3) + " {\n"
             "            total = total + i * b\n"
             "        } else {\n"
             "            total = total - 1\n"
             "        }\n"
             "        i = i + 1\n"
             "    }\n"
             "    return total + b" + call + "\n"
             "}\n\n";
    p.C += "long step" + id + "(long a, long b) {\n"
           "    long total = 0;\n"
           "    long i = 0;\n"
           "    while (i < a) {\n"
           "        if (i % 3 == " + std::to_string(n % 3) + ") {\n"
           "            total = total + i * b;\n"
           "        } else {\n"
           "            total = total - 1;\n"
           "        }\n"
           "        i = i + 1;\n"
           "    }\n"
           "    return total + b" + call + ";\n"
           "}\n\n";
  }
  std::string last = "step" + std::to_string(functions - 1);
  p.Ryn += "fn main() !u8 {\n    mut r: i64 = " + last + "(3, 4)\n    if r == 0 { return Ok(1) }\n    return Ok(0)\n}\n";
  p.C += "int main(void) {\n    long r = " + last + "(3, 4);\n    return r == 0;\n}\n";
  return p;
}

// One `main` of many calls of one small function, each a statement of its
// own: every call and its result is a slot, a local and a stretch of code
// in one function, so work per function that grows faster than the
// function shows here.
Program Calls(int calls) {
  Program p{"calls_" + std::to_string(calls), "fn step(a: i64, b: i64) i64 {\n    return a * 3 + b\n}\n\n", ""};
  p.Ryn += "fn main() !u8 {\n    mut x: i64 = 1\n";
  for (int n = 0; n < calls; n++) p.Ryn += "    x = step(x, " + std::to_string(n % 97) + ")\n";
  p.Ryn += "    if x == 7 { return Ok(1) }\n    return Ok(0)\n}\n";
  return p;
}

using ryn::bench::Run;
using ryn::bench::Spawn;

Run Best(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log, int runs) {
  Run best;
  best.Seconds = best.CpuSeconds = 1e30;
  for (int i = 0; i < runs; i++) {
    Run r = Spawn(argv, dir, log);
    best.Seconds = std::min(best.Seconds, r.Seconds);
    best.CpuSeconds = std::min(best.CpuSeconds, r.CpuSeconds);
    best.PeakKiB = std::max(best.PeakKiB, r.PeakKiB);
    best.Status = r.Status;
  }
  return best;
}

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Writes a program as a package of its own in dir/<name>; returns its
// directory.
fs::path WritePackage(const fs::path& dir, const Program& p) {
  fs::path home = dir / p.Name;
  fs::create_directories(home);
  std::ofstream(home / "package.rynpac") << "name: \"" << p.Name << "\"\nversion: \"0.1.0\"\nlang: \"0.0.1\"\n"
                                         << "entries:\n  " << p.Name << ": \"" << p.Name << ".ryn\"\n";
  std::ofstream(home / (p.Name + ".ryn")) << p.Ryn;
  return home;
}

// A target and mode a program is built for: its label and the arguments
// of `ryn build` that choose it.
struct Leg {
  std::string Label;
  std::vector<std::string> Args;
};

}  // namespace

int main(int argc, char** argv) {
  int functions = argc > 1 ? std::atoi(argv[1]) : 20000;
  // Absolute, since each child runs in its program's own directory.
  std::string ryn = fs::absolute(argc > 2 ? argv[2] : RYN_BINARY).string();
  if (functions <= 0) {
    std::fprintf(stderr, "usage: bench_check [functions] [ryn binary]\n");
    return 2;
  }
  if (access(ryn.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_check: %s is not an executable\n", ryn.c_str());
    return 2;
  }
  // A failed ryn run still prints its figures, but the benchmark then fails:
  // a ratio over a run that stopped early means nothing.
  bool failed = false;
  ryn::bench::Goals goals("bench_check");
  if (std::getenv("RYN_STDLIB_PATH") == nullptr) setenv("RYN_STDLIB_PATH", RYN_STDLIB, 1);
  // RYN_BENCH_DIR keeps the generated programs there, for profiling.
  const char* keep = std::getenv("RYN_BENCH_DIR");
  fs::path dir = keep != nullptr ? fs::path(keep)
                                 : fs::temp_directory_path() / ("ryn-bench-check-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<Program> programs = {Loops(functions), Methods(functions)};
  Program scalar = Scalar(functions);
  // Each program is a package of its own: finding a package's entries reads
  // every one of them, and a check should read only its own program.
  Program tenth = Loops(std::max(1, functions / 10));
  tenth.Name = "loops_tenth";
  for (const Program& p : {programs[0], programs[1], scalar, tenth}) {
    fs::create_directories(dir / p.Name);
    std::ofstream manifest(dir / p.Name / "package.rynpac");
    manifest << "name: \"" << p.Name << "\"\nversion: \"0.1.0\"\nlang: \"0.0.1\"\nentries:\n  "
             << p.Name << ": \"" << p.Name << ".ryn\"\n";
  }
  bool gcc = OnPath("gcc");
  if (!gcc) std::printf("gcc not found: no ratio is printed\n");
  constexpr int kRuns = 3;
  for (const Program& p : programs) {
    fs::path home = dir / p.Name;
    std::ofstream(home / (p.Name + ".ryn")) << p.Ryn;
    std::ofstream(home / (p.Name + ".c")) << p.C;
    int lines = CountLines(p.Ryn);
    double megabytes = static_cast<double>(p.Ryn.size()) / 1e6;
    fs::path log = home / "check.log";
    Run r = Best({ryn, "check", p.Name}, home, log, kRuns);
    std::printf("%s: %d lines, %.2f MB\n", p.Name.c_str(), lines, megabytes);
    if (r.Status != 0) {
      std::printf("  ryn check exit %d: %s\n", r.Status, FirstLine(log).c_str());
      failed = true;
    }
    double peakBytes = static_cast<double>(r.PeakKiB) * 1024;
    std::printf("  ryn check:          %.3f s CPU (%.3f s wall), %.0f lines/s, %.1f MB/s, peak %.1f MiB "
                "(%.1f bytes per source byte)\n",
                r.CpuSeconds, r.Seconds, lines / r.CpuSeconds, megabytes / r.CpuSeconds,
                peakBytes / (1 << 20), peakBytes / static_cast<double>(p.Ryn.size()));
    if (&p == &programs[0]) {
      fs::path small = dir / tenth.Name;
      std::ofstream(small / (tenth.Name + ".ryn")) << tenth.Ryn;
      Run t = Best({ryn, "check", tenth.Name}, small, small / "check.log", kRuns);
      if (t.Status != 0) {
        std::printf("  ryn check of a tenth exit %d: %s\n", t.Status, FirstLine(small / "check.log").c_str());
        failed = true;
      }
      std::printf("  ryn check of a tenth (%d functions): %.3f s CPU, peak %.1f MiB; growth %.2f (10 is linear)\n",
                  std::max(1, functions / 10), t.CpuSeconds, static_cast<double>(t.PeakKiB) / 1024,
                  r.CpuSeconds / t.CpuSeconds);
    }
    if (!gcc) continue;
    fs::path clog = home / "gcc.log";
    Run c = Best({"gcc", "-fsyntax-only", p.Name + ".c"}, home, clog, kRuns);
    if (c.Status != 0) {
      std::printf("  gcc exit %d: %s\n", c.Status, FirstLine(clog).c_str());
      continue;
    }
    std::printf("  gcc -fsyntax-only:  %.3f s CPU (%.3f s wall), peak %.1f MiB; ryn is %.2fx gcc's speed\n",
                c.CpuSeconds, c.Seconds, static_cast<double>(c.PeakKiB) / 1024,
                c.CpuSeconds / r.CpuSeconds);
  }
  // The legs every built program is built for, WebAssembly first; the
  // AArch64 object is linked by the cross compiler (no run time is taken:
  // emulated timings mean nothing).
  std::vector<Leg> legs = {{"wasm", {}},
                           {"x86-64", {"--target", "x86-64-linux"}},
                           {"x86-64 release", {"--target", "x86-64-linux", "--mode", "release"}}};
  if (OnPath("aarch64-linux-gnu-gcc")) {
    legs.push_back({"arm64", {"--target", "arm64-linux"}});
  } else {
    std::printf("aarch64-linux-gnu-gcc not found: no arm64 build\n");
  }
  auto build = [&](const fs::path& home, const std::string& name, const Leg& leg) {
    std::vector<std::string> argv{ryn, "build"};
    argv.insert(argv.end(), leg.Args.begin(), leg.Args.end());
    argv.push_back(name);
    fs::path log = home / "build.log";
    Run r = Best(argv, home, log, kRuns);
    if (r.Status != 0) {
      std::printf("  ryn build (%s) of %s exit %d: %s\n", leg.Label.c_str(), name.c_str(), r.Status,
                  FirstLine(log).c_str());
      failed = true;
    }
    return r;
  };
  // 8 times the input should cost at most 10 times the time.
  auto growth = [&](const std::string& what, const Leg& leg, const Run& small, const Run& large) {
    double ratio = large.CpuSeconds / small.CpuSeconds;
    std::printf("  ryn build (%s): %.3f s CPU, and %.3f s for 8x the input: growth %.2f (at most 10)\n",
                leg.Label.c_str(), small.CpuSeconds, large.CpuSeconds, ratio);
    goals.AtMost(what + " " + leg.Label + " build growth for 8x the input", ratio, 10);
  };
  // The programs with structs, loops and ifs, and the scalar one, built for
  // every leg beside the C compilers on the same programs in C.
  for (const Program& p : {programs[0], scalar}) {
    fs::path home = dir / p.Name;
    std::ofstream(home / (p.Name + ".ryn")) << p.Ryn;
    std::ofstream(home / (p.Name + ".c")) << p.C;
    int lines = CountLines(p.Ryn);
    std::printf("%s: %d lines, %.2f MB\n", p.Name.c_str(), lines, static_cast<double>(p.Ryn.size()) / 1e6);
    std::vector<Run> whole;
    for (const Leg& leg : legs) whole.push_back(build(home, p.Name, leg));
    const Run& r = whole[0];
    std::printf("  ryn build (wasm):   %.3f s CPU (%.3f s wall), %.0f lines/s, peak %.1f MiB\n", r.CpuSeconds,
                r.Seconds, lines / r.CpuSeconds, static_cast<double>(r.PeakKiB) / 1024);
    // The release build runs the LIR and machine passes on top.
    for (size_t k = 1; k < legs.size(); k++) {
      const Run& x = whole[k];
      bool release = legs[k].Label == "x86-64 release";
      std::printf("  ryn build (%s): %.3f s CPU (%.3f s wall), peak %.1f MiB; %.2fx the wasm build's time%s\n",
                  legs[k].Label.c_str(), x.CpuSeconds, x.Seconds, static_cast<double>(x.PeakKiB) / 1024,
                  x.CpuSeconds / r.CpuSeconds, release ? " (at most 2.5)" : "");
      if (release) goals.AtMost(p.Name + " x86-64 release build / wasm build", x.CpuSeconds / r.CpuSeconds, 2.5);
    }
    // The same shape at an eighth of the size.
    int eighthFunctions = std::max(1, functions / 8);
    Program eighth = p.Name == "loops" ? Loops(eighthFunctions) : Scalar(eighthFunctions);
    eighth.Name = p.Name + "_eighth";
    fs::path small = WritePackage(dir, eighth);
    std::printf("  an eighth (%d functions):\n", eighthFunctions);
    for (size_t k = 0; k < legs.size(); k++) growth(p.Name, legs[k], build(small, eighth.Name, legs[k]), whole[k]);
    std::vector<std::pair<std::string, std::vector<std::string>>> peers;
    if (OnPath("tcc")) peers.push_back({"tcc -c", {"tcc", "-c", p.Name + ".c", "-o", "tcc.o"}});
    if (gcc) peers.push_back({"gcc -O0 -c", {"gcc", "-O0", "-c", p.Name + ".c", "-o", "gcc.o"}});
    if (!OnPath("tcc")) std::printf("  tcc not found: no ratio against it\n");
    for (const auto& [label, argv] : peers) {
      fs::path clog = home / "peer.log";
      Run c = Best(argv, home, clog, kRuns);
      if (c.Status != 0) {
        std::printf("  %s exit %d: %s\n", label.c_str(), c.Status, FirstLine(clog).c_str());
        continue;
      }
      std::printf("  %-18s  %.3f s CPU (%.3f s wall), peak %.1f MiB; ryn is %.2fx its speed\n",
                  (label + ":").c_str(), c.CpuSeconds, c.Seconds, static_cast<double>(c.PeakKiB) / 1024,
                  c.CpuSeconds / r.CpuSeconds);
    }
  }
  // A main of 1,000 calls and one of 8,000, on every leg.
  {
    Program few = Calls(1000), many = Calls(8000);
    fs::path fewHome = WritePackage(dir, few), manyHome = WritePackage(dir, many);
    std::printf("calls: a main of 1000 calls, and of 8000\n");
    for (const Leg& leg : legs) growth("calls", leg, build(fewHome, few.Name, leg), build(manyHome, many.Name, leg));
  }
  if (keep == nullptr) fs::remove_all(dir);
  if (failed) std::fprintf(stderr, "bench_check: a ryn run failed (see above)\n");
  return goals.Status() != 0 || failed ? 1 : 0;
}
