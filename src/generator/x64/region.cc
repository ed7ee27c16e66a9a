#include "generator/x64/region.h"

#include <algorithm>
#include <span>

#include "absl/container/flat_hash_set.h"
#include "generator/x64/abi.h"
#include "transform/lir/each_node.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
using lir::NodeKind;
using lir::SlotID;

void addRoot(MetaIR& meta, Region& region, const lir::Node* node);

// An unlabelled block gives its statements; anything else is one root.
void fillRegion(MetaIR& meta, Region& region, const lir::Node* node) {
  if (node == nullptr) return;
  if (auto* b = node->As<lir::Block>(); b != nullptr && b->Label == 0) {
    for (const lir::Node* s : b->Stmts) addRoot(meta, region, s);
    return;
  }
  addRoot(meta, region, node);
}

void addRoot(MetaIR& meta, Region& region, const lir::Node* node) {
  if (node == nullptr) return;
  InstID id = meta.Next++;
  meta.Insts.Open(id);
  region.Roots.push_back(id);
  MetaInst inst{id, node, MetaKindOf(node->Kind), {}};
  switch (node->Kind) {
    case NodeKind::If: {
      auto* n = node->As<lir::If>();
      inst.ChildRegions.emplace_back();
      fillRegion(meta, inst.ChildRegions.back(), n->Then);
      if (n->Else != nullptr) {
        inst.ChildRegions.emplace_back();
        fillRegion(meta, inst.ChildRegions.back(), n->Else);
      }
      break;
    }
    case NodeKind::Block:
      // Each statement is a root of its own, an unlabelled block included.
      inst.ChildRegions.emplace_back();
      for (const lir::Node* s : node->As<lir::Block>()->Stmts) addRoot(meta, inst.ChildRegions.back(), s);
      break;
    case NodeKind::Loop:
      inst.ChildRegions.emplace_back();
      fillRegion(meta, inst.ChildRegions.back(), node->As<lir::Loop>()->Body);
      break;
    case NodeKind::Switch: {
      auto* n = node->As<lir::Switch>();
      for (const lir::SwitchArm& arm : n->Arms) {
        inst.ChildRegions.emplace_back();
        fillRegion(meta, inst.ChildRegions.back(), arm.Body);
      }
      if (n->Default != nullptr) {
        inst.ChildRegions.emplace_back();
        fillRegion(meta, inst.ChildRegions.back(), n->Default);
      }
      break;
    }
    default:
      break;
  }
  meta.Insts.Fill(id, std::move(inst));
}

// Width of a slot in a placement group: its size rounded up to eight bytes
// when it travels in registers, else one word.
int64_t slotWidth(const transform::intern::Pool* pool, const lir::Fn& fn, size_t slot) {
  transform::intern::Index t = fn.Slots[slot].Type;
  if (pool == nullptr || t == 0) return 8;
  Classification c = Classify(pool, t);
  if (c.Travel == TravelClass::TravelMemory || c.Size == 0) return 8;
  return (static_cast<int64_t>(c.Size) + 7) / 8 * 8;
}

// The slot a node reads, writes or binds, or -1.
SlotID namedSlot(const lir::Node* n) {
  if (auto* g = n->As<lir::Get>()) return g->Slot;
  if (auto* v = n->As<lir::Set>()) return v->Slot;
  if (auto* l = n->As<lir::Let>()) return l->Slot;
  return -1;
}

// The slots of every root's subtree, children before parents: a compound
// root walks only its own operand (an If's condition, a Switch's subject)
// and takes the sets of the roots in its child regions, so no subtree is
// walked once per root above it. The facts read these as sets: frequencies
// and affinities add up alike in any order, and loop clusters are sorted.
// Every set is a stretch of one list, so a function's roots, each with a
// handful of slots, cost no allocation each.
class RootSlotSets {
 public:
  explicit RootSlotSets(const MetaIR& meta) : meta_(meta), sets_(static_cast<size_t>(meta.Next)) {}

  void Fill(const Region& region) {
    for (InstID id : region.Roots) {
      auto it = meta_.Insts.find(id);
      if (it == meta_.Insts.end()) continue;
      for (const Region& child : it->second.ChildRegions) Fill(child);
      compute(it->second);
    }
  }

  std::span<const SlotID> Of(InstID id) const {
    const Stretch& set = sets_[static_cast<size_t>(id)];
    return std::span<const SlotID>(slots_).subspan(set.Start, set.End - set.Start);
  }

