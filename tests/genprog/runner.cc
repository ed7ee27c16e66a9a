// Runs generated programs through `ryn run` and compares what they print
// with the evaluator. Every function of a program is called once at compile
// time (a `known` call, where the compile-time evaluator computes it) and
// once with run-time values (where the generated code does), so that both
// are judged against the same independent answer, on every target listed.
// A mismatch is saved with its seed and a shrunk program.
//
//   genprog_runner <ryn> <packages dir> [--seeds FIRST:COUNT] [--targets LEG,...]
//                  [--batch N] [--jobs N] [--out DIR] [--leave-out WHAT,...] [--shrink N]
//                  [--show SEED]
//
// A leg is a target, or a target and a build mode after a colon
// (`x86-64-linux:release`); every program runs on every leg, and each is
// compared with the evaluator, so that legs that agree with it agree with
// each other. The programs of --batch seeds (10 by default) are compiled
// and run as one; a batch that fails is run again seed by seed.
// --leave-out drops constructs from the programs generated (array-globals,
// struct-globals, aggregate-stores, recover, global-literals, known-arrays,
// self-compare, narrow-one-field, recursion), for a leg where one is known
// to fail until its fix lands.
// --shrink caps the candidates the shrinker tries per mismatch (300).
// --show prints the program of one seed and what it must print.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "shrink.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace ryn::genprog;

