#include "generator/x64/globals.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "generator/layout/lp64/lp64.h"
#include "generator/x64/interfaces.h"
#include "support/quote.h"
#include "transform/lir/module.h"
#include "transform/lir/used_globals.h"
#include "transform/intern/layout.h"

namespace ryn::generator::x64 {

namespace {

namespace intern = transform::intern;
namespace lp64 = layout::lp64;
using intern::Index;
using intern::ValueKind;
using Image = std::vector<uint8_t>;

ValueKind Kind(const intern::Pool& pool, Index t) { return intern::KindOf(pool.Get(t)); }

bool IsPointerLike(ValueKind k) {
  return k == ValueKind::PrimitiveType || k == ValueKind::PointerType ||
         k == ValueKind::CPointerType || k == ValueKind::ArrayPointerType;
}

// Integer literal text as a signed 64-bit number: an optional sign, then a
// 0x, 0o or 0b prefix (either case), a lone leading 0 for octal, or decimal;
// an underscore may stand between digits or right after the prefix.
std::optional<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  if (text.size() >= 2 && text[0] == '0') {
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      text.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
    }
  }
  uint64_t value = 0;
  bool digits = false;
  bool underscoreOk = prefixed;
  for (size_t k = 0; k < text.size(); k++) {
    char c = text[k];
    if (c == '_') {
      if (!underscoreOk || k + 1 == text.size()) return std::nullopt;
      underscoreOk = false;
      continue;
    }
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    digits = true;
    underscoreOk = true;
  }
  if (!digits) return std::nullopt;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (value > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Writes the low `width` bytes of v at p, little-endian; false when it does
// not fit the image.
bool Put(Image& image, uint64_t p, uint64_t v, uint64_t width) {
  if (p + width > image.size()) return false;
  for (uint64_t k = 0; k < width; k++) image[p + k] = static_cast<uint8_t>(v >> (8 * k));
  return true;
}

bool PutInt(const intern::Pool& pool, Image& image, uint64_t p, std::string_view text, Index type) {
  std::optional<int64_t> v = ParseInt(text);
  if (!v || type == 0) return false;
  uint32_t width = intern::SizeOf(pool, type, intern::LP64Layout);
  if (width != 1 && width != 2 && width != 4 && width != 8) return false;
  return Put(image, p, static_cast<uint64_t>(*v), width);
}

bool PutFloat(const intern::Pool& pool, Image& image, uint64_t p, const std::string& text, Index type) {
  if (type == 0 || text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(d))) return false;
  uint32_t width = intern::SizeOf(pool, type, intern::LP64Layout);
  if (width == 4) {
    auto f = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Put(image, p, bits, 4);
  }
  if (width == 8) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Put(image, p, bits, 8);
  }
  return false;
}

// Where the addresses inside a global's image go: the string constants it
// points at join the module's string pool, and each address is a relocation.
struct AddressSink {
  StringPool* Strs = nullptr;
  std::vector<AbsReloc>* Relocs = nullptr;
};

bool EncodeKnownValue(const intern::Pool& pool, Image& image, uint64_t p, Index value, Index type,
                      const AddressSink& sink);

bool EncodeInit(const intern::Pool& pool, Image& image, uint64_t p, const transform::lir::Constant& c, Index type,
                const AddressSink& sink) {
  using Form = transform::lir::Constant::Form;
  if (c.Kind == Form::Absent) return true;
  if (c.Known != 0 && EncodeKnownValue(pool, image, p, c.Known, type, sink)) return true;
  if (c.Kind == Form::Int) return PutInt(pool, image, p, c.Text, type);
  if (c.Kind == Form::Bool) return !c.Flag || Put(image, p, 1, 1);
  if (c.Kind == Form::Struct) {
    auto* s = type ? pool.GetIf<intern::StructType>(type) : nullptr;
    if (!s || s->Fields.size() != c.Elems.size()) return false;
    for (size_t k = 0; k < s->Fields.size(); k++) {
      lp64::FieldSlot slot = lp64::StructFieldOffset(pool, *s, s->Fields[k].Name);
      if (!slot.Found) return false;
      if (!EncodeInit(pool, image, p + slot.Offset, c.Elems[k], slot.Type, sink)) return false;
    }
    return true;
  }
  return false;
}

