#include "generator/x64/elf_object.h"

#include <algorithm>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "generator/x64/elf.h"
#include "support/fatal.h"

namespace ryn::generator::x64 {

namespace {

// Emitted names may hold "@" (closures of generic instances); assemblers and
// some tools treat it as a version marker, so the file spells it "_at_".
std::string WrittenName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '@') {
      out += "_at_";
    } else {
      out += c;
    }
  }
  return out;
}

// The start of each symbol in the concatenation of their bytes, and the end
// of the last one.
template <typename Sym>
std::vector<uint64_t> Starts(const std::vector<Sym>& syms) {
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  for (const Sym& s : syms) {
    starts.push_back(at);
    at += s.Data.size();
  }
  starts.push_back(at);
  return starts;
}

// The symbol whose bytes hold `offset`; -1 for none. Of symbols starting at
// one offset the last is found, so empty ones never hold anything.
int64_t Holder(const std::vector<uint64_t>& starts, uint32_t offset) {
  auto after = std::upper_bound(starts.begin(), starts.end(), uint64_t{offset});
  if (after == starts.begin() || after == starts.end()) return -1;
  return static_cast<int64_t>(after - starts.begin()) - 1;
}

// Read-only symbols that hold a relocation move to .data.rel.ro, their
// relocations rebased to it; the others stay in .rodata.
struct RelroSplit {
  std::vector<RodataSym> Plain;
  std::vector<RodataSym> Relocated;
  std::vector<ObjReloc> Relocs;
};

RelroSplit SplitRelro(const std::vector<RodataSym>& syms, const std::vector<ObjReloc>& relocs) {
  std::vector<uint64_t> starts = Starts(syms);
  std::vector<bool> holds(syms.size(), false);
  for (const ObjReloc& r : relocs) {
    int64_t k = Holder(starts, r.Offset);
    if (k < 0) support::Fatal("WriteObject", "read-only reloc outside every symbol");
    holds[static_cast<size_t>(k)] = true;
  }
  RelroSplit out;
  std::vector<uint64_t> newStart(syms.size(), 0);
  uint64_t relro = 0;
  for (size_t k = 0; k < syms.size(); k++) {
    if (holds[k]) {
      newStart[k] = relro;
      relro += syms[k].Data.size();
      out.Relocated.push_back(syms[k]);
    } else {
      out.Plain.push_back(syms[k]);
    }
  }
  for (const ObjReloc& r : relocs) {
    auto k = static_cast<size_t>(Holder(starts, r.Offset));
    ObjReloc moved = r;
    moved.Offset = static_cast<uint32_t>(r.Offset - starts[k] + newStart[k]);
    out.Relocs.push_back(moved);
  }
  return out;
}

uint64_t AlignUp(uint64_t n, uint64_t a) { return a <= 1 ? n : (n + a - 1) / a * a; }

// Section indices.
enum : uint16_t {
  kNull, kText, kRelaText, kData, kRelaData, kBss, kRodata, kRelro, kRelaRelro, kNoteStack,
  kSymtabIndex, kStrtabIndex, kShstrtab, kSectionCount
};

}  // namespace

BssSplit SplitBssSyms(const std::vector<DataSym>& data, const std::vector<ObjReloc>& relocs) {
  std::vector<uint64_t> starts = Starts(data);
  std::vector<bool> holds(data.size(), false);
  for (const ObjReloc& r : relocs) {
    int64_t k = Holder(starts, r.Offset);
    if (k >= 0) holds[static_cast<size_t>(k)] = true;
  }
  BssSplit out;
  std::vector<uint64_t> newStart(data.size(), 0);
  uint64_t kept = 0;
  for (size_t k = 0; k < data.size(); k++) {
    bool zero = true;
    for (uint8_t b : data[k].Data) zero = zero && b == 0;
    if (zero && !holds[k]) {
      out.Bss.push_back({data[k].Name, data[k].Data.size()});
      continue;
    }
    newStart[k] = kept;
    kept += data[k].Data.size();
    out.Data.push_back(data[k]);
  }
  for (const ObjReloc& r : relocs) {
    ObjReloc moved = r;
    int64_t k = Holder(starts, r.Offset);
    if (k >= 0) {
      auto i = static_cast<size_t>(k);
      moved.Offset = static_cast<uint32_t>(r.Offset + newStart[i] - starts[i]);
    }
    out.Relocs.push_back(moved);
  }
  return out;
}

