/*
 * Recognises loops that add terms to one integer accumulator while a counter climbs by one, and
 * describes each as a plan for 16-byte vector code. PlanVectors tries the loops of a function, and
 * each try runs a fresh Planner, which matches the loop's statements, counts the slot writes in
 * it, evaluates the bindings and then the accumulator's update symbolically, and last prunes and
 * checks what it gathered. The evaluation leans on the write counts and on the bindings evaluated
 * before it, so that order matters. A mismatch at any step gives up with null. The loop itself is
 * not changed: the new nodes go to the target's arena.
 */
#include "transform/lir/passes/vector_plan.h"

#include <algorithm>
#include <optional>

#include "transform/lir/each_node.h"
#include "transform/lir/passes/internal.h"

namespace ryn::transform::lir::passes {

namespace {

// Run numbers the splat registers from 15 downwards, so four splats take 15 to 12; a higher limit
// would reach further down.
constexpr size_t kMaxStreams = 2, kMaxSplats = 4, kMaxGuards = 3;
// Compared with VecDepth, which grows with nesting on the right, not with the length of a
// left-leaning chain.
constexpr int kMaxDepth = 5;

// The root slot of a place that is written through it.
std::optional<SlotID> placeRoot(Node* place) { return RootSlot(place); }

// Sees reads at any depth of the tree, including those in nested blocks; spine uses it to find the
// side of a sum that holds the accumulator.
bool containsGet(Node* node, SlotID slot) {
  bool found = false;
  EachNode(node, [&](Node* n) {
    if (auto* g = n->As<Get>(); g != nullptr && g->Slot == slot) found = true;
  });
  return found;
}

// Adds the writes of a tree to `writes`: an address taken or a field set
// counts twice, so that such a slot is never taken for a private local.
void countWrites(Node* node, absl::flat_hash_map<SlotID, int>& writes) {
  EachNode(node, [&](Node* n) {
    switch (n->Kind) {
      case NodeKind::Set: writes[static_cast<Set*>(n)->Slot] += 1; break;
      case NodeKind::Let: writes[static_cast<Let*>(n)->Slot] += 1; break;
      case NodeKind::Recover: writes[static_cast<Recover*>(n)->Slot] += 1; break;
      case NodeKind::AddrOf:
        if (auto s = placeRoot(static_cast<AddrOf*>(n)->Place)) writes[*s] += 2;
        break;
      case NodeKind::FieldSet:
        if (auto s = placeRoot(static_cast<FieldSet*>(n)->Subject)) writes[*s] += 2;
        break;
      default:
        break;
    }
  });
}

// Plans one loop and is good for one Run: the maps and accSeen_ are not reset, and a successful
// Run moves plan_ out. The target, function and loop are held by reference and must outlive the
// call.
class Planner {
 public:
  Planner(const VecTarget& target, const Fn& fn, const Loop& loop) : t_(target), fn_(fn), loop_(loop) {}

