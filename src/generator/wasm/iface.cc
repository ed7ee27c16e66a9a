// Interface values. An interface value is an 8-byte record, block-addressed
// like a struct: the address of its data at 0, the address of its method
// table at 4. A method table is static data, one u32 function-table
// position per interface method in the interface's order; a call of method
// k loads the position at table + 4k and calls through the table with the
// data address as the receiver.
//
// Boxing: a pointer is the data address as it is; every other value (a
// scalar, a struct, an array pointer ...) is copied into a box of its own
// from the heap, so the interface value may outlive the frame that made it
// and a loop that boxes makes a new box each time. The heap is a bump
// allocator over `__heap_top`, which the host also moves past the result
// record it places there, so the two never overlap. When memory cannot grow
// any more the allocator panics "out of memory".
#include <fmt/format.h>

#include "generator/native/runtime.h"
#include "generator/wasm/panic.h"
#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "support/quote.h"

namespace ryn::generator::wasm {

namespace {

std::string methodsKey(const std::vector<std::string>& methods) {
  std::string key;
  for (const std::string& m : methods) {
    key += m;
    key.push_back('\0');
  }
  return key;
}

bool isPointer(const intern::Pool& pool, Index t) {
  return t != 0 && t <= pool.Len() &&
         (pool.GetIf<intern::PointerType>(t) != nullptr || pool.GetIf<intern::CPointerType>(t) != nullptr);
}

Instr i64c(int64_t value) {
  Instr i = op(Op::I64Const);
  i.I64 = value;
  return i;
}

// The allocator: (size) -> the address of `size` fresh bytes, 8-aligned.
// Sizes are summed in 64 bits so that a request past the 4 GiB of a 32-bit
// memory fails instead of wrapping around.
Code heapAllocBody(uint32_t panicBegin, uint32_t outOfMemory) {
  const uint32_t size = 0, at = 1, end = 2;
  Code out = {withIdx(Op::GlobalGet, kHeapTop), op(Op::I64ExtendI32U), i64c(7), op(Op::I64Add), i64c(-8),
              op(Op::I64And), withIdx(Op::LocalTee, at), withIdx(Op::LocalGet, size), op(Op::I64ExtendI32U),
              op(Op::I64Add), withIdx(Op::LocalSet, end)};
  // Out of memory when the end passes 4 GiB, or lies beyond the memory and
  // the memory cannot grow to hold it.
  append(out, {withIdx(Op::LocalGet, end), i64c(0xFFFFFFFFll), op(Op::I64GtU), blockOp(Op::If, ValType::I32),
               i32(1), op(Op::Else), withIdx(Op::LocalGet, end), op(Op::MemorySize), op(Op::I64ExtendI32U),
               i64c(16), op(Op::I64Shl), op(Op::I64GtU), blockOp(Op::If, ValType::I32), withIdx(Op::LocalGet, end),
               i64c(65535), op(Op::I64Add), i64c(16), op(Op::I64ShrU), op(Op::I32WrapI64), op(Op::MemorySize),
               op(Op::I32Sub), op(Op::MemoryGrow), i32(-1), op(Op::I32Eq), op(Op::Else), i32(0), op(Op::End),
               op(Op::End)});
  append(out, {blockOp(Op::If, std::nullopt), i32(static_cast<int32_t>(outOfMemory)), withIdx(Op::Call, panicBegin),
               i32(0), op(Op::Return), op(Op::End)});
  append(out, {withIdx(Op::LocalGet, end), op(Op::I32WrapI64), withIdx(Op::GlobalSet, kHeapTop),
               withIdx(Op::LocalGet, at), op(Op::I32WrapI64), op(Op::End)});
  return out;
}

// The allocator's index, its body made on first use.
uint32_t heapAlloc(Module& m) {
  if (!m.heapAllocBuilt) {
    m.heapAllocBuilt = true;
    Func& f = m.tree.Funcs[m.heapAllocFunc - m.tree.Imports.size()];
    f.Body = heapAllocBody(m.panics->beginFunc(), m.panics->fixedMessage(native::kOutOfMemory));
    f.Locals = {ValType::I64, ValType::I64};
    f.LocalNames = {"size", "at", "end"};
  }
  m.tree.NeedsMemory = true;
  return m.heapAllocFunc;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i > 0 ? ", " : "") + names[i];
  return out;
}

// The table of `targets` placed as static data; false (with the first
// missing function's position) when the module lacks one of them.
std::optional<uint32_t> placeTable(Module& m, const std::vector<std::string>& targets, const std::string& note,
                                   size_t* missing) {
  std::string bytes;
  for (size_t k = 0; k < targets.size(); k++) {
    auto it = m.funcIndex.find(targets[k]);
    if (targets[k].empty() || it == m.funcIndex.end()) {
      *missing = k;
      return std::nullopt;
    }
    uint32_t position = m.tableSlot(it->second);
    for (int b = 0; b < 4; b++) bytes.push_back(static_cast<char>((position >> (8 * b)) & 0xFF));
  }
  m.alignData(4);
  // A table of no slots still needs an address of its own.
  if (bytes.empty()) bytes.assign(4, '\0');
  m.tree.NeedsMemory = true;
  return m.placeData(std::move(bytes), note);
}

}  // namespace

