// The AArch64 back end's one entry: a lowered program becomes the bytes of an
// ELF64 relocatable object whose C entry `main` runs the program's main.
#pragma once

#include <optional>
#include <string>

#include "generator/native/failure.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::arm64 {

// The object (or, with `listing`, its GNU assembly text), or the first
// function that could not be lowered (the back end stops at it).
struct CompiledModule {
  std::string Object;
  std::optional<native::Failure> Failure;
};
CompiledModule CompileModule(const transform::lir::Module& program, bool listing = false);

}  // namespace ryn::generator::arm64
