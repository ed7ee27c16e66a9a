// Aggregates (structs, arrays, fields, copies), variants, unions, addresses,
// pointers and casts. A new aggregate value takes a block of the function's
// aggregate area, one block per LIR node, and its value is the block's
// address. Enums with payloads are laid out as a 4-byte tag at 0 and the
// payload fields from 4; unions as a 4-byte tag and the payload at 4.
#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "generator/layout/lp64/lp64.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;
using intern::PrimKind;

namespace {

// Fields a word apart, whatever their types.
bool pairOrRange(const intern::StructType& st) { return lp64::PairStruct(st) || lp64::IsRangeStruct(st); }

}  // namespace

// Finds where field `i` of a container lies and how to load or store it. Failure is reported only
// through `found` staying false, so callers test it before they use the offset, unless they have
// already checked the index against the type.
Member Walker::memberOffset(Index container, int64_t i) const {
  Member m;
  if (container == 0 || i < 0) return m;
  // A pointer to a container is looked through, so the offset counts from the pointed-to address.
  // The element type may itself be 0, which is why the C pointer test and the line after it check
  // again.
  if (auto* p = pool.GetIf<intern::PointerType>(container)) container = p->Elem;
  if (auto* p = container == 0 ? nullptr : pool.GetIf<intern::CPointerType>(container)) {
    container = p->Elem;
  }
  if (container == 0) return m;
  // Fills in the shared `m`. For type 0 the width and sign keep their defaults, since there is
  // nothing to look up in the pool.
  auto scalar = [&](Index t, uint32_t off, bool agg) {
    m.type = t;
    m.offset = off;
    m.aggregate = agg;
    m.found = true;
    if (t != 0) {
      m.width = scalarStoreWidth(pool, t);
      m.sext = signedLoad(t);
    }
    return m;
  };
  size_t n = static_cast<size_t>(i);
  const intern::Value& v = pool.Get(container);
  if (auto* st = std::get_if<intern::StructType>(&v)) {
    if (n >= st->Fields.size()) return m;
    Index t = st->Fields[n].Type;
    if (pairOrRange(*st)) return scalar(t, static_cast<uint32_t>(8 * n), isAggregateElem(pool, t));
    uint32_t off = 0;
    // The field's own alignment is applied before the loop stops, but its size is not added.
    // Naturally aligned fields of 1, 4 and 1 bytes land at 0, 4 and 8.
    for (size_t k = 0;; k++) {
      off = alignUp(off, lp64::AlignOf(pool, st->Fields[k].Type));
      if (k == n) break;
      off += lp64::FieldByteSize(pool, st->Fields[k].Type);
    }
    return scalar(t, off, isAggregateElem(pool, t));
  }
  if (auto* tu = std::get_if<intern::TupleType>(&v)) {
    auto elems = pool.SeqGet(tu->Elems);
    if (n >= elems.size()) return m;
    return scalar(elems[n], lp64::TupleElemOffset(pool, *tu, n), isAggregateElem(pool, elems[n]));
  }
  // The fields of a C union overlap, so each one starts at offset 0.
  if (auto* cu = std::get_if<intern::CUnionType>(&v)) {
    if (n >= cu->Fields.size()) return m;
    return scalar(cu->Fields[n].Type, 0, isAggregateElem(pool, cu->Fields[n].Type));
  }
  if (std::holds_alternative<intern::ArrayPointerType>(v) ||
      std::holds_alternative<intern::InterfaceType>(v)) {
    // These containers are two words and have no field types of their own, so the container stands
    // in as the member type. emitMakeStruct recognises such a word by that. The second word of an
    // array pointer is 4 bytes wide and sign-extended on load; an interface has two full words.
    if (n > 1) return m;
    bool arrayPtr = std::holds_alternative<intern::ArrayPointerType>(v);
    scalar(container, static_cast<uint32_t>(8 * n), false);
    m.width = arrayPtr && n == 1 ? 4 : 8;
    m.sext = arrayPtr && n == 1;
    return m;
  }
  return m;
}

