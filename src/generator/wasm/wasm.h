// The WebAssembly code generator: the binary module and its text form of the
// lowered program, and the C libraries a program links.
#pragma once

#include <string>
#include <vector>

#include "generator/target.h"
#include "generator/wasm/tree.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"

namespace ryn::generator::wasm {

// The binary module of a lowered program.
CodegenResult Compile(const transform::lir::Module& program);
// The same module as WebAssembly text.
CodegenResult CompileWAT(const transform::lir::Module& program);

// A function the module imports: a C function declared without a body.
struct CImport {
  std::string Module;
  std::string Name;  // its C name, which calls name as their target
  FuncType Type;
};

// The module tree of a program, or a lowering error listing the functions
// that could not be lowered and are reachable.
struct Generated {
  Tree Module;
  std::vector<LowerFailure> Failures;
  support::Error Err;  // a C import without a WebAssembly value
};
// A check needs only the failures: it leaves out the work that cannot add
// one (lowering callers of stack-checked functions again), so its module is
// not one to encode.
enum class Purpose : uint8_t { Emit, Check };
Generated Generate(const transform::lir::Module& program, Purpose purpose = Purpose::Emit);

// The names tried for locals, to give each local a name of its own, since
// the process started (summed over threads): the measure of that work,
// which must grow with the locals, not faster, however many share a name.
uint64_t LocalNameProbes();

// What Compile reports when it fails, without the module's bytes (`check`
// needs only its failures); the result holds no output.
CodegenResult CheckLowering(const transform::lir::Module& program);

// The binary or text form of a generated module, or its lowering error.
CodegenResult Finish(Generated generated, bool text);

// The C compiler for C libraries: "clang" on the search path, else the
// clang of the newest LLVM installed under /usr/lib; "" when there is none.
// Whether it can target wasm32 shows only when it compiles.
std::string FindWasmCC();
// The newest of "/usr/lib/llvm-N/bin/clang" paths by version; "" for none.
std::string NewestVersionedClang(std::vector<std::string> candidates);
// Compiles C sources into one WebAssembly module at `outPath`.
support::Error CompileCModule(const std::string& cc, const std::vector<std::string>& sources,
                              const std::string& outPath);

}  // namespace ryn::generator::wasm