  // Matches, for example, `if i >= n break; s = s + a[i]; i = i + 1; back`, which gives one term,
  // a load from one stream.
  std::unique_ptr<VecPlan> Run() {
    auto* body = loop_.Body != nullptr ? loop_.Body->As<Block>() : nullptr;
    // The four are the exit test, the update (or a block ending in it), the step and the back
    // branch. A loop already unrolled has more statements and is refused here.
    if (body == nullptr || body->Label != 0 || body->Stmts.size() != 4) return nullptr;
    stmts_ = body->Stmts;
    auto* exit = stmts_[0]->As<BrIf>();
    // A for-in loop puts the update in the block a `continue` leaves, after
    // the bindings of its element.
    std::vector<Node*> bindings;
    auto* update = stmts_[1]->As<Set>();
    auto* cont = stmts_[1]->As<Block>();
    // With an empty block `update` stays null and the check below refuses the loop.
    if (cont != nullptr && !cont->Stmts.empty()) {
      bindings.assign(cont->Stmts.begin(), cont->Stmts.end() - 1);
      update = cont->Stmts.back()->As<Set>();
    }
    auto* step = stmts_[2]->As<Set>();
    auto* back = stmts_[3]->As<Br>();
    if (exit == nullptr || update == nullptr || step == nullptr || back == nullptr) return nullptr;
    if (back->Label != loop_.Label) return nullptr;
    SlotID i = step->Slot;
    auto* add = step->Value->As<BinOp>();
    if (add == nullptr || add->Op != OpKind::Add) return nullptr;
    auto* self = add->L->As<Get>();
    // The counter must be the left operand and the step exactly 1. A step that is no constant
    // gives an empty optional, which also differs from 1.
    if (self == nullptr || self->Slot != i || constBits(add->R) != 1) return nullptr;
    Node* cond = exit->Cond;
    bool negated = false;
    if (auto* u = cond->As<UnOp>(); u != nullptr && u->Op == OpKind::Not) {
      cond = u->Operand;
      negated = true;
    }
    auto* test = cond->As<BinOp>();
    // Both accepted forms leave the loop as soon as i >= B: the plain test, and `not (i < B)`.
    if (test == nullptr || test->Op != (negated ? OpKind::Lt : OpKind::Ge)) return nullptr;
    auto* l = test->L->As<Get>();
    if (l == nullptr || l->Slot != i) return nullptr;
    plan_ = std::make_unique<VecPlan>();
    plan_->Induction = i;
    plan_->Bound = test->R;

    if (!validSlot(i)) return nullptr;
    plan_->IndTy = fn_.Slots[static_cast<size_t>(i)].Type;
    auto kind = primKind(plan_->IndTy);
    if (!kind || (*kind != intern::PrimKind::I32 && *kind != intern::PrimKind::I64 && *kind != intern::PrimKind::IW)) {
      return nullptr;
    }
    int bits = intern::IntKindBits(*kind, t_.WordSize);
    if (bits != 32 && bits != 64) return nullptr;
    // A 32-bit counter gives 4-byte lanes, four to a vector; a 64-bit one gives 8-byte lanes, two
    // to a vector.
    plan_->LaneW = static_cast<uint8_t>(bits / 8);
    plan_->Lanes = 16 / plan_->LaneW;
    // The vector loop compares the bound with i in i's own range: a bound of
    // another width or sign could lie where i + lanes wraps.
    auto boundKind = primKind(plan_->Bound->Type());
    if (!boundKind || intern::UnsignedIntKind(*boundKind) || intern::IntKindBits(*boundKind, t_.WordSize) != bits) {
      return nullptr;
    }
    // Runs before writes_ is filled, which is why invariantIn counts the writes for itself.
    if (!invariantIn(plan_->Bound)) return nullptr;

    SlotID acc = update->Slot;
    if (acc == i || !validSlot(acc)) return nullptr;
    plan_->Acc = acc;
    auto accKind = primKind(fn_.Slots[static_cast<size_t>(acc)].Type);
    // The accumulator may be signed or unsigned, but it shares its width with the counter, so one
    // lane size serves both the sum and the index.
    if (!accKind || !intern::IsIntegerPrim(*accKind) ||
        intern::IntKindBits(*accKind, t_.WordSize) != plan_->LaneW * 8) {
      return nullptr;
    }

    // Has to come before any symbolic evaluation: writesOf answers 0 for a slot not yet counted,
    // and each slot would pass for an invariant.
    for (Node* s : stmts_) countWrites(s, writes_);
    // The one write is the step or the update already matched. A slot whose address is taken in
    // the loop has a count of at least 3 and is refused.
    if (writes_[i] != 1 || writes_[acc] != 1) return nullptr;
    if (cont != nullptr) pushLabel(cont->Label);
    // In order, since a later binding may read an earlier one. The list is filled only from
    // `cont`, so `cont` is not null inside this loop.
    for (Node* b : bindings) {
      if ((b->Kind != NodeKind::Let && b->Kind != NodeKind::Set) || !symStmt(b, cont->Label, false)) return nullptr;
    }
    // Without accSeen_ an update such as `s = a[i]`, which replaces the sum, would pass for one
    // that adds to it.
    if (!spine(update->Value, false) || !accSeen_) return nullptr;

    // Streams counts the loads evaluated, not distinct arrays: `a[i] + a[i]` uses two, while a
    // local bound to a[i] and read twice uses one. An update `s = s` has no terms.
    if (plan_->Terms.empty() || plan_->Streams.size() > kMaxStreams || plan_->Guards.size() > kMaxGuards) {
      return nullptr;
    }
    for (const VecTerm& term : plan_->Terms) {
      if (VecDepth(*term.Expr) > kMaxDepth) return nullptr;
    }
    // Prune first, then count: splats left over from folding would otherwise push a loop over the
    // limit, and the register numbers given below would have gaps.
    keepUsedSplats();
    if (plan_->Splats.size() > kMaxSplats) return nullptr;
    if (!localsPrivate()) return nullptr;
    for (const VecTerm& term : plan_->Terms) plan_->UsesIndex = plan_->UsesIndex || usesIndex(*term.Expr);
    // The first splat gets register 15, the next 14, and so on.
    for (size_t j = 0; j < plan_->Splats.size(); j++) plan_->Splats[j]->Reg = static_cast<uint8_t>(15 - j);
    return std::move(plan_);
  }

