// One code generator as the commands and the driver reach it: its layout
// oracle, what it produces, and how its output becomes a program that runs.
// Every back end defines one Target in generator/<target>/target.cc; the
// driver's target table names them, so no command branches on a target name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "generator/options.h"
#include "support/error.h"
#include "token/token.h"

namespace ryn::transform {
class LayoutOracle;
}  // namespace ryn::transform
namespace ryn::transform::lir {
struct Module;
}  // namespace ryn::transform::lir

namespace ryn::generator {

// One function a back end could not lower.
struct LowerFailure {
  std::string Func;  // the emitted name
  token::Span Span;  // the function's own span; empty when the back end has none
  std::string Message;
  int32_t File = -1;  // the span's file, an index into the program's files; -1 when unknown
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

// How a command shows the failures of a lowering error.
enum class LoweringReport : uint8_t {
  EachAtSpan,    // one diagnostic per failure, at the function's span
  EachMessage,   // one diagnostic per failure message, without a place
};

// A C library the program includes: its name and the C file beside the entry.
struct CLibrary {
  std::string Name;
  std::string Source;
};

struct Target {
  std::string_view Name;    // the target name of --target
  std::string_view Prefix;  // in front of the back end's errors ("wasm: …")

  // The values of --mode, --passes and --extensions.
  support::Result<CodegenOptions> (*ParseOptions)(std::string_view mode, std::string_view passes,
                                                  std::string_view extensions) = nullptr;
  std::shared_ptr<const transform::LayoutOracle> (*Oracle)() = nullptr;
  // The LIR pass table runs with the options' passes before Compile.
  bool LIRPasses = false;
  // The module or object bytes of a lowered program.
  CodegenResult (*Compile)(const transform::lir::Module& program, const CodegenOptions& options) = nullptr;
  // What Compile reports when it fails, for `check`: its failures without
  // the bytes, which it may leave out the work of.
  CodegenResult (*Check)(const transform::lir::Module& program, const CodegenOptions& options) = nullptr;
  // The text form: WebAssembly text or an assembly listing.
  CodegenResult (*Listing)(const transform::lir::Module& program, const CodegenOptions& options) = nullptr;
  bool ListingHasSourceMap = false;
  // The environment variable that makes `test` print each program's listing
  // on standard error; "" for none.
  std::string_view TraceListing = {};
  // The program's C libraries compiled for the target, by the name the
  // program loads each under, with the compiler FindCC gives; `program`
  // names the program in the failure when there is no compiler. Null when
  // the target links their sources into the executable instead.
  support::Result<std::map<std::string, std::string>> (*CompileCLibraries)(
      const std::vector<CLibrary>& libraries, std::string_view program) = nullptr;

  LoweringReport Lowering = LoweringReport::EachAtSpan;
  bool TestReportsLowering = false;  // `test` shows lowering failures as diagnostics

  // Native targets: the C compiler that links, "" when none is installed, and
  // what the commands print then; the link itself; the command that runs
  // the executable (empty: run it directly); the test executable's name.
  std::string (*FindCC)() = nullptr;
  std::string_view NoCC;      // build and run
  std::string_view NoCCTest;  // test
  support::Error (*Link)(const std::string& cc, const std::string& object,
                         const std::vector<std::string>& cSources,
                         const std::string& outPath) = nullptr;
  std::vector<std::string> (*RunPrefix)() = nullptr;
  std::string_view TestExecutable;
};

// The error of a piece of a back end that is not built yet.
inline support::Error NotImplemented(std::string_view what) {
  return support::Error::New(std::string(what) + " is not implemented yet");
}

// The back ends, each defined in its folder's target.cc.
namespace wasm {
extern const Target kTarget;
}
namespace x64 {
extern const Target kTarget;
}
namespace arm64 {
extern const Target kTarget;
}

}  // namespace ryn::generator
