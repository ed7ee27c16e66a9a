// C functions declared without a body become function imports of the
// module, named after the first C include of the file that declares them
// (the system interface by its full version).
#include <fmt/format.h>

#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "transform/intern/format.h"

namespace ryn::generator::wasm {

namespace {

// The module of the system interface is named by its full version.
std::string moduleName(const std::string& library) {
  if (library.empty()) return "env";
  if (library == "wasi") return "wasi_snapshot_preview1";
  return library;
}

}  // namespace

support::Error collectCImports(const lir::Module& program, std::vector<CImport>& out) {
  const intern::Pool& pool = *program.Pool;
  for (const lir::CImport& c : program.Imports) {
    CImport imp{moduleName(c.Library), c.Name, {}};
    bool result = c.Result != 0;
    if (result && intern::BlockAddressed(pool, c.Result)) {
      imp.Type.Params.push_back(ValType::I32);  // the caller's result block
      result = false;
    }
    for (size_t i = 0; i < c.Params.size(); i++) {
      Index t = c.Params[i];
      auto v = lowerFromPool(pool, t);
      if (!v) {
        return support::Error::New(fmt::format("c.fn {}: param {}: no WebAssembly value for {}", c.Name,
                                               c.ParamNames[i], t == 0 ? "an unresolved type" : intern::Format(pool, t)));
      }
      imp.Type.Params.push_back(*v);
    }
    if (result) {
      auto v = lowerFromPool(pool, c.Result);
      if (!v) {
        return support::Error::New(
            fmt::format("c.fn {}: return: no WebAssembly value for {}", c.Name, intern::Format(pool, c.Result)));
      }
      imp.Type.Results.push_back(*v);
    }
    out.push_back(std::move(imp));
  }
  return {};
}

}  // namespace ryn::generator::wasm
