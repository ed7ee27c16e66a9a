// A small writer of ELF64 little-endian relocatable objects, shared by the
// native back ends. A back end lists its sections in file order with their
// relocations, and its symbols; the writer lays the file out with no padding
// between parts (contents, then .symtab, .strtab and .shstrtab, then the
// section header table) and encodes every relocation against its symbol.
//
// Local symbols are written before global ones, each group in the order
// given, as the format requires; .symtab's info is the first global index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "generator/native/reloc.h"

namespace ryn::generator::elf {

// Machines.
inline constexpr uint16_t kMachineX86_64 = 62;
inline constexpr uint16_t kMachineAArch64 = 183;

// Section types.
inline constexpr uint32_t kProgbits = 1;
inline constexpr uint32_t kSymtab = 2;
inline constexpr uint32_t kStrtab = 3;
inline constexpr uint32_t kRela = 4;
inline constexpr uint32_t kNobits = 8;

// Section flags.
inline constexpr uint64_t kWrite = 1;
inline constexpr uint64_t kAlloc = 2;
inline constexpr uint64_t kExec = 4;

enum class Binding : uint8_t { Local = 0, Global = 1 };
enum class SymbolType : uint8_t { NoType = 0, Object = 1, Func = 2 };

// One relocation of a section's bytes. `Sym` names the symbol as the back end
// knows it (with any "@"). An external relocation refers to an outside
// definition (a C function): it resolves to the undefined entry of that name
// even when the module defines a local symbol of the same name, and any other
// relocation prefers the module's own definition.
using Reloc = native::Reloc;

struct Section {
  std::string Name;
  uint32_t Type = kProgbits;
  uint64_t Flags = 0;
  uint64_t Align = 1;
  std::string Data;          // the contents; none for kNobits
  uint64_t NobitsSize = 0;   // the size of a kNobits section
  // Followed in the file and the header table by ".rela" + Name, present
  // even when it has no entry.
  bool HasRela = false;
  std::vector<Reloc> Relocs;
};

struct Symbol {
  std::string Name;  // written with "_at_" in place of every "@"
  Binding Bind = Binding::Local;
  SymbolType Type = SymbolType::NoType;
  int Section = -1;  // position in Object::Sections; -1 for an undefined symbol
  uint64_t Value = 0;
  uint64_t Size = 0;
};

struct Object {
  uint16_t Machine = 0;
  std::vector<Section> Sections;
  std::vector<Symbol> Symbols;
  // The program stops with this text followed by the name when a relocation
  // names no symbol: every back end lists what it references.
  std::string UnknownSymbolMessage = "WriteObject: reloc references unknown symbol: ";
};

// The symbol's name as written into .strtab.
std::string SymbolFileName(std::string_view name);

// The ELF section index of Sections[i], counting the .rela sections that
// precede it (index 0 is the null section).
uint16_t SectionIndex(const Object& object, int i);

// The object's file bytes. The object is taken whole: its parts are given
// back as they are written.
std::string Write(Object object);

}  // namespace ryn::generator::elf