// Expects the value, or its address when `byAddress` is set, in x0 and writes it at `block`, an
// offset in the aggregate area. x9 is overwritten with the destination. A type without a value
// stores nothing, so x0 may hold anything then.
void Walker::storeMember(uint32_t block, Index t, uint32_t size, bool byAddress) {
  if (!hasValue(t)) return;
  g.emitAggAddr(s, 9, block);
  if (byAddress) {
    aggCopy(9, 0, size);
  } else {
    scalarStore(t, 0, 9, 0);
  }
}

void Walker::storeTag(uint32_t block, uint64_t tag) {
  g.emitAggAddr(s, 9, block);
  // Register 31 reads as zero in a store, which saves loading the constant.
  if (tag == 0) {
    sturW(s, 31, 9, 0);
    return;
  }
  movImm(s, 10, tag);
  sturW(s, 10, 9, 0);
}

// The distance between neighbouring elements. emitMakeArray, emitLoad and emitPtrAdd all take it
// from here, so building an array and stepping a pointer through it agree; a change for one kind
// of element has to be made here.
uint32_t Walker::strideOf(Index elem) const {
  if (auto* e = pool.GetIf<intern::EnumType>(elem); e && intern::EnumHasPayload(*e)) {
    return lp64::EnumSize(pool, e);
  }
  if (pool.GetIf<intern::InterfaceType>(elem)) return 16;
  return lp64::ElemStride(pool, elem);
}

// The address of the memory behind a place into x0.
Fail Walker::containerAddr(const Node* place) {
  Index t = place->Type();
  // A block-addressed value already is its address, so evaluating the place is enough.
  if (lirAddressed(pool, t)) return emit(place);
  if (t != 0) {
    auto k = intern::KindOf(pool.Get(t));
    if (k == intern::ValueKind::PointerType || k == intern::ValueKind::CPointerType ||
        k == intern::ValueKind::ArrayPointerType) {
      // For a place that holds a pointer, the container is what it points at. The pointer's value
      // is wanted, not the address of the variable holding it.
      return emit(place);
    }
  }
  // A scalar struct inside another container has no address as a value, so the outer container is
  // located first and the field offset added. Nested fields recurse, and their offsets add up.
  if (auto* f = place->As<lir::FieldGet>()) {
    Member m = memberOffset(f->Subject->Type(), f->Field);
    if (!m.found) return failf("field_set container address unresolved");
    if (auto err = containerAddr(f->Subject)) return err;
    addOff(0, 0, m.offset);
    return std::nullopt;
  }
  if (auto* get = place->As<lir::Get>()) {
    // A scalar local is reached through its home in the frame, so that a write changes the
    // variable and not a copy in a register.
    if (auto err = g.leaSlotHome(s, get->Slot)) return err;
    return std::nullopt;
  }
  if (auto* global = place->As<lir::GlobalGet>()) return globalAddr(global->Name);
  // What a pointer points at lies at the pointer.
  if (auto* load = place->As<lir::Load>()) return emit(load->Ptr);
  // An element's bounds checks come first, then the element's place.
  if (auto* b = place->As<lir::Block>(); b != nullptr && !b->Stmts.empty()) {
    int64_t label = -1;
    if (b->Label != 0) {
      label = g.newLabel("break");
      // The label must be known before the statements are emitted, since they may break to it. It
      // is placed after the address code and then forgotten, so later code cannot resolve to it.
      lirLabels[b->Label] = label;
    }
    for (size_t i = 0; i + 1 < b->Stmts.size(); i++) {
      if (auto err = emit(b->Stmts[i])) return err;
    }
    // Only the last statement names the place; the ones before it were emitted for their effects.
    if (auto err = containerAddr(b->Stmts.back())) return err;
    if (label >= 0) {
      g.placeLabel(s, label);
      lirLabels.erase(b->Label);
    }
    return std::nullopt;
  }
  return failf(support::Format("field_set into unsupported scalar-struct place *lir.{}",
                               lir::KindName(place->Kind)));
}

