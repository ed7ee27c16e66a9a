// The machine stage of the optimiser: the passes over selected lists, in
// their fixed order, each over every list of the module before the next.
#include "generator/x64/machpass.h"

#include "generator/x64/object.h"
#include "support/heap.h"

namespace ryn::generator::x64 {

void ApplyMachinePasses(ModuleLowering& lowering, const PassSet& passes, const ExtensionSet& extensions) {
  auto on = [&](const char* name) {
    auto at = passes.find(name);
    return at != passes.end() && at->second;
  };
  auto each = [&](const char* name, auto&& pass) {
    if (!on(name)) return;
    for (auto& [fn, list] : lowering.Ops) {
      support::AdviseLargePages();
      list = pass(list);
    }
    lowering.PassesApplied.emplace_back(name);
  };
  each("isa-rewrite", [&](const std::vector<MachInst>& list) { return RewriteMach(list, extensions); });
  each("schedule", [](const std::vector<MachInst>& list) { return ScheduleMach(list); });
  each("prefetch", [](const std::vector<MachInst>& list) { return InsertPrefetch(list); });
  if (on("isa-rewrite")) {
    for (auto& [fn, list] : lowering.Ops) list = FoldSymbolLoads(list);
  }
}

}  // namespace ryn::generator::x64
