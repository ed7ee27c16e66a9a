// The x86-64 back end as the commands reach it: an ELF object linked by the
// host's C compiler.
#include "generator/target.h"

#include "generator/native/failure.h"
#include "generator/native/plan.h"
#include "generator/x64/link.h"
#include "generator/x64/oracle.h"
#include "generator/x64/isel.h"
#include "generator/x64/listing.h"
#include "generator/x64/machpass.h"
#include "support/process.h"
#include "support/stack.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {

namespace {

std::shared_ptr<const transform::LayoutOracle> makeOracle() { return std::make_shared<Oracle>(); }

// Selection runs once over what `main` reaches; every function it cannot
// lower is one failure at the function's own place, in source order. The
// machine passes the options switch on then rewrite the selected lists.
CodegenResult select(const transform::lir::Module& program, const CodegenOptions& options,
                     SelectedModule& selected) {
  CodegenResult result;
  if (program.Pool == nullptr) {
    result.Err = support::Error::New("x64: the module has no type pool");
    return result;
  }
  // A deeply nested function is selected on a stack sized for its depth.
  auto work = [&] {
    selected = SelectModule(program, options.Passes);
    if (!selected.Failures.empty()) return;
    ApplyMachinePasses(selected.Lowering, options.Passes, options.Extensions);
  };
  if (size_t stack = native::SelectionStack(program); stack == 0) {
    work();
  } else if (!support::RunOnFreshStack(work, stack)) {
    result.Err = support::Error::New("x64: no thread for a deeply nested function");
    return result;
  }
  if (!selected.Failures.empty()) return native::FailureResult(kTarget.Prefix, selected.Failures);
  return result;
}

CodegenResult compileObject(const transform::lir::Module& program, const CodegenOptions& options) {
  SelectedModule selected;
  CodegenResult result = select(program, options, selected);
  if (!result.ok()) return result;
  auto object = PackObject(&program, &selected.Lowering);
  if (!object) {
    result.Err = object.error();
    return result;
  }
  result.Output.assign(object->begin(), object->end());
  return result;
}

CodegenResult compileTextMapped(const transform::lir::Module& program, const CodegenOptions& options) {
  SelectedModule selected;
  CodegenResult result = select(program, options, selected);
  if (!result.ok()) return result;
  result.Output = FormatListing(selected.Lowering);
  return result;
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
