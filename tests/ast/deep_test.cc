// The parser bounds nesting at 1,000 levels, and each level may add several
// tree levels. Deep copy, stamping, the walker and the dump keep their own
// stacks, so depth is bounded by memory, not by the call stack (whose frames
// are large under sanitizers).
#include <gtest/gtest.h>

#include "ast/asttest/marshal.h"
#include "ast/clone.h"
#include "ast/identity.h"
#include "visitor/visitor.h"

namespace ryn::ast {
namespace {

constexpr int kLevels = 1000;
// Far deeper than any call stack would allow with one frame per level.
constexpr int kDeepLevels = 10000;

// { f([ { f([ ... ]) } ]) }: four tree levels per level of nesting.
Block* NestedBlocks(Arena& arena, int levels) {
  Block* inner = arena.New<Block>();
  for (int i = 0; i < levels; i++) {
    ArrayLit* array = arena.New<ArrayLit>();
    array->Elems = {inner};
    CallExpr* call = arena.New<CallExpr>();
    call->Callee = arena.New<Ident>();
    call->Args = {array};
    ExprStmt* stmt = arena.New<ExprStmt>();
    stmt->Expr = call;
    Block* outer = arena.New<Block>();
    outer->Stmts = {stmt};
    inner = outer;
  }
  return inner;
}

class Counter : public visitor::Visitor {
 public:
  bool Pre(Node*) override {
    pre++;
    return true;
  }
  void Post(Node*) override { post++; }
  int pre = 0;
  int post = 0;
};

TEST(DeepTreeTest, StampCopyAndWalk) {
  Arena arena;
  Block* root = NestedBlocks(arena, kDeepLevels);
  const int nodes = 5 * kDeepLevels + 1;
  ASSERT_EQ(arena.size(), static_cast<size_t>(nodes));

  IDGen gen(7);
  AssignIDs(root, gen);
  int seen = 0;
  EachNode(root, [&](Node*) { seen++; });
  EXPECT_EQ(seen, nodes);

  Block* copy = Clone(arena, root);
  Counter counter;
  visitor::Walk(counter, copy);
  EXPECT_EQ(counter.pre, nodes);
  EXPECT_EQ(counter.post, nodes);
}

TEST(DeepTreeTest, DumpAThousandLevels) {
  Arena arena;
  Expr* expr = arena.New<Ident>();
  for (int i = 0; i < kLevels; i++) {
    UnaryExpr* negate = arena.New<UnaryExpr>();
    negate->Op = token::Kind::Minus;
    negate->Operand = expr;
    expr = negate;
  }
  for (bool spans : {false, true}) {
    auto text = asttest::MarshalWith(expr, {.IncludeSpans = spans});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->substr(text->size() - 3), "\n}\n");
  }
}

}  // namespace
}  // namespace ryn::ast
