// The AArch64 back end's one entry: a lowered program becomes the bytes of an
// ELF64 relocatable object whose C entry `main` runs the program's main.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "generator/native/failure.h"
#include "generator/target.h"
#include "transform/lir/fwd.h"

namespace ryn::generator::arm64 {

// The object (or, with `listing`, its assembly text and source map), or
// every failure of the program, in source order.
using native::CompiledModule;
CompiledModule CompileModule(const transform::lir::Module& program, bool listing = false);

}  // namespace ryn::generator::arm64
