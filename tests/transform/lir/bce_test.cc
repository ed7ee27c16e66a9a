#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transform/lir/passes/passes.h"
#include "pass_fixture.h"

namespace ryn::transform::lir::passes {
namespace {

using intern::PrimKind;

// Over i32 slots i (0), the bound n (1, a parameter), the copy k (2) and
// a sum (3):
//
//   Let i = <start>
//   Block#2 { Loop#1 { Block#0 {
//     BrIf (i >= n) #2; Let k = i; <extra>
//     If (k >= n) { Panic }; If (k < 0) { Panic }; Set 3 k; Set i (i + 1); Br #1 } } }
//
// after "bce"; whether each of the two checks became the constant false.
struct BoundsChecking : Folding {
  Index i32 = prim(PrimKind::I32);
  Index boolean = prim(PrimKind::Bool);
  If* check(OpKind op, Node* r) {
    auto* panic = arena.New<Panic>();
    panic->Reason = lit(PrimKind::I32, "1");
    auto* then = arena.New<Block>();
    then->Stmts = {panic};
    auto* i = arena.New<If>();
    i->Cond = bin(op, boolean, get(PrimKind::I32, 2), r);
    i->Then = then;
    return i;
  }
  template <class T>
  T* write(SlotID slot, Node* value) {
    auto* w = arena.New<T>();
    w->Slot = slot;
    if constexpr (std::is_same_v<T, Let>) {
      w->Init = value;
    } else {
      w->Value = value;
    }
    return w;
  }
  std::vector<bool> run(const char* start, std::vector<Node*> extra) {
    fn.Slots.resize(4, SlotInfo{"", i32});
    fn.Params = {1};
    auto* exit = arena.New<BrIf>();
    exit->Label = 2;
    exit->Cond = bin(OpKind::Ge, boolean, get(PrimKind::I32, 0), get(PrimKind::I32, 1));
    If* high = check(OpKind::Ge, get(PrimKind::I32, 1));
    If* low = check(OpKind::Lt, lit(PrimKind::I32, "0"));
    auto* body = arena.New<Block>();
    body->Stmts = {exit, write<Let>(2, get(PrimKind::I32, 0))};
    body->Stmts.insert(body->Stmts.end(), extra.begin(), extra.end());
    auto* back = arena.New<Br>();
    back->Label = 1;
    body->Stmts.insert(body->Stmts.end(),
                       {high, low, write<Set>(3, get(PrimKind::I32, 2)),
                        write<Set>(0, bin(OpKind::Add, i32, get(PrimKind::I32, 0), lit(PrimKind::I32, "1"))), back});
    auto* loop = arena.New<Loop>();
    loop->Label = 1;
    loop->Body = body;
    auto* outer = arena.New<Block>();
    outer->Label = 2;
    outer->Stmts = {loop};
    fn.Body = arena.New<Block>();
    fn.Body->Stmts = {write<Let>(0, lit(PrimKind::I32, start)), outer};
    Env env{pool, arena, word};
    EliminateBoundsChecks(env, fn);
    EXPECT_EQ(Verify(fn), std::vector<std::string>{});
    auto isFalse = [&](If* i) {
      auto* c = i->Cond->As<Const>();
      if (c == nullptr) return false;
      auto* b = std::get_if<intern::BoolValue>(&pool.Get(c->Value));
      return b != nullptr && !b->V;
    };
    return {isFalse(high), isFalse(low)};
  }
};

// A copy of a counter that starts at a non-negative constant and steps by
// one up to an unchanged bound is inside [0, n): both checks go. A
// negative start, a bound or a copy written in the body, or a counter
// stepped twice keeps them.
TEST(BceTest, ChecksOfCopiesOfACountedIndex) {
  {
    BoundsChecking t;
    EXPECT_EQ(t.run("0", {}), (std::vector<bool>{true, true}));
  }
  {
    BoundsChecking t;
    EXPECT_EQ(t.run("3", {}), (std::vector<bool>{true, true}));
  }
  {
    BoundsChecking t;
    EXPECT_EQ(t.run("-1", {}), (std::vector<bool>{false, false}));
  }
  {
    BoundsChecking t;
    Node* grow = t.write<Set>(1, t.bin(OpKind::Add, t.i32, t.get(PrimKind::I32, 1), t.lit(PrimKind::I32, "1")));
    EXPECT_EQ(t.run("0", {grow}), (std::vector<bool>{false, false}));
  }
  {
    BoundsChecking t;
    Node* shift = t.write<Set>(2, t.bin(OpKind::Sub, t.i32, t.get(PrimKind::I32, 2), t.lit(PrimKind::I32, "1")));
    EXPECT_EQ(t.run("0", {shift}), (std::vector<bool>{false, false}));
  }
  {
    BoundsChecking t;
    Node* twice = t.write<Set>(0, t.bin(OpKind::Add, t.i32, t.get(PrimKind::I32, 0), t.lit(PrimKind::I32, "1")));
    EXPECT_EQ(t.run("0", {twice}), (std::vector<bool>{false, false}));
  }
}

}  // namespace
}  // namespace ryn::transform::lir::passes
