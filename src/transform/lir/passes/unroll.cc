// "unroll": the body of a small counted loop runs four times per trip. A
// loop of the shape
//
//   Loop#L { Block#0 { BrIf (i >= B) #X; middle...; Set i = i + c; Br #L } }
//
// (or `not (i < B)`), with B a constant or a slot, becomes
//
//   Loop#L { Block#0 { test; middle; step; test; middle; step;
//                      test; middle; step; test; middle; step; Br #L } }
//
// Every copy keeps its exit test and step, so the loop still runs exactly
// its iterations, whatever their count, and leaves from whichever copy finds
// the test true: no trip count, no remainder loop. Only where the count is
// known and a multiple of four (the counter set to a constant right before
// the loop, a constant bound and step) do the three later copies go without
// their test, which could never be true there. Only a middle without
// calls, panics, defers or recovers is repeated, so no effect and no panic
// site is copied; the counter and the bound must be written by the step
// alone, and no branch may leave or restart the loop but the test and the
// back branch. The copies keep slot numbers and labels: a label inside the
// body then names one block in each copy, which never enclose each other.
//
// Before a loop is repeated its index arithmetic is made cheaper, so each
// copy repeats less of it. A product of a slot the loop never writes and a
// constant (`i * 32` in a loop over k) is bound to a new slot before the
// loop. A temporary bound inside a statement of the middle to a value
// a * k + b, with a not 0 or 1 and b read from slots the loop never writes
// (the index `k * 32 + j`), and read only after its binding in that
// statement, is bound before the loop instead and grown by a * c right
// before the counter's step: both sides wrap alike in the type, so it holds
// the binding's value wherever it is read. A slot
// whose address is taken anywhere in the function is never taken for
// unwritten, and a counter written anywhere but its step keeps the loop's
// arithmetic as it is.
//
// Loops are unrolled innermost first: the innermost loop runs most often,
// so it is the one the budget must not miss. A loop nested in the middle of
// an enclosing loop is repeated with it, already unrolled, so nested loops
// would grow as 4^depth. The nodes the copies add are counted against a
// budget per function: three times the function's own nodes (so that loops
// which do not nest are all unrolled) plus a fixed allowance for nested
// ones. A loop whose copies would pass the budget keeps its shape, so the
// function at most quadruples plus the allowance, however deep its loops
// nest.
#include <optional>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "transform/lir/each_node.h"
#include "transform/lir/passes/internal.h"
#include "transform/lir/passes/vector_plan.h"

