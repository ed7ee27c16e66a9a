// Register placement: which slots of a function live in a general register
// for the whole function instead of a stack home.
#include "generator/x64/homes.h"

#include <algorithm>
#include <optional>

#include "generator/x64/abi.h"
#include "transform/lir/each_node.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;

constexpr GPReg kCalleeSaved[] = {RBX, R12, R13, R14, R15};
constexpr GPReg kScratch[] = {R8, R9};

// The facts placement needs, from one walk of the body in statement order.
class SlotWalk {
 public:
  SlotWalk(const intern::Pool& pool, const lir::Fn& fn)
      : pool_(pool), fn_(fn), n_(fn.Slots.size()) {}

  void Run() {
    addrTaken.assign(n_, false);
    liveAcrossCall.assign(n_, false);
    used.assign(n_, false);
    defined_.assign(n_, false);
    for (lir::SlotID p : fn_.Params) {
      if (p >= 0 && static_cast<size_t>(p) < n_) defined_[static_cast<size_t>(p)] = true;
    }
    if (fn_.Body != nullptr) walk(fn_.Body);
    for (size_t s = 0; s < n_; s++) liveAcrossCall[s] = liveAcrossCall[s] && used[s];
  }

  std::vector<bool> addrTaken, liveAcrossCall, used;
  bool hasCall = false;

 private:
  bool inRange(lir::SlotID s) const { return s >= 0 && static_cast<size_t>(s) < n_; }

  // The slot at the base of a Get or a chain of FieldGets; -1 for none.
  static lir::SlotID baseSlot(const lir::Node* node) {
    while (node != nullptr) {
      if (auto* f = node->As<lir::FieldGet>()) {
        node = f->Subject;
      } else if (auto* g = node->As<lir::Get>()) {
        return g->Slot;
      } else {
        return -1;
      }
    }
    return -1;
  }
  bool isPointer(intern::Index t) const {
    return t != 0 && (pool_.GetIf<intern::PointerType>(t) != nullptr || pool_.GetIf<intern::CPointerType>(t) != nullptr);
  }
  bool isMemory(intern::Index t) const { return t != 0 && Classify(&pool_, t).Travel == TravelClass::TravelMemory; }

  void forceAddr(const lir::Node* node) {
    lir::SlotID s = baseSlot(node);
    if (inRange(s)) addrTaken[static_cast<size_t>(s)] = true;
  }
  // A place that is read or written in part: the slot must be in memory,
  // unless it holds a pointer (the part is behind it) or the address of
  // its value already.
  void forcePlace(const lir::Node* node) {
    lir::SlotID s = baseSlot(node);
    if (!inRange(s)) return;
    intern::Index t = fn_.Slots[static_cast<size_t>(s)].Type;
    if (isPointer(t) || isMemory(t)) return;
    addrTaken[static_cast<size_t>(s)] = true;
  }
  void call() {
    hasCall = true;
    for (size_t s = 0; s < n_; s++) {
      if (defined_[s]) liveAcrossCall[s] = true;
    }
  }

  void walk(lir::Node* node) {
    if (node == nullptr) return;
    auto visit = [&](lir::Node* child) { walk(child); };
    lir::each_node::eachChild(node, visit);
    if (auto* l = node->As<lir::Let>()) {
      if (inRange(l->Slot)) defined_[static_cast<size_t>(l->Slot)] = true;
    } else if (auto* s = node->As<lir::Set>()) {
      if (inRange(s->Slot)) defined_[static_cast<size_t>(s->Slot)] = true;
    } else if (auto* g = node->As<lir::Get>()) {
      if (inRange(g->Slot)) used[static_cast<size_t>(g->Slot)] = true;
    } else if (node->As<lir::Call>() != nullptr || node->As<lir::CallIndirect>() != nullptr) {
      call();
    } else if (node->As<lir::Intrinsic>() != nullptr || node->As<lir::Panic>() != nullptr ||
               node->As<lir::DeferRegister>() != nullptr || node->As<lir::Recover>() != nullptr ||
               node->As<lir::DeferRunAll>() != nullptr) {
      hasCall = true;
    } else if (auto* a = node->As<lir::AddrOf>()) {
      lir::SlotID s = a->Place->As<lir::Get>() != nullptr ? baseSlot(a->Place) : -1;
      if (!(inRange(s) && isMemory(fn_.Slots[static_cast<size_t>(s)].Type))) forceAddr(a->Place);
    } else if (auto* f = node->As<lir::FieldGet>()) {
      forcePlace(f->Subject);
    } else if (auto* f = node->As<lir::FieldSet>()) {
      forcePlace(f->Subject);
    } else if (auto* v = node->As<lir::VariantTag>()) {
      forcePlace(v->Subject);
    } else if (auto* v = node->As<lir::VariantPayload>()) {
      forcePlace(v->Subject);
    } else if (auto* u = node->As<lir::UnionTag>()) {
      forcePlace(u->Subject);
    } else if (auto* u = node->As<lir::UnionPayload>()) {
      forcePlace(u->Subject);
    } else if (auto* m = node->As<lir::MakeStruct>()) {
      // An interface value's first field is its data word, taken by address;
      // boxing it calls the allocator.
      if (m->Type() != 0 && pool_.GetIf<intern::InterfaceType>(m->Type()) != nullptr) {
        hasCall = true;
        if (!m->Fields.empty()) forcePlace(m->Fields[0]);
      }
    }
  }