bool EncodeKnownValue(const intern::Pool& pool, Image& image, uint64_t p, Index value, Index type,
                      const AddressSink& sink) {
  const intern::Value& v = pool.Get(value);
  if (auto* str = std::get_if<intern::StringValue>(&v)) {
    // A string is its bytes' address and its length, the bytes in the
    // module's string pool.
    if (type == 0 || Kind(pool, type) != ValueKind::ArrayPointerType || sink.Strs == nullptr ||
        p + 16 > image.size()) {
      return false;
    }
    sink.Relocs->push_back({static_cast<uint32_t>(p), sink.Strs->Intern(str->V)});
    return Put(image, p + 8, str->V.size(), 8);
  }
  if (auto* b = std::get_if<intern::BoolValue>(&v)) return !b->V || Put(image, p, 1, 1);
  if (auto* i = std::get_if<intern::IntValue>(&v)) return PutInt(pool, image, p, i->Lit, type);
  if (auto* f = std::get_if<intern::FloatValue>(&v)) return PutFloat(pool, image, p, f->Lit, type);
  if (auto* sv = std::get_if<intern::StructValue>(&v)) {
    auto* s = type ? pool.GetIf<intern::StructType>(type) : nullptr;
    std::span<const Index> fields = pool.SeqGet(sv->Fields);
    if (!s || s->Fields.size() != fields.size()) return false;
    for (size_t k = 0; k < fields.size(); k++) {
      lp64::FieldSlot slot = lp64::StructFieldOffset(pool, *s, s->Fields[k].Name);
      if (!EncodeKnownValue(pool, image, p + slot.Offset, fields[k], slot.Type, sink)) return false;
    }
    return true;
  }
  if (auto* ev = std::get_if<intern::EnumValue>(&v)) {
    auto* e = type ? pool.GetIf<intern::EnumType>(type) : nullptr;
    if (!e || ev->Variant < 0 || static_cast<size_t>(ev->Variant) >= e->Variants.size()) return false;
    if (!Put(image, p, static_cast<uint64_t>(ev->Variant), 4)) return false;
    std::span<const Index> payload = pool.SeqGet(ev->Payload);
    if (payload.empty()) return true;
    const intern::VariantEntry& variant = e->Variants[static_cast<size_t>(ev->Variant)];
    if (payload.size() != 1 || variant.Payload.size() != 1) return false;
    return EncodeKnownValue(pool, image, p + 4, payload[0], variant.Payload[0], sink);
  }
  return false;
}

}  // namespace

bool GlobalNeedsSlot(const intern::Pool& pool, Index type) {
  const intern::Value& v = pool.Get(type);
  switch (intern::KindOf(v)) {
    case ValueKind::InterfaceType:
    case ValueKind::ArrayType:
    case ValueKind::TupleType:
      return true;
    case ValueKind::StructType:
      return std::get<intern::StructType>(v).Fields.size() >= 2;
    case ValueKind::EnumType:
      return intern::EnumHasPayload(std::get<intern::EnumType>(v));
    default:
      return false;
  }
}

Index SingleScalarFieldType(const intern::Pool& pool, Index type) {
  auto* s = pool.GetIf<intern::StructType>(type);
  if (!s || s->Fields.size() != 1) return 0;
  Index field = s->Fields[0].Type;
  if (lp64::BlockAddressed(pool, field)) return 0;
  return field;
}

GlobalPool CollectGlobals(const transform::lir::Module& program, StringPool& strs) {
  GlobalPool out;
  if (program.Pool == nullptr) return out;
  const intern::Pool& pool = *program.Pool;
  absl::flat_hash_set<std::string> used = transform::lir::UsedGlobals(program);
  for (const transform::lir::Global& global : program.Globals) {
    Index type = global.Type;
    if (type == 0 || !(used.contains(global.Name) || global.AddressTaken)) continue;
    ValueKind kind = Kind(pool, type);
    bool needsSlot = GlobalNeedsSlot(pool, type);
    bool fnValue = kind == ValueKind::FnType || kind == ValueKind::ClosureType;
    Index single = SingleScalarFieldType(pool, type);

    GlobalSym g;
    g.Name = global.Name;
    g.TypeIdx = type;
    g.ScalarLoad = !needsSlot && (IsPointerLike(kind) || single != 0);
    g.LoadType = single;
    uint32_t size = lp64::FieldByteSize(pool, type);
    g.Bytes.assign(size == 0 ? 4 : size, 0);
    bool written = global.Init.Kind != transform::lir::Constant::Form::Absent;
    bool encoded = !written;
    if (fnValue) {
      g.CodeReloc = global.CodeSymbol;
      encoded = encoded || !g.CodeReloc.empty();
    } else if (kind == ValueKind::InterfaceType) {
      if (!global.AddrOf.empty()) {
        g.AbsRelocs = {{0, global.AddrOf}, {8, WitnessVtableSym(global.Methods)}};
        encoded = true;
      }
    } else {
      encoded = EncodeInit(pool, g.Bytes, 0, global.Init, type, {&strs, &g.AbsRelocs}) || encoded;
    }
    if (!encoded) {
      // A slot left zero would be read as a value the program never wrote.
      std::string name = global.Name.substr(0, global.Name.find('$'));
      out.Failures.push_back({global.Name, global.File, global.Span,
                              "top-level initializer of " + support::Quote(name) +
                                  " cannot be encoded into its static global slot"});
    }
    out.Syms.push_back(std::move(g));
  }
  return out;
}

namespace {

std::vector<const GlobalSym*> ByName(const std::vector<GlobalSym>& syms) {
  std::vector<const GlobalSym*> sorted;
  for (const GlobalSym& g : syms) sorted.push_back(&g);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const GlobalSym* a, const GlobalSym* b) { return a->Name < b->Name; });
  return sorted;
}

}  // namespace

std::vector<DataSym> GlobalPool::DataSyms() const {
  std::vector<DataSym> out;
  for (const GlobalSym* g : ByName(Syms)) out.push_back({g->Name, g->Bytes});
  return out;
}

std::vector<native::Reloc> GlobalPool::DataRelocs() const {
  std::vector<native::Reloc> out;
  uint32_t at = 0;
  for (const GlobalSym* g : ByName(Syms)) {
    if (!g->CodeReloc.empty()) out.push_back({at, g->CodeReloc, kRelocAbs64, 0});
    for (const AbsReloc& r : g->AbsRelocs) out.push_back({at + r.Off, r.Sym, kRelocAbs64, 0});
    at += static_cast<uint32_t>(g->Bytes.size());
  }
  return out;
}

}  // namespace ryn::generator::x64
