#include "generator/wasm/wasm.h"

namespace ryn::generator::wasm {

CodegenResult Compile(transform::Context&) {
  return {{}, {}, {}, NotImplemented("the WebAssembly code generator")};
}

CodegenResult CompileWAT(transform::Context&) {
  return {{}, {}, {}, NotImplemented("the WebAssembly text generator")};
}

}  // namespace ryn::generator::wasm
