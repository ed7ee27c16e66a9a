// Scalar widths and constant bits: how many bytes a scalar of a type
// occupies in a register or in memory, whether a narrow load of it
// sign-extends, and the 64-bit pattern a constant stands for. Floats travel
// as their IEEE bit patterns in general-purpose registers (f32 in the low
// half, zero above).
#pragma once

#include <cstdint>

#include "support/error.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

namespace intern = transform::intern;

// 0 for a type without value (void, the empty tuple), else 1, 2, 4 or 8.
support::Result<uint8_t> ScalarWidth(const intern::Pool* pool, intern::Index type);
support::Result<uint8_t> ScalarIntWidth(const intern::Pool* pool, intern::Index type);
support::Result<uint8_t> FloatWidth(const intern::Pool* pool, intern::Index type);
// The same as a plain number, 0 for a type that is no float: for the
// questions whose "no" is an answer rather than a failure.
uint8_t FloatBytes(const intern::Pool* pool, intern::Index type);
// The width of a literal singleton type; 0 when it is no scalar.
uint8_t SingletonScalarWidth(const intern::Pool& pool, intern::Index type);

struct MemAccess {
  uint8_t Width = 0;
  bool Signed = false;  // a narrower load sign-extends
};
support::Result<MemAccess> ScalarMemAccess(const intern::Pool* pool, intern::Index type);

bool IsTaggedUnion(const intern::Pool* pool, intern::Index type);

support::Result<int64_t> ConstIntBits(const intern::Pool& pool, const transform::lir::Const& c);
support::Result<int64_t> ConstFloatBits(const intern::Pool& pool, const transform::lir::Const& c);

}  // namespace ryn::generator::x64