 private:
  void compute(const MetaInst& root) {
    const size_t start = slots_.size();
    stamp_++;
    auto add = [&](SlotID s) {
      if (s < 0) return;
      auto at = static_cast<size_t>(s);
      if (at >= mark_.size()) mark_.resize(at + 1, 0);
      if (mark_[at] == stamp_) return;
      mark_[at] = stamp_;
      slots_.push_back(s);
    };
    auto visit = [&](lir::Node* n) { add(namedSlot(n)); };
    auto* node = const_cast<lir::Node*>(root.Node);
    switch (node->Kind) {
      case NodeKind::If: lir::EachNode(node->As<lir::If>()->Cond, visit); break;
      case NodeKind::Switch: lir::EachNode(node->As<lir::Switch>()->Subject, visit); break;
      case NodeKind::Block:
      case NodeKind::Loop: break;
      default: lir::EachNode(node, visit);
    }
    for (const Region& child : root.ChildRegions) {
      for (InstID id : child.Roots) {
        // By position: adding may move the list.
        const Stretch set = sets_[static_cast<size_t>(id)];
        for (size_t k = set.Start; k < set.End; k++) add(slots_[k]);
      }
    }
    sets_[static_cast<size_t>(root.ID)] = {start, slots_.size()};
  }

  struct Stretch {
    size_t Start = 0;
    size_t End = 0;
  };
  const MetaIR& meta_;
  std::vector<SlotID> slots_;  // every root's set, end to end
  std::vector<Stretch> sets_;  // by root id: its set's place in slots_
  std::vector<uint32_t> mark_;             // by slot: the stamp of the last root that met it
  uint32_t stamp_ = 0;
};

// How many of the slots after it in a root's list a slot is paired with.
constexpr size_t kPairWindow = 16;

void collectRegion(const MetaIR& meta, const RootSlotSets& sets, const Region& region, int64_t weight,
                   LocalityFacts& facts) {
  size_t n = facts.Freq.size();
  for (InstID id : region.Roots) {
    auto it = meta.Insts.find(id);
    if (it == meta.Insts.end()) continue;
    const MetaInst& root = it->second;
    std::span<const SlotID> slots = sets.Of(id);
    for (SlotID s : slots) {
      if (s >= 0 && static_cast<size_t>(s) < n) facts.Freq[static_cast<size_t>(s)] += weight;
    }
    // Each slot is paired with the few that follow it in the walk: a
    // group holds at most eight slots, and pairing every two slots of a
    // statement that names thousands (an array literal of locals, a loop
    // over a long body) would cost their square.
    for (size_t i = 0; i < slots.size(); i++) {
      for (size_t j = i + 1; j < slots.size() && j <= i + kPairWindow; j++) {
        facts.PairsCounted++;
        if (slots[i] == slots[j]) continue;
        facts.Affinity[slots[i]][slots[j]] += weight;
        facts.Affinity[slots[j]][slots[i]] += weight;
      }
    }
    int64_t inner = root.Node->Kind == NodeKind::Loop ? 4 * weight : weight;
    for (const Region& child : root.ChildRegions) collectRegion(meta, sets, child, inner, facts);
  }
}

void derivePlacement(const transform::intern::Pool* pool, const lir::Fn& fn, LocalityFacts& facts) {
  size_t n = facts.Freq.size();
  std::vector<SlotID> byFreq(n);
  for (size_t i = 0; i < n; i++) byFreq[i] = static_cast<SlotID>(i);
  std::stable_sort(byFreq.begin(), byFreq.end(), [&](SlotID a, SlotID b) {
    return facts.Freq[static_cast<size_t>(a)] > facts.Freq[static_cast<size_t>(b)];
  });
  std::vector<bool> placed(n, false);
  facts.PlaceOrder.reserve(n);
  // A slot's score is the sum of its affinities with the group's members,
  // so only slots in the members' affinity rows score above 0: the scores
  // are added up row by row as members join, and the candidates are the
  // slots those rows touched, not every slot of the function.
  std::vector<int64_t> score(n, 0);
  std::vector<SlotID> touched;
  auto join = [&](SlotID member) {
    placed[static_cast<size_t>(member)] = true;
    facts.PlaceOrder.push_back(member);
    auto row = facts.Affinity.find(member);
    if (row == facts.Affinity.end()) return;
    for (const auto& [k, a] : row->second) {
      if (k < 0 || static_cast<size_t>(k) >= n) continue;
      auto at = static_cast<size_t>(k);
      if (score[at] == 0) touched.push_back(k);
      score[at] += a;
    }
  };
  for (SlotID seed : byFreq) {
    if (placed[static_cast<size_t>(seed)]) continue;
    join(seed);
    int64_t used = slotWidth(pool, fn, static_cast<size_t>(seed));
    while (used < 64) {
      SlotID best = -1;
      int64_t bestScore = 0;
      for (SlotID k : touched) {
        facts.CandidatesScored++;
        int64_t s = score[static_cast<size_t>(k)];
        if (placed[static_cast<size_t>(k)] || s <= 0) continue;
        if (s > bestScore || (s == bestScore && k < best)) {
          best = k;
          bestScore = s;
        }
      }
      if (best < 0) break;
      int64_t width = slotWidth(pool, fn, static_cast<size_t>(best));
      if (used + width > 64) break;
      join(best);
      used += width;
    }
    for (SlotID k : touched) score[static_cast<size_t>(k)] = 0;
    touched.clear();
  }
  for (size_t i = 0; i < facts.PlaceOrder.size(); i++) {
    facts.ClusterPos[static_cast<size_t>(facts.PlaceOrder[i])] = static_cast<int64_t>(i);
  }
}

}  // namespace

