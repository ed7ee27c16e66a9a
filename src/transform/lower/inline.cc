#include "transform/lower/inline.h"

#include <algorithm>

#include "transform/lir/each_node.h"
#include "transform/module/module.h"
#include "transform/context.h"
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

bool inlineRound(Context& ctx, const std::vector<std::string>& order,
                 const absl::flat_hash_set<std::string>& forced, int budget) {
  return lir::passes::inlineRoundIn(*ctx.LIR, *ctx.LIRNodes, ctx.Pool, order, forced, budget);
}

void ApplyInlining(Context& ctx, const module::RuntimeModule* mod, int budget) {
  if (!ctx.LIR || ctx.LIR->empty()) return;
  if (budget < 1) budget = lir::passes::kInlineBudget;
  lir::passes::LIRMap& map = *ctx.LIR;
  absl::flat_hash_set<std::string> forced;
  if (mod != nullptr) {
    for (const module::Func& f : mod->Funcs) {
      if (f.Decl != nullptr && !f.EmitName.empty() && ctx.InlineNames.contains(f.Decl->Name)) {
        forced.insert(f.EmitName);
      }
    }
  } else {
    for (const auto& [name, fn] : map) {
      if (ctx.InlineNames.contains(name)) forced.insert(name);
    }
  }
  // Most programs of many functions have none to inline: the order of all
  // of them is not made for nothing.
  // Without forced names no name is hashed to ask.
  if (std::none_of(map.begin(), map.end(), [&](const auto& entry) {
        return entry.second != nullptr &&
               lir::passes::eligibleInlineBudget(*entry.second, !forced.empty() && forced.contains(entry.first),
                                                 ctx.Pool, budget);
      })) {
    return;
  }
  std::vector<std::string> order;
  absl::flat_hash_set<std::string> placed;
  if (mod != nullptr) {
    for (const module::Func& f : mod->Funcs) {
      if (map.contains(f.EmitName) && placed.insert(f.EmitName).second) order.push_back(f.EmitName);
    }
  }
  // The map is sorted by name.
  for (const auto& [name, fn] : map) {
    if (!placed.contains(name)) order.push_back(name);
  }
  lir::passes::InlineFunctions(map, *ctx.LIRNodes, ctx.Pool, order, forced, budget);
}

}  // namespace ryn::transform::lower
