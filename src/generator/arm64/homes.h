// Slot homes: before a function's code is generated every LIR slot gets a
// general register or an 8-byte frame slot that it keeps for the whole
// function. Slots whose address is taken, floats and values handled by
// address live in the frame; slots live across a call take callee-saved
// registers (saved in the prologue), the others scratch registers first.
#pragma once

#include <cstdint>
#include <vector>

#include "generator/arm64/abi.h"
#include "transform/lir/lir.h"

namespace ryn::generator::arm64 {

struct SlotHome {
  bool inReg = false;
  uint32_t reg = 0;
};

struct HomePlan {
  std::vector<SlotHome> homes;     // one per slot
  std::vector<uint32_t> slotOffs;  // frame offset of a frame-homed slot, else 0
  std::vector<uint32_t> savedRegs; // callee-saved registers used, in order of use
  std::vector<uint32_t> saveOffs;  // their save slots
  uint32_t frameSlots = 0;         // 8-byte frame slots, save slots included
};

HomePlan planHomes(const Pool& pool, const transform::lir::Fn& fn);
// Every slot with a value in the frame, no register used.
HomePlan planHomesStackOnly(const Pool& pool, const transform::lir::Fn& fn);

bool slotEligibleForReg(const Pool& pool, Index t);
// A slot counts as live across a call when it was assigned before the call in
// a depth-first walk of the body; uses are not consulted.
std::vector<bool> slotsLiveAcrossCall(const transform::lir::Fn& fn);
void forceSlotAddr(const transform::lir::Node* node, std::vector<bool>& forced);
void forceAddrPlace(const transform::lir::Node* node, const Pool& pool,
                    const std::vector<transform::lir::SlotInfo>& slots, std::vector<bool>& forced);
// Addressed slots that the body reads or writes but no Let introduces.
std::vector<transform::lir::SlotID> letlessAddressedSlots(const Pool& pool,
                                                          const transform::lir::Fn* fn);
// Whether the body needs a frame even with every slot in a scratch register.
bool arm64BodyNeedsFrame(const Pool& pool, const transform::lir::Fn* fn);

}  // namespace ryn::generator::arm64
