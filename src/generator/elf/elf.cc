#include "generator/elf/elf.h"

#include <cstdio>
#include <cstdlib>

#include "absl/container/flat_hash_map.h"

namespace ryn::generator::elf {
namespace {

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) {
    out.push_back(i < 8 ? static_cast<char>((value >> (8 * i)) & 0xff) : '\0');
  }
}

// An ELF string table: a NUL byte, then each added name with its NUL. Names
// are not shared.
struct Strtab {
  std::string bytes = std::string(1, '\0');
  uint32_t add(std::string_view name) {
    uint32_t offset = static_cast<uint32_t>(bytes.size());
    bytes.append(name);
    bytes.push_back('\0');
    return offset;
  }
};

struct Header {
  uint32_t name = 0, type = 0;
  uint64_t flags = 0, offset = 0, size = 0;
  uint32_t link = 0, info = 0;
  uint64_t align = 0, entsize = 0;
};

void WriteHeader(std::string& out, const Header& h) {
  Put(out, h.name, 4);
  Put(out, h.type, 4);
  Put(out, h.flags, 8);
  Put(out, 0, 8);  // address
  Put(out, h.offset, 8);
  Put(out, h.size, 8);
  Put(out, h.link, 4);
  Put(out, h.info, 4);
  Put(out, h.align, 8);
  Put(out, h.entsize, 8);
}

}  // namespace

std::string SymbolFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '@') {
      out += "_at_";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

uint16_t SectionIndex(const Object& object, int i) {
  uint16_t index = 1;
  for (int k = 0; k < i; k++) index += object.Sections[k].HasRela ? 2 : 1;
  return index;
}

std::string Write(Object object) {
  // Symbol table order: null entry, locals, globals, each in the given order.
  std::vector<const Symbol*> order;
  order.reserve(object.Symbols.size());
  for (const Symbol& s : object.Symbols) {
    if (s.Bind == Binding::Local) order.push_back(&s);
  }
  uint32_t firstGlobal = static_cast<uint32_t>(order.size()) + 1;
  for (const Symbol& s : object.Symbols) {
    if (s.Bind != Binding::Local) order.push_back(&s);
  }

  // Later entries of one name win, as in a table read front to back.
  absl::flat_hash_map<std::string_view, uint32_t> defined, undefined;
  Strtab strtab;
  std::string symtab(24, '\0');
  symtab.reserve(24 * (order.size() + 1));
  for (size_t k = 0; k < order.size(); k++) {
    const Symbol& s = *order[k];
    uint32_t index = static_cast<uint32_t>(k) + 1;
    (s.Section < 0 ? undefined : defined)[s.Name] = index;
    Put(symtab, strtab.add(SymbolFileName(s.Name)), 4);
    Put(symtab, (static_cast<uint32_t>(s.Bind) << 4) | static_cast<uint32_t>(s.Type), 1);
    Put(symtab, 0, 1);
    Put(symtab, s.Section < 0 ? 0 : SectionIndex(object, s.Section), 2);
    Put(symtab, s.Value, 8);
    Put(symtab, s.Size, 8);
  }

  auto symbolIndex = [&](const Reloc& r) -> uint32_t {
    const auto& first = r.External ? undefined : defined;
    const auto& second = r.External ? defined : undefined;
    if (auto it = first.find(r.Sym); it != first.end()) return it->second;
    if (auto it = second.find(r.Sym); it != second.end()) return it->second;
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s\n", object.UnknownSymbolMessage.c_str(), r.Sym.c_str());
    std::abort();
  };

  uint16_t sectionCount = 1;
  for (const Section& s : object.Sections) sectionCount += s.HasRela ? 2 : 1;
  uint16_t symtabIndex = sectionCount;

  // The layout first: every part's offset and size are known before a byte
  // is written, so the object is written once into room of its exact size
  // (a large program's object is tens of megabytes; assembling it in a
  // buffer of its own and copying that would hold it twice).
  Strtab shstrtab;
  std::vector<Header> headers(1);
  uint64_t at = 64;
  for (const Section& s : object.Sections) {
    Header h;
    h.name = shstrtab.add(s.Name);
    h.type = s.Type;
    h.flags = s.Flags;
    h.offset = at;
    h.size = s.Type == kNobits ? s.NobitsSize : s.Data.size();
    h.align = s.Align;
    if (s.Type != kNobits) at += s.Data.size();
    uint32_t targetIndex = static_cast<uint32_t>(headers.size());
    headers.push_back(h);
    if (!s.HasRela) continue;
    Header rela;
    rela.name = shstrtab.add(".rela" + s.Name);
    rela.type = kRela;
    rela.offset = at;
    rela.size = 24 * s.Relocs.size();
    rela.link = symtabIndex;
    rela.info = targetIndex;
    rela.align = 8;
    rela.entsize = 24;
    at += rela.size;
    headers.push_back(rela);
  }

  Header sym;
  sym.name = shstrtab.add(".symtab");
  sym.type = kSymtab;
  sym.offset = at;
  sym.size = symtab.size();
  sym.link = symtabIndex + 1;
  sym.info = firstGlobal;
  sym.align = 8;
  sym.entsize = 24;
  at += sym.size;
  headers.push_back(sym);

  Header str;
  str.name = shstrtab.add(".strtab");
  str.type = kStrtab;
  str.offset = at;
  str.size = strtab.bytes.size();
  str.align = 1;
  at += str.size;
  headers.push_back(str);

  Header shstr;
  shstr.name = shstrtab.add(".shstrtab");
  shstr.type = kStrtab;
  shstr.offset = at;
  shstr.size = shstrtab.bytes.size();
  shstr.align = 1;
  at += shstr.size;
  headers.push_back(shstr);

  std::string out;
  out.reserve(at + 64 * headers.size());
  out += "\x7f" "ELF";
  Put(out, 2, 1);  // 64-bit
  Put(out, 1, 1);  // little-endian
  Put(out, 1, 1);  // version
  Put(out, 0, 9);
  Put(out, 1, 2);  // relocatable
  Put(out, object.Machine, 2);
  Put(out, 1, 4);
  Put(out, 0, 8);  // entry
  Put(out, 0, 8);  // program headers
  Put(out, at, 8);
  Put(out, 0, 4);  // flags
  Put(out, 64, 2);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, 64, 2);
  Put(out, headers.size(), 2);
  Put(out, headers.size() - 1, 2);  // .shstrtab is last
  // Each part is given back once written, so the object's bytes are not
  // held twice.
  for (Section& s : object.Sections) {
    if (s.Type != kNobits) out += s.Data;
    std::string().swap(s.Data);
    if (!s.HasRela) continue;
    for (const Reloc& r : s.Relocs) {
      Put(out, r.Offset, 8);
      Put(out, (uint64_t{symbolIndex(r)} << 32) | r.Type, 8);
      Put(out, static_cast<uint64_t>(r.Addend), 8);
    }
    std::vector<Reloc>().swap(s.Relocs);
  }
  out += symtab;
  out += strtab.bytes;
  out += shstrtab.bytes;
  for (const Header& h : headers) WriteHeader(out, h);
  return out;
}

}  // namespace ryn::generator::elf
