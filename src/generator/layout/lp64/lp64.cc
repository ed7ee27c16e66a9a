/*
 * Computes how many bytes a type takes and where its parts sit, by recursion over the type pool.
 * WideFieldByteSize is the centre: it answers from a per-thread memo or has MeasureField pick a
 * rule by kind, and the struct, tuple, enum, union and array rules call back into it for their
 * members. That work is done in 64 bits, and the 32-bit functions narrow only the final result.
 * StructFieldOffset and TupleElemOffset walk members by the same steps as the size rules, so each
 * pair must change together. BlockAddressed and IsScalarStructValue call each other to decide
 * whether a value travels as an address.
 */
#include "generator/layout/lp64/lp64.h"

#include <algorithm>

#include "transform/intern/layout.h"

namespace ryn::generator::layout::lp64 {
namespace {

using intern::Index;
using intern::SizeAdd;

// Matches names in order and ignores field types. The count is compared first because std::equal
// takes no end for the fields and would read past them if there were fewer fields than names.
bool FieldNames(const intern::StructType& s, std::initializer_list<std::string_view> names) {
  if (s.Fields.size() != names.size()) return false;
  return std::equal(names.begin(), names.end(), s.Fields.begin(),
                    [](std::string_view n, const intern::FieldEntry& f) { return f.Name == n; });
}


uint64_t Round8(uint64_t n) { return intern::LP64Layout.Round(n); }

// Field sizes within one query, with the pool's LP64 alignments beside
// them: a struct's size asks both of every field.
struct Query {
  // One memo per thread, kept between calls, so the pointer stays valid for as long as the thread
  // runs.
  static intern::LayoutMemo* memo() {
    thread_local intern::LayoutMemo fields;
    return &fields;
  }
  intern::LayoutMemo::Query fields{memo()};
  intern::LayoutMemo::Query aligns{intern::PoolRulesMemo(intern::LP64Layout)};
};

// Lays fields out in order, each at its own alignment, then rounds the end to the largest one.
// Fields of 4, 8 and 4 bytes aligned to their sizes land at 0, 8 and 16, end at 20 and give 24.
uint64_t WideStructSize(const intern::Pool& pool, const intern::StructType& s) {
  if (IsRangeStruct(s)) return 24;
  if (PairStruct(s)) return 16;
  // Spans the whole loop, since StructSize gets here without passing through WideFieldByteSize;
  // otherwise each field would open and close a Query of its own.
  Query query;
  // Counts only structs whose fields are walked: pairs, ranges and sizes found in the memo have
  // returned before this.
  intern::StructLayoutsMeasured++;
  uint64_t offset = 0;
  uint64_t largest = 1;
  for (const intern::FieldEntry& f : s.Fields) {
    uint64_t a = AlignOf(pool, f.Type);
    if (a > 1) offset = intern::AlignUp(offset, a);
    offset = SizeAdd(offset, WideFieldByteSize(pool, f.Type));
    largest = std::max(largest, a);
  }
  // A struct with no fields, or only fields of size zero, still takes one word.
  if (offset == 0) return 8;
  return largest > 1 ? intern::AlignUp(offset, largest) : offset;
}

// Members are packed with no alignment, as TupleElemOffset assumes.
uint64_t WideTupleSize(const intern::Pool& pool, const intern::TupleType& t) {
  uint64_t size = 0;
  for (Index m : pool.SeqGet(t.Elems)) size = SizeAdd(size, WideFieldByteSize(pool, m));
  return size;
}

uint64_t WideEnumSize(const intern::Pool& pool, const intern::EnumType* e) {
  if (!e || !intern::EnumHasPayload(*e)) return 0;
  // The tag alone is the minimum, which covers an enum whose other variants carry nothing.
  uint64_t largest = 4;
  for (const intern::VariantEntry& variant : e->Variants) {
    // The payload follows the 4-byte tag; its first member is not aligned.
    uint64_t offset = 4;
    for (size_t k = 0; k < variant.Payload.size(); k++) {
      Index p = variant.Payload[k];
      uint32_t a = AlignOf(pool, p);
      // Offsets count from the start of the enum, tag included. Two 8-byte members aligned to 8 go
      // at 4 and 16: the first ends at 12, the second is moved up to 16, and the variant ends at
      // 24.
      if (k > 0 && a > 1) offset = intern::AlignUp(offset, a);
      offset = SizeAdd(offset, WideFieldByteSize(pool, p));
    }
    largest = std::max(largest, offset);
  }
  return intern::AlignUp(largest, 4);
}

uint64_t WideUnionSize(const intern::Pool& pool, const intern::UnionType& u) {
  std::span<const Index> members = pool.SeqGet(u.Members);
  if (members.empty()) return 0;
  uint64_t largest = 0;
  for (Index m : members) largest = std::max(largest, WideFieldByteSize(pool, m));
  // The 4 extra bytes are added before rounding, so they can push the size up to the next word.
  return Round8(SizeAdd(largest, 4));
}

// One-byte primitives are packed in arrays whatever their size as a field; any other element takes
// its field size.
uint64_t WideElemStride(const intern::Pool& pool, Index elem) {
  if (auto* p = pool.GetIf<intern::PrimitiveType>(elem)) {
    if (intern::TraitsOf(p->Kind).Bytes == 1) return 1;
  }
  return WideFieldByteSize(pool, elem);
}

// A closure environment is stored inline at its field size.
uint64_t EnvBytes(const intern::Pool& pool, Index index, intern::Layout) {
  // The layout argument is there to fit the callback that intern::FnValuePayloadBytes takes; the
  // size is LP64 whatever is passed.
  return WideFieldByteSize(pool, index);
}

uint64_t WideFnValuePayloadBytes(const intern::Pool& pool, Index index) {
  return intern::FnValuePayloadBytes(pool, index, intern::LP64Layout, EnvBytes);
}

}  // namespace

bool PairStruct(const intern::StructType& s) {
  return FieldNames(s, {"ptr", "len"}) || FieldNames(s, {"start", "end"});
}

bool IsRangeStruct(const intern::StructType& s) {
  return FieldNames(s, {"start", "end", "inclusive"});
}

bool IsWideSpecialPair(const intern::Pool& pool, Index index) {
  if (index == intern::IndexUnresolved) return false;
  const intern::Value& v = pool.Get(index);
  if (std::holds_alternative<intern::ArrayPointerType>(v)) return true;
  auto* s = std::get_if<intern::StructType>(&v);
  return s && PairStruct(*s);
}

namespace {

// Kinds with no rule here, along with enums without payloads and singleton unions, break out of
// the switch and take the pool's general LP64 size.
uint64_t MeasureField(const intern::Pool& pool, Index index) {
  const intern::Value& v = pool.Get(index);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::ArrayPointerType:
      return 16;
    case intern::ValueKind::InterfaceType:
      return 16;  // a data word, then a table word
    case intern::ValueKind::StructType:
      return WideStructSize(pool, std::get<intern::StructType>(v));
    case intern::ValueKind::FnType:
    case intern::ValueKind::ClosureType:
      return WideFnValuePayloadBytes(pool, index);
    case intern::ValueKind::EnumType: {
      const auto& e = std::get<intern::EnumType>(v);
      if (intern::EnumHasPayload(e)) return WideEnumSize(pool, &e);
      break;
    }
    case intern::ValueKind::TupleType:
      return WideTupleSize(pool, std::get<intern::TupleType>(v));
    case intern::ValueKind::ArrayType: {
      // As in C: the elements and nothing after them, so that a struct
      // holding an array lays out as C's does.
      const auto& a = std::get<intern::ArrayType>(v);
      // SizeMul keeps a huge element count from wrapping round to a small size.
      return intern::SizeMul(WideElemStride(pool, a.Elem), intern::ArrayLen(a));
    }
    case intern::ValueKind::UnionType: {
      const auto& u = std::get<intern::UnionType>(v);
      if (!intern::SingletonUnion(pool, u)) return WideUnionSize(pool, u);
      break;
    }
    default:
      break;
  }
  return intern::WideSizeOf(pool, index, intern::LP64Layout);
}

}  // namespace

