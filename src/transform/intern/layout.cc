/*
 * Computes the size and alignment of pool entries for a given word size. WideSizeOf and AlignOf
 * each open a query on the layout's memo and return a remembered answer or call MeasureSize or
 * MeasureAlign, which come back through them for members. Sizes stay 64-bit and saturating until
 * SizeOf or CheckedSizeOf narrows them. FnValuePayloadBytes sizes function values with a
 * member-sizing function its caller supplies, and FnValueSizes caches its results for function
 * types until the pool's length changes.
 */
#include "transform/intern/layout.h"

#include <algorithm>
#include <string>

#include "support/fatal.h"

namespace ryn::transform::intern {
namespace {

uint32_t PrimAlign(PrimKind kind, Layout layout) {
  // Kinds as wide as the target's word carry the marker TargetWord in their traits instead of a
  // byte count, and take WordAlign, which a Layout holds apart from WordSize.
  if (TraitsOf(kind).Bytes == TargetWord) return layout.WordAlign;
  // void takes no bytes but aligns as the 4-byte kinds do.
  if (kind == PrimKind::Void) return 4;
  return PrimBytes(kind, layout.WordSize);
}

uint64_t PrimSize(PrimKind kind, Layout layout) { return PrimBytes(kind, layout.WordSize); }

// Elements of one byte are packed; every other element takes its size.
uint64_t ElemStride(const Pool& pool, Index elem, Layout layout) {
  if (auto* p = pool.GetIf<PrimitiveType>(elem)) {
    if (TraitsOf(p->Kind).Bytes == 1) return 1;
  }
  return WideSizeOf(pool, elem, layout);
}

uint64_t StructSize(const Pool& pool, const StructType& s, Layout layout) {
  StructLayoutsMeasured++;
  // Each field starts at the next multiple of its alignment, and the end is padded to the largest
  // one so that array elements stay aligned. Fields of 1, 4 and 1 bytes end at 1, 8 and 9, and the
  // struct takes 12.
  uint64_t offset = 0;
  uint64_t largest = 1;
  for (const FieldEntry& f : s.Fields) {
    uint64_t a = AlignOf(pool, f.Type, layout);
    // The guard also keeps an alignment of 0 away from AlignUp, which divides by it.
    if (a > 1) offset = AlignUp(offset, a);
    offset = SizeAdd(offset, WideSizeOf(pool, f.Type, layout));
    largest = std::max(largest, a);
  }
  // A struct without storage still occupies a word so that its values have
  // distinct addresses.
  if (offset == 0) return layout.WordAlign == 0 ? 4 : layout.WordAlign;
  if (largest < 2) return offset;
  return AlignUp(offset, largest);
}

uint64_t UnionSize(const Pool& pool, const UnionType& u, Layout layout) {
  std::span<const Index> members = pool.SeqGet(u.Members);
  if (members.empty()) return 0;
  uint64_t largest = 0;
  for (Index m : members) largest = std::max(largest, WideSizeOf(pool, m, layout));
  // A union of literals of one kind needs no tag: the value tells the member.
  if (SingletonUnion(pool, u)) return layout.Round(largest);
  // The 4 bytes are the tag. With members of 4 and 8 bytes the sum is 12, which stays 12 for a
  // 4-byte word alignment and becomes 16 for an 8-byte one.
  return layout.Round(SizeAdd(largest, 4));
}

bool ContainsOpaqueIn(const Pool& pool, Index index, absl::flat_hash_set<Index>& visited) {
  // An entry already in `visited` answers false, which ends recursive types. No result is lost by
  // that, because the first true found anywhere ends the whole search.
  if (index == IndexUnresolved || !visited.insert(index).second) return false;
  auto any_field = [&](const std::vector<FieldEntry>& fields) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const FieldEntry& f) { return ContainsOpaqueIn(pool, f.Type, visited); });
  };
  const Value& v = pool.Get(index);
  switch (KindOf(v)) {
    case ValueKind::COpaqueType:
      return true;
    case ValueKind::StructType:
      return any_field(std::get<StructType>(v).Fields);
    case ValueKind::CUnionType:
      return any_field(std::get<CUnionType>(v).Fields);
    case ValueKind::EnumType:
      for (const VariantEntry& variant : std::get<EnumType>(v).Variants) {
        for (Index p : variant.Payload) {
          if (ContainsOpaqueIn(pool, p, visited)) return true;
        }
      }
      return false;
    case ValueKind::ArrayType:
      return ContainsOpaqueIn(pool, std::get<ArrayType>(v).Elem, visited);
    case ValueKind::ArrayPointerType:
      return ContainsOpaqueIn(pool, std::get<ArrayPointerType>(v).Elem, visited);
    case ValueKind::TupleType:
      for (Index m : pool.SeqGet(std::get<TupleType>(v).Elems)) {
        if (ContainsOpaqueIn(pool, m, visited)) return true;
      }
      return false;
    // Plain pointers end the search here, since their own size does not depend on what they point
    // to.
    default:
      return false;
  }
}

}  // namespace

