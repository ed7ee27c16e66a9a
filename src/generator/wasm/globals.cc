// Top-level values kept in static memory: reads and writes through their
// slots. A slot of an aggregate, an enum with a payload, a function value
// or an interface holds the value itself, so the global's value is the
// slot's address; any other slot holds one scalar.
#include <algorithm>
#include <map>
#include <span>

#include <fmt/format.h>

#include "generator/layout/wasm32/frame.h"
#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "transform/intern/bits.h"
#include "transform/intern/layout.h"
#include "transform/lir/each_node.h"

namespace ryn::generator::wasm {

bool globalIsByAddress(const intern::Pool& pool, Index type) {
  if (type == 0 || type > pool.Len()) return false;
  return intern::BlockAddressed(pool, type);
}

Fail Walk::emitGlobalGet(const lir::GlobalGet& node, Code& out) {
  auto it = m_.globals.find(node.Name);
  if (it == m_.globals.end() && m_.tooLarge.contains(node.Name)) {
    out.push_back(op(Op::Unreachable));
    return std::nullopt;
  }
  if (it == m_.globals.end()) return fail(fmt::format("global_get {:?} has no slot", node.Name));
  const GlobalSlot& slot = it->second;
  m_.tree.NeedsMemory = true;
  out.push_back(i32(static_cast<int32_t>(slot.Offset)));
  if (globalIsByAddress(pool_, slot.Type)) return std::nullopt;
  uint32_t align = 2;
  Op load = loadOp(pool_, slot.Type, &align);
  out.push_back(memOp(load, 0, align));
  return std::nullopt;
}

Fail Walk::emitGlobalSet(const lir::GlobalSet& node, Code& out) {
  auto it = m_.globals.find(node.Name);
  if (it == m_.globals.end() && m_.tooLarge.contains(node.Name)) {
    out.push_back(op(Op::Unreachable));
    return std::nullopt;
  }
  if (it == m_.globals.end()) return fail(fmt::format("global_set {:?} has no slot", node.Name));
  const GlobalSlot& slot = it->second;
  m_.tree.NeedsMemory = true;
  if (globalIsByAddress(pool_, slot.Type)) {
    // Written in place, a call's result would be in the global before the
    // callee's defers run, and a record or variant half built while the
    // rest of it runs: either may read the global. An array of constants
    // reads nothing.
    Code dest{i32(static_cast<int32_t>(slot.Offset))};
    auto* ma = node.Value->As<lir::MakeArray>();
    if (ma != nullptr && layout::wasm32::ConstantArray(ma)) return emitInto(node.Value, dest, out);
    return emitCopiedInto(node.Value, dest, out);
  }
  out.push_back(i32(static_cast<int32_t>(slot.Offset)));
  if (auto err = emit(node.Value, out)) return err;
  uint32_t align = 2;
  Op store = storeOp(pool_, slot.Type, &align);
  out.push_back(memOp(store, 0, align));
  return std::nullopt;
}

namespace {

// The initial bytes of one static slot. Only pages that hold a non-zero
// byte exist, so a large slot that starts zeroed costs nothing here and
// needs no data segment: linear memory starts zeroed.
class SlotBytes {
 public:
  static constexpr uint64_t kPage = 4096;

  explicit SlotBytes(uint64_t size) : size_(size) {}

  uint64_t size() const { return size_; }

  void set(uint64_t pos, char byte) {
    if (byte == 0) {
      auto it = pages_.find(pos / kPage);
      if (it != pages_.end()) it->second[pos % kPage] = 0;
      return;
    }
    auto [it, added] = pages_.try_emplace(pos / kPage);
    if (added) it->second.assign(std::min(kPage, size_ - pos / kPage * kPage), '\0');
    it->second[pos % kPage] = byte;
  }

  // One data segment per run of adjacent pages that hold a non-zero byte:
  // a slot no larger than a page, or filled throughout, is one segment.
  void emit(Tree& tree, uint32_t at, const std::string& note) {
    std::string run;
    uint64_t runStart = 0, next = 0;
    auto flush = [&] {
      if (run.find_first_not_of('\0') != std::string::npos) {
        tree.Data.push_back({static_cast<uint32_t>(at + runStart), std::move(run), note});
      }
      run.clear();
    };
    for (auto& [page, bytes] : pages_) {
      if (!run.empty() && page != next) flush();
      if (run.empty()) runStart = page * kPage;
      run += bytes;
      next = page + 1;
    }
    if (!run.empty()) flush();
  }

 private:
  uint64_t size_;
  std::map<uint64_t, std::string> pages_;
};

// The bytes of initial values in the wasm32 layout, little-endian.
class Encoder {
 public:
  Encoder(Module& m, const lir::Module& program) : m_(m), pool_(m.pool), program_(program) {}

