// Region scheduling: which roots may trade places, and the order the
// scheduled copy of a function gives its statements.
#include "generator/x64/lir_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;

struct RegionFixture {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;
  intern::Index i64 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I64, ""});

  explicit RegionFixture(size_t slots) {
    for (size_t s = 0; s < slots; s++) fn.Slots.push_back({"s" + std::to_string(s), i64});
  }
  lir::Node* get(lir::SlotID s) {
    auto* g = arena.New<lir::Get>({i64, 0});
    g->Slot = s;
    return g;
  }
  lir::Node* k(int64_t v) {
    auto* c = arena.New<lir::Const>({i64, 0});
    c->Value = pool.Intern(intern::IntValue{i64, std::to_string(v)});
    return c;
  }
  lir::Node* set(lir::SlotID s, lir::Node* v) {
    auto* n = arena.New<lir::Set>();
    n->Slot = s;
    n->Value = v;
    return n;
  }
  lir::Node* call(std::vector<lir::Node*> args) {
    auto* c = arena.New<lir::Call>();
    c->Target = "g";
    c->Args = std::move(args);
    c->Discarded = true;
    return c;
  }
  lir::Block* block(std::vector<lir::Node*> stmts) {
    auto* b = arena.New<lir::Block>();
    b->Stmts = std::move(stmts);
    return b;
  }
  // The positions in `before` of the scheduled statements of the block at
  // `path` (indexes into nested statement lists).
  std::vector<size_t> order(const std::vector<lir::Node*>& before, std::vector<size_t> path = {}) {
    lir::Arena copies;
    lir::Fn out = ScheduledFn(&pool, fn, copies);
    lir::Block* b = out.Body;
    for (size_t p : path) b = b->Stmts[p]->As<lir::Block>();
    std::vector<size_t> got;
    for (lir::Node* s : b->Stmts) {
      std::string text = lir::Print(s);
      for (size_t i = 0; i < before.size(); i++) {
        if (lir::Print(before[i]) == text) got.push_back(i);
      }
    }
    return got;
  }
};

// A root that a chain of later roots depends on goes first; independent
// roots without such a chain keep their order; two roots never move.
TEST(LirSchedule, ChainsGoFirstAndEqualsKeepTheirOrder) {
  RegionFixture f(6);
  std::vector<lir::Node*> stmts = {f.set(3, f.get(5)), f.set(1, f.k(1)), f.set(2, f.get(1)), f.set(4, f.get(2))};
  f.fn.Body = f.block(stmts);
  std::vector<size_t> got = f.order(stmts);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 1u);
  EXPECT_EQ(got[1], 2u);

  RegionFixture g(3);
  std::vector<lir::Node*> same = {g.set(0, g.k(1)), g.set(1, g.k(2)), g.set(2, g.k(3))};
  g.fn.Body = g.block(same);
  EXPECT_EQ(g.order(same), (std::vector<size_t>{0, 1, 2}));

  RegionFixture h(3);
  std::vector<lir::Node*> two = {h.set(2, h.get(0)), h.set(0, h.k(1))};
  h.fn.Body = h.block({h.block(two)});
  EXPECT_EQ(h.order(two, {0}), (std::vector<size_t>{0, 1}));
}

// A write of a slot whose address is taken is a memory write: it never
// passes a call, which may read the slot through the pointer.
TEST(LirSchedule, AddressTakenSlotsAreMemory) {
  RegionFixture f(4);  // s0 x, s1 p, s2 y
  auto* addr = f.arena.New<lir::AddrOf>();
  addr->Place = f.get(0);
  auto* let = f.arena.New<lir::Let>();
  let->Slot = 1;
  let->Init = addr;
  std::vector<lir::Node*> inner = {f.call({f.get(1)}), f.set(0, f.k(1)), f.set(2, f.get(0))};
  f.fn.Body = f.block({let, f.block(inner)});
  EXPECT_EQ(f.order(inner, {1}), (std::vector<size_t>{0, 1, 2}));

  // Without the address taken, the write may go before the call.
  RegionFixture g(4);
  std::vector<lir::Node*> free = {g.call({g.get(1)}), g.set(0, g.k(1)), g.set(2, g.get(0))};
  g.fn.Body = g.block({g.block(free)});
  EXPECT_EQ(g.order(free, {0})[0], 1u);
}

TEST(LirSchedule, Conflicts) {
  auto effects = [](auto edit) {
    RootEffects e;
    edit(e);
    return e;
  };
  RootEffects readsA = effects([](RootEffects& e) { e.ReadSlots = {1}; });
  RootEffects writesA = effects([](RootEffects& e) { e.WriteSlots = {1}; });
  RootEffects memRead = effects([](RootEffects& e) { e.MemRead = true; });
  RootEffects memWrite = effects([](RootEffects& e) { e.MemWrite = true; });
  RootEffects call = effects([](RootEffects& e) { e.CallLike = true; });
  RootEffects panics = effects([](RootEffects& e) { e.CanPanic = true; });
  RootEffects control = effects([](RootEffects& e) { e.Control = true; });
  RootEffects none;
  struct Case {
    const char* name;
    const RootEffects& a;
    const RootEffects& b;
    bool conflict;
  };
  const Case cases[] = {
      {"two reads", readsA, readsA, false},
      {"read and write", readsA, writesA, true},
      {"two memory reads", memRead, memRead, false},
      {"memory read and write", memRead, memWrite, true},
      {"call and slot read", call, readsA, false},
      {"call and memory read", call, memRead, true},
      {"panic and memory read", panics, memRead, false},
      {"panic and memory write", memWrite, panics, true},
      {"control and nothing", none, control, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RootsConflict(c.a, c.b), c.conflict) << c.name;
    EXPECT_EQ(RootsConflict(c.b, c.a), c.conflict) << c.name;
  }
}

}  // namespace
}  // namespace ryn::generator::x64
