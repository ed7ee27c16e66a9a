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
// A loop nested in the middle is repeated with it, and each of its copies
// may be unrolled in turn, so nested loops would grow as 4^depth. The nodes
// the copies add are counted against a budget per function: three times
// the function's own nodes (so that loops which do not nest are all
// unrolled) plus a fixed allowance for nested ones. A loop whose copies
// would pass the budget keeps its shape, so the function at most quadruples
// plus the allowance, however deep its loops nest.
#include <optional>
#include <vector>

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

// Loops in statement position: blocks, branches of an If, arms of a
// Switch, and the bodies of loops (after their own unrolling, so each copy
// of a nested loop is considered). A loop the vector code takes keeps its
// shape.
class Unroller {
 public:
  Unroller(Env& env, Fn& fn) : env_(env), fn_(fn) {
    if (fn.Body != nullptr) budget_ = (kCopies - 1) * countNodes(fn.Body) + kNestedAllowance;
  }

  // `before` is the statement that runs right before `node` and from
  // which alone `node` is entered, when there is one.
  void walk(Node* node, const Node* before = nullptr) {
    if (node == nullptr) return;
    switch (node->Kind) {
      case NodeKind::Block: {
        // A block's label is left, never entered: its first statement runs
        // right after the block's predecessor.
        const Node* prev = before;
        for (Node* s : static_cast<Block*>(node)->Stmts) {
          walk(s, prev);
          prev = s;
        }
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
      case NodeKind::Loop: {
        auto* loop = static_cast<Loop*>(node);
        if (!vectorised(*loop)) unrollLoop(env_.Nodes, loop, budget_, countIsMultiple(env_, loop, before));
        walk(loop->Body);
        break;
      }
      default:
        break;
    }
  }

 private:
  bool vectorised(const Loop& loop) {
    if (!env_.Simd || env_.Layout == nullptr) return false;
    return PlanVecLoop({env_.Pool, *env_.Layout, env_.Nodes, env_.WordSize}, fn_, loop) != nullptr;
  }

  Env& env_;
  Fn& fn_;
  size_t budget_ = 0;
};

}  // namespace

void UnrollLoops(Env& env, Fn& fn) { Unroller(env, fn).walk(fn.Body); }

}  // namespace ryn::transform::lir::passes
