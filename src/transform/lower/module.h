// The module record of a lowered program (transform/lir/module.h), built
// from the context once every function is lowered.
#pragma once

#include <memory>
#include <vector>

namespace ryn::transform {
class Context;
}
namespace ryn::transform::lir {
struct Module;
struct Fn;
}
namespace ryn::transform::module {
class RuntimeModule;
}

namespace ryn::transform::lower {

// The module of the context's LIR functions; the context must hold them.
// `functions` is the context's emitted-function set when the caller holds
// it already (module::Build of the context as it stands); else it is built.
// `lowered`, when given with `functions`, holds the LIR function the context
// has under each of their emitted names (null for none), position by
// position, so that no name is looked up again.
std::unique_ptr<lir::Module> BuildModule(Context& ctx, const module::RuntimeModule* functions = nullptr,
                                         const std::vector<lir::Fn*>* lowered = nullptr);

}  // namespace ryn::transform::lower
