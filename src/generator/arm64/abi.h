// The back end's view of types: the class of every value (how it travels
// between registers and memory), the widths and predicates the emitters ask,
// and the one-word-per-argument calling convention between generated
// functions. Sizes follow the LP64 layout shared with x86-64.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "transform/intern/pool.h"

namespace ryn::generator::arm64 {

namespace intern = transform::intern;
using intern::Index;
using intern::Pool;

// Value classes.
enum : int {
  kClassNone = 0,    // no value
  kClassWord = 1,    // one 64-bit word in x0
  kClassFloat = 2,   // f32 / f64, raw bits in x0, v0 across calls
  kClassPair = 3,    // two words in memory, their address in x0
  kClassMemory = 4,  // any other sized value in memory, its address in x0
};

struct ValueClass {
  int cls = kClassNone;
  uint32_t size = 0;
};

ValueClass classify(const Pool& pool, Index t);
// The value lives in memory and is handled by its address (lp64::BlockAddressed).
bool lirAddressed(const Pool& pool, Index t);
bool primUnsigned(const Pool& pool, Index t);
// False for the integer kinds narrower than 64 bits, bool, char and error.
bool primInt64(const Pool& pool, Index t);
// The 64-bit pattern of an integer or bool constant.
std::optional<uint64_t> constInt(const Pool& pool, Index value, Index t);
// 1, 2, 4 or 8: the width of a scalar load or store of the type.
uint32_t scalarStoreWidth(const Pool& pool, Index t);
bool payloadStoredInline(const Pool& pool, Index t);
bool isAggregateElem(const Pool& pool, Index t);
uint32_t enumSlotBytes(const Pool& pool, const intern::EnumType& e);
uint32_t closureValueBytes(const Pool& pool, const intern::ClosureType& c);

// The primitive kind, or nothing for 0 and non-primitives.
std::optional<intern::PrimKind> prim(const Pool& pool, Index t);
// 11 (f32) or 12 (f64) for a float primitive, else 0.
uint8_t floatKind(const Pool& pool, Index t);
// Type 0, void and the empty tuple.
bool isNoValue(const Pool& pool, Index t);
uint32_t round16(uint32_t x);
// x rounded up to a multiple of a (a of 0 or 1 leaves it).
uint32_t alignUp(uint32_t x, uint32_t a);

// One argument of the own calling convention: a v register for a float, an
// x register for every other word, else an 8-byte slot of the outgoing area.
struct ArgSlot {
  bool isFloat = false;
  bool onStack = false;
  uint32_t reg = 0;
  int32_t stackOff = 0;
};

// Every argument takes one word: x registers from `firstIntReg` (1 when x0
// carries a closure environment) to x7, v0 to v7 for floats, then the stack.
// Returns the slots and the outgoing stack area rounded up to 16.
std::pair<std::vector<ArgSlot>, int32_t> classifyArgs(const Pool& pool,
                                                      const std::vector<Index>& types,
                                                      uint32_t firstIntReg);

}  // namespace ryn::generator::arm64
