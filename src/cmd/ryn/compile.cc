// Front-end runs and the helpers that carry one program from its entry path
// to the bytes a command writes or runs.
#include "cmd/ryn/compile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "cmd/ryn/render.h"
#include "driver/system.h"
#include "support/fatal.h"
#include "support/fs.h"
#include "support/path.h"
#include "support/quote.h"
#include "transform/context.h"
#include "transform/lir/module.h"
#include "transform/lir/passes/passes.h"

namespace ryn::cmd {

const support::Error& ErrCompilationReported() {
  static const support::Error err = support::Error::New("compilation reported errors");
  return err;
}

transform::Context* FrontendOutcome::Ctx() const {
  return Compiled ? Compiled->Ctx.get() : nullptr;
}

const transform::lir::Module& FrontendOutcome::Program() const {
  static const transform::lir::Module none;
  transform::Context* ctx = Ctx();
  return ctx != nullptr && ctx->Program ? *ctx->Program : none;
}

namespace {

// Never destroyed, so what it holds stays reachable until the process ends.
std::unique_ptr<driver::Result>& keptCompilation() {
  static auto* kept = new std::unique_ptr<driver::Result>();
  return *kept;
}

}  // namespace

KeptUntilExit::~KeptUntilExit() {
  if (front_.Compiled) keptCompilation() = std::move(front_.Compiled);
}

void freeKeptCompilation() { keptCompilation().reset(); }

CompileRoot resolveCompileRoot(const std::string& absEntry) {
  std::string dir = support::DirPath(absEntry);
  for (;;) {
    if (driver::Exists(support::JoinPath(dir, "package.rynpac"))) {
      if (auto rel = support::RelPath(dir, absEntry)) return {dir, *rel};
    }
    std::string parent = support::DirPath(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return {support::DirPath(absEntry), support::BasePath(absEntry)};
}

namespace {

// Whether the entry file declares a top-level function named `main`.
bool declaresMain(const transform::Context& ctx) {
  if (ctx.Entry == nullptr) return false;
  for (ast::Decl* d : ctx.Entry->Decls) {
    auto* decl = ast::As<ast::ValueDecl>(d);
    if (decl == nullptr || decl->Name != "main") continue;
    auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
    if (arrow != nullptr && arrow->Receiver == nullptr) return true;
  }
  return false;
}

}  // namespace

FrontendOutcome runFrontendWithPrep(const std::string& entry, const TargetTriple& target,
                                    bool emit, const std::string& packages,
                                    const driver::EntryHook& hook, const ParsedEntry& parsed) {
  freeKeptCompilation();
  FrontendOutcome out;
  auto abs = support::AbsPath(entry);
  if (!abs) {
    out.Err = support::Error::Wrap("resolve " + entry, abs.error());
    return out;
  }
  CompileRoot root = resolveCompileRoot(*abs);
  driver::CompileRequest request;
  request.FS = support::DirFS(root.Root);
  request.EntryPath = root.Entry;
  request.Kind = transform::EntryKind::EntryProgram;
  request.Emit = emit;
  request.OS = target.OS;
  request.Arch = target.Arch;
  request.PackagesOverride = packages;
  if (hook) request.Hooks.push_back(hook);
  request.Parsed = parsed;
  driver::CompileOutcome compiled = driver::CompileProgram(request);
  if (compiled.Err) {
    out.Err = compiled.Err;
    return out;
  }
  transform::Context& ctx = *compiled.Compiled->Ctx;
  if (auto src = ctx.Sources.find(ctx.Entry); src != ctx.Sources.end()) out.Src = src->second;
  out.ParseDiags = compiled.Compiled->ParseDiags;
  out.DroppedDiagnostics = compiled.Compiled->DroppedDiagnostics;
  out.Diagnostics = compiled.Compiled->Diags;
  // A program starts at its `main`: one that has none is refused here, for
  // every command that builds, runs or checks it and on every target alike,
  // once nothing else is wrong with it.
  if (emit && out.ParseDiags.empty() && out.Diagnostics.empty() && !declaresMain(ctx)) {
    auto missing = std::make_shared<transform::MissingMain>(token::Span{});
    missing->setDiagFile(ctx.Entry);
    out.Diagnostics.push_back(std::move(missing));
  }
  out.Compiled = std::move(compiled.Compiled);
  return out;
}

FrontendOutcome runFrontend(const std::string& entry, const TargetTriple& target, bool emit,
                            const std::string& packages, const ParsedEntry& parsed) {
  return runFrontendWithPrep(entry, target, emit, packages, nullptr, parsed);
}

namespace {

// Renders the diagnostics of a finished front-end run; true when there were
// any (the caller then returns the sentinel).
bool reportDiagnostics(const std::string& entry, const FrontendOutcome& front) {
  Diags diags = driver::WithParseErrors(*front.Ctx(), front.ParseDiags, front.Diagnostics);
  if (diags.empty()) return false;
  renderDiagnostics(stderr, *front.Ctx(), entry, front.Src, diags, front.DroppedDiagnostics);
  return true;
}

}  // namespace

Diags loweringDiagnostics(const generator::Target& backend, const generator::CodegenResult& result,
                          const transform::Context& ctx) {
  Diags out;
  if (!result.IsLoweringError()) return out;
  // The program's files are the compilation's, in order.
  auto fileAt = [&](int32_t file) {
    return file >= 0 && static_cast<size_t>(file) < ctx.Files.size() ? ctx.Files[static_cast<size_t>(file)] : nullptr;
  };
  auto add = [&](token::Span span, std::string message, ast::File* file) {
    auto d = std::make_shared<transform::CannotLower>(span);
    d->Msg = std::move(message);
    // A failure is shown in the failing function's own file, not the entry's.
    if (file != nullptr) d->setDiagFile(file);
    out.push_back(std::move(d));
  };
  switch (backend.Lowering) {
    case generator::LoweringReport::EachAtSpan:
      for (const generator::LowerFailure& f : result.Failures) add(f.Span, f.Message, fileAt(f.File));
      break;
    case generator::LoweringReport::EachMessage:
      for (const generator::LowerFailure& f : result.Failures) add({}, f.Message, nullptr);
      break;
  }
  return out;
}

namespace {

// The LIR passes to run before the back end: the options' passes for a
// target that takes them, when one of them is on. RYN_TEST_LIR_PASSES, which
// only tests set, runs the table before any target with the passes its
// value names on top of the release set (empty: the release set), and
// copies the program even when no pass is on, so a test sees that the
// copies build the same module.
std::optional<generator::PassSet> lirPassesFor(const generator::Target& backend,
                                               const generator::CodegenOptions& options) {
  if (const char* hook = std::getenv("RYN_TEST_LIR_PASSES")) {
    auto passes = generator::ParsePasses(generator::kRelease, hook);
    if (!passes) support::Fatal("RYN_TEST_LIR_PASSES", passes.error().Message());
    return *passes;
  }
  if (!backend.LIRPasses || !transform::lir::passes::AnyEnabled(options.Passes)) {
    return std::nullopt;
  }
  return options.Passes;
}

}  // namespace

const transform::lir::Module& programFor(const FrontendOutcome& front, const generator::Target& backend,
                                         const generator::CodegenOptions& options,
                                         std::unique_ptr<transform::lir::passes::Optimised>& holder,
                                         bool lastUse) {
  const transform::lir::Module& program = front.Program();
  auto enabled = lirPassesFor(backend, options);
  if (!enabled || program.Pool == nullptr) return program;
  // The test hook's point is to build from copies.
  namespace passes = transform::lir::passes;
  transform::Context& ctx = *front.Ctx();
  if (lastUse && std::getenv("RYN_TEST_LIR_PASSES") == nullptr) {
    holder = passes::Run(std::move(*ctx.Program), ctx.Pool, *enabled, passes::Table(), passes::ProgramTable());
  } else {
    holder = passes::Run(program, ctx.Pool, *enabled, passes::Table(), passes::ProgramTable());
  }
  return holder->Program;
}

namespace {

// The back end's bytes for a finished front-end run; a lowering error is
// rendered as diagnostics when `report`, any other error is wrapped in the
// back end's prefix. `lastUse` as for programFor.
support::Result<std::string> generate(const std::string& entry, const FrontendOutcome& front,
                                      const TargetTriple& target,
                                      const generator::CodegenOptions& options, bool report, bool lastUse) {
  const generator::Target& backend = *target.Backend;
  std::unique_ptr<transform::lir::passes::Optimised> optimised;
  generator::CodegenResult result =
      backend.Compile(programFor(front, backend, options, optimised, lastUse), options);
  if (result.ok()) return std::move(result.Output);
  if (report) {
    Diags lowering = loweringDiagnostics(backend, result, *front.Ctx());
    if (!lowering.empty()) {
      renderDiagnostics(stderr, *front.Ctx(), entry, front.Src, lowering);
      return ErrCompilationReported();
    }
  }
  return support::Error::Wrap(std::string(backend.Prefix), result.Err);
}

}  // namespace

support::Result<CompiledProgram> compileFile(const std::string& entry, const TargetTriple& target,
                                             const std::string& packages,
                                             const generator::CodegenOptions& options,
                                             const ParsedEntry& parsed) {
  FrontendOutcome front = runFrontend(entry, target, true, packages, parsed);
  KeptUntilExit keep(front);
  if (front.Err) return front.Err;
  if (reportDiagnostics(entry, front)) return ErrCompilationReported();
  // Once built, the program's LIR is not read again: the passes may rewrite
  // it in place.
  auto bytes = generate(entry, front, target, options, true, true);
  if (!bytes) return bytes.error();
  auto clibs = compileCLibs(*front.Ctx(), entry, *target.Backend);
  if (!clibs) return clibs.error();
  return CompiledProgram{{std::move(*bytes), std::move(*clibs)}, programInputs(*front.Ctx(), entry)};
}

std::vector<std::string> programInputs(const transform::Context& ctx, const std::string& entry) {
  std::vector<std::string> inputs;
  auto abs = support::AbsPath(entry);
  if (!abs) return inputs;
  CompileRoot root = resolveCompileRoot(*abs);
  inputs.push_back(*abs);
  inputs.push_back(support::JoinPath(root.Root, "package.rynpac"));
  for (ast::File* file : ctx.Files) {
    if (ctx.FilePackage.contains(file)) continue;
    auto path = ctx.FilePaths.find(file);
    if (path != ctx.FilePaths.end()) inputs.push_back(support::JoinPath(root.Root, path->second));
  }
  if (auto includes = ctx.FileIncludes.find(ctx.Entry); includes != ctx.FileIncludes.end()) {
    for (const std::string& lib : includes->second) {
      inputs.push_back(support::JoinPath(support::DirPath(*abs), lib + ".c"));
    }
  }
  return inputs;
}

std::optional<std::string> overwrittenInput(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat out;
  if (::stat(output.c_str(), &out) != 0) return std::nullopt;
  for (const std::string& input : inputs) {
    struct stat in;
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return input;
  }
  return std::nullopt;
}

support::Result<std::map<std::string, std::string>> compileCLibs(transform::Context& ctx,
                                                                 const std::string& entry,
                                                                 const generator::Target& backend) {
  if (backend.CompileCLibraries == nullptr && backend.Link == nullptr) return std::map<std::string, std::string>{};
  std::vector<generator::CLibrary> libraries;
  std::string dir = support::DirPath(entry);
  auto includes = ctx.FileIncludes.find(ctx.Entry);
  if (includes == ctx.FileIncludes.end()) return std::map<std::string, std::string>{};
  for (const std::string& lib : includes->second) {
    // The name comes from source text and ends up on a compiler's command
    // line: only a plain name beside the entry is looked for, never a path
    // or something the compiler would read as an option.
    if (lib.empty() || lib.front() == '-' || lib.front() == '.' ||
        lib.find('/') != std::string::npos) {
      continue;
    }
    std::string source = support::JoinPath(dir, lib + ".c");
    if (!driver::Exists(source)) continue;
    if (auto abs = support::AbsPath(source)) source = *abs;
    libraries.push_back({lib, std::move(source)});
  }
  if (libraries.empty()) return std::map<std::string, std::string>{};
  if (backend.CompileCLibraries == nullptr) {
    // A native target links the sources into the executable.
    std::map<std::string, std::string> sources;
    for (generator::CLibrary& lib : libraries) sources.emplace(lib.Name, std::move(lib.Source));
    return sources;
  }
  return backend.CompileCLibraries(libraries, support::BasePath(entry));
}

support::Result<std::string> compileTestFile(const std::string& path, const TargetTriple& target,
                                             const std::string& packages,
                                             const generator::CodegenOptions& options,
                                             const driver::EntryHook& hook) {
  FrontendOutcome front = runFrontendWithPrep(path, target, true, packages, hook);
  if (front.Err) return front.Err;
  if (reportDiagnostics(path, front)) return ErrCompilationReported();
  const generator::Target& backend = *target.Backend;
  auto program = generate(path, front, target, options, backend.TestReportsLowering, false);
  if (!program) return program.error();
  if (!backend.TraceListing.empty() && !driver::Getenv(std::string(backend.TraceListing).c_str()).empty()) {
    std::unique_ptr<transform::lir::passes::Optimised> optimised;
    generator::CodegenResult text = backend.Listing(programFor(front, backend, options, optimised), options);
    if (text.ok()) fmt::print(stderr, "{}\n", text.Output);
  }
  return driver::TestProgram(backend, std::move(*program));
}

}  // namespace ryn::cmd
