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

namespace ryn::transform::lower {

// The module of the context's LIR functions; the context must hold them.
std::unique_ptr<lir::Module> BuildModule(Context& ctx);

}  // namespace ryn::transform::lower
