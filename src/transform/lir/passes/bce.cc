// "bce": bounds-check elimination in counted loops. A loop whose body
// starts with the exit test `i >= B` (or `not (i < B)`) and ends by adding 0
// or 1 to i, where i starts at a non-negative constant and B does not change
// inside the loop, runs its middle with i in [0, B). Copies of i made there
// are in the same range, so the tests `k < 0` and `k >= B` that lowering puts
// in front of an element access are false: they become the constant false,
// and "lir-pattern" then drops the panics they guard. B may be named by a
// copy: an alias of the same array (`let t = a` in the body), or a slot
// bound once to the length before the loop, as a for-in loop binds it.
// A bound read from a field (`i < a.len`) is then bound to a new slot in
// front of the loop, so the test no longer reads it each time round.
// Last, the body of a treated loop reads such a copy's source wherever it
// read the copy, when every read of the copy lies in that body: the copy's
// binding stays, for "lir-simplify" to drop once nothing reads it.
// A loop whose bound is a constant also gives its induction value the
// range [0, B - 1], which holds in the loops inside its middle too; a slot
// bound in the middle to sums, differences and products of such values and
// constants (`let t = i * 32 + k`) has the range they give, when no step
// leaves its type's range (a remainder by a positive constant, or a mask by
// a non-negative one, has a range whatever it divides or masks), and a test of it against a constant that the
// range decides (`t < 0`, `t >= 1024`) becomes the constant false as well.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "transform/lir/each_node.h"
#include "transform/lir/passes/internal.h"

namespace ryn::transform::lir::passes {

namespace {

bool writesSlot(Node* node, SlotID slot) {
  bool writes = false;
  EachNode(node, [&](Node* n) {
    if (auto w = WrittenSlot(n); w && *w == slot) writes = true;
  });
  return writes;
}

// The values an integer expression may take, both ends included.
struct Range {
  int64_t Lo = 0, Hi = 0;
};

// An induction value's range in the middle of a loop with a constant bound.
struct OuterRange {
  SlotID Slot;
  Range R;
};

class Eliminator {
 public:
  Eliminator(Env& env, Fn& fn) : env_(env), fn_(fn) {
    EachNode(fn.Body, [&](Node* n) {
      if (auto w = WrittenSlot(n)) {
        bool twice = n->Kind == NodeKind::AddrOf || n->Kind == NodeKind::FieldSet;
        fnWrites_[*w] += twice ? 2 : 1;
        if (n->Kind == NodeKind::AddrOf) addressTaken_.insert(*w);
        if (auto* let = n->As<Let>()) lets_[*w] = let;
      }
    });
  }

  void walk(Node* node, Node* scopeRoot) {
    if (node == nullptr) return;
    switch (node->Kind) {
      case NodeKind::Block: {
        auto& stmts = static_cast<Block*>(node)->Stmts;
        for (size_t k = 0; k < stmts.size(); k++) {
          auto* loop = stmts[k]->As<Loop>();
          if (loop == nullptr) {
            walk(stmts[k], scopeRoot);
            continue;
          }
          size_t outer = outer_.size();
          if (Let* named = treat(loop, scopeRoot, true)) {
            stmts.insert(stmts.begin() + static_cast<std::ptrdiff_t>(k), named);
            k++;
          }
          walk(loop->Body, loop->Body);
          outer_.resize(outer);
        }
        break;
      }
      case NodeKind::If: {
        auto* i = static_cast<If*>(node);
        walk(i->Then, i->Then);
        walk(i->Else, i->Else);
        break;
      }
      case NodeKind::Loop: {
        auto* loop = static_cast<Loop*>(node);
        size_t outer = outer_.size();
        treat(loop, scopeRoot, false);
        walk(loop->Body, loop->Body);
        outer_.resize(outer);
        break;
      }
      case NodeKind::Switch: {
        auto* sw = static_cast<Switch*>(node);
        for (SwitchArm& arm : sw->Arms) walk(arm.Body, arm.Body);
        walk(sw->Default, sw->Default);
        break;
      }
      default:
        break;
    }
  }