// Builds a struct, tuple or array pointer in a fresh block and leaves the address in x0. A struct
// that is a scalar takes no block: its value is that of its only field.
Fail Walker::emitMakeStruct(const lir::MakeStruct& n) {
  Index t = n.Type();
  if (!hasValue(t)) {
    // The result has no value, but the field expressions may have effects and are still evaluated.
    for (const Node* f : n.Fields) {
      if (auto err = emit(f)) return err;
    }
    return std::nullopt;
  }
  if (pool.GetIf<intern::InterfaceType>(t)) return emitMakeInterface(n);
  if (isFnLike(t)) return failf(support::Format("make_struct of {}", typeText(t)));
  if (lirAddressed(pool, t)) {
    size_t count = 0;
    if (auto* st = pool.GetIf<intern::StructType>(t)) {
      count = st->Fields.size();
    } else if (auto* tu = pool.GetIf<intern::TupleType>(t)) {
      count = pool.SeqGet(tu->Elems).size();
    } else if (pool.GetIf<intern::ArrayPointerType>(t)) {
      count = 2;
    } else {
      return failf(support::Format("make_struct on non-aggregate {}", typeText(t)));
    }
    // With the counts equal, every index in the loop below is in range, which is why `found` is
    // not tested there.
    if (count != n.Fields.size()) {
      return failf(support::Format("make_struct has {} fields, type {} has {}", n.Fields.size(),
                                   typeText(t), count));
    }
    // The block is taken before the fields are emitted, so a nested aggregate gets a block of its
    // own and cannot overwrite fields already stored.
    uint32_t block = g.allocAgg(lp64::AggregateByteSize(pool, t));
    for (size_t i = 0; i < n.Fields.size(); i++) {
      Member m = memberOffset(t, static_cast<int64_t>(i));
      if (auto err = emit(n.Fields[i])) return err;
      if (m.type == t) {  // a word of an array pointer
        g.emitAggAddr(s, 9, block + m.offset);
        store(m.width, 0, 9, 0);
        continue;
      }
      storeMember(block + m.offset, m.type, lp64::FieldByteSize(pool, m.type), m.aggregate);
    }
    g.emitAggAddr(s, 0, block);
    return std::nullopt;
  }
  if (n.Fields.size() > 1) {
    return failf(support::Format("scalar make_struct on {} with {} fields", typeText(t), n.Fields.size()));
  }
  // An empty struct still counts as a word, so it gets a defined value of 0.
  if (n.Fields.empty()) {
    movImm(s, 0, 0);
    return std::nullopt;
  }
  return emit(n.Fields[0]);
}

Fail Walker::emitMakeArray(const lir::MakeArray& n) {
  auto* a = n.Type() == 0 ? nullptr : pool.GetIf<intern::ArrayType>(n.Type());
  if (a == nullptr) return failf(support::Format("make_array type {} is not a fixed array", typeText(n.Type())));
  uint32_t stride = strideOf(a->Elem);
  // Multiplied in 64 bits and checked before the cast to 32. A stride of 16 with 2^28 elements is
  // 2^32 bytes, which would become 0 in 32 bits and pass the limit.
  uint64_t bytes = uint64_t{stride} * intern::ArrayLen(*a);
  if (bytes > kMaxLargeFrameSize) {
    return failf(support::Format("an array of {} bytes is larger than a frame may be (256 MiB)", bytes));
  }
  uint32_t block = g.allocAgg(static_cast<uint32_t>(bytes));
  // No element list means an array of zeros. The clearing runs to the size rounded up to 16: for
  // 20 bytes the end is 32, cleared by four stores at 0, 8, 16 and 24.
  if (n.Elems.empty()) {
    g.emitAggAddr(s, 9, block);
    uint32_t end = round16(static_cast<uint32_t>(bytes));
    if (end <= 256) {
      for (uint32_t k = 0; k < end; k += 8) store(8, 31, 9, k);
    } else {
      // A large block is cleared by a loop of words.
      movImm(s, 11, 0);
      // x11 is the running offset and x16 the end. The test stands at the bottom, so the body runs
      // at least once, which is right because this path has an end above 256.
      movImm(s, 16, end);
      strXReg(s, 31, 9, 11);
      addImm(s, 11, 11, 8);
      cmpReg(s, 11, 16);
      // The branch goes back 12 bytes, three instructions, to the store. The store, the add and
      // the compare must each stay a single instruction, and anything added to the loop changes
      // this distance.
      s.add(Bcond(kCondCC, -12), "b.cc " + pcRel(-12));
    }
  } else {
    bool byAddress = addressed(a->Elem);
    for (size_t i = 0; i < n.Elems.size(); i++) {
      if (auto err = emit(n.Elems[i])) return err;
      // The stride also serves as the copy size, so an element copied by address takes its padding
      // along.
      storeMember(block + stride * static_cast<uint32_t>(i), a->Elem, stride, byAddress);
    }
  }
  g.emitAggAddr(s, 0, block);
  return std::nullopt;
}

