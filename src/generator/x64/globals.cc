/*
 * Turns a module's globals into symbols with a size, an image and relocations, then splits them
 * into initialized and zero-filled ones. CollectGlobals filters the program's globals, encodes
 * each initial value and records a failure for a value it cannot encode. The three GlobalPool
 * methods then walk the collected symbols in one shared name order. DataSyms and DataRelocs skip
 * the same zero globals, since a relocation offset is the running sum of the sizes that DataSyms
 * emits.
 */
#include "generator/x64/globals.h"

#include <algorithm>
#include <optional>

#include "generator/layout/lp64/lp64.h"
#include "generator/native/image.h"
#include "generator/native/runtime.h"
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

// Index 0 also answers for a type that is not a struct and for a struct with no field or several,
// so a caller can test the result against 0 alone.
Index SingleScalarFieldType(const intern::Pool& pool, Index type) {
  auto* s = pool.GetIf<intern::StructType>(type);
  if (!s || s->Fields.size() != 1) return 0;
  Index field = s->Fields[0].Type;
  if (lp64::BlockAddressed(pool, field)) return 0;
  return field;
}

GlobalPool CollectGlobals(const transform::lir::Module& program, StringPool& strs,
                          const absl::flat_hash_set<std::string>* only) {
  GlobalPool out;
  if (program.Pool == nullptr) return out;
  const intern::Pool& pool = *program.Pool;
  // A size past what the code can reach is refused before any byte is made.
  out.Failures = native::StaticSizeFailures(program);
  // With a size failure the pool goes back with no symbols at all, only the failures.
  if (!out.Failures.empty()) return out;
  // The computed set needs an owner that outlives the loop, so `used` can refer either to it or to
  // the caller's set without a copy.
  const absl::flat_hash_set<std::string> all = only == nullptr ? transform::lir::UsedGlobals(program)
                                                                : absl::flat_hash_set<std::string>{};
  const absl::flat_hash_set<std::string>& used = only == nullptr ? all : *only;
  for (const transform::lir::Global& global : program.Globals) {
    Index type = global.Type;
    if (type == 0 || !(used.contains(global.Name) || global.AddressTaken)) continue;
    uint64_t wide = lp64::WideFieldByteSize(pool, type);
    ValueKind kind = Kind(pool, type);
    bool needsSlot = GlobalNeedsSlot(pool, type);
    bool fnValue = kind == ValueKind::FnType || kind == ValueKind::ClosureType;
    Index single = SingleScalarFieldType(pool, type);

    GlobalSym g;
    g.Name = global.Name;
    g.TypeIdx = type;
    g.ScalarLoad = !needsSlot && (IsPointerLike(kind) || single != 0);
    g.LoadType = single;
    // A type of zero width still gets 4 bytes, so no symbol is empty.
    g.Size = wide == 0 ? 4 : wide;
    bool written = global.Init.Kind != transform::lir::Constant::Form::Absent;
    // A global without an initializer is meant to be zero, so it counts as encoded from the start;
    // only a written value can fail below.
    bool encoded = !written;
    if (fnValue) {
      if (!global.CodeSymbol.empty()) g.CodeReloc = native::FunctionSymbol(global.CodeSymbol);
      encoded = encoded || !g.CodeReloc.empty();
    } else if (kind == ValueKind::InterfaceType) {
      // An interface value is two words: the data address at offset 0 and the vtable address at
      // offset 8. A written one with no AddrOf stays unencoded and is reported.
      if (!global.AddrOf.empty()) {
        g.AbsRelocs = {{0, global.AddrOf}, {8, WitnessVtableSym(global.Methods)}};
        encoded = true;
      }
    } else if (std::optional<native::GlobalImage> image = native::EncodeGlobalImage(pool, global, g.Size)) {
      g.Bytes = std::move(image->Bytes);
      for (const native::GlobalImage::StringAt& s : image->Strings) {
        // The image holds no address for a string; a relocation at the string's offset names the
        // interned symbol instead.
        g.AbsRelocs.push_back({static_cast<uint32_t>(s.Offset), strs.Intern(s.Text)});
      }
      encoded = true;
    }
    if (!encoded) {
      // A slot left zero would be read as a value the program never wrote.
      std::string name = global.Name.substr(0, global.Name.find('$'));
      // A fault of the program's data, in the words every target uses.
      out.Failures.push_back({"", global.File, global.Span,
                              "top-level initializer of " + support::Quote(name) +
                                  " cannot be encoded into its static global slot"});
    }
    out.Syms.push_back(std::move(g));
  }
  return out;
}

namespace {

// The pointers reach into `syms`, so it must not change while they are in use. The stable sort
// keeps equal names in declaration order, which gives each walk the same sequence.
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
  for (const GlobalSym* g : ByName(Syms)) {
    if (g->Zero()) continue;
    DataSym d{g->Name, std::string(g->Bytes.begin(), g->Bytes.end())};
    // Bytes may stop short of Size, so the tail is filled with zeros: 3 bytes in a 16-byte global
    // gain 13. A global with relocations only becomes Size zero bytes.
    d.Data.resize(g->Size, '\0');
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<BssSym> GlobalPool::BssSyms() const {
  std::vector<BssSym> out;
  for (const GlobalSym* g : ByName(Syms)) {
    if (g->Zero()) out.push_back({g->Name, g->Size});
  }
  return out;
}

std::vector<native::Reloc> GlobalPool::DataRelocs() const {
  std::vector<native::Reloc> out;
  uint32_t at = 0;
  for (const GlobalSym* g : ByName(Syms)) {
    if (g->Zero()) continue;
    if (!g->CodeReloc.empty()) out.push_back({at, g->CodeReloc, kRelocAbs64, 0});
    for (const AbsReloc& r : g->AbsRelocs) out.push_back({at + r.Off, r.Sym, kRelocAbs64, 0});
    // Images lie back to back with no padding: after globals of 16 and 8 bytes the third starts at
    // 24, and its relocation with Off 8 lands at 32.
    at += static_cast<uint32_t>(g->Size);
  }
  return out;
}

}  // namespace ryn::generator::x64
