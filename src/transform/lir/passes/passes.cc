#include "transform/lir/passes/passes.h"

#include <algorithm>

#include "support/fatal.h"

namespace ryn::transform::lir::passes {

namespace {

bool isOn(const std::map<std::string, bool>& enabled, std::string_view name) {
  auto it = enabled.find(std::string(name));
  return it != enabled.end() && it->second;
}

}  // namespace

std::span<const Pass> Table() { return {}; }

bool AnyEnabled(const std::map<std::string, bool>& enabled, std::span<const Pass> table) {
  return std::any_of(table.begin(), table.end(), [&](const Pass& p) { return isOn(enabled, p.Name); });
}

std::unique_ptr<Optimised> Run(const Module& program, intern::Pool& pool,
                               const std::map<std::string, bool>& enabled,
                               std::span<const Pass> table) {
  auto out = std::make_unique<Optimised>();
  out->Program = program;
  for (Function& f : out->Program.Functions) {
    if (f.Body == nullptr) continue;
    f.Body = &out->Bodies.emplace_back(CloneFn(out->Nodes, *f.Body));
  }
  for (const Pass& pass : table) {
    if (!isOn(enabled, pass.Name)) continue;
    for (Fn& fn : out->Bodies) {
      pass.Run(pool, out->Nodes, fn);
      if (fn.Body == nullptr) support::Fatal("lir passes", std::string(pass.Name) + " left " + fn.Name + " without a body");
    }
    if (std::find(out->Applied.begin(), out->Applied.end(), pass.Name) == out->Applied.end()) {
      out->Applied.push_back(pass.Name);
    }
  }
  return out;
}

}  // namespace ryn::transform::lir::passes
