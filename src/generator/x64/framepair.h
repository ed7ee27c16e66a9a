// Joins a call's record pop with the next call's record push, where each
// push keeps the frame stack's top and depth it found in the function's
// frame (SelectOptions::Lean).
//
// Between two recorded calls the stack goes back to the top the first push
// found and up again to the same place: the second push writes its record
// where the first one lay. When nothing between the two can see the stack
// (no call, branch, label or frame read; only register, frame-slot and
// read-only work), the pop is left out and the push only writes its own line
// and column over the first record: the path is the function's own, already
// there, and the top and depth are already one record up. The panic test
// right after the first call may stand between them: its cold exit gets the
// pop instead.
#pragma once

#include <cstdint>
#include <vector>

#include "generator/x64/inst.h"

namespace ryn::generator::x64 {

// Rewrites `list` in place; `topOff` is the frame offset of the kept top,
// with the depth 8 bytes above it. Returns the pairs joined.
int JoinFramePairs(std::vector<MachInst>& list, int32_t topOff);

}  // namespace ryn::generator::x64
