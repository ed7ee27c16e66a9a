#include "generator/native/plan.h"

#include <algorithm>
#include <deque>

#include "absl/container/flat_hash_map.h"

#include "generator/native/image.h"
#include "generator/native/wasi.h"
#include "transform/lir/each_node.h"
#include "transform/lir/module.h"

namespace ryn::generator::native {

namespace lir = transform::lir;
namespace intern = transform::intern;

namespace {

// The function an adapter calls: the function of its name, or else the one
// whose body bears it (a function literal's emitted name need not be its
// body's). None for a function literal bound to a name, which is used
// through its own code.
// The module's functions and globals by name, the first of a name winning
// as in the module's own look-up.
struct Names {
  explicit Names(const lir::Module& program) {
    for (const lir::Function& f : program.Functions) {
      functions.try_emplace(f.Name, &f);
      if (f.Body != nullptr) bodies.try_emplace(f.Body->Name, &f);
    }
    for (const lir::Global& g : program.Globals) globals.try_emplace(g.Name, &g);
  }
  template <typename T>
  static const T* get(const absl::flat_hash_map<std::string, const T*>& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
  }
  const lir::Function* function(const std::string& name) const { return get(functions, name); }
  const lir::Global* global(const std::string& name) const { return get(globals, name); }
  // The function an adapter calls: the function of its name, or else the
  // one whose body bears it (a function literal's emitted name need not be
  // its body's). None for a function literal bound to a name, which is used
  // through its own code.
  const lir::Function* wrappedBy(const lir::Function& adapter) const {
    if (const lir::Function* f = function(adapter.Wraps); f != nullptr && f->Body != nullptr) return f;
    return get(bodies, adapter.Wraps);
  }

  absl::flat_hash_map<std::string, const lir::Function*> functions, bodies;
  absl::flat_hash_map<std::string, const lir::Global*> globals;
};

}  // namespace

Plan MakePlan(const lir::Module& program) {
  Plan plan;
  const lir::Function* main = program.Pool == nullptr ? nullptr : program.Find("main");
  if (main == nullptr || main->Body == nullptr) {
    plan.Failures.push_back(NoMain());
    return plan;
  }
  plan.Panics = program.UsesPanics;
  plan.Frames = program.UsesFrames;
  plan.WasiFdWrite = WasiImport(program, kWasiFdWrite);
  plan.Failures = StaticSizeFailures(program);

  const Names names(program);
  absl::flat_hash_set<std::string> seen;
  std::deque<std::string> queue;
  auto enqueue = [&](const std::string& name) {
    if (seen.insert(name).second) queue.push_back(name);
  };
  enqueue("main");
  // C code calls the bodies it links against by name.
  for (const std::string& name : program.CExports) enqueue(name);
  // The entry's error report calls the @errmsg methods of main's error type.
  std::vector<intern::Index> errors{program.ErrorType};
  if (auto* u = program.ErrorType == 0 ? nullptr : program.Pool->GetIf<intern::UnionType>(program.ErrorType)) {
    auto members = program.Pool->SeqGet(u->Members);
    errors.assign(members.begin(), members.end());
  }
  for (intern::Index e : errors) {
    auto it = program.ErrorReports.find(e);
    if (it != program.ErrorReports.end() && !it->second.ErrMsg.empty()) enqueue(it->second.ErrMsg);
  }
  auto global = [&](const std::string& name) {
    // An image that takes another global's address keeps that one too.
    for (const lir::Global* g = names.global(name); g != nullptr;) {
      if (!plan.Globals.insert(g->Name).second) break;
      if (!g->CodeSymbol.empty()) enqueue(g->CodeSymbol);
      for (const std::string& s : g->Methods) enqueue(s);
      for (const std::string& s : g->Targets) enqueue(s);
      g = g->AddrOf.empty() ? nullptr : names.global(g->AddrOf);
    }
  };
  std::vector<std::pair<const lir::Function*, const lir::Function*>> reached;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    const lir::Function* f = names.function(name);
    if (f == nullptr) continue;
    if (f->Kind == lir::FunctionKind::Adapter && f->Body == nullptr) {
      // Built by the back end around the function it calls.
      const lir::Function* target = names.wrappedBy(*f);
      if (target == nullptr) {
        plan.Failures.push_back({f->Name, f->File, f->Span, "wrapped fn " + f->Wraps + " has no lowered body"});
        continue;
      }
      reached.emplace_back(f, target);
      enqueue(target->Name);
      continue;
    }
    if (f->Body == nullptr || f->Body->Body == nullptr) continue;
    reached.emplace_back(f, nullptr);
    lir::Walk(f->Body->Body, [&](lir::Node* n) {
      if (auto* c = n->As<lir::Call>()) {
        enqueue(c->Target);
      } else if (auto* m = n->As<lir::MakeClosure>()) {
        enqueue(m->Code);
      } else if (auto* w = n->As<lir::WitnessRef>()) {
        for (const std::string& s : w->Methods) enqueue(s);
        for (const std::string& s : w->SlotTargets) enqueue(s);
      } else if (auto* gg = n->As<lir::GlobalGet>()) {
        global(gg->Name);
      } else if (auto* gs = n->As<lir::GlobalSet>()) {
        global(gs->Name);
      }
    });
  }
  std::sort(reached.begin(), reached.end(), [](const auto& a, const auto& b) { return a.first->Name < b.first->Name; });
  for (const auto& [f, target] : reached) {
    plan.Functions.push_back(f);
    plan.Wrapped.push_back(target);
  }
  SortFailures(plan.Failures);
  return plan;
}

void SortFailures(std::vector<Failure>& failures) {
  std::stable_sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) {
    bool placedA = a.File >= 0, placedB = b.File >= 0;
    if (placedA != placedB) return placedA;
    if (!placedA) return false;
    if (a.File != b.File) return a.File < b.File;
    return int64_t{a.Span.Start} < int64_t{b.Span.Start};
  });
}

size_t SelectionStack(const lir::Module& program) {
  // The depth of every tree, by an explicit stack of nodes and their levels.
  size_t deepest = 0;
  std::vector<std::pair<lir::Node*, size_t>> pending;
  for (const lir::Function& f : program.Functions) {
    if (f.Body == nullptr || f.Body->Body == nullptr) continue;
    pending.emplace_back(f.Body->Body, 1);
    while (!pending.empty()) {
      auto [node, level] = pending.back();
      pending.pop_back();
      deepest = std::max(deepest, level);
      auto push = [&pending, level](lir::Node* child) { pending.emplace_back(child, level + 1); };
      lir::each_node::eachChild(node, push);
    }
  }
  return deepest <= kShallowTree ? 0 : deepest * kStackPerLevel;
}

}  // namespace ryn::generator::native
