// The few ELF64 numbers and record shapes the object writer needs, written
// out here so the back end depends on no platform header: the file header,
// section headers, symbols and RELA entries, all little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::generator::x64::elf {

inline constexpr uint16_t kTypeRelocatable = 1;  // ET_REL
inline constexpr uint16_t kMachineX86_64 = 62;   // EM_X86_64
inline constexpr uint16_t kMachineAArch64 = 183;  // EM_AARCH64

inline constexpr uint32_t kHeaderSize = 64;
inline constexpr uint32_t kSectionHeaderSize = 64;
inline constexpr uint32_t kSymbolSize = 24;
inline constexpr uint32_t kRelaSize = 24;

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

// Symbol bindings and types, combined into st_info as binding << 4 | type.
inline constexpr uint8_t kLocal = 0;
inline constexpr uint8_t kGlobal = 1;
inline constexpr uint8_t kNoType = 0;
inline constexpr uint8_t kObject = 1;
inline constexpr uint8_t kFunc = 2;
inline constexpr uint8_t Info(uint8_t binding, uint8_t type) {
  return static_cast<uint8_t>(binding << 4 | type);
}

// x86-64 relocation types.
inline constexpr uint32_t R_X86_64_64 = 1;
inline constexpr uint32_t R_X86_64_PC32 = 2;
inline constexpr uint32_t R_X86_64_PLT32 = 4;

// A growing little-endian byte buffer.
class Writer {
 public:
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }
  void Bytes(const std::vector<uint8_t>& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void Text(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  void PadTo(size_t offset) {
    if (bytes_.size() < offset) bytes_.resize(offset, 0);
  }
  size_t Size() const { return bytes_.size(); }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  void Le(uint64_t v, int n) {
    for (int k = 0; k < n; k++) bytes_.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  std::vector<uint8_t> bytes_;
};

struct SectionHeader {
  uint32_t Name = 0;  // offset in the section-name table
  uint32_t Type = 0;
  uint64_t Flags = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint32_t Link = 0;
  uint32_t Info = 0;
  uint64_t AddrAlign = 0;
  uint64_t EntSize = 0;
};

inline void WriteSectionHeader(Writer& w, const SectionHeader& h) {
  w.U32(h.Name);
  w.U32(h.Type);
  w.U64(h.Flags);
  w.U64(0);  // address: none in a relocatable object
  w.U64(h.Offset);
  w.U64(h.Size);
  w.U32(h.Link);
  w.U32(h.Info);
  w.U64(h.AddrAlign);
  w.U64(h.EntSize);
}

inline void WriteSymbol(Writer& w, uint32_t name, uint8_t info, uint16_t section, uint64_t value,
                        uint64_t size) {
  w.U32(name);
  w.U8(info);
  w.U8(0);  // default visibility
  w.U16(section);
  w.U64(value);
  w.U64(size);
}

inline void WriteRela(Writer& w, uint64_t offset, uint32_t symbol, uint32_t type, int64_t addend) {
  w.U64(offset);
  w.U64(uint64_t{symbol} << 32 | type);
  w.U64(static_cast<uint64_t>(addend));
}

// The ELF header of a relocatable object without program headers.
inline void WriteHeader(Writer& w, uint16_t machine, uint64_t sectionHeaders, uint16_t sections,
                        uint16_t sectionNames) {
  w.Text("\x7f" "ELF");
  w.U8(2);  // 64-bit
  w.U8(1);  // little-endian
  w.U8(1);  // version
  for (int k = 0; k < 9; k++) w.U8(0);
  w.U16(kTypeRelocatable);
  w.U16(machine);
  w.U32(1);
  w.U64(0);  // entry
  w.U64(0);  // program headers
  w.U64(sectionHeaders);
  w.U32(0);  // flags
  w.U16(kHeaderSize);
  w.U16(0);
  w.U16(0);
  w.U16(kSectionHeaderSize);
  w.U16(sections);
  w.U16(sectionNames);
}

// A string table: a zero byte, then each added name with its terminator.
class StringTable {
 public:
  StringTable() { bytes_.push_back(0); }
  uint32_t Add(std::string_view name) {
    auto at = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    bytes_.push_back(0);
    return at;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace ryn::generator::x64::elf
