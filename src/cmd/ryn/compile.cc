// Front-end runs and the helpers that carry one program from its entry path
// to the bytes a command writes or runs.
#include "cmd/ryn/compile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cmd/ryn/render.h"
#include "driver/system.h"
#include "support/fs.h"
#include "support/path.h"
#include "support/quote.h"

namespace ryn::cmd {

const support::Error& ErrCompilationReported() {
  static const support::Error err = support::Error::New("compilation reported errors");
  return err;
}

transform::Context* FrontendOutcome::Ctx() const {
  return Compiled ? Compiled->Ctx.get() : nullptr;
}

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

FrontendOutcome runFrontendWithPrep(const std::string& entry, const TargetTriple& target,
                                    bool emit, const std::string& packages,
                                    const driver::EntryHook& hook) {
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
  driver::CompileOutcome compiled = driver::CompileProgram(request);
  if (compiled.Err) {
    out.Err = compiled.Err;
    return out;
  }
  transform::Context& ctx = *compiled.Compiled->Ctx;
  if (auto src = ctx.Sources.find(ctx.Entry); src != ctx.Sources.end()) out.Src = src->second;
  out.ParseDiags = compiled.Compiled->ParseDiags;
  out.Diagnostics = compiled.Compiled->Diags;
  out.Compiled = std::move(compiled.Compiled);
  return out;
}

FrontendOutcome runFrontend(const std::string& entry, const TargetTriple& target, bool emit,
                            const std::string& packages) {
  return runFrontendWithPrep(entry, target, emit, packages, nullptr);
}

namespace {

// Renders the diagnostics of a finished front-end run; true when there were
// any (the caller then returns the sentinel).
bool reportDiagnostics(const std::string& entry, const FrontendOutcome& front) {
  Diags diags = driver::WithParseErrors(*front.Ctx(), front.ParseDiags, front.Diagnostics);
  if (diags.empty()) return false;
  renderDiagnostics(stderr, *front.Ctx(), entry, front.Src, diags);
  return true;
}

// One CannotLower diagnostic per message, with an empty span, for the
// x86-64 and AArch64 back ends whose failures carry no usable place.
support::Error reportLowering(const std::string& entry, const FrontendOutcome& front,
                              const std::vector<std::string>& messages) {
  Diags diags;
  for (const std::string& message : messages) {
    auto d = std::make_shared<transform::CannotLower>(token::Span{});
    d->Msg = message;
    diags.push_back(std::move(d));
  }
  renderDiagnostics(stderr, *front.Ctx(), entry, front.Src, diags);
  return ErrCompilationReported();
}

}  // namespace

Diags loweringDiagnostics(const driver::CodegenResult& result) {
  Diags out;
  if (!result.IsLoweringError()) return out;
  for (const driver::LowerFailure& failure : result.Failures) {
    auto d = std::make_shared<transform::CannotLower>(failure.Span);
    d->Msg = failure.Message;
    out.push_back(std::move(d));
  }
  return out;
}

support::Result<WasmProgram> compileFile(const std::string& entry, const TargetTriple& target,
                                         const std::string& packages) {
  FrontendOutcome front = runFrontend(entry, target, true, packages);
  if (front.Err) return front.Err;
  if (reportDiagnostics(entry, front)) return ErrCompilationReported();
  driver::CodegenResult module = driver::WasmCompile(*front.Ctx());
  if (module.ok()) {
    auto clibs = compileCLibs(*front.Ctx(), entry);
    if (!clibs) return clibs.error();
    return WasmProgram{std::move(module.Output), std::move(*clibs)};
  }
  Diags lowering = loweringDiagnostics(module);
  if (lowering.empty()) return support::Error::Wrap("wasm", module.Err);
  renderDiagnostics(stderr, *front.Ctx(), entry, front.Src, lowering);
  return ErrCompilationReported();
}

support::Result<std::string> compileNativeObject(const std::string& entry,
                                                 const TargetTriple& target,
                                                 const std::string& packages,
                                                 const driver::CodegenOptions& options) {
  FrontendOutcome front = runFrontend(entry, target, true, packages);
  if (front.Err) return front.Err;
  if (reportDiagnostics(entry, front)) return ErrCompilationReported();
  if (target.Name == "arm64-linux") {
    driver::CodegenResult object = driver::Arm64Compile(*front.Ctx());
    if (object.ok()) return std::move(object.Output);
    if (object.IsLoweringError()) {
      const driver::LowerFailure& first = object.Failures.front();
      return reportLowering(entry, front,
                            {fmt::format("arm64: cannot lower {}: {}", first.Func, first.Message)});
    }
    return support::Error::Wrap("arm64", object.Err);
  }
  if (target.Name == "x86-64-linux") {
    driver::CodegenResult object = driver::X64CompileObject(*front.Ctx(), options);
    if (object.ok()) return std::move(object.Output);
    if (object.IsLoweringError()) {
      std::vector<std::string> messages;
      for (const driver::LowerFailure& f : object.Failures) messages.push_back(f.Message);
      return reportLowering(entry, front, messages);
    }
    return support::Error::Wrap("x64", object.Err);
  }
  return support::Error::New("compileNativeObject: not a native target " +
                             support::Quote(target.Name));
}

support::Result<std::map<std::string, std::string>> compileCLibs(transform::Context& ctx,
                                                                 const std::string& entry) {
  std::map<std::string, std::string> modules;
  std::string dir = support::DirPath(entry);
  auto includes = ctx.FileIncludes.find(ctx.Entry);
  if (includes == ctx.FileIncludes.end()) return modules;
  std::optional<driver::TempDir> scratch;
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
    std::string cc = driver::FindWasmCC();
    if (cc.empty()) {
      return support::Error::New(support::BasePath(entry) + " links C library " +
                                 support::Quote(lib) + " but no wasm-capable clang is installed");
    }
    if (!scratch) {
      auto made = driver::TempDir::Make();
      if (!made) return made.error();
      scratch.emplace(std::move(*made));
    }
    auto out = scratch->CreateFile("ryn-clib-*.wasm");
    if (!out) return out.error();
    if (support::Error err = driver::CompileCModule(cc, {source}, *out)) {
      return support::Error::Wrap("link C library " + support::Quote(lib), err);
    }
    auto bytes = driver::ReadFile(*out);
    if (!bytes) return bytes.error();
    modules[lib == "wasi" ? "wasi_snapshot_preview1" : lib] = std::move(*bytes);
  }
  return modules;
}

