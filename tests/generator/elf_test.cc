// The shared ELF64 object writer: symbol order and binding, relocation
// resolution, and names, read back from the bytes it writes.
#include <gtest/gtest.h>

#include "generator/elf/elf.h"
#include "../counted_new.h"

namespace ryn::generator::elf {
namespace {

uint64_t Read(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

struct Parsed {
  std::string bytes;
  uint64_t shoff = 0;
  uint64_t shnum = 0;
  uint64_t field(int section, int offset, int width) const {
    return Read(bytes, shoff + 64 * section + offset, width);
  }
  std::string_view contents(int section) const {
    return std::string_view(bytes).substr(field(section, 24, 8), field(section, 32, 8));
  }
};

Parsed Parse(std::string bytes) {
  Parsed p{std::move(bytes)};
  p.shoff = Read(p.bytes, 40, 8);
  p.shnum = Read(p.bytes, 60, 2);
  return p;
}

Section Plain(std::string name, uint64_t flags, uint64_t align, std::string data) {
  Section s;
  s.Name = std::move(name);
  s.Flags = flags;
  s.Align = align;
  s.Data = std::move(data);
  return s;
}

TEST(ElfWriterTest, LocalsFirstAndRelocationsResolveByDefinitionOrOrigin) {
  Object o;
  o.Machine = kMachineAArch64;
  Section text = Plain(".text", kAlloc | kExec, 4, std::string(12, '\0'));
  text.HasRela = true;
  // A call to the module's own `write`, then one to the C library's.
  text.Relocs = {{0, "write", 283, 0, false}, {4, "write", 283, 0, true}, {8, "f@x", 283, 0}};
  o.Sections.push_back(text);
  o.Sections.push_back(Plain(".note.GNU-stack", 0, 1, ""));
  o.Symbols = {
      {"main", Binding::Global, SymbolType::Func, 0, 0, 4},
      {"write", Binding::Local, SymbolType::Func, 0, 4, 4},
      {"f@x", Binding::Local, SymbolType::Func, 0, 8, 4},
      {"write", Binding::Global, SymbolType::NoType, -1, 0, 0},
  };
  Parsed p = Parse(Write(o));
  // null, .text, .rela.text, .note.GNU-stack, .symtab, .strtab, .shstrtab
  ASSERT_EQ(p.shnum, 7u);
  EXPECT_EQ(Read(p.bytes, 62, 2), 6u);
  EXPECT_EQ(p.field(2, 40, 4), 4u) << ".rela.text links .symtab";
  EXPECT_EQ(p.field(2, 44, 4), 1u) << ".rela.text applies to .text";
  EXPECT_EQ(p.field(4, 44, 4), 3u) << "first global after two locals";

  std::string_view symtab = p.contents(4);
  std::string_view strtab = p.contents(5);
  ASSERT_EQ(symtab.size(), 5 * 24u);
  auto name = [&](int k) {
    return std::string(strtab.data() + Read(std::string(symtab), 24 * k, 4));
  };
  EXPECT_EQ(name(1), "write");
  EXPECT_EQ(name(2), "f_at_x");
  EXPECT_EQ(name(3), "main");
  EXPECT_EQ(name(4), "write");
  EXPECT_EQ(static_cast<uint8_t>(symtab[24 * 1 + 4]), 0x02) << "local function";
  EXPECT_EQ(static_cast<uint8_t>(symtab[24 * 4 + 4]), 0x10) << "global, no type";

  std::string rela(p.contents(2));
  EXPECT_EQ(Read(rela, 8, 8) >> 32, 1u) << "own write";
  EXPECT_EQ(Read(rela, 24 + 8, 8) >> 32, 4u) << "the C library's write";
  EXPECT_EQ(Read(rela, 48 + 8, 8) >> 32, 2u) << "found by the name with @";
  EXPECT_EQ(Read(rela, 48 + 8, 8) & 0xffffffff, 283u);
}

// The object is laid out before it is written, into room of its exact size,
// and each part given back once written: a large program's object is never
// held twice, nor grown by doubling. The bytes the writer allocates at its
// peak are counted.
TEST(ElfWriterTest, HoldsTheObjectOnce) {
  Object o;
  o.Machine = kMachineX86_64;
  Section text = Plain(".text", kAlloc | kExec, 16, "");
  text.HasRela = true;
  constexpr int kFunctions = 4000;
  for (int k = 0; k < kFunctions; k++) {
    std::string name = "function_" + std::to_string(k);
    o.Symbols.push_back({name, Binding::Local, SymbolType::Func, 0, text.Data.size(), 256});
    text.Relocs.push_back({text.Data.size() + 4, k == 0 ? name : "function_" + std::to_string(k - 1), 4, -4});
    text.Data += std::string(256, '\x90');
  }
  o.Sections.push_back(std::move(text));
  o.Sections.push_back(Plain(".note.GNU-stack", 0, 1, ""));
  size_t before = ryn::counted::HeldBytes();
  ryn::counted::StartPeak();
  std::string bytes = Write(std::move(o));
  size_t written = ryn::counted::PeakBytes() - before;
  EXPECT_EQ(bytes.capacity(), bytes.size());
  // The object once, its symbol and string tables while they are built,
  // and the lookup of symbols by name.
  EXPECT_LE(written, bytes.size() * 3 / 2) << bytes.size();
  Parsed p = Parse(std::move(bytes));
  EXPECT_EQ(p.contents(1).size(), 256u * kFunctions);
  EXPECT_EQ(p.contents(2).size(), 24u * kFunctions);
  EXPECT_EQ(p.shoff + 64 * p.shnum, p.bytes.size());
}

TEST(ElfWriterDeathTest, UnknownRelocationSymbolStops) {
  Object o;
  o.Machine = kMachineAArch64;
  o.UnknownSymbolMessage = "arm64 WriteObject: reloc references unknown symbol: ";
  Section text = Plain(".text", kAlloc | kExec, 4, std::string(4, '\0'));
  text.HasRela = true;
  text.Relocs = {{0, "nowhere", 283, 0}};
  o.Sections.push_back(text);
  EXPECT_DEATH(Write(o), "arm64 WriteObject: reloc references unknown symbol: nowhere");
}

}  // namespace
}  // namespace ryn::generator::elf
