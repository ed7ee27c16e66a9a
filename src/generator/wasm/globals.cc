// Top-level values kept in static memory: reads and writes through their
// slots. A slot of an aggregate, an enum with a payload, a function value
// or an interface holds the value itself, so the global's value is the
// slot's address; any other slot holds one scalar.
#include <fmt/format.h>

#include "generator/wasm/walk.h"

namespace ryn::generator::wasm {

bool globalIsByAddress(const intern::Pool& pool, Index type) {
  if (type == 0 || type > pool.Len()) return false;
  return blockAddressed(pool, type) || pool.GetIf<intern::InterfaceType>(type) != nullptr;
}

Fail Walk::emitGlobalGet(const lir::GlobalGet& node, Code& out) {
  auto it = m_.globals.find(node.Name);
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
  if (it == m_.globals.end()) return fail(fmt::format("global_set {:?} has no slot", node.Name));
  const GlobalSlot& slot = it->second;
  m_.tree.NeedsMemory = true;
  if (globalIsByAddress(pool_, slot.Type)) {
    if (blockAddressed(pool_, slot.Type)) return emitInto(node.Value, {i32(static_cast<int32_t>(slot.Offset))}, out);
    // An interface value is a reference to its record: the record is copied.
    if (auto err = emit(node.Value, out)) return err;
    uint32_t from = newLocal(ValType::I32, "");
    uint32_t to = newLocal(ValType::I32, "");
    append(out, {withIdx(Op::LocalSet, from), i32(static_cast<int32_t>(slot.Offset)),
                 withIdx(Op::LocalSet, to)});
    append(out, copyBytes(to, from, std::min<uint64_t>(blockSize(pool_, slot.Type), slot.Size)));
    return std::nullopt;
  }
  out.push_back(i32(static_cast<int32_t>(slot.Offset)));
  if (auto err = emit(node.Value, out)) return err;
  uint32_t align = 2;
  Op store = storeOp(pool_, slot.Type, &align);
  out.push_back(memOp(store, 0, align));
  return std::nullopt;
}

}  // namespace ryn::generator::wasm
