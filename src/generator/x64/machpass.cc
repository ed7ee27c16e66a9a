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

std::vector<MachInst> rewrite(std::vector<MachInst> list, const ExtensionSet& extensions) {
  bool forwarded = false;
  list = ForwardLoads(RewriteMach(PromoteTemps(std::move(list)), extensions), &forwarded);
  return forwarded ? RewriteMach(std::move(list), extensions) : list;
}
std::vector<MachInst> schedule(std::vector<MachInst> list, const ExtensionSet&) { return ScheduleMach(list); }
std::vector<MachInst> prefetch(std::vector<MachInst> list, const ExtensionSet&) {
  return InsertPrefetch(std::move(list));
}
// Symbol loads are folded after every other pass has moved them.
std::vector<MachInst> foldSymbols(std::vector<MachInst> list, const ExtensionSet&) {
  return FoldSymbolLoads(std::move(list));
}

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

std::span<const MachinePass> MachinePasses() {
  static constexpr MachinePass kPasses[] = {
      {"isa-rewrite", rewrite, foldSymbols},
      {"schedule", schedule, nullptr},
      {"prefetch", prefetch, nullptr},
  };
  return kPasses;
}

std::vector<const MachinePass*> MachinePassesOn(const PassSet& passes) {
  std::vector<const MachinePass*> on;
  for (const MachinePass& pass : MachinePasses()) {
    if (PassOn(passes, pass.Name)) on.push_back(&pass);
  }
  return on;
}

std::vector<MachInst> RunMachinePasses(std::vector<MachInst> list, std::span<const MachinePass* const> on,
                                       const ExtensionSet& extensions) {
  for (const MachinePass* pass : on) list = pass->Run(std::move(list), extensions);
  for (const MachinePass* pass : on) {
    if (pass->Finish != nullptr) list = pass->Finish(std::move(list), extensions);
  }
  return list;
}

void ApplyMachinePasses(ModuleLowering& lowering, const PassSet& passes, const ExtensionSet& extensions) {
  std::vector<const MachinePass*> on = MachinePassesOn(passes);
  if (on.empty()) return;
  for (auto& [fn, list] : lowering.Ops) {
    support::AdviseLargePages();
    list = RunMachinePasses(std::move(list), on, extensions);
  }
  for (const MachinePass* pass : on) lowering.PassesApplied.emplace_back(pass->Name);
}

}  // namespace ryn::generator::x64
