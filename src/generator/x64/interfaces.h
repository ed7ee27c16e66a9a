// Interface vtables: one read-only table of code addresses per distinct
// method list among the witness tables, named by a hash of the method names,
// so that selection (which names a table from a WitnessRef's method list)
// and the object agree without talking to each other.
#pragma once

#include <string>
#include <vector>

#include "generator/x64/object.h"
#include "support/error.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::x64 {

struct VtableData {
  std::string Sym;
  std::vector<uint8_t> Bytes;    // 8 zero bytes per slot
  std::vector<native::Reloc> Relocs;  // one absolute address per slot
};

// ".rodata.vtable.%016x" of the 64-bit FNV-1a hash of the names joined by
// single zero bytes.
std::string WitnessVtableSym(const std::vector<std::string>& methods);

// The vtables of the program's method tables, in their order; tables with
// the same method names share the first one's.
support::Result<std::vector<VtableData>> CollectWitnessVtables(const transform::lir::Module& program);

}  // namespace ryn::generator::x64