 private:
  bool validSlot(SlotID s) const { return s >= 0 && static_cast<size_t>(s) < fn_.Slots.size(); }

  std::optional<intern::PrimKind> primKind(Index type) const {
    if (type == 0) return std::nullopt;
    auto* p = t_.Pool.GetIf<intern::PrimitiveType>(type);
    if (p == nullptr) return std::nullopt;
    return p->Kind;
  }

  // The width in bytes of an integer type other than bool; 0 for any other.
  int intBytes(Index type) const {
    auto k = primKind(type);
    if (!k || !intern::IsIntegerPrim(*k)) return 0;
    return intern::IntKindBits(*k, t_.WordSize) / 8;
  }

  // Empty when the node is no integer constant, so callers must test the result or compare it with
  // a value.
  std::optional<int64_t> constBits(const Node* n) const { return ConstInt(t_.Pool, t_.WordSize, n); }

  // Computed once and kept, which holds because stmts_ does not change after Run fills it; do not
  // call it earlier. Calls count as writes since a callee may store to memory.
  bool anyMemoryWrite() {
    if (!memoryWrite_) {
      memoryWrite_ = std::any_of(stmts_.begin(), stmts_.end(), [](Node* s) {
        return Contains(s, NodeKind::Store) || Contains(s, NodeKind::FieldSet) || Contains(s, NodeKind::Call) ||
               Contains(s, NodeKind::CallIndirect);
      });
    }
    return *memoryWrite_;
  }

  // Looks up without inserting. Zero means that nothing in the loop writes the slot, which is what
  // makes its value an invariant.
  int writesOf(SlotID s) {
    auto it = writes_.find(s);
    return it == writes_.end() ? 0 : it->second;
  }

  // The bound has one value throughout the loop: constants and operators
  // over slots the loop never writes and fields of memory it never writes.
  bool invariantIn(Node* expr) {
    absl::flat_hash_map<SlotID, int> written;
    for (Node* s : stmts_) countWrites(s, written);
    bool ok = true;
    EachNode(expr, [&](Node* n) {
      switch (n->Kind) {
        case NodeKind::Const:
        case NodeKind::BinOp:
        case NodeKind::UnOp:
        case NodeKind::Cast:
          break;
        case NodeKind::Get:
          if (written.contains(static_cast<Get*>(n)->Slot)) ok = false;
          break;
        // The walk also visits the subject, so the slots it reads are checked too; here only the
        // memory behind the field is in question.
        case NodeKind::FieldGet:
          if (anyMemoryWrite()) ok = false;
          break;
        default:
          ok = false;
      }
    });
    return ok;
  }

