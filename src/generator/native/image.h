// The static image of a module global under LP64, shared by the native back
// ends: the bytes of its initial value, laid out from the value known
// before the program runs or from its initializer as written, and the
// string constants whose addresses it holds. A back end adds only what is
// its own: the symbol, the section and the relocations.
//
// Only the bytes up to the last non-zero one are made, so a global that
// starts zero (however large) costs nothing to build and goes to .bss.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "generator/native/failure.h"
#include "transform/intern/pool.h"
#include "transform/lir/fwd.h"

namespace ryn::generator::native {

struct GlobalImage {
  uint64_t Size = 0;  // the global's size in bytes
  // The bytes up to the last non-zero byte; every byte past them is zero.
  std::vector<uint8_t> Bytes;
  // A string's {address, length} at Offset: the address is the back end's
  // relocation against the string's bytes, the length is in Bytes.
  struct StringAt {
    uint64_t Offset = 0;
    std::string Text;
  };
  std::vector<StringAt> Strings;

  // Zero throughout, with no address in it: nothing to write but the size.
  bool Zero() const { return Bytes.empty() && Strings.empty(); }
};

// The image of `global`'s initial value in `size` bytes: its known value,
// else its written form. None when some part of it cannot be known before
// the program runs, or cannot be laid out in static data (a function in an
// aggregate, an enum payload of more than one value, ...). Interface and
// function values are the back end's: their images are addresses alone.
std::optional<GlobalImage> EncodeGlobalImage(const transform::intern::Pool& pool,
                                             const transform::lir::Global& global, uint64_t size);

// The most static data a native program may hold: a 32-bit PC-relative
// reference (x86-64's RIP-relative operands, the other target's ADRP and
// literal reach as the linker lays them out) must reach every global from
// the code, with the program's code and the C library's data beside them.
inline constexpr uint64_t kStaticDataLimit = (uint64_t{1} << 31) - (uint64_t{1} << 28);

// The refusal of a global that would take static data past the limit, with
// `inUse` bytes taken before it: the diagnostic every target gives, at the
// global's initializer, before any of its bytes is made.
Failure StaticSizeFailure(const transform::lir::Global& global, uint64_t size, uint64_t inUse,
                          uint64_t limit);

// The globals of `program` that functions read, write or take the address
// of, in module order, that would take static data past kStaticDataLimit,
// counting each used global's LP64 size rounded up to 8 bytes.
std::vector<Failure> StaticSizeFailures(const transform::lir::Module& program);

}  // namespace ryn::generator::native
