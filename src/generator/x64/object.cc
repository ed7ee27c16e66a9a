#include "generator/x64/object.h"

#include <algorithm>
#include <set>

#include "generator/x64/elf_object.h"
#include "generator/x64/encode.h"
#include "generator/x64/globals.h"
#include "generator/x64/interfaces.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {

const std::string& StringPool::Intern(const std::string& content) {
  auto [it, fresh] = byContent_.try_emplace(content);
  if (fresh) {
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
    if (f.Body == nullptr) continue;
    if (f.Name == "main") {
      hasMain = true;
    } else {
      names.push_back(f.Name);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (hasMain) names.insert(names.begin(), "main");
  return names;
}

namespace {

struct RuntimeSym {
  const char* name;
  size_t size;
};

// The process-wide state of the generated code, zero at start.
constexpr RuntimeSym kArgs[] = {{"__argc", 8}, {"__argv", 8}};
constexpr RuntimeSym kPanic[] = {{"__panicking", 4}, {"__panic_record", 1024}};
constexpr RuntimeSym kFrames[] = {
    {"__frame_region", 65536}, {"__frame_sp", 8}, {"__frame_depth", 4}, {"__frame_base_block", 16}};

uint32_t RelocType(RelocKind kind) {
  return kind == RelocKind::RelocPCRel ? kRelocPC32 : kRelocPLT32;
}

}  // namespace

support::Result<std::vector<uint8_t>> PackObject(const transform::lir::Module* program,
                                                 const ModuleLowering* lowering) {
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

  std::set<std::string> defined(order.begin(), order.end());
  for (const VtableData& v : *vtables) defined.insert(v.Sym);

  bool panics = program != nullptr && program->UsesPanics;
  bool frames = program != nullptr && program->UsesFrames;
  auto addRuntime = [&](std::span<const RuntimeSym> syms) {
    for (const RuntimeSym& s : syms) parts.Data.push_back({s.name, std::vector<uint8_t>(s.size, 0)});
  };
  addRuntime(kArgs);
  if (panics) addRuntime(kPanic);
  if (frames) addRuntime(kFrames);
  uint32_t runtimeBytes = 0;
  for (const DataSym& s : parts.Data) runtimeBytes += static_cast<uint32_t>(s.Data.size());

  // Module globals follow the runtime data; their relocations were counted
  // from the first global.
  GlobalPool globals = program != nullptr ? CollectGlobals(*program) : GlobalPool{};
  if (!globals.Failures.empty()) {
    std::string text;
    for (const LowerFailure& f : globals.Failures) text += (text.empty() ? "" : "; ") + f.Message;
    return support::Error::New(text);
  }
  for (DataSym& s : globals.DataSyms()) parts.Data.push_back(std::move(s));
  for (ObjReloc r : globals.DataRelocs()) {
    r.Offset += runtimeBytes;
    parts.DataRelocs.push_back(std::move(r));
  }
  for (const DataSym& s : parts.Data) defined.insert(s.Name);

  std::shared_ptr<StringPool> strs = lowering->Strs ? lowering->Strs : std::make_shared<StringPool>();
  std::set<std::string> undefined;
  auto reference = [&](const std::string& sym, bool cSym) {
    if (cSym ? parts.Exported.count(sym) == 0 : defined.count(sym) == 0 && !strs->Defines(sym)) {
      undefined.insert(sym);
    }
  };

  int64_t textAt = 0;
  for (const std::string& name : order) {
    auto ops = lowering->Ops.find(name);
    if (ops == lowering->Ops.end()) {
      return support::Error::New("packObject: missing ops for " + name);
    }
    auto encoded = EncodeMach(ops->second);
    if (!encoded) return support::Error::Wrap("encode " + name, encoded.error());
    for (const Reloc& r : encoded->Relocs) {
      reference(r.Sym, r.CSym);
      parts.CodeRelocs.push_back({static_cast<uint32_t>(textAt + r.Off), r.Sym, RelocType(r.Kind),
                                  r.Addend, r.CSym});
    }
    textAt += static_cast<int64_t>(encoded->Code.size());
    parts.Funcs.push_back({name, std::move(encoded->Code)});
  }

  uint32_t rodataAt = 0;
  for (size_t i = 0; i < strs->Order().size(); i++) {
    const std::string& s = strs->Order()[i];
    parts.Rodata.push_back({"str." + std::to_string(i), std::vector<uint8_t>(s.begin(), s.end())});
    rodataAt += static_cast<uint32_t>(s.size());
  }
  for (VtableData& v : *vtables) {
    for (ObjReloc r : v.Relocs) {
      reference(r.Sym, false);
      r.Offset += rodataAt;
      parts.RodataRelocs.push_back(std::move(r));
    }
    rodataAt += static_cast<uint32_t>(v.Bytes.size());
    parts.Rodata.push_back({v.Sym, std::move(v.Bytes)});
  }

  for (const ObjReloc& r : parts.DataRelocs) reference(r.Sym, false);
  parts.Undefined.assign(undefined.begin(), undefined.end());
  BssSplit split = SplitBssSyms(parts.Data, parts.DataRelocs);
  parts.Data = std::move(split.Data);
  parts.Bss = std::move(split.Bss);
  parts.DataRelocs = std::move(split.Relocs);
  return WriteObject(parts);
}

}  // namespace ryn::generator::x64
