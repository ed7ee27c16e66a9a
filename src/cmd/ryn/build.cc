// `ryn build`: compile each selected program and write one result per
// program: a WebAssembly module, a linked native executable, WebAssembly text,
// or an assembly listing with an optional JSON source map.
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/ryn/commands.h"
#include "cmd/ryn/compile.h"
#include "cmd/ryn/render.h"
#include "cmd/ryn/select.h"
#include "support/json.h"
#include "driver/system.h"
#include "support/quote.h"

namespace ryn::cmd {

namespace {

// What buildOne needs besides the program itself; the same for every program.
struct BuildSettings {
  // Its Backend is never null, since resolveTarget refuses a target without one. The build
  // functions dereference it unchecked.
  TargetTriple Target;
  // One of "wasm", "wat" or "asm"; cmdBuild rejects other values before filling this in.
  std::string Emit;
  // Empty when no map is wanted. It is set only together with "asm" and a single program.
  std::string AsmMap;
  generator::CodegenOptions Options;
};

void buildUsage() {
  std::fputs(
      "usage: ryn build [bin] [-o path] [--emit wasm|wat|asm] [--asm-map path] [--target …] "
      "[--os …] [--packages …] [--mode …] [--passes …] [--extensions …]\n",
      stderr);
}

// Creates the output's directory; prints the failure. An output that is
// one of the program's own input files is refused before anything is
// written: building must never overwrite the sources it read.
bool prepareOutput(const std::string& path, const std::vector<std::string>& inputs) {
  // The comparison is by device and inode, not by spelling, so a link or another path to a source
  // file is caught too. An output that doesn't exist yet matches nothing and passes.
  if (std::optional<std::string> input = overwrittenInput(path, inputs)) {
    fmt::print(stderr, "ryn build: will not write {}: it is the program's input file {}\n",
               support::EscapeUnprintable(path), support::EscapeUnprintable(*input));
    return false;
  }
  if (support::Error err = ensureParentDir(path)) {
    fmt::print(stderr, "ryn build: {}\n", err.Text());
    return false;
  }
  return true;
}

// Builds the "asm" and "wat" kinds. The front end runs first and any diagnostic ends the build, so
// no listing is made from a faulty program. The text is generated in full before an output file is
// opened.
int buildText(const std::string& bin, const std::string& entry, const std::string& packages,
              const std::string& out, bool many, const BuildSettings& settings,
              const ParsedEntry& parsed) {
  FrontendOutcome front = runFrontend(entry, settings.Target, true, packages, parsed);
  // Declared after front, so it is destroyed first and can move the compilation out of front on
  // every return path. The compilation then lives on until the next front-end run replaces it or
  // the process ends.
  KeptUntilExit keep(front);
  if (front.Err) {
    fmt::print(stderr, "ryn build: {}\n", front.Err.Text());
    return 1;
  }
  transform::Context& ctx = *front.Ctx();
  Diags diags = driver::WithParseErrors(ctx, front.ParseDiags, front.Diagnostics);
  if (!diags.empty()) {
    renderDiagnostics(stderr, ctx, entry, front.Src, diags, front.DroppedDiagnostics);
    return 1;
  }
  // Collected once and used for both the map and the listing, as each is a separate path that
  // could name a source file.
  std::vector<std::string> inputs = programInputs(ctx, entry);
  generator::CodegenResult text;
  if (settings.Emit == "asm") {
    // programFor may return a reference into the optimised copy held here, so the holder must
    // outlive the Listing call.
    std::unique_ptr<transform::lir::passes::Optimised> optimised;
    text = settings.Target.Backend->Listing(programFor(front, *settings.Target.Backend, settings.Options, optimised),
                                            settings.Options);
    // A target whose listing has no source map gets an empty one, and --asm-map then writes "[]".
    if (!settings.Target.Backend->ListingHasSourceMap) text.Map.clear();
    if (!text.ok()) {
      fmt::print(stderr, "ryn build: asm: {}\n", text.Err.Text());
      return 1;
    }
    // The map is written before the listing, so a failure here ends the build with no listing
    // written or printed.
    if (!settings.AsmMap.empty()) {
      if (!prepareOutput(settings.AsmMap, inputs)) return 1;
      if (support::Error err = writeAsmMap(settings.AsmMap, text.Map)) {
        fmt::print(stderr, "ryn build: asm-map: {}\n", err.Text());
        return 1;
      }
    }
  } else {
    // The text comes from the wasm back end whichever target was named, and from the front end's
    // program directly, without going through programFor and its LIR passes.
    text = generator::wasm::kTarget.Listing(front.Program(), settings.Options);
    if (!text.ok()) {
      fmt::print(stderr, "ryn build: wat: {}\n", text.Err.Text());
      return 1;
    }
  }
  // A single program with no -o, or with "-", prints to standard output. With several programs
  // each goes to a file, and cmdBuild has already made sure that -o names a place for them.
  if (many || (!out.empty() && out != "-")) {
    std::string path = resolveOutputPath(out, bin, many, settings.Target.Name);
    if (!prepareOutput(path, inputs)) return 1;
    if (support::Error err = driver::WriteFile(path, text.Output, 0644)) {
      fmt::print(stderr, "ryn build: write {}: {}\n", path, err.Text());
      return 1;
    }
    fmt::print(stderr, "wrote {}\n", support::EscapeUnprintable(path));
    return 0;
  }
  std::fwrite(text.Output.data(), 1, text.Output.size(), stdout);
  return 0;
}

// Prints a compile helper's failure unless its diagnostics are already shown.
void reportCompileError(const support::Error& err) {
  // compileFile returns this sentinel after rendering the diagnostics itself, so printing it would
  // only add a second, emptier message.
  if (!err.Is(ErrCompilationReported())) fmt::print(stderr, "ryn build: {}\n", err.Text());
}

// Builds the "wasm" kind, which for a native target means a linked executable. Unlike the text
// kinds it always writes a file, and an empty out is passed on to resolveOutputPath.
int buildProgram(const std::string& bin, const std::string& entry, const std::string& packages,
                 const std::string& out, bool many, const BuildSettings& settings,
                 const ParsedEntry& parsed) {
  auto program = compileFile(entry, settings.Target, packages, settings.Options, parsed);
  if (!program) {
    reportCompileError(program.error());
    return 1;
  }
  std::string path = resolveOutputPath(out, bin, many, settings.Target.Name);
  // Comes after compiling because the input list is only known then. A program that fails to
  // compile therefore leaves no new output directory behind.
  if (!prepareOutput(path, program->Inputs)) return 1;
  auto wrote = driver::WriteProgram(*settings.Target.Backend, program->Program, path);
  if (!wrote) {
    fmt::print(stderr, "ryn build: {}\n", wrote.error().Text());
    return 1;
  }
  fmt::print(stderr, "{}\n", *wrote);
  return 0;
}

// Status 2 is a guard for an unknown kind, which cmdBuild has already refused.
int buildOne(const std::string& bin, const std::string& entry, const std::string& packages,
             const std::string& out, bool many, const BuildSettings& settings,
             const ParsedEntry& parsed) {
  if (settings.Emit == "asm" || settings.Emit == "wat") {
    return buildText(bin, entry, packages, out, many, settings, parsed);
  }
  if (settings.Emit != "wasm") return 2;
  return buildProgram(bin, entry, packages, out, many, settings, parsed);
}

}  // namespace

support::Error writeAsmMap(const std::string& path, const std::vector<generator::AsmSourceHit>& hits) {
  if (support::Error err = ensureParentDir(path)) return err;
  std::string json = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    const generator::AsmSourceHit& hit = hits[i];
    if (i > 0) json += ',';
    // The doubled braces are fmt's escape for one literal brace. The object is left open here so
    // that the file key can still be added.
    json += fmt::format("{{\"line\":{},\"start\":{},\"end\":{}", hit.Line, hit.Start, hit.End);
    if (!hit.File.empty()) {
      json += ",\"file\":";
      // The path is text from outside, so it goes through the JSON helper, which quotes it, and
      // not through plain formatting.
      support::AppendJSONString(json, hit.File);
    }
    json += '}';
  }
  json += ']';
  return driver::WriteFile(path, json, 0644);
}

