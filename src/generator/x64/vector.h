// The vector loop that instruction selection puts in front of a counted
// reduction loop with a plan: SSE2 code that runs whole vectors of `lanes`
// iterations and adds their sum to the accumulator, leaving the induction
// at the first iteration it did not run. The scalar loop follows unchanged
// and finishes the rest, or all of it when the vector loop is skipped.
//
//   (bound) ; sub rax, lanes ; jo skip ; mov r8, bound ; mov r9, rax ; (i)
//   cmp rax, r9 ; jg skip ; (guards, streams, splats) ; pxor xmm0, xmm0
//   top: cmp rax, r9 ; jg exit ; (terms) ; add r10, 16 ; add rax, lanes ; jmp top
//   exit: (i = rax) ; (sum of the lanes of xmm0 into acc) ; skip:
#pragma once

#include <cstdint>

#include "generator/x64/inst.h"
#include "support/error.h"
#include "transform/lir/lir.h"
#include "transform/lir/passes/vector_plan.h"

namespace ryn::generator::x64 {

// What the vector loop needs of instruction selection. None of these may
// use R8 to R11 or an XMM register other than XMM0 and XMM1.
class VecHost {
 public:
  virtual ~VecHost() = default;
  virtual void Emit(MachInst m) = 0;
  virtual int64_t NewLabel() = 0;
  // An integer or pointer expression's value in RAX, extended to 64 bits as
  // its type reads.
  virtual support::Error ValueInRAX(const transform::lir::Node* node) = 0;
  // A scalar slot's value into `r`, extended as its type reads; gives the
  // slot's width in bytes.
  virtual support::Result<uint8_t> LoadSlot(transform::lir::SlotID slot, GPReg r) = 0;
  // The slot's width of `r` back into the slot.
  virtual support::Error StoreSlot(transform::lir::SlotID slot, GPReg r) = 0;
};

support::Error EmitVecPreamble(VecHost& host, const transform::lir::passes::VecPlan& plan);

}  // namespace ryn::generator::x64