Fail Walker::emitFieldGet(const lir::FieldGet& n) {
  Index t = n.Subject->Type();
  Index peeled = t;
  if (auto* p = t == 0 ? nullptr : pool.GetIf<intern::PointerType>(t)) peeled = p->Elem;
  if (isFnLike(peeled)) return failf(support::Format("field_get on {}", typeText(t)));
  bool pointer = t != 0 && (pool.GetIf<intern::PointerType>(t) || pool.GetIf<intern::CPointerType>(t) ||
                            pool.GetIf<intern::ArrayPointerType>(t));
  // A scalar struct held by value is the same word as its field, so the subject's value is the
  // result and no offset is needed.
  if (!pointer && !lirAddressed(pool, t)) return emit(n.Subject);
  Member m = memberOffset(t, n.Field);
  if (!m.found) return failf(support::Format("field_get {} on non-aggregate {}", n.Field, typeText(t)));
  if (!hasValue(m.type)) return std::nullopt;
  if (auto err = emit(n.Subject)) return err;
  // An aggregate field is returned as an address inside the container, not as a copy. A later
  // write to the container shows through it.
  if (m.aggregate) {
    addOff(0, 0, m.offset);
  } else {
    load(m.width, m.sext, 0, 0, m.offset);
  }
  return std::nullopt;
}

// Evaluates the container's address first and the value second, then stores.
Fail Walker::emitFieldSet(const lir::FieldSet& n) {
  Member m = memberOffset(n.Subject->Type(), n.Field);
  if (!m.found) {
    return failf(support::Format("field_set {} on non-aggregate {}", n.Field, typeText(n.Subject->Type())));
  }
  if (auto err = containerAddr(n.Subject)) return err;
  int temp = Walker::temp();
  // Emitting the value may overwrite any register, so the address waits in a frame temporary and
  // comes back in x9, while x0 holds the value.
  strXFrame(s, 0, static_cast<uint32_t>(temp));
  if (auto err = emit(n.Value)) return err;
  ldrXFrame(s, 9, static_cast<uint32_t>(temp));
  g.freeTemp();
  // Both sides have been evaluated by now, so a field without a value drops only the store.
  if (!hasValue(m.type)) return std::nullopt;
  if (m.aggregate) {
    addOff(9, 9, m.offset);
    aggCopy(9, 0, lp64::FieldByteSize(pool, m.type));
  } else {
    store(m.width, 0, 9, m.offset);
  }
  return std::nullopt;
}

