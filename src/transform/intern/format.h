// Pool entries printed in the syntax of the source language. The texts reach
// users (diagnostics), witness-table keys and emitted names, so they are
// exact: "*con i8", "[4]u8", "fn(i32, bool) void", "Optional(i32)".
#pragma once

#include <string>
#include <string_view>

#include "transform/intern/pool.h"

namespace ryn::transform::intern {

// The text of an entry; "<unresolved>" for 0. Stops the program on an index
// past the pool.
std::string Format(const Pool& pool, Index index);

// The keyword of a primitive kind; "<invalid>" for any other value.
std::string_view PrimName(PrimKind kind);

}  // namespace ryn::transform::intern
