#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "transform/lir/each_node.h"
#include "transform/lir/passes/internal.h"
#include "transform/lir/passes/passes.h"
#include "pass_fixture.h"

namespace ryn::transform::lir::passes {
namespace {

using intern::PrimKind;


// A body of statements over slots 0..9 of i32, slot 0 a parameter,
// simplified; the kinds (and the slots of Lets) of what is left.
struct Simplifying : Folding {
  Simplifying() {
    fn.Slots.resize(10, SlotInfo{"", prim(PrimKind::I32)});
    fn.Params = {0};
  }
  Let* let(SlotID slot, Node* init) {
    auto* l = arena.New<Let>();
    l->Slot = slot;
    l->Init = init;
    return l;
  }
  std::string run(std::vector<Node*> stmts) {
    fn.Body = arena.New<Block>();
    fn.Body->Stmts = std::move(stmts);
    Env env{pool, arena, word};
    SimplifyUses(env, fn);
    std::string out;
    for (Node* s : fn.Body->Stmts) {
      if (!out.empty()) out += " ";
      out += KindName(s->Kind);
      if (auto* l = s->As<Let>()) out += std::to_string(l->Slot);
    }
    return out;
  }
};

// Unread bindings go when their initialiser has no effect; a call, a
// division that may trap, a parameter, an address taken and a recover's
// slot keep theirs, and an assignment always stays.
TEST(SimplifyTest, UnreadBindingsWithoutEffects) {
  Simplifying f;
  Index i32 = f.prim(PrimKind::I32);
  auto* addr = f.arena.New<AddrOf>();
  addr->Place = f.get(PrimKind::I32, 5);
  auto* rec = f.arena.New<Recover>();
  rec->Slot = 6;
  rec->Body = f.arena.New<Block>();
  auto* set = f.arena.New<Set>();
  set->Slot = 7;
  set->Value = f.lit(PrimKind::I32, "3");
  auto* load = f.arena.New<Load>({i32, 0});
  load->Ptr = f.get(PrimKind::I32, 0);
  auto* ret = f.arena.New<Return>();
  ret->Value = addr;
  EXPECT_EQ(f.run({f.let(1, f.bin(OpKind::Add, i32, f.get(PrimKind::I32, 0), f.lit(PrimKind::I32, "1"))),
                   f.let(2, f.call(PrimKind::I32)),
                   f.let(3, f.bin(OpKind::Div, i32, f.lit(PrimKind::I32, "1"), f.get(PrimKind::I32, 0))),
                   f.let(4, nullptr), f.let(8, load), f.let(0, f.lit(PrimKind::I32, "1")),
                   f.let(5, f.lit(PrimKind::I32, "1")), f.let(6, nullptr), rec, f.let(7, nullptr), set, ret}),
            "Let2 Let3 Let0 Let5 Let6 Recover Set Return");
}

// One binding of a chain goes per round, at most four rounds.
TEST(SimplifyTest, ChainsShrinkOneRoundAtATime) {
  Simplifying f;
  std::vector<Node*> chain = {f.let(1, f.lit(PrimKind::I32, "1"))};
  for (SlotID s = 2; s <= 5; s++) chain.push_back(f.let(s, f.get(PrimKind::I32, s - 1)));
  EXPECT_EQ(f.run(chain), "Let1");
}

// Value statements without effect go, except a typed block's last one,
// which is its value; calls, and values holding calls, stay.
TEST(SimplifyTest, ValueStatements) {
  Simplifying f;
  Index i32 = f.prim(PrimKind::I32);
  auto* ms = f.arena.New<MakeStruct>({i32, 0});
  ms->Fields = {f.call(PrimKind::I32)};
  auto* inner = f.arena.New<Block>({i32, 0});
  inner->Stmts = {f.get(PrimKind::I32, 0), f.get(PrimKind::I32, 0)};
  auto* untyped = f.arena.New<Block>();
  untyped->Stmts = {f.get(PrimKind::I32, 0)};
  auto* ret = f.arena.New<Return>();
  ret->Value = inner;
  EXPECT_EQ(f.run({f.bin(OpKind::Add, i32, f.get(PrimKind::I32, 0), f.lit(PrimKind::I32, "1")),
                   f.call(PrimKind::I32), ms, untyped, ret}),
            "Call MakeStruct Block Return");
  EXPECT_EQ(inner->Stmts.size(), 1u);
  EXPECT_TRUE(untyped->Stmts.empty());
}

}  // namespace
}  // namespace ryn::transform::lir::passes