 private:
  // Whether the last assignment of `slot` before `loop` in `scopeRoot` sets
  // a non-negative constant, or a value whose range (from the enclosing
  // loops' induction values) is non-negative, and nothing between it and
  // the loop writes it.
  bool startsNonNegative(Node* scopeRoot, Loop* loop, SlotID slot) {
    bool found = false, start = false;
    std::function<bool(Node*)> scan = [&](Node* n) -> bool {
      if (n == nullptr) return false;
      if (auto* b = n->As<Block>()) {
        bool before = start;
        for (Node* s : b->Stmts) {
          if (scan(s)) return true;
        }
        if (b->Label != 0) {
          start = before && !writesSlot(b, slot);
        }
        return false;
      }
      if (n == loop) {
        found = true;
        return true;
      }
      Node* value = nullptr;
      std::optional<SlotID> target;
      if (auto* let = n->As<Let>()) value = let->Init, target = let->Slot;
      if (auto* set = n->As<Set>()) value = set->Value, target = set->Slot;
      if (target && *target == slot) {
        auto c = ConstInt(env_, value);
        // Or a value the enclosing loops' ranges keep non-negative.
        auto r = c ? std::nullopt : rangeOf(value);
        start = (c && *c >= 0) || (r && r->Lo >= 0);
      } else if (writesSlot(n, slot)) {
        start = false;
      }
      return false;
    };
    scan(scopeRoot);
    return found && start;
  }

  // Whether `expr` has one value throughout `stmts`. A field of a slot that
  // no address reaches changes only when the slot is written.
  bool invariant(Node* expr, const std::vector<Node*>& stmts) {
    bool memoryWrite = false;
    for (Node* s : stmts) memoryWrite = memoryWrite || Contains(s, NodeKind::Store) || Contains(s, NodeKind::FieldSet);
    auto writtenIn = [&](SlotID slot) {
      return std::any_of(stmts.begin(), stmts.end(), [&](Node* s) { return writesSlot(s, slot); });
    };
    bool ok = true;
    EachNode(expr, [&](Node* n) {
      switch (n->Kind) {
        case NodeKind::Const:
        case NodeKind::BinOp:
        case NodeKind::UnOp:
        case NodeKind::Cast:
        case NodeKind::Reinterpret:
          break;
        case NodeKind::Get:
          if (writtenIn(static_cast<Get*>(n)->Slot)) ok = false;
          break;
        case NodeKind::FieldGet: {
          auto root = RootSlot(n);
          if (memoryWrite && (!root || addressTaken_.contains(*root))) ok = false;
          break;
        }
        default:
          ok = false;
      }
    });
    return ok;
  }

  SlotID resolve(SlotID slot) const {
    for (size_t i = 0; i <= aliasOf_.size(); i++) {
      auto it = aliasOf_.find(slot);
      if (it == aliasOf_.end()) break;
      slot = it->second;
    }
    return slot;
  }

  bool equal(const Node* a, const Node* b) const {
    return SameValue(a, b, [&](SlotID s) { return resolve(s); });
  }

  // What a bound slot stands for: the field of a slot that its one Let
  // read, when neither slot is written anywhere else (`let n = a.len`).
  Node* boundValue(Node* bound) {
    auto* g = bound->As<Get>();
    if (g == nullptr || fnWrites_[g->Slot] != 1 || !lets_.contains(g->Slot)) return nullptr;
    Node* init = lets_[g->Slot]->Init;
    if (init == nullptr || init->Kind != NodeKind::FieldGet) return nullptr;
    auto root = RootSlot(init);
    if (!root || addressTaken_.contains(*root)) return nullptr;
    int writes = fnWrites_[*root];
    bool param = std::find(fn_.Params.begin(), fn_.Params.end(), *root) != fn_.Params.end();
    if (writes > 1 || (writes == 1 && (param || !lets_.contains(*root)))) return nullptr;
    return init;
  }

  // The type of an integer expression whose ranges this pass reasons
  // about: signed or unsigned, at most 63 bits of magnitude.
  std::optional<IntType> rangedType(const Node* n) const {
    auto t = IntTypeOf(env_.Pool, n->Type(), env_.WordSize);
    if (!t || t->Bool) return std::nullopt;
    if (t->Unsigned && t->Bits >= 64) return std::nullopt;
    return t;
  }
  static bool within(__int128 lo, __int128 hi, IntType t) {
    __int128 min = t.Unsigned ? 0 : -(static_cast<__int128>(1) << (t.Bits - 1));
    __int128 max = (static_cast<__int128>(1) << (t.Bits - (t.Unsigned ? 0 : 1))) - 1;
    return lo >= min && hi <= max;
  }

