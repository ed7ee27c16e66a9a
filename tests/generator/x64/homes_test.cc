// Register placement on small functions: which slots get registers, which
// stay in memory, and the order registers are handed out in.
#include <gtest/gtest.h>

#include "generator/x64/homes.h"
#include "generator/x64/scalar.h"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;

struct PlaceFixture {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;
  intern::Index i64 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I64, ""});
  intern::Index f64 = pool.Intern(intern::PrimitiveType{intern::PrimKind::F64, ""});
  intern::Index ptr = pool.Intern(intern::PointerType{i64, false});
  intern::Index none = pool.Intern(intern::PrimitiveType{intern::PrimKind::Void, ""});
  std::vector<lir::SlotID> stackOrder;

  lir::Node* get(lir::SlotID s) {
    auto* g = arena.New<lir::Get>({fn.Slots[static_cast<size_t>(s)].Type, 0});
    g->Slot = s;
    return g;
  }
  lir::Node* let(lir::SlotID s, lir::Node* init) {
    auto* l = arena.New<lir::Let>({0, 0});
    l->Slot = s;
    l->Init = init;
    return l;
  }
  lir::Node* call(std::vector<lir::Node*> args) {
    auto* c = arena.New<lir::Call>({i64, 0});
    c->Target = "g";
    c->Args = std::move(args);
    return c;
  }
  lir::Node* ret(lir::Node* v) {
    auto* r = arena.New<lir::Return>({0, 0});
    r->Value = v;
    return r;
  }
  // The homes of a function with these slots and statements.
  std::vector<int> plan(std::vector<intern::Index> slots, std::vector<lir::SlotID> params,
                        const std::function<std::vector<lir::Node*>()>& body, bool scratchTaken = false) {
    fn.Slots.clear();
    for (intern::Index t : slots) fn.Slots.push_back({"s", t});
    fn.Params = std::move(params);
    fn.Result = i64;
    auto* b = arena.New<lir::Block>({0, 0});
    b->Stmts = body();
    fn.Body = b;
    MetaIR meta = BuildMetaFromLIR(&fn);
    return PlanHomes(pool, fn, meta, [&](intern::Index t) { return t == i64 || t == ptr; }, scratchTaken,
                        &stackOrder);
  }
};

TEST(HomesTest, SlotsTakeRegistersWhereTheyMay) {
  PlaceFixture f;
  EXPECT_TRUE(f.plan({}, {}, [] { return std::vector<lir::Node*>{}; }).empty());
  // A call-free function: r8 and r9 first, then callee-saved registers;
  // an unread slot and a float stay in memory.
  auto homes = f.plan({f.i64, f.i64, f.i64, f.i64, f.f64}, {}, [&] {
    return std::vector<lir::Node*>{f.let(0, nullptr), f.let(1, f.get(0)), f.let(2, f.get(1)), f.let(3, f.get(2)),
                                   f.let(4, nullptr), f.ret(f.get(4))};
  });
  ASSERT_EQ(homes.size(), 5u);
  EXPECT_EQ(homes[3], -1);
  EXPECT_EQ(homes[4], -1);
  // Each copy of the chain lives from its binding to the next one's: the
  // first and the third share a register.
  std::vector<int> regs = {homes[0], homes[1], homes[2]};
  std::sort(regs.begin(), regs.end());
  EXPECT_EQ(regs, (std::vector<int>{R8, R8, R9}));
  EXPECT_EQ(homes[0], homes[2]);
  // A function whose vector loop holds r8 and r9 gives its slots
  // callee-saved registers only.
  homes = f.plan({f.i64, f.i64}, {}, [&] { return std::vector<lir::Node*>{f.let(0, nullptr), f.let(1, f.get(0)), f.ret(f.get(1))}; },
                 true);
  regs = {homes[0], homes[1]};
  std::sort(regs.begin(), regs.end());
  EXPECT_EQ(regs, (std::vector<int>{RBX, R12}));
  // A slot whose address is taken stays in memory; a pointer whose target
  // is read through does not.
  homes = f.plan({f.i64, f.ptr}, {}, [&] {
    auto* addr = f.arena.New<lir::AddrOf>({f.ptr, 0});
    addr->Place = f.get(0);
    auto* field = f.arena.New<lir::FieldGet>({f.i64, 0});
    field->Subject = f.get(1);
    return std::vector<lir::Node*>{f.let(0, nullptr), f.let(1, addr), f.ret(field)};
  });
  EXPECT_EQ(homes[0], -1);
  EXPECT_NE(homes[1], -1);
  EXPECT_EQ(f.stackOrder, (std::vector<lir::SlotID>{0}));
  // A slot without a value takes neither a register nor stack bytes; only
  // the slots in memory are handed stack homes.
  homes = f.plan({f.none, f.f64, f.i64}, {}, [&] {
    return std::vector<lir::Node*>{f.let(0, nullptr), f.let(1, nullptr), f.let(2, f.get(1)), f.ret(f.get(2))};
  });
  EXPECT_EQ(homes[0], -1);
  EXPECT_NE(homes[2], -1);
  EXPECT_EQ(f.stackOrder, (std::vector<lir::SlotID>{1}));
}