// Builds a struct from chosen fields of another, as FieldMap pairs them. An aggregate destination
// gets a new block filled field by field; a scalar destination is a single load, or the source
// value itself.
Fail Walker::emitStructCopy(const lir::StructCopy& n) {
  auto* dst = n.Type() == 0 ? nullptr : pool.GetIf<intern::StructType>(n.Type());
  if (dst == nullptr) return failf(support::Format("struct_copy destination {} is not a struct", typeText(n.Type())));
  Index from = n.From->Type();
  auto* src = from == 0 ? nullptr : pool.GetIf<intern::StructType>(from);
  if (src == nullptr) return failf(support::Format("struct_copy source {} is not a struct", typeText(from)));
  if (!lirAddressed(pool, n.Type())) {
    if (auto err = emit(n.From)) return err;
    // With a scalar source, x0 already holds the word that is the result.
    if (!lirAddressed(pool, from) || n.FieldMap.empty()) return std::nullopt;
    lir::FieldPair pair = n.FieldMap[0];
    // A scalar destination has only field 0, so the pair that writes it is preferred; the first
    // pair is the fallback.
    for (const lir::FieldPair& p : n.FieldMap) {
      if (p.Dst == 0) {
        pair = p;
        break;
      }
    }
    Member d = memberOffset(n.Type(), pair.Dst);
    Member sm = memberOffset(from, pair.Src);
    if (!d.found || !sm.found) {
      return failf(support::Format("struct_copy field pair {}<-{} out of range", pair.Dst, pair.Src));
    }
    load(d.width, d.sext, 0, 0, sm.offset);
    return std::nullopt;
  }
  if (!lirAddressed(pool, from)) {
    return failf("struct_copy from a scalar struct into an aggregate is not representable");
  }
  if (auto err = emit(n.From)) return err;
  int temp = Walker::temp();
  // Each field below overwrites x0, x1 or x9, so the source address is kept in the frame and
  // reloaded for every pair.
  strXFrame(s, 0, static_cast<uint32_t>(temp));
  uint32_t block = g.allocAgg(lp64::StructSize(pool, *dst));
  for (const lir::FieldPair& p : n.FieldMap) {
    Member d = memberOffset(n.Type(), p.Dst);
    Member sm = memberOffset(from, p.Src);
    if (!d.found || !sm.found) {
      return failf(support::Format("struct_copy field pair {}<-{} out of range", p.Dst, p.Src));
    }
    if (isAggregateElem(pool, d.type)) {
      ldrXFrame(s, 1, static_cast<uint32_t>(temp));
      addOff(1, 1, sm.offset);
      g.emitAggAddr(s, 9, block + d.offset);
      aggCopy(9, 1, lp64::FieldByteSize(pool, d.type));
    } else {
      ldrXFrame(s, 9, static_cast<uint32_t>(temp));
      // The width and sign come from the destination field, the offset from the source. The paired
      // fields therefore need the same representation.
      load(d.width, d.sext, 0, 9, sm.offset);
      storeMember(block + d.offset, d.type, lp64::FieldByteSize(pool, d.type), false);
    }
  }
  g.freeTemp();
  g.emitAggAddr(s, 0, block);
  return std::nullopt;
}

namespace {

// Tells whether a payload is handled by its address. The store in emitMakeVariant and the read in
// emitVariantPayload both ask this, so they agree on whether x0 carries a value or an address.
bool payloadInline(const intern::Pool& pool, Index t) {
  if (t == 0) return false;
  auto k = intern::KindOf(pool.Get(t));
  return payloadStoredInline(pool, t) || k == intern::ValueKind::InterfaceType ||
         k == intern::ValueKind::CUnionType;
}

// The offset of payload `index` of a variant: 4 for the first, each later one
// aligned after the one before.
uint32_t payloadOffset(const intern::Pool& pool, const intern::VariantEntry& v, size_t index) {
  uint32_t off = 4;
  for (size_t k = 0;; k++) {
    // The first payload is left at 4 whatever its alignment. Two payloads of 8 bytes, aligned to
    // 8, lie at 4 and 16: the second starts from 12 and is rounded up.
    if (k > 0) off = alignUp(off, lp64::AlignOf(pool, v.Payload[k]));
    if (k == index) return off;
    off += lp64::FieldByteSize(pool, v.Payload[k]);
  }
}

}  // namespace

Fail Walker::emitMakeVariant(const lir::MakeVariant& n) {
  auto* e = n.Type() == 0 ? nullptr : pool.GetIf<intern::EnumType>(n.Type());
  if (e == nullptr) return failf(support::Format("make_variant type {} is not an enum", typeText(n.Type())));
  // An enum without payloads is just its tag, as a word in x0, and needs no block.
  if (lp64::EnumSize(pool, e) == 0) {
    movImm(s, 0, static_cast<uint64_t>(n.TagIdx));
    return std::nullopt;
  }
  if (n.TagIdx < 0 || static_cast<size_t>(n.TagIdx) >= e->Variants.size()) {
    return failf(support::Format("make_variant tag {} out of range for {}", n.TagIdx, typeText(n.Type())));
  }
  const intern::VariantEntry& v = e->Variants[static_cast<size_t>(n.TagIdx)];
  if (v.Payload.size() != n.Payload.size()) {
    return failf(support::Format("make_variant {} expects {} payload(s), got {}", v.Name, v.Payload.size(),
                                 n.Payload.size()));
  }
  uint32_t block = g.allocAgg(enumSlotBytes(pool, *e));
  for (size_t i = 0; i < n.Payload.size(); i++) {
    if (auto err = emit(n.Payload[i])) return err;
    Index t = v.Payload[i];
    // Each payload is stored as soon as it is evaluated, because the next one reuses x0.
    storeMember(block + payloadOffset(pool, v, i), t, lp64::FieldByteSize(pool, t), payloadInline(pool, t));
  }
  storeTag(block, static_cast<uint64_t>(n.TagIdx));
  g.emitAggAddr(s, 0, block);
  return std::nullopt;
}

