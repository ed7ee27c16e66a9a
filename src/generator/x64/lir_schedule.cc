/*
 * Reorders the statements of a function by list scheduling over their effects. AnalyzeRootEffects
 * sums up what a root and the nodes below it touch, RootsConflict turns two such summaries into a
 * dependence, and RegionScheduler orders the root ids of each region by these dependences. This
 * changes only the ids in the MetaIR; ScheduledFn then carries the new order over to the statement
 * lists of a cloned function. Locality facts must be present before the scheduler runs, which
 * ScheduleRegions sees to.
 */
#include "generator/x64/lir_schedule.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
using lir::NodeKind;
using lir::SlotID;

// Duplicates are let in here; normalise removes them once the walk is done.
void addSlot(std::vector<SlotID>& set, SlotID s) { set.push_back(s); }

void normalise(std::vector<SlotID>& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

// Both lists must be sorted, as normalise leaves them: the smaller head is skipped until two are
// equal. For {1, 4} and {2, 4} it skips 1, then 2, and meets at 4.
bool intersect(const std::vector<SlotID>& a, const std::vector<SlotID>& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      i++;
    } else {
      j++;
    }
  }
  return false;
}

// The slot a place is rooted in: FieldGet subjects followed down to a Get.
const lir::Get* rootGet(lir::Node* place) {
  while (place != nullptr && place->Kind == NodeKind::FieldGet) place = place->As<lir::FieldGet>()->Subject;
  // A place rooted in anything but a Get gives null, and the callers then record no slot for it.
  return place != nullptr ? place->As<lir::Get>() : nullptr;
}

bool taken(const std::vector<bool>& addressTaken, SlotID s) {
  return s >= 0 && static_cast<size_t>(s) < addressTaken.size() && addressTaken[static_cast<size_t>(s)];
}

// Slots whose address the function takes somewhere.
std::vector<bool> addressTakenSlots(const lir::Fn& fn) {
  std::vector<bool> out(fn.Slots.size(), false);
  lir::Walk(fn.Body, [&](lir::Node* n) {
    auto* a = n->As<lir::AddrOf>();
    if (a == nullptr) return;
    if (const lir::Get* g = rootGet(a->Place)) {
      // Taking the address of a field marks the whole slot, since rootGet has stepped over the
      // field accesses.
      if (g->Slot >= 0 && static_cast<size_t>(g->Slot) < out.size()) out[static_cast<size_t>(g->Slot)] = true;
    }
  });
  return out;
}

// Schedules a region first and then the regions nested in its roots. The order within a parent
// does not affect a child, because scheduling only permutes ids and a root keeps its child regions
// wherever it lands.
class RegionScheduler {
 public:
  RegionScheduler(MetaIR& meta, std::vector<bool> addressTaken)
      : meta_(meta), addressTaken_(std::move(addressTaken)) {}

  void Each(Region& region) {
    schedule(region);
    for (InstID id : region.Roots) {
      auto it = meta_.Insts.find(id);
      if (it == meta_.Insts.end()) continue;
      for (Region& child : it->second.ChildRegions) Each(child);
    }
  }

 private:
  void schedule(Region& region) {
    size_t n = region.Roots.size();
    // Regions of one or two roots keep their order, even when the two do not conflict.
    if (n < 3) return;
    std::vector<RootEffects> effects(n);
    // A root's key is the smallest cluster position among its slots: positions 7 and 2 give 2. A
    // root without a placed slot keeps the maximum and so comes last among roots of equal height.
    std::vector<int64_t> key(n, std::numeric_limits<int64_t>::max());
    const std::vector<int64_t>& cluster = meta_.Locality->ClusterPos;
    for (size_t i = 0; i < n; i++) {
      auto it = meta_.Insts.find(region.Roots[i]);
      if (it == meta_.Insts.end()) continue;
      effects[i] = AnalyzeRootEffects(it->second.Node, addressTaken_);
      for (SlotID s : RootSlots(it->second.Node)) {
        if (s >= 0 && static_cast<size_t>(s) < cluster.size()) key[i] = std::min(key[i], cluster[static_cast<size_t>(s)]);
      }
    }
    std::vector<std::vector<size_t>> succ(n);
    std::vector<size_t> unmet(n, 0);
    // Each conflicting pair gives an edge from the earlier root to the later one, and unmet[j]
    // counts the predecessors of j that are not placed yet.
    for (size_t j = 0; j < n; j++) {
      for (size_t k = 0; k < j; k++) {
        if (RootsConflict(effects[k], effects[j])) {
          succ[k].push_back(j);
          unmet[j]++;
        }
      }
    }
    std::vector<int64_t> height(n, 0);
    // Successors have higher indices, so going backwards finds their heights already final. For [a
    // = x + 1, b = y + 1, c = a + 2] on plain slots the only edge is 0 to 2, and the heights are
    // 1, 0, 0.
    for (size_t i = n; i-- > 0;) {
      for (size_t s : succ[i]) height[i] = std::max(height[i], height[s] + 1);
    }
    std::vector<bool> placed(n, false);
    std::vector<InstID> order;
    order.reserve(n);
    while (order.size() < n) {
      size_t best = n;
      for (size_t k = 0; k < n; k++) {
        if (placed[k] || unmet[k] > 0) continue;
        // Greatest height wins, then smallest key; on a full tie the strict comparisons keep the
        // lowest index, which is source order and makes the result deterministic.
        if (best == n || height[k] > height[best] || (height[k] == height[best] && key[k] < key[best])) best = k;
      }
      if (best == n) return;  // cannot happen: every dependence points back
      placed[best] = true;
      order.push_back(region.Roots[best]);
      for (size_t s : succ[best]) unmet[s]--;
    }
    // Written back only when complete: the loop above still indexes Roots by the old positions,
    // and an early return leaves the region as it was.
    std::copy(order.begin(), order.end(), region.Roots.begin());
  }

