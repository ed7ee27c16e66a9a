// The x86-64 back end as the commands reach it: an ELF object linked by the
// host's C compiler.
#include "generator/target.h"

#include "generator/native/failure.h"
#include "generator/x64/link.h"
#include "generator/x64/module.h"
#include "generator/x64/oracle.h"
#include "support/process.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {

namespace {

std::shared_ptr<const transform::LayoutOracle> makeOracle() { return std::make_shared<Oracle>(); }

// Every function that cannot be lowered is one failure; the commands show
// each as a diagnostic at the function's own place.
CodegenResult compileObject(const transform::lir::Module& program, const CodegenOptions& options) {
  return native::CompileOnStack(kTarget.Prefix, program,
                                [&](const transform::lir::Module& m) { return CompileModule(m, options); });
}

CodegenResult compileTextMapped(const transform::lir::Module& program, const CodegenOptions& options) {
  return native::CompileOnStack(kTarget.Prefix, program,
                                [&](const transform::lir::Module& m) { return CompileModule(m, options, true); });
}

support::Error linkWithCSources(const std::string& cc, const std::string& object,
                                const std::vector<std::string>& sources,
                                const std::string& output) {
  return LinkWithCSources(cc, object, sources, output);
}

// A native back end has no cheaper check than compiling: the object is
// made and dropped.
CodegenResult checkLowering(const transform::lir::Module& program, const CodegenOptions& options) {
  CodegenResult result = compileObject(program, options);
  result.Output.clear();
  result.Map.clear();
  return result;
}

}  // namespace

constinit const Target kTarget{
    .Name = "x86-64-linux",
    .Prefix = "x64",
    .ParseOptions = ParseOptions,
    .Oracle = makeOracle,
    .LIRPasses = true,
    .Compile = compileObject,
    .Check = checkLowering,
    .Listing = compileTextMapped,
    .ListingHasSourceMap = false,
    .Lowering = LoweringReport::EachAtSpan,
    .TestReportsLowering = true,
    .FindCC = FindCC,
    .NoCC = "no C compiler found (need cc, gcc, or clang to link)",
    .NoCCTest = "no C compiler found (need cc, gcc, or clang to link)",
    .Link = linkWithCSources,
    .RunPrefix = nullptr,
    .TestExecutable = "ryn-x64-test-*",
};

}  // namespace ryn::generator::x64
