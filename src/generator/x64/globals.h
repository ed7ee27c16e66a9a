// Module globals: every top-level `con` or `mut` binding that needs memory
// gets a data symbol named by its LIR global name, holding the constant
// image of its initial value and relocations for the addresses inside it (a
// function value's code, an interface value's data and vtable). Selection
// reads and writes the symbol by the same name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "generator/native/failure.h"
#include "generator/native/reloc.h"
#include "generator/x64/object.h"
#include "transform/intern/pool.h"

namespace ryn::transform::lir {
struct Module;
}

namespace ryn::generator::x64 {

struct AbsReloc {
  uint32_t Off = 0;  // inside the global's image
  std::string Sym;   // whose 64-bit address is stored there
};

struct GlobalSym {
  std::string Name;  // the global's LIR name
  transform::intern::Index TypeIdx = 0;
  uint64_t Size = 0;
  // The image up to its last non-zero byte; the rest of Size is zero.
  std::vector<uint8_t> Bytes;
  bool ScalarLoad = false;  // read as one scalar
  transform::intern::Index LoadType = 0;  // the single scalar field's type, when there is one
  std::string CodeReloc;  // a function-value global's code symbol
  std::vector<AbsReloc> AbsRelocs;

  // Zero throughout with no address in it: a .bss symbol.
  bool Zero() const { return Bytes.empty() && CodeReloc.empty() && AbsRelocs.empty(); }
};

struct GlobalPool {
  std::vector<GlobalSym> Syms;  // in declaration order
  // The mutable globals whose initial value cannot be encoded: a slot left
  // zero would be read as a value the program never wrote.
  std::vector<native::Failure> Failures;

  // {name, image} per global that is not zero throughout, sorted by name.
  std::vector<DataSym> DataSyms() const;
  // The globals zero throughout, sorted by name.
  std::vector<BssSym> BssSyms() const;
  // Offsets counted from the first global of DataSyms.
  std::vector<native::Reloc> DataRelocs() const;
};

// The strings the initial values point at join `strs`.
// `used`: the globals the emitted code touches (every global the module's
// code touches when null); a global whose address is taken is kept always.
GlobalPool CollectGlobals(const transform::lir::Module& program, StringPool& strs,
                          const absl::flat_hash_set<std::string>* used = nullptr);

// An interface, a fixed array, a struct of two or more fields, a payload enum
// or a tuple: the global holds the value itself.
bool GlobalNeedsSlot(const transform::intern::Pool& pool, transform::intern::Index type);
// The type of a struct's single field when that field is neither a memory
// aggregate nor an interface; 0 otherwise.
transform::intern::Index SingleScalarFieldType(const transform::intern::Pool& pool,
                                                transform::intern::Index type);

}  // namespace ryn::generator::x64
