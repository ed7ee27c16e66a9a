/*
 * Lays out the sections of one relocatable object in memory and hands it to elf::Write, whose
 * result is returned. Sections come first, because symbols refer to them by index. Function, data
 * and .bss symbols then get their offsets from running sizes, undefined names follow, and the
 * relocation lists are moved in last.
 */
#include "generator/arm64/object.h"

#include "generator/elf/elf.h"

namespace ryn::generator::arm64 {
namespace {

elf::Section section(std::string name, uint64_t flags, uint64_t align, bool rela) {
  elf::Section s;
  s.Name = std::move(name);
  s.Flags = flags;
  s.Align = align;
  s.HasRela = rela;
  return s;
}

}  // namespace

std::string WriteObject(ObjectParts parts) {
  elf::Object o;
  o.Machine = elf::kMachineAArch64;
  o.UnknownSymbolMessage = "arm64 WriteObject: reloc references unknown symbol: ";
  // These values index o.Sections, so they must match the order of the first three pushes.
  enum { text, dataSection, rodataSection };
  o.Sections.push_back(section(".text", elf::kAlloc | elf::kExec, 4, true));
  o.Sections.push_back(section(".data", elf::kWrite | elf::kAlloc, 8, true));
  o.Sections.push_back(section(".rodata", elf::kAlloc, parts.RodataRelocs.empty() ? 1 : 8, true));
  o.Sections.push_back(section(".note.GNU-stack", 0, 1, false));
  const int bssSection = static_cast<int>(o.Sections.size());
  o.Sections.push_back(section(".bss", elf::kWrite | elf::kAlloc, 8, false));
  o.Sections[bssSection].Type = elf::kNobits;

  // Offsets are running sums, so Text must hold the functions back to back in Funcs order: sizes
  // 12 and 20 give offsets 0 and 12.
  uint64_t at = 0;
  for (const ObjFunc& f : parts.Funcs) {
    bool global = parts.Exported.contains(f.Name);
    o.Symbols.push_back({f.Name, global ? elf::Binding::Global : elf::Binding::Local,
                         elf::SymbolType::Func, text, at, f.Size});
    at += f.Size;
  }
  o.Sections[text].Data = std::move(parts.Text);
  auto place = [&](const std::vector<DataSym>& syms, int at) {
    for (const DataSym& d : syms) {
      // The symbol's offset is the section's size before its bytes are appended, so the push must
      // precede the append.
      o.Symbols.push_back({d.Name, elf::Binding::Local, elf::SymbolType::Object, at,
                           o.Sections[at].Data.size(), d.Data.size()});
      o.Sections[at].Data += d.Data;
    }
  };
  place(parts.Data, dataSection);
  place(parts.Rodata, rodataSection);
  uint64_t& bssSize = o.Sections[bssSection].NobitsSize;
  for (const BssSym& b : parts.Bss) {
    // Rounds up to a multiple of 8: 12 becomes 16, while 16 stays.
    uint64_t at = (bssSize + 7) / 8 * 8;
    o.Symbols.push_back({b.Name, elf::Binding::Local, elf::SymbolType::Object, bssSection, at, b.Size});
    bssSize = at + b.Size;
  }
  for (const std::string& name : parts.Undefined) {
    o.Symbols.push_back({name, elf::Binding::Global, elf::SymbolType::NoType, -1, 0, 0});
  }
  o.Sections[text].Relocs = std::move(parts.CodeRelocs);
  o.Sections[dataSection].Relocs = std::move(parts.DataRelocs);
  o.Sections[rodataSection].Relocs = std::move(parts.RodataRelocs);
  return elf::Write(std::move(o));
}

}  // namespace ryn::generator::arm64