  MetaIR& meta_;
  std::vector<bool> addressTaken_;
};

// Puts the statements of `stmts` in the order of the region made of them.
void applyOrder(const MetaIR& meta, const Region& region, std::vector<lir::Node*>& stmts) {
  if (region.Roots.size() != stmts.size()) return;
  // All ids are checked before the first write, so a list is either reordered whole or left alone;
  // a half-written one could hold a statement twice and lose another.
  for (size_t k = 0; k < stmts.size(); k++) {
    auto it = meta.Insts.find(region.Roots[k]);
    if (it == meta.Insts.end()) return;
  }
  for (size_t k = 0; k < stmts.size(); k++) {
    stmts[k] = const_cast<lir::Node*>(meta.Insts.find(region.Roots[k])->second.Node);
  }
}

// A region built from `node`: the statements of an unlabelled block, or the
// node alone (nothing to reorder).
void applyTo(const MetaIR& meta, const Region& region, lir::Node* node) {
  auto* b = node != nullptr ? node->As<lir::Block>() : nullptr;
  // A labelled block is skipped here; ScheduledFn reorders its statements when it reaches the
  // block's own entry.
  if (b != nullptr && b->Label == 0) applyOrder(meta, region, b->Stmts);
}

}  // namespace

RootEffects AnalyzeRootEffects(const lir::Node* node, const std::vector<bool>& addressTaken) {
  RootEffects e;
  if (node == nullptr) return e;
  // The walk covers nested statements too, so an If or a Loop carries the effects of its whole
  // body, and a return deep inside it makes the root a barrier.
  lir::Walk(const_cast<lir::Node*>(node), [&](lir::Node* n) {
    switch (n->Kind) {
      case NodeKind::Get: {
        SlotID s = n->As<lir::Get>()->Slot;
        addSlot(e.ReadSlots, s);
        if (taken(addressTaken, s)) e.MemRead = true;
        break;
      }
      case NodeKind::Let:
      case NodeKind::Set: {
        SlotID s = n->Kind == NodeKind::Let ? n->As<lir::Let>()->Slot : n->As<lir::Set>()->Slot;
        addSlot(e.WriteSlots, s);
        if (taken(addressTaken, s)) e.MemWrite = true;
        break;
      }
      case NodeKind::Load:
      case NodeKind::FieldGet:
      case NodeKind::AddrOf:
      case NodeKind::VariantTag:
      case NodeKind::VariantPayload:
      case NodeKind::UnionTag:
      case NodeKind::UnionPayload:
        e.MemRead = true;
        break;
      case NodeKind::Store:
        e.MemWrite = true;
        break;
      case NodeKind::FieldSet: {
        // A field set of a slot writes the slot.
        if (const lir::Get* g = rootGet(n->As<lir::FieldSet>()->Subject)) addSlot(e.WriteSlots, g->Slot);
        e.MemWrite = true;
        break;
      }
      // Building an aggregate counts as reading and writing memory, so two of these keep their
      // order, also against loads and stores.
      case NodeKind::MakeStruct:
      case NodeKind::MakeArray:
      case NodeKind::MakeVariant:
      case NodeKind::MakeClosure:
      case NodeKind::UnionWrap:
      case NodeKind::StructCopy:
        e.MemRead = e.MemWrite = true;
        break;
      case NodeKind::GlobalGet:
      case NodeKind::GlobalSet:
        e.Global = true;
        break;
      case NodeKind::Call:
        e.CallLike = true;
        e.CanPanic = e.CanPanic || n->As<lir::Call>()->CanPanic;
        break;
      case NodeKind::CallIndirect:
        e.CallLike = true;
        e.CanPanic = e.CanPanic || n->As<lir::CallIndirect>()->CanPanic;
        break;
      case NodeKind::Recover:
        addSlot(e.WriteSlots, n->As<lir::Recover>()->Slot);
        e.CallLike = true;
        break;
      case NodeKind::Intrinsic:
      case NodeKind::DeferRegister:
      case NodeKind::DeferRunAll:
        e.CallLike = true;
        break;
      // A nested panic sets only CanPanic, so its root may still trade places with a write to an
      // unrelated slot whose address is not taken.
      case NodeKind::Panic:
        e.CanPanic = true;
        break;
      case NodeKind::Br:
      case NodeKind::BrIf:
      case NodeKind::Return:
        e.Control = true;
        break;
      default:
        break;
    }
  });
  // What this adds to the walk is the Panic case: a root that is itself a panic becomes a barrier,
  // as nothing after it may run before it.
  switch (node->Kind) {
    case NodeKind::Br:
    case NodeKind::BrIf:
    case NodeKind::Return:
    case NodeKind::Panic:
      e.Control = true;
      break;
    default:
      break;
  }
  normalise(e.ReadSlots);
  normalise(e.WriteSlots);
  return e;
}