Fail Walker::emitVariantTag(const lir::VariantTag& n) {
  if (auto err = emit(n.Subject)) return err;
  auto* e = n.Subject->Type() == 0 ? nullptr : pool.GetIf<intern::EnumType>(n.Subject->Type());
  // Without payloads the subject's word already is the tag. Otherwise x0 is an address and the tag
  // is read from offset 0; a subject that is not an enum, such as a union, takes that path too.
  if (e != nullptr && !intern::EnumHasPayload(*e)) return std::nullopt;
  ldurW(s, 0, 0, 0);
  return std::nullopt;
}

Fail Walker::emitVariantPayload(const lir::VariantPayload& n) {
  Index st = n.Subject->Type();
  auto* e = st == 0 ? nullptr : pool.GetIf<intern::EnumType>(st);
  if (e == nullptr) return failf(support::Format("variant_payload on non-enum {}", typeText(st)));
  if (!hasValue(n.Type())) return std::nullopt;
  if (n.TagIdx < 0 || static_cast<size_t>(n.TagIdx) >= e->Variants.size()) {
    return failf(support::Format("variant_payload tag {} out of range", n.TagIdx));
  }
  const intern::VariantEntry& v = e->Variants[static_cast<size_t>(n.TagIdx)];
  if (n.Index < 0 || static_cast<size_t>(n.Index) >= v.Payload.size()) {
    return failf(support::Format("variant_payload index {} out of range for {}", n.Index, v.Name));
  }
  uint32_t off = payloadOffset(pool, v, static_cast<size_t>(n.Index));
  if (auto err = emit(n.Subject)) return err;
  // Asked of the node's type here, but of the declared payload type when the variant is built. The
  // two have to be represented alike.
  if (payloadInline(pool, n.Type())) {
    addOff(0, 0, off);
  } else {
    scalarLoad(n.Type(), 0, off);
  }
  return std::nullopt;
}

