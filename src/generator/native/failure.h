// A function a native back end could not lower: which function, where it is
// written, and why. The commands show it as a diagnostic at the span, or as
// its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "token/token.h"

namespace ryn::generator {
struct CodegenResult;
}  // namespace ryn::generator

namespace ryn::generator::native {

struct Failure {
  // Its emitted name, or "module" when the fault is not one function's; ""
  // for a fault of the program's data that every target reports alike (a
  // global too large for static memory).
  std::string Function;
  int32_t File = -1;     // an index into the program's files, -1 when unknown
  token::Span Span{};    // the function's own source range; empty when unknown
  std::string Message;
};

// "<prefix>: cannot lower <function>: <message>"; the message alone for a
// failure of no function.
std::string Text(std::string_view prefix, const Failure& failure);

// A program without a `main` to start it: refused before an object is made,
// whose link would fail on the missing symbol.
Failure NoMain();

// The result of a compilation that failed: each failure listed at its own
// place, in the order given, and the error text of them all (of one alone,
// its own text).
CodegenResult FailureResult(std::string_view prefix, const std::vector<Failure>& failures);

}  // namespace ryn::generator::native
