// The arithmetic release selection leaves unextended: a slot stepped right
// before a counted step of another counter is bounded by how far that
// counter climbs, and only then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generator/x64/ranges.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;
using lir::Node;
using lir::OpKind;
using lir::SlotID;

// One function over i32 slots k (0), u (1) and s (2):
//   let u = 0; let k = 0
//   Block#2 { Loop#1 { Block#0 { BrIf (k >= 8) #2; s = u; <steps>; Br #1 } } }
struct Stepped {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;
  intern::Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
  intern::Index boolean = pool.Intern(intern::PrimitiveType{intern::PrimKind::Bool, ""});

  Node* lit(int64_t v) {
    auto* c = arena.New<lir::Const>({i32, 0});
    c->Value = pool.Intern(intern::IntValue{i32, std::to_string(v)});
    return c;
  }
  Node* get(SlotID s) {
    auto* g = arena.New<lir::Get>({i32, 0});
    g->Slot = s;
    return g;
  }
  lir::BinOp* bin(OpKind op, intern::Index t, Node* l, Node* r) {
    auto* b = arena.New<lir::BinOp>({t, 0});
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  Node* set(SlotID s, Node* v) {
    auto* n = arena.New<lir::Set>();
    n->Slot = s;
    n->Value = v;
    return n;
  }
  Node* let(SlotID s, int64_t v) {
    auto* n = arena.New<lir::Let>();
    n->Slot = s;
    n->Init = lit(v);
    return n;
  }
  // `slot = slot + by`, and its sum.
  lir::BinOp* step(SlotID slot, int64_t by, std::vector<Node*>& into) {
    auto* sum = bin(OpKind::Add, i32, get(slot), lit(by));
    into.push_back(set(slot, sum));
    return sum;
  }
  bool exact(const std::vector<Node*>& steps, const Node* sum) {
    auto* test = arena.New<lir::BrIf>();
    test->Label = 2;
    test->Cond = bin(OpKind::Ge, boolean, get(0), lit(8));
    auto* body = arena.New<lir::Block>();
    body->Stmts = {test, set(2, get(1))};
    body->Stmts.insert(body->Stmts.end(), steps.begin(), steps.end());
    auto* back = arena.New<lir::Br>();
    back->Label = 1;
    body->Stmts.push_back(back);
    auto* loop = arena.New<lir::Loop>();
    loop->Label = 1;
    loop->Body = body;
    auto* exit = arena.New<lir::Block>();
    exit->Label = 2;
    exit->Stmts = {loop};
    fn.Slots.assign(3, lir::SlotInfo{"", i32});
    fn.Body = arena.New<lir::Block>();
    fn.Body->Stmts = {let(1, 0), let(0, 0), exit};
    return ExactArithmetic(pool, fn).contains(sum);
  }
};

TEST(RangesTest, AStepRightBeforeACountedStepIsBoundedByTheCounter) {
  {
    Stepped f;
    std::vector<Node*> steps;
    const Node* u = f.step(1, 32, steps);
    const Node* k = f.step(0, 1, steps);
    EXPECT_TRUE(f.exact(steps, u));
    EXPECT_TRUE(f.exact(steps, k));
  }
  {
    // Two repetitions, the second without its test, as an unrolled loop.
    Stepped f;
    std::vector<Node*> steps;
    f.step(1, 32, steps);
    f.step(0, 1, steps);
    const Node* u = f.step(1, 32, steps);
    const Node* k = f.step(0, 1, steps);
    EXPECT_TRUE(f.exact(steps, u));
    EXPECT_TRUE(f.exact(steps, k));
  }
  {
    // Nine steps of 2^28 leave i32.
    Stepped f;
    std::vector<Node*> steps;
    const Node* u = f.step(1, int64_t{1} << 28, steps);
    f.step(0, 1, steps);
    EXPECT_FALSE(f.exact(steps, u));
  }
  {
    // After the counter's step, not right before it.
    Stepped f;
    std::vector<Node*> steps;
    f.step(0, 1, steps);
    const Node* u = f.step(1, 32, steps);
    EXPECT_FALSE(f.exact(steps, u));
  }
  {
    // The counter also set back inside the loop: it may climb again.
    Stepped f;
    std::vector<Node*> steps;
    const Node* u = f.step(1, 32, steps);
    f.step(0, 1, steps);
    steps.push_back(f.set(0, f.lit(0)));
    EXPECT_FALSE(f.exact(steps, u));
  }
}

}  // namespace
}  // namespace ryn::generator::x64
