// Sizes and alignments of pool entries under a target's word size. The code
// generators refine these rules through their layout oracles; this is the
// rule set they start from and the one used when no oracle is installed.
//
// Sizes are computed in 64 bits and saturate at kSizeCeiling, so a type too
// large for the target (an array of 2^32 bytes) is detected instead of
// wrapping to a small size. The 32-bit operations clamp such a size to
// UINT32_MAX; callers that must report it ask CheckedSizeOf or compare a
// WideSizeOf with SizeFits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "transform/intern/pool.h"

namespace ryn::transform::intern {

struct Layout {
  uint32_t WordSize;   // a pointer, iw and uw
  uint32_t WordAlign;  // their alignment

  // n rounded up to a multiple of WordAlign.
  uint64_t Round(uint64_t n) const;
};

inline constexpr Layout Wasm32Layout{4, 4};
inline constexpr Layout LP64Layout{8, 8};

// Arithmetic on 64-bit sizes that saturates at kSizeCeiling.
inline constexpr uint64_t kSizeCeiling = uint64_t{1} << 62;
uint64_t SizeAdd(uint64_t a, uint64_t b);
uint64_t SizeMul(uint64_t a, uint64_t b);
// n rounded up to a multiple of a (a > 0).
uint64_t AlignUp(uint64_t n, uint64_t a);
// True when a size fits the 32-bit data model of every target.
inline bool SizeFits(uint64_t size) { return size <= UINT32_MAX; }
// The largest frame a function may have on any target: far below the
// 32-bit offsets of a native frame's memory operands and above any stack a
// thread gets. The native back ends refuse a larger frame, and the checks
// refuse a local or parameter that alone passes it, so both hold one limit.
inline constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 28;
// The 32-bit size, UINT32_MAX for one that does not fit.
inline uint32_t NarrowSize(uint64_t size) {
  return SizeFits(size) ? static_cast<uint32_t>(size) : UINT32_MAX;
}
// The length of an array type as a size: a negative length saturates, since
// it would read as a huge unsigned number.
uint64_t ArrayLen(const ArrayType& a);

// Sizes and alignments remembered for the length of one query. A type is
// often reached along many paths (a struct whose two fields hold the same
// struct type, each again holding one type twice): measured along every
// path, one query would cost as many steps as there are paths, exponential
// in the depth. The pool does not change during a query, so each entry is
// measured once per query; nothing is kept from one query to the next,
// since a named type's fields are filled in after the type is made. Each
// rule set (the pool's per layout, each target's own) has its memo, one per
// thread, and every entry point of the rule set opens a Query.
class LayoutMemo {
 public:
  // The outermost Query of a memo begins a new query; nested ones join it.
  class Query {
   public:
    explicit Query(LayoutMemo* memo) : memo_(memo) {
      if (memo_ != nullptr && memo_->depth_++ == 0) memo_->begin();
    }
    ~Query() {
      if (memo_ != nullptr) memo_->depth_--;
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

   private:
    LayoutMemo* memo_;
  };

  // The size or alignment of `index` measured in the current query; null
  // before it is.
  const uint64_t* FindSize(Index index) const {
    return index < slots_.size() && slots_[index].SizeQuery == query_ ? &slots_[index].Size : nullptr;
  }
  const uint32_t* FindAlign(Index index) const {
    return index < slots_.size() && slots_[index].AlignQuery == query_ ? &slots_[index].Align : nullptr;
  }
  uint64_t RememberSize(Index index, uint64_t size);
  uint32_t RememberAlign(Index index, uint32_t align);

 private:
  struct Slot {
    uint64_t Size = 0;
    uint32_t Align = 0;
    uint32_t SizeQuery = 0;  // the query that measured Size; 0 for none
    uint32_t AlignQuery = 0;
  };
  Slot& slot(Index index);
  void begin();
  std::vector<Slot> slots_;
  uint32_t query_ = 0;
  uint32_t depth_ = 0;
};

// The memo of the pool's rules under `layout`; null for a layout other than
// Wasm32Layout and LP64Layout, which is measured without one.
LayoutMemo* PoolRulesMemo(Layout layout);

// Struct layouts measured in this process by every rule set, for tests that
// bound the work: it grows with the distinct struct types a query reaches,
// not with the paths to them.
inline uint64_t StructLayoutsMeasured = 0;

// The byte size of a type. Stops the program for 0, an index past the pool
// and an opaque C type (ask ContainsOpaque first).
uint64_t WideSizeOf(const Pool& pool, Index index, Layout layout);
uint32_t SizeOf(const Pool& pool, Index index, Layout layout);
inline uint32_t ByteSize(const Pool& pool, Index index, Layout layout) {
  return SizeOf(pool, index, layout);
}
// The size, or empty when it does not fit in 32 bits.
std::optional<uint32_t> CheckedSizeOf(const Pool& pool, Index index, Layout layout);

// The alignment of a type; the word alignment for 0.
uint32_t AlignOf(const Pool& pool, Index index, Layout layout);

// The size of a C union: its largest field, 4 when that is 0, rounded to the
// word alignment.
uint64_t CUnionSize(const Pool& pool, const CUnionType& u, Layout layout);

// How a value travels in LIR, before any target refines it: aggregates (C
// unions, unions of more than one kind or of strings, arrays, structs,
// tuples with members, array pointers, closure types and interface values)
// are held in a block. False for 0 and an index past the pool.
bool IsAggregate(const Pool& pool, Index index);
// A value of this type is the address of its block: an aggregate, an enum
// with a payload or a function type. It is copied block to block when bound
// or assigned, and a function returning it writes it into a block its caller
// passes. The WebAssembly layout answers with this rule; LP64 keeps
// scalar-sized structs in registers (lp64::BlockAddressed).
bool BlockAddressed(const Pool& pool, Index index);

// Whether a type is, or holds by value, an opaque C type.
bool ContainsOpaque(const Pool& pool, Index index);

// Function values. A function value holds its code word and, inline, the
// environment of whichever closure of its signature it carries, so a function
// type is as large as its largest closure; a closure type is its code word and
// its own environment. A closure whose environment holds a function value of
// its own signature would make that size depend on itself and is left out.
// The targets differ only in the word (Layout.WordSize) and in how they size
// an environment (`member`, the target's inline size of a type).
using MemberSize = uint64_t (*)(const Pool& pool, Index index, Layout layout);

// The size of a function or closure value; the word for 0 and every other
// kind. Reads only the closures of the signature.
uint64_t FnValuePayloadBytes(const Pool& pool, Index index, Layout layout, MemberSize member);

// The same sizes for one compilation, each function type's computed once.
// A size depends only on entries already in the pool; a closure interned
// later may enlarge it, so the cache is dropped whenever the pool has grown
// or another pool is asked about.
class FnValueSizes {
 public:
  FnValueSizes(Layout layout, MemberSize member) : layout_(layout), member_(member) {}
  uint64_t PayloadBytes(const Pool& pool, Index index) const;

 private:
  Layout layout_;
  MemberSize member_;
  mutable const Pool* pool_ = nullptr;
  mutable uint32_t poolLen_ = 0;
  mutable absl::flat_hash_map<Index, uint64_t> bySig_;
};

// Whether a value of type `index` holds, by value, a function value of the
// function type `sig`: then the size of such function values would depend on
// itself. `visited` belongs to the caller and makes recursive types end.
bool EnvReachesSig(const Pool& pool, Index index, Index sig,
                   absl::flat_hash_set<Index>& visited);

}  // namespace ryn::transform::intern