  // The plan owns the expressions, and others point at them, so ExprStore must keep its elements
  // in place as it grows.
  const VecExpr* make(VecExpr e) { return &plan_->ExprStore.emplace_back(e); }
  // An optional holding a null pointer would read as success, so null becomes an empty optional.
  static std::optional<const VecExpr*> present(const VecExpr* e) {
    if (e == nullptr) return std::nullopt;
    return e;
  }

  // acc plus or minus terms.
  bool spine(Node* node, bool negate) {
    auto* b = node->As<BinOp>();
    if (b != nullptr && (b->Op == OpKind::Add || b->Op == OpKind::Sub)) {
      // For `(s + a[i]) - k` the outer step sends `s + a[i]` on along the spine and records k as a
      // negated term; the inner step reaches s and records a[i] as a plain term.
      bool cl = containsGet(b->L, plan_->Acc), cr = containsGet(b->R, plan_->Acc);
      bool sub = b->Op == OpKind::Sub;
      // `s + s` doubles the sum on each trip, which adding up separate terms cannot express.
      if (cl && cr) return false;
      if (cl) return spine(b->L, negate) && term(b->R, negate != sub);
      // `a[i] + s` is fine, but `a[i] - s` would flip the sign of the accumulator on each trip.
      if (cr) return !sub && spine(b->R, negate) && term(b->L, negate);
      return term(node, negate);
    }
    if (auto* g = node->As<Get>(); g != nullptr && g->Slot == plan_->Acc) {
      if (accSeen_ || negate) return false;
      accSeen_ = true;
      return true;
    }
    // A product such as `s * 2` ends here too, and term refuses it because it reads the
    // accumulator.
    return term(node, negate);
  }

  bool term(Node* node, bool negate) {
    // The accumulator cannot slip in through a local either: it is written in the loop, so a
    // binding that reads it has neither a lane form nor an invariant one.
    if (containsGet(node, plan_->Acc)) return false;
    // The term's value is added at the accumulator's width.
    if (intBytes(node->Type()) != plan_->LaneW) return false;
    auto e = symEval(node);
    if (!e) return false;
    plan_->Terms.push_back({*e, negate});
    return true;
  }

  // Gives the lane form of a value: the index, a splat, a load or an operator over these. An empty
  // result makes the loop unfit, except in bindLocal, which then tries for a plain invariant.
  std::optional<const VecExpr*> symEval(Node* node) {
    if (node == nullptr) return std::nullopt;
    switch (node->Kind) {
      case NodeKind::Get: {
        SlotID s = static_cast<Get*>(node)->Slot;
        if (s == plan_->Induction) return make({.Kind = VecKind::Index});
        if (auto it = locals_.find(s); it != locals_.end()) return it->second;
        // Reached by locals that have an invariant value but no lane form of their own. With `let
        // w = k * 2` the product is refused as a lane operator, yet w is a splat of `k * 2`.
        if (auto it = localInvariants_.find(s); it != localInvariants_.end()) {
          if (intBytes(node->Type()) != plan_->LaneW) return std::nullopt;
          return present(splat(it->second));
        }
        if (writesOf(s) == 0) {
          if (intBytes(node->Type()) != plan_->LaneW) return std::nullopt;
          return present(splat(node));
        }
        // The slot is written in the loop but not bound yet at this point, so the read could see
        // the value of an earlier trip.
        return std::nullopt;
      }
      case NodeKind::Load: return load(static_cast<Load*>(node));
      case NodeKind::Cast: return castIndex(static_cast<Cast*>(node));
      case NodeKind::BinOp: {
        auto* b = static_cast<BinOp*>(node);
        if (b->Op != OpKind::Add && b->Op != OpKind::Sub && b->Op != OpKind::And && b->Op != OpKind::Or &&
            b->Op != OpKind::Xor) {
          return std::nullopt;
        }
        if (intBytes(b->Type()) != plan_->LaneW) return std::nullopt;
        auto l = symEval(b->L);
        if (!l) return std::nullopt;
        auto r = symEval(b->R);
        if (!r) return std::nullopt;
        if ((*l)->Kind == VecKind::Splat && (*r)->Kind == VecKind::Splat) {
          // Two invariants fold into one, computed once before the loop.
          auto* folded = t_.Nodes.New<BinOp>({b->Type(), 0});
          folded->Op = b->Op;
          folded->L = (*l)->Splat->Value;
          folded->R = (*r)->Splat->Value;
          // In `a[i] + (k + 1)` the splats of k and of 1 are already in the plan; they stay there
          // until keepUsedSplats drops them and leaves just the sum's.
          return present(splat(folded));
        }
        return make({.Kind = VecKind::Bin, .Op = b->Op, .L = *l, .R = *r});
      }
      case NodeKind::Block: {
        auto* b = static_cast<Block*>(node);
        if (b->Stmts.empty()) return std::nullopt;
        pushLabel(b->Label);
        std::optional<const VecExpr*> out;
        bool ok = true;
        // `last` is false even for the statement before the value: a jump to the end of the block
        // there would skip the value.
        for (size_t k = 0; k + 1 < b->Stmts.size() && ok; k++) ok = symStmt(b->Stmts[k], b->Label, false);
        if (ok) out = symEval(b->Stmts.back());
        popLabel(b->Label);
        return out;
      }
      case NodeKind::Const:
        if (!constBits(node) || intBytes(node->Type()) != plan_->LaneW) return std::nullopt;
        return present(splat(node));
      default:
        return std::nullopt;
    }
  }