bool IsAggregate(const Pool& pool, Index index) {
  if (index == IndexUnresolved || index > pool.Len()) return false;
  const Value& v = pool.Get(index);
  switch (KindOf(v)) {
    case ValueKind::CUnionType:
    case ValueKind::ArrayType:
    case ValueKind::StructType:
    case ValueKind::ArrayPointerType:
    case ValueKind::ClosureType:
    case ValueKind::InterfaceType:
      return true;
    case ValueKind::TupleType:
      return !pool.SeqGet(std::get<TupleType>(v).Elems).empty();
    case ValueKind::UnionType: {
      const auto& u = std::get<UnionType>(v);
      if (!SingletonUnion(pool, u)) return true;
      // Literals of one kind: only strings are held in a block.
      return pool.GetIf<StringValue>(pool.SeqGet(u.Members).front()) != nullptr;
    }
    default:
      return false;
  }
}

bool BlockAddressed(const Pool& pool, Index index) {
  if (IsAggregate(pool, index)) return true;
  // Checked again because IsAggregate answers false both for an index outside the pool and for a
  // valid entry that is no aggregate.
  if (index == IndexUnresolved || index > pool.Len()) return false;
  const Value& v = pool.Get(index);
  if (auto* e = std::get_if<EnumType>(&v)) return EnumHasPayload(*e);
  return std::holds_alternative<FnType>(v);
}

uint64_t Layout::Round(uint64_t n) const {
  if (WordAlign <= 1) return n;
  // The mask needs WordAlign to be a power of two: with 4, a size of 5 becomes (5 + 3) & ~3 = 8.
  // It is widened before the complement, as a 32-bit mask would clear the upper half of the size.
  return std::min(kSizeCeiling, (n + WordAlign - 1) & ~uint64_t{WordAlign - 1});
}

uint64_t SizeAdd(uint64_t a, uint64_t b) {
  // `b` is compared with the room left below the ceiling, so a sum that would wrap is never
  // formed; the first test keeps that subtraction from going below zero.
  return (a >= kSizeCeiling || b >= kSizeCeiling - a) ? kSizeCeiling : a + b;
}

uint64_t SizeMul(uint64_t a, uint64_t b) {
  // Zero is settled first because the next line divides by `a`; it also makes an array of no
  // elements 0 bytes even when its element size is saturated.
  if (a == 0 || b == 0) return 0;
  return (a >= kSizeCeiling || b >= kSizeCeiling / a) ? kSizeCeiling : a * b;
}

uint64_t AlignUp(uint64_t n, uint64_t a) {
  if (n >= kSizeCeiling) return kSizeCeiling;
  // Counting whole multiples works for any positive `a`, not just powers of two: 9 aligned to 4 is
  // 3 multiples, so 12. SizeMul saturates a result that passes the ceiling.
  return SizeMul(a, (n + a - 1) / a);
}

uint64_t ArrayLen(const ArrayType& a) {
  return a.Len < 0 ? kSizeCeiling : std::min(kSizeCeiling, static_cast<uint64_t>(a.Len));
}

uint64_t LayoutMemo::RememberSize(Index index, uint64_t size) {
  Slot& s = slot(index);
  s.Size = size;
  s.SizeQuery = query_;
  return size;
}

uint32_t LayoutMemo::RememberAlign(Index index, uint32_t align) {
  Slot& s = slot(index);
  s.Align = align;
  s.AlignQuery = query_;
  return align;
}

LayoutMemo::Slot& LayoutMemo::slot(Index index) {
  // Growing can move the slots, so a reference from here, or a pointer from FindSize or FindAlign,
  // must be used before the next Remember call. New slots carry query number 0, which no running
  // query has.
  if (index >= slots_.size()) slots_.resize(std::max<size_t>(index + 1, slots_.size() * 2));
  return slots_[index];
}

void LayoutMemo::begin() {
  // A new number makes all earlier answers stale at once, without touching the slots.
  if (++query_ != 0) return;
  // The query numbers wrapped: forget every slot rather than mistake an old
  // one for the new query's.
  slots_.assign(slots_.size(), Slot{});
  query_ = 1;
}

LayoutMemo* PoolRulesMemo(Layout layout) {
  // The two layouts give different sizes for one index, so they cannot share a memo; being per
  // thread, the memos need no lock.
  thread_local LayoutMemo wasm32, lp64;
  if (layout.WordSize == Wasm32Layout.WordSize && layout.WordAlign == Wasm32Layout.WordAlign) return &wasm32;
  if (layout.WordSize == LP64Layout.WordSize && layout.WordAlign == LP64Layout.WordAlign) return &lp64;
  return nullptr;
}