std::vector<LowerFailure> placeVtables(Module& m, const std::vector<lir::MethodTable>& vtables) {
  std::vector<LowerFailure> failures;
  for (const lir::MethodTable& v : vtables) {
    std::string key = methodsKey(v.Methods);
    if (m.vtables.contains(key)) continue;
    std::vector<std::string> targets = v.Targets;
    targets.resize(v.Methods.size());
    for (size_t k = 0; k < targets.size(); k++) {
      if (targets[k].empty()) targets[k] = v.Methods[k];
    }
    size_t missing = 0;
    auto at = placeTable(m, targets, v.Note, &missing);
    if (!at) {
      std::string method = missing < v.DeclNames.size() ? v.DeclNames[missing] : targets[missing];
      failures.push_back({targets[missing], {},
                          fmt::format("interface vtable: witness method {} on {} has no emitted function",
                                      support::Quote(method), v.Selector),
                          -1});
      return failures;
    }
    m.vtables.emplace(std::move(key), *at);
  }
  return failures;
}

Fail Walk::emitInterfaceRecord(const lir::MakeStruct& node, Code& out) {
  if (node.Fields.size() != 2) {
    return fail(fmt::format("interface make_struct expects 2 fields, got {}", node.Fields.size()));
  }
  uint32_t base = newLocal(ValType::I32, "");
  frameAddr(frameCellSized(8, 4), out);
  out.push_back(withIdx(Op::LocalSet, base));
  const lir::Node* data = node.Fields[0];
  Index type = data->Type();
  if (type == 0 || isPointer(pool_, type)) {
    if (auto err = storeMember(base, 0, data, 0, out)) return err;
  } else if (!m_.valType(type)) {
    // A value of no bytes needs no box; its methods never read through it.
    if (auto err = emitStmt(data, out)) return err;
    append(out, {withIdx(Op::LocalGet, base), i32(0), memOp(Op::I32Store, 0, 2)});
  } else {
    uint32_t box = newLocal(ValType::I32, "box");
    out.push_back(i32(static_cast<int32_t>(m_.memberSize(type))));
    instrumentedCall(node.Src(), true, withIdx(Op::Call, heapAlloc(m_)), out);
    append(out, {withIdx(Op::LocalSet, box), withIdx(Op::LocalGet, base), withIdx(Op::LocalGet, box),
                 memOp(Op::I32Store, 0, 2)});
    if (auto err = storeMember(box, 0, data, type, out)) return err;
  }
  if (auto err = storeMember(base, 4, node.Fields[1], 0, out)) return err;
  out.push_back(withIdx(Op::LocalGet, base));
  return std::nullopt;
}

std::optional<uint32_t> vtableAddress(Module& m, const std::vector<std::string>& methods,
                                      const std::vector<std::string>& targets) {
  std::string key = methodsKey(methods);
  auto it = m.vtables.find(key);
  if (it == m.vtables.end() && targets.size() == methods.size()) {
    // A witness the context holds no table for (one made while only
    // checking) still names every function its slots hold.
    size_t missing = 0;
    if (auto at = placeTable(m, targets, "vtable: " + joined(methods), &missing)) {
      it = m.vtables.emplace(key, *at).first;
    }
  }
  if (it == m.vtables.end()) return std::nullopt;
  m.tree.NeedsMemory = true;
  return it->second;
}

Fail Walk::emitWitnessRef(const lir::WitnessRef& node, Code& out) {
  auto at = vtableAddress(m_, node.Methods, node.SlotTargets);
  if (!at) return fail(fmt::format("no vtable for witness [{}]", joined(node.Methods)));
  out.push_back(i32(static_cast<int32_t>(*at)));
  return std::nullopt;
}

}  // namespace ryn::generator::wasm