  // a[i]: a Load of element i of an invariant base, laneW bytes wide.
  std::optional<const VecExpr*> load(Load* ld) {
    auto* p = ld->Ptr != nullptr ? ld->Ptr->As<PtrAdd>() : nullptr;
    if (p == nullptr) return std::nullopt;
    // Both the element's size and the loaded type must fill a lane, so an array of 2-byte elements
    // is refused.
    if (t_.Layout.SizeOf(t_.Pool, p->Elem) != plan_->LaneW || intBytes(ld->Type()) != plan_->LaneW) {
      return std::nullopt;
    }
    auto d = symEval(p->Delta);
    // The offset must be i itself, perhaps through a cast or a local; `a[i + 1]` evaluates to an
    // operator and is refused.
    if (!d || (*d)->Kind != VecKind::Index) return std::nullopt;
    Node* base = resolveInvariant(p->Ptr);
    if (base == nullptr) return std::nullopt;
    // The address is built anew from the resolved base and i, because the original may read locals
    // that are bound only inside the loop body.
    auto* at = t_.Nodes.New<PtrAdd>({p->Type(), 0});
    at->Ptr = base;
    auto* i = t_.Nodes.New<Get>({plan_->IndTy, 0});
    i->Slot = plan_->Induction;
    at->Delta = i;
    at->Elem = p->Elem;
    plan_->Streams.push_back(at);
    // The expression names its stream by position, so entries of Streams must not be removed or
    // reordered.
    return make({.Kind = VecKind::Load, .Stream = static_cast<int64_t>(plan_->Streams.size() - 1)});
  }

  // A statement inside a term. `label` is the enclosing block's label and
  // `last` tells whether the statement ends that block: a branch is taken
  // only as a jump to the end of its own block, where nothing is skipped.
  bool symStmt(Node* node, LabelID label, bool last) {
    if (node == nullptr) return false;
    switch (node->Kind) {
      case NodeKind::Let: {
        auto* l = static_cast<Let*>(node);
        return l->Init != nullptr && bindLocal(l->Slot, l->Init);
      }
      case NodeKind::Set: {
        auto* s = static_cast<Set*>(node);
        // These two slots have their own roles in the plan and must not turn into locals.
        if (s->Slot == plan_->Induction || s->Slot == plan_->Acc) return false;
        return bindLocal(s->Slot, s->Value);
      }
      case NodeKind::Block: {
        auto* b = static_cast<Block*>(node);
        pushLabel(b->Label);
        bool ok = true;
        for (size_t k = 0; k < b->Stmts.size() && ok; k++) {
          ok = symStmt(b->Stmts[k], b->Label, k + 1 == b->Stmts.size());
        }
        popLabel(b->Label);
        return ok;
      }
      case NodeKind::If: return guardIf(static_cast<If*>(node), label, last);
      // Label 0 is no label. A jump out of an inner block to an outer one is refused, since
      // `label` is that of the innermost block.
      case NodeKind::Br: return last && label != 0 && static_cast<Br*>(node)->Label == label;
      default:
        return false;
    }
  }

