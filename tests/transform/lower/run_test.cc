// The run corpus: every program under tests/e2e/run is compiled from source
// through every pass to a WebAssembly module and goes through the five
// checks of the module harness (run in process, wasm-validate, its text
// re-assembled, the binary under node's WASI, wasm2wat of both equal),
// and runs with the same outcome in the compiled engine.
// Two builds of one program must give the same bytes, and the module and its
// text must hash as module_hashes.txt records, so a change meant to keep the
// output (a refactor of lowering or a back end) shows any byte it moves. Run
// the binary with --update to rewrite the hashes after a reviewed change of
// the output. A program of several files imports the others from a directory
// named after it, which the corpus does not take for programs.
//
// A program states what it must give in comment lines:
//   // EXIT: 55            the exit status (0 when absent)
//   // STDOUT: text        one line of standard output (repeatable)
//   // STDERR: text        one line of standard error (repeatable)
//   // WAT: text           the module's text holds this (repeatable)
//   // WAITS: reason       the compiler cannot build it yet: a program that
//                          does not build, or runs to another end in
//                          process, is shown as a skip with the reason
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/compile.h"
#include "driver/run.h"
#include "generator/options.h"
#include "generator/wasm/wasm.h"
#include "gtest/gtest.h"
#include "fmt/format.h"
#include "support/fs.h"
#include "transform/context.h"
#include "transform/lir/passes/passes.h"
#include "transform/lower/inline.h"
#include "transform/lower/lower.h"
#include "../../generator/wasm/harness.h"

namespace ryn::transform::lower {
namespace {

namespace fs = std::filesystem;
namespace wt = generator::wasm::testing;

const fs::path kCorpus = fs::path(RYN_SOURCE_DIR) / "tests/e2e/run";
const fs::path kHashes = fs::path(RYN_SOURCE_DIR) / "tests/transform/lower/module_hashes.txt";

bool update = false;

// 64-bit FNV-1a: enough to see that a module's bytes moved.
std::string Hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

// The recorded "<module hash> <text hash>" of each program by name.
std::map<std::string, std::string>& Hashes() {
  static std::map<std::string, std::string> hashes = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(kHashes);
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
  }();
  return hashes;
}

// With --update, the hashes of the programs that ran replace their lines.
class RewriteHashes : public testing::Environment {
 public:
  void TearDown() override {
    if (!update) return;
    std::ofstream out(kHashes, std::ios::binary | std::ios::trunc);
    for (const auto& [name, hash] : Hashes()) out << name << " " << hash << "\n";
  }
};

struct CorpusProgram {
  std::string name;
  wt::Expect want;
  std::string waits;
  std::vector<std::string> wat;
};

void PrintTo(const CorpusProgram& p, std::ostream* os) { *os << p.name; }

std::vector<CorpusProgram> Corpus() {
  std::vector<CorpusProgram> out;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() != ".ryn") continue;
    CorpusProgram p;
    p.name = entry.path().stem().string();
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto field = [&](std::string_view key, std::string& into, bool lines) {
        std::string prefix = "// " + std::string(key) + ": ";
        if (!line.starts_with(prefix)) return;
        into += line.substr(prefix.size());
        if (lines) into += "\n";
      };
      std::string exit;
      field("EXIT", exit, false);
      if (!exit.empty()) p.want.status = std::stoi(exit);
      field("STDOUT", p.want.stdoutText, true);
      field("STDERR", p.want.stderrText, true);
      field("WAITS", p.waits, false);
      std::string wat;
      field("WAT", wat, false);
      if (!wat.empty()) p.wat.push_back(wat);
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const CorpusProgram& a, const CorpusProgram& b) { return a.name < b.name; });
  return out;
}

// The module of one build of the program, or why there is none; with the
// LIR passes, also the module built from their copies, or why there is none.
struct Build {
  std::string binary, text, failure;
  std::string optimised, optimisedFailure;
  size_t passesApplied = 0;
};

