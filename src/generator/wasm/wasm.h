// The WebAssembly code generator: the binary module and its text form of the
// context's program, and the C libraries a program links.
#pragma once

#include <string>
#include <vector>

#include "generator/target.h"

namespace ryn::generator::wasm {

// The binary module of the context's LIR functions.
CodegenResult Compile(transform::Context& ctx);
// The same module as WebAssembly text.
CodegenResult CompileWAT(transform::Context& ctx);

// A clang that targets wasm32, or "".
std::string FindCC();
// Compiles C sources into one WebAssembly module at `outPath`.
support::Error CompileCModule(const std::string& cc, const std::vector<std::string>& sources,
                              const std::string& outPath);

}  // namespace ryn::generator::wasm
