// Vector loop plans of hand-built counted loops: the shapes that are taken
// (with their lanes, streams, splats, guards and terms) and the near misses
// that are not.
#include "transform/lir/passes/vector_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transform/intern/layout.h"

namespace ryn::transform::lir::passes {
namespace {

// Builds small counted loops as LIR by hand, runs the loop planner on them and checks either the
// plan that comes back or that none does. The fixture owns the pool, arena and function, and its
// node helpers allocate in that arena. Its plan method wraps an update expression in a fixed loop
// skeleton, lets the test edit the body, and only then calls PlanVecLoop. Slot types must be
// changed before nodes are built, since nodes copy them. The loop pointer stays in the fixture, so
// a test can change the function afterwards and plan the same loop again.
class WordLayout : public LayoutOracle {
 public:
  // Alignment is taken to equal size, which fits the scalars and pointers used here: 4 for an i32,
  // 8 for an i64. An aggregate would get its whole size.
  uint32_t AlignOf(const intern::Pool& pool, Index t) const override {
    return static_cast<uint32_t>(intern::WideSizeOf(pool, t, intern::LP64Layout));
  }
  uint64_t WideSizeOf(const intern::Pool& pool, Index t) const override {
    return intern::WideSizeOf(pool, t, intern::LP64Layout);
  }
  bool BlockAddressed(const intern::Pool&, Index) const override { return false; }
};

// fn(p, q, k, m, n) with slots p=0, q=1, k=2, m=3, n=4, i=5, acc=6, t=7:
//   loop { br_if not(i < n); acc = <update>; i = i + 1; br loop }
struct Loop1 {
  intern::Pool pool;
  Arena arena;
  Fn fn;
  WordLayout layout;
  // These initialisers intern through prim(), so pool has to stay declared above them.
  Index i32 = prim(intern::PrimKind::I32), i64 = prim(intern::PrimKind::I64), u32 = prim(intern::PrimKind::U32),
        boolT = prim(intern::PrimKind::Bool);
  // Read through a member pointer in the constructor, so it must be declared after the indices it
  // may be copied from; members initialise in declaration order.
  Index ty;  // the lane type
  // Null until plan() has run; the arena owns the node.
  Loop* loop = nullptr;

  static constexpr SlotID P = 0, Q = 1, K = 2, M = 3, N = 4, I = 5, Acc = 6, T = 7;

  // The lane is chosen by member pointer because the type indices exist only once this object's
  // own pool has interned them.
  explicit Loop1(Index Loop1::*lane = &Loop1::i32) : ty(this->*lane) {
    Index ptr = pool.Intern(intern::PointerType{ty, true});
    // Counter, bound, accumulator and invariants all share the lane type; the refusal cases retype
    // single slots from here. The order must match the slot constants above.
    fn.Slots = {{"p", ptr}, {"q", ptr}, {"k", ty}, {"m", ty}, {"n", ty}, {"i", ty}, {"acc", ty}, {"t", ty}};
  }
  Index prim(intern::PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }

  Node* get(SlotID s) {
    // The type is copied from the slot now, so a later change to fn.Slots does not reach this
    // node.
    auto* g = arena.New<Get>({fn.Slots[static_cast<size_t>(s)].Type, 0});
    g->Slot = s;
    return g;
  }
  // A type of 0 stands for the lane type, here and in bin().
  Node* k(int64_t v, Index t = 0) {
    auto* c = arena.New<Const>({t ? t : ty, 0});
    c->Value = pool.Intern(intern::IntValue{t ? t : ty, std::to_string(v)});
    return c;
  }
  Node* bin(OpKind op, Node* l, Node* r, Index t = 0) {
    auto* b = arena.New<BinOp>({t ? t : ty, 0});
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  // The delta counts elements of type ty, not bytes. Without an index the load reads base[i].
  Node* load(SlotID base, Node* index = nullptr) {
    auto* at = arena.New<PtrAdd>({fn.Slots[P].Type, 0});
    at->Ptr = get(base);
    at->Delta = index ? index : get(I);
    at->Elem = ty;
    auto* ld = arena.New<Load>({ty, 0});
    ld->Ptr = at;
    return ld;
  }
  Node* panicIf(OpKind op, Node* r) {
    auto* n = arena.New<If>();
    // The condition is the failing one: Lt 0 together with Ge m lets through exactly 0 <= i < m.
    n->Cond = bin(op, get(I), r, boolT);
    auto* p = arena.New<Panic>();
    p->Reason = k(0);
    n->Then = p;
    return n;
  }
  // A block whose last statement gives its value.
  Node* block(std::vector<Node*> stmts) {
    // The type is read from the last statement before the vector is moved, so stmts must not be
    // empty.
    auto* b = arena.New<Block>({stmts.back()->Type(), 0});
    b->Stmts = std::move(stmts);
    return b;
  }

  // Builds the loop around `update`; `step` and `body` change the frame.
  std::unique_ptr<VecPlan> plan(Node* update, int64_t step = 1, std::function<void(Block*)> edit = nullptr) {
    loop = arena.New<Loop>();
    loop->Label = 1;
    auto* exit = arena.New<BrIf>();
    // The exit test is written as not(i < n) rather than i >= n.
    auto* lt = arena.New<UnOp>({boolT, 0});
    lt->Op = OpKind::Not;
    lt->Operand = bin(OpKind::Lt, get(I), get(N), boolT);
    exit->Cond = lt;
    // Label 2 belongs to the outer block below, so this branch leaves the loop, while label 1
    // repeats it.
    exit->Label = 2;
    auto* set = arena.New<Set>();
    set->Slot = Acc;
    set->Value = update;
    auto* inc = arena.New<Set>();
    inc->Slot = I;
    inc->Value = bin(OpKind::Add, get(I), k(step));
    auto* back = arena.New<Br>();
    back->Label = 1;
    auto* body = static_cast<Block*>(block({exit, set, inc, back}));
    // Edits see the finished body, with the exit test at index 0, the update at 1, the step at 2
    // and the back branch at 3.
    if (edit) edit(body);
    loop->Body = body;
    auto* outer = arena.New<Block>();
    outer->Label = 2;
    outer->Stmts = {loop};
    fn.Body = static_cast<Block*>(block({outer}));
    VecTarget target{pool, layout, arena, 8};
    return PlanVecLoop(target, fn, *loop);
  }
};

TEST(VecPlan, SumsOfElementsTakeOneStreamPerLoad) {
  Loop1 f;
  auto p = f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P)));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->LaneW, 4);
  EXPECT_EQ(p->Lanes, 4);
  // 4 lanes of 4 bytes fill 16 bytes; the i64 loop below fills the same 16 with 2 lanes of 8.
  EXPECT_EQ(p->Streams.size(), 1u);
  EXPECT_TRUE(p->Splats.empty());
  EXPECT_FALSE(p->UsesIndex);
  ASSERT_EQ(p->Terms.size(), 1u);
  EXPECT_EQ(p->Terms[0].Expr->Kind, VecKind::Load);
  EXPECT_EQ(p->Bound->As<Get>()->Slot, Loop1::N);  // shared, not copied

  Loop1 w(&Loop1::i64);
  auto q = w.plan(w.bin(OpKind::Add, w.get(Loop1::Acc),
                        w.bin(OpKind::Xor, w.load(Loop1::P), w.load(Loop1::Q))));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->LaneW, 8);
  EXPECT_EQ(q->Lanes, 2);
  EXPECT_EQ(q->Streams.size(), 2u);
  EXPECT_EQ(q->Terms[0].Expr->Kind, VecKind::Bin);
}

// acc - a[i] - b[i] negates both terms; invariants share their splats, two
// invariants fold into one, and the index vector shows.
TEST(VecPlan, TermsSplatsAndIndex) {
  Loop1 f;
  auto p = f.plan(f.bin(OpKind::Sub, f.bin(OpKind::Sub, f.get(Loop1::Acc), f.load(Loop1::P)), f.load(Loop1::Q)));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Terms.size(), 2u);
  EXPECT_TRUE(p->Terms[0].Negate);
  EXPECT_TRUE(p->Terms[1].Negate);

  Loop1 g;  // acc + k + (k + m) + i
  auto q = g.plan(g.bin(OpKind::Add,
                        g.bin(OpKind::Add, g.bin(OpKind::Add, g.get(Loop1::Acc), g.get(Loop1::K)),
                              g.bin(OpKind::Add, g.get(Loop1::K), g.get(Loop1::M))),
                        g.get(Loop1::I)));
  ASSERT_NE(q, nullptr);
  // k appears alone and inside k + m, yet there are two splats: k itself and the whole sum.
  // Registers count down from 15 in order of first use.
  ASSERT_EQ(q->Splats.size(), 2u);
  EXPECT_EQ(q->Splats[0]->Reg, 15);
  EXPECT_EQ(q->Splats[0]->Value->As<Get>()->Slot, Loop1::K);
  EXPECT_EQ(q->Splats[1]->Reg, 14);
  EXPECT_NE(q->Splats[1]->Value->As<BinOp>(), nullptr);
  EXPECT_TRUE(q->UsesIndex);
}

// Bound checks in a term become guards; a check with another comparison
// refuses the loop.
TEST(VecPlan, BoundChecksBecomeGuards) {
  Loop1 f;
  // The block checks i < 0 and i >= m before it yields p[i]. The first check sets ZeroGuard and
  // only the second makes a Guards entry.
  auto p = f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc),
                        f.block({f.panicIf(OpKind::Lt, f.k(0)), f.panicIf(OpKind::Ge, f.get(Loop1::M)),
                                 f.load(Loop1::P)})));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->ZeroGuard);
  ASSERT_EQ(p->Guards.size(), 1u);
  EXPECT_EQ(p->Guards[0].Limit->As<Get>()->Slot, Loop1::M);
  EXPECT_FALSE(p->Guards[0].Strict);

  Loop1 g;
  // Panicking on i <= m is no upper bound check, so no guard can stand for it.
  EXPECT_EQ(g.plan(g.bin(OpKind::Add, g.get(Loop1::Acc),
                         g.block({g.panicIf(OpKind::Le, g.get(Loop1::M)), g.load(Loop1::P)}))),
            nullptr);
}