  // The range of an integer expression of constants, reads of slots with a
  // range, sums, differences, products and value-keeping casts; empty when
  // unknown or when a step may leave its type's range (it would wrap).
  std::optional<Range> rangeOf(const Node* n) const {
    auto t = rangedType(n);
    if (!t) return std::nullopt;
    switch (n->Kind) {
      case NodeKind::Const: {
        auto c = ConstInt(env_, n);
        if (!c || !within(*c, *c, *t)) return std::nullopt;
        return Range{*c, *c};
      }
      case NodeKind::Get: {
        auto it = ranges_.find(static_cast<const Get*>(n)->Slot);
        if (it == ranges_.end() || !within(it->second.Lo, it->second.Hi, *t)) return std::nullopt;
        return it->second;
      }
      case NodeKind::Cast: {
        auto r = rangeOf(static_cast<const Cast*>(n)->Operand);
        if (!r || !within(r->Lo, r->Hi, *t)) return std::nullopt;
        return r;
      }
      case NodeKind::BinOp: {
        auto* b = static_cast<const BinOp*>(n);
        auto l = rangeOf(b->L), r = rangeOf(b->R);
        // A remainder by a positive constant c lies within c - 1 of zero,
        // on the side of the value divided; a mask by a non-negative
        // constant lies between 0 and the mask, whatever the value.
        if (b->Op == OpKind::Rem && r && r->Lo == r->Hi && r->Lo > 0) {
          if (l && l->Lo >= 0) return Range{0, std::min(l->Hi, r->Lo - 1)};
          return Range{t->Unsigned ? 0 : 1 - r->Lo, r->Lo - 1};
        }
        if (b->Op == OpKind::And && r && r->Lo == r->Hi && r->Lo >= 0) {
          return Range{0, l && l->Lo >= 0 ? std::min(l->Hi, r->Lo) : r->Lo};
        }
        if (!l || !r) return std::nullopt;
        if (b->Op != OpKind::Add && b->Op != OpKind::Sub && b->Op != OpKind::Mul) return std::nullopt;
        __int128 lo = 0, hi = 0;
        if (b->Op == OpKind::Add) {
          lo = static_cast<__int128>(l->Lo) + r->Lo, hi = static_cast<__int128>(l->Hi) + r->Hi;
        } else if (b->Op == OpKind::Sub) {
          lo = static_cast<__int128>(l->Lo) - r->Hi, hi = static_cast<__int128>(l->Hi) - r->Lo;
        } else {
          __int128 c[] = {static_cast<__int128>(l->Lo) * r->Lo, static_cast<__int128>(l->Lo) * r->Hi,
                          static_cast<__int128>(l->Hi) * r->Lo, static_cast<__int128>(l->Hi) * r->Hi};
          lo = *std::min_element(c, c + 4), hi = *std::max_element(c, c + 4);
        }
        if (!within(lo, hi, *t)) return std::nullopt;
        return Range{static_cast<int64_t>(lo), static_cast<int64_t>(hi)};
      }
      default:
        return std::nullopt;
    }
  }

  // Whether the range of the compared value decides `x < c` or `x >= c`
  // (c a constant) to false.
  bool rangeRulesOut(const BinOp* b) const {
    if (b->Op != OpKind::Lt && b->Op != OpKind::Ge) return false;
    auto x = rangeOf(b->L), c = rangeOf(b->R);
    if (!x || !c || c->Lo != c->Hi || b->L->Type() != b->R->Type()) return false;
    return b->Op == OpKind::Lt ? x->Lo >= c->Lo : x->Hi < c->Lo;
  }

  void setRange(SlotID s, Range r) {
    ranges_[s] = r;
    rangeMarks_.push_back(s);
  }

  bool provablyFalse(Node* cond) {
    auto* b = cond->As<BinOp>();
    if (b == nullptr) return false;
    if (rangeRulesOut(b)) return true;
    auto* g = b->L->As<Get>();
    if (g == nullptr || !inRange_.contains(g->Slot)) return false;
    if (b->Op == OpKind::Lt) {
      auto c = ConstInt(env_, b->R);
      return c && *c == 0;
    }
    if (b->Op == OpKind::Ge) return equal(b->R, bound_) || (boundValue_ != nullptr && equal(b->R, boundValue_));
    return false;
  }

