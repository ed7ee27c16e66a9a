// The region tree of one LIR function: every statement the selector treats
// as a unit is a root with a numeric id (given in pre-order from 1), and a
// compound statement (If, Block, Loop, Switch) holds its bodies as child
// regions. Selection stamps every instruction with the id of the root it
// came from. On top of the tree, the locality facts say how often each slot
// is touched (weighted by loop depth), which slots are used together, an
// order that packs slots used together into 64-byte groups, and the slots
// of each loop, hottest first; register placement, prefetching and region
// scheduling read them.
//
//   body: [1 Let, 2 Loop{ [3 Set, 4 BrIf] }, 5 Return]
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "generator/x64/inst.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {

enum class MetaKind : int64_t {
  Other = 0,
  Store = 2,      // Store, FieldSet, GlobalSet
  Call = 4,       // Call, CallIndirect, Intrinsic, Panic, Recover, DeferRegister, DeferRunAll
  Control = 5,    // Br, BrIf, Return, If, Block, Loop, Switch
  SlotWrite = 6,  // Let, Set, StructCopy
};

MetaKind MetaKindOf(transform::lir::NodeKind kind);

// One statement sequence in execution order; the region scheduler may
// reorder it.
struct Region {
  std::vector<InstID> Roots;
};

struct MetaInst {
  InstID ID = 0;
  const transform::lir::Node* Node = nullptr;  // shared with the function
  MetaKind Kind = MetaKind::Other;
  // An If: then, else (when present); a Block or Loop: its body; a Switch:
  // one per arm, then the default (when present).
  std::vector<Region> ChildRegions;
};

struct LocalityFacts {
  std::vector<int64_t> Freq;  // per slot
  // Symmetric, no entry of a slot with itself.
  std::map<transform::lir::SlotID, std::map<transform::lir::SlotID, int64_t>> Affinity;
  std::vector<transform::lir::SlotID> PlaceOrder;  // every slot once
  std::vector<int64_t> ClusterPos;                 // per slot: its place in PlaceOrder
  std::map<InstID, std::vector<transform::lir::SlotID>> LoopClusters;  // by Loop root, hottest first
  // The work done: slot pairs given affinity, and scores of candidates
  // looked at while filling groups; both stay linear in the function.
  int64_t PairsCounted = 0;
  int64_t CandidatesScored = 0;
};

// The roots by id. Ids run from 1 up without a gap, so a list holds them,
// in id order: a root's entry is made when its id is given and filled once
// its child regions are, and no node of a tree is allocated on its own.
class RootTable {
 public:
  using Entry = std::pair<const InstID, MetaInst>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  iterator find(InstID id) { return has(id) ? entries_.begin() + (id - 1) : entries_.end(); }
  const_iterator find(InstID id) const { return has(id) ? entries_.begin() + (id - 1) : entries_.end(); }
  const MetaInst& at(InstID id) const {
    if (!has(id)) throw std::out_of_range("root id");
    return entries_[static_cast<size_t>(id - 1)].second;
  }
  // Makes the entry of `id`, the next id.
  void Open(InstID id) { entries_.emplace_back(id, MetaInst{id}); }
  void Fill(InstID id, MetaInst inst) { entries_[static_cast<size_t>(id - 1)].second = std::move(inst); }

 private:
  bool has(InstID id) const { return id >= 1 && static_cast<size_t>(id) <= entries_.size(); }
  std::vector<Entry> entries_;
};

struct MetaIR {
  const transform::lir::Fn* Fn = nullptr;
  Region Body;
  RootTable Insts;
  InstID Next = 1;
  std::optional<LocalityFacts> Locality;  // computed once, on first use

  // Visits every root of the region and of its child regions: each root
  // before its child regions, in order.
  void EachRootIn(const Region& region, const std::function<void(const MetaInst&)>& visit) const;
  // The root id of every statement node, for stamping instructions.
  absl::flat_hash_map<const transform::lir::Node*, InstID> RootIDs() const;
};

MetaIR BuildMetaFromLIR(const transform::lir::Fn* fn);

// The distinct slots a subtree reads or writes (Get, Set, Let), in the order
// a walk first meets them.
std::vector<transform::lir::SlotID> RootSlots(const transform::lir::Node* node);

LocalityFacts AnalyzeLocality(const transform::intern::Pool* pool, const MetaIR& meta);

}  // namespace ryn::generator::x64
