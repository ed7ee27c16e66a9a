/*
 * Computes wasm32 sizes by recursion over the type pool. memberByteSize consults a per-thread memo
 * and on a miss calls measureMember, which hands composite types to the footprint functions; these
 * call memberByteSize again for their parts. Running totals are 64-bit and grow through SizeAdd.
 * enumSize and variantPayloadOffset step through a payload by the same rule and have to change
 * together, or an element would land outside the room its block reserves. AddressTypes::Holds is a
 * separate walk with its own cache.
 */
#include "generator/layout/wasm32/wasm32.h"

#include <algorithm>

namespace ryn::generator::layout::wasm32 {
namespace {

using intern::Index;
using intern::SizeAdd;

uint32_t Align(const intern::Pool& pool, Index index) {
  return intern::AlignOf(pool, index, intern::Wasm32Layout);
}

uint64_t Round4(uint64_t n) { return intern::Wasm32Layout.Round(n); }

// A closure environment is stored inline at its member size.
uint64_t envBytes(const intern::Pool& pool, Index index, intern::Layout) {
  // The layout argument is ignored; the parameter is there so that this function can be passed to
  // FnValuePayloadBytes.
  return memberByteSize(pool, index);
}

// Member sizes within one query, with the pool's wasm32 alignments beside
// them: a struct's size asks both of every field.
struct Query {
  // Entries are keyed by index alone, with no pool in the key, so a size is meaningful only for
  // the pool being measured. Being thread-local, the memo needs no lock.
  static intern::LayoutMemo* memo() {
    thread_local intern::LayoutMemo members;
    return &members;
  }
  intern::LayoutMemo::Query members{memo()};
  intern::LayoutMemo::Query aligns{intern::PoolRulesMemo(intern::Wasm32Layout)};
};

uint64_t measureMember(const intern::Pool& pool, Index index) {
  const intern::Value& v = pool.Get(index);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::UnionType:
      return unionFootprint(pool, std::get<intern::UnionType>(v));
    case intern::ValueKind::TupleType:
      return tupleFootprint(pool, std::get<intern::TupleType>(v));
    case intern::ValueKind::EnumType: {
      const auto& e = std::get<intern::EnumType>(v);
      // An enum without payloads leaves the switch for the general rule below, because enumSize
      // would give it 0.
      if (intern::EnumHasPayload(e)) return enumSize(pool, e);
      break;
    }
    case intern::ValueKind::FnType:
    case intern::ValueKind::ClosureType:
      return fnValuePayloadBytes(pool, index);
    case intern::ValueKind::ArrayType: {
      const auto& a = std::get<intern::ArrayType>(v);
      // Elements are packed and only the whole array is rounded: five u8 elements take 5 bytes,
      // which become 8.
      return Round4(intern::SizeMul(elemFootprint(pool, a.Elem), intern::ArrayLen(a)));
    }
    case intern::ValueKind::StructType:
      return structFootprint(pool, std::get<intern::StructType>(v));
    case intern::ValueKind::InterfaceType:
      return 8;  // {data address, method table address}, held inline
    default:
      break;
  }
  return intern::WideSizeOf(pool, index, intern::Wasm32Layout);
}

}  // namespace

uint64_t memberByteSize(const intern::Pool& pool, Index index) {
  // Opened before the lookup and held until the return, so the recursion under measureMember runs
  // inside this query.
  Query query;
  intern::LayoutMemo* memo = Query::memo();
  if (const uint64_t* size = memo->FindSize(index)) return *size;
  return memo->RememberSize(index, measureMember(pool, index));
}

uint64_t structFootprint(const intern::Pool& pool, const intern::StructType& s) {
  // Callers also enter here directly, and every field asks for both an alignment and a size, so
  // the query spans the whole loop.
  Query query;
  intern::StructLayoutsMeasured++;
  uint64_t offset = 0;
  uint64_t largest = 1;
  for (const intern::FieldEntry& f : s.Fields) {
    uint64_t a = Align(pool, f.Type);
    largest = std::max(largest, a);
    // Sizes 4, 8, 4 with alignments 4, 8, 4 end at 4, 16 and 20, and the final rounding to the
    // largest alignment gives 24.
    if (a > 1) offset = intern::AlignUp(offset, a);
    offset = SizeAdd(offset, memberByteSize(pool, f.Type));
  }
  // A struct with no fields, or with only zero-sized ones, still takes one word.
  if (offset == 0) return 4;
  if (largest < 2) return offset;
  return intern::AlignUp(offset, largest);
}

uint64_t tupleFootprint(const intern::Pool& pool, const intern::TupleType& t) {
  uint64_t size = 0;
  // Unlike struct fields, tuple members follow each other with no alignment padding: members of 4
  // and 8 bytes take 12.
  for (Index m : pool.SeqGet(t.Elems)) size = SizeAdd(size, memberByteSize(pool, m));
  return size;
}

uint64_t unionFootprint(const intern::Pool& pool, const intern::UnionType& u) {
  std::span<const Index> members = pool.SeqGet(u.Members);
  if (members.empty()) return 0;
  uint64_t largest = 0;
  for (Index m : members) largest = std::max(largest, memberByteSize(pool, m));
  // Literals of one kind carry no tag; every other union has a u32 tag first.
  if (intern::SingletonUnion(pool, u)) return Round4(largest);
  // A largest member of 8 bytes gives 12 with the tag.
  return Round4(SizeAdd(largest, 4));
}

