// The WebAssembly back end as the commands reach it: a module run in
// process, so there is nothing to link.
#include "generator/target.h"

#include "generator/wasm/oracle.h"
#include "generator/wasm/wasm.h"

namespace ryn::generator::wasm {

namespace {

std::shared_ptr<const transform::LayoutOracle> makeOracle() { return std::make_shared<Oracle>(); }

CodegenResult compile(const transform::lir::Module& program, const CodegenOptions&) { return Compile(program); }

CodegenResult listing(const transform::lir::Module& program, const CodegenOptions&) { return CompileWAT(program); }

}  // namespace

constinit const Target kTarget{
    .Name = "wasm",
    .Prefix = "wasm",
    .Native = false,
    .Oracle = makeOracle,
    .Compile = compile,
    .Listing = listing,
    .ListingHasSourceMap = false,
    .Lowering = LoweringReport::EachAtSpan,
    .TestReportsLowering = false,
    .FindCC = FindWasmCC,
    .NoCC = {},
    .NoCCTest = {},
    .Link = nullptr,
    .RunPrefix = nullptr,
    .TestExecutable = {},
};

}  // namespace ryn::generator::wasm
