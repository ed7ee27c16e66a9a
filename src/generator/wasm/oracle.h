// The wasm32 data layout as the analysis sees it: the byte size a value of
// each type occupies inline in linear memory (its member size) and its
// alignment, with 4-byte words.
#pragma once

#include <cstdint>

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
// The member size of a function or closure type; 4 for every other kind.
uint64_t fnValuePayloadBytes(const intern::Pool& pool, intern::Index index);

}  // namespace ryn::generator::wasm