TEST(VecPlan, RefusedShapes) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<VecPlan>(Loop1&)> plan;
  };
  const Case cases[] = {
      {"acc on the right of sub", [](Loop1& f) { return f.plan(f.bin(OpKind::Sub, f.load(Loop1::P), f.get(Loop1::Acc))); }},
      {"acc twice", [](Loop1& f) { return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.get(Loop1::Acc))); }},
      {"mul", [](Loop1& f) { return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.bin(OpKind::Mul, f.load(Loop1::P), f.k(2)))); }},
      {"a[i + 1]", [](Loop1& f) {
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P, f.bin(OpKind::Add, f.get(Loop1::I), f.k(1)))));
       }},
      {"three loads", [](Loop1& f) {
         // p is loaded twice, so there are three loads over only two base pointers.
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc),
                             f.bin(OpKind::Add, f.load(Loop1::P), f.bin(OpKind::Add, f.load(Loop1::Q), f.load(Loop1::P)))));
       }},
      {"step 2", [](Loop1& f) { return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P)), 2); }},
      {"unsigned counter", [](Loop1& f) {
         f.fn.Slots[Loop1::I].Type = f.u32;
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P)));
       }},
      {"accumulator wider than the counter", [](Loop1& f) {
         f.fn.Slots[Loop1::Acc].Type = f.i64;
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P)));
       }},
      {"a bound of another width", [](Loop1& f) {
         f.fn.Slots[Loop1::N].Type = f.i64;
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P)));
       }},
      {"a bound the body writes", [](Loop1& f) {
         // The write hides inside the term's block, so looking at the four top-level statements
         // alone would miss it.
         auto* set = f.arena.New<Set>();
         set->Slot = Loop1::N;
         set->Value = f.k(3);
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.block({set, f.load(Loop1::P)})));
       }},
      {"a fifth statement", [](Loop1& f) {
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P)), 1,
                       [&](Block* body) { body->Stmts.insert(body->Stmts.begin() + 1, f.k(0)); });
       }},
      {"step before the update", [](Loop1& f) {
         // With the step first, the update would read p[1] in the first round instead of p[0].
         return f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.load(Loop1::P)), 1,
                       [](Block* body) { std::swap(body->Stmts[1], body->Stmts[2]); });
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fixture, because cases retype slots and build their own function.
    Loop1 f;
    EXPECT_EQ(c.plan(f), nullptr) << c.name;
  }
}

// A for-in loop's update sits in the block a continue leaves, after the
// binding of the element.
TEST(VecPlan, UpdateInsideAContinueBlock) {
  Loop1 f;
  auto p = f.plan(f.bin(OpKind::Add, f.get(Loop1::Acc), f.get(Loop1::T)), 1, [&](Block* body) {
    auto* let = f.arena.New<Let>();
    let->Slot = Loop1::T;
    let->Init = f.load(Loop1::P);
    auto* cont = f.arena.New<Block>();
    cont->Label = 3;
    // The update is copied into the new block before index 1 is overwritten with that block.
    cont->Stmts = {let, body->Stmts[1]};
    body->Stmts[1] = cont;
  });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Streams.size(), 1u);
  // The term is the load itself: t has been traced back to its binding.
  EXPECT_EQ(p->Terms[0].Expr->Kind, VecKind::Load);
}

// A local bound inside a term is private to the body; read after the loop
// it refuses the loop.
TEST(VecPlan, LocalsMustBePrivate) {
  auto term = [](Loop1& f) {
    auto* let = f.arena.New<Let>();
    let->Slot = Loop1::T;
    let->Init = f.load(Loop1::P);
    // t is used twice but bound to one load, hence the single stream expected below.
    return f.bin(OpKind::Add, f.get(Loop1::Acc), f.block({let, f.bin(OpKind::Add, f.get(Loop1::T), f.get(Loop1::T))}));
  };
  Loop1 f;
  auto p = f.plan(term(f));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Streams.size(), 1u);
  Loop1 g;
  Node* update = term(g);
  // Called for its side effect of building g.loop and g.fn.Body; the plan is dropped.
  g.plan(update);
  auto* ret = g.arena.New<Return>();
  ret->Value = g.get(Loop1::T);
  // The return comes after the outer block, so t is now read once the loop has ended.
  g.fn.Body->Stmts.push_back(ret);
  EXPECT_EQ(PlanVecLoop(VecTarget{g.pool, g.layout, g.arena, 8}, g.fn, *g.loop), nullptr);
  EXPECT_TRUE(PlanVectors(VecTarget{g.pool, g.layout, g.arena, 8}, g.fn).empty());
}

}  // namespace
}  // namespace ryn::transform::lir::passes
