// Instruction selection of single functions: the frame's shape (prologue,
// patched frame size, temporaries below the slot homes, the epilogue
// emitted once), main's argv capture and exit status.
#include <gtest/gtest.h>

#include "generator/x64/isel.h"
#include "generator/x64/listing.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;
using K = MachOpKind;

std::vector<std::string> Text(const std::vector<MachInst>& insts) {
  std::vector<std::string> out;
  for (const MachInst& m : insts) out.push_back(FormatMach(m));
  return out;
}

struct Fixture {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;
  StringPool strs;

  intern::Index prim(intern::PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }

  std::vector<MachInst> select(SelectOptions options = {}) {
    auto got = SelectFn(pool, fn, strs, options);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<MachInst>{};
  }
};

TEST(Select, EmptyFrameIsPushMovLeaveRet) {
  Fixture f;
  f.fn.Name = "f";
  f.fn.Body = f.arena.New<lir::Block>();
  EXPECT_EQ(Text(f.select()),
            (std::vector<std::string>{"push rbp", "mov rbp, rsp", "leave", "ret"}));
}

TEST(Select, TemporariesLieBelowTheSlotHomesAndTheFrameIsPatched) {
  Fixture f;
  intern::Index i64 = f.prim(intern::PrimKind::I64);
  f.fn.Name = "f";
  f.fn.Result = i64;
  f.fn.Slots = {{"a", i64}, {"b", i64}, {"c", i64}};  // homes at 8, 16, 24
  auto* body = f.arena.New<lir::Block>();
  // a / b takes no temporary; a switch keeps its subject in one.
  auto* get = f.arena.New<lir::Get>({i64, 0});
  get->Slot = 2;
  auto* sw = f.arena.New<lir::Switch>();
  sw->Subject = get;
  body->Stmts.push_back(sw);
  f.fn.Body = body;
  std::vector<MachInst> insts = f.select();
  ASSERT_GE(insts.size(), 4u);
  // The homes end at 24, so the temporaries start at 32 and the first one
  // lies at [rbp-40]; the frame is 48.
  EXPECT_EQ(FormatMach(insts[2]), "sub rsp, 48");
  bool subjectStored = false;
  for (const MachInst& m : insts) {
    if (m.Kind == K::Store && m.StackOff == 40) subjectStored = true;
    EXPECT_FALSE(m.Kind == K::Store && m.StackOff > 24 && m.StackOff < 40) << FormatMach(m);
  }
  EXPECT_TRUE(subjectStored);
}

TEST(Select, ReturnEndsTheFunctionOnceAndMainCapturesArgvFirst) {
  Fixture f;
  intern::Index u8 = f.prim(intern::PrimKind::U8);
  f.fn.Name = "main";
  auto* body = f.arena.New<lir::Block>();
  auto* ret = f.arena.New<lir::Return>();
  body->Stmts.push_back(ret);
  f.fn.Body = body;
  (void)u8;
  std::vector<std::string> text = Text(f.select({.MainResult = false, .Main = true}));
  ASSERT_GE(text.size(), 8u);
  EXPECT_EQ(text[2], "lea rax, [rip+__argc]");
  EXPECT_EQ(text[4], "lea rax, [rip+__argv]");
  // A main without a result exits 0; the return's epilogue is the only one.
  EXPECT_EQ(std::vector<std::string>(text.end() - 3, text.end()),
            (std::vector<std::string>{"mov eax, 0", "leave", "ret"}));
}

TEST(Select, NarrowArithmeticWrapsToItsWidth) {
  Fixture f;
  intern::Index u8 = f.prim(intern::PrimKind::U8);
  f.fn.Name = "f";
  f.fn.Result = u8;
  f.fn.Slots = {{"x", u8}};
  f.fn.Params = {0};
  auto* body = f.arena.New<lir::Block>();
  auto* get = f.arena.New<lir::Get>({u8, 0});
  auto* one = f.arena.New<lir::Get>({u8, 0});
  auto* add = f.arena.New<lir::BinOp>({u8, 0});
  add->Op = lir::OpKind::Add;
  add->L = get;
  add->R = one;
  auto* ret = f.arena.New<lir::Return>();
  ret->Value = add;
  body->Stmts.push_back(ret);
  f.fn.Body = body;
  std::vector<std::string> text = Text(f.select());
  auto add_at = std::find(text.begin(), text.end(), "add rax, rcx");
  ASSERT_NE(add_at, text.end());
  EXPECT_EQ(*(add_at + 1), "movzx rax, al");
}

TEST(Select, AFrameTooLargeFailsInsteadOfWrapping) {
  Fixture f;
  intern::Index u8 = f.prim(intern::PrimKind::U8);
  intern::Index big = f.pool.Intern(intern::ArrayType{3000000000, u8, nullptr});
  f.fn.Name = "f";
  f.fn.Slots = {{"a", big}};
  f.fn.Body = f.arena.New<lir::Block>();
  auto got = SelectFn(f.pool, f.fn, f.strs, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "a frame larger than 256 MiB");
}

TEST(Select, UnknownConstructIsNamed) {
  Fixture f;
  f.fn.Name = "f";
  auto* body = f.arena.New<lir::Block>();
  body->Stmts.push_back(f.arena.New<lir::DeferRunAll>());
  f.fn.Body = body;
  auto got = SelectFn(f.pool, f.fn, f.strs, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "DeferRunAll");
}

}  // namespace
}  // namespace ryn::generator::x64
