// The AArch64 back end as the commands reach it: an ELF object linked by the
// cross compiler and run under the user-mode emulator.
#include "generator/target.h"

#include "generator/arm64/link.h"
#include "generator/arm64/module.h"
#include "generator/arm64/oracle.h"
#include "generator/native/failure.h"
#include "transform/lir/module.h"

namespace ryn::generator::arm64 {

namespace {

std::shared_ptr<const transform::LayoutOracle> makeOracle() { return std::make_shared<Oracle>(); }

// Every function that cannot be lowered is one failure; the commands show
// each as a diagnostic at the function's own place.
CodegenResult generate(const transform::lir::Module& program, bool listing) {
  return native::CompileOnStack(kTarget.Prefix, program,
                                [&](const transform::lir::Module& m) { return CompileModule(m, listing); });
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
