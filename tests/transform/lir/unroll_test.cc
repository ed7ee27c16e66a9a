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


// `Block#2 { Loop#1 { Block#0 { BrIf (i >= bound) #2; middle; i = i + 1;
// Br #1 } } }` over i32 slots, i in slot 0, unrolled; the number of
// statements in the loop's body afterwards.
struct Unrolling : Folding {
  Index i32 = prim(PrimKind::I32);
  Set* set(SlotID slot, Node* value) {
    auto* s = arena.New<Set>();
    s->Slot = slot;
    s->Value = value;
    return s;
  }
  Node* br(LabelID label) {
    auto* b = arena.New<Br>();
    b->Label = label;
    return b;
  }
  // `before`, when given, runs right before the loop's block.
  size_t run(std::vector<Node*> middle, Node* bound = nullptr, std::vector<Node*> before = {}) {
    auto* test = arena.New<BrIf>();
    test->Label = 2;
    test->Cond = bin(OpKind::Ge, prim(PrimKind::Bool), get(PrimKind::I32, 0),
                     bound != nullptr ? bound : lit(PrimKind::I32, "10"));
    auto* body = arena.New<Block>();
    body->Stmts = {test};
    body->Stmts.insert(body->Stmts.end(), middle.begin(), middle.end());
    body->Stmts.push_back(set(0, bin(OpKind::Add, i32, get(PrimKind::I32, 0), lit(PrimKind::I32, "1"))));
    body->Stmts.push_back(br(1));
    auto* loop = arena.New<Loop>();
    loop->Label = 1;
    loop->Body = body;
    auto* exit = arena.New<Block>();
    exit->Label = 2;
    exit->Stmts = {loop};
    fn.Slots.resize(4, SlotInfo{"", i32});
    fn.Body = arena.New<Block>();
    fn.Body->Stmts = before;
    fn.Body->Stmts.push_back(exit);
    Env env{pool, arena, word};
    UnrollLoops(env, fn);
    EXPECT_EQ(Verify(fn), std::vector<std::string>{});
    return body->Stmts.size();
  }
  std::vector<Node*> sets(int n) {
    std::vector<Node*> out;
    for (int i = 0; i < n; i++) out.push_back(set(1, get(PrimKind::I32, 0)));
    return out;
  }
};

// Up to twelve middle statements are repeated four times with their test
// and step; anything that would repeat an effect, change the counter or
// the bound, or leave the loop another way keeps the loop as it is.
TEST(UnrollTest, RepeatsSmallCountedLoops) {
  EXPECT_EQ(Unrolling().run({}), 9u);
  EXPECT_EQ(Unrolling().run(Unrolling().sets(12)), 57u);
  EXPECT_EQ(Unrolling().run(Unrolling().sets(13)), 16u);
  {
    Unrolling u;
    EXPECT_EQ(u.run({u.set(1, u.call(PrimKind::I32))}), 4u);
  }
  {
    Unrolling u;
    auto* i = u.arena.New<If>();
    i->Cond = u.get(PrimKind::Bool, 1);
    auto* panic = u.arena.New<Panic>();
    panic->Reason = u.lit(PrimKind::I32, "0");
    i->Then = panic;
    EXPECT_EQ(u.run({i}), 4u);
  }
  {
    Unrolling u;
    EXPECT_EQ(u.run({u.set(0, u.lit(PrimKind::I32, "3"))}), 4u);
  }
  {
    Unrolling u;
    EXPECT_EQ(u.run({u.set(3, u.lit(PrimKind::I32, "3"))}, u.get(PrimKind::I32, 3)), 4u);
  }
  {
    Unrolling u;
    EXPECT_EQ(u.run({u.set(1, u.lit(PrimKind::I32, "3"))}, u.get(PrimKind::I32, 3)), 13u);
  }
  {
    Unrolling u;
    auto* len = u.arena.New<FieldGet>({u.i32, 0});
    len->Subject = u.get(PrimKind::I32, 3);
    EXPECT_EQ(u.run({}, len), 3u);
  }
  for (LabelID target : {1, 2}) {
    Unrolling u;
    EXPECT_EQ(u.run({u.br(target)}), 4u);
  }
  {
    // A branch to a block inside the body stays inside each copy.
    Unrolling u;
    auto* inner = u.arena.New<Block>();
    inner->Label = 7;
    inner->Stmts = {u.br(7)};
    EXPECT_EQ(u.run({inner}), 13u);
  }
}

