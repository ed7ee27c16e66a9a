/*
 * Lays symbols and relocations out as the sections of an x86-64 ELF object and has the shared ELF
 * writer serialize them. Relocation offsets count from the start of a list's concatenated symbol
 * bytes, so taking a symbol out of a list means rebasing the relocations of those after it. Starts
 * and Holder map an offset back to its symbol for both splits. WriteObject splits the read-only
 * symbols itself, while SplitBssSyms is a separate step whose three results have the shapes of the
 * Data, Bss and DataRelocs inputs.
 */
#include "generator/x64/elf_object.h"

#include <algorithm>
#include <string_view>

#include "generator/elf/elf.h"
#include "support/fatal.h"

namespace ryn::generator::x64 {

namespace {

// The start of each symbol in the concatenation of their bytes, and the end
// of the last one.
template <typename Sym>
std::vector<uint64_t> Starts(const std::vector<Sym>& syms) {
  // Sizes 4, 0 and 8 give 0, 4, 4, 12. The extra last entry lets Holder reject offsets at or past
  // the end.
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
  // With starts 0, 4, 4, 12, offset 4 finds the entry 12 at index 3 and yields symbol 2, skipping
  // the empty symbol 1. Offset 12 finds nothing and yields -1.
  auto after = std::upper_bound(starts.begin(), starts.end(), uint64_t{offset});
  if (after == starts.begin() || after == starts.end()) return -1;
  return static_cast<int64_t>(after - starts.begin()) - 1;
}

// Read-only symbols that hold a relocation move to .data.rel.ro, their
// relocations rebased to it; the others stay in .rodata.
struct RelroSplit {
  std::vector<RodataSym> Plain;
  std::vector<RodataSym> Relocated;
  // Offsets here count from the start of the concatenated Relocated symbols.
  std::vector<ObjReloc> Relocs;
};

RelroSplit SplitRelro(const std::vector<RodataSym>& syms, const std::vector<ObjReloc>& relocs) {
  std::vector<uint64_t> starts = Starts(syms);
  std::vector<bool> holds(syms.size(), false);
  for (const ObjReloc& r : relocs) {
    int64_t k = Holder(starts, r.Offset);
    // Stopping here also lets the second loop use Holder's result as an index without testing for
    // -1.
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
    // With starts 0, 16, 24 and symbol 0 staying plain, a relocation at 20 belongs to symbol 1,
    // whose new start is 0, and moves to 20 - 16 + 0 = 4.
    moved.Offset = static_cast<uint32_t>(r.Offset - starts[k] + newStart[k]);
    out.Relocs.push_back(moved);
  }
  return out;
}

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
    // An all-zero symbol with a relocation must keep its file bytes, because the linker writes the
    // address into them. An empty symbol counts as zero and goes to Bss with size 0.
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
    // A relocation outside every symbol keeps its offset, unlike in SplitRelro, where it is fatal.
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
  auto exported = [&](const std::string& name) {
    return parts.Exported.count(name) > 0 ? elf::Binding::Global : elf::Binding::Local;
  };
  auto relocs = [](const std::vector<ObjReloc>& list) {
    std::vector<elf::Reloc> out;
    for (const ObjReloc& r : list) out.push_back({r.Offset, r.Sym, r.Type, r.Addend, r.CSym});
    return out;
  };

  elf::Object object;
  object.Machine = elf::kMachineX86_64;
  // These values index object.Sections and number the sections in symbols, so they must stay in
  // the order of the list below.
  enum Index : int { kText, kData, kBss, kRodata, kRelro, kNoteStack };
  // Relocated data holds 8-byte addresses, so it raises the section's alignment from 4 to 8.
  uint64_t dataAlign = parts.DataRelocs.empty() ? 4 : 8;
  object.Sections = {
      {".text", elf::kProgbits, elf::kAlloc | elf::kExec, 16, {}, 0, true, relocs(parts.CodeRelocs)},
      {".data", elf::kProgbits, elf::kWrite | elf::kAlloc, dataAlign, {}, 0, true, relocs(parts.DataRelocs)},
      {".bss", elf::kNobits, elf::kWrite | elf::kAlloc, 8, {}, 0, false, {}},
      {".rodata", elf::kProgbits, elf::kAlloc, 1, {}, 0, false, {}},
      {".data.rel.ro", elf::kProgbits, elf::kWrite | elf::kAlloc, 8, {}, 0, true, relocs(ro.Relocs)},
      {".note.GNU-stack", elf::kProgbits, 0, 1, {}, 0, false, {}},
  };
  // Appends a symbol's bytes to its section and defines it there.
  auto define = [&](int section, const std::string& name, elf::SymbolType type, const auto& bytes) {
    std::string& data = object.Sections[section].Data;
    // The symbol's value is the section size before its bytes are added, so it must be recorded
    // before the append.
    object.Symbols.push_back({name, exported(name), type, section, data.size(), bytes.size()});
    data.append(bytes.begin(), bytes.end());
  };
  for (const ObjFunc& f : parts.Funcs) define(kText, f.Name, elf::SymbolType::Func, f.Code);
  // Symbols are appended in list order without padding; a gap or a new order would break the
  // relocation offsets, which assume plain concatenation.
  for (const DataSym& s : parts.Data) define(kData, s.Name, elf::SymbolType::Object, s.Data);
  uint64_t& bssSize = object.Sections[kBss].NobitsSize;
  for (const BssSym& s : parts.Bss) {
    // Rounds up to a multiple of 8: after 12 bytes, (12 + 7) / 8 * 8 = 16.
    uint64_t at = (bssSize + 7) / 8 * 8;
    object.Symbols.push_back({s.Name, exported(s.Name), elf::SymbolType::Object, kBss, at, s.Size});
    bssSize = at + s.Size;
  }
  for (const RodataSym& s : ro.Plain) define(kRodata, s.Name, elf::SymbolType::Object, s.Data);
  for (const RodataSym& s : ro.Relocated) define(kRelro, s.Name, elf::SymbolType::Object, s.Data);
  for (const std::string& name : parts.Undefined) {
    object.Symbols.push_back({name, elf::Binding::Global, elf::SymbolType::NoType, -1, 0, 0});
  }
  std::string bytes = elf::Write(object);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace ryn::generator::x64
