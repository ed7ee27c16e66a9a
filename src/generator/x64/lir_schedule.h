// Region scheduling ("lir-schedule"): the root statements of every region
// of a function are reordered before selection. Statements whose effects do
// not conflict may trade places; the new order puts first the statements
// that the longest chains of later ones depend on and, among equals, those
// whose slots come first in the locality placement, so that statements on
// the same slots stand together. Conflicting statements keep their order.
//
//   [a = x + 1, b = y + 1, c = a + 2] -> [a = x + 1, c = a + 2, b = y + 1]
#pragma once

#include <vector>

#include "generator/x64/region.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

// What one root statement does, as far as moving it goes.
struct RootEffects {
  std::vector<transform::lir::SlotID> ReadSlots;   // sorted, distinct
  std::vector<transform::lir::SlotID> WriteSlots;  // sorted, distinct
  bool MemRead = false;
  bool MemWrite = false;
  bool Global = false;
  bool CallLike = false;  // calls code or touches the defer machinery
  bool CanPanic = false;
  bool Control = false;   // branches, returns, or panics at its top
};

// The effects of a root. A slot whose address the function takes is memory
// as well: a pointer may read or write it, so its reads and writes never
// pass a call or a memory access.
RootEffects AnalyzeRootEffects(const transform::lir::Node* node,
                               const std::vector<bool>& addressTaken);

// Whether two roots must keep their order.
bool RootsConflict(const RootEffects& a, const RootEffects& b);

// Reorders the roots of every region of `meta`, computing its locality
// facts when it has none.
void ScheduleRegions(const transform::intern::Pool* pool, MetaIR& meta);

// A copy of `fn` (its nodes in `arena`) whose statement lists follow the
// scheduled order of its regions.
transform::lir::Fn ScheduledFn(const transform::intern::Pool* pool, const transform::lir::Fn& fn,
                               transform::lir::Arena& arena);

}  // namespace ryn::generator::x64
