// The AArch64 back end as the commands reach it: an ELF object linked by the
// cross compiler and run under the user-mode emulator.
#include "generator/target.h"

#include "generator/arm64/link.h"
#include "generator/arm64/module.h"
#include "generator/arm64/oracle.h"
#include "generator/native/failure.h"
#include "generator/native/plan.h"
#include "support/stack.h"
#include "transform/lir/module.h"

namespace ryn::generator::arm64 {

namespace {

std::shared_ptr<const transform::LayoutOracle> makeOracle() { return std::make_shared<Oracle>(); }

// Every function that cannot be lowered is one failure; the commands show
// each as a diagnostic at the function's own place.
CodegenResult generate(const transform::lir::Module& program, bool listing) {
  CodegenResult result;
  CompiledModule compiled;
  // A deeply nested function is compiled on a stack sized for its depth.
  auto work = [&] { compiled = CompileModule(program, listing); };
  if (size_t stack = native::SelectionStack(program); stack == 0) {
    work();
  } else if (!support::RunOnFreshStack(work, stack)) {
    result.Err = support::Error::New("arm64: no thread for a deeply nested function");
    return result;
  }
  if (!compiled.Failures.empty()) return native::FailureResult(kTarget.Prefix, compiled.Failures);
  result.Output = std::move(compiled.Object);
  result.Map = std::move(compiled.Map);
  return result;
}

CodegenResult compile(const transform::lir::Module& program, const CodegenOptions&) {
  return generate(program, false);
}

CodegenResult compileTextMapped(const transform::lir::Module& program, const CodegenOptions&) {
  return generate(program, true);
}

// A native back end has no cheaper check than compiling: the object is
// made and dropped.
CodegenResult checkLowering(const transform::lir::Module& program, const CodegenOptions& options) {
  CodegenResult result = compile(program, options);
  result.Output.clear();
  result.Map.clear();
  return result;
}

}  // namespace

constinit const Target kTarget{
    .Name = "arm64-linux",
    .Prefix = "arm64",
    .ParseOptions = ParseOptions,
    .Oracle = makeOracle,
    .Compile = compile,
    .Check = checkLowering,
    .Listing = compileTextMapped,
    .ListingHasSourceMap = true,
    .Lowering = LoweringReport::EachAtSpan,
    .TestReportsLowering = false,
    .FindCC = FindCC,
    .NoCC = "no aarch64 C compiler found (need aarch64-linux-gnu-gcc)",
    .NoCCTest = "no aarch64 C compiler found (need aarch64-linux-gnu-gcc or host cc on arm64)",
    .Link = LinkWithCSources,
    .RunPrefix = RunPrefix,
    .TestExecutable = "ryn-arm64-test-*",
};

}  // namespace ryn::generator::arm64
