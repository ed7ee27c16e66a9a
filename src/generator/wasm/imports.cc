// C functions declared without a body become function imports of the
// module, named after the first C include of the file that declares them.
#include <algorithm>

#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "transform/context.h"
#include "transform/intern/format.h"

namespace ryn::generator::wasm {

namespace {

Index typeOf(const transform::Context& ctx, const ast::Node* node) {
  auto it = ctx.NodeType.find(node->NodeID());
  return it == ctx.NodeType.end() ? 0 : it->second;
}

// The module of the system interface is named by its full version.
std::string moduleName(const std::vector<std::string>* includes) {
  if (includes == nullptr || includes->empty()) return "env";
  if (includes->front() == "wasi") return "wasi_snapshot_preview1";
  return includes->front();
}

}  // namespace

support::Error collectCImports(const transform::Context& ctx, std::vector<CImport>& out) {
  // The file of each C declaration: the first that declares it.
  absl::flat_hash_map<const ast::CFnDecl*, ast::File*> fileOf;
  for (ast::File* file : ctx.Files) {
    for (ast::Decl* d : file->Decls) {
      if (auto* c = ast::As<ast::CFnDecl>(d)) fileOf.try_emplace(c, file);
    }
  }
  for (const ast::CFnDecl* c : ctx.CFnDecls) {
    if (c->Body != nullptr) continue;  // lowered like any other function
    const std::vector<std::string>* includes = nullptr;
    if (auto f = fileOf.find(c); f != fileOf.end()) {
      if (auto it = ctx.FileIncludes.find(f->second); it != ctx.FileIncludes.end()) includes = &it->second;
    }
    // Calls of a file that includes "wasm" are core operations of the machine.
    if (includes != nullptr && std::find(includes->begin(), includes->end(), "wasm") != includes->end()) {
      continue;
    }
    CImport imp{moduleName(includes), c->Name, {}};
    Index ret = c->Return != nullptr ? typeOf(ctx, c->Return) : 0;
    bool result = ret != 0 && !intern::IsNoValue(ctx.Pool, ret);
    if (result && blockAddressed(ctx.Pool, ret)) {
      imp.Type.Params.push_back(ValType::I32);  // the caller's result block
      result = false;
    }
    for (const ast::Param* p : c->Params) {
      Index t = p->Type != nullptr ? typeOf(ctx, p->Type) : 0;
      auto v = lowerFromPool(ctx.Pool, t);
      if (!v) {
        return support::Error::New(fmt::format("c.fn {}: param {}: no WebAssembly value for {}", c->Name,
                                               p->Name, t == 0 ? "an unresolved type" : intern::Format(ctx.Pool, t)));
      }
      imp.Type.Params.push_back(*v);
    }
    if (result) {
      auto v = lowerFromPool(ctx.Pool, ret);
      if (!v) {
        return support::Error::New(fmt::format("c.fn {}: return: no WebAssembly value for {}", c->Name,
                                               intern::Format(ctx.Pool, ret)));
      }
      imp.Type.Results.push_back(*v);
    }
    out.push_back(std::move(imp));
  }
  return {};
}

}  // namespace ryn::generator::wasm
