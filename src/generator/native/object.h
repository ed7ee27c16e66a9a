// The parts of one relocatable object, as either native back end hands them
// to its target's ELF layout: finished code and data by symbol, in the order
// they are laid out, the relocations of each kind of part counted from the
// start of its parts put end to end, and the defined names that keep global
// binding.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "generator/native/reloc.h"

namespace ryn::generator::native {

// A function of the object: its name and the size of its code, which
// follows the code of the function before it in ObjectParts::Text.
struct ObjFunc {
  std::string Name;
  uint64_t Size = 0;
};

struct DataSym {
  std::string Name;
  std::string Data;
};
using RodataSym = DataSym;

// A symbol that starts zero: its size alone, in .bss.
struct BssSym {
  std::string Name;
  uint64_t Size = 0;
};

struct ObjectParts {
  // The finished machine code of the functions end to end, in Funcs' order:
  // it becomes the text section as it is, where code by function would be
  // copied into one.
  std::string Text;
  std::vector<ObjFunc> Funcs;
  // What the code or data names and the object does not define (C
  // functions): global and undefined.
  std::vector<std::string> Undefined;
  std::vector<Reloc> CodeRelocs;
  std::vector<DataSym> Data;
  std::vector<Reloc> DataRelocs;
  std::vector<BssSym> Bss;
  std::vector<RodataSym> Rodata;
  std::vector<Reloc> RodataRelocs;
  // Defined names with global binding: `main`, and what C code links
  // against. Every other definition is local, so a program's function named
  // like a C library function neither replaces the library's nor clashes
  // with it.
  std::set<std::string> Exported;
};

}  // namespace ryn::generator::native