  // Writes an initial value as a value of `type` at `pos`; false when it
  // cannot be known at build time.
  bool init(SlotBytes& bytes, uint64_t pos, const lir::Constant& c, Index type) {
    using Form = lir::Constant::Form;
    if (c.Kind == Form::Absent) return true;
    if (c.Known != 0 && value(bytes, pos, c.Known, type)) return true;
    switch (c.Kind) {
      case Form::Scalar:
        return put(bytes, pos, c.Bits, width(type));
      case Form::Bool:
        return !c.Flag || put(bytes, pos, 1, 1);
      case Form::Function:
        return function(bytes, pos, c.Text);
      case Form::Struct: {
        // The fields the literal names, and the declared defaults of the others.
        auto* s = type != 0 && type <= pool_.Len() ? pool_.GetIf<intern::StructType>(type) : nullptr;
        if (s == nullptr || s->Fields.size() != c.Elems.size()) return false;
        std::vector<uint64_t> offsets = structFieldOffsets(pool_, *s);
        for (size_t i = 0; i < s->Fields.size(); i++) {
          if (!init(bytes, pos + offsets[i], c.Elems[i], s->Fields[i].Type)) return false;
        }
        return true;
      }
      case Form::Array: {
        auto* a = arrayType(type);
        if (a == nullptr || c.Elems.size() > intern::ArrayLen(*a)) return false;
        uint64_t stride = elemFootprint(pool_, a->Elem);
        for (size_t i = 0; i < c.Elems.size(); i++) {
          if (!init(bytes, pos + stride * i, c.Elems[i], a->Elem)) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // The same for an interned value.
  bool value(SlotBytes& bytes, uint64_t pos, Index value, Index type) {
    if (type == 0 || type > pool_.Len() || value == 0 || value > pool_.Len()) return false;
    const intern::Value& v = pool_.Get(value);
    if (std::holds_alternative<intern::IntValue>(v) || std::holds_alternative<intern::FloatValue>(v)) {
      auto bits = intern::NumberBits(pool_, v, type);
      return bits && put(bytes, pos, *bits, width(type));
    }
    if (auto* b = std::get_if<intern::BoolValue>(&v)) return !b->V || put(bytes, pos, 1, 1);
    if (auto* sv = std::get_if<intern::StructValue>(&v)) {
      auto* s = pool_.GetIf<intern::StructType>(type);
      auto fields = pool_.SeqGet(sv->Fields);
      if (s == nullptr || s->Fields.size() != fields.size()) return false;
      std::vector<uint64_t> offsets = structFieldOffsets(pool_, *s);
      for (size_t i = 0; i < fields.size(); i++) {
        if (!this->value(bytes, pos + offsets[i], fields[i], s->Fields[i].Type)) {
          return false;
        }
      }
      return true;
    }
    if (auto* ev = std::get_if<intern::EnumValue>(&v)) {
      auto* e = pool_.GetIf<intern::EnumType>(type);
      if (e == nullptr || ev->Variant < 0 || static_cast<size_t>(ev->Variant) >= e->Variants.size()) {
        return false;
      }
      auto payload = ev->Payload == 0 ? std::span<const Index>{} : pool_.SeqGet(ev->Payload);
      if (!intern::EnumHasPayload(*e)) return payload.empty() && put(bytes, pos, static_cast<uint64_t>(ev->Variant), 4);
      if (!put(bytes, pos, static_cast<uint64_t>(ev->Variant), 4)) return false;
      if (payload.empty()) return true;
      const intern::VariantEntry& variant = e->Variants[static_cast<size_t>(ev->Variant)];
      if (payload.size() != 1 || variant.Payload.size() != 1) return false;
      return this->value(bytes, pos + 4, payload[0], variant.Payload[0]);
    }
    if (auto* sv = std::get_if<intern::StringValue>(&v)) {
      // The bytes go to static data; the value is its {address, length}.
      if (pool_.GetIf<intern::ArrayPointerType>(type) == nullptr) return false;
      uint32_t at = m_.placeData(sv->V, "string bytes");
      return put(bytes, pos, at, 4) && put(bytes, pos + 4, sv->V.size(), 4);
    }
    if (auto* seq = std::get_if<intern::SeqValue>(&v)) {
      auto* a = arrayType(type);
      auto elems = pool_.SeqGet(seq->Elements);
      if (a == nullptr || elems.size() > intern::ArrayLen(*a)) return false;
      uint64_t stride = elemFootprint(pool_, a->Elem);
      for (size_t i = 0; i < elems.size(); i++) {
        if (!this->value(bytes, pos + stride * i, elems[i], a->Elem)) return false;
      }
      return true;
    }
    if (auto* fv = std::get_if<intern::FnValue>(&v)) {
      return fv->Decl != nullptr && function(bytes, pos, std::string(program_.AdapterOf(value)));
    }
    return false;
  }

 private:
  const intern::ArrayType* arrayType(Index type) const {
    return type != 0 && type <= pool_.Len() ? pool_.GetIf<intern::ArrayType>(type) : nullptr;
  }

  uint64_t width(Index type) const {
    if (type == 0 || type > pool_.Len()) return 0;
    return intern::SizeOf(pool_, type, intern::Wasm32Layout);
  }

  // The low `n` bytes of a 64-bit value, little-endian; only whole scalar
  // widths that lie inside the buffer are written.
  static bool put(SlotBytes& bytes, uint64_t pos, uint64_t value, uint64_t n) {
    if ((n != 1 && n != 2 && n != 4 && n != 8) || pos + n > bytes.size()) return false;
    for (uint64_t k = 0; k < n; k++) bytes.set(pos + k, static_cast<char>(value >> (8 * k)));
    return true;
  }

  // A plain function value: its position in the table.
  bool function(SlotBytes& bytes, uint64_t pos, const std::string& name) {
    auto it = m_.funcIndex.find(name);
    if (it == m_.funcIndex.end()) return false;
    return put(bytes, pos, m_.tableSlot(it->second), 4);
  }

  Module& m_;
  const intern::Pool& pool_;
  const lir::Module& program_;
};

// The names of the globals the functions read, write or take the address of.
absl::flat_hash_set<std::string> usedGlobals(const lir::Module& p) {
  absl::flat_hash_set<std::string> used;
  for (const lir::Function& f : p.Functions) {
    if (f.Body == nullptr || f.Body->Body == nullptr) continue;
    lir::EachNode(f.Body->Body, [&](lir::Node* node) {
      if (auto* g = node->As<lir::GlobalGet>()) used.insert(g->Name);
      if (auto* g = node->As<lir::GlobalSet>()) used.insert(g->Name);
    });
  }
  return used;
}

// An interface value holding the address of another top-level value: the
// record {that value's slot, its method table}. A pointer is never boxed,
// so the slot itself is the data.
bool interfaceRecord(Module& m, const lir::Global& g, SlotBytes& bytes) {
  if (g.AddrOf.empty() || bytes.size() < 8) return false;
  auto target = m.globals.find(g.AddrOf);
  if (target == m.globals.end()) return false;
  auto table = vtableAddress(m, g.Methods, g.Targets);
  if (!table) return false;
  for (uint64_t k = 0; k < 4; k++) {
    bytes.set(k, static_cast<char>(target->second.Offset >> (8 * k)));
    bytes.set(4 + k, static_cast<char>(*table >> (8 * k)));
  }
  return true;
}

}  // namespace

std::vector<LowerFailure> allocateGlobalSlots(Module& m, const lir::Module& p) {
  std::vector<LowerFailure> failures;
  // With no top-level value to place, which ones the code reaches is moot,
  // and finding out would walk every body of the program.
  if (p.Globals.empty()) return failures;
  absl::flat_hash_set<std::string> used = usedGlobals(p);
  // A value whose address initialises a used interface value is used too.
  for (bool grew = true; grew;) {
    grew = false;
    for (const lir::Global& g : p.Globals) {
      if (!g.AddrOf.empty() && used.contains(g.Name) && used.insert(g.AddrOf).second) grew = true;
    }
  }
  // Every slot is placed before any is filled, so that an initializer may
  // hold the address of a slot placed after its own.
  std::vector<const lir::Global*> placed;
  for (const lir::Global& g : p.Globals) {
    if (!used.contains(g.Name) || m.globals.contains(g.Name)) continue;
    if (g.Type == 0 || g.Type > m.pool.Len()) continue;
    uint64_t size = m.blockBytes(g.Type);
    if (size == 0) size = std::max<uint64_t>(4, intern::WideSizeOf(m.pool, g.Type, intern::Wasm32Layout));
    m.alignData(4);
    uint32_t at = m.dataBump;
    if (size > kStaticDataLimit - at) {
      // Placed anyway, the slot would wrap around the address space and
      // overlap the slots before it.
      failures.push_back({g.Name, g.Span,
                          fmt::format("top-level value {:?} needs {} bytes of static memory, and {} are in use "
                                      "before it: more than the {} bytes the target can address",
                                      g.Name.substr(0, g.Name.find('$')), size, at, kStaticDataLimit),
                          g.File});
      m.tooLarge.insert(g.Name);
      continue;
    }
    m.moveDataEnd(at + static_cast<uint32_t>(size));
    m.globals[g.Name] = {at, static_cast<uint32_t>(size), g.Type};
    placed.push_back(&g);
  }
  Encoder encode(m, p);
  for (const lir::Global* gp : placed) {
    const lir::Global& g = *gp;
    const GlobalSlot& slot = m.globals[g.Name];
    uint32_t at = slot.Offset;
    SlotBytes bytes(slot.Size);
    bool written = g.Init.Kind != lir::Constant::Form::Absent;
    bool ok = (g.Value != 0 && encode.value(bytes, 0, g.Value, g.Type)) ||
              (written && interfaceRecord(m, g, bytes)) || (written && encode.init(bytes, 0, g.Init, g.Type)) ||
              (g.Value == 0 && !written);
    if (!ok) {
      // A slot left zero would be read as a value the program never wrote.
      failures.push_back({g.Name, g.Span,
                          fmt::format("top-level initializer of {:?} cannot be encoded into its "
                                      "static global slot",
                                      g.Name.substr(0, g.Name.find('$'))),
                          g.File});
      continue;
    }
    bytes.emit(m.tree, at, "global " + g.Name.substr(0, g.Name.find('$')));
  }
  return failures;
}

}  // namespace ryn::generator::wasm
