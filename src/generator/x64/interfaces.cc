#include "generator/x64/interfaces.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "absl/container/flat_hash_set.h"
#include "support/quote.h"
#include "transform/context.h"
#include "transform/intern/format.h"

namespace ryn::generator::x64 {

std::string WitnessVtableSym(const std::vector<std::string>& methods) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (size_t k = 0; k < methods.size(); k++) {
    if (k > 0) mix(0);
    for (char c : methods[k]) mix(static_cast<uint8_t>(c));
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, ".rodata.vtable.%016" PRIx64, h);
  return buf;
}

support::Result<std::vector<VtableData>> CollectWitnessVtables(const transform::Context* ctx,
                                                               const EmitNames& names) {
  std::vector<VtableData> out;
  if (!ctx || ctx->WitnessTables.empty()) return out;
  std::vector<std::pair<transform::WitnessKey, transform::Witness*>> keyed;
  for (const auto& [key, witness] : ctx->WitnessTables) keyed.emplace_back(key, witness);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  absl::flat_hash_set<std::string> built;
  for (const auto& [key, w] : keyed) {
    if (!w || w->Kind != transform::WitnessKind::WitnessMethod) continue;
    std::vector<std::string> methods;
    for (const transform::WitnessSlot& slot : w->Slots) {
      std::string name = names.NameOf ? names.NameOf(slot.Decl, slot.Recv, slot.Args) : "";
      if (name.empty()) {
        std::string declName = slot.Decl ? slot.Decl->Name : "";
        return support::Error::New(
            "interface vtable for " + transform::intern::Format(ctx->Pool, w->Selector) + " as " +
            transform::intern::Format(ctx->Pool, w->Subject) + ": witness method " +
            support::Quote(declName) + " has no emit-name");
      }
      methods.push_back(std::move(name));
    }
    std::string sym = WitnessVtableSym(methods);
    if (!built.insert(sym).second) continue;
    VtableData table{sym, std::vector<uint8_t>(8 * methods.size(), 0), {}};
    for (size_t i = 0; i < methods.size(); i++) {
      std::string target = methods[i];
      if (i < w->SlotTargets.size() && !w->SlotTargets[i].empty()) target = w->SlotTargets[i];
      table.Relocs.push_back({static_cast<uint32_t>(8 * i), target, kRelocAbs64, 0});
    }
    out.push_back(std::move(table));
  }
  return out;
}

}  // namespace ryn::generator::x64
