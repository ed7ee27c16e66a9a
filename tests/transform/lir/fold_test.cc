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


struct Case {
  OpKind op;
  PrimKind type;
  const char* l;
  const char* r;
  const char* want;  // a literal, true/false, or "BinOp" when nothing folds
  uint32_t word = 8;
};

// Results wrap to the type, shift counts are taken modulo 32 below 64 bits
// (iw is 32 bits on a 4-byte word), the smallest value over -1 is itself.
TEST(FoldTest, FoldsWhatTheMachineComputes) {
  const Case cases[] = {
      {OpKind::Add, PrimKind::I8, "127", "1", "-128"},
      {OpKind::Add, PrimKind::U8, "255", "1", "0"},
      {OpKind::Mul, PrimKind::U8, "200", "2", "144"},
      {OpKind::Sub, PrimKind::U16, "0", "1", "65535"},
      {OpKind::Sub, PrimKind::U64, "0", "1", "18446744073709551615"},
      {OpKind::Add, PrimKind::I32, "2147483647", "1", "-2147483648"},
      {OpKind::Add, PrimKind::UW, "4294967295", "1", "0", 4},
      {OpKind::Add, PrimKind::UW, "4294967295", "1", "4294967296", 8},
      {OpKind::Div, PrimKind::I32, "-7", "2", "-3"},
      {OpKind::Rem, PrimKind::I32, "-7", "2", "-1"},
      {OpKind::Div, PrimKind::I8, "-128", "-1", "-128"},
      {OpKind::Div, PrimKind::I32, "-2147483648", "-1", "-2147483648"},
      {OpKind::Div, PrimKind::I64, "-9223372036854775808", "-1", "-9223372036854775808"},
      {OpKind::Rem, PrimKind::I64, "-9223372036854775808", "-1", "0"},
      {OpKind::Div, PrimKind::U32, "4294967295", "2", "2147483647"},
      {OpKind::Div, PrimKind::I32, "5", "0", "BinOp"},
      {OpKind::Rem, PrimKind::U8, "5", "0", "BinOp"},
      {OpKind::Shl, PrimKind::I32, "1", "33", "2"},
      {OpKind::Shl, PrimKind::I8, "1", "33", "2"},
      {OpKind::Shl, PrimKind::I64, "1", "64", "1"},
      {OpKind::Shl, PrimKind::I64, "1", "33", "8589934592"},
      {OpKind::Shl, PrimKind::IW, "1", "33", "2", 4},
      {OpKind::Shl, PrimKind::I8, "1", "7", "-128"},
      {OpKind::Shr, PrimKind::I8, "-1", "1", "-1"},
      {OpKind::Shr, PrimKind::U8, "255", "1", "127"},
      {OpKind::Shr, PrimKind::U32, "4294967295", "36", "268435455"},
      {OpKind::Xor, PrimKind::U8, "255", "15", "240"},
  };
  for (const Case& c : cases) {
    Folding f;
    f.word = c.word;
    Index t = f.prim(c.type);
    EXPECT_EQ(f.folded(f.bin(c.op, t, f.lit(c.type, c.l), f.lit(c.type, c.r))), c.want)
        << c.l << " " << String(c.op) << " " << c.r << " as " << static_cast<int>(c.type) << " word " << c.word;
  }
}

TEST(FoldTest, ComparisonsReadTheOperandsSignedness) {
  const Case cases[] = {
      {OpKind::Lt, PrimKind::I32, "-1", "1", "true"},
      {OpKind::Lt, PrimKind::U32, "4294967295", "1", "false"},
      {OpKind::Ge, PrimKind::U8, "200", "100", "true"},
      {OpKind::Eq, PrimKind::I64, "3", "3", "true"},
      {OpKind::Ne, PrimKind::I64, "3", "3", "false"},
  };
  for (const Case& c : cases) {
    Folding f;
    Index b = f.prim(PrimKind::Bool);
    EXPECT_EQ(f.folded(f.bin(c.op, b, f.lit(c.type, c.l), f.lit(c.type, c.r))), c.want) << String(c.op);
  }
}

