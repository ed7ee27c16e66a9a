// The x86-64 back end as the commands reach it: an ELF object linked by the
// host's C compiler.
#include "generator/target.h"

#include "generator/x64/linkage.h"
#include "generator/x64/oracle.h"
#include "support/process.h"

namespace ryn::generator::x64 {

namespace {

std::shared_ptr<const transform::LayoutOracle> makeOracle() { return std::make_shared<Oracle>(); }

CodegenResult compileObject(const transform::lir::Module&, const CodegenOptions&) {
  return {{}, {}, {}, NotImplemented("the x86-64 code generator")};
}

CodegenResult compileTextMapped(const transform::lir::Module&, const CodegenOptions&) {
  return {{}, {}, {}, NotImplemented("the x86-64 listing")};
}

support::Error linkWithCSources(const std::string& cc, const std::string& object,
                                const std::vector<std::string>& sources,
                                const std::string& output) {
  return LinkWithCSources(cc, object, sources, output);
}

}  // namespace

constinit const Target kTarget{
    .Name = "x86-64-linux",
    .Prefix = "x64",
    .Native = true,
    .Oracle = makeOracle,
    .Compile = compileObject,
    .Listing = compileTextMapped,
    .ListingHasSourceMap = false,
    .Lowering = LoweringReport::EachMessage,
    .TestReportsLowering = true,
    .FindCC = FindCC,
    .NoCC = "no C compiler found (need cc, gcc, or clang to link)",
    .NoCCTest = "no C compiler found (need cc, gcc, or clang to link)",
    .Link = linkWithCSources,
    .RunPrefix = nullptr,
    .TestExecutable = "ryn-x64-test-*",
};

}  // namespace ryn::generator::x64
