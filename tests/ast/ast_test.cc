/*
 * Tests the syntax tree's node classes: the totals of the kind table, casts between a node and its
 * category bases, node ownership in the arena, and small queries on names, operators and unions.
 * Two tests expand the kind table through a macro that hands a typed null pointer to a generic
 * lambda, so a kind added to the table is exercised without a new line here. Arenas are local to a
 * test, and node pointers are used only while the nodes' arena lives.
 */
#include "ast/ast.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ast/fields.h"

namespace ryn::ast {
namespace {

TEST(SchemaTest, KindsCategoriesAndFields) {
  ASSERT_EQ(kNodeKindCount, 83);
  int expr = 0, type = 0, decl = 0, stmt = 0, pattern = 0, nodeOnly = 0, fieldCount = 0;
  std::set<std::string_view> names;
  // The pointer carries only the type K and is null, so it must not be dereferenced.
  auto count = [&](auto* kind) {
    using K = std::remove_pointer_t<decltype(kind)>;
    uint8_t c = Categories(K::kKind);
    // A kind may count in several categories, so the totals below add up to more than 83.
    expr += (c & kCategoryExpr) != 0;
    type += (c & kCategoryType) != 0;
    decl += (c & kCategoryDecl) != 0;
    stmt += (c & kCategoryStmt) != 0;
    pattern += (c & kCategoryPattern) != 0;
    nodeOnly += c == 0;
    // Each type is also an expression: of the 43 expression kinds 26 are types, which leaves 17
    // that are not.
    if (c & kCategoryType) {
      EXPECT_TRUE(c & kCategoryExpr) << KindName(K::kKind);
    }
    // Two kinds with the same name would leave the set smaller than 83.
    names.insert(KindName(K::kKind));
    K node;
    fields::Fields<K>::Each(node, [&](auto, std::string_view, auto&) { fieldCount++; });
  };
#define COUNT(K, ...) count(static_cast<K*>(nullptr));
  RYN_AST_NODE_KINDS(COUNT)
#undef COUNT
  EXPECT_EQ(expr, 43);
  EXPECT_EQ(type, 26);
  EXPECT_EQ(decl, 13);
  EXPECT_EQ(stmt, 16);
  EXPECT_EQ(pattern, 8);
  EXPECT_EQ(nodeOnly, 8);
  EXPECT_EQ(names.size(), 83u);
  // Fields after Identity and Span, over all kinds.
  EXPECT_EQ(fieldCount, 195);
}

TEST(CastTest, CategoriesShareOneNode) {
  Arena arena;
  Block* block = arena.New<Block>();
  Expr* asExpr = block;
  Stmt* asStmt = block;
  Node* node = asExpr;
  // Both paths must reach one shared Node; a separate Node in each category base would give two
  // addresses.
  EXPECT_EQ(node, static_cast<Node*>(asStmt));
  EXPECT_EQ(As<Stmt>(node), asStmt);
  // A sideways cast: Stmt does not derive from Expr, so the way leads through the whole Block.
  EXPECT_EQ(As<Expr>(asStmt), asExpr);
  EXPECT_EQ(As<Block>(asStmt), block);
  EXPECT_EQ(As<Type>(node), nullptr);
  EXPECT_EQ(As<Decl>(node), nullptr);
  EXPECT_EQ(As<CallExpr>(node), nullptr);
  EXPECT_EQ(As<Expr>(static_cast<Node*>(nullptr)), nullptr);

  ValueDecl* decl = arena.New<ValueDecl>();
  Stmt* declStmt = decl;
  EXPECT_EQ(As<Decl>(declStmt), static_cast<Decl*>(decl));
  EXPECT_EQ(As<ValueDecl>(declStmt), decl);

  Ident* ident = arena.New<Ident>();
  const Node* constNode = ident;
  EXPECT_TRUE(Is<Type>(constNode));
  EXPECT_TRUE(Is<Expr>(constNode));
  EXPECT_FALSE(Is<Stmt>(constNode));
  EXPECT_EQ(As<Ident>(constNode), ident);
  EXPECT_EQ(Cast<Type>(constNode), static_cast<const Type*>(ident));
  // Cast passes null through, although it stops the program on a wrong kind.
  EXPECT_EQ(Cast<Ident>(static_cast<Node*>(nullptr)), nullptr);
  EXPECT_EQ(arena.size(), 3u);
}

TEST(CastTest, EveryKindReachesItsCompleteNode) {
  Arena arena;
  auto check = [&](auto* kind) {
    using K = std::remove_pointer_t<decltype(kind)>;
    K* made = arena.New<K>();
    Node* node = made;
    EXPECT_EQ(node->kind(), K::kKind);
    EXPECT_EQ(node->Complete(), static_cast<void*>(made)) << KindName(K::kKind);
    EXPECT_EQ(As<K>(node), made) << KindName(K::kKind);
    // Each category reaches the part the compiler's own conversion gives.
    auto category = [&](auto* want) {
      using C = std::remove_pointer_t<decltype(want)>;
      // The argument arrives null and is replaced only when K derives from C, so the same check
      // expects null for every category K lacks.
      if constexpr (std::is_base_of_v<C, K>) want = made;
      EXPECT_EQ(As<C>(node), want) << KindName(K::kKind) << " as " << detail::TypeName<C>();
    };
    category(static_cast<Expr*>(nullptr));
    category(static_cast<Type*>(nullptr));
    category(static_cast<Decl*>(nullptr));
    category(static_cast<Stmt*>(nullptr));
    category(static_cast<Pattern*>(nullptr));
    // The copy must resolve to its own address, not the original's. It also counts as a node: 2 *
    // 83 = 166 in the end.
    K* copy = arena.Copy<K>(*made);
    EXPECT_EQ(As<K>(static_cast<Node*>(copy)), copy) << KindName(K::kKind);
  };
#define CHECK_KIND(K, ...) check(static_cast<K*>(nullptr));
  RYN_AST_NODE_KINDS(CHECK_KIND)
#undef CHECK_KIND
  EXPECT_EQ(arena.size(), 2u * kNodeKindCount);
}

TEST(ArenaTest, KeepsNodesAcrossManyChunksAndMoves) {
  Arena arena;
  std::vector<Ident*> idents;
  for (int i = 0; i < 10000; i++) {
    Ident* ident = arena.New<Ident>();
    // Longer than a short string's inline room, so each owns heap memory that
    // only the node's own destructor frees.
    ident->Name = "a_name_long_enough_to_leave_the_node_" + std::to_string(i);
    idents.push_back(ident);
  }
  EXPECT_EQ(arena.size(), 10000u);
  Arena moved(std::move(arena));
  EXPECT_EQ(arena.size(), 0u);
  EXPECT_EQ(moved.size(), 10000u);
  // The pointer was taken before the move, so moving an arena must leave its nodes in place.
  EXPECT_EQ(idents[9999]->Name, "a_name_long_enough_to_leave_the_node_9999");
  // A moved-from arena can be assigned to and filled again: 10000 nodes come back and one is
  // added.
  arena = std::move(moved);
  arena.New<BoolLit>();
  EXPECT_EQ(arena.size(), 10001u);
  EXPECT_EQ(moved.size(), 0u);
}

TEST(CastDeathTest, WrongKindStops) {
  Arena arena;
  Node* ident = arena.New<Ident>();
  // The text is matched against the error output of the dying child process.
  EXPECT_DEATH(Cast<CallExpr>(ident), "ast: cannot cast Ident node to CallExpr");
  EXPECT_DEATH(Cast<Pattern>(ident), "ast: cannot cast Ident node to Pattern");
}

TEST(QueryTest, NamesOfEnumerations) {
  EXPECT_EQ(String(DeclKind::DeclType), "DeclType");
  EXPECT_EQ(String(DeclKind::DeclMut), "DeclMut");
  EXPECT_EQ(String(static_cast<DeclKind>(3)), "DeclKind?");
  EXPECT_EQ(String(CatchForm::CBlock), "CBlock");
  EXPECT_EQ(String(static_cast<CatchForm>(-1)), "CatchForm?");
  EXPECT_EQ(KindName(NodeKind::File), "File");
  EXPECT_EQ(KindName(NodeKind::TuplePattern), "TuplePattern");
}

TEST(QueryTest, NodeQueries) {
  Arena arena;
  EXPECT_EQ(DeclName(nullptr), "");
  ValueDecl* decl = arena.New<ValueDecl>();
  decl->Name = "answer";
  EXPECT_EQ(DeclName(decl), "answer");

  EXPECT_EQ(LocalName(ImportBinding{.Name = "print"}), "print");
  EXPECT_EQ(LocalName(ImportBinding{.Name = "print", .Local = "p"}), "p");

  AssignStmt* assign = arena.New<AssignStmt>();
  for (auto [op, compound] : {std::pair{token::Kind::Illegal, false},
                              {token::Kind::Assign, false},
                              {token::Kind::Plus, true}}) {
    assign->Op = op;
    EXPECT_EQ(Compound(*assign), compound) << token::String(op);
  }

  UnionType* literals = arena.New<UnionType>();
  // A union without members passes, as no member contradicts it.
  EXPECT_TRUE(LiteralUnion(*literals));
  literals->Members = {arena.New<IntLit>(), arena.New<StringLit>()};
  EXPECT_TRUE(LiteralUnion(*literals));
  literals->Members.push_back(nullptr);
  EXPECT_FALSE(LiteralUnion(*literals));
  // Replaces the null member, so a single name after two literals is enough to fail.
  literals->Members.back() = arena.New<Ident>();
  EXPECT_FALSE(LiteralUnion(*literals));
}

}  // namespace
}  // namespace ryn::ast
