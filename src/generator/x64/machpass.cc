// The machine stage of the optimiser: the passes over selected lists, in
// their fixed order. Each pass reads and writes one list alone, so a list
// goes through all of them before the next list starts: it stays in the
// cache from the first pass to the last, where running each pass over the
// whole module would fetch every list from memory once per pass.
#include "generator/x64/machpass.h"

#include "generator/x64/object.h"
#include "support/heap.h"

namespace ryn::generator::x64 {

void ApplyMachinePasses(ModuleLowering& lowering, const PassSet& passes, const ExtensionSet& extensions) {
  auto on = [&](const char* name) {
    auto at = passes.find(name);
    return at != passes.end() && at->second;
  };
  const bool rewrite = on("isa-rewrite"), schedule = on("schedule"), prefetch = on("prefetch");
  if (!rewrite && !schedule && !prefetch) return;
  for (auto& [fn, list] : lowering.Ops) {
    support::AdviseLargePages();
    if (rewrite) list = RewriteMach(std::move(list), extensions);
    if (schedule) list = ScheduleMach(list);
    if (prefetch) list = InsertPrefetch(std::move(list));
    if (rewrite) list = FoldSymbolLoads(std::move(list));
  }
  for (const char* name : {"isa-rewrite", "schedule", "prefetch"}) {
    if (on(name)) lowering.PassesApplied.emplace_back(name);
  }
}

}  // namespace ryn::generator::x64
