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
