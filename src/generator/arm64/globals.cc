// Module globals: each top-level value that functions read or write lives in
// .data under ".data.global.<n>_<name>", its initial bytes laid out by the
// LP64 rules from the value known before the program runs (or from its
// initializer as written), addresses among them (strings) left to
// relocations. A read yields the value, or for an aggregate the address of
// the global's bytes; a write stores or copies into them.
#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "generator/layout/lp64/lp64.h"
#include "support/format.h"
#include "token/token.h"
#include "transform/intern/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;

namespace {

// Lays out one value of type `t` at `at` in `out`; false when it cannot be
// placed before the program runs.
class globalEncoder {
 public:
  globalEncoder(const intern::Pool& pool, stringPool& strings, globalSlot& slot)
      : pool_(pool), strings_(strings), slot_(slot) {}

  bool scalar(uint64_t bits, uint32_t width, uint32_t at) {
    for (uint32_t i = 0; i < width && at + i < slot_.data.size(); i++) {
      slot_.data[at + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    }
    return true;
  }

  bool string(const std::string& text, uint32_t at) {
    slot_.relocs.push_back({at, strings_.intern(text), relocAbs64, 0});
    return scalar(text.size(), 8, at + 8);
  }

  // The field offsets of a struct, as the walker reads them.
  std::vector<uint32_t> fieldOffsets(const intern::StructType& st) {
    std::vector<uint32_t> out;
    bool pair = lp64::PairStruct(st) || lp64::IsRangeStruct(st);
    uint32_t off = 0;
    for (size_t k = 0; k < st.Fields.size(); k++) {
      if (pair) {
        out.push_back(static_cast<uint32_t>(8 * k));
        continue;
      }
      off = alignUp(off, lp64::AlignOf(pool_, st.Fields[k].Type));
      out.push_back(off);
      off += lp64::FieldByteSize(pool_, st.Fields[k].Type);
    }
    return out;
  }

  bool known(Index t, Index v, uint32_t at) {
    if (v == 0 || v > pool_.Len()) return false;
    const intern::Value& value = pool_.Get(v);
    if (auto* s = std::get_if<intern::StringValue>(&value)) return string(s->V, at);
    if (auto bits = constInt(pool_, v, t)) return scalar(*bits, scalarStoreWidth(pool_, t), at);
    if (auto bits = floatConstBits(pool_, v, t)) return scalar(*bits, scalarStoreWidth(pool_, t), at);
    if (auto* i = std::get_if<intern::IntValue>(&value)) {
      auto bits = token::ParseIntLitBits(i->Lit, true);
      return bits.ok() && scalar(*bits, scalarStoreWidth(pool_, t), at);
    }
    if (auto* ev = std::get_if<intern::EnumValue>(&value)) {
      // The tag, then a payload of one value at 4, where the walker reads it.
      auto* e = pool_.GetIf<intern::EnumType>(t);
      if (e == nullptr || ev->Variant < 0 || static_cast<size_t>(ev->Variant) >= e->Variants.size()) return false;
      std::span<const Index> payload = pool_.SeqGet(ev->Payload);
      if (!intern::EnumHasPayload(*e)) return payload.empty() && scalar(static_cast<uint64_t>(ev->Variant), scalarStoreWidth(pool_, t), at);
      if (!scalar(static_cast<uint64_t>(ev->Variant), 4, at)) return false;
      if (payload.empty()) return true;
      const intern::VariantEntry& variant = e->Variants[static_cast<size_t>(ev->Variant)];
      if (payload.size() != 1 || variant.Payload.size() != 1) return false;
      return known(variant.Payload[0], payload[0], at + 4);
    }
    if (auto* sv = std::get_if<intern::StructValue>(&value)) {
      auto* st = pool_.GetIf<intern::StructType>(t);
      if (st == nullptr) return false;
      auto fields = pool_.SeqGet(sv->Fields);
      if (fields.size() != st->Fields.size()) return false;
      if (!lirAddressed(pool_, t)) return fields.empty() || known(st->Fields[0].Type, fields[0], at);
      std::vector<uint32_t> offs = fieldOffsets(*st);
      for (size_t k = 0; k < fields.size(); k++) {
        if (!known(st->Fields[k].Type, fields[k], at + offs[k])) return false;
      }
      return true;
    }
    return false;
  }

  bool written(Index t, const lir::Constant& c, uint32_t at) {
    if (c.Known != 0 && known(t, c.Known, at)) return true;
    switch (c.Kind) {
      case lir::Constant::Form::Absent:
        return true;
      case lir::Constant::Form::Int: {
        auto bits = token::ParseIntLitBits(c.Text, primUnsigned(pool_, t));
        if (!bits.ok()) bits = token::ParseIntLitBits(c.Text, true);
        return bits.ok() && scalar(*bits, scalarStoreWidth(pool_, t), at);
      }
      case lir::Constant::Form::Bool:
        return scalar(c.Flag ? 1 : 0, 1, at);
      case lir::Constant::Form::Struct: {
        auto* st = pool_.GetIf<intern::StructType>(t);
        if (st == nullptr || c.Elems.size() != st->Fields.size()) return false;
        if (!lirAddressed(pool_, t)) return c.Elems.empty() || written(st->Fields[0].Type, c.Elems[0], at);
        std::vector<uint32_t> offs = fieldOffsets(*st);
        for (size_t k = 0; k < c.Elems.size(); k++) {
          if (!written(st->Fields[k].Type, c.Elems[k], at + offs[k])) return false;
        }
        return true;
      }
      case lir::Constant::Form::Array: {
        auto* a = pool_.GetIf<intern::ArrayType>(t);
        if (a == nullptr) return false;
        uint32_t stride = lp64::ElemStride(pool_, a->Elem);
        for (size_t k = 0; k < c.Elems.size(); k++) {
          if (!written(a->Elem, c.Elems[k], at + stride * static_cast<uint32_t>(k))) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

 private:
  const intern::Pool& pool_;
  stringPool& strings_;
  globalSlot& slot_;
};

}  // namespace

const globalSlot* moduleState::global(const std::string& name, std::string& why) {
  auto it = globalIndex_.find(name);
  if (it == globalIndex_.end()) {
    why = support::Format("global \"{}\" is not a module global", name);
    return nullptr;
  }
  if (auto p = placed_.find(it->second); p != placed_.end()) return &globals[p->second].second;
  const lir::Global& g = program->Globals[it->second];
  const intern::Pool& pool = *program->Pool;
  if (g.Type == 0 || isNoValue(pool, g.Type) || !g.Encodable) {
    why = support::Format("the global {} of type {} is not supported on arm64 yet", name,
                          g.Type == 0 ? std::string("<none>") : intern::Format(pool, g.Type));
    return nullptr;
  }
  globalSlot slot;
  slot.symbol = support::Format(".data.global.{}_{}", it->second, g.Name);
  uint32_t size = lirAddressed(pool, g.Type) ? lp64::AggregateByteSize(pool, g.Type)
                                              : scalarStoreWidth(pool, g.Type);
  slot.data.assign((size + 7) & ~uint32_t{7}, '\0');
  if (!g.CodeSymbol.empty()) {
    // A function value: its code's address, and no environment.
    slot.relocs.push_back({0, g.CodeSymbol, relocAbs64, 0});
    return place(it->second, std::move(slot));
  }
  if (!g.AddrOf.empty()) {
    // An interface value over another global: that global's address and
    // the table of its methods.
    const globalSlot* data = global(g.AddrOf, why);
    if (data == nullptr) return nullptr;
    slot.relocs.push_back({0, data->symbol, relocAbs64, 0});
    const std::vector<std::string>& targets = g.Targets.size() == g.Methods.size() ? g.Targets : g.Methods;
    slot.relocs.push_back({8, vtables.intern(g.Methods, targets), relocAbs64, 0});
    return place(it->second, std::move(slot));
  }
  globalEncoder encoder(pool, strings, slot);
  bool ok = g.Value != 0 ? encoder.known(g.Type, g.Value, 0) : false;
  if (!ok) {
    slot.data.assign(slot.data.size(), '\0');
    slot.relocs.clear();
    ok = encoder.written(g.Type, g.Init, 0);
  }
  if (!ok) {
    why = support::Format("global \"{}\" has an initial value that is only known at run time", name);
    return nullptr;
  }
  return place(it->second, std::move(slot));
}

const globalSlot* moduleState::place(size_t index, globalSlot slot) {
  placed_[index] = globals.size();
  globals.push_back({index, std::move(slot)});
  return &globals.back().second;
}

Fail walker::globalAddr(const std::string& name) {
  std::string why;
  const globalSlot* slot = mod.global(name, why);
  if (slot == nullptr) return failf(why);
  symAddr(0, slot->symbol);
  return std::nullopt;
}

Fail walker::emitGlobalGet(const lir::GlobalGet& n) {
  std::string why;
  const globalSlot* slot = mod.global(n.Name, why);
  if (slot == nullptr) return failf(why);
  Index t = n.Type();
  symAddr(0, slot->symbol);
  if (!lirAddressed(pool, t) && hasValue(t)) scalarLoad(t, 0, 0);
  return std::nullopt;
}

Fail walker::emitGlobalSet(const lir::GlobalSet& n) {
  std::string why;
  const globalSlot* slot = mod.global(n.Name, why);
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
