/*
 * Turns the program's method tables into vtable data: each list of method names is hashed into a
 * symbol, and the first table with that symbol gets zeroed slots plus relocations that fill in the
 * code addresses. Selection calls the same hash function for a WitnessRef, so both sides arrive at
 * one name.
 */
#include "generator/x64/interfaces.h"

#include <cinttypes>
#include <cstdio>

#include "absl/container/flat_hash_set.h"
#include "generator/native/runtime.h"
#include "support/quote.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {

std::string WitnessVtableSym(const std::vector<std::string>& methods) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (size_t k = 0; k < methods.size(); k++) {
    // The zero byte keeps name boundaries in the hash: {"ab", "c"} and {"a", "bc"} feed it
    // different bytes.
    if (k > 0) mix(0);
    for (char c : methods[k]) mix(static_cast<uint8_t>(c));
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, ".rodata.vtable.%016" PRIx64, h);
  return buf;
}

support::Result<std::vector<VtableData>> CollectWitnessVtables(const transform::lir::Module& program) {
  std::vector<VtableData> out;
  absl::flat_hash_set<std::string> built;
  for (const transform::lir::MethodTable& t : program.MethodTables) {
    for (size_t i = 0; i < t.Methods.size(); i++) {
      if (!t.Methods[i].empty()) continue;
      return support::Error::New("interface vtable for " + t.Selector + " as " + t.Subject + ": witness method " +
                                 support::Quote(i < t.DeclNames.size() ? t.DeclNames[i] : "") +
                                 " has no emit-name");
    }
    // The symbol comes from Methods, not from the Targets that may replace them below, because
    // selection hashes only a WitnessRef's Methods.
    std::string sym = WitnessVtableSym(t.Methods);
    if (!built.insert(sym).second) continue;
    VtableData table{sym, std::vector<uint8_t>(8 * t.Methods.size(), 0), {}};
    for (size_t i = 0; i < t.Methods.size(); i++) {
      std::string target = t.Methods[i];
      if (i < t.Targets.size() && !t.Targets[i].empty()) target = t.Targets[i];
      // Slot i starts at byte 8 * i, so the third method's address goes to byte 16.
      table.Relocs.push_back(
          {static_cast<uint32_t>(8 * i), std::string(native::FunctionSymbol(target)), kRelocAbs64, 0});
    }
    out.push_back(std::move(table));
  }
  return out;
}

}  // namespace ryn::generator::x64
