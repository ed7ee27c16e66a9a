// What a LIR expression's integers are, read the same way by the LIR passes
// and by a code generator that reasons about values (which integer type a
// slot holds, the constant a node stands for, the slot a place is rooted in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::transform::lir {

// An integer type as the machine holds it: its width in bits (iw and uw take
// the target's word) and whether it is unsigned. Empty for any type that is
// not an integer primitive or bool.
struct IntType {
  int Bits = 0;
  bool Unsigned = false;
  bool Bool = false;
};
std::optional<IntType> IntTypeOf(const intern::Pool& pool, Index type, uint32_t wordSize);

// The value of an integer or boolean constant as a 64-bit pattern, reduced
// to the constant's type; empty for every other constant.
std::optional<int64_t> ConstInt(const intern::Pool& pool, uint32_t wordSize, const Node* node);

// The slot a place is rooted in: FieldGet subjects followed down to a Get.
std::optional<SlotID> RootSlot(Node* place);

// Per argument of a call (entry i for args[i], from `first` on): whether the
// argument reads a block of memory it does not build itself (a slot, a
// global, memory behind a pointer) that a later argument may write, by a
// call, a store or an assignment of a slot the argument reads. Arguments
// are computed left to right: a generator that hands such a block to the
// callee by address copies it where the argument is computed, so that
// `g = keep(g, set(7))` passes g as it was before set ran.
using ArgFlags = absl::InlinedVector<bool, 16>;
ArgFlags WrittenByLaterArgs(const std::vector<Node*>& args, size_t first);

}  // namespace ryn::transform::lir
