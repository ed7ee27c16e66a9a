#include "generator/native/stack.h"

#include <vector>

#include "absl/container/flat_hash_map.h"
#include "generator/layout/lp64/lp64.h"
#include "transform/lir/lir.h"

namespace ryn::generator::native {

namespace lir = transform::lir;

uint64_t AggregateBudgetBytes(const transform::intern::Pool& pool, const lir::Fn& fn) {
  uint64_t bytes = 0;
  for (const lir::SlotInfo& slot : fn.Slots) {
    if (slot.Type == 0 || transform::intern::IsNoValue(pool, slot.Type) ||
        !layout::lp64::BlockAddressed(pool, slot.Type)) {
      continue;
    }
    bytes += (uint64_t{layout::lp64::AggregateByteSize(pool, slot.Type)} + 7) & ~uint64_t{7};
  }
  return bytes;
}

absl::flat_hash_set<std::string> AggregateOverflows(const lir::Module& program) {
  absl::flat_hash_set<std::string> out;
  if (program.Pool == nullptr || !program.UsesPanics) return out;
  // Callers by callee, then a walk up from the functions that take bytes.
  absl::flat_hash_map<std::string, std::vector<std::string>> callers;
  std::vector<std::string> work;
  for (const lir::Function& f : program.Functions) {
    if (f.Body == nullptr) continue;
    if (AggregateBudgetBytes(*program.Pool, *f.Body) > 0 && out.insert(f.Name).second) work.push_back(f.Name);
    if (f.Body->Body == nullptr) continue;
    lir::Walk(f.Body->Body, [&](lir::Node* n) {
      if (auto* c = n->As<lir::Call>(); c != nullptr && !c->CABI) callers[c->Target].push_back(f.Name);
    });
  }
  while (!work.empty()) {
    std::string callee = std::move(work.back());
    work.pop_back();
    auto it = callers.find(callee);
    if (it == callers.end()) continue;
    for (const std::string& caller : it->second) {
      if (out.insert(caller).second) work.push_back(caller);
    }
  }
  return out;
}

}  // namespace ryn::generator::native
