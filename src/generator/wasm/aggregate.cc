// Aggregates: structs, tuples, array pointers and interface records built
// in frame cells, fixed arrays, member reads and writes, and the copy of one
// struct into another of a different type through a field map. A value of
// a block-addressed type is the address of its block; a member of such a
// type is read as its address inside the parent and written by copying.
#include <algorithm>

#include <fmt/format.h>

#include "absl/container/inlined_vector.h"
#include "generator/wasm/walk.h"
#include "transform/intern/format.h"
#include "transform/intern/layout.h"

namespace ryn::generator::wasm {

// Used for error messages, so it must cope with the bad types they report. Valid pool indices run
// from 1 to Len(); anything else gives a placeholder instead of a lookup out of range.
std::string typeText(const intern::Pool& pool, Index type) {
  if (type == 0 || type > pool.Len()) return "<unresolved>";
  return intern::Format(pool, type);
}

namespace {

// Looks through one pointer or C pointer, so a pointer to an interface counts as an interface too.
// The element index is checked again, since it may be unresolved even when the pointer is not.
bool isInterface(const intern::Pool& pool, Index type) {
  if (type == 0 || type > pool.Len()) return false;
  if (auto* p = pool.GetIf<intern::PointerType>(type)) type = p->Elem;
  else if (auto* c = pool.GetIf<intern::CPointerType>(type)) type = c->Elem;
  return type != 0 && type <= pool.Len() && pool.GetIf<intern::InterfaceType>(type) != nullptr;
}

// The member types and offsets of a struct, tuple or array pointer. Most
// aggregates have a few members: they are held without a heap list.
using Members = absl::InlinedVector<Member, 8>;
// Gives nullopt for an index outside the pool and for any type other than these three kinds, which
// the caller turns into its own error.
std::optional<Members> aggMembers(Module& m, Index type) {
  const intern::Pool& pool = m.pool;
  if (type == 0 || type > pool.Len()) return std::nullopt;
  Members out;
  if (auto* s = pool.GetIf<intern::StructType>(type)) {
    const std::vector<uint64_t>& offsets = m.fieldOffsets(type, *s);
    out.reserve(offsets.size());
    for (size_t i = 0; i < offsets.size(); i++) {
      out.push_back(Member{s->Fields[i].Type, static_cast<uint32_t>(offsets[i])});
    }
  } else if (auto* t = pool.GetIf<intern::TupleType>(type)) {
    uint64_t offset = 0;
    // Elements lie end to end, each starting at the sum of the member sizes before it: sizes 4, 8
    // and 4 give offsets 0, 4 and 12.
    for (Index elem : pool.SeqGet(t->Elems)) {
      out.push_back(Member{elem, static_cast<uint32_t>(offset)});
      offset += m.memberSize(elem);
    }
  } else if (pool.GetIf<intern::ArrayPointerType>(type) != nullptr) {
    for (int64_t i = 0; i < 2; i++) out.push_back(*memberTypeOffset(pool, type, i));
  } else {
    return std::nullopt;
  }
  return out;
}

// Builds code that pushes the local plus the offset; an offset of 0 needs no addition and leaves
// just the local.
Code addOffset(uint32_t local, uint32_t offset) {
  Code out = {withIdx(Op::LocalGet, local)};
  if (offset != 0) append(out, {i32(static_cast<int32_t>(offset)), op(Op::I32Add)});
  return out;
}

}  // namespace

// Evaluates `value` and stores it at `offset` bytes past the address held in local `base`. The
// base is a local and not a stack operand because callers use it again for the next member, while
// a store consumes its address.
Fail Walk::storeMember(uint32_t base, uint32_t offset, const lir::Node* value, Index type,
                       Code& out) {
  m_.tree.NeedsMemory = true;
  // A type without a WebAssembly value has nothing to store, but its expression is still emitted
  // as a statement so that its effects happen.
  if (type != 0 && !m_.valType(type)) return emitStmt(value, out);
  // A block value is built directly at the member's address, with no separate store instruction
  // after it.
  if (blockValue(type)) return emitInto(value, addOffset(base, offset), out);
  // The address goes on the stack before the value, since a store expects it underneath.
  put(out, withIdx(Op::LocalGet, base));
  if (auto err = emit(value, out)) return err;
  if (!full_) return std::nullopt;
  // The alignment is a power of two's exponent, as in the WebAssembly encoding, so 2 means 4
  // bytes. Type 0 is stored as an i32 with this default; for other types storeOp may change it.
  uint32_t align = 2;
  Op store = type == 0 ? Op::I32Store : storeOp(pool_, type, &align);
  out.push_back(memOp(store, offset, align));
  return std::nullopt;
}

// Builds the value in a frame cell and leaves the cell's address on the stack, except for a type
// without a value, which leaves nothing.
Fail Walk::emitMakeStruct(const lir::MakeStruct& node, Code& out) {
  Index type = node.Type();
  // The fields are still emitted in order for their effects.
  if (type != 0 && type <= pool_.Len() && intern::IsNoValue(pool_, type)) {
    for (const lir::Node* f : node.Fields) {
      if (auto err = emitStmt(f, out)) return err;
    }
    return std::nullopt;
  }
  // This must come before aggMembers, which knows no interface types and would make the node fail
  // as a non-aggregate.
  if (isInterface(pool_, type)) return emitInterfaceRecord(node, out);
  auto members = aggMembers(m_, type);
  if (!members) return fail(fmt::format("make_struct on non-aggregate {}", typeText(pool_, type)));
  // The node has to give a value for each member, because values and members are paired by
  // position below.
  if (members->size() != node.Fields.size()) {
    return fail(fmt::format("make_struct has {} fields, type {} has {}", node.Fields.size(),
                            typeText(pool_, type), members->size()));
  }
  uint32_t base = newLocal(ValType::I32, "");
  frameAddr(frameCell(type), out);
  put(out, withIdx(Op::LocalSet, base));
  for (size_t i = 0; i < members->size(); i++) {
    const Member& m = (*members)[i];
    if (auto err = storeMember(base, m.Offset, node.Fields[i], m.Type, out)) return err;
  }
  put(out, withIdx(Op::LocalGet, base));
  return std::nullopt;
}

// With `dest`, the array is built at the address that code pushes and nothing is left on the
// stack. Without it, the array gets a frame cell of its own and the cell's address is the result.
Fail Walk::emitMakeArray(const lir::MakeArray& node, Code& out, const Code* dest) {
  Index type = node.Type();
  auto* a = type != 0 && type <= pool_.Len() ? pool_.GetIf<intern::ArrayType>(type) : nullptr;
  if (a == nullptr) return fail(fmt::format("make_array type {} is not a fixed array", typeText(pool_, type)));
  // Elements sit one stride apart, so with a stride of 8 element 3 is stored at offset 24.
  uint64_t stride = elemFootprint(pool_, a->Elem);
  uint64_t size = m_.memberSize(type);
  uint64_t length = intern::ArrayLen(*a);
  if (node.Elems.size() > length) {
    return fail(fmt::format("make_array has {} elements, type {} has {}", node.Elems.size(),
                            typeText(pool_, type), length));
  }
  m_.tree.NeedsMemory = true;
  uint32_t base = newLocal(ValType::I32, "");
  if (dest != nullptr) {
    // A check keeps only the calls, and the elements built in place make
    // none.
    if (!full_) return std::nullopt;
    wasm::append(out, *dest);
  } else {
    frameAddr(frameCellSized(size, intern::AlignOf(pool_, type, intern::Wasm32Layout)), out);
  }
  out.push_back(withIdx(Op::LocalSet, base));
  // Frame cells are not cleared: elements the list does not reach are
  // zeroed, so an array written with fewer elements reads zeros there.
  if (node.Elems.size() < length) {
    // Clearing has to precede the element stores below, which it would otherwise wipe. Up to 64
    // bytes it takes at most 16 word stores.
    if (size <= 64) {
      for (uint32_t at = 0; at + 4 <= size; at += 4) {
        append(out, {withIdx(Op::LocalGet, base), i32(0), memOp(Op::I32Store, at, 2)});
      }
    } else {
      // A larger array takes one memory.fill, whose operands are the address, the byte value and
      // the length, in that order.
      append(out, {withIdx(Op::LocalGet, base), i32(0), i32(static_cast<int32_t>(size)),
                   op(Op::MemoryFill)});
    }
  }
  for (size_t i = 0; i < node.Elems.size(); i++) {
    if (auto err = storeMember(base, static_cast<uint32_t>(stride * i), node.Elems[i], a->Elem, out)) {
      return err;
    }
  }
  if (dest == nullptr) out.push_back(withIdx(Op::LocalGet, base));
  return std::nullopt;
}

// Leaves the member's value on the stack, or its address when the member is itself
// block-addressed.
Fail Walk::emitFieldGet(const lir::FieldGet& node, Code& out) {
  Index subject = node.Subject->Type();
  if (isInterface(pool_, subject)) {
    // Field 0 is the data address, field 1 the vtable's.
    if (auto err = emit(node.Subject, out)) return err;
    m_.tree.NeedsMemory = true;
    out.push_back(memOp(Op::I32Load, static_cast<uint32_t>(4 * node.Field), 2));
    return std::nullopt;
  }
  auto member = memberOf(subject, node.Field);
  if (!member) {
    return fail(fmt::format("field_get {} on non-aggregate {}", node.Field, typeText(pool_, subject)));
  }
  if (member->Type != 0 && !m_.valType(member->Type)) return std::nullopt;
  if (auto err = emit(node.Subject, out)) return err;
  m_.tree.NeedsMemory = true;
  // Nothing is loaded or copied here: the result points into the parent's block. A member at
  // offset 0 shares the parent's address, so the addition is left out.
  if (blockValue(member->Type)) {
    if (member->Offset != 0 && full_) append(out, {i32(static_cast<int32_t>(member->Offset)), op(Op::I32Add)});
    return std::nullopt;
  }
  if (!full_) return std::nullopt;
  // The offset goes into the load instruction itself, so a scalar member needs no separate
  // addition. Type 0 is read as an i32, matching storeMember.
  uint32_t align = 2;
  Op load = member->Type == 0 ? Op::I32Load : loadOp(pool_, member->Type, &align);
  out.push_back(memOp(load, member->Offset, align));
  return std::nullopt;
}

// The subject is evaluated before the value, and its address waits in a local because storeMember
// takes its base that way.
Fail Walk::emitFieldSet(const lir::FieldSet& node, Code& out) {
  Index subject = node.Subject->Type();
  auto member = memberOf(subject, node.Field);
  if (!member) {
    return fail(fmt::format("field_set {} on non-aggregate {}", node.Field, typeText(pool_, subject)));
  }
  if (auto err = emit(node.Subject, out)) return err;
  uint32_t base = newLocal(ValType::I32, "");
  out.push_back(withIdx(Op::LocalSet, base));
  return storeMember(base, member->Offset, node.Value, member->Type, out);
}

// Copies the mapped fields into a frame cell of the destination type and leaves that cell's
// address. Destination fields that no pair names are not written here.
Fail Walk::emitStructCopy(const lir::StructCopy& node, Code& out) {
  Index to = node.Type();
  Index from = node.From->Type();
  auto* dst = to != 0 && to <= pool_.Len() ? pool_.GetIf<intern::StructType>(to) : nullptr;
  if (dst == nullptr) return fail(fmt::format("struct_copy destination {} is not a struct", typeText(pool_, to)));
  auto* src = from != 0 && from <= pool_.Len() ? pool_.GetIf<intern::StructType>(from) : nullptr;
  if (src == nullptr) return fail(fmt::format("struct_copy source {} is not a struct", typeText(pool_, from)));
  if (auto err = emit(node.From, out)) return err;
  uint32_t s = newLocal(ValType::I32, "");
  out.push_back(withIdx(Op::LocalSet, s));
  uint32_t d = newLocal(ValType::I32, "");
  frameAddr(frameCell(to), out);
  out.push_back(withIdx(Op::LocalSet, d));
  m_.tree.NeedsMemory = true;
  for (const lir::FieldPair& pair : node.FieldMap) {
    // Both indices are checked, negative ones included, before they are cast and used on the field
    // lists.
    if (pair.Src < 0 || static_cast<size_t>(pair.Src) >= src->Fields.size() || pair.Dst < 0 ||
        static_cast<size_t>(pair.Dst) >= dst->Fields.size()) {
      return fail(fmt::format("struct_copy field pair {}<-{} out of range", pair.Dst, pair.Src));
    }
    // The destination field's type decides both the load and the store, so a pair must join fields
    // of the same representation.
    Index field = dst->Fields[static_cast<size_t>(pair.Dst)].Type;
    // The offsets are taken from each struct's own layout, because the same field can sit at
    // different places in the two.
    auto so = static_cast<uint32_t>(structFieldOffset(pool_, *src, static_cast<size_t>(pair.Src)));
    auto dof = static_cast<uint32_t>(structFieldOffset(pool_, *dst, static_cast<size_t>(pair.Dst)));
    if (!m_.valType(field)) continue;
    if (blockValue(field)) {
      // copyBytes takes its addresses as locals, so both are computed and parked first.
      uint32_t from = newLocal(ValType::I32, "");
      uint32_t into = newLocal(ValType::I32, "");
      append(out, addOffset(s, so));
      out.push_back(withIdx(Op::LocalSet, from));
      append(out, addOffset(d, dof));
      out.push_back(withIdx(Op::LocalSet, into));
      append(out, copyBytes(into, from, m_.memberSize(field)));
      continue;
    }
    uint32_t align = 2;
    Op load = loadOp(pool_, field, &align);
    Op store = storeOp(pool_, field, &align);
    // The destination address is pushed first and stays beneath while the load replaces the source
    // address with the value, leaving the store its two operands.
    append(out, {withIdx(Op::LocalGet, d), withIdx(Op::LocalGet, s), memOp(load, so, align),
                 memOp(store, dof, align)});
  }
  out.push_back(withIdx(Op::LocalGet, d));
  return std::nullopt;
}

// Writes a union value into the block of another union that has all its members. A tag is the
// member's position in its own union, so it may need renumbering: going from {A, C} to {A, B, C},
// A keeps 0 and C changes from 1 to 2. Both types must already be known to be unions, and nothing
// is left on the stack.
Fail Walk::emitUnionWiden(const lir::UnionWrap& node, const Code& dest, Code& out) {
  auto* to = pool_.GetIf<intern::UnionType>(node.Type());
  auto* from = pool_.GetIf<intern::UnionType>(node.MemberType);
  if (intern::SingletonUnion(pool_, *from)) {
    return fail(fmt::format("union widen from {}, which has no tag", typeText(pool_, node.MemberType)));
  }
  auto targets = pool_.SeqGet(to->Members);
  auto sources = pool_.SeqGet(from->Members);
  // All positions are found before any code is emitted, so a missing member fails with `out`
  // unchanged.
  std::vector<size_t> position(sources.size());
  for (size_t i = 0; i < sources.size(); i++) {
    auto it = std::find(targets.begin(), targets.end(), sources[i]);
    if (it == targets.end()) {
      return fail(fmt::format("union widen: {} is not a member of {}", typeText(pool_, sources[i]),
                              typeText(pool_, node.Type())));
    }
    position[i] = static_cast<size_t>(it - targets.begin());
  }
  m_.tree.NeedsMemory = true;
  if (auto err = emit(node.Member, out)) return err;
  uint32_t s = newLocal(ValType::I32, "");
  uint32_t d = newLocal(ValType::I32, "");
  uint32_t tag = newLocal(ValType::I32, "");
  out.push_back(withIdx(Op::LocalSet, s));
  append(out, dest);
  out.push_back(withIdx(Op::LocalSet, d));
  // The local starts with the source's tag, so a member whose position is the same in both unions
  // needs no test below.
  append(out, {withIdx(Op::LocalGet, s), memOp(Op::I32Load, 0, 2), withIdx(Op::LocalSet, tag)});
  // Each test reads the source's own tag, so the renumbering is one mapping
  // and never a chain.
  for (size_t i = 0; i < sources.size(); i++) {
    if (position[i] == i) continue;
    append(out, {withIdx(Op::LocalGet, s), memOp(Op::I32Load, 0, 2), i32(static_cast<int32_t>(i)),
                 op(Op::I32Eq), blockOp(Op::If, std::nullopt), i32(static_cast<int32_t>(position[i])),
                 withIdx(Op::LocalSet, tag), op(Op::End)});
  }
  // The source's footprint bounds the copy, since the payload can be no larger. With a footprint
  // of 12, the 8 bytes after the 4-byte tag are copied; a footprint of 4 is a tag alone.
  uint64_t size = unionFootprint(pool_, *from);
  if (size > 4) {
    uint32_t p = newLocal(ValType::I32, "");
    uint32_t q = newLocal(ValType::I32, "");
    append(out, addOffset(s, 4));
    out.push_back(withIdx(Op::LocalSet, p));
    append(out, addOffset(d, 4));
    out.push_back(withIdx(Op::LocalSet, q));
    append(out, copyBytes(q, p, size - 4));
  }
  // The tag is written apart from the payload copy, which starts at byte 4 and so does not carry
  // the old number over.
  append(out, {withIdx(Op::LocalGet, d), withIdx(Op::LocalGet, tag), memOp(Op::I32Store, 0, 2)});
  return std::nullopt;
}

}  // namespace ryn::generator::wasm
