// Register placement: which slots of a function live in a general register,
// over their live spans, instead of a stack home.
#include "generator/x64/homes.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

#include "generator/x64/abi.h"
#include "transform/lir/each_node.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;
using lir::NodeKind;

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
  // Deferred code runs at the returns and a recovery resumes after a
  // panic: values flow where the statement order does not show.
  bool hasDefer = false;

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
    } else if (node->As<lir::Intrinsic>() != nullptr || node->As<lir::Panic>() != nullptr) {
      hasCall = true;
    } else if (node->As<lir::DeferRegister>() != nullptr || node->As<lir::Recover>() != nullptr ||
               node->As<lir::DeferRunAll>() != nullptr) {
      hasCall = true;
      hasDefer = true;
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

// The stretch of the function over which each slot may hold a value, in
// the positions of the region tree's roots in selection order (a root's
// position, then its child regions'): from its first to its last mention,
// widened over every loop whose back edge may carry it. Two slots whose
// stretches do not meet may share a register. A root is one position, so
// every two slots one statement names meet, whatever the statement's
// inner order. Loops are the only backward edges; a slot mentioned inside
// a loop only is carried across the back edge unless its first mention is
// a binding that does not read it, in a sequence that holds every mention
// (each pass binds it before any use).
class LiveSpans {
 public:
  struct Span {
    int64_t Lo = 0, Hi = 0;
  };

  LiveSpans(const lir::Fn& fn, const MetaIR& meta) : n_(fn.Slots.size()), spans_(n_, Span{kNone, -1}), first_(n_, First{}) {
    for (lir::SlotID p : fn.Params) mention(p, 0, nullptr, -1);
    pos_ = 1;
    walkRegion(meta, meta.Body, -1);
    // The opening test of a function may be selected again at each call of
    // the function itself (its early exit): what it names lives throughout.
    if (!meta.Body.Roots.empty()) {
      auto it = meta.Insts.find(meta.Body.Roots.front());
      if (it != meta.Insts.end() && it->second.Node->Kind == NodeKind::If) {
        eachDirect(it->second.Node, [&](lir::SlotID s) {
          if (inRange(s)) spans_[static_cast<size_t>(s)] = {0, kAll};
        });
      }
    }
    for (size_t s = 0; s < n_; s++) widen(s);
  }

  // A slot never mentioned has no span (Lo > Hi).
  const Span& Of(size_t s) const { return spans_[s]; }

  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kAll = std::numeric_limits<int64_t>::max() - 1;

 private:
  struct First {
    bool bindsFresh = false;  // the first mention is a Let of the slot that does not read it
    int64_t region = -1;      // the sequence that Let lies in
  };
  struct Loop {
    int64_t lo, hi, parent;
  };
  struct Seq {
    int64_t lo, hi;
  };

  bool inRange(lir::SlotID s) const { return s >= 0 && static_cast<size_t>(s) < n_; }

  // The slots a root names itself: a compound root only its condition or
  // subject, the rest in its child regions.
  template <typename F>
  static void eachDirect(const lir::Node* node, F&& f) {
    const lir::Node* part = node;
    switch (node->Kind) {
      case NodeKind::If: part = node->As<lir::If>()->Cond; break;
      case NodeKind::Switch: part = node->As<lir::Switch>()->Subject; break;
      case NodeKind::Block:
      case NodeKind::Loop: part = nullptr; break;
      default: break;
    }
    if (part == nullptr) return;
    lir::EachNode(const_cast<lir::Node*>(part), [&](lir::Node* n) {
      if (auto* g = n->As<lir::Get>()) {
        f(g->Slot);
      } else if (auto* v = n->As<lir::Set>()) {
        f(v->Slot);
      } else if (auto* l = n->As<lir::Let>()) {
        f(l->Slot);
      }
    });
  }

  void mention(lir::SlotID s, int64_t at, const lir::Node* root, int64_t region) {
    if (!inRange(s)) return;
    Span& span = spans_[static_cast<size_t>(s)];
    if (span.Lo == kNone) {
      span.Lo = at;
      First& f = first_[static_cast<size_t>(s)];
      f.region = region;
      if (root != nullptr) {
        if (auto* l = root->As<lir::Let>(); l != nullptr && l->Slot == s) {
          bool reads = false;
          if (l->Init != nullptr) {
            lir::EachNode(const_cast<lir::Node*>(l->Init), [&](lir::Node* n) {
              if (auto* g = n->As<lir::Get>(); g != nullptr && g->Slot == s) reads = true;
            });
          }
          f.bindsFresh = !reads;
        }
      }
    }
    span.Hi = std::max(span.Hi, at);
  }

  void walkRegion(const MetaIR& meta, const Region& region, int64_t loop) {
    auto seq = static_cast<int64_t>(seqs_.size());
    seqs_.push_back({pos_, pos_});
    for (InstID id : region.Roots) {
      auto it = meta.Insts.find(id);
      if (it == meta.Insts.end()) continue;
      const MetaInst& root = it->second;
      int64_t at = pos_++;
      loopAt_.push_back(loop);
      eachDirect(root.Node, [&](lir::SlotID s) { mention(s, at, root.Node, seq); });
      int64_t inner = loop;
      if (root.Node->Kind == NodeKind::Loop) {
        inner = static_cast<int64_t>(loops_.size());
        loops_.push_back({at, at, loop});
        loopAt_.back() = inner;
      }
      for (const Region& child : root.ChildRegions) walkRegion(meta, child, inner);
      if (inner != loop) loops_[static_cast<size_t>(inner)].hi = pos_ - 1;
    }
    seqs_[static_cast<size_t>(seq)].hi = pos_ - 1;
  }

  // The innermost loop holding position `at`, or -1.
  int64_t loopAt(int64_t at) const {
    return at >= 1 && at - 1 < static_cast<int64_t>(loopAt_.size()) ? loopAt_[static_cast<size_t>(at - 1)] : -1;
  }

  void widen(size_t s) {
    Span& span = spans_[s];
    if (span.Lo > span.Hi || span.Hi >= kAll) return;
    const First& f = first_[s];
    bool fresh = f.bindsFresh && f.region >= 0 && seqs_[static_cast<size_t>(f.region)].lo <= span.Lo &&
                 span.Hi <= seqs_[static_cast<size_t>(f.region)].hi;
    for (bool changed = true; changed;) {
      changed = false;
      // A loop that holds one end and not the other: the span covers it.
      for (int64_t l = loopAt(span.Lo); l >= 0; l = loops_[static_cast<size_t>(l)].parent) {
        const Loop& loop = loops_[static_cast<size_t>(l)];
        if (span.Hi > loop.hi && span.Lo > loop.lo) {
          span.Lo = loop.lo;
          fresh = false;
          changed = true;
        }
      }
      for (int64_t l = loopAt(span.Hi); l >= 0; l = loops_[static_cast<size_t>(l)].parent) {
        const Loop& loop = loops_[static_cast<size_t>(l)];
        if (span.Lo < loop.lo && span.Hi < loop.hi) {
          span.Hi = loop.hi;
          fresh = false;
          changed = true;
        }
      }
      // Inside a loop and not bound afresh on each pass: the span covers
      // the loop, and then every loop around it.
      if (!fresh) {
        int64_t l = loopAt(span.Lo);
        if (l >= 0) {
          const Loop& loop = loops_[static_cast<size_t>(l)];
          if (loop.lo <= span.Lo && span.Hi <= loop.hi && (span.Lo != loop.lo || span.Hi != loop.hi)) {
            span = {loop.lo, loop.hi};
            changed = true;
          } else if (span.Lo == loop.lo && span.Hi == loop.hi && loop.parent >= 0) {
            const Loop& outer = loops_[static_cast<size_t>(loop.parent)];
            span = {outer.lo, outer.hi};
            changed = true;
          }
        }
      }
    }
  }

  size_t n_;
  std::vector<Span> spans_;
  std::vector<First> first_;
  std::vector<Loop> loops_;
  std::vector<Seq> seqs_;
  std::vector<int64_t> loopAt_;  // by position - 1
  int64_t pos_ = 0;
};

// The registers each hold the spans of the slots placed in them.
class RegisterSpans {
 public:
  bool Free(GPReg r, LiveSpans::Span span) const {
    const auto& taken = taken_[r & 15];
    auto next = taken.lower_bound(span.Lo);
    if (next != taken.end() && next->first <= span.Hi) return false;
    if (next != taken.begin() && std::prev(next)->second >= span.Lo) return false;
    return true;
  }
  void Take(GPReg r, LiveSpans::Span span) { taken_[r & 15][span.Lo] = span.Hi; }

 private:
  std::map<int64_t, int64_t> taken_[16];  // by register: start to end of each span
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
  // Slots whose live spans do not meet share a register; with deferred
  // code or a recovery, or a vector loop's pre-loop, which evaluates the
  // loop's values before the loop, every slot lives throughout.
  const bool share = !facts.hasDefer && !scratchTaken;
  std::optional<LiveSpans> spans;
  if (share) spans.emplace(fn, meta);
  auto spanOf = [&](size_t s) -> LiveSpans::Span {
    if (!share) return {0, LiveSpans::kAll};
    LiveSpans::Span span = spans->Of(s);
    return span.Lo > span.Hi ? LiveSpans::Span{0, LiveSpans::kAll} : span;
  };
  RegisterSpans taken;
  auto place = [&](size_t s, const GPReg* regs, size_t count) {
    LiveSpans::Span span = spanOf(s);
    for (size_t i = 0; i < count; i++) {
      if (!taken.Free(regs[i], span)) continue;
      taken.Take(regs[i], span);
      homes[s] = regs[i];
      decided[s] = true;
      return true;
    }
    return false;
  };
  auto takeSaved = [&](size_t s) { return place(s, kCalleeSaved, std::size(kCalleeSaved)); };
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
    } else if (!facts.used[s]) {
      onStack(s);
    }
  }
  // Live across a call: callee-saved registers, parameters first.
  for (size_t s = 0; s < n; s++) {
    if (!decided[s] && facts.liveAcrossCall[s] && param[s]) takeSaved(s);
  }
  // The rest by heat: scratch registers only in a function that calls
  // nothing and only those no parameter arrives in.
  std::vector<GPReg> regs;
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
      if (!incoming) regs.push_back(r);
    }
  }
  regs.insert(regs.end(), std::begin(kCalleeSaved), std::end(kCalleeSaved));
  for (lir::SlotID id : byHeat) {
    auto s = static_cast<size_t>(id);
    if (s >= n || decided[s]) continue;
    bool placed = facts.liveAcrossCall[s] ? takeSaved(s) : place(s, regs.data(), regs.size());
    if (!placed) onStack(s);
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
