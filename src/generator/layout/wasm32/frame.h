// The bytes a function's frame takes on the WebAssembly shadow stack, a fact
// of the function's LIR and the wasm32 layout alone. The WebAssembly
// generator reserves exactly this frame, and the native targets take as
// many bytes from the budget that mirrors that stack, so a recursion
// overflows at the same depth on every target and no change of how one
// back end selects its code can move it.
//
// The frame holds, from its base: a cell for every slot whose value lives in
// memory (an aggregate, or a scalar whose address is taken), the defer
// stack, then the temporaries the body builds (aggregate literals, results of
// calls returned through memory, closures, boxes). A temporary is counted at
// most as the generator can take it: a value written straight into the
// block of a slot or of the result takes no cell, and the cells of a
// statement that can make no lasting address are free again when it ends.
#pragma once

#include <cstdint>
#include <vector>

#include "transform/intern/pool.h"
#include "transform/lir/fwd.h"
#include "transform/lir/values.h"

namespace ryn::generator::layout::wasm32 {

// Each function's frame by its position in the program: 0 for one without
// a body (an adapter) or whose body needs no memory; otherwise a multiple
// of 16, saturating at UINT32_MAX.
std::vector<uint32_t> ShadowFrameBytes(const transform::lir::Module& program);

// The frames of the program as lowering made it: those a copy that passes
// rewrote recorded before they ran (lir::Module::ShadowFrames), else
// ShadowFrameBytes of its own functions.
std::vector<uint32_t> LoweredShadowFrames(const transform::lir::Module& program);

// Whether `node` is an array literal whose every element is a constant, or
// such an array: it is written straight into the block it initialises and
// takes no cell of the frame.
bool ConstantArray(const transform::lir::Node* node);

// Which of a call's arguments args[first..] are copied to a cell of their
// own where they are evaluated (entry i for args[i]): the block-addressed
// ones a later argument may write (lir::WrittenByLaterArgs). Such an
// argument travels as the address of its block and the callee copies the
// block only on entry, after every argument is computed.
using ArgCopies = transform::lir::ArgFlags;
ArgCopies CopiedArgs(const transform::intern::Pool& pool, const std::vector<transform::lir::Node*>& args,
                     size_t first);

// The capacity of the defer stack of a function that defers in a loop.
inline constexpr int64_t kLoopDeferCapacity = 64;

}  // namespace ryn::generator::layout::wasm32
