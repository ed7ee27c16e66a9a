// Addresses and memory: taking the address of a place, loads and stores
// through pointers, pointer arithmetic, bit casts, the intrinsics that hand
// out frame storage, and the calls that name core machine operations.
#include <fmt/format.h>

#include "generator/wasm/walk.h"
#include "transform/intern/layout.h"

namespace ryn::generator::wasm {

namespace {

// The type a pointer or C pointer points to, or 0.
Index pointee(const intern::Pool& pool, Index type) {
  // Type indices run from 1 to `Len()` inclusive and 0 means no type, so both ends are checked
  // before the pool is asked. Just one pointer level is removed: a pointer to a pointer gives the
  // inner pointer.
  if (type == 0 || type > pool.Len()) return 0;
  if (auto* p = pool.GetIf<intern::PointerType>(type)) return p->Elem;
  if (auto* p = pool.GetIf<intern::CPointerType>(type)) return p->Elem;
  return 0;
}

}  // namespace

// Sets the flag of a slot whose address is taken directly, which `emitAddrOf` requires before it
// accepts a scalar slot. Block-addressed slots are passed over because their local already holds
// an address, and slots of no value have nothing to spill. `out` must hold one entry per slot of
// `fn`, since it is indexed unchecked.
void markSpill(const intern::Pool& pool, const lir::Fn& fn, const lir::Node* node, std::vector<uint8_t>& out) {
  auto* a = node->As<lir::AddrOf>();
  auto* g = a != nullptr && a->Place != nullptr ? a->Place->As<lir::Get>() : nullptr;
  if (g == nullptr || g->Slot < 0 || static_cast<size_t>(g->Slot) >= fn.Slots.size()) return;
  Index t = fn.Slots[static_cast<size_t>(g->Slot)].Type;
  if (t != 0 && t <= pool.Len() && !intern::BlockAddressed(pool, t) && !intern::IsNoValue(pool, t)) {
    out[static_cast<size_t>(g->Slot)] = 1;
  }
}

// Struct fields take their offsets from the module's `fieldOffsets`; everything else, an index out
// of range included, falls through to `memberTypeOffset`, which gives nullopt for a bad index. The
// fallback gets the original `type`, as it removes the pointer level itself.
std::optional<Member> Walk::memberOf(Index type, int64_t index) {
  Index subject = type;
  if (Index elem = pointee(pool_, type); elem != 0) subject = elem;
  const auto* s = subject == 0 || subject > pool_.Len() ? nullptr : pool_.GetIf<intern::StructType>(subject);
  if (s == nullptr || index < 0 || static_cast<size_t>(index) >= s->Fields.size()) {
    return memberTypeOffset(pool_, type, index);
  }
  return Member{s->Fields[index].Type, static_cast<uint32_t>(m_.fieldOffsets(subject, *s)[index])};
}

std::optional<Member> memberTypeOffset(const intern::Pool& pool, Index type, int64_t index) {
  if (Index elem = pointee(pool, type); elem != 0) type = elem;
  if (type == 0 || type > pool.Len() || index < 0) return std::nullopt;
  size_t i = static_cast<size_t>(index);
  if (auto* s = pool.GetIf<intern::StructType>(type)) {
    if (i >= s->Fields.size()) return std::nullopt;
    return Member{s->Fields[i].Type, static_cast<uint32_t>(structFieldOffset(pool, *s, i))};
  }
  if (auto* t = pool.GetIf<intern::TupleType>(type)) {
    auto elems = pool.SeqGet(t->Elems);
    if (i >= elems.size()) return std::nullopt;
    // A tuple member starts where the sizes of those before it end: with members of 4, 8 and 4
    // bytes, index 2 lies at 12 and index 0 at 0.
    uint64_t offset = 0;
    for (size_t k = 0; k < i; k++) offset += memberByteSize(pool, elems[k]);
    return Member{elems[i], static_cast<uint32_t>(offset)};
  }
  if (auto* u = pool.GetIf<intern::CUnionType>(type)) {
    if (i >= u->Fields.size()) return std::nullopt;
    // Union members all start at the block's own address, so only the type depends on the index.
    return Member{u->Fields[i].Type, 0};
  }
  if (pool.GetIf<intern::ArrayPointerType>(type) != nullptr && i < 2) {
    return Member{0, static_cast<uint32_t>(4 * i)};  // the element address, the length
  }
  return std::nullopt;
}

// Leaves one i32 address on the stack. What may be addressed is a field, a slot held in memory, a
// global, or the target of a pointer; other places fail.
Fail Walk::emitAddrOf(const lir::AddrOf& node, Code& out) {
  const lir::Node* place = node.Place;
  if (auto* f = place->As<lir::FieldGet>()) {
    auto member = memberOf(f->Subject->Type(), f->Field);
    if (!member) return fail(fmt::format("address-of unresolved field {}", f->Field));
    // The subject's value is itself an address, whether it is a pointer or a block, so a field
    // needs only its offset added.
    if (auto err = emit(f->Subject, out)) return err;
    if (member->Offset != 0) append(out, {i32(static_cast<int32_t>(member->Offset)), op(Op::I32Add)});
    return std::nullopt;
  }
  if (auto* g = place->As<lir::Get>()) {
    auto local = slotLocal(g->Slot);
    // The slot's type is read only when `slotLocal` found a local, so an unknown slot number never
    // indexes `Slots`.
    Index t = local ? fn_.Slots[static_cast<size_t>(g->Slot)].Type : 0;
    // A WebAssembly local has no address. The local can serve as one only for a block or a spilled
    // scalar, where it holds the address of the storage.
    if (!local || (!blockValue(t) && !spilled(g->Slot))) {
      return fail(fmt::format("address-of a non-spilled scalar slot {}", g->Slot));
    }
    out.push_back(withIdx(Op::LocalGet, *local));
    return std::nullopt;
  }
  if (auto* g = place->As<lir::GlobalGet>()) {
    auto it = m_.globals.find(g->Name);
    if (it == m_.globals.end()) return fail(fmt::format("address-of global {:?} has no slot", g->Name));
    m_.tree.NeedsMemory = true;
    out.push_back(i32(static_cast<int32_t>(it->second.Offset)));
    return std::nullopt;
  }
  // The place a pointer points to has that pointer as its address.
  if (auto* l = place->As<lir::Load>()) return emit(l->Ptr, out);
  return fail(fmt::format("address-of unsupported place {}", lir::KindName(place->Kind)));
}

Fail Walk::emitLoad(const lir::Load& node, Code& out) {
  if (auto err = emit(node.Ptr, out)) return err;
  m_.tree.NeedsMemory = true;
  if (blockValue(node.Type())) return std::nullopt;  // the pointer is the value
  if (!m_.valType(node.Type())) {
    // The pointer still runs for its effects, and its address is dropped to leave the stack
    // balanced.
    out.push_back(op(Op::Drop));
    return std::nullopt;
  }
  // Alignment is given as a power of two, so 2 means 4 bytes; `loadOp` may replace it to suit the
  // type.
  uint32_t align = 2;
  Op load = loadOp(pool_, node.Type(), &align);
  out.push_back(memOp(load, 0, align));
  return std::nullopt;
}

Fail Walk::emitStore(const lir::Store& node, Code& out) {
  m_.tree.NeedsMemory = true;
  Index target = pointee(pool_, node.Ptr->Type());
  Index valueType = node.Value->Type();
  bool fnValue = target != 0 && (pool_.GetIf<intern::FnType>(target) != nullptr ||
                                 pool_.GetIf<intern::ClosureType>(target) != nullptr);
  if (fnValue || blockValue(valueType)) {
    // A function value is copied at the size of the place it goes to, which
    // holds the largest value of its signature.
    uint64_t size = m_.memberSize(fnValue ? target : valueType);
    // Pointer first, then value, as in the scalar path below. Each address goes into a local of
    // its own because `copyBytes` takes locals, not stack operands.
    if (auto err = emit(node.Ptr, out)) return err;
    uint32_t to = newLocal(ValType::I32, "");
    out.push_back(withIdx(Op::LocalSet, to));
    if (auto err = emit(node.Value, out)) return err;
    uint32_t from = newLocal(ValType::I32, "");
    out.push_back(withIdx(Op::LocalSet, from));
    append(out, copyBytes(to, from, size));
    return std::nullopt;
  }
  if (!m_.valType(valueType)) {
    // Nothing to store, but the operands still run.
    if (auto err = emitStmt(node.Ptr, out)) return err;
    return emitStmt(node.Value, out);
  }
  // The store instruction expects the address beneath the value, which fixes this order.
  if (auto err = emit(node.Ptr, out)) return err;
  if (auto err = emit(node.Value, out)) return err;
  uint32_t align = 2;
  Op store = storeOp(pool_, valueType, &align);
  out.push_back(memOp(store, 0, align));
  return std::nullopt;
}

Fail Walk::emitPtrAdd(const lir::PtrAdd& node, Code& out) {
  if (auto err = emit(node.Ptr, out)) return err;
  if (auto err = emit(node.Delta, out)) return err;
  // Addresses are 32 bits: a wider count is cut to them.
  if (m_.valType(node.Delta->Type()) == ValType::I64) out.push_back(op(Op::I32WrapI64));
  // Without a valid element type the count is in bytes. Otherwise it is scaled: 3 elements of 12
  // bytes add 36. The arithmetic wraps at 32 bits, so a count of -1 adds 0xFFFFFFF4 and moves back
  // 12.
  uint64_t stride = node.Elem != 0 && node.Elem <= pool_.Len() ? elemFootprint(pool_, node.Elem) : 1;
  if (stride != 1) append(out, {i32(static_cast<int32_t>(stride)), op(Op::I32Mul)});
  out.push_back(op(Op::I32Add));
  return std::nullopt;
}

Fail Walk::emitReinterpret(const lir::Reinterpret& node, Code& out) {
  if (auto err = emit(node.Operand, out)) return err;
  auto from = m_.valType(node.Operand->Type());
  auto to = m_.valType(node.Type());
  // With equal value types, or none on one side, the operand's code already is the result.
  if (!from || !to || *from == *to) return std::nullopt;
  // The same bits under another value type: floats and integers of one
  // width swap their view, integers of two widths are cut or zero-extended.
  auto is = [&](ValType a, ValType b) { return *from == a && *to == b; };
  // Pairs not listed fail, such as f32 to i64. Widening does not keep the sign: an i32 of -1
  // becomes 4294967295 as an i64, and 0x100000005 cut to i32 is 5.
  if (is(ValType::F32, ValType::I32)) out.push_back(op(Op::I32ReinterpretF32));
  else if (is(ValType::I32, ValType::F32)) out.push_back(op(Op::F32ReinterpretI32));
  else if (is(ValType::F64, ValType::I64)) out.push_back(op(Op::I64ReinterpretF64));
  else if (is(ValType::I64, ValType::F64)) out.push_back(op(Op::F64ReinterpretI64));
  else if (is(ValType::I64, ValType::I32)) out.push_back(op(Op::I32WrapI64));
  else if (is(ValType::I32, ValType::I64)) out.push_back(op(Op::I64ExtendI32U));
  else return fail(fmt::format("reinterpret of {} as {}", WatName(*from), WatName(*to)));
  return std::nullopt;
}

Fail Walk::emitIntrinsic(const lir::Intrinsic& node, Code& out) {
  if (lir::IntrinsicNamed(node.Name) == lir::IntrinsicKind::DirtyStackAlloc) {
    // Frame storage for a value of the named type, not cleared.
    Index t = node.Type();
    uint64_t size = 0;
    if (t != 0 && t <= pool_.Len()) {
      // When the node's type is a pointer, the storage is sized for what it points to, not for the
      // pointer.
      if (Index elem = pointee(pool_, t); elem != 0) t = elem;
      size = m_.blockBytes(t);
      if (size == 0) size = intern::SizeOf(pool_, t, intern::Wasm32Layout);
    }
    // Sizes round up to whole 4-byte words, so 5 becomes 8. A size of 0, from an empty or
    // unresolved type, still gets one word and thus a valid cell.
    size = (size + 3) / 4 * 4;
    if (size == 0) size = 4;
    m_.tree.NeedsMemory = true;
    frameAddr(frameCellSized(size, 4), out);
    return std::nullopt;
  }
  return fail(fmt::format("unsupported intrinsic {:?}", node.Name));
}

// Returns true when the name is a core operation, even if lowering it failed, so `err` must be
// checked as well. False means nothing was emitted and the call is still to be lowered.
bool Walk::coreOp(const lir::Call& call, Code& out, Fail& err) {
  const std::string& name = call.Target;
  if (name == "memory_size") {
    out.push_back(op(Op::MemorySize));
  } else if (name == "memory_grow") {
    if (call.Args.size() != 1) {
      err = fail(fmt::format("memory_grow expects 1 arg, got {}", call.Args.size()));
      return true;
    }
    if ((err = emit(call.Args[0], out))) return true;
    out.push_back(op(Op::MemoryGrow));
  } else if (name == "heap_base") {
    // This reads the global that `heapAllocBody` advances, so the result grows as values are
    // boxed.
    out.push_back(withIdx(Op::GlobalGet, kHeapTop));
  } else if (name == "argv_base") {
    // The region the host copies the program's arguments into, placed once.
    if (m_.argvBase == 0) {
      m_.alignData(4);
      // A base of 0 marks the region as not yet placed. The base is taken after aligning and
      // before the data end moves past the region; later uses find it set and push the same
      // address.
      m_.argvBase = m_.dataBump;
      m_.moveDataEnd(m_.argvBase + kArgvCapacity);
    }
    out.push_back(i32(static_cast<int32_t>(m_.argvBase)));
  } else if (name == "argv_capacity") {
    out.push_back(i32(static_cast<int32_t>(kArgvCapacity)));
    // The capacity is a plain constant, so this returns before the module is marked as needing
    // memory.
    return true;
  } else {
    return false;
  }
  m_.tree.NeedsMemory = true;
  return true;
}

}  // namespace ryn::generator::wasm
