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

// Operators whose value depends on their operands alone: they neither
// trap nor touch memory, so they may be computed in any order.
bool PureOp(transform::lir::OpKind op);

// Whether a value is an integer computed from constants, slots and fields
// of slots (not through pointers) by operations that cannot trap: it
// neither fails nor writes, so it may be computed at any moment before its
// use, in any order among its like.
bool PureScalar(const transform::intern::Pool& pool, const transform::lir::Node* n);

// Whether a function may be handed one place as both its result buffer and
// the copy of a memory parameter (`r = step(r, i)`): its body at once
// returns a struct literal of pure scalar fields, which selection builds
// reading every byte a store overwrites before that store.
bool ResultMayShareParam(const transform::intern::Pool& pool, const transform::lir::Fn& fn);

// Whether evaluating `n` may assign slot `s` or a field of it.
bool WritesSlot(const transform::lir::Node* n, transform::lir::SlotID s);

}  // namespace ryn::generator::x64
