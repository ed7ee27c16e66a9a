/*
 * Turns a lowered program into the bytes of a relocatable ELF object. PackObject gathers the parts
 * in order: runtime data and globals, then code, then strings, the call-site table and method
 * tables. It rebases relocations as blocks are joined and collects the referenced names that
 * nothing in the object defines. SplitBssSyms then takes zero data out of .data, and WriteObject
 * separates read-only data that holds addresses before it fills the sections and the symbol list.
 * Relocation offsets count from the start of a part's concatenated bytes, so a change to the order
 * of a part's symbols must change the offsets with it.
 */
#include "generator/x64/object.h"

#include <algorithm>
#include <set>
#include <span>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/elf/elf.h"
#include "generator/native/runtime.h"
#include "generator/x64/callsites.h"
#include "generator/x64/encode.h"
#include "generator/x64/globals.h"
#include "generator/x64/interfaces.h"
#include "generator/x64/isel.h"
#include "support/fatal.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {

// A single try_emplace serves both cases: it finds the old name or leaves an empty one to fill in.
// The returned reference points into a flat_hash_map, whose entries move when it grows, so copy
// the name before interning another string.
const std::string& StringPool::Intern(const std::string& content) {
  auto [it, fresh] = byContent_.try_emplace(content);
  if (fresh) {
    // The size is read before the content is appended, so the first content is str.0 and the
    // second str.1. PackObject rebuilds the same names from the index when it emits the pool.
    it->second = "str." + std::to_string(order_.size());
    names_.insert(it->second);
    order_.push_back(content);
  }
  return it->second;
}

std::vector<std::string> EmitOrder(const transform::lir::Module& program) {
  std::vector<std::string> names;
  bool hasMain = false;
  for (const transform::lir::Function& f : program.Functions) {
    // A function without a body has no code to place, and a main without one does not bring in the
    // C entry either.
    if (f.Body == nullptr) continue;
    hasMain = hasMain || f.Name == native::kCEntry;
    names.emplace_back(native::FunctionSymbol(f.Name));
  }
  std::sort(names.begin(), names.end());
  // std::unique drops equal neighbours only, so it relies on the sort above.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // The C entry is inserted after the sort, so it comes first whatever its place in byte order
  // would be.
  if (hasMain) names.insert(names.begin(), std::string(native::kCEntry));
  return names;
}


void ModuleLowering::AppendText(const std::string& name, EncodedFn&& encoded) {
  for (native::Reloc& r : encoded.Relocs) {
    // The offset is moved before the code is appended, while Text.size() is still this function's
    // start: with 100 bytes in Text, a relocation at 5 becomes 105.
    r.Offset += Text.size();
    TextRelocs.push_back(std::move(r));
  }
  Text.append(encoded.Code.begin(), encoded.Code.end());
  TextFuncs.push_back({name, encoded.Code.size()});
}