namespace {

uint64_t MeasureSize(const Pool& pool, Index index, Layout layout) {
  const Value& v = pool.Get(index);
  switch (KindOf(v)) {
    case ValueKind::StringValue:
    case ValueKind::ArrayPointerType:
      return 2 * uint64_t{layout.WordSize};
    case ValueKind::IntValue:
      return WideSizeOf(pool, std::get<IntValue>(v).Type, layout);
    case ValueKind::PrimitiveType:
      return PrimSize(std::get<PrimitiveType>(v).Kind, layout);
    case ValueKind::ArrayType: {
      const auto& a = std::get<ArrayType>(v);
      // Five one-byte elements take 5 bytes and round to 8 under either predefined layout.
      return layout.Round(SizeMul(ArrayLen(a), ElemStride(pool, a.Elem, layout)));
    }
    case ValueKind::ClosureType:
      return FnValuePayloadBytes(pool, index, layout, WideSizeOf);
    case ValueKind::TupleType: {
      // Tuple members are packed without padding: one of 1 byte and one of 4 measure 5, where a
      // struct of the same two would take 8.
      uint64_t size = 0;
      for (Index m : pool.SeqGet(std::get<TupleType>(v).Elems)) {
        size = SizeAdd(size, WideSizeOf(pool, m, layout));
      }
      return size;
    }
    case ValueKind::StructType:
      return StructSize(pool, std::get<StructType>(v), layout);
    case ValueKind::UnionType:
      return UnionSize(pool, std::get<UnionType>(v), layout);
    case ValueKind::CUnionType:
      return CUnionSize(pool, std::get<CUnionType>(v), layout);
    case ValueKind::COpaqueType:
      support::Fatal("intern", "opaque C type " + std::get<COpaqueType>(v).Name + " has no size");
    default:
      // A function type also counts as one word here; the environments of its closures are added
      // only by FnValuePayloadBytes.
      return layout.WordSize;
  }
}

}  // namespace

uint64_t WideSizeOf(const Pool& pool, Index index, Layout layout) {
  LayoutMemo* memo = PoolRulesMemo(layout);
  // The query must be open before FindSize: the outermost one advances the query number, and
  // without that step a size from an earlier query, when a named type's fields were perhaps not
  // yet filled in, would be returned.
  LayoutMemo::Query query(memo);
  if (memo == nullptr) return MeasureSize(pool, index, layout);
  if (const uint64_t* size = memo->FindSize(index)) return *size;
  return memo->RememberSize(index, MeasureSize(pool, index, layout));
}

uint32_t SizeOf(const Pool& pool, Index index, Layout layout) {
  return NarrowSize(WideSizeOf(pool, index, layout));
}

std::optional<uint32_t> CheckedSizeOf(const Pool& pool, Index index, Layout layout) {
  uint64_t size = WideSizeOf(pool, index, layout);
  if (!SizeFits(size)) return std::nullopt;
  return static_cast<uint32_t>(size);
}

namespace {

uint32_t MeasureAlign(const Pool& pool, Index index, Layout layout) {
  auto largest_field = [&](const std::vector<FieldEntry>& fields) {
    uint32_t a = 1;
    for (const FieldEntry& f : fields) a = std::max(a, AlignOf(pool, f.Type, layout));
    return a;
  };
  const Value& v = pool.Get(index);
  switch (KindOf(v)) {
    case ValueKind::TupleType: {
      uint32_t a = 1;
      for (Index m : pool.SeqGet(std::get<TupleType>(v).Elems)) {
        a = std::max(a, AlignOf(pool, m, layout));
      }
      return a;
    }
    case ValueKind::StructType:
      return largest_field(std::get<StructType>(v).Fields);
    case ValueKind::CUnionType:
      return largest_field(std::get<CUnionType>(v).Fields);
    case ValueKind::ArrayType:
      return AlignOf(pool, std::get<ArrayType>(v).Elem, layout);
    case ValueKind::PrimitiveType:
      return PrimAlign(std::get<PrimitiveType>(v).Kind, layout);
    default:
      // Unions align to the word whatever they hold: with an 8-byte integer inside, a union aligns
      // to 4 under Wasm32Layout, but a C union to 8.
      return layout.WordAlign;
  }
}

}  // namespace

uint32_t AlignOf(const Pool& pool, Index index, Layout layout) {
  if (index == IndexUnresolved) return layout.WordAlign;
  LayoutMemo* memo = PoolRulesMemo(layout);
  // Sizes and alignments share one memo, so the alignments StructSize asks for join the query its
  // caller opened.
  LayoutMemo::Query query(memo);
  if (memo == nullptr) return MeasureAlign(pool, index, layout);
  if (const uint32_t* align = memo->FindAlign(index)) return *align;
  return memo->RememberAlign(index, MeasureAlign(pool, index, layout));
}

