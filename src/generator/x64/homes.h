// Register placement ("regplace"): slots that may live in a general register
// get one over their live span, and slots whose spans do not meet may share
// one. Parameters live across a call take the callee-saved registers rbx,
// r12 to r15 first; then every other slot, hottest first (by use, loops
// weighing more), takes the first register free over its span: a slot live
// across a call a callee-saved one, the others r8 and r9 in a function that
// calls nothing (unless a parameter arrives there), then the callee-saved
// ones. A slot whose address is taken, or a part of which is read or
// written in place, stays in memory, and so does a slot that is never read.
#pragma once

#include <functional>
#include <vector>

#include "generator/x64/inst.h"
#include "generator/x64/region.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

// Per slot: its register, or -1 for a stack home or, for a slot whose type
// holds no value, no storage at all. `eligible` says whether a slot of a
// type may live in a register. `scratchTaken` keeps r8 and r9 from every
// slot: a function with a vector loop holds the loop's bound there.
// `stackOrder`, when given, receives the slots with stack homes in the
// order they were decided, which is the order their stack bytes follow.
std::vector<int> PlanHomes(const transform::intern::Pool& pool, const transform::lir::Fn& fn,
                              const MetaIR& meta, const std::function<bool(transform::intern::Index)>& eligible,
                              bool scratchTaken = false, std::vector<transform::lir::SlotID>* stackOrder = nullptr);

// The callee-saved registers among the homes, each once, in the order rbx,
// r12, r13, r14, r15: the prologue saves them and every return restores them.
std::vector<GPReg> CollectCSRRegs(const std::vector<int>& homes);

}  // namespace ryn::generator::x64