// Collects the object's parts and hands them to WriteObject. It consumes the lowering: text,
// relocations and encoded functions are moved out, so the same lowering cannot be packed twice. A
// null lowering, vtables that cannot be collected, failed globals, and a function that has no code
// or does not encode each come back as an error.
support::Result<std::string> PackObject(const transform::lir::Module* program, ModuleLowering* lowering) {
  if (!lowering) return support::Error::New("packObject: nil ModuleLowering");
  support::Result<std::vector<VtableData>> vtables = std::vector<VtableData>{};
  if (program != nullptr) vtables = CollectWitnessVtables(*program);
  if (!vtables) return vtables.error();

  std::vector<std::string> order = lowering->Names;
  if (order.empty() && program != nullptr) order = EmitOrder(*program);

  ObjectParts parts;
  // What C code links against keeps global binding: the entry point and the
  // C functions the program defines.
  parts.Exported.insert("main");
  if (program != nullptr) parts.Exported.insert(program->CExports.begin(), program->CExports.end());

  // The names this object defines. It must be complete before the first call of `reference`, which
  // would otherwise list a local symbol as undefined. The vtables enter here even though some may
  // be left out below, because only names that are referred to matter.
  std::set<std::string> defined(order.begin(), order.end());
  for (const VtableData& v : *vtables) defined.insert(v.Sym);
  if (lowering->Sites != nullptr) defined.insert(kCallSites);

  bool panics = program != nullptr && program->UsesPanics;
  bool frames = program != nullptr && program->UsesFrames;
  // The process-wide state of the generated code, zero at start.
  auto addRuntime = [&](std::span<const native::DataSymbol> syms) {
    // The symbols are added as zero bytes like ordinary data; SplitBssSyms later moves them to
    // .bss, so they take no room in the file.
    for (const native::DataSymbol& s : syms) parts.Data.push_back({std::string(s.Name), std::string(s.Size, '\0')});
  };
  addRuntime(native::kArgSymbols);
  if (panics) addRuntime(native::kPanicSymbols);
  if (frames) addRuntime(native::kFrameSymbols);
  if (panics) addRuntime(native::kPanicStateSymbols);
  if (lowering->Sites != nullptr) {
    parts.Data.push_back({kMainFrame, std::string(8, '\0')});
    parts.Data.push_back({kFrameGuard, std::string(8, '\0')});
    parts.Data.push_back({kFrameGuardFar, std::string(8, '\0')});
  }
  uint32_t runtimeBytes = 0;
  for (const DataSym& s : parts.Data) runtimeBytes += static_cast<uint32_t>(s.Data.size());

  // Module globals follow the runtime data; their relocations were counted
  // from the first global.
  std::shared_ptr<StringPool> strs = lowering->Strs ? lowering->Strs : std::make_shared<StringPool>();
  GlobalPool collected;
  // The pool is passed along so that strings the globals need are interned before the pool is laid
  // out as read-only data below.
  if (lowering->Globals == nullptr && program != nullptr) collected = CollectGlobals(*program, *strs);
  const GlobalPool& globals = lowering->Globals != nullptr ? *lowering->Globals : collected;
  if (!globals.Failures.empty()) {
    std::string text;
    // The messages are joined into one error, as in "a; b".
    for (const native::Failure& f : globals.Failures) text += (text.empty() ? "" : "; ") + f.Message;
    return support::Error::New(text);
  }
  for (DataSym& s : globals.DataSyms()) parts.Data.push_back(std::move(s));
  for (native::Reloc r : globals.DataRelocs()) {
    // With 40 bytes of runtime data, a relocation at byte 8 of the globals ends up at 48. This
    // holds because the globals were appended directly after the runtime symbols.
    r.Offset += runtimeBytes;
    parts.DataRelocs.push_back(std::move(r));
  }
  for (const DataSym& s : parts.Data) defined.insert(s.Name);
  // Globals that start zero have no image at all: only their sizes.
  std::vector<BssSym> zeroGlobals = globals.BssSyms();
  for (const BssSym& s : zeroGlobals) defined.insert(s.Name);

  std::set<std::string> undefined;
  auto reference = [&](const std::string& sym, bool cSym) {
    // A C symbol is satisfied only by an exported name: a local symbol of the same name is a
    // different thing to the linker. Other names may be defined here or in the string pool. The
    // set removes duplicates and keeps the undefined names in byte order.
    if (cSym ? parts.Exported.count(sym) == 0 : defined.count(sym) == 0 && !strs->Defines(sym)) {
      undefined.insert(sym);
    }
  };

  // The functions' code and relocations move into the parts: a large
  // program's come to tens of megabytes, and copies would hold them twice.
  // Functions encoded into the lowering's text in the order of the object
  // bring it whole; otherwise each function's code is put in its place.
  bool textInOrder = lowering->TextFuncs.size() == order.size() &&
                     std::equal(order.begin(), order.end(), lowering->TextFuncs.begin(),
                                [](const std::string& name, const ObjFunc& f) { return name == f.Name; });
  if (textInOrder) {
    parts.Text = std::move(lowering->Text);
    parts.CodeRelocs = std::move(lowering->TextRelocs);
    parts.Funcs = std::move(lowering->TextFuncs);
    // The offsets already count from the start of the whole text, so the relocations need no
    // change and are scanned just for their names.
    for (const native::Reloc& r : parts.CodeRelocs) reference(r.Sym, r.External);
  } else {
    // Where each function of the lowering's text starts, and its first
    // relocation.
    struct InText {
      uint64_t At = 0;
      uint64_t Size = 0;
      size_t FirstReloc = 0;
    };
    // The keys are views of the names in TextFuncs, which this branch leaves in place for as long
    // as the map is used.
    absl::flat_hash_map<std::string_view, InText> inText;
    uint64_t at = 0;
    size_t reloc = 0;
    for (const ObjFunc& f : lowering->TextFuncs) {
      // If a name occurs twice in the text, try_emplace keeps the first one. The relocations must
      // lie in the order of the functions: with sizes 16 and 32 and relocations at 4 and 20, the
      // second function gets At 16 and FirstReloc 1.
      inText.try_emplace(f.Name, InText{at, f.Size, reloc});
      at += f.Size;
      while (reloc < lowering->TextRelocs.size() && lowering->TextRelocs[reloc].Offset < at) reloc++;
    }
    auto place = [&](const std::string& name, std::string_view code, std::span<const native::Reloc> relocs,
                     uint64_t from) {
      for (native::Reloc r : relocs) {
        reference(r.Sym, r.External);
        // The relocation leaves its old base for the function's new start, so this must come
        // before the code is appended. A relocation at 20 in a function that started at 16 becomes
        // 104 when 100 bytes of text are already placed.
        r.Offset = r.Offset - from + parts.Text.size();
        parts.CodeRelocs.push_back(std::move(r));
      }
      parts.Text.append(code);
      parts.Funcs.push_back({name, code.size()});
    };
    for (const std::string& name : order) {
      // The sources are tried in a fixed order: the joined text, then single encoded functions,
      // then instruction lists that are encoded now. A name found in none of them ends the packing
      // with an error.
      if (auto found = inText.find(name); found != inText.end()) {
        const InText& f = found->second;
        size_t last = f.FirstReloc;
        while (last < lowering->TextRelocs.size() && lowering->TextRelocs[last].Offset < f.At + f.Size) last++;
        place(name, std::string_view(lowering->Text).substr(f.At, f.Size),
              std::span(lowering->TextRelocs).subspan(f.FirstReloc, last - f.FirstReloc), f.At);
        continue;
      }
      support::Result<EncodedFn> encoded = support::Error::New("packObject: missing ops for " + name);
      if (auto done = lowering->Encoded.find(name); done != lowering->Encoded.end()) {
        encoded = std::move(done->second);
        // The entry goes as soon as its result is moved out, so its memory can be given back
        // before the next function is placed.
        lowering->Encoded.erase(done);
      } else if (auto ops = lowering->Ops.find(name); ops != lowering->Ops.end()) {
        encoded = EncodeMach(ops->second);
      } else {
        return encoded.error();
      }
      // An encoding that failed earlier was kept in Encoded as an error and is reported here,
      // together with the function's name.
      if (!encoded) return support::Error::Wrap("encode " + name, encoded.error());
      place(name,
            std::string_view(reinterpret_cast<const char*>(encoded->Code.data()), encoded->Code.size()),
            encoded->Relocs, 0);
    }
  }

  // Where the next read-only symbol starts in the concatenated read-only bytes. The relocations of
  // a block are rebased with it before the block's own size is added: after 30 bytes of strings, a
  // relocation at 8 in the call-site table lands at 38.
  uint32_t rodataAt = 0;
  for (size_t i = 0; i < strs->Order().size(); i++) {
    const std::string& s = strs->Order()[i];
    parts.Rodata.push_back({"str." + std::to_string(i), s});
    rodataAt += static_cast<uint32_t>(s.size());
  }
  if (lowering->Sites != nullptr) {
    for (native::Reloc r : lowering->Sites->Relocs()) {
      reference(r.Sym, false);
      r.Offset += rodataAt;
      parts.RodataRelocs.push_back(std::move(r));
    }
    std::vector<uint8_t> sites = lowering->Sites->Bytes();
    parts.Rodata.push_back({kCallSites, std::string(sites.begin(), sites.end())});
    rodataAt += static_cast<uint32_t>(parts.Rodata.back().Data.size());
  }
  // A method table goes in when the emitted code or data refers to it: one
  // whose code `main` does not reach would name functions never emitted.
  absl::flat_hash_set<std::string_view> referenced;
  // The views point at names held by the code and data relocations, which stay unchanged while the
  // set is in use. References from other read-only data are not counted, so a table named only
  // there is left out.
  for (const native::Reloc& r : parts.CodeRelocs) referenced.insert(r.Sym);
  for (const native::Reloc& r : parts.DataRelocs) referenced.insert(r.Sym);
  for (VtableData& v : *vtables) {
    if (!referenced.contains(v.Sym)) continue;
    for (native::Reloc r : v.Relocs) {
      reference(r.Sym, false);
      r.Offset += rodataAt;
      parts.RodataRelocs.push_back(std::move(r));
    }
    rodataAt += static_cast<uint32_t>(v.Bytes.size());
    parts.Rodata.push_back({v.Sym, std::string(v.Bytes.begin(), v.Bytes.end())});
  }

  // The last source of references; the undefined names may be copied out only after it.
  for (const native::Reloc& r : parts.DataRelocs) reference(r.Sym, false);
  parts.Undefined.assign(undefined.begin(), undefined.end());
  BssSplit split = SplitBssSyms(parts.Data, parts.DataRelocs);
  parts.Data = std::move(split.Data);
  parts.Bss = std::move(split.Bss);
  // These globals come without bytes, so they join after the split, which has to look at bytes to
  // tell what is zero.
  parts.Bss.insert(parts.Bss.end(), zeroGlobals.begin(), zeroGlobals.end());
  parts.DataRelocs = std::move(split.Relocs);
  return WriteObject(std::move(parts));
}

