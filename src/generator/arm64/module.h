// The AArch64 back end's one entry: a lowered program becomes the bytes of an
// ELF64 relocatable object whose C entry `main` runs the program's main.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "generator/native/failure.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::arm64 {

// One line of the listing that carries a source span: its 1-based line
// number, the byte range, and the file of the function it belongs to.
struct ListingHit {
  int64_t Line = 0;
  int64_t Start = 0;
  int64_t End = 0;
  std::string File;
};

// The object (or, with `listing`, its assembly text and source map), or
// every failure of the program, in source order.
struct CompiledModule {
  std::string Object;
  std::vector<ListingHit> Map;
  std::vector<native::Failure> Failures;
};
CompiledModule CompileModule(const transform::lir::Module& program, bool listing = false);

}  // namespace ryn::generator::arm64