// Has two forms. When the member type is itself a union, the value is widened: its tag is
// translated to the wider union's numbering and its payload bytes are copied. Otherwise the member
// is stored at 4 and its position among the union's members becomes the tag.
Fail Walker::emitUnionWrap(const lir::UnionWrap& n) {
  auto* u = n.Type() == 0 ? nullptr : pool.GetIf<intern::UnionType>(n.Type());
  if (u == nullptr) return failf(support::Format("union_wrap type {} is not a union", typeText(n.Type())));
  auto members = pool.SeqGet(u->Members);
  uint32_t size = round16(lp64::UnionSize(pool, *u));
  if (auto* narrow = n.MemberType == 0 ? nullptr : pool.GetIf<intern::UnionType>(n.MemberType)) {
    auto from = pool.SeqGet(narrow->Members);
    // Maps each narrow tag to its wide one. Widening {B, C} to {A, B, C} gives 1 and 2. A member
    // the wide union lacks is an error before any code is emitted.
    std::vector<size_t> map(from.size());
    for (size_t i = 0; i < from.size(); i++) {
      auto it = std::find(members.begin(), members.end(), from[i]);
      if (it == members.end()) {
        return failf(support::Format("union widen: {} is not a member of {}", typeText(from[i]),
                                     typeText(n.Type())));
      }
      map[i] = static_cast<size_t>(it - members.begin());
    }
    if (auto err = emit(n.Member)) return err;
    int temp = Walker::temp();
    strXFrame(s, 0, static_cast<uint32_t>(temp));
    uint32_t block = g.allocAgg(size);
    ldrXFrame(s, 9, static_cast<uint32_t>(temp));
    ldurW(s, 1, 9, 0);
    // x1 keeps the old tag for the comparisons and x2 collects the new one. If a single register
    // did both, tag 0 mapped to 1 would match the next test and be mapped again to 2.
    movReg(s, 2, 1);
    for (size_t i = 0; i < map.size(); i++) {
      // x2 starts as a copy of the old tag, so a member with the same position in both unions
      // needs no code.
      if (map[i] == i) continue;
      // This overwrites the source address in x9, which is why it is loaded again from the
      // temporary before the payload is copied.
      movImm(s, 9, i);
      cmpReg(s, 1, 9);
      int64_t skip = g.newLabel("skip");
      g.emitBcond(s, kCondNE, skip);
      movImm(s, 2, map[i]);
      g.placeLabel(s, skip);
    }
    g.emitAggAddr(s, 9, block);
    sturW(s, 2, 9, 0);
    // Only the narrow union's bytes after its tag are copied: a size of 12 copies 8. The rest of a
    // larger wide block is not written.
    uint32_t narrowSize = lp64::UnionSize(pool, *narrow);
    if (narrowSize > 4) {
      ldrXFrame(s, 1, static_cast<uint32_t>(temp));
      addImm(s, 1, 1, 4);
      g.emitAggAddr(s, 9, block + 4);
      aggCopy(9, 1, narrowSize - 4);
    }
    g.freeTemp();
    g.emitAggAddr(s, 0, block);
    return std::nullopt;
  }
  auto it = std::find(members.begin(), members.end(), n.MemberType);
  if (it == members.end()) {
    return failf(support::Format("union_wrap member {} is not a member of {}", typeText(n.MemberType),
                                 typeText(n.Type())));
  }
  uint32_t block = g.allocAgg(size);
  if (auto err = emit(n.Member)) return err;
  storeMember(block + 4, n.MemberType, lp64::FieldByteSize(pool, n.MemberType), addressed(n.MemberType));
  storeTag(block, static_cast<uint64_t>(it - members.begin()));
  g.emitAggAddr(s, 0, block);
  return std::nullopt;
}

// Emits no test of the tag; the payload is read as the node's type, so the tag must have been
// decided before this node runs. An addressed payload is returned as a pointer into the union, not
// as a copy.
Fail Walker::emitUnionPayload(const lir::UnionPayload& n) {
  if (!hasValue(n.Type())) return std::nullopt;
  if (auto err = emit(n.Subject)) return err;
  if (addressed(n.Type())) {
    addImm(s, 0, 0, 4);
  } else {
    scalarLoad(n.Type(), 0, 4);
  }
  return std::nullopt;
}

Fail Walker::emitAddrOf(const lir::AddrOf& n) {
  const Node* place = n.Place;
  if (auto* f = place->As<lir::FieldGet>()) {
    Member m = memberOffset(f->Subject->Type(), f->Field);
    if (!m.found) return failf(support::Format("address-of unresolved field {}", f->Field));
    // The value of an aggregate field is already its address.
    if (m.aggregate) return emit(place);
    // A scalar field's value would be a loaded copy, so the address is computed from its container
    // instead.
    if (auto err = containerAddr(f->Subject)) return err;
    addOff(0, 0, m.offset);
    return std::nullopt;
  }
  if (auto* get = place->As<lir::Get>()) {
    // A slot holding an addressed value yields the address when read; for a scalar the slot's own
    // home is the address.
    if (addressed(slotType(get->Slot))) return emit(place);
    if (auto err = g.leaSlotHome(s, get->Slot)) return err;
    return std::nullopt;
  }
  if (auto* global = place->As<lir::GlobalGet>()) return globalAddr(global->Name);
  return failf(support::Format("address-of unsupported place *lir.{}", lir::KindName(place->Kind)));
}