uint64_t CUnionSize(const Pool& pool, const CUnionType& u, Layout layout) {
  uint64_t largest = 0;
  for (const FieldEntry& f : u.Fields) largest = std::max(largest, WideSizeOf(pool, f.Type, layout));
  return layout.Round(largest == 0 ? 4 : largest);
}

bool ContainsOpaque(const Pool& pool, Index index) {
  absl::flat_hash_set<Index> visited;
  return ContainsOpaqueIn(pool, index, visited);
}

bool EnvReachesSig(const Pool& pool, Index index, Index sig, absl::flat_hash_set<Index>& visited) {
  if (index == IndexUnresolved || !visited.insert(index).second) return false;
  auto reaches = [&](Index t) { return EnvReachesSig(pool, t, sig, visited); };
  const Value& v = pool.Get(index);
  switch (KindOf(v)) {
    case ValueKind::UnionType: {
      auto members = pool.SeqGet(std::get<UnionType>(v).Members);
      return std::any_of(members.begin(), members.end(), reaches);
    }
    case ValueKind::TupleType: {
      auto elems = pool.SeqGet(std::get<TupleType>(v).Elems);
      return std::any_of(elems.begin(), elems.end(), reaches);
    }
    case ValueKind::EnumType:
      for (const VariantEntry& variant : std::get<EnumType>(v).Variants) {
        if (std::any_of(variant.Payload.begin(), variant.Payload.end(), reaches)) return true;
      }
      return false;
    case ValueKind::StructType: {
      const auto& fields = std::get<StructType>(v).Fields;
      return std::any_of(fields.begin(), fields.end(),
                         [&](const FieldEntry& f) { return reaches(f.Type); });
    }
    case ValueKind::ArrayType:
      return reaches(std::get<ArrayType>(v).Elem);
    // A closure value is its code word and its own environment, whatever its
    // signature: a closure of `sig` held by value has a finite size unless
    // its environment holds such a function value in turn.
    case ValueKind::ClosureType:
      return reaches(std::get<ClosureType>(v).Env);
    case ValueKind::FnType:
      if (index == sig) return true;
      // A value of another function type stores its closure's environment inline, so `sig` can be
      // reached through it: a closure of that type may have captured a function value of type
      // `sig`.
      for (Index i = pool.FirstClosureOf(index); i != 0; i = pool.NextClosureOf(i)) {
        if (reaches(std::get<ClosureType>(pool.Get(i)).Env)) return true;
      }
      return false;
    default:
      return false;
  }
}


uint64_t FnValuePayloadBytes(const Pool& pool, Index index, Layout layout, MemberSize member) {
  if (index == IndexUnresolved) return layout.WordSize;
  const Value& v = pool.Get(index);
  if (auto* c = std::get_if<ClosureType>(&v)) {
    if (c->Env == IndexUnresolved) return layout.WordSize;
    return SizeAdd(layout.WordSize, member(pool, c->Env, layout));
  }
  if (!std::holds_alternative<FnType>(v)) return layout.WordSize;
  uint64_t largest = 0;
  for (Index i = pool.FirstClosureOf(index); i != 0; i = pool.NextClosureOf(i)) {
    Index env = std::get<ClosureType>(pool.Get(i)).Env;
    if (env == IndexUnresolved) continue;
    // Each closure needs a fresh set. Entries marked by an earlier search that did find `sig`
    // would answer false here, and an environment that contains its own signature would be
    // counted.
    absl::flat_hash_set<Index> visited;
    if (EnvReachesSig(pool, env, index, visited)) continue;
    largest = std::max(largest, member(pool, env, layout));
  }
  // With an 8-byte word and environments of 16 and 24 bytes the result is 32; a signature without
  // closures takes just the word.
  return SizeAdd(layout.WordSize, largest);
}

uint64_t FnValueSizes::PayloadBytes(const Pool& pool, Index index) const {
  // Only a function type's size needs the walk over closures, so other entries bypass the map. The
  // rest of this const method writes mutable members, so threads must not share one object without
  // a lock.
  if (index == IndexUnresolved || pool.GetIf<FnType>(index) == nullptr) {
    return FnValuePayloadBytes(pool, index, layout_, member_);
  }
  if (pool_ != &pool || poolLen_ != pool.Len()) {
    bySig_.clear();
    pool_ = &pool;
    poolLen_ = pool.Len();
  }
  if (auto it = bySig_.find(index); it != bySig_.end()) return it->second;
  // Computed before it is stored: sizing an environment may ask about other
  // signatures and grow the map.
  uint64_t size = FnValuePayloadBytes(pool, index, layout_, member_);
  bySig_[index] = size;
  return size;
}

}  // namespace ryn::transform::intern