namespace {

// The start of each symbol in the concatenation of their bytes, and the end
// of the last one.
template <typename Sym>
std::vector<uint64_t> Starts(const std::vector<Sym>& syms) {
  // Sizes 4, 0 and 8 give 0, 4, 4, 12. The closing end lets Holder reject an offset past the last
  // byte.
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
int64_t Holder(const std::vector<uint64_t>& starts, uint64_t offset) {
  // With starts 0, 4, 4, 12, offset 3 gives symbol 0, offset 4 gives symbol 2 because symbol 1 is
  // empty, and offset 12 gives -1.
  auto after = std::upper_bound(starts.begin(), starts.end(), offset);
  if (after == starts.begin() || after == starts.end()) return -1;
  return static_cast<int64_t>(after - starts.begin()) - 1;
}

// Read-only symbols that hold a relocation move to .data.rel.ro, their
// relocations rebased to it; the others stay in .rodata.
struct RelroSplit {
  std::vector<RodataSym> Plain;
  std::vector<RodataSym> Relocated;
  std::vector<native::Reloc> Relocs;
};

// Works in two passes: the first marks the symbols that hold a relocation, the second rebases the
// relocations once the new starts are known. The symbols keep their relative order in both lists.
RelroSplit SplitRelro(const std::vector<RodataSym>& syms, const std::vector<native::Reloc>& relocs) {
  std::vector<uint64_t> starts = Starts(syms);
  std::vector<bool> holds(syms.size(), false);
  for (const native::Reloc& r : relocs) {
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
  for (const native::Reloc& r : relocs) {
    auto k = static_cast<size_t>(Holder(starts, r.Offset));
    native::Reloc moved = r;
    // Subtracting the old start gives the place within the symbol. If a plain symbol of 10 bytes
    // comes first, a relocation at 14 in the next one moves to 4.
    moved.Offset = r.Offset - starts[k] + newStart[k];
    out.Relocs.push_back(moved);
  }
  return out;
}

}  // namespace

// Uses the same two passes as SplitRelro, but a relocation outside every symbol does not stop it:
// such a relocation is passed on with its offset unchanged.
BssSplit SplitBssSyms(const std::vector<DataSym>& data, const std::vector<native::Reloc>& relocs) {
  std::vector<uint64_t> starts = Starts(data);
  std::vector<bool> holds(data.size(), false);
  for (const native::Reloc& r : relocs) {
    int64_t k = Holder(starts, r.Offset);
    if (k >= 0) holds[static_cast<size_t>(k)] = true;
  }
  BssSplit out;
  std::vector<uint64_t> newStart(data.size(), 0);
  uint64_t kept = 0;
  for (size_t k = 0; k < data.size(); k++) {
    // An empty symbol counts as zero and goes to .bss with size 0. A zero symbol with a relocation
    // stays, since the linker has to write into its bytes.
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
  for (const native::Reloc& r : relocs) {
    native::Reloc moved = r;
    int64_t k = Holder(starts, r.Offset);
    if (k >= 0) {
      auto i = static_cast<size_t>(k);
      // The holder was kept in .data, so its new start is valid. When 8 zero bytes before it are
      // dropped, a relocation at 12 becomes 4.
      moved.Offset = r.Offset + newStart[i] - starts[i];
    }
    out.Relocs.push_back(moved);
  }
  return out;
}

std::string WriteObject(ObjectParts parts) {
  RelroSplit ro = SplitRelro(parts.Rodata, parts.RodataRelocs);
  auto exported = [&](const std::string& name) {
    return parts.Exported.count(name) > 0 ? elf::Binding::Global : elf::Binding::Local;
  };

  elf::Object object;
  object.Machine = elf::kMachineX86_64;
  // These values index object.Sections and are also the section numbers stored in the symbols, so
  // the push_back calls below must follow the same order.
  enum Index : int { kText, kData, kBss, kRodata, kRelro, kNoteStack };
  uint64_t dataAlign = parts.DataRelocs.empty() ? 4 : 8;
  // Added one by one: a braced list would copy each section, relocations
  // and all.
  object.Sections.reserve(kNoteStack + 1);
  object.Sections.push_back({".text", elf::kProgbits, elf::kAlloc | elf::kExec, 16, {}, 0, true,
                             std::move(parts.CodeRelocs)});
  object.Sections.push_back({".data", elf::kProgbits, elf::kWrite | elf::kAlloc, dataAlign, {}, 0, true,
                             std::move(parts.DataRelocs)});
  object.Sections.push_back({".bss", elf::kNobits, elf::kWrite | elf::kAlloc, 8, {}, 0, false, {}});
  object.Sections.push_back({".rodata", elf::kProgbits, elf::kAlloc, 1, {}, 0, false, {}});
  object.Sections.push_back({".data.rel.ro", elf::kProgbits, elf::kWrite | elf::kAlloc, 8, {}, 0, true,
                             std::move(ro.Relocs)});
  object.Sections.push_back({".note.GNU-stack", elf::kProgbits, 0, 1, {}, 0, false, {}});
  // Appends a symbol's bytes to its section and defines it there.
  auto define = [&](int section, const std::string& name, elf::SymbolType type, const auto& bytes) {
    std::string& data = object.Sections[section].Data;
    // data.size() is read before the append and so is the symbol's start. No padding is put
    // between symbols, because the relocation offsets were computed from plain concatenation.
    object.Symbols.push_back({name, exported(name), type, section, data.size(), bytes.size()});
    data.append(bytes.begin(), bytes.end());
  };
  object.Symbols.reserve(parts.Funcs.size() + parts.Data.size() + parts.Bss.size() + ro.Plain.size() +
                         ro.Relocated.size() + parts.Undefined.size());
  // The text is already joined, so the starts are running sums of the sizes; Funcs must list the
  // functions in the order of their bytes.
  uint64_t textAt = 0;
  for (const ObjFunc& f : parts.Funcs) {
    object.Symbols.push_back({f.Name, exported(f.Name), elf::SymbolType::Func, kText, textAt, f.Size});
    textAt += f.Size;
  }
  object.Sections[kText].Data = std::move(parts.Text);
  for (const DataSym& s : parts.Data) define(kData, s.Name, elf::SymbolType::Object, s.Data);
  uint64_t& bssSize = object.Sections[kBss].NobitsSize;
  for (const BssSym& s : parts.Bss) {
    // Each .bss symbol is aligned to 8: with 13 bytes used, the next one starts at 16.
    uint64_t at = (bssSize + 7) / 8 * 8;
    object.Symbols.push_back({s.Name, exported(s.Name), elf::SymbolType::Object, kBss, at, s.Size});
    bssSize = at + s.Size;
  }
  for (const RodataSym& s : ro.Plain) define(kRodata, s.Name, elf::SymbolType::Object, s.Data);
  for (const RodataSym& s : ro.Relocated) define(kRelro, s.Name, elf::SymbolType::Object, s.Data);
  for (const std::string& name : parts.Undefined) {
    // Section -1 stands for no section, with value and size zero, which leaves the name for the
    // linker to resolve.
    object.Symbols.push_back({name, elf::Binding::Global, elf::SymbolType::NoType, -1, 0, 0});
  }
  return elf::Write(std::move(object));
}

}  // namespace ryn::generator::x64
