// The wasm32 data layout: the byte size a value of each type occupies
// inline in linear memory (its member size), the block a block-addressed
// value points to, and the shapes of records, with 4-byte words. Every rule is
// a pure function of the pool; the WebAssembly generator lays its memory out
// by them, and every target sizes a function's shadow-stack frame by them
// (see frame.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transform/intern/layout.h"
#include "transform/intern/pool.h"

namespace ryn::generator::layout::wasm32 {

namespace intern = transform::intern;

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
// The bytes of a closure environment stored inline: its member size.
uint64_t EnvBytes(const intern::Pool& pool, intern::Index index, intern::Layout layout);

// Which types hold an address (a pointer, a slice or string, an interface,
// a function value, or an aggregate with one inside): a value of such a type
// made in a statement may outlive it, so the temporaries of that statement
// stay in the frame. Answers are kept per type; a type that holds itself
// does so through an address.
class AddressTypes {
 public:
  explicit AddressTypes(const intern::Pool& pool) : pool_(pool) {}
  bool Holds(intern::Index t);

 private:
  static constexpr uint8_t kUnknown = 0, kYes = 1, kNo = 2;
  const intern::Pool& pool_;
  std::vector<uint8_t> holds_;  // by type
};

}  // namespace ryn::generator::layout::wasm32