namespace ryn::transform::lir::passes {

namespace {

constexpr size_t kMaxMiddle = 12;
constexpr int kCopies = 4;
constexpr size_t kNestedAllowance = 4096;

size_t countNodes(Node* node) {
  size_t n = 0;
  EachNode(node, [&](Node*) { n++; });
  return n;
}

struct Shape {
  SlotID induction = 0;
  std::optional<SlotID> bound;
  LabelID exit = 0;
};

// A counted loop small enough to repeat, whose bound is a constant or a
// slot.
std::optional<Shape> unrollShape(Loop* loop) {
  auto counted = MatchCountedLoop(loop);
  if (!counted || counted->Body->Stmts.size() - 3 > kMaxMiddle) return std::nullopt;
  Shape shape{counted->Induction, std::nullopt, counted->Exit};
  if (auto* b = counted->Bound->As<Get>()) {
    shape.bound = b->Slot;
  } else if (counted->Bound->As<Const>() == nullptr) {
    return std::nullopt;
  }
  return shape;
}

// Whether the statements keep the counter and the bound to the step and
// the loop's control to its test and back branch.
bool unrollSafe(Loop* loop, const Shape& shape) {
  const auto& stmts = loop->Body->As<Block>()->Stmts;
  Node* test = stmts.front();
  Node* step = stmts[stmts.size() - 2];
  auto guarded = [&](std::optional<SlotID> s) {
    return s && (*s == shape.induction || (shape.bound && *s == *shape.bound));
  };
  auto leaves = [&](LabelID l) { return l == loop->Label || l == shape.exit; };
  bool safe = true;
  for (size_t k = 0; k + 1 < stmts.size() && safe; k++) {
    bool middle = k != 0 && k != stmts.size() - 2;
    EachNode(stmts[k], [&](Node* n) {
      switch (n->Kind) {
        case NodeKind::Call:
        case NodeKind::CallIndirect:
        case NodeKind::Intrinsic:
        case NodeKind::Panic:
        case NodeKind::DeferRegister:
        case NodeKind::DeferRunAll:
        case NodeKind::Recover:
          if (middle) safe = false;
          break;
        case NodeKind::Set:
          if (n != step && guarded(static_cast<Set*>(n)->Slot)) safe = false;
          break;
        case NodeKind::Let:
          if (guarded(static_cast<Let*>(n)->Slot)) safe = false;
          break;
        case NodeKind::AddrOf:
          if (guarded(RootSlot(static_cast<AddrOf*>(n)->Place))) safe = false;
          break;
        case NodeKind::FieldSet:
          if (guarded(RootSlot(static_cast<FieldSet*>(n)->Subject))) safe = false;
          break;
        case NodeKind::Br:
          if (leaves(static_cast<Br*>(n)->Label)) safe = false;
          break;
        case NodeKind::BrIf:
          if (n != test && leaves(static_cast<BrIf*>(n)->Label)) safe = false;
          break;
        default:
          break;
      }
    });
  }
  return safe;
}

// The constant a statement right before the loop sets `slot` to.
const Node* initialValue(const Node* before, SlotID slot) {
  if (before == nullptr) return nullptr;
  if (const auto* let = before->As<Let>(); let != nullptr && let->Slot == slot) return let->Init;
  if (const auto* set = before->As<Set>(); set != nullptr && set->Slot == slot) return set->Value;
  return nullptr;
}

// Whether the loop runs a multiple of kCopies times: its counter starts at
// a constant `before` sets, climbs by a positive constant to a constant
// bound, all of them small enough that no step wraps.
bool countIsMultiple(const Env& env, Loop* loop, const Node* before) {
  auto counted = MatchCountedLoop(loop);
  if (!counted) return false;
  auto type = IntTypeOf(env.Pool, counted->Test->L->Type(), env.WordSize);
  auto from = ConstInt(env, initialValue(before, counted->Induction));
  auto to = ConstInt(env, counted->Bound);
  auto by = ConstInt(env, counted->Step);
  if (!type || type->Bool || type->Bits < 32 || !from || !to || !by) return false;
  constexpr int64_t kSmall = int64_t{1} << 30;
  auto small = [&](int64_t v) { return v >= (type->Unsigned ? 0 : -kSmall) && v < kSmall; };
  if (!small(*from) || !small(*to) || *by <= 0 || *by >= kSmall) return false;
  int64_t trips = *to > *from ? (*to - *from + *by - 1) / *by : 0;
  return trips % kCopies == 0;
}

// `budget` is the number of nodes copies may still add; it shrinks by
// what this loop's copies add. `exact` drops the later copies' tests.
bool unrollLoop(Arena& arena, Loop* loop, size_t& budget, bool exact) {
  auto shape = unrollShape(loop);
  if (!shape || !unrollSafe(loop, *shape)) return false;
  auto* body = loop->Body->As<Block>();
  std::vector<Node*> group(body->Stmts.begin(), body->Stmts.end() - 1);
  size_t added = 0;
  for (Node* s : group) added += countNodes(s);
  added *= kCopies - 1;
  if (added > budget) return false;
  budget -= added;
  Node* back = body->Stmts.back();
  std::vector<Node*> stmts;
  stmts.reserve(kCopies * group.size() + 1);
  stmts.insert(stmts.end(), group.begin(), group.end());
  for (int c = 1; c < kCopies; c++) {
    for (size_t k = exact ? 1 : 0; k < group.size(); k++) stmts.push_back(Clone(arena, group[k]));
  }
  stmts.push_back(back);
  body->Stmts = std::move(stmts);
  return true;
}

// The slots whose address is taken somewhere in the function: a write
// through a pointer may reach them anywhere.
absl::flat_hash_set<SlotID> addressedSlots(Node* body) {
  absl::flat_hash_set<SlotID> out;
  EachNode(body, [&](Node* n) {
    if (auto* a = n->As<AddrOf>()) {
      if (auto root = RootSlot(a->Place)) out.insert(*root);
    }
  });
  return out;
}

// The index arithmetic of one counted loop, rewritten as the header says;
// Reduce gives the bindings to run right before the loop.
class IndexArithmetic {
 public:
  IndexArithmetic(Env& env, Fn& fn, const absl::flat_hash_set<SlotID>& addressed)
      : env_(env), fn_(fn), addressed_(addressed) {}

