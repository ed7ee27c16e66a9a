// The LP64 data layout of the native back ends: the byte size of a type
// stored as a field, array strides and struct shapes, with 8-byte words and
// pointers. Every rule is a pure function of the pool and keeps no state.
//
// Sizes are 32-bit in the data model. The Wide variants compute them in 64
// bits, saturating at intern::kSizeCeiling, so that a type too large for the
// target is seen instead of wrapping; the 32-bit ones clamp to UINT32_MAX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "transform/intern/layout.h"
#include "transform/intern/pool.h"

namespace ryn::generator::layout::lp64 {

namespace intern = transform::intern;

// A struct with exactly the fields "ptr", "len" or "start", "end" (by name
// alone), or any array pointer: two words.
bool IsWideSpecialPair(const intern::Pool& pool, intern::Index index);
// A struct with exactly the fields "start", "end", "inclusive": three words.
bool IsRangeStruct(const intern::StructType& s);
// A struct with exactly the fields "ptr", "len" or "start", "end": two words.
bool PairStruct(const intern::StructType& s);

uint64_t WideFieldByteSize(const intern::Pool& pool, intern::Index index);
uint32_t FieldByteSize(const intern::Pool& pool, intern::Index index);
uint32_t StructSize(const intern::Pool& pool, const intern::StructType& s);
uint32_t TupleSize(const intern::Pool& pool, const intern::TupleType& t);
// Its size as a payload enum; 0 when absent or without payloads.
uint32_t EnumSize(const intern::Pool& pool, const intern::EnumType* e);
// Its size as a tagged union; 0 without members.
uint32_t UnionSize(const intern::Pool& pool, const intern::UnionType& u);
// The distance between array elements: 1 for i8, u8 and bool.
uint32_t ElemStride(const intern::Pool& pool, intern::Index elem);
// The size of a function or closure value: the code word and the largest
// environment of its signature; 8 for 0 and every other kind.
uint32_t FnValuePayloadBytes(const intern::Pool& pool, intern::Index index);
// A closure environment's inline size, as the function-value rule asks it.
uint64_t EnvFieldBytes(const intern::Pool& pool, intern::Index index, intern::Layout layout);
// Whether a value of type `index` holds a function value of `sig` by value.
bool EnvReachesSig(const intern::Pool& pool, intern::Index index, intern::Index sig,
                   absl::flat_hash_set<intern::Index>& visited);

// The offset of tuple member n: the sizes of the members before it, packed
// without padding (all of them when n is past the end).
uint32_t TupleElemOffset(const intern::Pool& pool, const intern::TupleType& t, size_t n);

// Where a field lives in a struct value.
struct FieldSlot {
  uint32_t Offset = 0;
  intern::Index Type = 0;
  bool Found = false;
};
// The field named `name`; Found is false when the struct has none.
FieldSlot StructFieldOffset(const intern::Pool& pool, const intern::StructType& s,
                            std::string_view name);

// A struct that travels as a scalar: no fields, or one field that is not
// itself stored as a memory aggregate. Never a special pair or range.
bool IsScalarStructValue(const intern::Pool& pool, intern::Index index);
// A value of the type is held in a block and travels as its address: the
// LP64 refinement of intern::BlockAddressed, which keeps scalar structs and
// untagged unions in registers and leaves the empty tuple without a value.
bool BlockAddressed(const intern::Pool& pool, intern::Index index);
// The size of an aggregate: FieldByteSize on every type BlockAddressed
// accepts; an untagged union is sized as a tagged one, an enum without
// payloads as 0.
uint32_t AggregateByteSize(const intern::Pool& pool, intern::Index index);

// The pool's alignment with 8-byte words.
uint32_t AlignOf(const intern::Pool& pool, intern::Index index);

}  // namespace ryn::generator::layout::lp64
