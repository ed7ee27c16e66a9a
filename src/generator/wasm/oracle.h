// The wasm32 data layout as the analysis sees it: the byte size a value of
// each type occupies inline in linear memory (its member size) and its
// alignment, with 4-byte words.
#pragma once

#include <cstdint>
#include <optional>

#include "generator/layout/wasm32/wasm32.h"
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

using layout::wasm32::blockSize;
using layout::wasm32::elemFootprint;
using layout::wasm32::enumSize;
using layout::wasm32::fnValuePayloadBytes;
using layout::wasm32::memberByteSize;
using layout::wasm32::payloadInline;
using layout::wasm32::structFootprint;
using layout::wasm32::tupleFootprint;
using layout::wasm32::unionFootprint;
using layout::wasm32::variantPayloadOffset;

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