  const intern::Pool& pool_;
  const lir::Fn& fn_;
  size_t n_;
  std::vector<bool> defined_;
};

}  // namespace

std::vector<int> PlanHomes(const intern::Pool& pool, const lir::Fn& fn, const MetaIR& meta,
                              const std::function<bool(intern::Index)>& eligible, bool scratchTaken,
                              std::vector<lir::SlotID>* stackOrder) {
  const size_t n = fn.Slots.size();
  std::vector<int> homes(n, -1);
  std::vector<lir::SlotID> stack;
  if (n == 0) return homes;
  SlotWalk facts(pool, fn);
  facts.Run();
  std::optional<LocalityFacts> own;
  if (!meta.Locality) own = AnalyzeLocality(&pool, meta);
  const LocalityFacts& locality = meta.Locality ? *meta.Locality : *own;
  const std::vector<lir::SlotID>& order = locality.PlaceOrder;
  // Registers go to the slots used most, loops weighing more than what
  // runs once: the placement order groups slots for the stack's locality,
  // so a hot slot may come behind a group of cold ones there.
  auto heat = [&](size_t s) { return s < locality.Freq.size() ? locality.Freq[s] : 0; };
  std::vector<lir::SlotID> byHeat = order;
  std::stable_sort(byHeat.begin(), byHeat.end(), [&](lir::SlotID a, lir::SlotID b) {
    return heat(static_cast<size_t>(a)) > heat(static_cast<size_t>(b));
  });
  std::vector<bool> param(n, false), decided(n, false);
  for (lir::SlotID p : fn.Params) {
    if (p >= 0 && static_cast<size_t>(p) < n) param[static_cast<size_t>(p)] = true;
  }
  auto onStack = [&](size_t s) {
    decided[s] = true;
    stack.push_back(static_cast<lir::SlotID>(s));
  };
  size_t nextSaved = 0;
  auto takeSaved = [&](size_t s) {
    if (nextSaved >= std::size(kCalleeSaved)) return false;
    homes[s] = kCalleeSaved[nextSaved++];
    decided[s] = true;
    return true;
  };
  // Slots without a value need no storage; slots that must stay in memory,
  // or whose type no register holds, take stack homes.
  for (lir::SlotID id : order) {
    auto s = static_cast<size_t>(id);
    if (s >= n || decided[s]) continue;
    intern::Index t = fn.Slots[s].Type;
    if (t == 0 || intern::IsNoValue(pool, t)) {
      decided[s] = true;
    } else if (facts.addrTaken[s] || !eligible(t)) {
      onStack(s);
    }
  }
  // Live across a call: callee-saved registers, parameters first.
  for (size_t s = 0; s < n; s++) {
    if (!decided[s] && facts.liveAcrossCall[s] && param[s]) takeSaved(s);
  }
  for (lir::SlotID id : byHeat) {
    auto s = static_cast<size_t>(id);
    if (s < n && !decided[s] && facts.liveAcrossCall[s] && !takeSaved(s)) onStack(s);
  }
  for (size_t s = 0; s < n; s++) {
    if (!decided[s] && facts.liveAcrossCall[s] && !takeSaved(s)) onStack(s);
  }
  // The rest in placement order: scratch registers only in a function that
  // calls nothing and only those no parameter arrives in.
  std::vector<GPReg> scratch;
  if (!facts.hasCall && !scratchTaken) {
    std::vector<intern::Index> types;
    for (lir::SlotID p : fn.Params) {
      types.push_back(p >= 0 && static_cast<size_t>(p) < n ? fn.Slots[static_cast<size_t>(p)].Type : 0);
    }
    MarshalPlan plan = PlanMarshal(&pool, types, fn.Result);
    for (GPReg r : kScratch) {
      bool incoming = false;
      for (const std::vector<ArgPiece>& pieces : plan.Params) {
        for (const ArgPiece& p : pieces) incoming = incoming || (!p.Stack && p.Reg == (r == R8 ? "r8" : "r9"));
      }
      if (!incoming) scratch.push_back(r);
    }
  }
  size_t nextScratch = 0;
  for (lir::SlotID id : byHeat) {
    auto s = static_cast<size_t>(id);
    if (s >= n || decided[s]) continue;
    if (!facts.used[s]) {
      onStack(s);
    } else if (nextScratch < scratch.size()) {
      homes[s] = scratch[nextScratch++];
      decided[s] = true;
    } else if (!takeSaved(s)) {
      onStack(s);
    }
  }
  // A slot the placement order missed keeps a stack home.
  for (size_t s = 0; s < n; s++) {
    if (!decided[s]) onStack(s);
  }
  if (stackOrder != nullptr) *stackOrder = std::move(stack);
  return homes;
}

std::vector<GPReg> CollectCSRRegs(const std::vector<int>& homes) {
  std::vector<GPReg> out;
  for (GPReg r : kCalleeSaved) {
    for (int h : homes) {
      if (h == r) {
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

}  // namespace ryn::generator::x64