  // Records what the slot holds from here on, so a later binding replaces an earlier one.
  // Invariants without a lane form, such as a base pointer, are kept for resolveInvariant.
  bool bindLocal(SlotID slot, Node* init) {
    if (auto e = symEval(init)) {
      locals_[slot] = *e;
      if ((*e)->Kind == VecKind::Splat) {
        localInvariants_[slot] = (*e)->Splat->Value;
      } else {
        // After `x = k; x = a[i]` a stale entry would let resolveInvariant answer k for x.
        localInvariants_.erase(slot);
      }
      boundLocals_.push_back(slot);
      return true;
    }
    Node* v = resolveInvariant(init);
    if (v == nullptr) return false;
    localInvariants_[slot] = v;
    // symEval looks in locals_ first, so an old lane form left there would win over the new value.
    locals_.erase(slot);
    boundLocals_.push_back(slot);
    return true;
  }

  // A bound check on i, whose branch the vector code never needs: it runs
  // only where the check cannot hold. A constant condition takes its branch.
  bool guardIf(If* n, LabelID label, bool last) {
    if (auto* c = n->Cond->As<Const>()) {
      auto v = constBits(c);
      if (!v) return false;
      // Only the branch taken is evaluated, so the other may hold anything; a missing branch does
      // nothing.
      Node* taken = *v != 0 ? n->Then : n->Else;
      return taken == nullptr || symStmt(taken, label, last);
    }
    auto* b = n->Cond->As<BinOp>();
    // The Then branch is not looked at, as it is not to run in vector code; an Else would run on
    // every trip, so it is refused.
    if (b == nullptr || n->Else != nullptr) return false;
    // The vector code tests the limits as signed values, as the check does.
    auto lk = primKind(b->L->Type());
    if (!lk || !intern::IsIntegerPrim(*lk) || intern::UnsignedIntKind(*lk)) return false;
    auto l = symEval(b->L);
    if (!l || (*l)->Kind != VecKind::Index) return false;
    if (b->Op == OpKind::Lt) {
      auto c = constBits(b->R);
      // With i >= 0 the test `i < c` cannot hold for c of 0 or below, whereas `i < 1` would hold
      // at i = 0.
      if (!c || *c > 0) return false;
      plan_->ZeroGuard = true;
      return true;
    }
    if (b->Op == OpKind::Ge || b->Op == OpKind::Gt) {
      Node* g = resolveInvariant(b->R);
      if (g == nullptr) return false;
      // The flag tells the two checks apart: `i > L` still lets i equal L, `i >= L` does not.
      // Equal checks are not merged, so each takes one of the three guards.
      plan_->Guards.push_back({g, 0, b->Op == OpKind::Gt});
      return true;
    }
    return false;
  }

  // A conversion of i to a signed integer type keeps its value where the
  // vector code runs: i >= 0, and a narrower type's largest value is not
  // passed.
  std::optional<const VecExpr*> castIndex(Cast* c) {
    auto k = primKind(c->Type());
    if (!k || !intern::IsIntegerPrim(*k) || intern::UnsignedIntKind(*k)) return std::nullopt;
    auto e = symEval(c->Operand);
    if (!e || (*e)->Kind != VecKind::Index) return std::nullopt;
    int bits = intern::IntKindBits(*k, t_.WordSize);
    if (bits < plan_->LaneW * 8) {
      // For a 64-bit i cast to a 32-bit type this is 2147483647, the last value the cast keeps.
      int64_t max = (int64_t{1} << (bits - 1)) - 1;
      plan_->ZeroGuard = true;
      // The same limit may stand as a number or as a constant node from an earlier check. Adding
      // it again for each cast would use up the guards.
      bool known = std::any_of(plan_->Guards.begin(), plan_->Guards.end(), [&](const VecGuard& g) {
        return g.Strict && (g.Limit == nullptr ? g.Value == max : constBits(g.Limit) == max);
      });
      if (!known) plan_->Guards.push_back({nullptr, max, true});
    }
    return *e;
  }