int cmdBuild(const std::vector<std::string>& args) {
  FlagSet flags("build", stderr);
  std::string* targetFlag = flags.String("target", "", "target name (default: wasm)");
  std::string* osFlag = flags.String("os", "", "target OS (default: matches target)");
  std::string* out = flags.String(
      "o", "", "output path, or root when building multiple bins (default: out/<target>/<bin>)");
  std::string* packages =
      flags.String("packages", "", "package search root (default: env or auto)");
  std::string* emit = flags.String("emit", "wasm", "output kind: wasm | wat | asm");
  std::string* asmMap =
      flags.String("asm-map", "", "with --emit asm: write JSON line→source span map to this path");
  // The flags must be registered before Parse, and the returned pointers read only after it, when
  // they hold the user's values.
  CodegenFlags codegen = registerCodegenFlags(flags);
  flags.SetUsage(buildUsage);
  if (flags.Parse(args)) return 2;

  const std::vector<std::string>& words = flags.Args();
  if (words.size() > 1) {
    fmt::print(
        stderr,
        "ryn build: unexpected arguments after the bin: {} (flags go before the bin name)\n",
        support::FormatList({words.begin() + 1, words.end()}));
    buildUsage();
    return 2;
  }
  auto units = resolvePrograms(words.empty() ? "" : words[0]);
  if (!units) {
    fmt::print(stderr, "ryn build: {}\n", units.error().Text());
    return 2;
  }
  auto target = resolveTarget(*targetFlag, *osFlag);
  if (!target) {
    fmt::print(stderr, "ryn build: {}\n", target.error().Text());
    return 2;
  }
  // Needs the resolved target, because its back end is what interprets the three strings.
  auto options = parseCodegenOptions(*target, *codegen.Mode, *codegen.Passes, *codegen.Extensions);
  if (!options) {
    fmt::print(stderr, "ryn build: {}\n", options.error().Text());
    return 2;
  }
  if (*emit != "wasm" && *emit != "wat" && *emit != "asm") {
    fmt::print(stderr, "ryn build: unknown --emit {} (want wasm|wat|asm)\n", support::Quote(*emit));
    return 2;
  }
  bool many = units->size() > 1;
  // Text output defaults to standard output, where the listings of several programs would run
  // together. The wasm kind is exempt because it always goes to a file per program.
  if (many && *emit != "wasm" && (out->empty() || *out == "-")) {
    std::fputs(
        "ryn build: building multiple bins with --emit wat|asm needs -o <dir> (or pass a single "
        "bin)\n",
        stderr);
    return 2;
  }
  if (!asmMap->empty()) {
    if (*emit != "asm") {
      std::fputs("ryn build: --asm-map requires --emit asm\n", stderr);
      return 2;
    }
    // There is one map path, so each program would overwrite the map of the one before.
    if (many) {
      std::fputs("ryn build: --asm-map needs a single bin\n", stderr);
      return 2;
    }
  }
  // Filled by position, so the order must match the fields of BuildSettings.
  BuildSettings settings{*target, *emit, *asmMap, *options};
  bool failed = false;
  for (const programUnit& unit : *units) {
    // The call is made whatever failed before it, so one broken program doesn't keep the others
    // from being built.
    failed |= buildOne(unit.Name, unit.Entry, *packages, *out, many, settings, unit.Parsed) != 0;
  }
  return failed ? 1 : 0;
}

}  // namespace ryn::cmd