  void mark(SlotID s) {
    if (inRange_.insert(s).second) marks_.push_back(s);
  }
  void forget(Node* n) {
    std::vector<SlotID> gone;
    for (SlotID s : inRange_) {
      if (writesSlot(n, s)) gone.push_back(s);
    }
    for (SlotID s : gone) inRange_.erase(s);
    gone.clear();
    for (const auto& [s, r] : ranges_) {
      if (writesSlot(n, s)) gone.push_back(s);
    }
    for (SlotID s : gone) ranges_.erase(s);
  }
  void scoped(Node* n) {
    size_t depth = marks_.size(), rangeDepth = rangeMarks_.size();
    visit(n);
    for (size_t i = depth; i < marks_.size(); i++) inRange_.erase(marks_[i]);
    marks_.resize(depth);
    for (size_t i = rangeDepth; i < rangeMarks_.size(); i++) ranges_.erase(rangeMarks_[i]);
    rangeMarks_.resize(rangeDepth);
  }

  void visit(Node* n) {
    if (n == nullptr) return;
    switch (n->Kind) {
      case NodeKind::Block: {
        auto* b = static_cast<Block*>(n);
        if (b->Label != 0) {
          size_t depth = marks_.size(), rangeDepth = rangeMarks_.size();
          for (Node* s : b->Stmts) visit(s);
          for (size_t i = depth; i < marks_.size(); i++) inRange_.erase(marks_[i]);
          marks_.resize(depth);
          for (size_t i = rangeDepth; i < rangeMarks_.size(); i++) ranges_.erase(rangeMarks_[i]);
          rangeMarks_.resize(rangeDepth);
        } else {
          for (Node* s : b->Stmts) visit(s);
        }
        break;
      }
      case NodeKind::If: {
        auto* i = static_cast<If*>(n);
        visit(i->Cond);
        if (provablyFalse(i->Cond)) {
          i->Cond = MakeBoolConst(env_, i->Cond->Type(), false);
          changed_ = true;
          scoped(i->Else);
        } else {
          // What one branch writes is unknown after the If.
          scoped(i->Then);
          scoped(i->Else);
          forget(i->Then);
          forget(i->Else);
        }
        break;
      }
      case NodeKind::Let:
      case NodeKind::Set: {
        auto* let = n->As<Let>();
        SlotID dst = let ? let->Slot : static_cast<Set*>(n)->Slot;
        Node* value = let ? let->Init : static_cast<Set*>(n)->Value;
        visit(value);
        auto* g = value != nullptr ? value->As<Get>() : nullptr;
        if (g != nullptr && inRange_.contains(g->Slot) && !addressTaken_.contains(dst)) {
          mark(dst);
        } else {
          inRange_.erase(dst);
        }
        std::optional<Range> r;
        if (value != nullptr && !addressTaken_.contains(dst) && value->Type() == slotType(dst)) r = rangeOf(value);
        if (r) {
          setRange(dst, *r);
        } else {
          ranges_.erase(dst);
        }
        break;
      }
      case NodeKind::AddrOf: {
        auto* a = static_cast<AddrOf*>(n);
        if (auto* g = a->Place->As<Get>()) inRange_.erase(g->Slot), ranges_.erase(g->Slot);
        visit(a->Place);
        break;
      }
      case NodeKind::BinOp:
        visit(static_cast<BinOp*>(n)->L);
        visit(static_cast<BinOp*>(n)->R);
        break;
      case NodeKind::UnOp: visit(static_cast<UnOp*>(n)->Operand); break;
      case NodeKind::Cast: visit(static_cast<Cast*>(n)->Operand); break;
      case NodeKind::Reinterpret: visit(static_cast<Reinterpret*>(n)->Operand); break;
      case NodeKind::Load: visit(static_cast<Load*>(n)->Ptr); break;
      case NodeKind::Store:
        visit(static_cast<Store*>(n)->Ptr);
        visit(static_cast<Store*>(n)->Value);
        break;
      case NodeKind::PtrAdd:
        visit(static_cast<PtrAdd*>(n)->Ptr);
        visit(static_cast<PtrAdd*>(n)->Delta);
        break;
      case NodeKind::FieldGet: visit(static_cast<FieldGet*>(n)->Subject); break;
      case NodeKind::Return: visit(static_cast<Return*>(n)->Value); break;
      case NodeKind::Panic: visit(static_cast<Panic*>(n)->Reason); break;
      case NodeKind::BrIf: visit(static_cast<BrIf*>(n)->Cond); break;
      case NodeKind::Call:
        for (Node* a : static_cast<Call*>(n)->Args) visit(a);
        break;
      case NodeKind::Intrinsic:
        for (Node* a : static_cast<Intrinsic*>(n)->Args) visit(a);
        break;
      case NodeKind::CallIndirect:
        visit(static_cast<CallIndirect*>(n)->Callee);
        for (Node* a : static_cast<CallIndirect*>(n)->Args) visit(a);
        break;
      default:
        forget(n);
        break;
    }
  }