// An operand that is dropped must have no effect: x * 0 with a call in x
// keeps the call; identities keep the other operand whatever it holds.
TEST(FoldTest, IdentitiesKeepEffects) {
  Folding f;
  Index i32 = f.prim(PrimKind::I32);
  auto zero = [&] { return f.lit(PrimKind::I32, "0"); };
  auto one = [&] { return f.lit(PrimKind::I32, "1"); };
  EXPECT_EQ(f.folded(f.bin(OpKind::Mul, i32, f.call(PrimKind::I32), zero())), "BinOp");
  EXPECT_EQ(f.folded(f.bin(OpKind::And, i32, zero(), f.call(PrimKind::I32))), "BinOp");
  EXPECT_EQ(f.folded(f.bin(OpKind::Mul, i32, f.get(PrimKind::I32, 0), zero())), "0");
  // A division that may trap is an effect too.
  Node* div = f.bin(OpKind::Div, i32, one(), f.get(PrimKind::I32, 1));
  EXPECT_EQ(f.folded(f.bin(OpKind::Mul, i32, div, zero())), "BinOp");
  EXPECT_EQ(f.fold(f.bin(OpKind::Add, i32, f.call(PrimKind::I32), zero()))->Kind, NodeKind::Call);
  EXPECT_EQ(f.fold(f.bin(OpKind::Mul, i32, one(), f.get(PrimKind::I32, 0)))->Kind, NodeKind::Get);
  EXPECT_EQ(f.folded(f.bin(OpKind::Sub, i32, zero(), f.get(PrimKind::I32, 0))), "BinOp");
  EXPECT_EQ(f.folded(f.bin(OpKind::Xor, i32, f.get(PrimKind::I32, 2), f.get(PrimKind::I32, 2))), "0");
  EXPECT_EQ(f.fold(f.bin(OpKind::Or, i32, f.get(PrimKind::I32, 2), f.get(PrimKind::I32, 2)))->Kind, NodeKind::Get);
  Index f64 = f.prim(PrimKind::F64);
  EXPECT_EQ(f.folded(f.bin(OpKind::Sub, f64, f.get(PrimKind::F64, 3), f.get(PrimKind::F64, 3))), "BinOp");
}

TEST(FoldTest, UnaryAndBranches) {
  Folding f;
  auto un = [&](OpKind op, PrimKind k, Node* x) {
    auto* u = f.arena.New<UnOp>({f.prim(k), 0});
    u->Op = op;
    u->Operand = x;
    return u;
  };
  EXPECT_EQ(f.folded(un(OpKind::Neg, PrimKind::I8, f.lit(PrimKind::I8, "-128"))), "-128");
  EXPECT_EQ(f.folded(un(OpKind::Neg, PrimKind::U8, f.lit(PrimKind::U8, "1"))), "255");
  // `not` complements an integer and negates a bool.
  EXPECT_EQ(f.folded(un(OpKind::Not, PrimKind::U8, f.lit(PrimKind::U8, "5"))), "250");
  EXPECT_EQ(f.folded(un(OpKind::Not, PrimKind::I32, f.lit(PrimKind::I32, "0"))), "-1");
  auto* t = f.arena.New<Const>({f.prim(PrimKind::Bool), 0});
  t->Value = f.pool.Intern(intern::BoolValue{true});
  EXPECT_EQ(f.folded(un(OpKind::Not, PrimKind::Bool, t)), "false");
  Get* x = f.get(PrimKind::I32, 0);
  EXPECT_EQ(f.fold(un(OpKind::Neg, PrimKind::I32, un(OpKind::Neg, PrimKind::I32, x))), x);

  // An If whose condition folds only now is resolved in the same run; on
  // false without Else it leaves an empty block of the If's type.
  auto* cond = f.bin(OpKind::Lt, f.prim(PrimKind::Bool), f.lit(PrimKind::I32, "1"), f.lit(PrimKind::I32, "0"));
  auto* i = f.arena.New<If>({0, 42});
  i->Cond = cond;
  i->Then = f.arena.New<Panic>();
  Node* out = f.fold(i);
  ASSERT_NE(out->As<Block>(), nullptr);
  EXPECT_TRUE(out->As<Block>()->Stmts.empty());
  EXPECT_EQ(out->Src(), 42u);
  // A cast to the operand's own type goes.
  auto* cast = f.arena.New<Cast>({f.prim(PrimKind::I32), 0});
  cast->Operand = x;
  EXPECT_EQ(f.fold(cast), x);
}

}  // namespace
}  // namespace ryn::transform::lir::passes
