// `ryn check`: analyse each selected program and report its diagnostics as
// text with a summary line, or as JSON. A program without diagnostics also
// goes through the check of the target's code generator, so that functions
// it cannot lower there are reported too.
#include <cstdio>

#include <fmt/format.h>

#include "cmd/ryn/commands.h"
#include "cmd/ryn/compile.h"
#include "cmd/ryn/render.h"
#include "cmd/ryn/select.h"
#include "support/quote.h"

namespace ryn::cmd {

// Returns 0 only for a program with no diagnostics, and 1 otherwise or when the front end or back
// end fails outright. Such outright failures go to standard error as plain text even with --json,
// and nothing is then written to standard output.
int checkOne(const std::string& entry, const TargetTriple& target, bool json,
             const std::string& packages, const ParsedEntry& parsed) {
  // With emit true, an otherwise faultless program without a main gets a diagnostic for it, and so
  // never reaches the back end's check.
  FrontendOutcome front = runFrontend(entry, target, true, packages, parsed);
  KeptUntilExit keep(front);
  if (front.Err) {
    fmt::print(stderr, "ryn check: {}\n", front.Err.Text());
    return 1;
  }
  transform::Context& ctx = *front.Ctx();
  // A copy, so that lowering diagnostics can take its place below. Parse diagnostics stay apart
  // because the JSON form takes the two lists separately, while the text form merges them.
  Diags diags = front.Diagnostics;
  if (front.ParseDiags.empty() && diags.empty()) {
    const generator::Target& backend = *target.Backend;
    // The options of a plain build of the target, whose lowering is checked.
    auto options = backend.ParseOptions("", "", "");
    if (!options) {
      fmt::print(stderr, "ryn check: {}\n", options.error().Text());
      return 1;
    }
    // Keeps the optimised copy alive while the back end reads it through the reference from
    // programFor.
    std::unique_ptr<transform::lir::passes::Optimised> optimised;
    generator::CodegenResult generated = backend.Check(programFor(front, backend, *options, optimised), *options);
    if (!generated.ok()) {
      diags = loweringDiagnostics(backend, generated, ctx);
      // An empty list here means a failure that can't be shown as diagnostics, such as one that is
      // not a lowering error. Without this branch the program would pass as faultless.
      if (diags.empty()) {
        fmt::print(stderr, "ryn check: {}: {}\n", backend.Prefix, generated.Err.Text());
        return 1;
      }
    }
  }
  if (json) {
    std::string text = diagnosticsJSON(ctx, front.ParseDiags, diags);
    // Ends each program's JSON, so that the results of several programs don't run together.
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    return front.ParseDiags.empty() && diags.empty() ? 0 : 1;
  }
  int count = renderDiagnostics(stderr, ctx, entry, front.Src,
                                driver::WithParseErrors(ctx, front.ParseDiags, diags),
                                front.DroppedDiagnostics);
  // Written even when the count is zero. The exit status follows the same count, so summary and
  // status agree.
  writeDiagSummary(stderr, count, entry);
  return count == 0 ? 0 : 1;
}

int cmdCheck(const std::vector<std::string>& args) {
  FlagSet flags("check", stderr);
  std::string* targetFlag = flags.String("target", "", "target name (default: wasm)");
  std::string* osFlag = flags.String("os", "", "target OS (default: matches target)");
  std::string* packages =
      flags.String("packages", "", "package search root (default: env or auto)");
  bool* json = flags.Bool("json", false, "emit diagnostics as JSON on stdout");
  auto usage = [] {
    std::fputs("usage: ryn check [bin] [--target …] [--os …] [--packages …] [--json]\n", stderr);
  };
  flags.SetUsage(usage);
  if (flags.Parse(args)) return 2;
  const std::vector<std::string>& words = flags.Args();
  if (words.size() > 1) {
    fmt::print(
        stderr,
        "ryn check: unexpected arguments after the bin: {} (flags go before the bin name)\n",
        support::FormatList({words.begin() + 1, words.end()}));
    usage();
    return 2;
  }
  // Programs are resolved before the target, so when both are wrong only the selection error is
  // reported.
  auto units = resolvePrograms(words.empty() ? "" : words[0]);
  if (!units) {
    fmt::print(stderr, "ryn check: {}\n", units.error().Text());
    return 2;
  }
  auto target = resolveTarget(*targetFlag, *osFlag);
  if (!target) {
    fmt::print(stderr, "ryn check: {}\n", target.error().Text());
    return 2;
  }
  bool failed = false;
  for (const programUnit& unit : *units) {
    // Sent to standard error, so it doesn't mix with the JSON on standard output.
    if (units->size() > 1) fmt::print(stderr, "=== {} ===\n", unit.Name);
    // Later programs are checked even when an earlier one failed, and a single failure makes the
    // status 1.
    failed |= checkOne(unit.Entry, *target, *json, *packages, unit.Parsed) != 0;
  }
  return failed ? 1 : 0;
}

}  // namespace ryn::cmd
