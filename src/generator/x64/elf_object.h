// The ELF64 relocatable object of the x86-64 back end. The object assembly
// hands over finished section contents; the writer lays them out, builds the
// symbol table and encodes the relocations.
//
// Sections: .text, .data, .bss, .rodata (data without addresses in it),
// .data.rel.ro (read-only data that holds addresses, such as vtables, so the
// dynamic linker may fill them before making them read-only instead of
// patching text), their .rela sections, and an empty .note.GNU-stack, which
// tells the linker the code needs no executable stack.
//
// Every defined symbol is local except those named in Exported (`main`, and
// what C code must link against): a module function or global that happens
// to share a C library name must not replace the C library's definition.
// Undefined names are global.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ryn::generator::x64 {

// The x86-64 relocation types the object uses.
inline constexpr uint32_t kRelocAbs64 = 1;  // R_X86_64_64: an absolute address
inline constexpr uint32_t kRelocPC32 = 2;   // R_X86_64_PC32: RIP-relative
inline constexpr uint32_t kRelocPLT32 = 4;  // R_X86_64_PLT32: a call, through the PLT if outside

struct ObjFunc {
  std::string Name;
  std::vector<uint8_t> Code;
};

struct DataSym {
  std::string Name;
  std::vector<uint8_t> Data;
};

struct BssSym {
  std::string Name;
  uint64_t Size = 0;
};

struct RodataSym {
  std::string Name;
  std::vector<uint8_t> Data;
};

struct ObjReloc {
  uint32_t Offset = 0;  // within the section it applies to
  std::string Sym;      // as the program knows it, "@" and all
  uint32_t Type = 0;    // the x86-64 relocation type
  int64_t Addend = 0;
  // Binds to the outside C symbol of that name unless the object exports a
  // definition of it.
  bool CSym = false;
};

struct ObjectParts {
  std::vector<ObjFunc> Funcs;
  std::vector<std::string> Undefined;
  std::vector<ObjReloc> CodeRelocs;
  std::vector<DataSym> Data;
  std::vector<BssSym> Bss;
  std::vector<RodataSym> Rodata;  // those holding relocations go to .data.rel.ro
  std::vector<ObjReloc> RodataRelocs;  // offsets in the concatenated Rodata
  std::vector<ObjReloc> DataRelocs;
  std::set<std::string> Exported;  // defined names with global binding
};

// The data symbols that stay in .data, those that need no file bytes (all
// zero, no relocation inside), and the relocations moved to the new .data
// offsets.
struct BssSplit {
  std::vector<DataSym> Data;
  std::vector<BssSym> Bss;
  std::vector<ObjReloc> Relocs;
};
BssSplit SplitBssSyms(const std::vector<DataSym>& data, const std::vector<ObjReloc>& relocs);

// The bytes of the object. A relocation naming no symbol stops the program:
// the assembly lists every referenced name it does not define as undefined.
std::vector<uint8_t> WriteObject(const ObjectParts& parts);

}  // namespace ryn::generator::x64