  // Frees the loop's middle of the checks it proves false. When `canName`
  // (the loop is a statement of a block), an invariant bound that is more
  // than a slot or a constant is computed once, into a new slot whose
  // binding the caller puts in front of the loop: the exit test then
  // compares two slots instead of reading the bound again each time round,
  // and the loop takes the shape "unroll" repeats.
  Let* treat(Loop* loop, Node* scopeRoot, bool canName) {
    auto counted = MatchCountedLoop(loop, true);
    if (!counted) return nullptr;
    SlotID s = counted->Induction;
    auto& stmts = counted->Body->Stmts;
    // The enclosing loops' induction values keep their ranges here: each is
    // written only by its own loop's step, behind this loop.
    ranges_.clear();
    rangeMarks_.clear();
    for (const OuterRange& o : outer_) ranges_[o.Slot] = o.R;
    // A step of 0 or 1; or a slot the body never writes whose range is
    // non-negative (`k += p`), when no step from below the bound wraps.
    if (auto step = ConstInt(env_, counted->Step)) {
      if (*step != 0 && *step != 1) return nullptr;
    } else {
      auto* by = counted->Step->As<Get>();
      auto stepRange = rangeOf(by);
      auto bound = rangeOf(counted->Bound);
      auto t = rangedType(counted->Bound);
      if (!stepRange || stepRange->Lo < 0 || !bound || !t || counted->Bound->Type() != slotType(s) ||
          by->Type() != slotType(s) || !within(0, static_cast<__int128>(bound->Hi) - 1 + stepRange->Hi, *t)) {
        return nullptr;
      }
      if (addressTaken_.contains(by->Slot) || std::any_of(stmts.begin(), stmts.end(), [&](Node* st) {
            return writesSlot(st, by->Slot);
          })) {
        return nullptr;
      }
    }
    if (!startsNonNegative(scopeRoot, loop, s) || !invariant(counted->Bound, stmts)) return nullptr;
    if (addressTaken_.contains(s)) return nullptr;
    bool readsTaken = false;
    EachNode(counted->Bound, [&](Node* n) {
      if (auto* g = n->As<Get>(); g != nullptr && addressTaken_.contains(g->Slot)) readsTaken = true;
    });
    if (readsTaken) return nullptr;
    absl::flat_hash_map<SlotID, int> bodyWrites;
    for (Node* st : stmts) {
      EachNode(st, [&](Node* n) {
        if (auto w = WrittenSlot(n)) {
          bodyWrites[*w] += n->Kind == NodeKind::AddrOf || n->Kind == NodeKind::FieldSet ? 2 : 1;
        }
      });
    }
    if (bodyWrites[s] != 1) return nullptr;
    // Copies made once in the body of slots the body never writes name the
    // same value as their source.
    aliasOf_.clear();
    for (Node* st : stmts) {
      EachNode(st, [&](Node* n) {
        auto* let = n->As<Let>();
        auto* g = let != nullptr && let->Init != nullptr ? let->Init->As<Get>() : nullptr;
        if (g == nullptr) return;
        SlotID d = let->Slot, a = g->Slot;
        if (bodyWrites[d] == 1 && bodyWrites[a] == 0 && d != a && !addressTaken_.contains(d) &&
            !addressTaken_.contains(a)) {
          aliasOf_[d] = a;
        }
      });
    }
    bound_ = counted->Bound;
    boundValue_ = boundValue(counted->Bound);
    inRange_ = {s};
    marks_.clear();
    auto bound = rangeOf(counted->Bound);
    if (bound && bound->Lo == bound->Hi && bound->Lo >= 1 && counted->Bound->Type() == slotType(s)) {
      ranges_[s] = Range{0, bound->Lo - 1};
      outer_.push_back({s, Range{0, bound->Lo - 1}});
    }
    for (size_t i = 1; i + 2 < stmts.size(); i++) visit(stmts[i]);
    if (renameCopies(counted->Body)) changed_ = true;
    return canName ? nameBound(*counted, loop) : nullptr;
  }

