// Struct locals split into one slot per field, for release selection.
//
// A struct slot whose fields are all register scalars, which is written
// only whole (a Let or Set of a MakeStruct, or of a call that the slot's
// value can be built from in place) and read only field by field, becomes
// one scalar slot per field: register placement can then keep the fields
// in registers instead of a stack home that every write and read goes
// through. A call whose callee only builds its struct result from its
// parameters (`return Rec{ a: r.b, ..., f: r.a + i }`, nothing else) is
// replaced by that construction when its result goes to such a slot:
//
//   Set r (Call step (Get r) (Get i))     Let t = (Get r.0) + (Get i)
//                                  ==>    Set r.0 (Get r.1) ... Set r.4 (Get r.5)
//                                         Set r.5 (Get t)
//
// A whole write assigns every field at once: a field's new value may read
// the fields it overwrites, so the writes are ordered to read each old
// value before it goes, and a cycle of them is broken by a temporary slot.
#pragma once

#include <optional>

#include "transform/intern/pool.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {

// A copy of `fn` (its nodes in `arena`) with its splittable struct slots
// split; none when it has none.
std::optional<transform::lir::Fn> ScalarizedFn(const transform::intern::Pool& pool,
                                               const transform::lir::Module& program,
                                               const transform::lir::Fn& fn, transform::lir::Arena& arena);

}  // namespace ryn::generator::x64