uint64_t WideFieldByteSize(const intern::Pool& pool, Index index) {
  // Held for its lifetime, not read: it covers the lookup, the nested measuring and the store.
  Query query;
  intern::LayoutMemo* memo = Query::memo();
  if (const uint64_t* size = memo->FindSize(index)) return *size;
  return memo->RememberSize(index, MeasureField(pool, index));
}

uint32_t FieldByteSize(const intern::Pool& pool, Index index) {
  return intern::NarrowSize(WideFieldByteSize(pool, index));
}

uint32_t StructSize(const intern::Pool& pool, const intern::StructType& s) {
  return intern::NarrowSize(WideStructSize(pool, s));
}

uint32_t TupleSize(const intern::Pool& pool, const intern::TupleType& t) {
  return intern::NarrowSize(WideTupleSize(pool, t));
}

uint32_t EnumSize(const intern::Pool& pool, const intern::EnumType* e) {
  return intern::NarrowSize(WideEnumSize(pool, e));
}

uint32_t UnionSize(const intern::Pool& pool, const intern::UnionType& u) {
  return intern::NarrowSize(WideUnionSize(pool, u));
}

uint32_t ElemStride(const intern::Pool& pool, Index elem) {
  return intern::NarrowSize(WideElemStride(pool, elem));
}

uint32_t FnValuePayloadBytes(const intern::Pool& pool, Index index) {
  return intern::NarrowSize(WideFnValuePayloadBytes(pool, index));
}

