// "copy-elide": a slot bound by `let d = s` to another slot, where neither
// is ever assigned, has its address taken or reaches a store's address,
// reads s wherever it read d, and its binding goes. A copy that would carry
// a pointer into a slot of another kind stays. So does the copy of a slot
// that is assigned, except where its block ends before either changes (see
// elideShortCopies).
//
// First, a struct copy of a slot that moves every field to its own place
// in a struct laid out alike is a plain read of the slot, wherever it
// stands; a binding made by one is then a copy like any other. Alike means
// the same fields, names and types, in the same order: the layouts choose
// a struct's shape by its field names and count (pairs, ranges and
// one-field structs held in a register), so a copy into a struct with
// fewer fields stays a copy even where the fields it keeps sit at the same
// offsets.
#include <cstddef>
#include <functional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "transform/lir/each_node.h"
#include "transform/lir/passes/internal.h"

namespace ryn::transform::lir::passes {

namespace {

class Elider {
 public:
  Elider(Env& env, Fn& fn)
      : env_(env), fn_(fn), touched_(fn.Slots.size(), false), pinned_(fn.Slots.size(), false),
        bindings_(fn.Slots.size(), 0), reads_(fn.Slots.size(), 0) {}

  void run() {
    readIdentityCopies(fn_.Body);
    EachNode(fn_.Body, [&](Node* n) { mark(n); });
    elideShortCopies(fn_.Body);
    EachNode(fn_.Body, [&](Node* n) {
      auto* let = n->As<Let>();
      auto* g = let != nullptr && let->Init != nullptr ? let->Init->As<Get>() : nullptr;
      if (g == nullptr) return;
      SlotID d = let->Slot, s = g->Slot;
      if (!inTable(d) || !inTable(s) || d == s || touched_[d] || touched_[s]) return;
      if (isPointer(fn_.Slots[s].Type) && !isPointer(fn_.Slots[d].Type)) return;
      copyOf_[d] = s;
    });
    if (copyOf_.empty()) return;
    redirect(fn_.Body);
  }

 private:
  Node* readIdentityCopies(Node* n) {
    RewriteChildren(n, [&](Node* child) { return readIdentityCopies(child); });
    auto* copy = n->As<StructCopy>();
    auto* from = copy != nullptr ? copy->From->As<Get>() : nullptr;
    if (from == nullptr || !identity(*copy)) return n;
    auto* get = env_.Nodes.New<Get>(copy->Meta);
    get->Slot = from->Slot;
    return get;
  }

  bool identity(const StructCopy& copy) const {
    for (const FieldPair& pair : copy.FieldMap) {
      if (pair.Dst != pair.Src) return false;
    }
    Index to = copy.Type(), from = copy.From->Type();
    if (to == from) return true;
    auto* t = to != 0 && to <= env_.Pool.Len() ? env_.Pool.GetIf<intern::StructType>(to) : nullptr;
    auto* f = from != 0 && from <= env_.Pool.Len() ? env_.Pool.GetIf<intern::StructType>(from) : nullptr;
    if (t == nullptr || f == nullptr || t->Fields.size() != f->Fields.size() ||
        copy.FieldMap.size() != t->Fields.size()) {
      return false;
    }
    for (size_t i = 0; i < t->Fields.size(); i++) {
      if (t->Fields[i].Name != f->Fields[i].Name || t->Fields[i].Type != f->Fields[i].Type) return false;
    }
    return true;
  }

  bool inTable(SlotID s) const { return s >= 0 && static_cast<size_t>(s) < touched_.size(); }
  // `pinned` marks a slot whose value may change behind its name (an
  // address taken, a recover, a field set, a store's address); an
  // assignment only touches it.
  void touch(std::optional<SlotID> s, bool pinned = true) {
    if (!s || !inTable(*s)) return;
    touched_[*s] = true;
    if (pinned) pinned_[*s] = true;
  }
  bool isPointer(Index type) const {
    return type != 0 && type <= env_.Pool.Len() && env_.Pool.GetIf<intern::PointerType>(type) != nullptr;
  }

  // Every slot that is assigned, bound by a recover, has its address taken
  // (or is reinterpreted) or a field set, or is read inside a store's address.
  void mark(Node* n) {
    switch (n->Kind) {
      case NodeKind::Set: touch(static_cast<Set*>(n)->Slot, false); break;
      case NodeKind::Let: bindings_[static_cast<Let*>(n)->Slot]++; break;
      case NodeKind::Get: reads_[static_cast<Get*>(n)->Slot]++; break;
      case NodeKind::Recover: touch(static_cast<Recover*>(n)->Slot); break;
      case NodeKind::AddrOf: touch(RootSlot(static_cast<AddrOf*>(n)->Place)); break;
      case NodeKind::FieldSet: touch(RootSlot(static_cast<FieldSet*>(n)->Subject)); break;
      // An array read as a pointer is its address: what is written through
      // the pointer changes the slot.
      case NodeKind::Reinterpret:
        if (auto* g = static_cast<Reinterpret*>(n)->Operand->As<Get>()) touch(g->Slot);
        break;
      case NodeKind::Store:
        EachNode(static_cast<Store*>(n)->Ptr, [&](Node* p) {
          if (auto* g = p->As<Get>()) touch(g->Slot);
          if (auto* a = p->As<AddrOf>()) touch(RootSlot(a->Place));
        });
        break;
      default:
        break;
    }
  }