// A loop whose count is known to be a multiple of four (the counter set to
// a constant right before it, a constant bound) tests only in its first
// copy: 2 + 3 + 1 statements where each copy tests is 9. Any doubt about
// the count keeps every test.
TEST(UnrollTest, DropsTestsOnlyWhenTheCountIsAMultipleOfFour) {
  struct Case {
    const char* from;
    const char* to;
    bool let;        // a Let instead of a Set starts the counter
    bool between;    // another statement runs between the start and the loop
    bool slotBound;  // the bound is a slot
    size_t stmts;
  };
  const Case cases[] = {
      {"0", "8", false, false, false, 6}, {"2", "10", true, false, false, 6},
      {"0", "0", false, false, false, 6}, {"9", "5", false, false, false, 6},
      {"-4", "4", false, false, false, 6}, {"0", "10", false, false, false, 9},
      {"1", "8", false, false, false, 9},  {"0", "8", false, true, false, 9},
      {"0", "8", false, false, true, 9},
  };
  for (const Case& c : cases) {
    Unrolling u;
    Node* start;
    if (c.let) {
      auto* let = u.arena.New<Let>();
      let->Slot = 0;
      let->Init = u.lit(PrimKind::I32, c.from);
      start = let;
    } else {
      start = u.set(0, u.lit(PrimKind::I32, c.from));
    }
    std::vector<Node*> before{start};
    if (c.between) before.push_back(u.set(1, u.lit(PrimKind::I32, "1")));
    Node* bound = c.slotBound ? static_cast<Node*>(u.get(PrimKind::I32, 3)) : u.lit(PrimKind::I32, c.to);
    EXPECT_EQ(u.run({}, bound, before), c.stmts) << c.from << ".." << c.to;
  }
}

// Index arithmetic before the loop is repeated. In `s1 = { let s2 = i * A
// + s3; s2 }`, a temporary of coefficient A (not 0 or 1) read only after its
// binding is bound before the loop and grown by A next to the counter's
// step; `s3 * 8`, of a slot the loop never writes, is bound once before the
// loop. A temporary read elsewhere in the loop, an offset read from a slot
// the loop writes, a coefficient of 1, or a slot whose address is taken
// keeps the arithmetic where it was.
TEST(UnrollTest, ReducesIndexArithmeticBeforeRepeating) {
  struct Case {
    const char* name;
    int64_t coefficient;
    bool readElsewhere, offsetWritten, addressed;
    bool reduced;
  };
  const Case cases[] = {
      {"a coefficient of 4", 4, false, false, false, true},
      {"a negative coefficient", -3, false, false, false, true},
      {"not a coefficient of 1", 1, false, false, false, false},
      {"not read in another statement", 4, true, false, false, false},
      {"not an offset the loop writes", 4, false, true, false, false},
      {"not an offset whose address is taken", 4, false, false, true, false},
  };
  for (const Case& c : cases) {
    Unrolling u;
    auto* let = u.arena.New<Let>();
    let->Slot = 2;
    Node* scaled = u.bin(OpKind::Mul, u.i32, u.get(PrimKind::I32, 0), u.lit(PrimKind::I32, std::to_string(c.coefficient)));
    let->Init = u.bin(OpKind::Add, u.i32, scaled, u.get(PrimKind::I32, 3));
    auto* value = u.arena.New<Block>({u.i32, 0});
    value->Stmts = {let, u.get(PrimKind::I32, 2)};
    std::vector<Node*> middle{u.set(1, value)};
    if (c.readElsewhere) middle.push_back(u.set(1, u.get(PrimKind::I32, 2)));
    if (c.offsetWritten) middle.push_back(u.set(3, u.lit(PrimKind::I32, "5")));
    std::vector<Node*> before;
    if (c.addressed) {
      auto* addr = u.arena.New<AddrOf>({u.i32, 0});
      addr->Place = u.get(PrimKind::I32, 3);
      auto* keep = u.arena.New<Let>();
      keep->Slot = 1;
      keep->Init = addr;
      before.push_back(keep);
    }
    u.run(middle, nullptr, before);
    auto* exit = u.fn.Body->Stmts.back()->As<Block>();
    auto* body = exit->Stmts.back()->As<Loop>()->Body->As<Block>();
    if (!c.reduced) {
      EXPECT_EQ(exit->Stmts.size(), 1u) << c.name;
      EXPECT_EQ(value->Stmts[0], let) << c.name;
      continue;
    }
    // The binding runs before the loop, and each copy grows the temporary
    // right before its step: test, statement, growth, step, ...
    ASSERT_EQ(exit->Stmts.size(), 2u) << c.name;
    EXPECT_EQ(exit->Stmts[0], let) << c.name;
    EXPECT_EQ(value->Stmts[0]->Kind, NodeKind::Block) << c.name;
    auto* grow = body->Stmts[2]->As<Set>();
    ASSERT_NE(grow, nullptr) << c.name;
    EXPECT_EQ(grow->Slot, 2u) << c.name;
    EXPECT_EQ(u.folded(grow->Value->As<BinOp>()->R), std::to_string(c.coefficient)) << c.name;
    EXPECT_EQ(body->Stmts.size(), 17u) << c.name;  // four copies of four statements and the back branch
  }
  // A product of an unwritten slot and a constant, bound once before the loop.
  Unrolling u;
  std::vector<Node*> middle{u.set(1, u.bin(OpKind::Mul, u.i32, u.get(PrimKind::I32, 3), u.lit(PrimKind::I32, "8"))),
                            u.set(2, u.bin(OpKind::Mul, u.i32, u.get(PrimKind::I32, 3), u.lit(PrimKind::I32, "8")))};
  u.run(middle);
  auto* exit = u.fn.Body->Stmts.back()->As<Block>();
  ASSERT_EQ(exit->Stmts.size(), 2u);
  auto* bound = exit->Stmts[0]->As<Let>();
  ASSERT_NE(bound, nullptr);
  for (Node* stmt : middle) {
    auto* read = stmt->As<Set>()->Value->As<Get>();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Slot, bound->Slot);
  }
}

