// The wasm32 data layout as the analysis sees it: the byte size a value of
// each type occupies inline in linear memory (its member size) and its
// alignment, with 4-byte words.
#pragma once

#include <cstdint>
#include <optional>

#include "generator/wasm/tree.h"
#include "transform/intern/layout.h"
#include "transform/intern/pool.h"
#include "transform/layout_oracle.h"

namespace ryn::generator::wasm {

namespace intern = transform::intern;

class Oracle final : public transform::LayoutOracle {
 public:
  // The pool's alignment with 4-byte words.
  uint32_t AlignOf(const intern::Pool& pool, intern::Index index) const override;
  // The member size.
  uint64_t WideSizeOf(const intern::Pool& pool, intern::Index index) const override;
  // intern::BlockAddressed: every aggregate lives in linear memory.
  bool BlockAddressed(const intern::Pool& pool, intern::Index index) const override;

 private:
  // The function-value sizes of the compilation this oracle serves.
  intern::FnValueSizes fnSizes_{intern::Wasm32Layout, envBytesOf};
  static uint64_t envBytesOf(const intern::Pool& pool, intern::Index index, intern::Layout);
};

// The bytes a value occupies inside another block (struct field, tuple
// member, array element, union member, variant payload, closure environment),
// in 64 bits, saturating at intern::kSizeCeiling.
uint64_t memberByteSize(const intern::Pool& pool, intern::Index index);
// The member size of a struct, tuple, union or payload enum record; enumSize
// is 0 for an enum without payloads.
uint64_t structFootprint(const intern::Pool& pool, const intern::StructType& s);
uint64_t tupleFootprint(const intern::Pool& pool, const intern::TupleType& t);
uint64_t unionFootprint(const intern::Pool& pool, const intern::UnionType& u);
uint64_t enumSize(const intern::Pool& pool, const intern::EnumType& e);
// The distance between array elements: 1 for i8, u8 and bool.
uint64_t elemFootprint(const intern::Pool& pool, intern::Index elem);
// The member size of a function or closure type (the 4-byte code word and
// the largest environment of its signature); 4 for every other kind.
uint64_t fnValuePayloadBytes(const intern::Pool& pool, intern::Index index);

// A payload element of this type is copied into the variant block; any other
// element is stored as a scalar.
bool payloadInline(const intern::Pool& pool, intern::Index index);
// The bytes of the block a block-addressed value points to; 0 for scalars.
uint64_t blockSize(const intern::Pool& pool, intern::Index index);
// The offset of payload element `element` of variant `variant` of an enum
// with a payload: after the u32 tag, each element after the first rounded up
// to its alignment.
uint64_t variantPayloadOffset(const intern::Pool& pool, const intern::EnumType& e,
                              size_t variant, size_t element);
// The WebAssembly value of a type: i64 for 64-bit integers, f32 and f64 for
// floats, i32 for every other scalar and every block address; none for void,
// the empty tuple, values and opaque C types.
std::optional<ValType> lowerFromPool(const intern::Pool& pool, intern::Index index);

// The offset of a struct field by position.
uint64_t structFieldOffset(const intern::Pool& pool, const intern::StructType& s, size_t field);
// The offsets of every field in one walk: a loop over the fields asking
// structFieldOffset for each would be quadratic in the fields (a template's
// closure environment has one per hole).
std::vector<uint64_t> structFieldOffsets(const intern::Pool& pool, const intern::StructType& s);

}  // namespace ryn::generator::wasm
