// The bits of the number values of the pool, as every code generator takes
// them: a literal's value is read once, here, through the readers of
// src/token, and no generator reads literal text itself.
#pragma once

#include <cstdint>
#include <optional>

#include "transform/intern/pool.h"

namespace ryn::transform::intern {

// IntBits, or for a literal beyond the signed range it is read in (the
// magnitude of a minimum before its negation) its unsigned 64-bit pattern.
std::optional<uint64_t> IntPattern(const Pool& pool, const IntValue& value, Index hint);
// The bit pattern of a float value: the binary32 pattern in the low 32 bits
// when `hint` (or, when that is no float primitive, the value's own type) is
// f32, else the binary64 pattern. Empty when the text does not convert.
std::optional<uint64_t> FloatBits(const Pool& pool, const FloatValue& value, Index hint);
// The pattern of the number `n` as a float of `type`, as FloatBits gives it.
uint64_t FloatBitsOf(const Pool& pool, double n, Index type);
// f32 or f64.
bool IsFloatPrim(const Pool& pool, Index type);
// The bits of an integer or float value written where `type` is expected,
// as a global's static image holds them: an integer where a float is
// expected is that number as a float, a float anywhere else has none.
// Empty for any other value, and for one that does not convert.
std::optional<uint64_t> NumberBits(const Pool& pool, const Value& value, Index type);

}  // namespace ryn::transform::intern