std::vector<uint8_t> WriteObject(const ObjectParts& parts) {
  RelroSplit ro = SplitRelro(parts.Rodata, parts.RodataRelocs);

  // Section contents.
  std::vector<uint8_t> text, data, rodata, relro;
  std::vector<uint64_t> funcAt, dataAt, bssAt, rodataAt, relroAt;
  for (const ObjFunc& f : parts.Funcs) {
    funcAt.push_back(text.size());
    text.insert(text.end(), f.Code.begin(), f.Code.end());
  }
  for (const DataSym& s : parts.Data) {
    dataAt.push_back(data.size());
    data.insert(data.end(), s.Data.begin(), s.Data.end());
  }
  uint64_t bssSize = 0;
  for (const BssSym& s : parts.Bss) {
    uint64_t at = AlignUp(bssSize, 8);
    bssAt.push_back(at);
    bssSize = at + s.Size;
  }
  for (const RodataSym& s : ro.Plain) {
    rodataAt.push_back(rodata.size());
    rodata.insert(rodata.end(), s.Data.begin(), s.Data.end());
  }
  for (const RodataSym& s : ro.Relocated) {
    relroAt.push_back(relro.size());
    relro.insert(relro.end(), s.Data.begin(), s.Data.end());
  }

  // Symbols: the locals first, as ELF requires, then the globals.
  struct Symbol {
    std::string name;
    uint8_t type;
    uint16_t section;
    uint64_t value, size;
    bool global;
  };
  std::vector<Symbol> defined;
  auto exported = [&](const std::string& name) { return parts.Exported.count(name) > 0; };
  for (size_t k = 0; k < parts.Funcs.size(); k++) {
    const ObjFunc& f = parts.Funcs[k];
    defined.push_back({f.Name, elf::kFunc, kText, funcAt[k], f.Code.size(), exported(f.Name)});
  }
  for (size_t k = 0; k < parts.Data.size(); k++) {
    const DataSym& s = parts.Data[k];
    defined.push_back({s.Name, elf::kObject, kData, dataAt[k], s.Data.size(), exported(s.Name)});
  }
  for (size_t k = 0; k < parts.Bss.size(); k++) {
    const BssSym& s = parts.Bss[k];
    defined.push_back({s.Name, elf::kObject, kBss, bssAt[k], s.Size, exported(s.Name)});
  }
  for (size_t k = 0; k < ro.Plain.size(); k++) {
    const RodataSym& s = ro.Plain[k];
    defined.push_back({s.Name, elf::kObject, kRodata, rodataAt[k], s.Data.size(), exported(s.Name)});
  }
  for (size_t k = 0; k < ro.Relocated.size(); k++) {
    const RodataSym& s = ro.Relocated[k];
    defined.push_back({s.Name, elf::kObject, kRelro, relroAt[k], s.Data.size(), exported(s.Name)});
  }

  elf::StringTable strtab;
  elf::Writer symtab;
  elf::WriteSymbol(symtab, 0, 0, 0, 0, 0);
  absl::flat_hash_map<std::string, uint32_t> definedIndex, exportedIndex, undefinedIndex;
  uint32_t index = 1;
  for (bool global : {false, true}) {
    for (const Symbol& s : defined) {
      if (s.global != global) continue;
      uint8_t binding = global ? elf::kGlobal : elf::kLocal;
      elf::WriteSymbol(symtab, strtab.Add(WrittenName(s.name)), elf::Info(binding, s.type),
                       s.section, s.value, s.size);
      definedIndex[s.name] = index;
      if (global) exportedIndex[s.name] = index;
      index++;
    }
  }
  uint32_t firstGlobal = 1 + static_cast<uint32_t>(defined.size());
  for (const Symbol& s : defined) firstGlobal -= s.global ? 1 : 0;
  for (const std::string& name : parts.Undefined) {
    elf::WriteSymbol(symtab, strtab.Add(WrittenName(name)), elf::Info(elf::kGlobal, elf::kNoType),
                     0, 0, 0);
    undefinedIndex[name] = index++;
  }

  auto symbolOf = [&](const ObjReloc& r) -> uint32_t {
    const absl::flat_hash_map<std::string, uint32_t>* order[2] = {&definedIndex, &undefinedIndex};
    if (r.CSym) order[0] = &exportedIndex;
    for (const auto* map : order) {
      if (auto it = map->find(r.Sym); it != map->end()) return it->second;
    }
    support::Fatal("WriteObject", "reloc references unknown symbol: " + r.Sym);
  };
  auto relas = [&](const std::vector<ObjReloc>& relocs) {
    elf::Writer w;
    for (const ObjReloc& r : relocs) elf::WriteRela(w, r.Offset, symbolOf(r), r.Type, r.Addend);
    return w.Take();
  };
  std::vector<uint8_t> relaText = relas(parts.CodeRelocs);
  std::vector<uint8_t> relaData = relas(parts.DataRelocs);
  std::vector<uint8_t> relaRelro = relas(ro.Relocs);
  std::vector<uint8_t> symbols = symtab.Take();

  elf::StringTable shstrtab;
  struct Section {
    const char* name;
    elf::SectionHeader header;
    const std::vector<uint8_t>* bytes;
  };
  static const std::vector<uint8_t> kNone;
  uint64_t dataAlign = parts.DataRelocs.empty() ? 4 : 8;
  Section sections[kSectionCount] = {
      {"", {}, &kNone},
      {".text", {0, elf::kProgbits, elf::kAlloc | elf::kExec, 0, 0, 0, 0, 16, 0}, &text},
      {".rela.text", {0, elf::kRela, 0, 0, 0, kSymtabIndex, kText, 8, elf::kRelaSize}, &relaText},
      {".data", {0, elf::kProgbits, elf::kWrite | elf::kAlloc, 0, 0, 0, 0, dataAlign, 0}, &data},
      {".rela.data", {0, elf::kRela, 0, 0, 0, kSymtabIndex, kData, 8, elf::kRelaSize}, &relaData},
      {".bss", {0, elf::kNobits, elf::kWrite | elf::kAlloc, 0, 0, 0, 0, 8, 0}, &kNone},
      {".rodata", {0, elf::kProgbits, elf::kAlloc, 0, 0, 0, 0, 1, 0}, &rodata},
      {".data.rel.ro", {0, elf::kProgbits, elf::kWrite | elf::kAlloc, 0, 0, 0, 0, 8, 0}, &relro},
      {".rela.data.rel.ro", {0, elf::kRela, 0, 0, 0, kSymtabIndex, kRelro, 8, elf::kRelaSize},
       &relaRelro},
      {".note.GNU-stack", {0, elf::kProgbits, 0, 0, 0, 0, 0, 1, 0}, &kNone},
      {".symtab", {0, elf::kSymtab, 0, 0, 0, kStrtabIndex, firstGlobal, 8, elf::kSymbolSize},
       &symbols},
      {".strtab", {0, elf::kStrtab, 0, 0, 0, 0, 0, 1, 0}, &strtab.Bytes()},
      {".shstrtab", {0, elf::kStrtab, 0, 0, 0, 0, 0, 1, 0}, nullptr},
  };
  for (int k = 1; k < kSectionCount; k++) sections[k].header.Name = shstrtab.Add(sections[k].name);
  sections[kShstrtab].bytes = &shstrtab.Bytes();

  // Contents follow the header in section order, each at its alignment.
  uint64_t offset = elf::kHeaderSize;
  for (int k = 1; k < kSectionCount; k++) {
    elf::SectionHeader& h = sections[k].header;
    offset = AlignUp(offset, h.AddrAlign);
    h.Offset = offset;
    h.Size = sections[k].bytes->size();
    offset += h.Size;
  }
  sections[kBss].header.Size = bssSize;
  uint64_t headersAt = AlignUp(offset, 8);

  elf::Writer out;
  elf::WriteHeader(out, elf::kMachineX86_64, headersAt, kSectionCount, kShstrtab);
  for (int k = 1; k < kSectionCount; k++) {
    out.PadTo(sections[k].header.Offset);
    out.Bytes(*sections[k].bytes);
  }
  out.PadTo(headersAt);
  for (const Section& s : sections) elf::WriteSectionHeader(out, s.header);
  return out.Take();
}

}  // namespace ryn::generator::x64
