#include "visitor/visitor.h"

#include <gtest/gtest.h>

#include "ast/identity.h"
#include "visitor/preorder.h"

#include <string>
#include <vector>

namespace ryn::visitor {
namespace {

using namespace ast;

// Records "Kind" on Pre (with the name of identifiers) and "/Kind" on Post;
// skips the children of nodes of kind `skip`.
class Recorder : public Visitor {
 public:
  explicit Recorder(std::optional<NodeKind> skip = {}) : skip_(skip) {}

  bool Pre(Node* node) override {
    events.push_back(Label(node));
    return node->kind() != skip_;
  }
  void Post(Node* node) override { events.push_back("/" + Label(node)); }

  std::vector<std::string> Pres() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e[0] != '/') out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> events;

 private:
  static std::string Label(Node* node) {
    std::string label(KindName(node->kind()));
    if (auto* ident = As<Ident>(node)) label += " " + ident->Name;
    return label;
  }
  std::optional<NodeKind> skip_;
};

Ident* Name(Arena& arena, std::string name) {
  Ident* ident = arena.New<Ident>();
  ident->Name = std::move(name);
  return ident;
}

CallExpr* Call(Arena& arena, Expr* callee, std::vector<Expr*> args) {
  CallExpr* call = arena.New<CallExpr>();
  call->Callee = callee;
  call->Args = std::move(args);
  return call;
}

using Events = std::vector<std::string>;

TEST(WalkTest, AbsentNodeCallsNothing) {
  Recorder recorder;
  Walk(recorder, nullptr);
  EXPECT_TRUE(recorder.events.empty());
}

// #[d(a)] fn f(p: T) R { x; if c { y } else { z } }
FnDecl* SampleFn(Arena& arena) {
  FnDecl* fn = arena.New<FnDecl>();
  fn->Decorators = {Call(arena, Name(arena, "d"), {Name(arena, "a")})};
  Param* param = arena.New<Param>();
  param->Type = Name(arena, "T");
  fn->Params = {param};
  fn->Return = Name(arena, "R");
  Block* body = arena.New<Block>();
  ExprStmt* first = arena.New<ExprStmt>();
  first->Expr = Name(arena, "x");
  IfStmt* branch = arena.New<IfStmt>();
  branch->Cond = Name(arena, "c");
  branch->Then = arena.New<Block>();
  ExprStmt* y = arena.New<ExprStmt>();
  y->Expr = Name(arena, "y");
  branch->Then->Stmts = {y};
  Block* otherwise = arena.New<Block>();
  ExprStmt* z = arena.New<ExprStmt>();
  z->Expr = Name(arena, "z");
  otherwise->Stmts = {z};
  branch->Else = otherwise;
  body->Stmts = {first, branch};
  fn->Body = body;
  return fn;
}

TEST(WalkTest, FunctionVisitsDecoratorsFirstThenFieldOrder) {
  Arena arena;
  FnDecl* fn = SampleFn(arena);

  Recorder recorder;
  Walk(recorder, fn);
  EXPECT_EQ(recorder.events,
            (Events{"FnDecl", "CallExpr", "Ident d", "/Ident d", "Ident a", "/Ident a",
                    "/CallExpr", "Param", "Ident T", "/Ident T", "/Param", "Ident R", "/Ident R",
                    "Block", "ExprStmt", "Ident x", "/Ident x", "/ExprStmt", "IfStmt", "Ident c",
                    "/Ident c", "Block", "ExprStmt", "Ident y", "/Ident y", "/ExprStmt", "/Block",
                    "Block", "ExprStmt", "Ident z", "/Ident z", "/ExprStmt", "/Block", "/IfStmt",
                    "/Block", "/FnDecl"}));
}

TEST(WalkTest, ValueDeclVisitsDecoratorsBeforeItsValue) {
  Arena arena;
  ValueDecl* decl = arena.New<ValueDecl>();
  decl->Type = Name(arena, "T");
  decl->Value = Name(arena, "v");
  decl->Decorators = {Call(arena, Name(arena, "d"), {})};
  Recorder recorder;
  Walk(recorder, decl);
  EXPECT_EQ(recorder.Pres(), (Events{"ValueDecl", "CallExpr", "Ident d", "Ident T", "Ident v"}));
}

TEST(WalkTest, FalseFromPreSkipsChildrenButNotPost) {
  Arena arena;
  ExprStmt* stmt = arena.New<ExprStmt>();
  stmt->Expr = Call(arena, Name(arena, "f"), {Name(arena, "a"), Name(arena, "b")});
  Recorder recorder(NodeKind::CallExpr);
  Walk(recorder, stmt);
  EXPECT_EQ(recorder.events, (Events{"ExprStmt", "CallExpr", "/CallExpr", "/ExprStmt"}));
}

// for mut v: T in xs { }
TEST(WalkTest, ForInHandsOverItsBindingBeforeTheIterable) {
  Arena arena;
  ForInStmt* loop = arena.New<ForInStmt>();
  loop->Binding.Type = Name(arena, "T");
  loop->Iter = Name(arena, "xs");
  loop->Body = arena.New<Block>();
  Recorder recorder;
  Walk(recorder, loop);
  EXPECT_EQ(recorder.Pres(), (Events{"ForInStmt", "Binding", "Ident T", "Ident xs", "Block"}));
}

// P{ x: a, [k]: b } and switch s { P{ x: n } => {} }
TEST(WalkTest, PlainRecordsOnlyLendTheirReferences) {
  Arena arena;
  StructLit* lit = arena.New<StructLit>();
  lit->Type = Name(arena, "P");
  lit->Fields = {{.Name = "x", .Value = Name(arena, "a")},
                 {.NameExpr = Name(arena, "k"), .Value = Name(arena, "b")}};
  Recorder literal;
  Walk(literal, lit);
  EXPECT_EQ(literal.Pres(), (Events{"StructLit", "Ident P", "Ident a", "Ident k", "Ident b"}));

  SwitchStmt* sw = arena.New<SwitchStmt>();
  sw->Subject = Name(arena, "s");
  Arm* arm = arena.New<Arm>();
  StructPattern* pattern = arena.New<StructPattern>();
  pattern->Name = "P";
  pattern->Fields = {{.Field = "x", .Binder = arena.New<NamePattern>()}};
  arm->Pattern = pattern;
  arm->Alts = {arena.New<WildcardPattern>()};
  arm->Body = arena.New<Block>();
  sw->Arms = {arm};
  Recorder matcher;
  Walk(matcher, sw);
  EXPECT_EQ(matcher.Pres(), (Events{"SwitchStmt", "Ident s", "Arm", "StructPattern",
                                    "NamePattern", "WildcardPattern", "Block"}));

  ImportDecl* import = arena.New<ImportDecl>();
  import->Bindings = {{.Name = "x"}};
  Recorder imports;
  Walk(imports, import);
  EXPECT_EQ(imports.events, (Events{"ImportDecl", "/ImportDecl"}));
}

TEST(WalkTest, TypesAndAbsentChildren) {
  Arena arena;
  // (con *[N]T, ?U) ! E with an absent success type
  TupleType* tuple = arena.New<TupleType>();
  PointerType* pointer = arena.New<PointerType>();
  ArrayType* array = arena.New<ArrayType>();
  array->Length = Name(arena, "N");
  array->Element = Name(arena, "T");
  pointer->Element = array;
  OptionalType* optional = arena.New<OptionalType>();
  optional->Element = Name(arena, "U");
  tuple->Elems = {pointer, optional};
  ErrorUnionType* result = arena.New<ErrorUnionType>();
  result->ErrorSet = Name(arena, "E");
  ArrowExpr* arrow = arena.New<ArrowExpr>();
  arrow->Receiver = arena.New<Param>();
  arrow->Params = {arena.New<Param>()};
  arrow->Return = result;
  arrow->Body = tuple;
  Recorder recorder;
  Walk(recorder, arrow);
  EXPECT_EQ(recorder.Pres(),
            (Events{"ArrowExpr", "Param", "Param", "ErrorUnionType", "Ident E", "TupleType",
                    "PointerType", "ArrayType", "Ident N", "Ident T", "OptionalType", "Ident U"}));
}

// A visitor that walks every call's subtree again from its Pre, the way
// passes start walks of their own inside a walk: the outer walk's order is
// untouched, and each inner walk sees only its subtree.
class Nesting : public Recorder {
 public:
  bool Pre(Node* node) override {
    if (node->kind() == NodeKind::CallExpr) {
      Recorder inner;
      Walk(inner, node);
      inners.push_back(inner.Pres());
    }
    return Recorder::Pre(node);
  }
  std::vector<Events> inners;
};

TEST(WalkTest, WalkInsideAWalkKeepsBothOrders) {
  Arena arena;
  // f(g(a, b), c): a deep enough nesting that every level's stack grows.
  Expr* inner = Call(arena, Name(arena, "g"), {Name(arena, "a"), Name(arena, "b")});
  for (int i = 0; i < 40; i++) inner = Call(arena, Name(arena, "h"), {inner});
  ExprStmt* stmt = arena.New<ExprStmt>();
  stmt->Expr = Call(arena, Name(arena, "f"), {inner, Name(arena, "c")});
  Recorder plain;
  Walk(plain, stmt);
  Nesting nesting;
  Walk(nesting, stmt);
  EXPECT_EQ(nesting.events, plain.events);
  ASSERT_EQ(nesting.inners.size(), 42u);
  EXPECT_EQ(nesting.inners.front().size(), plain.Pres().size() - 1);  // all but the statement
  EXPECT_EQ(nesting.inners.back(), (Events{"CallExpr", "Ident g", "Ident a", "Ident b"}));
}


// Every node of a tree that Walk visits, in its order.
std::vector<Node*> AllNodes(Node* root) {
  std::vector<Node*> out;
  EachNode(root, nullptr, [&](Node* n) {
    out.push_back(n);
    return true;
  });
  return out;
}

// The recorded order replays Walk exactly: the same Pre and Post calls with
// every kind of node skipped, from the root and from every node inside, also
// inside a walk of its own; a node shared by two parents is walked at both.
TEST(PreorderTest, ReplaysWalkFromEveryNode) {
  Arena arena;
  FnDecl* fn = SampleFn(arena);
  // The statement `x` again as the else branch's second statement.
  auto* otherwise = As<Block>(As<IfStmt>(As<Block>(fn->Body)->Stmts[1])->Else);
  otherwise->Stmts.push_back(As<Block>(fn->Body)->Stmts[0]);
  IDGen ids(7);
  AssignIDs(fn, ids);
  Preorder order(fn);
  ASSERT_EQ(order.size(), AllNodes(fn).size());
  for (std::optional<NodeKind> skip : std::vector<std::optional<NodeKind>>{
           std::nullopt, NodeKind::CallExpr, NodeKind::Block, NodeKind::IfStmt, NodeKind::Ident, NodeKind::FnDecl}) {
    for (Node* from : AllNodes(fn)) {
      Recorder walked(skip);
      Walk(walked, from);
      Recorder replayed(skip);
      Walk(replayed, from, &order);
      EXPECT_EQ(replayed.events, walked.events) << KindName(from->kind());
      Events pres;
      EachNode(from, &order, [&](Node* n) {
        pres.push_back(std::string(KindName(n->kind())));
        return n->kind() != skip;
      });
      Events walkedPres;
      for (const std::string& e : walked.Pres()) walkedPres.push_back(e.substr(0, e.find(' ')));
      EXPECT_EQ(pres, walkedPres);
    }
  }
  Recorder plain;
  Walk(plain, fn);
  Nesting nesting;
  Walk(nesting, fn, &order);
  EXPECT_EQ(nesting.events, plain.events);
  EXPECT_EQ(nesting.inners, (std::vector<Events>{{"CallExpr", "Ident d", "Ident a"}}));
}

// The largest number listed is found past the room a reservation made, and
// a node of another file inside the tree does not count.
TEST(PreorderTest, LastNumberIsTheLargestOfTheRootsFile) {
  EXPECT_EQ(Preorder().LastNumber(), 0u);
  Arena arena;
  FnDecl* fn = SampleFn(arena);
  IDGen ids(7);
  AssignIDs(fn, ids);
  auto* body = As<Block>(fn->Body);
  Expr* other = Call(arena, Name(arena, "h"), {});
  IDGen otherIDs(8);
  for (int i = 0; i < 50; ++i) otherIDs.Next();
  AssignIDs(other, otherIDs);
  auto* stmt = arena.New<ExprStmt>();
  stmt->Expr = other;
  body->Stmts.push_back(stmt);
  Preorder order;
  order.Reserve(ids.Issued() + 100);
  Recorder r;
  order.Record(r, fn);
  EXPECT_EQ(order.LastNumber(), ids.Issued());
}

// Nodes the order does not hold are walked by Walk: nodes made after it was
// recorded, nodes without an identity, and nodes of another file.
TEST(PreorderTest, NodesOutsideTheOrderAreWalkedDirectly) {
  Arena arena;
  FnDecl* fn = SampleFn(arena);
  IDGen ids(7);
  AssignIDs(fn, ids);
  Preorder order(fn);
  Expr* later = Call(arena, Name(arena, "g"), {Name(arena, "b")});
  Expr* other = Call(arena, Name(arena, "h"), {});
  IDGen otherIDs(8);
  AssignIDs(other, otherIDs);
  for (Node* n : std::vector<Node*>{later, other}) {
    EXPECT_EQ(order.Find(n), -1);
    Recorder walked;
    Walk(walked, n);
    Recorder replayed;
    Walk(replayed, n, &order);
    EXPECT_EQ(replayed.events, walked.events);
  }
  AssignIDs(later, ids);
  EXPECT_EQ(order.Find(later), -1);
  EXPECT_EQ(order.Find(fn), 0);
}

}  // namespace
}  // namespace ryn::visitor
