// The module record of a lowered program (transform/lir/module.h), built
// from the context once every function is lowered.
#pragma once

#include <memory>

namespace ryn::transform {
class Context;
}
namespace ryn::transform::lir {
struct Module;
}
namespace ryn::transform::module {
class RuntimeModule;
}

namespace ryn::transform::lower {

// The module of the context's LIR functions; the context must hold them.
// `functions` is the context's emitted-function set when the caller holds
// it already (module::Build of the context as it stands); else it is built.
std::unique_ptr<lir::Module> BuildModule(Context& ctx, const module::RuntimeModule* functions = nullptr);

}  // namespace ryn::transform::lower