  std::vector<Node*> Reduce(Loop* loop) {
    std::vector<Node*> prelude;
    auto counted = MatchCountedLoop(loop);
    if (!counted || addressed_.contains(counted->Induction)) return prelude;
    induction_ = counted->Induction;
    type_ = fn_.Slots[static_cast<size_t>(induction_)].Type;
    auto it = IntTypeOf(env_.Pool, type_, env_.WordSize);
    auto step = ConstInt(env_, counted->Step);
    if (!it || it->Bool || it->Bits < 32 || !step || !small(*step) || counted->Step->Type() != type_) return prelude;
    auto& stmts = counted->Body->Stmts;
    written_.clear();
    int inductionWrites = 0;
    EachNode(loop->Body, [&](Node* n) {
      if (auto w = WrittenSlot(n)) {
        written_.insert(*w);
        if (*w == induction_) inductionWrites++;
      }
    });
    if (inductionWrites != 1) return prelude;
    std::vector<Node*> steps;
    for (size_t k = 1; k + 2 < stmts.size(); k++) {
      Node* stmt = stmts[k];
      if (stmt->Kind == NodeKind::Let) continue;  // a binding of its own stays in its statement
      reduceLets(stmts[k], stmt, stmts, *step, prelude, steps);
    }
    // Right before the counter's step.
    stmts.insert(stmts.end() - 2, steps.begin(), steps.end());
    hoisted_.clear();
    for (size_t k = 1; k + 2 < stmts.size(); k++) {
      stmts[k] = hoist(stmts[k], loop, prelude);
    }
    return prelude;
  }

 private:
  static bool small(int64_t v) { return v > -(int64_t{1} << 31) && v < (int64_t{1} << 31); }

  bool unwritten(SlotID s) const { return !written_.contains(s) && !addressed_.contains(s); }

  // Whether `n` is computed from constants and unwritten slots alone by
  // operators that cannot trap, every value of the counter's type.
  bool invariant(const Node* n) const {
    if (n == nullptr || n->Type() != type_) return false;
    switch (n->Kind) {
      case NodeKind::Const: return ConstInt(env_, n).has_value();
      case NodeKind::Get: return unwritten(n->As<Get>()->Slot);
      case NodeKind::BinOp: {
        auto* b = n->As<BinOp>();
        if (b->Op != OpKind::Add && b->Op != OpKind::Sub && b->Op != OpKind::Mul) return false;
        return invariant(b->L) && invariant(b->R);
      }
      default: return false;
    }
  }

  // a when `n` is a * k + b with b invariant.
  std::optional<int64_t> linear(const Node* n) const {
    if (n == nullptr || n->Type() != type_) return std::nullopt;
    if (auto* g = n->As<Get>(); g != nullptr && g->Slot == induction_) return 1;
    if (invariant(n)) return 0;
    auto* b = n->As<BinOp>();
    if (b == nullptr) return std::nullopt;
    std::optional<int64_t> out;
    if (b->Op == OpKind::Add || b->Op == OpKind::Sub) {
      auto l = linear(b->L), r = linear(b->R);
      if (l && r) out = b->Op == OpKind::Add ? *l + *r : *l - *r;
    } else if (b->Op == OpKind::Mul) {
      if (auto c = ConstInt(env_, b->R)) {
        if (auto l = linear(b->L); l && small(*c)) out = *l * *c;
      } else if (auto c2 = ConstInt(env_, b->L)) {
        if (auto r = linear(b->R); r && small(*c2)) out = *r * *c2;
      }
    }
    if (out && !small(*out)) return std::nullopt;
    return out;
  }

