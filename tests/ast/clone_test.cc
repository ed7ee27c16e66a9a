/*
 * Checks that copying a tree yields an equal but separate tree. Each test builds nodes in an
 * arena, copies them into the same arena and compares the two by field, by dumped text or by sets
 * of node addresses. The first and last tests stamp the source with identities before copying it,
 * so a zero identity in the copy proves a reset and not merely an unstamped source.
 */
#include "ast/clone.h"

#include <gtest/gtest.h>

#include <set>

#include "ast/asttest/marshal.h"
#include "ast/identity.h"
#include "sample.h"

namespace ryn::ast {
namespace {

// The text holds spans but no identities, so a stamped tree and its unstamped copy can dump alike.
// A failed dump is recorded as a test failure and gives an empty string.
std::string Dump(const Node* node) {
  auto text = asttest::MarshalWith(node, {.IncludeSpans = true});
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : "";
}

std::vector<Node*> Nodes(Node* root) {
  std::vector<Node*> nodes;
  EachNode(root, [&](Node* node) { nodes.push_back(node); });
  return nodes;
}

TEST(CloneTest, BinaryExprCopiesValuesAndResetsIdentities) {
  Arena arena;
  testing::Builder b(arena);
  BinaryExpr* sum = b.New<BinaryExpr>();
  sum->Op = token::Kind::Plus;
  sum->LHS = b.Name("a");
  sum->RHS = b.Int("1_000");
  IDGen gen(3);
  AssignIDs(sum, gen);

  BinaryExpr* copy = Clone(arena, sum);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, sum);
  EXPECT_EQ(copy->NodeID(), 0u);
  EXPECT_EQ(copy->Op, token::Kind::Plus);
  EXPECT_EQ(copy->Span, sum->Span);
  auto* lhs = Cast<Ident>(copy->LHS);
  auto* rhs = Cast<IntLit>(copy->RHS);
  EXPECT_NE(lhs, sum->LHS);
  EXPECT_EQ(lhs->NodeID(), 0u);
  EXPECT_EQ(rhs->NodeID(), 0u);
  EXPECT_EQ(lhs->Name, "a");
  EXPECT_EQ(rhs->Value, "1_000");
  EXPECT_EQ(rhs->Span, sum->RHS->Span);

  // Changes to the copy must not show in the source, as they would if the two shared a child.
  lhs->Name = "changed";
  copy->RHS = nullptr;
  EXPECT_EQ(Cast<Ident>(sum->LHS)->Name, "a");
  EXPECT_NE(sum->RHS, nullptr);
}

// A null source gives null through both entry points, while a block without statements still
// becomes a new node.
TEST(CloneTest, AbsentAndEmpty) {
  Arena arena;
  EXPECT_EQ(CloneNode(arena, nullptr), nullptr);
  EXPECT_EQ(Clone<Expr>(arena, nullptr), nullptr);
  Block* empty = arena.New<Block>();
  Block* copy = Clone(arena, empty);
  EXPECT_NE(copy, empty);
  EXPECT_TRUE(copy->Stmts.empty());
}

TEST(CloneTest, WholeTreeIsEqualAndSharesNothingWithTheOriginal) {
  Arena arena;
  testing::Builder b(arena);
  File* file = b.Sample();
  // One node reached along two paths becomes two nodes in the copy.
  auto* fn = Cast<FnDecl>(file->Decls[1]);
  fn->Params[0]->Default = fn->Return;
  IDGen gen(4);
  AssignIDs(file, gen);

  File* copy = Clone(arena, file);
  EXPECT_EQ(Dump(copy), Dump(file));

  std::vector<Node*> original = Nodes(file);
  std::vector<Node*> copied = Nodes(copy);
  ASSERT_EQ(copied.size(), original.size());
  std::set<Node*> before(original.begin(), original.end());
  std::set<Node*> after;
  for (Node* node : copied) {
    EXPECT_EQ(before.count(node), 0u) << KindName(node->kind());
    EXPECT_EQ(node->NodeID(), 0u) << KindName(node->kind());
    after.insert(node);
  }
  EXPECT_EQ(after.size(), copied.size());
  // The set holds the shared return type once while the walk lists it twice, hence the difference
  // of one.
  EXPECT_EQ(before.size() + 1, original.size());

  // The plain records are copied, their references deeply.
  auto* copyFn = Cast<FnDecl>(copy->Decls[1]);
  auto* lit = Cast<StructLit>(Cast<ExprStmt>(Cast<Block>(copyFn->Body)->Stmts[2])->Expr);
  auto* originalLit =
      Cast<StructLit>(Cast<ExprStmt>(Cast<Block>(fn->Body)->Stmts[2])->Expr);
  EXPECT_NE(lit->Fields[0].Value, originalLit->Fields[0].Value);
  EXPECT_EQ(Cast<TemplateLit>(lit->Fields[0].Value)->Chunks,
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ryn::ast
