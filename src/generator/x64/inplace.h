// Where release selection may leave out a copy of an aggregate: which slots
// a function writes or lets an address of escape.
//
// A slot's place is reached by `Get s` under any chain of field reads of
// the value itself (not through a pointer). The slot is written by a Let,
// Set or Recover of it, or by a FieldSet whose subject is such a chain. Its
// address escapes when such a chain is the place of an AddrOf, an argument
// of an intrinsic, or an array (an array stands for its first element's
// address, through which a Store may write).
//
//   fn step(r: Rec, i: i64) Rec { return Rec{ a: r.b, ... } }
//
// reads `r` only: its home may be the caller's copy, reached by address.
#pragma once

#include <vector>

#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

struct SlotUses {
  std::vector<bool> Written;  // per slot
  std::vector<bool> Escapes;  // per slot
};

SlotUses AnalyzeSlotUses(const transform::intern::Pool& pool, const transform::lir::Fn& fn);

}  // namespace ryn::generator::x64