// Counted loops nested eight deep, each with a statement of its own: an
// enclosing loop repeats its unrolled nested loops, but the nodes the
// copies add are held to a budget linear in the function, where repeating
// every level would multiply the function by 4^8. The innermost loop, the
// one run most often, is unrolled first, and so is every level the budget
// still covers; a function of loops that do not nest is unrolled whole.
TEST(UnrollTest, NestedLoopsGrowTheFunctionLinearly) {
  auto countNodes = [](Node* n) {
    size_t count = 0;
    EachNode(n, [&](Node*) { count++; });
    return count;
  };
  for (bool nested : {true, false}) {
    Unrolling u;
    constexpr int kDepth = 8;
    u.fn.Slots.resize(kDepth + 1, SlotInfo{"", u.i32});
    std::vector<Block*> bodies;
    Node* inner = nullptr;
    std::vector<Node*> flat;
    for (int d = kDepth - 1; d >= 0; d--) {
      auto label = static_cast<LabelID>(2 * d + 1);
      auto* test = u.arena.New<BrIf>();
      test->Label = label + 1;
      test->Cond = u.bin(OpKind::Ge, u.prim(PrimKind::Bool), u.get(PrimKind::I32, d), u.lit(PrimKind::I32, "10"));
      auto* body = u.arena.New<Block>();
      body->Stmts = {test, u.set(kDepth, u.get(PrimKind::I32, d))};
      if (nested && inner != nullptr) body->Stmts.push_back(inner);
      body->Stmts.push_back(u.set(d, u.bin(OpKind::Add, u.i32, u.get(PrimKind::I32, d), u.lit(PrimKind::I32, "1"))));
      body->Stmts.push_back(u.br(label));
      auto* loop = u.arena.New<Loop>();
      loop->Label = label;
      loop->Body = body;
      auto* exit = u.arena.New<Block>();
      exit->Label = label + 1;
      exit->Stmts = {loop};
      inner = exit;
      flat.push_back(exit);
      bodies.push_back(body);
    }
    u.fn.Body = u.arena.New<Block>();
    u.fn.Body->Stmts = nested ? std::vector<Node*>{inner} : flat;
    size_t before = countNodes(u.fn.Body);
    Env env{u.pool, u.arena, u.word};
    UnrollLoops(env, u.fn);
    size_t after = countNodes(u.fn.Body);
    EXPECT_LE(after, 4 * before + 4096) << nested;
    EXPECT_EQ(bodies.front()->Stmts.size(), 13u) << nested;  // the innermost loop
    if (nested) {
      EXPECT_EQ(bodies[1]->Stmts.size(), 17u);
      EXPECT_EQ(bodies.back()->Stmts.size(), 5u);  // the outermost loop, past the budget
    } else {
      for (Block* body : bodies) EXPECT_EQ(body->Stmts.size(), 13u);
    }
  }
}

}  // namespace
}  // namespace ryn::transform::lir::passes