namespace {

// A program that runs longer than this under the sanitizer build is a hang.
constexpr auto kTimeout = std::chrono::seconds(120);

struct Config {
  std::string ryn;
  std::string packages;
  uint64_t first = 1;
  uint64_t count = 200;
  // Seeds per program run.
  uint64_t batch = 10;
  std::vector<std::string> targets{"wasm"};
  Knobs knobs;
  int jobs = 2;
  // Candidates the shrinker may try for one mismatch.
  int shrink = 300;
  fs::path out = "genprog-failures";
  fs::path scratch;
};

struct Result {
  int status = 0;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A leg as a file name: `x86-64-linux:release` is x86-64-linux-release.
std::string Label(std::string leg) {
  std::replace(leg.begin(), leg.end(), ':', '-');
  return leg;
}

// Runs `ryn run --target <target> <file>` with the packages given and a
// time limit.
Result RunRyn(const Config& c, const std::string& target, const fs::path& file) {
  std::string leg = Label(target);
  fs::path outPath = file.string() + "." + leg + ".out", errPath = file.string() + "." + leg + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The user's ryn settings stay out, but the engine the test chose comes
  // through; compiled modules go to a cache in the scratch directory, which
  // goes when the run ends, never to the user's.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if ((kv.starts_with("RYN_") && !kv.starts_with("RYN_ENGINE=")) || kv.starts_with("ASAN_OPTIONS=") ||
        kv.starts_with("NO_COLOR=") || kv.starts_with("XDG_CACHE_HOME=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("XDG_CACHE_HOME=" + (c.scratch / "cache").string());
  env.push_back("RYN_STDLIB_PATH=" + c.packages);
  env.push_back("ASAN_OPTIONS=detect_leaks=0:malloc_context_size=10:handle_sigill=1");
  env.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (std::string& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  // A leg `target:mode` builds in that mode.
  std::vector<std::string> words{c.ryn, "run", "--target", target.substr(0, target.find(':'))};
  if (size_t colon = target.find(':'); colon != std::string::npos) {
    words.push_back("--mode");
    words.push_back(target.substr(colon + 1));
  }
  words.push_back(file.string());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Result r;
  if (posix_spawn(&pid, c.ryn.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    r.status = 127;
    r.err = "cannot start " + c.ryn;
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  bool killed = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (!killed && std::chrono::steady_clock::now() - start > kTimeout) {
      kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  if (killed) r.err += "[killed after " + std::to_string(kTimeout.count()) + " s]\n";
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

std::string Expected(const Outcome& o) {
  std::string text;
  for (const std::string& line : o.lines) text += line + "\n";
  return text;
}

// How a run differs from the evaluator: empty when it agrees. Runs that
// stop with the same status, or print other lines, fail the same way.
std::string Mismatch(const Result& r, const Outcome& want) {
  if (r.status != 0) return "status " + std::to_string(r.status);
  if (r.out != Expected(want)) return "output";
  return "";
}

std::string Commented(const std::string& title, const std::string& text, size_t maxLines) {
  std::string out = "// " + title + ":\n";
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (n++ == maxLines) {
      out += "//   ...\n";
      break;
    }
    out += "//   " + line + "\n";
  }
  return out;
}

// The first line where the run and the evaluator differ, for the report.
std::string FirstDifference(const std::string& got, const std::string& want) {
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (int n = 1;; ++n) {
    bool hasG = static_cast<bool>(std::getline(g, gl)), hasW = static_cast<bool>(std::getline(w, wl));
    if (!hasG && !hasW) return "";
    if (!hasG || !hasW || gl != wl) {
      return "line " + std::to_string(n) + ": got " + (hasG ? gl : "nothing") + ", want " + (hasW ? wl : "nothing");
    }
  }
}

class Runner {
 public:
  explicit Runner(Config c) : c_(std::move(c)) {}

  int Run() {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int j = 0; j < c_.jobs; ++j) {
      workers.emplace_back([this] {
        for (;;) {
          uint64_t i = next_.fetch_add(c_.batch);
          if (i >= c_.count) return;
          batch(c_.first + i, std::min<uint64_t>(c_.batch, c_.count - i));
        }
      });
    }
    for (std::thread& w : workers) w.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "genprog: seeds " << c_.first << ".." << c_.first + c_.count - 1 << " on";
    for (const std::string& t : c_.targets) std::cout << " " << t;
    std::cout << ": " << failures_ << " mismatch(es), " << probes_ << " compile-time and run-time probes, "
              << static_cast<int>(secs) << " s\n";
    return failures_ == 0 ? 0 : 1;
  }

 private:
  // The seeds of a batch share one program, one compilation and one run;
  // when it fails, each seed is run alone to find the ones that fail.
  void batch(uint64_t first, uint64_t n) {
    std::vector<Program> parts;
    for (uint64_t s = first; s < first + n; ++s) {
      Program p = Generate(s, c_.knobs);
      Outcome want = Evaluate(p);
      if (!WellFormed(p) || !want.fault.empty()) {
        report(s, "", "the generator made a program it cannot evaluate: " + want.fault, p, p, Result{});
        continue;
      }
      probes_ += p.probes.size();
      parts.push_back(std::move(p));
    }
    if (parts.empty()) return;
    Program merged = Merge(parts);
    Outcome want = Evaluate(merged);
    for (const std::string& target : c_.targets) {
      Result r = run(merged, target, "b" + std::to_string(first));
      std::string kind = Mismatch(r, want);
      if (kind.empty()) continue;
      bool alone = false;
      for (const Program& p : parts) alone = seed(p, target) || alone;
      if (!alone) report(first, target, kind + " of the batch alone", merged, merged, r);
    }
  }

  // Runs one seed's program; on a mismatch shrinks it, reports it and
  // answers true.
  bool seed(const Program& p, const std::string& target) {
    const uint64_t s = p.seed;
    {
      Outcome want = Evaluate(p);
      Result r = run(p, target, "s" + std::to_string(s));
      std::string kind = Mismatch(r, want);
      if (kind.empty()) return false;
      int tries = 0;
      Program small = Shrink(
          p,
          [&](const Program& candidate) {
            Result cr = run(candidate, target, "s" + std::to_string(s) + "-try" + std::to_string(tries++));
            return Mismatch(cr, Evaluate(candidate)) == kind;
          },
          c_.shrink);
      Result sr = run(small, target, "s" + std::to_string(s) + "-min");
      report(s, target, kind, p, small, sr);
    }
    return true;
  }

  Result run(const Program& p, const std::string& target, const std::string& stem) {
    fs::path file = c_.scratch / (stem + ".ryn");
    {
      std::ofstream out(file);
      out << Render(p);
    }
    Result r = RunRyn(c_, target, file);
    fs::remove(file);
    return r;
  }

  void report(uint64_t s, const std::string& target, const std::string& kind, const Program& full,
              const Program& small, const Result& got) {
    std::lock_guard<std::mutex> lock(mu_);
    ++failures_;
    fs::create_directories(c_.out);
    std::string stem = "seed-" + std::to_string(s) + (target.empty() ? "" : "-" + Label(target));
    std::string want = Expected(Evaluate(small));
    std::string head = "// genprog seed " + std::to_string(s) + (target.empty() ? "" : " on " + target) + ": " +
                       kind + "\n";
    if (kind == "output") head += "// " + FirstDifference(got.out, want) + "\n";
    head += Commented("expected stdout", want, 40);
    head += Commented("ryn run stdout", got.out, 40);
    head += Commented("ryn run stderr", got.err, 20);
    std::ofstream(c_.out / (stem + ".ryn")) << "// The full program; " << stem << ".min.ryn is the shrunk one.\n"
                                            << Render(full);
    std::ofstream(c_.out / (stem + ".min.ryn")) << head << Render(small);
    std::cout << "genprog: seed " << s << (target.empty() ? "" : " on " + target) << ": " << kind
              << "; saved " << (c_.out / (stem + ".min.ryn")).string() << "\n";
    std::cout << head;
  }

  Config c_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> probes_{0};
  std::mutex mu_;
  int failures_ = 0;
};

bool ParseSeeds(const std::string& text, Config& c) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  try {
    c.first = std::stoull(text.substr(0, colon));
    c.count = std::stoull(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: genprog_runner <ryn> <packages dir> [--seeds FIRST:COUNT] [--targets wasm,...] "
                 "[--batch N] [--jobs N] [--out DIR] [--leave-out WHAT,...] [--shrink N] [--show SEED]\n";
    return 2;
  }
  Config c;
  c.ryn = fs::absolute(argv[1]).string();
  c.packages = fs::absolute(argv[2]).string();
  std::string show;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--show" && !value.empty()) {
      show = value;
      ++i;
    } else if (arg == "--seeds" && ParseSeeds(value, c)) {
      ++i;
    } else if (arg == "--targets" && !value.empty()) {
      c.targets.clear();
      std::istringstream in(value);
      for (std::string t; std::getline(in, t, ',');) {
        if (!t.empty()) c.targets.push_back(t);
      }
      ++i;
    } else if (arg == "--batch" && !value.empty()) {
      c.batch = std::max(1, std::atoi(value.c_str()));
      ++i;
    } else if (arg == "--shrink" && !value.empty()) {
      c.shrink = std::max(0, std::atoi(value.c_str()));
      ++i;
    } else if (arg == "--jobs" && !value.empty()) {
      c.jobs = std::max(1, std::atoi(value.c_str()));
      ++i;
    } else if (arg == "--leave-out" && !value.empty()) {
      std::istringstream in(value);
      for (std::string w; std::getline(in, w, ',');) {
        if (w == "array-globals") {
          c.knobs.arrayGlobals = false;
        } else if (w == "struct-globals") {
          c.knobs.structGlobals = false;
        } else if (w == "aggregate-stores") {
          c.knobs.aggregateStores = false;
        } else if (w == "recover") {
          c.knobs.recover = false;
        } else if (w == "self-compare") {
          c.knobs.selfCompare = false;
        } else if (w == "narrow-one-field") {
          c.knobs.narrowOneField = false;
        } else if (w == "recursion") {
          c.knobs.recursion = false;
        } else if (w == "known-arrays") {
          c.knobs.knownArrays = false;
        } else if (w == "global-literals") {
          c.knobs.globalLiterals = false;
        } else {
          std::cerr << "genprog_runner: nothing to leave out called " << w << "\n";
          return 2;
        }
      }
      ++i;
    } else if (arg == "--out" && !value.empty()) {
      c.out = value;
      ++i;
    } else {
      std::cerr << "genprog_runner: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (!show.empty()) {
    Program p = Generate(std::stoull(show), c.knobs);
    Outcome o = Evaluate(p);
    std::cout << Render(p) << Commented("expected stdout", Expected(o), 1000);
    if (!o.fault.empty()) std::cout << "// evaluator: " << o.fault << "\n";
    if (!WellFormed(p)) std::cout << "// not well formed\n";
    return 0;
  }
  char tmpl[] = "/tmp/ryn-genprog-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  c.scratch = tmpl;
  int status = Runner(c).Run();
  fs::remove_all(c.scratch);
  return status;
}