// What a build makes besides the module's binary.
struct BuildKind {
  // The "lower" pass runs with the inliner.
  bool inlining = true;
  // The module's text.
  bool text = false;
  // After the module is made, the LIR pass table (the release set) runs on
  // copies of its functions and the back end builds a second module from
  // them: one compile of the program serves both modules.
  bool lirPasses = false;
};

Build BuildProgram(const std::string& name, BuildKind kind = {}) {
  driver::CompileRequest request;
  request.FS = support::DirFS(kCorpus.string());
  request.EntryPath = name + ".ryn";
  request.Emit = kind.inlining;
  request.OS = "wasm";
  request.Arch = "wasm32";
  request.PackagesOverride = (fs::path(RYN_SOURCE_DIR) / "packages").string();
  driver::CompileOutcome compiled = driver::CompileProgram(request);
  Build out;
  if (compiled.Err) {
    out.failure = compiled.Err.Text();
    return out;
  }
  Context& ctx = *compiled.Compiled->Ctx;
  if (!kind.inlining) {
    if (support::Error err = Run(ctx, Options{.Inline = false})) {
      out.failure = "lower: " + err.Text();
      return out;
    }
  }
  for (const auto& d : compiled.Compiled->Diags) out.failure += std::string(d->Op()) + ": " + d->Message() + "\n";
  if (!out.failure.empty()) return out;
  const lir::Module* program = ctx.Program.get();
  // The ranges of the call sites, taken while the module was built, are the
  // ones its table of places gives once that table is made.
  for (const auto& [id, span] : program->Spans) {
    token::Span placed = program->PlaceOf(id).Span;
    if (placed != span) {
      out.failure = "node " + std::to_string(id) + ": span " + std::to_string(span.Start) + ".." +
                    std::to_string(span.End) + ", placed at " + std::to_string(placed.Start) + ".." +
                    std::to_string(placed.End);
      return out;
    }
  }
  generator::CodegenResult binary = generator::wasm::Compile(*program);
  if (!binary.ok()) {
    out.failure = binary.Err.Text();
    return out;
  }
  out.binary = std::move(binary.Output);
  if (kind.text) out.text = generator::wasm::CompileWAT(*program).Output;
  if (!kind.lirPasses) return out;
  auto release = generator::ParsePasses(generator::kRelease, "");
  if (!release) {
    out.optimisedFailure = release.error().Text();
    return out;
  }
  // The passes work on copies: the context's LIR prints the same after.
  auto print = [&] {
    std::string all;
    for (const auto& [name, fn] : *ctx.LIR) all += name + "\n" + (fn != nullptr ? lir::PrintFn(*fn) : "");
    return all;
  };
  std::string before = print();
  std::unique_ptr<lir::passes::Optimised> optimised = lir::passes::Run(*program, ctx.Pool, *release);
  if (print() != before) {
    out.optimisedFailure = "the LIR passes changed the context's LIR";
    return out;
  }
  out.passesApplied = optimised->Applied.size();
  generator::CodegenResult optimisedBinary = generator::wasm::Compile(optimised->Program);
  if (!optimisedBinary.ok()) {
    out.optimisedFailure = optimisedBinary.Err.Text();
    return out;
  }
  out.optimised = std::move(optimisedBinary.Output);
  return out;
}