  void pushLabel(LabelID l) {
    if (l != 0) labels_.push_back(l);
  }
  void popLabel(LabelID l) {
    if (l != 0 && !labels_.empty()) labels_.pop_back();
  }

  // Equal values share one splat and so one register. The register is 0 until Run numbers the
  // splats that remain.
  const VecExpr* splat(Node* node) {
    Node* v = resolveInvariant(node);
    if (v == nullptr) return nullptr;
    for (VecSplat* s : plan_->Splats) {
      if (SameValue(s->Value, v)) return make({.Kind = VecKind::Splat, .Splat = s});
    }
    VecSplat* s = &plan_->SplatStore.emplace_back(VecSplat{v, 0});
    plan_->Splats.push_back(s);
    return make({.Kind = VecKind::Splat, .Splat = s});
  }

  // A form of the value that is the same in every iteration; null when
  // there is none.
  Node* resolveInvariant(Node* node) {
    if (node == nullptr) return nullptr;
    switch (node->Kind) {
      case NodeKind::Get: {
        SlotID s = static_cast<Get*>(node)->Slot;
        if (s == plan_->Induction) return nullptr;
        // Asked before the write count, because a local bound in the loop does have writes and
        // would be refused by it.
        if (auto it = localInvariants_.find(s); it != localInvariants_.end()) return it->second;
        return writesOf(s) == 0 ? node : nullptr;
      }
      case NodeKind::Const: return node;
      case NodeKind::Cast: {
        Node* o = resolveInvariant(static_cast<Cast*>(node)->Operand);
        if (o == nullptr) return nullptr;
        auto* c = t_.Nodes.New<Cast>(node->Meta);
        c->Operand = o;
        return c;
      }
      case NodeKind::UnOp: {
        Node* o = resolveInvariant(static_cast<UnOp*>(node)->Operand);
        if (o == nullptr) return nullptr;
        auto* u = t_.Nodes.New<UnOp>(node->Meta);
        u->Op = static_cast<UnOp*>(node)->Op;
        u->Operand = o;
        return u;
      }
      case NodeKind::BinOp: {
        auto* b = static_cast<BinOp*>(node);
        Node* l = resolveInvariant(b->L);
        if (l == nullptr) return nullptr;
        Node* r = resolveInvariant(b->R);
        if (r == nullptr) return nullptr;
        auto* out = t_.Nodes.New<BinOp>(node->Meta);
        out->Op = b->Op;
        out->L = l;
        out->R = r;
        return out;
      }
      case NodeKind::FieldGet: {
        auto* f = static_cast<FieldGet*>(node);
        Node* s = resolveInvariant(f->Subject);
        // The subject may be the same on each trip while the memory behind it is not, so a store
        // or call anywhere in the loop rules the field out.
        if (s == nullptr || anyMemoryWrite()) return nullptr;
        auto* out = t_.Nodes.New<FieldGet>(node->Meta);
        out->Subject = s;
        out->Field = f->Field;
        return out;
      }
      default:
        return nullptr;
    }
  }

  // Splats that an evaluation made and a fold or a later binding left
  // unused take no register.
  void keepUsedSplats() {
    absl::flat_hash_map<const VecSplat*, bool> used;
    std::function<void(const VecExpr*)> mark = [&](const VecExpr* e) {
      if (e->Kind == VecKind::Splat) used[e->Splat] = true;
      if (e->Kind == VecKind::Bin) {
        mark(e->L);
        mark(e->R);
      }
    };
    for (const VecTerm& term : plan_->Terms) mark(term.Expr);
    // Removes only the pointers; the splats stay in SplatStore, so expressions no term uses still
    // point at live objects.
    std::erase_if(plan_->Splats, [&](VecSplat* s) { return !used.contains(s); });
  }