// The test is symmetric. Two roots that only read memory do not conflict, nor do two that write
// different slots whose addresses are not taken.
bool RootsConflict(const RootEffects& a, const RootEffects& b) {
  if (a.Control || b.Control) return true;
  // Effects that outlive a panic must stay on their side of it: a store moved ahead of a panicking
  // root would happen although the panic should have prevented it.
  if (a.CanPanic && (b.MemWrite || b.Global || b.CallLike || b.CanPanic)) return true;
  if (b.CanPanic && (a.MemWrite || a.Global || a.CallLike || a.CanPanic)) return true;
  if (intersect(a.WriteSlots, b.ReadSlots) || intersect(a.WriteSlots, b.WriteSlots)) return true;
  if (intersect(a.ReadSlots, b.WriteSlots)) return true;
  if ((a.MemWrite && (b.MemRead || b.MemWrite)) || (b.MemWrite && (a.MemRead || a.MemWrite))) return true;
  if ((a.Global && (b.Global || b.CallLike)) || (b.Global && (a.Global || a.CallLike))) return true;
  return (a.CallLike && (b.CallLike || b.MemRead || b.MemWrite)) ||
         (b.CallLike && (a.CallLike || a.MemRead || a.MemWrite));
}

void ScheduleRegions(const transform::intern::Pool* pool, MetaIR& meta) {
  if (meta.Fn == nullptr) return;
  if (!meta.Locality) meta.Locality = AnalyzeLocality(pool, meta);
  // Taken addresses are collected over the whole function, because an AddrOf in one region makes
  // the slot memory in the others as well.
  RegionScheduler(meta, addressTakenSlots(*meta.Fn)).Each(meta.Body);
}

lir::Fn ScheduledFn(const transform::intern::Pool* pool, const lir::Fn& fn, lir::Arena& arena) {
  // The metadata is built from the clone, so its nodes can be edited through the const_cast below
  // while `fn` stays unchanged.
  lir::Fn out = lir::CloneFn(arena, fn);
  MetaIR meta = BuildMetaFromLIR(&out);
  ScheduleRegions(pool, meta);
  applyTo(meta, meta.Body, out.Body);
  // The order of this loop does not matter: applying a region only swaps pointers in a statement
  // list, and the nodes that other entries name stay where they are.
  for (const auto& [id, inst] : meta.Insts) {
    auto* node = const_cast<lir::Node*>(inst.Node);
    const std::vector<Region>& kids = inst.ChildRegions;
    switch (node->Kind) {
      case NodeKind::Block:
        if (!kids.empty()) applyOrder(meta, kids[0], node->As<lir::Block>()->Stmts);
        break;
      case NodeKind::Loop:
        if (!kids.empty()) applyTo(meta, kids[0], node->As<lir::Loop>()->Body);
        break;
      case NodeKind::If: {
        auto* n = node->As<lir::If>();
        if (!kids.empty()) applyTo(meta, kids[0], n->Then);
        if (kids.size() > 1) applyTo(meta, kids[1], n->Else);
        break;
      }
      case NodeKind::Switch: {
        auto* n = node->As<lir::Switch>();
        size_t k = 0;
        // Child regions match the arms by position, with the default after them: with three arms
        // it is kids[3].
        for (lir::SwitchArm& arm : n->Arms) {
          if (k < kids.size()) applyTo(meta, kids[k], arm.Body);
          k++;
        }
        if (n->Default != nullptr && k < kids.size()) applyTo(meta, kids[k], n->Default);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace ryn::generator::x64
