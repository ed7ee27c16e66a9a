#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transform/lir/passes/internal.h"
#include "transform/lir/passes/passes.h"

namespace ryn::transform::lir::passes {
namespace {

using intern::PrimKind;

// One function `return <expr>` over a fresh pool, folded with a word of
// `word` bytes.
struct Folding {
  intern::Pool pool;
  Arena arena;
  Fn fn;
  uint32_t word = 8;

  Index prim(PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }
  Const* lit(PrimKind k, std::string text) {
    Index t = prim(k);
    auto* c = arena.New<Const>({t, 7});
    c->Value = pool.Intern(intern::IntValue{t, std::move(text)});
    return c;
  }
  Node* bin(OpKind op, Index type, Node* l, Node* r) {
    auto* b = arena.New<BinOp>({type, 0});
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  Get* get(PrimKind k, SlotID slot) {
    auto* g = arena.New<Get>({prim(k), 0});
    g->Slot = slot;
    return g;
  }
  Call* call(PrimKind k) {
    auto* c = arena.New<Call>({prim(k), 0});
    c->Target = "f";
    return c;
  }
  // The returned value after folding.
  Node* fold(Node* value) {
    auto* ret = arena.New<Return>();
    ret->Value = value;
    fn.Body = arena.New<Block>();
    fn.Body->Stmts = {ret};
    Env env{pool, arena, word};
    FoldConstants(env, fn);
    return fn.Body->Stmts[0]->As<Return>()->Value;
  }
  // The folded value as text: the literal of an integer constant, true or
  // false, or the kind of what was left.
  std::string folded(Node* value) {
    Node* out = fold(value);
    auto* c = out->As<Const>();
    if (c == nullptr) return std::string(KindName(out->Kind));
    const intern::Value& v = pool.Get(c->Value);
    if (auto* b = std::get_if<intern::BoolValue>(&v)) return b->V ? "true" : "false";
    return std::get<intern::IntValue>(v).Lit;
  }
};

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

namespace ryn::transform::lir::passes {
namespace {

// `let b = a` reads a in b's place when neither slot is ever assigned; an
// assignment anywhere, as `v = f(v)` makes, keeps the copy, while a new
// binding of the call's result (`let v2 = f(v)`) elides it.
TEST(CopyElideTest, CopiesOfSlotsNeverAssigned) {
  for (bool assigned : {false, true}) {
    Folding f;
    f.fn.Slots.resize(3, SlotInfo{"", f.prim(PrimKind::I32)});
    auto* let = f.arena.New<Let>();
    let->Slot = 1;
    let->Init = f.get(PrimKind::I32, 0);
    Call* call = f.call(PrimKind::I32);
    call->Args = {f.get(PrimKind::I32, 1)};
    Node* bind;
    if (assigned) {
      auto* set = f.arena.New<Set>();
      set->Slot = 0;
      set->Value = call;
      bind = set;
    } else {
      auto* let2 = f.arena.New<Let>();
      let2->Slot = 2;
      let2->Init = call;
      bind = let2;
    }
    auto* ret = f.arena.New<Return>();
    ret->Value = f.get(PrimKind::I32, 1);
    f.fn.Body = f.arena.New<Block>();
    f.fn.Body->Stmts = {let, bind, ret};
    Env env{f.pool, f.arena, 8};
    ElideCopies(env, f.fn);
    if (assigned) {
      EXPECT_EQ(f.fn.Body->Stmts.size(), 3u);
      EXPECT_EQ(ret->Value->As<Get>()->Slot, 1);
    } else {
      ASSERT_EQ(f.fn.Body->Stmts.size(), 2u);
      EXPECT_EQ(call->Args[0]->As<Get>()->Slot, 0);
      EXPECT_EQ(ret->Value->As<Get>()->Slot, 0);
    }
  }
}

}  // namespace
}  // namespace ryn::transform::lir::passes