// Slots share a register where their live spans do not meet. A slot read
// in a loop before the loop binds it carries its value round the back
// edge: it lives throughout the loop and shares with nothing in it; a slot
// bound afresh on each pass lives from its binding to its last read. With
// deferred code every slot lives throughout.
TEST(HomesTest, SlotsShareRegistersWhereTheirSpansDoNotMeet) {
  PlaceFixture f;
  auto loopBody = [&] {
    auto* body = f.arena.New<lir::Block>({0, 0});
    body->Stmts = {f.let(1, f.get(2)), f.let(2, f.get(1)), f.let(3, nullptr), f.ret(f.get(3))};
    auto* loop = f.arena.New<lir::Loop>({0, 0});
    loop->Label = 1;
    loop->Body = body;
    return loop;
  };
  auto homes = f.plan({f.i64, f.i64, f.i64, f.i64}, {}, [&] { return std::vector<lir::Node*>{loopBody()}; });
  EXPECT_NE(homes[2], -1);
  EXPECT_NE(homes[1], homes[2]);
  EXPECT_NE(homes[3], homes[2]);
  EXPECT_EQ(homes[3], homes[1]);
  homes = f.plan({f.i64, f.i64, f.i64, f.i64}, {}, [&] {
    return std::vector<lir::Node*>{f.arena.New<lir::DeferRunAll>({0, 0}), loopBody()};
  });
  EXPECT_NE(homes[3], homes[1]);
}

TEST(HomesTest, SlotsLiveAcrossCallsTakeCalleeSavedRegisters) {
  PlaceFixture f;
  // Six slots defined before a call and read after it: parameters first,
  // then by slot number; the sixth finds no register. No scratch register
  // in a function that calls.
  auto homes = f.plan({f.i64, f.i64, f.i64, f.i64, f.i64, f.i64, f.i64}, {5}, [&] {
    std::vector<lir::Node*> body;
    for (lir::SlotID s = 0; s < 5; s++) body.push_back(f.let(s, nullptr));
    std::vector<lir::Node*> args;
    for (lir::SlotID s = 0; s < 6; s++) args.push_back(f.get(s));
    body.push_back(f.let(6, f.call({})));
    body.push_back(f.ret(f.call(args)));
    return body;
  });
  EXPECT_EQ(homes, (std::vector<int>{R12, R13, R14, R15, -1, RBX, -1}));
  EXPECT_EQ(CollectCSRRegs({R13, -1, RBX}), (std::vector<GPReg>{RBX, R13}));
}

}  // namespace
}  // namespace ryn::generator::x64