bool EnvReachesSig(const intern::Pool& pool, Index index, Index sig,
                   absl::flat_hash_set<Index>& visited) {
  return intern::EnvReachesSig(pool, index, sig, visited);
}

// Sizes of 8, 4 and 8 put member 2 at offset 12, so a member may sit below its natural alignment.
uint32_t TupleElemOffset(const intern::Pool& pool, const intern::TupleType& t, size_t n) {
  uint64_t offset = 0;
  std::span<const Index> elems = pool.SeqGet(t.Elems);
  for (size_t k = 0; k < n && k < elems.size(); k++) {
    offset = SizeAdd(offset, WideFieldByteSize(pool, elems[k]));
  }
  return intern::NarrowSize(offset);
}

// When no field matches, Offset is 0, which is also the first field's offset, so callers must test
// Found.
FieldSlot StructFieldOffset(const intern::Pool& pool, const intern::StructType& s,
                            std::string_view name) {
  if (PairStruct(s) || IsRangeStruct(s)) {
    for (size_t k = 0; k < s.Fields.size(); k++) {
      // Pairs and ranges use one word per field whatever the field's type, so "inclusive" is at
      // 16, in line with the fixed sizes of 16 and 24.
      if (s.Fields[k].Name == name) return {static_cast<uint32_t>(k * 8), s.Fields[k].Type, true};
    }
    return {};
  }
  uint64_t offset = 0;
  for (const intern::FieldEntry& f : s.Fields) {
    uint64_t a = AlignOf(pool, f.Type);
    if (a > 1) offset = intern::AlignUp(offset, a);
    // Tested after aligning and before adding the field's own size, so the offset is where the
    // field starts.
    if (f.Name == name) return {intern::NarrowSize(offset), f.Type, true};
    offset = SizeAdd(offset, WideFieldByteSize(pool, f.Type));
  }
  return {};
}

namespace {

bool IsTaggedUnion(const intern::Pool& pool, const intern::Value& v) {
  auto* u = std::get_if<intern::UnionType>(&v);
  return u && !intern::SingletonUnion(pool, *u);
}

bool IsPayloadEnum(const intern::Value& v) {
  auto* e = std::get_if<intern::EnumType>(&v);
  return e && intern::EnumHasPayload(*e);
}

}  // namespace

bool IsScalarStructValue(const intern::Pool& pool, Index index) {
  auto* s = pool.GetIf<intern::StructType>(index);
  if (!s || PairStruct(*s) || IsRangeStruct(*s)) return false;
  if (s->Fields.empty()) return true;
  if (s->Fields.size() > 1) return false;
  // A one-field struct follows its field through any depth of nesting: wrapping a pair makes it
  // block addressed, wrapping an empty struct leaves it scalar. The qualifier keeps
  // argument-dependent lookup from bringing in intern::BlockAddressed.
  return !lp64::BlockAddressed(pool, s->Fields[0].Type);
}

bool BlockAddressed(const intern::Pool& pool, Index index) {
  // Tested before the pool is read, so an unresolved type is reported as not block addressed.
  if (index == intern::IndexUnresolved) return false;
  const intern::Value& v = pool.Get(index);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::InterfaceType:
    case intern::ValueKind::FnType:
    case intern::ValueKind::ClosureType:
    case intern::ValueKind::ArrayPointerType:
    case intern::ValueKind::ArrayType:
    case intern::ValueKind::CUnionType:
      return true;
    case intern::ValueKind::TupleType:
      return !pool.SeqGet(std::get<intern::TupleType>(v).Elems).empty();
    case intern::ValueKind::UnionType:
      return IsTaggedUnion(pool, v);
    case intern::ValueKind::EnumType:
      return IsPayloadEnum(v);
    case intern::ValueKind::StructType:
      return !IsScalarStructValue(pool, index);
    default:
      return false;
  }
}

// Unlike BlockAddressed, this reads the pool at once, so the index must already be resolved.
uint32_t AggregateByteSize(const intern::Pool& pool, Index index) {
  const intern::Value& v = pool.Get(index);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::UnionType:
      return UnionSize(pool, std::get<intern::UnionType>(v));
    case intern::ValueKind::EnumType:
      return EnumSize(pool, &std::get<intern::EnumType>(v));
    case intern::ValueKind::ClosureType:
      return FnValuePayloadBytes(pool, index);
    case intern::ValueKind::InterfaceType:
      return 16;
    default:
      return FieldByteSize(pool, index);
  }
}

uint64_t EnvFieldBytes(const intern::Pool& pool, Index index, intern::Layout layout) {
  return EnvBytes(pool, index, layout);
}

uint32_t AlignOf(const intern::Pool& pool, Index index) {
  return intern::AlignOf(pool, index, intern::LP64Layout);
}

}  // namespace ryn::generator::layout::lp64
