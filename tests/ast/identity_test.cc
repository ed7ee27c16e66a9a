/*
 * Checks how nodes get their numbers: a generator packs a file number above a 24-bit counter, and
 * stamping walks the tree in a fixed order, drawing a number for each node that has none. EachNode
 * lists nodes in that same order, so the tests pair its list with the expected numbers. The
 * generator keeps its counter between calls, so one more draw after stamping shows how many
 * numbers were used.
 */
#include "ast/identity.h"

#include <gtest/gtest.h>

#include <vector>

#include "sample.h"

namespace ryn::ast {
namespace {

// The first identity of file 5, for example, is 0x5000001.
constexpr NodeID kFile5 = NodeID{5} << 24;

TEST(IDGenTest, CountsFromOneWithinTheFile) {
  IDGen gen(5);
  EXPECT_EQ(gen.Next(), kFile5 | 1);
  EXPECT_EQ(gen.Next(), kFile5 | 2);
}

TEST(IDGenDeathTest, StopsPastTwentyFourBits) {
  IDGen gen(5);
  NodeID last = 0;
  // Uses up all 16,777,215 local numbers, so the next call must abort rather than carry into the
  // file number.
  for (uint32_t i = 0; i < 0xFFFFFF; i++) last = gen.Next();
  EXPECT_EQ(last, kFile5 | 0xFFFFFF);
  EXPECT_DEATH(gen.Next(), "ast.IDGen: local counter overflows 24-bit limit for fileID 5");
}

std::vector<Node*> Order(Node* root) {
  std::vector<Node*> nodes;
  EachNode(root, [&](Node* node) { nodes.push_back(node); });
  return nodes;
}

// fn #[d(1)] (p: T) R { return x }
TEST(AssignIDsTest, NumbersInFieldOrderWithDecoratorsLast) {
  Arena arena;
  testing::Builder b(arena);
  FnDecl* fn = b.New<FnDecl>();
  IntLit* one = b.Int("1");
  Ident* d = b.Name("d");
  CallExpr* decorator = b.Call(d, {one});
  fn->Decorators = {decorator};
  Param* param = b.New<Param>();
  Ident* paramType = b.Name("T");
  param->Type = paramType;
  fn->Params = {param};
  Ident* ret = b.Name("R");
  fn->Return = ret;
  Block* body = b.New<Block>();
  ReturnStmt* stmt = b.New<ReturnStmt>();
  Ident* x = b.Name("x");
  stmt->Value = x;
  body->Stmts = {stmt};
  fn->Body = body;

  // The decorator's three nodes were made before the parameter but get 8, 9 and 10, since
  // numbering ignores the order of creation.
  std::vector<Node*> want = {fn, param, paramType, ret, body, stmt, x, decorator, d, one};
  EXPECT_EQ(Order(fn), want);
  IDGen gen(5);
  AssignIDs(fn, gen);
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(want[i]->NodeID(), kFile5 | (i + 1)) << KindName(want[i]->kind());
  }
  // Stamping again changes nothing and uses no number.
  AssignIDs(fn, gen);
  EXPECT_EQ(x->NodeID(), kFile5 | 7);
  EXPECT_EQ(gen.Next(), kFile5 | 11);
}

TEST(AssignIDsTest, KeepsExistingIdentitiesAndSharedNodesOnce) {
  Arena arena;
  testing::Builder b(arena);
  Ident* shared = b.Name("s");
  Ident* stamped = b.Name("t");
  stamped->Identity.ID = 999;
  BinaryExpr* sum = b.New<BinaryExpr>();
  sum->LHS = shared;
  sum->RHS = b.Call(stamped, {shared});

  std::vector<Node*> order = Order(sum);
  ASSERT_EQ(order.size(), 5u);  // the shared name is met twice
  EXPECT_EQ(order[1], order[4]);

  IDGen gen(1);
  // The visits are sum, s, call, t, s. The first three get 1, 2 and 3, t keeps 999 without using a
  // number, and s is already stamped when met again, so 4 comes next.
  AssignIDs(sum, gen);
  EXPECT_EQ(sum->NodeID(), (NodeID{1} << 24) | 1);
  EXPECT_EQ(shared->NodeID(), (NodeID{1} << 24) | 2);
  EXPECT_EQ(sum->RHS->NodeID(), (NodeID{1} << 24) | 3);
  EXPECT_EQ(stamped->NodeID(), 999u);
  EXPECT_EQ(gen.Next(), (NodeID{1} << 24) | 4);
}

TEST(AssignIDsTest, ReachesRecordsHeldByValue) {
  Arena arena;
  testing::Builder b(arena);
  File* file = b.Sample();
  IDGen gen(2);
  AssignIDs(file, gen);
  std::vector<Node*> order = Order(file);
  for (size_t i = 0; i < order.size(); i++) {
    EXPECT_EQ(order[i]->NodeID(), (NodeID{2} << 24) | (i + 1)) << KindName(order[i]->kind());
  }
  // Every node made, and the embedded for-in binding, is numbered once.
  EXPECT_EQ(order.size(), arena.size() + 1);
  auto* fn = Cast<FnDecl>(file->Decls[1]);
  auto* loop = Cast<ForInStmt>(Cast<Block>(fn->Body)->Stmts[1]);
  EXPECT_NE(loop->Binding.NodeID(), 0u);
  EXPECT_NE(fn->Params[0]->NodeID(), 0u);

  // A null root is accepted by both the stamping and the listing.
  AssignIDs(nullptr, gen);
  EXPECT_TRUE(Order(nullptr).empty());
}

}  // namespace
}  // namespace ryn::ast
