// The LIR's types by name, for a header that only passes them by reference
// or pointer: it includes this instead of the definitions.
#pragma once

namespace ryn::transform::lir {
struct Node;
struct Fn;
struct Function;
struct Global;
struct Module;
}  // namespace ryn::transform::lir
