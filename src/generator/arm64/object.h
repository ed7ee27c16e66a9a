// The AArch64 object file: one ELF64 relocatable object (machine 183) with
// .text, .data and .rodata and their relocation sections, .bss, an empty
// .note.GNU-stack so that the linked program's stack is not executable, and
// the symbol table.
//
// Only `main` (the C entry stub) and the functions C code calls by name are
// global: every other defined symbol is local, so a program's own function
// named like a C library function (write) neither replaces the library's nor
// clashes with it. Undefined symbols (the C functions called) are global.
#pragma once

#include <string>
#include <vector>

#include "generator/arm64/isel.h"

namespace ryn::generator::arm64 {

struct ObjFunc {
  std::string Name;
  std::string Code;  // whole A64 words
  // C code links against it by name (a body callable from C); `main` is
  // always exported.
  bool Exported = false;
};

struct DataSym {
  std::string Name;
  std::string Data;
};
using RodataSym = DataSym;
// A global that starts zero: its size alone, in .bss.
struct BssSym {
  std::string Name;
  uint64_t Size = 0;
};

std::string WriteObject(const std::vector<ObjFunc>& functions,
                        const std::vector<std::string>& undefined,
                        const std::vector<Reloc>& textRelocs, const std::vector<DataSym>& data,
                        const std::vector<BssSym>& bss, const std::vector<RodataSym>& rodata,
                        const std::vector<Reloc>& rodataRelocs,
                        const std::vector<Reloc>& dataRelocs);

}  // namespace ryn::generator::arm64