  // Renames, in `body`, the reads of each copy of the alias map to its
  // source, when the copy is bound once in the whole function, never
  // touched through an address or a field, has the type of its source, and
  // is read nowhere but in `body`. True when some read was renamed.
  bool renameCopies(Block* body) {
    if (aliasOf_.empty()) return false;
    absl::flat_hash_map<SlotID, int> writes, reads, bodyReads;
    absl::flat_hash_set<SlotID> touched;
    EachNode(fn_.Body, [&](Node* n) {
      switch (n->Kind) {
        case NodeKind::Let: writes[static_cast<Let*>(n)->Slot]++; break;
        case NodeKind::Set: writes[static_cast<Set*>(n)->Slot]++; break;
        case NodeKind::Recover: writes[static_cast<Recover*>(n)->Slot]++; break;
        case NodeKind::Get: reads[static_cast<Get*>(n)->Slot]++; break;
        case NodeKind::AddrOf:
          if (auto root = RootSlot(static_cast<AddrOf*>(n)->Place)) touched.insert(*root);
          break;
        case NodeKind::FieldSet:
          if (auto root = RootSlot(static_cast<FieldSet*>(n)->Subject)) touched.insert(*root);
          break;
        default: break;
      }
    });
    EachNode(body, [&](Node* n) {
      if (auto* g = n->As<Get>()) bodyReads[g->Slot]++;
    });
    absl::flat_hash_map<SlotID, SlotID> copyOf;
    bool read = false;
    for (auto [d, a] : aliasOf_) {
      if (writes[d] != 1 || touched.contains(d) || reads[d] != bodyReads[d] || !sameType(d, a)) continue;
      copyOf[d] = a;
      read = read || bodyReads[d] > 0;
    }
    if (!read) return false;
    auto source = [&](SlotID slot) {
      for (size_t i = 0; i < copyOf.size(); i++) {
        auto it = copyOf.find(slot);
        if (it == copyOf.end()) break;
        slot = it->second;
      }
      return slot;
    };
    std::function<Node*(Node*)> rename = [&](Node* n) -> Node* {
      if (auto* g = n->As<Get>()) {
        SlotID to = source(g->Slot);
        if (to == g->Slot) return n;
        auto* renamed = env_.Nodes.New<Get>(g->Meta);
        renamed->Slot = to;
        return renamed;
      }
      return RewriteChildren(n, rename);
    };
    rename(body);
    return true;
  }

  Index slotType(SlotID s) const {
    return s >= 0 && static_cast<size_t>(s) < fn_.Slots.size() ? fn_.Slots[static_cast<size_t>(s)].Type : 0;
  }

  // A read renamed to another slot keeps its own type: only a copy between
  // slots of one type is renamed.
  bool sameType(SlotID d, SlotID a) const {
    auto in = [&](SlotID s) { return s >= 0 && static_cast<size_t>(s) < fn_.Slots.size(); };
    return in(d) && in(a) && fn_.Slots[static_cast<size_t>(d)].Type == fn_.Slots[static_cast<size_t>(a)].Type;
  }

  Let* nameBound(const CountedLoop& counted, Loop* loop) {
    Node* bound = counted.Bound;
    if (bound->Kind == NodeKind::Get || bound->Kind == NodeKind::Const || bound->Type() == 0 ||
        !EffectFree(env_, bound)) {
      return nullptr;
    }
    auto slot = static_cast<SlotID>(fn_.Slots.size());
    fn_.Slots.push_back(SlotInfo{"", bound->Type()});
    auto* let = env_.Nodes.New<Let>({loop->Type(), bound->Src()});
    let->Slot = slot;
    let->Init = bound;
    auto* get = env_.Nodes.New<Get>(bound->Meta);
    get->Slot = slot;
    counted.Test->R = get;
    fnWrites_[slot] = 1;
    lets_[slot] = let;
    return let;
  }

  Env& env_;
  Fn& fn_;
  absl::flat_hash_map<SlotID, int> fnWrites_;
  absl::flat_hash_map<SlotID, Let*> lets_;
  absl::flat_hash_set<SlotID> addressTaken_;
  // One loop's state.
  absl::flat_hash_map<SlotID, SlotID> aliasOf_;
  Node* bound_ = nullptr;
  Node* boundValue_ = nullptr;
  absl::flat_hash_set<SlotID> inRange_;
  std::vector<SlotID> marks_;
  absl::flat_hash_map<SlotID, Range> ranges_;
  std::vector<SlotID> rangeMarks_;
  // The ranges of the induction values of the treated loops around the
  // walk's position.
  std::vector<OuterRange> outer_;
  bool changed_ = false;
};

}  // namespace

void EliminateBoundsChecks(Env& env, Fn& fn) {
  if (fn.Body == nullptr) return;
  Eliminator e(env, fn);
  e.walk(fn.Body, fn.Body);
}

}  // namespace ryn::transform::lir::passes