uint64_t enumSize(const intern::Pool& pool, const intern::EnumType& e) {
  if (!intern::EnumHasPayload(e)) return 0;
  // Starts at the size of the tag, so variants without a payload are covered.
  uint64_t largest = 4;
  for (const intern::VariantEntry& variant : e.Variants) {
    // The payload follows the u32 tag; its first element is not aligned.
    uint64_t offset = 4;
    for (size_t k = 0; k < variant.Payload.size(); k++) {
      Index p = variant.Payload[k];
      uint32_t a = Align(pool, p);
      // For two elements of size and alignment 8, the first stays at 4 and ends at 12, and the
      // second moves up to 16 and ends at 24.
      if (k > 0 && a > 1) offset = intern::AlignUp(offset, a);
      offset = SizeAdd(offset, memberByteSize(pool, p));
    }
    largest = std::max(largest, offset);
  }
  return Round4(largest);
}

uint64_t elemFootprint(const intern::Pool& pool, Index elem) {
  if (auto* p = pool.GetIf<intern::PrimitiveType>(elem)) {
    if (intern::TraitsOf(p->Kind).Bytes == 1) return 1;
  }
  return memberByteSize(pool, elem);
}

uint64_t fnValuePayloadBytes(const intern::Pool& pool, Index index) {
  return intern::FnValuePayloadBytes(pool, index, intern::Wasm32Layout, envBytes);
}


bool payloadInline(const intern::Pool& pool, Index index) {
  // Valid indexes run up to and including Len(); anything else is reported as not inline instead
  // of reaching pool.Get.
  if (index == intern::IndexUnresolved || index > pool.Len()) return false;
  const intern::Value& v = pool.Get(index);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::UnionType:
    case intern::ValueKind::ArrayType:
    case intern::ValueKind::ArrayPointerType:
    case intern::ValueKind::TupleType:
    case intern::ValueKind::StringValue:
    case intern::ValueKind::StructType:
    case intern::ValueKind::FnType:
    case intern::ValueKind::ClosureType:
    case intern::ValueKind::InterfaceType:
      return true;
    case intern::ValueKind::EnumType:
      return intern::EnumHasPayload(std::get<intern::EnumType>(v));
    default:
      return false;
  }
}

uint64_t blockSize(const intern::Pool& pool, Index index) {
  const intern::Value& v = pool.Get(index);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::ClosureType: {
      const auto& c = std::get<intern::ClosureType>(v);
      if (c.Env == intern::IndexUnresolved) return 4;
      // Counts this closure's own environment only, whereas memberByteSize makes room for the
      // largest one of the signature. A scalar environment adds 0 here.
      return SizeAdd(4, blockSize(pool, c.Env));
    }
    case intern::ValueKind::InterfaceType:
      return 8;
    case intern::ValueKind::EnumType:
      return enumSize(pool, std::get<intern::EnumType>(v));
    case intern::ValueKind::CUnionType:
    case intern::ValueKind::FnType:
    case intern::ValueKind::TupleType:
    case intern::ValueKind::UnionType:
    case intern::ValueKind::StructType:
    case intern::ValueKind::ArrayPointerType:
    case intern::ValueKind::ArrayType:
      return memberByteSize(pool, index);
    default:
      return 0;
  }
}

uint64_t variantPayloadOffset(const intern::Pool& pool, const intern::EnumType& e, size_t variant,
                              size_t element) {
  uint64_t offset = 4;
  // An out-of-range variant throws from at(), but an element past the end of the payload yields
  // the offset where the payload ends, without final rounding.
  const std::vector<Index>& payload = e.Variants.at(variant).Payload;
  for (size_t k = 0; k <= element && k < payload.size(); k++) {
    uint32_t a = Align(pool, payload[k]);
    if (k > 0 && a > 1) offset = intern::AlignUp(offset, a);
    if (k == element) return offset;
    offset = SizeAdd(offset, memberByteSize(pool, payload[k]));
  }
  return offset;
}


uint64_t EnvBytes(const intern::Pool& pool, intern::Index index, intern::Layout layout) {
  return envBytes(pool, index, layout);
}

bool AddressTypes::Holds(intern::Index t) {
  if (t == 0 || t > pool_.Len()) return false;
  // Index 0 is never looked up, hence the extra entry. Types added to the pool since the last call
  // start as kUnknown.
  if (holds_.size() <= t) holds_.resize(pool_.Len() + 1, kUnknown);
  if (holds_[t] != kUnknown) return holds_[t] == kYes;
  // A provisional yes, set before descending, ends the recursion when a type reaches itself. It is
  // replaced by the final answer below.
  holds_[t] = kYes;
  bool holds = false;
  const intern::Value& v = pool_.Get(t);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::PrimitiveType:
      break;
    case intern::ValueKind::StructType:
      // Once one field holds an address the rest are not visited and keep whatever state they had.
      for (const auto& f : std::get<intern::StructType>(v).Fields) holds = holds || Holds(f.Type);
      break;
    case intern::ValueKind::CUnionType:
      for (const auto& f : std::get<intern::CUnionType>(v).Fields) holds = holds || Holds(f.Type);
      break;
    case intern::ValueKind::TupleType:
      for (intern::Index e : pool_.SeqGet(std::get<intern::TupleType>(v).Elems)) holds = holds || Holds(e);
      break;
    case intern::ValueKind::UnionType:
      for (intern::Index e : pool_.SeqGet(std::get<intern::UnionType>(v).Members)) holds = holds || Holds(e);
      break;
    case intern::ValueKind::ArrayType:
      holds = Holds(std::get<intern::ArrayType>(v).Elem);
      break;
    case intern::ValueKind::EnumType:
      for (const auto& variant : std::get<intern::EnumType>(v).Variants) {
        for (intern::Index p : variant.Payload) holds = holds || Holds(p);
      }
      break;
    default:
      // Pointers, slices, interfaces, function values, and any shape not
      // known.
      holds = true;
  }
  holds_[t] = holds ? kYes : kNo;
  return holds;
}

}  // namespace ryn::generator::layout::wasm32