support::Result<std::string> linkNativeTemp(const std::string& cc, const std::string& object,
                                            const std::string& pattern, LinkFunc link) {
  auto scratch = driver::TempDir::Make();
  if (!scratch) return support::Error::Wrap("create temp", scratch.error());
  auto out = scratch->CreateFile(pattern);
  if (!out) return support::Error::Wrap("create temp", out.error());
  if (support::Error err = link(cc, object, *out)) return support::Error::Wrap("link", err);
  if (::chmod(out->c_str(), 0755) != 0) {
    return support::Error::Wrap("chmod", support::Error::New(driver::ErrnoText(errno)));
  }
  return driver::ReadFile(*out);
}

support::Result<std::string> compileTestFile(const std::string& path, const TargetTriple& target,
                                             const std::string& packages,
                                             const driver::CodegenOptions& options,
                                             const driver::EntryHook& hook) {
  FrontendOutcome front = runFrontendWithPrep(path, target, true, packages, hook);
  if (front.Err) return front.Err;
  if (reportDiagnostics(path, front)) return ErrCompilationReported();
  if (target.Name == "arm64-linux") {
    driver::CodegenResult object = driver::Arm64Compile(*front.Ctx());
    if (!object.ok()) return support::Error::Wrap("arm64", object.Err);
    std::string cc = driver::Arm64FindCC();
    if (cc.empty()) {
      return support::Error::New(
          "no aarch64 C compiler found (need aarch64-linux-gnu-gcc or host cc on arm64)");
    }
    return linkNativeTemp(cc, object.Output, "ryn-arm64-test-*", driver::Arm64Link);
  }
  if (target.Name == "x86-64-linux") {
    driver::CodegenResult object = driver::X64CompileObject(*front.Ctx(), options);
    if (!object.ok()) {
      if (object.IsLoweringError()) {
        std::vector<std::string> messages;
        for (const driver::LowerFailure& f : object.Failures) messages.push_back(f.Message);
        return reportLowering(path, front, messages);
      }
      return support::Error::Wrap("x64", object.Err);
    }
    std::string cc = driver::X64FindCC();
    if (cc.empty()) return support::Error::New("no C compiler found (need cc, gcc, or clang to link)");
    return linkNativeTemp(cc, object.Output, "ryn-x64-test-*", driver::X64Link);
  }
  if (target.Name == "wasm") {
    driver::CodegenResult module = driver::WasmCompile(*front.Ctx());
    if (!module.ok()) return support::Error::Wrap("wasm", module.Err);
    if (!driver::Getenv("RYN_TRACE_WAT").empty()) {
      driver::CodegenResult text = driver::WasmCompileWAT(*front.Ctx());
      if (text.ok()) fmt::print(stderr, "{}\n", text.Output);
    }
    return std::move(module.Output);
  }
  return support::Error::New("code generation for target " + support::Quote(target.Name) +
                             " is not implemented yet");
}

}  // namespace ryn::cmd
