// The x86-64 back end's one entry: a lowered program becomes the bytes of an
// ELF64 relocatable object whose C entry `main` runs the program's main.
#pragma once

#include "generator/native/failure.h"
#include "generator/options.h"
#include "transform/lir/fwd.h"

namespace ryn::generator::x64 {

// The object (or, with `listing`, its assembly text), or every failure of
// the program, in source order. Selection runs once over what `main`
// reaches; the machine passes the options switch on then rewrite the
// selected lists.
using native::CompiledModule;
CompiledModule CompileModule(const transform::lir::Module& program, const CodegenOptions& options,
                             bool listing = false);

}  // namespace ryn::generator::x64
