// A function a native back end could not lower: which function, where it is
// written, and why. The commands show it as a diagnostic at the span, or as
// its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "generator/target.h"
#include "token/token.h"

namespace ryn::generator::native {

struct Failure {
  // Its emitted name, or "module" when the fault is not one function's; ""
  // for a fault of the program that every target reports alike (a global
  // too large for static memory or not encodable there, a missing `main`).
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

// What a native back end makes of one module: the object (or, with a
// listing, its text and the listing's lines that carry a source span), or
// every failure of the program, in source order.
struct CompiledModule {
  std::string Object;
  std::vector<AsmSourceHit> Map;
  std::vector<Failure> Failures;
  support::Error Err;  // a fault of packing the object, which no function has
};
// The module as the commands take it: its bytes and map, or its failures.
CodegenResult ModuleResult(std::string_view prefix, CompiledModule compiled);
// The module `compile` makes of `program` (or of a copy that keeps the
// stack checks, see OverflowsWithoutPanics), as the commands take it: a
// deeply nested function is compiled on a stack sized for its depth (see
// SelectionStack).
CodegenResult CompileOnStack(std::string_view prefix, const transform::lir::Module& program,
                             absl::FunctionRef<CompiledModule(const transform::lir::Module&)> compile);

}  // namespace ryn::generator::native