// Folds a constant pointer step into the load's offset. Stepping 3 elements of stride 16 becomes a
// load at offset 48, without the add that emitPtrAdd would emit.
Fail Walker::emitLoad(const lir::Load& n) {
  const Node* ptr = n.Ptr;
  int64_t off = 0;
  if (auto* pa = ptr->As<lir::PtrAdd>()) {
    if (auto c = constIntOf(pa->Delta)) {
      // The product is formed in 128 bits so that it cannot overflow before the range test. One
      // that does not fit in 32 bits leaves `ptr` alone, and the step is emitted as ordinary code.
      __int128 product = static_cast<__int128>(static_cast<int64_t>(*c)) * strideOf(pa->Elem);
      if (product >= INT32_MIN && product <= INT32_MAX) {
        ptr = pa->Ptr;
        off = static_cast<int64_t>(product);
      }
    }
  }
  if (auto err = emit(ptr)) return err;
  // An addressed value is not copied here: the result is the address of the original memory.
  if (addressed(n.Type())) {
    addOff(0, 0, off);
  } else {
    scalarLoad(n.Type(), 0, off);
  }
  return std::nullopt;
}

// The pointer is evaluated before the value and kept in the frame meanwhile. It returns in x9, the
// destination for each kind of store below.
Fail Walker::emitStore(const lir::Store& n) {
  if (auto err = emit(n.Ptr)) return err;
  int temp = Walker::temp();
  strXFrame(s, 0, static_cast<uint32_t>(temp));
  if (auto err = emit(n.Value)) return err;
  ldrXFrame(s, 9, static_cast<uint32_t>(temp));
  g.freeTemp();
  Index pt = n.Ptr->Type();
  Index elem = 0;
  if (auto* p = pt == 0 ? nullptr : pool.GetIf<intern::PointerType>(pt)) elem = p->Elem;
  if (auto* p = pt == 0 ? nullptr : pool.GetIf<intern::CPointerType>(pt)) elem = p->Elem;
  Index v = n.Value->Type();
  // For a function-like pointee the pointee type decides the size and the copy; in all other cases
  // the type of the stored value does.
  if (isFnLike(elem)) {
    aggCopy(9, 0, lp64::FieldByteSize(pool, elem));
  } else if (!lirAddressed(pool, v)) {
    if (hasValue(v)) scalarStore(v, 0, 9, 0);
  } else {
    aggCopy(9, 0, lp64::AggregateByteSize(pool, v));
  }
  return std::nullopt;
}

// Scales the delta by the element stride and adds it to the pointer. A negative delta works
// through two's complement wrap-around.
Fail Walker::emitPtrAdd(const lir::PtrAdd& n) {
  if (auto err = emit(n.Ptr)) return err;
  int temp = Walker::temp();
  strXFrame(s, 0, static_cast<uint32_t>(temp));
  if (auto err = emit(n.Delta)) return err;
  uint32_t stride = strideOf(n.Elem);
  if (stride != 1) {
    // A stride with a single bit set becomes a shift, 16 being a shift by 4. Others, such as 24,
    // are multiplied using x1 as scratch.
    if ((stride & (stride - 1)) == 0) {
      lslImm(s, 0, 0, static_cast<uint32_t>(__builtin_ctz(stride)));
    } else {
      movImm(s, 1, stride);
      mul(s, 0, 0, 1);
    }
  }
  ldrXFrame(s, 9, static_cast<uint32_t>(temp));
  g.freeTemp();
  addReg(s, 0, 9, 0);
  return std::nullopt;
}

Fail Walker::emitCast(const lir::Cast& n) {
  if (auto err = emit(n.Operand)) return err;
  Index from = n.Operand->Type(), to = n.Type();
  if (from == to) return std::nullopt;
  // A float on either side needs a conversion or a move between float formats, so this comes
  // before the integer cases.
  if (floatKind(pool, from) != 0 || floatKind(pool, to) != 0) return floatCast(from, to);
  auto k = prim(pool, to);
  // A target that is not a primitive keeps the operand's bits as they are.
  if (!k) return std::nullopt;
  if (*k == PrimKind::Bool) {
    // A 32-bit move of the register onto itself clears the upper half of x0.
    movW(s, 0, 0);
  } else if (intern::IsIntegerPrim(*k)) {
    // Extends by the target kind, so x0 holds the value in that kind's width and sign.
    extendInt(s, 0, 0, *k);
  } else {
    return failf(support::Format("cast to unsupported primitive kind {}", static_cast<int>(*k)));
  }
  return std::nullopt;
}

}  // namespace ryn::generator::arm64