// Sets RYN_ENGINE while it lives.
class ScopedEngine {
 public:
  explicit ScopedEngine(const char* engine) {
    if (const char* old = std::getenv("RYN_ENGINE")) saved_ = old;
    setenv("RYN_ENGINE", engine, 1);
  }
  ~ScopedEngine() {
    if (saved_) {
      setenv("RYN_ENGINE", saved_->c_str(), 1);
    } else {
      unsetenv("RYN_ENGINE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class RunCorpus : public testing::TestWithParam<CorpusProgram> {};

TEST_P(RunCorpus, PassesTheFiveChecks) {
  const CorpusProgram& p = GetParam();
  Build first = BuildProgram(p.name, {.text = true, .lirPasses = true});
  if (!first.failure.empty()) {
    if (!p.waits.empty()) GTEST_SKIP() << "waits for " << p.waits << ":\n" << first.failure;
    FAIL() << first.failure;
  }
  std::string hash = Hash(first.binary) + " " + Hash(first.text);
  if (update) {
    Hashes()[p.name] = hash;
  } else if (auto it = Hashes().find(p.name); it == Hashes().end()) {
    ADD_FAILURE() << p.name << " has no line in " << kHashes << "; run test_transform_lower with --update";
  } else {
    EXPECT_EQ(it->second, hash) << "the module of " << p.name
                                << " changed; after reviewing the change, run test_transform_lower with --update";
  }
  for (const std::string& want : p.wat) {
    if (first.text.find(want) != std::string::npos) continue;
    if (!p.waits.empty()) GTEST_SKIP() << "waits for " << p.waits << ": no " << want << " in\n" << first.text;
    ADD_FAILURE() << "no " << want << " in\n" << first.text;
  }
  if (!p.waits.empty()) {
    std::string err;
    auto sink = runtime::OutputStream::Callback([&](std::string_view t) { err += t; });
    driver::Captured run = driver::RunWasmCaptured(first.binary, "prog", sink);
    if (run.Status != p.want.status || err != p.want.stderrText || run.Output != p.want.stdoutText) {
      GTEST_SKIP() << "waits for " << p.waits << ": exit " << run.Status << ", stderr " << err;
    }
  }
  Build second = BuildProgram(p.name);
  wt::CheckModule(first.binary, first.text, second.binary, p.want);

  auto sameOutcome = [&](const std::string& binary, const char* how) {
    std::string err;
    auto sink = runtime::OutputStream::Callback([&](std::string_view t) { err += t; });
    driver::Captured run = driver::RunWasmCaptured(binary, "prog", sink);
    EXPECT_EQ(run.Status, p.want.status) << how;
    EXPECT_EQ(err, p.want.stderrText) << how;
    EXPECT_EQ(run.Output, p.want.stdoutText) << how;
  };
  // The inliner changes no outcome; a program it left as it was has run
  // in process already.
  Build plain = BuildProgram(p.name, {.inlining = false});
  ASSERT_EQ(plain.failure, "");
  if (plain.binary != first.binary) sameOutcome(plain.binary, "without inlining");

  // Neither do the LIR passes run before the back end on their private
  // copies of the functions; a module they left byte for byte as it was
  // needs no second run.
  ASSERT_EQ(first.optimisedFailure, "");
  if (first.passesApplied == 0) {
    EXPECT_EQ(Hash(first.optimised), Hash(first.binary)) << "copied functions";
  }
  if (first.optimised != first.binary) sameOutcome(first.optimised, "with the LIR passes");

  // Code compiled from the module gives the same outcome as the
  // interpreter.
  {
    ScopedEngine compiled("compiled");
    std::string compiledErr;
    auto compiledSink = runtime::OutputStream::Callback([&](std::string_view t) { compiledErr += t; });
    driver::Captured ran = driver::RunWasmCaptured(first.binary, "prog", compiledSink);
    EXPECT_EQ(ran.Status, p.want.status) << "compiled";
    EXPECT_EQ(compiledErr, p.want.stderrText) << "compiled";
    EXPECT_EQ(ran.Output, p.want.stdoutText) << "compiled";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, RunCorpus, testing::ValuesIn(Corpus()),
                         [](const testing::TestParamInfo<CorpusProgram>& info) { return info.param.name; });

}  // namespace
}  // namespace ryn::transform::lower

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--update") ryn::transform::lower::update = true;
  }
  testing::AddGlobalTestEnvironment(new ryn::transform::lower::RewriteHashes);
  return RUN_ALL_TESTS();
}
