// The machine stage of the optimiser: the passes over selected lists, in
// their fixed order. Each pass reads and writes one list alone, so a list
// goes through all of them before the next list starts: it stays in the
// cache from the first pass to the last, where running each pass over the
// whole module would fetch every list from memory once per pass.
#include "generator/x64/machpass.h"

#include "generator/x64/lir_schedule.h"
#include "generator/x64/object.h"
#include "generator/x64/scalarize.h"
#include "support/heap.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;

// The machine passes in the order they run over each list.
constexpr std::string_view kMachinePasses[] = {"isa-rewrite", "schedule", "prefetch"};

std::optional<lir::Fn> scheduleRegions(const lir::Module& program, const lir::Fn& fn, lir::Arena& arena) {
  return ScheduledFn(program.Pool, fn, arena);
}

std::optional<lir::Fn> scalarizeStructs(const lir::Module& program, const lir::Fn& fn, lir::Arena& arena) {
  return ScalarizedFn(*program.Pool, program, fn, arena);
}

}  // namespace

std::span<const FunctionPass> FunctionPasses() {
  static constexpr FunctionPass kPasses[] = {
      // Scheduling reorders the statements of a copy, which selection emits.
      {"lir-schedule", scheduleRegions},
      // Struct locals split into their fields where register placement can
      // then hold them.
      {"regplace", scalarizeStructs},
  };
  return kPasses;
}

std::optional<lir::Fn> ApplyFunctionPasses(const lir::Module& program, const lir::Fn& fn, lir::Arena& arena,
                                           const PassSet& passes) {
  std::optional<lir::Fn> out;
  for (const FunctionPass& pass : FunctionPasses()) {
    if (!PassOn(passes, pass.Name)) continue;
    if (auto rewritten = pass.Run(program, out ? *out : fn, arena)) out = std::move(rewritten);
  }
  return out;
}

void ApplyMachinePasses(ModuleLowering& lowering, const PassSet& passes, const ExtensionSet& extensions) {
  const bool rewrite = PassOn(passes, "isa-rewrite"), schedule = PassOn(passes, "schedule"),
             prefetch = PassOn(passes, "prefetch");
  if (!rewrite && !schedule && !prefetch) return;
  for (auto& [fn, list] : lowering.Ops) {
    support::AdviseLargePages();
    if (rewrite) list = RewriteMach(PromoteTemps(std::move(list)), extensions);
    if (schedule) list = ScheduleMach(list);
    if (prefetch) list = InsertPrefetch(std::move(list));
    if (rewrite) list = FoldSymbolLoads(std::move(list));
  }
  for (std::string_view name : kMachinePasses) {
    if (PassOn(passes, name)) lowering.PassesApplied.emplace_back(name);
  }
}

}  // namespace ryn::generator::x64
