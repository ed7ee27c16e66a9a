// The AArch64 back end's one entry: a lowered program becomes the bytes of an
// ELF64 relocatable object whose C entry `main` runs the program's main.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "generator/native/failure.h"
#include "generator/target.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::arm64 {

// The object (or, with `listing`, its assembly text and source map), or
// every failure of the program, in source order.
struct CompiledModule {
  std::string Object;
  std::vector<AsmSourceHit> Map;  // the listing's lines that carry a source span
  std::vector<native::Failure> Failures;
};
CompiledModule CompileModule(const transform::lir::Module& program, bool listing = false);

}  // namespace ryn::generator::arm64