  static bool usesIndex(const VecExpr& e) {
    // A load does not count: it uses i for its address, not as a value in the lanes.
    if (e.Kind == VecKind::Index) return true;
    return e.Kind == VecKind::Bin && (usesIndex(*e.L) || usesIndex(*e.R));
  }

  // The locals bound inside the terms are never stored by the vector code,
  // so nothing outside the loop body may read or write them.
  bool localsPrivate() {
    if (boundLocals_.empty()) return true;
    absl::flat_hash_map<SlotID, int> loopReads, fnReads, fnWrites;
    for (Node* s : stmts_) {
      EachNode(s, [&](Node* n) {
        if (auto* g = n->As<Get>()) loopReads[g->Slot]++;
      });
    }
    // The loop must be part of this body, as its reads and writes are compared with the function's
    // totals.
    EachNode(fn_.Body, [&](Node* n) {
      switch (n->Kind) {
        case NodeKind::Get: fnReads[static_cast<Get*>(n)->Slot]++; break;
        case NodeKind::Let: fnWrites[static_cast<Let*>(n)->Slot]++; break;
        case NodeKind::Set: fnWrites[static_cast<Set*>(n)->Slot]++; break;
        case NodeKind::AddrOf:
          if (auto s = placeRoot(static_cast<AddrOf*>(n)->Place)) fnWrites[*s] += 2;
          break;
        default:
          break;
      }
    });
    for (SlotID s : boundLocals_) {
      // A local read once in the loop and once after it has 2 reads against 1 and is refused: the
      // later read would find a value the vector code did not store.
      if (fnReads[s] != loopReads[s] || fnWrites[s] != writesOf(s)) return false;
    }
    return true;
  }

  const VecTarget& t_;
  const Fn& fn_;
  const Loop& loop_;
  std::vector<Node*> stmts_;
  std::unique_ptr<VecPlan> plan_;
  // Writes per slot over the whole loop body, weighted as countWrites does.
  absl::flat_hash_map<SlotID, int> writes_;
  // The lane form each local holds at the current point of the evaluation. A local bound to a
  // splat is in this map and the next one.
  absl::flat_hash_map<SlotID, const VecExpr*> locals_;
  // For each local with an invariant value, that value as a tree that can be computed before the
  // loop.
  absl::flat_hash_map<SlotID, Node*> localInvariants_;
  // One entry per binding, so a slot bound twice appears twice.
  std::vector<SlotID> boundLocals_;
  std::vector<LabelID> labels_;
  std::optional<bool> memoryWrite_;
  bool accSeen_ = false;
};

}  // namespace

// How many values are held at once when the left operand is worked out first and kept while the
// right one is. `(a + b) + c` needs 2, `a + (b + c)` needs 3.
int VecDepth(const VecExpr& e) {
  if (e.Kind != VecKind::Bin) return 1;
  return std::max(VecDepth(*e.L), VecDepth(*e.R) + 1);
}

// Null when the loop does not fit. The unroll pass uses only that answer, to leave such loops in
// the four-statement shape that Run matches.
std::unique_ptr<VecPlan> PlanVecLoop(const VecTarget& target, const Fn& fn, const Loop& loop) {
  return Planner(target, fn, loop).Run();
}

VecPlans PlanVectors(const VecTarget& target, const Fn& fn) {
  VecPlans plans;
  if (fn.Body == nullptr) return plans;
  EachNode(fn.Body, [&](Node* n) {
    if (auto* loop = n->As<Loop>()) {
      // Loops without a plan get no entry. The key is the loop node's address, so the plans hold
      // only while the function's nodes stay as they are.
      if (auto plan = PlanVecLoop(target, fn, *loop)) plans.emplace(loop, std::move(plan));
    }
  });
  return plans;
}

}  // namespace ryn::transform::lir::passes