  SlotID newSlot() {
    auto slot = static_cast<SlotID>(fn_.Slots.size());
    fn_.Slots.push_back(SlotInfo{"", type_});
    return slot;
  }
  Get* get(SlotID slot, const Node* like) {
    auto* g = env_.Nodes.New<Get>({type_, like->Src()});
    g->Slot = slot;
    return g;
  }

  // Whether the temporary `slot` that `let` binds is read only after it in
  // `stmt`, which holds no loop, and nowhere else in the loop's `stmts`,
  // which write it nowhere else: then it may be bound before the loop and
  // grown with the counter instead.
  bool localTemporary(SlotID slot, const Let* let, const Node* stmt, const std::vector<Node*>& stmts) const {
    if (!fn_.Slots[static_cast<size_t>(slot)].Name.empty() || addressed_.contains(slot)) return false;
    bool ok = true, bound = false;
    EachNode(const_cast<Node*>(stmt), [&](Node* n) {
      if (n == let) bound = true;
      if (n->Kind == NodeKind::Loop) ok = false;
      if (auto* g = n->As<Get>(); g != nullptr && g->Slot == slot && !bound) ok = false;
      if (auto w = WrittenSlot(n); w && *w == slot && n != let) ok = false;
    });
    for (Node* other : stmts) {
      if (other == stmt || !ok) continue;
      EachNode(other, [&](Node* n) {
        if (auto* g = n->As<Get>(); g != nullptr && g->Slot == slot) ok = false;
        if (auto w = WrittenSlot(n); w && *w == slot) ok = false;
      });
    }
    return ok;
  }

  // The bindings of a * k + b in `ref` (not inside a nested loop) to a
  // temporary read only after them in `stmt` move to `prelude`, and the
  // temporary grows with the counter by `steps`.
  void reduceLets(Node*& ref, const Node* stmt, const std::vector<Node*>& stmts, int64_t step,
                  std::vector<Node*>& prelude, std::vector<Node*>& steps) {
    Node* n = ref;
    if (n == nullptr || n->Kind == NodeKind::Loop) return;
    if (auto* let = n->As<Let>()) {
      auto a = linear(let->Init);
      if (a && *a != 0 && *a != 1 && small(*a * step) && fn_.Slots[static_cast<size_t>(let->Slot)].Type == type_ &&
          localTemporary(let->Slot, let, stmt, stmts)) {
        prelude.push_back(let);
        auto* grow = env_.Nodes.New<Set>({let->Type(), let->Src()});
        grow->Slot = let->Slot;
        auto* sum = env_.Nodes.New<BinOp>({type_, let->Src()});
        sum->Op = OpKind::Add;
        sum->L = get(let->Slot, let->Init);
        sum->R = MakeIntConst(env_, type_, *a * step);
        grow->Value = sum;
        steps.push_back(grow);
        auto* empty = env_.Nodes.New<Block>({let->Type(), let->Src()});
        ref = empty;
        return;
      }
    }
    ForEachChildRef(n, [&](Node*& child) { reduceLets(child, stmt, stmts, step, prelude, steps); });
  }

  // `n` with each product of an unwritten slot and a constant read from a
  // slot bound once before the loop (one per product).
  Node* hoist(Node* n, Loop* loop, std::vector<Node*>& prelude) {
    if (n == nullptr) return n;
    if (auto* b = n->As<BinOp>(); b != nullptr && b->Op == OpKind::Mul && invariant(b)) {
      auto* slotRead = b->L->As<Get>() != nullptr ? b->L->As<Get>() : b->R->As<Get>();
      auto c = ConstInt(env_, slotRead == b->L ? b->R : b->L);
      if (slotRead != nullptr && c) {
        for (auto& [slot, factor, bound] : hoisted_) {
          if (slot == slotRead->Slot && factor == *c) return get(bound, n);
        }
        SlotID t = newSlot();
        auto* bind = env_.Nodes.New<Let>({loop->Type(), n->Src()});
        bind->Slot = t;
        bind->Init = n;
        prelude.push_back(bind);
        hoisted_.push_back({slotRead->Slot, *c, t});
        return get(t, n);
      }
    }
    return RewriteChildren(n, [&](Node* child) { return hoist(child, loop, prelude); });
  }