MetaKind MetaKindOf(NodeKind kind) {
  switch (kind) {
    case NodeKind::Store:
    case NodeKind::FieldSet:
    case NodeKind::GlobalSet:
      return MetaKind::Store;
    case NodeKind::Call:
    case NodeKind::CallIndirect:
    case NodeKind::Intrinsic:
    case NodeKind::Panic:
    case NodeKind::Recover:
    case NodeKind::DeferRegister:
    case NodeKind::DeferRunAll:
      return MetaKind::Call;
    case NodeKind::Br:
    case NodeKind::BrIf:
    case NodeKind::Return:
    case NodeKind::If:
    case NodeKind::Block:
    case NodeKind::Loop:
    case NodeKind::Switch:
      return MetaKind::Control;
    case NodeKind::Let:
    case NodeKind::Set:
    case NodeKind::StructCopy:
      return MetaKind::SlotWrite;
    default:
      return MetaKind::Other;
  }
}

void MetaIR::EachRootIn(const Region& region, const std::function<void(const MetaInst&)>& visit) const {
  for (InstID id : region.Roots) {
    auto it = Insts.find(id);
    if (it == Insts.end()) continue;
    visit(it->second);
    for (const Region& child : it->second.ChildRegions) EachRootIn(child, visit);
  }
}

absl::flat_hash_map<const lir::Node*, InstID> MetaIR::RootIDs() const {
  absl::flat_hash_map<const lir::Node*, InstID> ids;
  ids.reserve(Insts.size());
  for (const auto& [id, inst] : Insts) ids.emplace(inst.Node, id);
  return ids;
}

MetaIR BuildMetaFromLIR(const lir::Fn* fn) {
  MetaIR meta;
  meta.Fn = fn;
  if (fn != nullptr && fn->Body != nullptr) fillRegion(meta, meta.Body, fn->Body);
  return meta;
}

std::vector<SlotID> RootSlots(const lir::Node* node) {
  std::vector<SlotID> out;
  if (node == nullptr) return out;
  // A statement names a few slots: a look through the list found so far
  // beats a set until the list grows long.
  constexpr size_t kLinear = 32;
  absl::flat_hash_set<SlotID> seen;
  lir::EachNode(const_cast<lir::Node*>(node), [&](lir::Node* n) {
    SlotID s = namedSlot(n);
    if (s < 0) return;
    if (out.size() < kLinear) {
      if (std::find(out.begin(), out.end(), s) != out.end()) return;
    } else {
      if (seen.empty()) seen.insert(out.begin(), out.end());
      if (!seen.insert(s).second) return;
    }
    out.push_back(s);
  });
  return out;
}

LocalityFacts AnalyzeLocality(const transform::intern::Pool* pool, const MetaIR& meta) {
  LocalityFacts facts;
  size_t n = meta.Fn != nullptr ? meta.Fn->Slots.size() : 0;
  facts.Freq.assign(n, 0);
  facts.ClusterPos.assign(n, 0);
  if (n == 0) return facts;
  RootSlotSets sets(meta);
  sets.Fill(meta.Body);
  collectRegion(meta, sets, meta.Body, 1, facts);
  derivePlacement(pool, *meta.Fn, facts);
  meta.EachRootIn(meta.Body, [&](const MetaInst& root) {
    if (root.Node->Kind != NodeKind::Loop) return;
    std::span<const SlotID> set = sets.Of(root.ID);
    std::vector<SlotID> slots(set.begin(), set.end());
    if (slots.empty()) return;
    auto freq = [&](SlotID s) {
      return s >= 0 && static_cast<size_t>(s) < n ? facts.Freq[static_cast<size_t>(s)] : 0;
    };
    std::sort(slots.begin(), slots.end(), [&](SlotID a, SlotID b) {
      return freq(a) != freq(b) ? freq(a) > freq(b) : a < b;
    });
    facts.LoopClusters.emplace(root.ID, std::move(slots));
  });
  return facts;
}

}  // namespace ryn::generator::x64
