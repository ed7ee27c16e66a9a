// Module globals: each top-level value that functions read or write lives in
// .data under ".data.global.<n>_<name>" (in .bss when it starts zero), its
// initial bytes laid out by the LP64 image both native targets share,
// addresses among them (strings) left to relocations. A read yields the
// value, or for an aggregate the address of the global's bytes; a write
// stores or copies into them.
#include <optional>

#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "generator/layout/lp64/lp64.h"
#include "generator/native/image.h"
#include "support/format.h"
#include "support/quote.h"
#include "transform/intern/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;

const GlobalSlot* ModuleState::global(const std::string& name, std::string& why) {
  auto it = globalIndex_.find(name);
  if (it == globalIndex_.end()) {
    why = support::Format("global \"{}\" is not a module global", name);
    return nullptr;
  }
  if (auto p = placed_.find(it->second); p != placed_.end()) return &globals[p->second].second;
  const lir::Global& g = program->Globals[it->second];
  const intern::Pool& pool = *program->Pool;
  // A slot left zero would be read as a value the program never wrote.
  auto refuse = [&]() -> const GlobalSlot* {
    std::string shown = g.Name.substr(0, g.Name.find('$'));
    why = support::Format("top-level initializer of {} cannot be encoded into its static global slot",
                          support::Quote(shown));
    // A fault of the program's data, in the words every target uses.
    if (!unencodable) unencodable = native::Failure{"", g.File, g.Span, why};
    return nullptr;
  };
  if (g.Type == 0 || isNoValue(pool, g.Type) || !g.Encodable) return refuse();
  GlobalSlot slot;
  slot.symbol = support::Format(".data.global.{}_{}", it->second, g.Name);
  uint32_t size = lirAddressed(pool, g.Type) ? lp64::AggregateByteSize(pool, g.Type)
                                              : scalarStoreWidth(pool, g.Type);
  slot.size = (uint64_t{size} + 7) & ~uint64_t{7};
  if (!g.CodeSymbol.empty()) {
    // A function value: its code's address, and no environment.
    slot.data.assign(slot.size, '\0');
    slot.relocs.push_back({0, g.CodeSymbol, kRelocAbs64, 0});
    return place(it->second, std::move(slot));
  }
  if (!g.AddrOf.empty()) {
    // An interface value over another global: that global's address and
    // the table of its methods.
    const GlobalSlot* data = global(g.AddrOf, why);
    if (data == nullptr) return nullptr;
    slot.data.assign(slot.size, '\0');
    slot.relocs.push_back({0, data->symbol, kRelocAbs64, 0});
    const std::vector<std::string>& targets = g.Targets.size() == g.Methods.size() ? g.Targets : g.Methods;
    slot.relocs.push_back({8, vtables.intern(g.Methods, targets), kRelocAbs64, 0});
    return place(it->second, std::move(slot));
  }
  std::optional<native::GlobalImage> image = native::EncodeGlobalImage(pool, g, slot.size);
  if (!image) return refuse();
  if (!image->Zero()) {
    slot.data.assign(image->Bytes.begin(), image->Bytes.end());
    slot.data.resize(slot.size, '\0');
    for (const native::GlobalImage::StringAt& s : image->Strings) {
      slot.relocs.push_back({s.Offset, strings.intern(s.Text), kRelocAbs64, 0});
    }
  }
  return place(it->second, std::move(slot));
}

const GlobalSlot* ModuleState::place(size_t index, GlobalSlot slot) {
  placed_[index] = globals.size();
  globals.push_back({index, std::move(slot)});
  return &globals.back().second;
}

Fail Walker::globalAddr(const std::string& name) {
  std::string why;
  const GlobalSlot* slot = mod.global(name, why);
  if (slot == nullptr) return failf(why);
  symAddr(0, slot->symbol);
  return std::nullopt;
}

Fail Walker::emitGlobalGet(const lir::GlobalGet& n) {
  std::string why;
  const GlobalSlot* slot = mod.global(n.Name, why);
  if (slot == nullptr) return failf(why);
  Index t = n.Type();
  symAddr(0, slot->symbol);
  if (!lirAddressed(pool, t) && hasValue(t)) scalarLoad(t, 0, 0);
  return std::nullopt;
}

Fail Walker::emitGlobalSet(const lir::GlobalSet& n) {
  std::string why;
  const GlobalSlot* slot = mod.global(n.Name, why);
  if (slot == nullptr) return failf(why);
  std::string symbol = slot->symbol;
  if (auto err = emit(n.Value)) return err;
  Index t = n.Value->Type();
  symAddr(9, symbol);
  if (lirAddressed(pool, t)) {
    aggCopy(9, 0, lp64::AggregateByteSize(pool, t));
  } else if (hasValue(t)) {
    scalarStore(t, 0, 9, 0);
  }
  return std::nullopt;
}

}  // namespace ryn::generator::arm64