  struct Hoisted {
    SlotID slot;
    int64_t factor;
    SlotID bound;
  };

  Env& env_;
  Fn& fn_;
  const absl::flat_hash_set<SlotID>& addressed_;
  SlotID induction_ = 0;
  Index type_ = 0;
  absl::flat_hash_set<SlotID> written_;
  std::vector<Hoisted> hoisted_;
};

// Loops in statement position: blocks, branches of an If, arms of a
// Switch, and the bodies of loops (before their own unrolling, so a nested
// loop is unrolled once and its enclosing loop repeats it unrolled). A loop
// the vector code takes keeps its shape.
class Unroller {
 public:
  Unroller(Env& env, Fn& fn) : env_(env), fn_(fn) {
    if (fn.Body != nullptr) {
      budget_ = (kCopies - 1) * countNodes(fn.Body) + kNestedAllowance;
      addressed_ = addressedSlots(fn.Body);
    }
  }

  // `before` is the statement that runs right before `node` and from
  // which alone `node` is entered, when there is one.
  void walk(Node* node, const Node* before = nullptr) {
    if (node == nullptr) return;
    switch (node->Kind) {
      case NodeKind::Block: {
        // A block's label is left, never entered: its first statement runs
        // right after the block's predecessor.
        auto* block = static_cast<Block*>(node);
        std::vector<Node*> stmts;
        stmts.reserve(block->Stmts.size());
        const Node* prev = before;
        for (Node* s : block->Stmts) {
          if (auto* loop = s != nullptr ? s->As<Loop>() : nullptr) {
            std::vector<Node*> prelude = visitLoop(loop, prev);
            stmts.insert(stmts.end(), prelude.begin(), prelude.end());
          } else {
            walk(s, prev);
          }
          stmts.push_back(s);
          prev = s;
        }
        block->Stmts = std::move(stmts);
        break;
      }
      case NodeKind::If:
        walk(static_cast<If*>(node)->Then);
        walk(static_cast<If*>(node)->Else);
        break;
      case NodeKind::Switch:
        for (SwitchArm& arm : static_cast<Switch*>(node)->Arms) walk(arm.Body);
        walk(static_cast<Switch*>(node)->Default);
        break;
      case NodeKind::Loop:
        // A loop outside a block has nowhere to put bindings before it.
        visitLoop(static_cast<Loop*>(node), before, false);
        break;
      default:
        break;
    }
  }

 private:
  // Unrolls `loop` and the loops inside it; the bindings to run right
  // before it when `reduce`.
  std::vector<Node*> visitLoop(Loop* loop, const Node* before, bool reduce = true) {
    std::vector<Node*> prelude;
    bool vector = vectorised(*loop);
    walk(loop->Body);
    if (!vector) {
      bool exact = countIsMultiple(env_, loop, before);
      if (reduce) prelude = IndexArithmetic(env_, fn_, addressed_).Reduce(loop);
      unrollLoop(env_.Nodes, loop, budget_, exact);
    }
    return prelude;
  }

  bool vectorised(const Loop& loop) {
    if (!env_.Simd || env_.Layout == nullptr) return false;
    return PlanVecLoop({env_.Pool, *env_.Layout, env_.Nodes, env_.WordSize}, fn_, loop) != nullptr;
  }

  Env& env_;
  Fn& fn_;
  size_t budget_ = 0;
  absl::flat_hash_set<SlotID> addressed_;
};

}  // namespace

void UnrollLoops(Env& env, Fn& fn) { Unroller(env, fn).walk(fn.Body); }

}  // namespace ryn::transform::lir::passes
