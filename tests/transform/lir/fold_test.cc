#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "transform/lir/each_node.h"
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

// A struct copy of a slot into a struct with the same fields, each to its
// own place, reads the slot, even one that is assigned; a swapped pair, a
// struct with fewer fields or a source that is not a slot keeps the copy.
TEST(CopyElideTest, IdentityStructCopiesAreReads) {
  Folding f;
  Index i32 = f.prim(PrimKind::I32), i64 = f.prim(PrimKind::I64);
  auto strct = [&](std::vector<intern::FieldEntry> fields, uint32_t site) {
    return f.pool.Intern(
        intern::StructType{intern::OriginKey{intern::OriginMode::Instance, nullptr, nullptr, 0, site}, std::move(fields)});
  };
  Index ab = strct({{"a", false, i32}, {"b", false, i64}}, 1);
  Index same = strct({{"a", false, i32}, {"b", false, i64}}, 2);
  Index onlyA = strct({{"a", false, i32}}, 3);
  ASSERT_EQ((std::set<Index>{ab, same, onlyA}.size()), 3u);
  struct Case {
    Index to;
    std::vector<FieldPair> pairs;
    bool fromCall;
    bool read;
  };
  const Case cases[] = {
      {ab, {{0, 0}, {1, 1}}, false, true},     {same, {{0, 0}, {1, 1}}, false, true},
      {ab, {{0, 1}, {1, 0}}, false, false},    {onlyA, {{0, 0}}, false, false},
      {ab, {{0, 0}, {1, 1}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    f.fn.Slots.assign(2, SlotInfo{"", ab});
    auto* copy = f.arena.New<StructCopy>({c.to, 9});
    copy->FieldMap = c.pairs;
    if (c.fromCall) {
      copy->From = f.call(PrimKind::I32);
      copy->From->Meta.Ty = ab;
    } else {
      copy->From = f.arena.New<Get>({ab, 0});
    }
    auto* set = f.arena.New<Set>();
    set->Slot = 0;
    set->Value = f.call(PrimKind::I32);
    auto* ret = f.arena.New<Return>();
    ret->Value = copy;
    f.fn.Body = f.arena.New<Block>();
    f.fn.Body->Stmts = {set, ret};
    Env env{f.pool, f.arena, 8};
    ElideCopies(env, f.fn);
    auto* get = ret->Value->As<Get>();
    EXPECT_EQ(get != nullptr, c.read) << PrintFn(f.fn);
    if (get != nullptr) {
      EXPECT_EQ(get->Slot, 0);
      EXPECT_EQ(get->Type(), c.to);
      EXPECT_EQ(get->Src(), 9u);
    }
  }
}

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

// A copy `let d = s` of an assigned slot goes when the rest of its block
// reads d wherever d is read and never writes s (lowering's copy of an
// index); a write of s after the copy, a read of d past the block, a
// deferred body reading d, or s's address taken keeps it.
TEST(CopyElideTest, ShortLivedCopiesOfAssignedSlots) {
  enum Rest { ReadOnly, WritesSource, ReadAfterBlock, Deferred, AddressTaken };
  for (Rest rest : {ReadOnly, WritesSource, ReadAfterBlock, Deferred, AddressTaken}) {
    Folding f;
    f.fn.Slots.resize(3, SlotInfo{"", f.prim(PrimKind::I32)});
    auto set = [&](SlotID slot, Node* value) {
      auto* n = f.arena.New<Set>();
      n->Slot = slot;
      n->Value = value;
      return n;
    };
    auto ret = [&](Node* value) {
      auto* n = f.arena.New<Return>();
      n->Value = value;
      return n;
    };
    auto* copy = f.arena.New<Let>();
    copy->Slot = 1;
    copy->Init = f.get(PrimKind::I32, 0);
    Get* use = f.get(PrimKind::I32, 1);
    auto* inner = f.arena.New<Block>();
    inner->Stmts = {copy};
    f.fn.Body = f.arena.New<Block>();
    f.fn.Body->Stmts = {set(0, f.call(PrimKind::I32)), inner};
    switch (rest) {
      case ReadOnly: inner->Stmts.push_back(ret(use)); break;
      case WritesSource: inner->Stmts.insert(inner->Stmts.end(), {set(0, f.call(PrimKind::I32)), ret(use)}); break;
      case ReadAfterBlock:
        inner->Stmts.push_back(set(2, f.get(PrimKind::I32, 1)));
        f.fn.Body->Stmts.push_back(ret(use));
        break;
      case Deferred: {
        auto* defer = f.arena.New<DeferRegister>();
        defer->Body = set(2, use);
        inner->Stmts.insert(inner->Stmts.end(), {defer, set(0, f.call(PrimKind::I32))});
        break;
      }
      case AddressTaken: {
        auto* addr = f.arena.New<AddrOf>({f.prim(PrimKind::I64), 0});
        addr->Place = f.get(PrimKind::I32, 0);
        auto* let = f.arena.New<Let>();
        let->Slot = 2;
        let->Init = addr;
        inner->Stmts.insert(inner->Stmts.end(), {let, ret(use)});
        break;
      }
    }
    size_t before = inner->Stmts.size();
    Env env{f.pool, f.arena, 8};
    ElideCopies(env, f.fn);
    if (rest == ReadOnly) {
      EXPECT_EQ(inner->Stmts.size(), before - 1);
      EXPECT_EQ(use->Slot, 0);
    } else {
      EXPECT_EQ(inner->Stmts.size(), before) << rest;
      EXPECT_EQ(use->Slot, 1) << rest;
    }
  }
}

}  // namespace
}  // namespace ryn::transform::lir::passes

namespace ryn::transform::lir::passes {
namespace {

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

namespace ryn::transform::lir::passes {
namespace {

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
  size_t run(std::vector<Node*> middle, Node* bound = nullptr) {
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
    fn.Body->Stmts = {exit};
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

// Counted loops nested eight deep, each with a statement of its own: each
// copy of a nested loop may be unrolled again, but the nodes the copies
// add are held to a budget linear in the function, where repeating every
// level would multiply the function by 4^8. The outermost loops are still
// unrolled, and a function of loops that do not nest is unrolled whole.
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
    EXPECT_EQ(bodies.back()->Stmts.size(), nested ? 17u : 13u) << nested;  // the outermost loop
    if (!nested) {
      for (Block* body : bodies) EXPECT_EQ(body->Stmts.size(), 13u);
    }
  }
}

}  // namespace
}  // namespace ryn::transform::lir::passes
