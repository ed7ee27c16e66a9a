// The code generators as the commands reach them. Each call names the back
// end it stands for (wasm, x64, arm64); a back end that is not built yet
// answers with a "not implemented" error, so the commands' own logic (which
// failures become diagnostics, where outputs go) is complete either way.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/error.h"
#include "token/token.h"

namespace ryn::transform {
class Context;
}  // namespace ryn::transform

namespace ryn::driver {

// The x86-64 code-generation options: mode 0 debug, 1 release; the enabled
// optimisation passes and CPU extensions by name.
struct CodegenOptions {
  int Mode = 0;
  std::map<std::string, bool> Passes;
  std::map<std::string, bool> Extensions;
};

// One function a back end could not lower.
struct LowerFailure {
  std::string Func;  // the emitted name
  token::Span Span;  // the function's span (the AArch64 back end has none)
  std::string Message;
};

// One line of an assembly listing that carries a source span.
struct AsmSourceHit {
  int64_t Line = 0;
  int64_t Start = 0;
  int64_t End = 0;
  std::string File;  // left out of the JSON when empty
};

// What a back end produced: the bytes or text, or an error. A lowering error
// has its failures listed (and Err holds its text); any other error has none.
struct CodegenResult {
  std::string Output;
  std::vector<AsmSourceHit> Map;
  std::vector<LowerFailure> Failures;
  support::Error Err;

  bool ok() const { return !Err; }
  bool IsLoweringError() const { return Err && !Failures.empty(); }
};

// WebAssembly: the binary module and its text form of the context's entry.
CodegenResult WasmCompile(transform::Context& ctx);
CodegenResult WasmCompileWAT(transform::Context& ctx);
// A clang that targets wasm32, or "".
std::string FindWasmCC();
// Compiles C sources into one WebAssembly module at `outPath`.
support::Error CompileCModule(const std::string& cc, const std::vector<std::string>& sources,
                              const std::string& outPath);

// x86-64: the option parsers, the object, the listing, the C compiler and
// linking.
support::Result<int> X64ParseMode(const std::string& text);
support::Result<std::map<std::string, bool>> X64ParsePasses(int mode, const std::string& spec);
support::Result<std::map<std::string, bool>> X64ParseExtensions(const std::string& spec);
CodegenResult X64CompileObject(transform::Context& ctx, const CodegenOptions& options);
CodegenResult X64CompileTextMapped(transform::Context& ctx, const CodegenOptions& options);
std::string X64FindCC();
support::Error X64Link(const std::string& cc, const std::string& object,
                       const std::string& outPath);
support::Error X64LinkWithCSources(const std::string& cc, const std::string& object,
                                   const std::vector<std::string>& sources,
                                   const std::string& outPath);

// AArch64: the object, the listing with its source map, the cross compiler,
// linking and the emulator prefix.
CodegenResult Arm64Compile(transform::Context& ctx);
CodegenResult Arm64CompileTextMapped(transform::Context& ctx);
std::string Arm64FindCC();
support::Error Arm64Link(const std::string& cc, const std::string& object,
                         const std::string& outPath);
support::Error Arm64LinkWithCSources(const std::string& cc, const std::string& object,
                                     const std::vector<std::string>& sources,
                                     const std::string& outPath);
std::vector<std::string> Arm64RunPrefix();

}  // namespace ryn::driver
