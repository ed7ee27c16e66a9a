// The WebAssembly back end as the commands reach it: a module run in
// process, so there is nothing to link.
#include "generator/target.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "generator/wasm/oracle.h"
#include "generator/wasm/wasm.h"
#include "support/process.h"
#include "support/quote.h"

namespace ryn::generator::wasm {

namespace {

// Each call makes a fresh oracle, and the shared pointer keeps it alive for as long as a holder
// needs it.
std::shared_ptr<const transform::LayoutOracle> makeOracle() { return std::make_shared<Oracle>(); }

CodegenResult compile(const transform::lir::Module& program, const CodegenOptions&) { return Compile(program); }

CodegenResult check(const transform::lir::Module& program, const CodegenOptions&) { return CheckLowering(program); }

CodegenResult listing(const transform::lir::Module& program, const CodegenOptions&) { return CompileWAT(program); }

// Each library becomes a module of its own, loaded beside the program under
// its name; the WASI library stands in for the system interface itself.
support::Result<std::map<std::string, std::string>> compileCLibraries(const std::vector<CLibrary>& libraries,
                                                                      std::string_view program) {
  // The result holds module bytes by library name, so a caller needs nothing from the scratch
  // directory after this returns. With no libraries the loop is skipped: no compiler is looked up
  // and the map comes back empty.
  std::map<std::string, std::string> modules;
  std::optional<support::TempDir> scratch;
  for (const CLibrary& lib : libraries) {
    std::string cc = FindWasmCC();
    if (cc.empty()) {
      return support::Error::New(std::string(program) + " links C library " + support::Quote(lib.Name) +
                                 " but no wasm-capable clang is installed");
    }
    // The scratch directory is made on the first library and shared by the later ones, so its
    // lifetime covers the whole loop.
    if (!scratch) {
      auto made = support::TempDir::Make();
      if (!made) return made.error();
      scratch.emplace(std::move(*made));
    }
    auto out = scratch->CreateFile("ryn-clib-*.wasm");
    if (!out) return out.error();
    if (support::Error err = CompileCModule(cc, {lib.Source}, *out)) {
      return support::Error::Wrap("link C library " + support::Quote(lib.Name), err);
    }
    std::ifstream in(*out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly and leave its state alone. A file that could
    // not be opened has the fail bit set without the end-of-file bit, and that is what ends up
    // here.
    if (!in.good() && !in.eof()) return support::Error::New("read " + *out + ": cannot read the module");
    // "wasi" is stored under the module name that WASI preview 1 imports use, so those imports
    // resolve to this library. Two libraries with one name share a key, and the later one replaces
    // the earlier.
    modules[lib.Name == "wasi" ? "wasi_snapshot_preview1" : lib.Name] = std::move(bytes);
  }
  return modules;
}

}  // namespace

// Constant initialization fills this table before any dynamic initializer runs, so other static
// objects may read it. The entries are plain function pointers, which is why the wrappers above
// match the table's signatures even where they ignore the options.
constinit const Target kTarget{
    .Name = "wasm",
    .Prefix = "wasm",
    .ParseOptions = ParseOptions,
    .Oracle = makeOracle,
    .Compile = compile,
    .Check = check,
    .Listing = listing,
    .ListingHasSourceMap = false,
    .TraceListing = "RYN_TRACE_WAT",
    .CompileCLibraries = compileCLibraries,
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
