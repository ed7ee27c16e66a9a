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

std::string WriteObject(const std::vector<ObjFunc>& functions,
                        const std::vector<std::string>& undefined,
                        const std::vector<Reloc>& textRelocs, const std::vector<DataSym>& data,
                        const std::vector<BssSym>& bss, const std::vector<RodataSym>& rodata,
                        const std::vector<Reloc>& rodataRelocs,
                        const std::vector<Reloc>& dataRelocs) {
  elf::Object o;
  o.Machine = elf::kMachineAArch64;
  o.UnknownSymbolMessage = "arm64 WriteObject: reloc references unknown symbol: ";
  enum { text, dataSection, rodataSection };
  o.Sections.push_back(section(".text", elf::kAlloc | elf::kExec, 4, true));
  o.Sections.push_back(section(".data", elf::kWrite | elf::kAlloc, 8, true));
  o.Sections.push_back(section(".rodata", elf::kAlloc, rodataRelocs.empty() ? 1 : 8, true));
  o.Sections.push_back(section(".note.GNU-stack", 0, 1, false));
  const int bssSection = static_cast<int>(o.Sections.size());
  o.Sections.push_back(section(".bss", elf::kWrite | elf::kAlloc, 8, false));
  o.Sections[bssSection].Type = elf::kNobits;

  for (const ObjFunc& f : functions) {
    bool global = f.Exported || f.Name == "main";
    o.Symbols.push_back({f.Name, global ? elf::Binding::Global : elf::Binding::Local,
                         elf::SymbolType::Func, text, o.Sections[text].Data.size(), f.Code.size()});
    o.Sections[text].Data += f.Code;
  }
  auto place = [&](const std::vector<DataSym>& syms, int at) {
    for (const DataSym& d : syms) {
      o.Symbols.push_back({d.Name, elf::Binding::Local, elf::SymbolType::Object, at,
                           o.Sections[at].Data.size(), d.Data.size()});
      o.Sections[at].Data += d.Data;
    }
  };
  place(data, dataSection);
  place(rodata, rodataSection);
  uint64_t& bssSize = o.Sections[bssSection].NobitsSize;
  for (const BssSym& b : bss) {
    uint64_t at = (bssSize + 7) / 8 * 8;
    o.Symbols.push_back({b.Name, elf::Binding::Local, elf::SymbolType::Object, bssSection, at, b.Size});
    bssSize = at + b.Size;
  }
  for (const std::string& name : undefined) {
    o.Symbols.push_back({name, elf::Binding::Global, elf::SymbolType::NoType, -1, 0, 0});
  }
  o.Sections[text].Relocs = textRelocs;
  o.Sections[dataSection].Relocs = dataRelocs;
  o.Sections[rodataSection].Relocs = rodataRelocs;
  return elf::Write(o);
}

}  // namespace ryn::generator::arm64