  SlotID follow(SlotID s) const {
    for (size_t i = 0; i <= touched_.size(); i++) {
      auto it = copyOf_.find(s);
      if (it == copyOf_.end()) break;
      s = it->second;
    }
    return s;
  }

  void redirect(Node* n) {
    if (n == nullptr) return;
    if (auto* g = n->As<Get>()) {
      g->Slot = follow(g->Slot);
      return;
    }
    if (auto* b = n->As<Block>()) {
      std::vector<Node*> kept;
      kept.reserve(b->Stmts.size());
      for (Node* s : b->Stmts) {
        if (auto* let = s->As<Let>(); let != nullptr && copyOf_.contains(let->Slot)) continue;
        redirect(s);
        kept.push_back(s);
      }
      b->Stmts = std::move(kept);
      return;
    }
    ForEachChildRef(n, [&](Node*& child) { redirect(child); });
  }

  // A copy `let d = s` of a slot that is assigned elsewhere, in a block
  // whose statements after it read d wherever d is read and never write s
  // (lowering's copy of an index, which its checks and the access read):
  // those statements read s, and the binding goes. The search for d's
  // reads looks at a bounded number of nodes, so a long block costs no
  // more than a short one per copy.
  void elideShortCopies(Node* n) {
    if (n == nullptr) return;
    if (auto* b = n->As<Block>()) {
      std::vector<Node*>& stmts = b->Stmts;
      for (size_t k = 0; k < stmts.size(); k++) {
        if (shortCopy(stmts, k)) {
          stmts.erase(stmts.begin() + static_cast<std::ptrdiff_t>(k));
          k--;
          continue;
        }
        elideShortCopies(stmts[k]);
      }
      return;
    }
    ForEachChildRef(n, [&](Node*& child) { elideShortCopies(child); });
  }

  bool shortCopy(const std::vector<Node*>& stmts, size_t k) {
    constexpr int kReach = 512;
    auto* let = stmts[k]->As<Let>();
    auto* g = let != nullptr && let->Init != nullptr ? let->Init->As<Get>() : nullptr;
    if (g == nullptr) return false;
    SlotID d = let->Slot, s = g->Slot;
    if (!inTable(d) || !inTable(s) || d == s || touched_[d] || pinned_[s] || bindings_[d] != 1) return false;
    if (fn_.Slots[d].Type != fn_.Slots[s].Type) return false;
    int left = reads_[d], budget = kReach;
    bool unsafe = false;
    // Counts d's reads; a write of s, or a deferred body, which runs
    // after s may have changed, ends the search.
    std::function<void(Node*)> scan = [&](Node* x) {
      if (unsafe || --budget < 0) {
        unsafe = true;
        return;
      }
      switch (x->Kind) {
        case NodeKind::Get:
          if (static_cast<Get*>(x)->Slot == d) left--;
          break;
        case NodeKind::Set:
          unsafe = unsafe || static_cast<Set*>(x)->Slot == s;
          break;
        case NodeKind::Let:
          unsafe = unsafe || static_cast<Let*>(x)->Slot == s;
          break;
        case NodeKind::DeferRegister:
          unsafe = true;
          break;
        default:
          break;
      }
      ForEachChildRef(x, [&](Node*& child) { scan(child); });
    };
    size_t end = k + 1;
    for (; end < stmts.size() && left > 0 && !unsafe; end++) scan(stmts[end]);
    if (unsafe || left != 0) return false;
    for (size_t j = k + 1; j < end; j++) {
      EachNode(stmts[j], [&](Node* x) {
        if (auto* r = x->As<Get>(); r != nullptr && r->Slot == d) r->Slot = s;
      });
    }
    reads_[s] += reads_[d];
    reads_[d] = 0;
    return true;
  }

  Env& env_;
  Fn& fn_;
  std::vector<bool> touched_;
  std::vector<bool> pinned_;
  std::vector<int> bindings_;
  std::vector<int> reads_;
  absl::flat_hash_map<SlotID, SlotID> copyOf_;
};

}  // namespace

void ElideCopies(Env& env, Fn& fn) {
  if (fn.Body == nullptr) return;
  Elider(env, fn).run();
}

}  // namespace ryn::transform::lir::passes
