#include "generator/wasm/finish.h"

#include <fmt/format.h>

#include "generator/wasm/runtime.h"
#include "generator/wasm/walk.h"
#include "support/fatal.h"

namespace ryn::generator::wasm {

namespace {

bool isLocalOp(Op op) { return op == Op::LocalGet || op == Op::LocalSet || op == Op::LocalTee; }

bool isConstOp(Op op) {
  return op == Op::I32Const || op == Op::I64Const || op == Op::F32Const || op == Op::F64Const;
}

// The instructions that end a straight stretch of code: past one of them a
// value held in a local may come from another path.
bool isControlOp(Op op) {
  switch (op) {
    case Op::If:
    case Op::Else:
    case Op::End:
    case Op::Block:
    case Op::Loop:
    case Op::Br:
    case Op::BrIf:
    case Op::Return:
      return true;
    default:
      return false;
  }
}

Instr localOp(Op code, uint32_t index) {
  Instr i;
  i.Op = code;
  i.Idx = index;
  return i;
}

size_t paramCount(const Tree& tree, const Func& f) {
  if (f.TypeIdx >= tree.Types.size()) {
    support::Fatal("wasm", fmt::format("function {:?} has type {} of {}", f.Name, f.TypeIdx, tree.Types.size()));
  }
  return tree.Types[f.TypeIdx].Params.size();
}

// One more than the highest local index the body names.
size_t localSpan(const Func& f) {
  size_t n = 0;
  for (const Instr& i : f.Body) {
    if (isLocalOp(i.Op)) n = std::max(n, static_cast<size_t>(i.Idx) + 1);
  }
  return n;
}

void exportOnce(Tree& tree, const std::string& name, ExportKind kind, uint32_t index) {
  for (const Export& e : tree.Exports) {
    if (e.Kind == kind && e.Name == name) return;
  }
  tree.Exports.push_back({name, kind, index});
}

}  // namespace

void finalize(Module& m) {
  Tree& tree = m.tree;
  if (tree.NeedsMemory) {
    exportOnce(tree, "memory", ExportKind::Memory, 0);
    exportOnce(tree, std::string(kHeapTopExport), ExportKind::Global, kHeapTop);
    exportOnce(tree, "__stack_pointer", ExportKind::Global, kStackPointer);
  }
  // Inlining first, so the peepholes clean up the spliced code and shaking
  // drops what is no longer called; types last, so the signatures of
  // removed functions go too.
  // A function with a failure is never spliced and the peepholes move no
  // call, so for the failures alone shaking the bodies as lowered keeps the
  // same functions that fail; the module is not encoded, so they need not
  // be moved either.
  if (m.failuresOnly) {
    dropDeadFailures(tree);
    return;
  }
  inlineCalls(tree, m.inlineEmitNames);
  peepholeLocals(tree);
  treeShake(tree, &m.funcIndex);
  dedupeTypes(tree);
}

std::optional<InlineTemplate> buildInlineTemplate(const Tree& tree, const Func& f) {
  if (!f.BodyError.empty()) return std::nullopt;
  std::vector<Instr> body = f.Body;
  if (!body.empty() && body.back().Op == Op::End) body.pop_back();
  if (!body.empty() && body.back().Op == Op::Return) body.pop_back();
  // Only straight code splices: no control, no indirect call, and no frame
  // of its own on the shadow stack.
  for (const Instr& i : body) {
    if (isControlOp(i.Op) || i.Op == Op::CallIndirect) return std::nullopt;
    if (i.Op == Op::GlobalSet && i.Idx == kStackPointer) return std::nullopt;
  }
  size_t n = paramCount(tree, f);
  const FuncType& type = tree.Types[f.TypeIdx];
  // Spliced locals keep what the last splice left in them: a body that
  // reads a local of its own before writing it would see that value.
  std::vector<bool> written(n + f.Locals.size(), false);
  for (const Instr& i : body) {
    if (!isLocalOp(i.Op) || i.Idx < n) continue;
    if (i.Idx >= written.size()) {
      support::Fatal("wasm", fmt::format("{:?} names local {} of {}", f.Name, i.Idx, written.size()));
    }
    if (i.Op == Op::LocalGet && !written[i.Idx]) return std::nullopt;
    written[i.Idx] = true;
  }
  InlineTemplate t;
  t.paramTypes = type.Params;
  t.localTypes = f.Locals;
  t.directConsume = body.size() >= n;
  for (size_t k = 0; t.directConsume && k < n; k++) {
    t.directConsume = body[k].Op == Op::LocalGet && body[k].Idx == k;
  }
  for (size_t k = n; t.directConsume && k < body.size(); k++) {
    t.directConsume = !isLocalOp(body[k].Op) || body[k].Idx >= n;
  }
  if (t.directConsume) body.erase(body.begin(), body.begin() + static_cast<ptrdiff_t>(n));
  t.body = std::move(body);
  return t;
}

void spliceInlineCalls(const Tree& tree, Func& f,
                       const absl::flat_hash_map<uint32_t, InlineTemplate>& templates, uint32_t self) {
  auto spliced = [&](const Instr& i) -> const InlineTemplate* {
    if (i.Op != Op::Call || i.Idx == self) return nullptr;
    auto it = templates.find(i.Idx);
    return it == templates.end() ? nullptr : &it->second;
  };
  bool any = false;
  for (const Instr& i : f.Body) any = any || spliced(i) != nullptr;
  if (!any) return;
  uint32_t np = static_cast<uint32_t>(paramCount(tree, f));
  std::vector<Instr> out;
  out.reserve(f.Body.size());
  for (const Instr& i : f.Body) {
    const InlineTemplate* t = spliced(i);
    if (t == nullptr) {
      out.push_back(i);
      continue;
    }
    uint32_t base = np + static_cast<uint32_t>(f.Locals.size());
    uint32_t tp = static_cast<uint32_t>(t->paramTypes.size());
    if (t->directConsume) {
      // The template's own locals follow the caller's; its parameters
      // stay on the stack.
      f.Locals.insert(f.Locals.end(), t->localTypes.begin(), t->localTypes.end());
      base -= tp;
    } else {
      f.Locals.insert(f.Locals.end(), t->paramTypes.begin(), t->paramTypes.end());
      f.Locals.insert(f.Locals.end(), t->localTypes.begin(), t->localTypes.end());
      for (uint32_t j = tp; j-- > 0;) out.push_back(localOp(Op::LocalSet, base + j));
    }
    for (Instr x : t->body) {
      if (isLocalOp(x.Op)) x.Idx += base;
      out.push_back(std::move(x));
    }
  }
  f.Body = std::move(out);
}

void inlineCalls(Tree& tree, const absl::flat_hash_set<std::string>& inlineEmitNames) {
  if (inlineEmitNames.empty()) return;
  uint32_t imports = static_cast<uint32_t>(tree.Imports.size());
  // Every template is taken before any splice, so a template holds its
  // function as lowering made it and inlining goes one level deep.
  absl::flat_hash_map<uint32_t, InlineTemplate> templates;
  for (size_t j = 0; j < tree.Funcs.size(); j++) {
    if (!inlineEmitNames.contains(tree.Funcs[j].Name)) continue;
    if (auto t = buildInlineTemplate(tree, tree.Funcs[j])) {
      templates.emplace(imports + static_cast<uint32_t>(j), std::move(*t));
    }
  }
  if (templates.empty()) return;
  for (size_t j = 0; j < tree.Funcs.size(); j++) {
    spliceInlineCalls(tree, tree.Funcs[j], templates, imports + static_cast<uint32_t>(j));
  }
}

void substituteConstLocals(Func& f) {
  size_t span = localSpan(f);
  if (span == 0) return;
  std::vector<uint32_t> reads(span, 0), writes(span, 0);
  std::vector<size_t> writeAt(span, 0), firstGet(span, SIZE_MAX);
  for (size_t k = 0; k < f.Body.size(); k++) {
    const Instr& i = f.Body[k];
    if (!isLocalOp(i.Op)) continue;
    if (i.Op != Op::LocalSet) reads[i.Idx]++;
    if (i.Op != Op::LocalGet) {
      writes[i.Idx]++;
      writeAt[i.Idx] = k;
    }
    if (i.Op == Op::LocalGet && firstGet[i.Idx] == SIZE_MAX) firstGet[i.Idx] = k;
  }
  std::vector<bool> removed(f.Body.size(), false);
  bool changed = false;
  for (size_t x = 0; x < span; x++) {
    if (reads[x] != 1 || writes[x] != 1) continue;
    size_t at = writeAt[x], use = firstGet[x];
    if (f.Body[at].Op != Op::LocalSet || at == 0 || !isConstOp(f.Body[at - 1].Op)) continue;
    if (use == SIZE_MAX || use <= at) continue;
    // The set reaches the read only along straight code: a set inside an
    // `if`, or a read past a loop's back edge, may see another value.
    bool straight = true;
    for (size_t k = at + 1; straight && k < use; k++) straight = !isControlOp(f.Body[k].Op);
    if (!straight) continue;
    f.Body[use] = f.Body[at - 1];
    removed[at - 1] = removed[at] = true;
    changed = true;
  }
  if (!changed) return;
  size_t kept = 0;
  for (size_t k = 0; k < f.Body.size(); k++) {
    if (!removed[k]) f.Body[kept++] = f.Body[k];
  }
  f.Body.resize(kept);
}

// The passes below rewrite a body in place: what they keep moves down over
// what they drop, so a body of millions of instructions is never copied.
void fusePeephole(Func& f) {
  std::vector<Instr>& body = f.Body;
  size_t kept = 0;
  for (size_t k = 0; k < body.size(); k++) {
    const Instr i = body[k];
    if (k + 1 < body.size()) {
      const Instr& next = body[k + 1];
      if (i.Op == Op::LocalSet && next.Op == Op::LocalGet && next.Idx == i.Idx) {
        body[kept++] = localOp(Op::LocalTee, i.Idx);
        k++;
        continue;
      }
      if (i.Op == Op::I32Const && i.I32 == 0 && next.Op == Op::I32Add) {
        k++;
        continue;
      }
    }
    body[kept++] = i;
  }
  body.resize(kept);
}

void pruneUnusedLocals(Func& f, size_t params) {
  size_t m = f.Locals.size();
  if (m == 0) return;
  size_t total = params + m;
  std::vector<bool> used(total, false);
  for (const Instr& i : f.Body) {
    if (isLocalOp(i.Op) && i.Idx < total) used[i.Idx] = true;
  }
  std::vector<uint32_t> renumber(total);
  std::vector<ValType> locals;
  for (size_t k = 0; k < total; k++) {
    if (k < params) {
      renumber[k] = static_cast<uint32_t>(k);
    } else if (used[k]) {
      renumber[k] = static_cast<uint32_t>(params + locals.size());
      locals.push_back(f.Locals[k - params]);
    }
  }
  if (locals.size() == m) return;
  for (Instr& i : f.Body) {
    if (isLocalOp(i.Op) && i.Idx < total) i.Idx = renumber[i.Idx];
  }
  if (!f.LocalNames.empty()) {
    std::vector<std::string> names(params + locals.size());
    for (size_t k = 0; k < total && k < f.LocalNames.size(); k++) {
      if (k < params || used[k]) names[renumber[k]] = std::move(f.LocalNames[k]);
    }
    f.LocalNames = std::move(names);
  }
  f.Locals = std::move(locals);
}

void peepholeLocals(Tree& tree) {
  for (Func& f : tree.Funcs) {
    substituteConstLocals(f);
    fusePeephole(f);
    // A store nobody reads: the value is dropped, or left where a tee
    // would have left it.
    std::vector<bool> read(localSpan(f), false);
    for (const Instr& i : f.Body) {
      if (i.Op == Op::LocalGet) read[i.Idx] = true;
    }
    size_t kept = 0;
    for (size_t k = 0; k < f.Body.size(); k++) {
      Instr i = f.Body[k];
      if (i.Op == Op::LocalSet && !read[i.Idx]) {
        Instr drop;
        drop.Op = Op::Drop;
        drop.Comment = i.Comment;
        f.Body[kept++] = drop;
        continue;
      }
      if (i.Op == Op::LocalTee && !read[i.Idx]) continue;
      f.Body[kept++] = i;
    }
    f.Body.resize(kept);
    pruneUnusedLocals(f, paramCount(tree, f));
  }
}

namespace {

// The functions reachable from the exports and the table, by index; empty
// when nothing is exported or in the table, which keeps every function.
std::vector<bool> liveFuncs(const Tree& tree) {
  size_t imports = tree.Imports.size();
  size_t total = imports + tree.Funcs.size();
  std::vector<bool> live(total, false);
  std::vector<uint32_t> work;
  auto mark = [&](uint32_t f) {
    if (f < total && !live[f]) {
      live[f] = true;
      work.push_back(f);
    }
  };
  for (const Export& e : tree.Exports) {
    if (e.Kind == ExportKind::Func) mark(e.Idx);
  }
  for (uint32_t f : tree.FuncTable) mark(f);
  if (work.empty()) return {};
  while (!work.empty()) {
    uint32_t f = work.back();
    work.pop_back();
    if (f < imports) continue;
    for (const Instr& i : tree.Funcs[f - imports].Body) {
      if (i.Op == Op::Call) mark(i.Idx);
    }
  }
  return live;
}

}  // namespace

void dropDeadFailures(Tree& tree) {
  std::vector<bool> live = liveFuncs(tree);
  if (live.empty()) return;
  size_t imports = tree.Imports.size();
  for (size_t j = 0; j < tree.Funcs.size(); j++) {
    if (!live[imports + j]) tree.Funcs[j].BodyError.clear();
  }
}

void treeShake(Tree& tree, absl::flat_hash_map<std::string, uint32_t>* funcIndex) {
  size_t imports = tree.Imports.size();
  size_t total = imports + tree.Funcs.size();
  std::vector<bool> live = liveFuncs(tree);
  if (live.empty()) return;
  std::vector<uint32_t> renumber(total, UINT32_MAX);
  uint32_t next = 0;
  for (size_t f = 0; f < total; f++) {
    if (live[f]) renumber[f] = next++;
  }
  if (next == total) return;
  auto renumbered = [&](uint32_t f) {
    if (f >= total || renumber[f] == UINT32_MAX) {
      support::Fatal("wasm", fmt::format("tree shaking: function {} of {} is called but not live", f, total));
    }
    return renumber[f];
  };
  std::vector<Import> keptImports;
  for (size_t f = 0; f < imports; f++) {
    if (live[f]) keptImports.push_back(std::move(tree.Imports[f]));
  }
  std::vector<Func> kept;
  for (size_t j = 0; j < tree.Funcs.size(); j++) {
    if (live[imports + j]) kept.push_back(std::move(tree.Funcs[j]));
  }
  tree.Imports = std::move(keptImports);
  tree.Funcs = std::move(kept);
  for (Func& f : tree.Funcs) {
    for (Instr& i : f.Body) {
      if (i.Op == Op::Call) i.Idx = renumbered(i.Idx);
    }
  }
  for (Export& e : tree.Exports) {
    if (e.Kind == ExportKind::Func) e.Idx = renumbered(e.Idx);
  }
  for (uint32_t& f : tree.FuncTable) f = renumbered(f);
  if (funcIndex != nullptr) {
    absl::erase_if(*funcIndex, [&](const auto& entry) {
      return entry.second >= total || renumber[entry.second] == UINT32_MAX;
    });
    for (auto& [name, index] : *funcIndex) index = renumber[index];
  }
}

void dedupeTypes(Tree& tree) {
  size_t n = tree.Types.size();
  std::vector<bool> used(n, false);
  auto use = [&](uint32_t t) {
    if (t < n) used[t] = true;
  };
  for (const Func& f : tree.Funcs) {
    use(f.TypeIdx);
    for (const Instr& i : f.Body) {
      if (i.Op == Op::CallIndirect) use(i.Idx);
    }
  }
  for (const Import& imp : tree.Imports) use(imp.TypeIdx);
  // Signatures are told apart by their full lists, so any number of
  // parameters or results keys correctly.
  auto key = [](const FuncType& t) {
    std::string k;
    AppendULEB128(k, static_cast<uint32_t>(t.Params.size()));
    for (ValType v : t.Params) k += static_cast<char>(v);
    AppendULEB128(k, static_cast<uint32_t>(t.Results.size()));
    for (ValType v : t.Results) k += static_cast<char>(v);
    return k;
  };
  absl::flat_hash_map<std::string, uint32_t> seen;
  std::vector<FuncType> types;
  std::vector<uint32_t> remap(n, UINT32_MAX);
  for (size_t t = 0; t < n; t++) {
    if (!used[t]) continue;
    auto [it, added] = seen.try_emplace(key(tree.Types[t]), static_cast<uint32_t>(types.size()));
    if (added) types.push_back(tree.Types[t]);
    remap[t] = it->second;
  }
  if (types.size() == n) return;
  auto mapped = [&](uint32_t t) {
    if (t >= n) support::Fatal("wasm", fmt::format("type index {} of {}", t, n));
    return remap[t];
  };
  for (Func& f : tree.Funcs) {
    f.TypeIdx = mapped(f.TypeIdx);
    for (Instr& i : f.Body) {
      if (i.Op == Op::CallIndirect) i.Idx = mapped(i.Idx);
    }
  }
  for (Import& imp : tree.Imports) imp.TypeIdx = mapped(imp.TypeIdx);
  tree.Types = std::move(types);
}

}  // namespace ryn::generator::wasm
