#include "driver/compile.h"

#include <utility>

#include "driver/search.h"
#include "driver/system.h"
#include "driver/target.h"
#include "pipeline/phases.h"
#include "support/fatal.h"
#include "support/heap.h"
#include "support/large.h"
#include "support/path.h"
#include "transform/solver/walk_order.h"

namespace ryn::driver {

namespace {

// Adds every package directory below `dir` to the table; "" adds nothing.
support::Error AddPackageDir(Packages& out, const std::string& dir, const char* what) {
  if (dir.empty()) return {};
  auto entries = ReadDir(dir);
  if (!entries) return support::Error::Wrap(std::string(what) + " " + dir, entries.error());
  for (const DirEntry& e : *entries) {
    if (!e.IsDir) continue;
    std::string full = support::JoinPath(dir, e.Name);
    out.Table->Add(e.Name, support::DirFS(full));
  }
  return {};
}

}  // namespace

support::Result<Packages> LoadPackagesAt(const std::string& stdlibDir,
                                         const std::string& packagesDir) {
  Packages out{std::make_shared<install::Map>()};
  if (auto err = AddPackageDir(out, packagesDir, "read packages dir")) return err;
  if (auto err = AddPackageDir(out, stdlibDir, "read stdlib dir")) return err;
  return out;
}

support::Result<Packages> LoadPackages(const std::string& override_) {
  std::string stdlib = ResolveStdlibDir(override_);
  if (stdlib.empty()) return support::Error::New("no @core package found; set RYN_STDLIB_PATH");
  return LoadPackagesAt(stdlib, ResolvePackagesDir());
}

CompileOutcome CompileProgram(const CompileRequest& request) {
  auto src = request.FS->ReadFile(request.EntryPath);
  if (!src) return {nullptr, support::Error::Wrap("read " + request.EntryPath, src.error())};

  auto result = std::make_unique<Result>();
  parser::ParseResult parsed;
  if (request.Parsed != nullptr && request.Parsed->Arena != nullptr &&
      request.Parsed->Src == *src) {
    // Taken whole, so that its copy of the source goes now: assigning an
    // empty entry over it would keep the text's room until the process ends.
    ParsedEntry taken = std::exchange(*request.Parsed, ParsedEntry{});
    result->Arena = std::move(taken.Arena);
    parsed = std::move(taken.Parsed);
  } else {
    result->Arena = std::make_unique<ast::Arena>();
    parsed = parser::Parse(*result->Arena, *src);
  }
  for (const EntryHook& hook : request.Hooks) {
    if (hook) hook(*result->Arena, parsed.File);
  }

  result->Ctx = transform::NewContext(parsed.File, request.FS);
  transform::Context& ctx = *result->Ctx;
  ctx.FilePaths[parsed.File] = request.EntryPath;
  ctx.Sources[parsed.File] = std::move(*src);
  for (const parser::Diagnostic& d : parsed.Diagnostics) {
    auto diag = std::make_shared<transform::ParseError>(d.Span);
    diag->Detail = d.Message;
    diag->setDiagFile(parsed.File);
    ctx.Diag(diag);
  }
  ctx.DroppedDiagnostics += parsed.DroppedDiagnostics;
  ctx.Target = transform::TargetInfo{request.OS, request.Arch};
  ctx.Sizer = BackendForArch(request.Arch).Oracle();
  ctx.EntryKind = request.Kind;
  ctx.ExtraFiles = request.ExtraFiles;

  auto packages = LoadPackages(request.PackagesOverride);
  if (!packages) return {nullptr, packages.error()};
  ctx.Stdlib = packages->Table;

  support::Error err;
  bool analysesReleased = false;
  for (const pipeline::Phase& phase : request.Emit ? pipeline::Emit() : pipeline::All()) {
    support::AdviseLargePages();
    // Each pass adds its tables to those of the passes before it, and the
    // peak comes inside a pass: the room the earlier ones left unused goes
    // first.
    support::ReleaseUnusedLargePages();
    if (support::Error passErr = phase.Pass->Run(ctx)) {
      err = support::Error::Wrap(phase.Name, passErr);
      break;
    }
    // Once the solver has written its answers back, only its walk orders
    // are read again, and no pass looks up the scopes resolve recorded.
    if (ctx.SolverHandle != nullptr && !analysesReleased) {
      transform::solver::KeepOnlyWalkOrders(ctx);
      ctx.Symbols.Scopes = {};
      ctx.Symbols.ScopeAt = {};
      ctx.Symbols.CastScopeAt = {};
      analysesReleased = true;
    }
  }
  // Lowering was the last reader of the walk orders: the code generator
  // works from the LIR, and its lists no longer share the peak with them.
  ctx.SolverHandle.reset();
  support::AdviseLargePages();  // for the code generator that follows
  support::ReleaseUnusedLargePages();
#ifdef RYN_FILELESS_DIAG_FATAL
  // Every stage raises its diagnostics at a node or in a file; one without a
  // file would be placed at "" 1:1 and could be merged away unseen.
  if (ctx.Files.size() > 1) {
    for (const auto& d : ctx.Diagnostics) {
      if (d->DiagFile() == nullptr) {
        support::Fatal("driver", std::string("a diagnostic without a file: ") + std::string(d->Op()));
      }
    }
  }
#endif
  result->ParseDiags = std::move(parsed.Diagnostics);
  result->DroppedDiagnostics = ctx.DroppedDiagnostics;
  result->SolverSteps = ctx.SolverSteps;
  result->Diags = ctx.Diagnostics;
  return {std::move(result), err};
}

const ast::File* FileAtPath(const transform::Context& ctx, const std::string& path) {
  for (const ast::File* file : ctx.Files) {
    auto it = ctx.FilePaths.find(const_cast<ast::File*>(file));
    if (it != ctx.FilePaths.end() && it->second == path) return file;
  }
  return ctx.Entry;
}

}  // namespace ryn::driver
