// The parser's entry, cursor rules, recovery guarantees, documentation
// comments and nesting limit.
#include <pthread.h>

#include <functional>
#include <string>

#include "ast/ast.h"
#include "parser/parser.h"
#include "table.h"

namespace ryn::parser::testing {
namespace {

TEST(ParserCore, FilesAndExpect) {
  RunTable(ParseFile, {
      {"", ""},
      {"// only comments\n;;\n/* and a block */ ;", ""},
      // A missing token is reported at the empty span at the source length.
      {"fn f(", "FnDecl{Name=f Return=BadType{} Body=Block{}}",
       "expected RParen, got EOF @5-5 | expected type, got EOF @5-5 | "
       "expected LBrace, got EOF @5-5 | expected RBrace, got EOF @5-5"},
      // Lexical errors come first, then the parser's own.
      {"` fn", "BadDecl{} ; FnDecl{Return=BadType{} Body=Block{}}",
       "unexpected character @0-1 | unexpected Illegal at top level @0-1 | "
       "expected Ident, got EOF @4-4 | expected LParen, got EOF @4-4 | "
       "expected RParen, got EOF @4-4 | expected type, got EOF @4-4 | "
       "expected LBrace, got EOF @4-4 | expected RBrace, got EOF @4-4"},
  });
}

TEST(ParserCore, EmptyFileSpan) {
  ast::Arena arena;
  ParseResult r = Parse(arena, "");
  ASSERT_NE(r.File, nullptr);
  EXPECT_EQ(r.File->Span, (token::Span{0, 0}));
  EXPECT_TRUE(r.File->Decls.empty());
  EXPECT_TRUE(r.Diagnostics.empty());
  r = Parse(arena, "fn f() {}\n");
  EXPECT_EQ(r.File->Span, (token::Span{0, 10}));
}

// A literal too long for its token to keep its length in place: the parser reads
// its whole text and the spans of the nodes after it.
TEST(ParserCore, TokensLongerThanTheirInPlaceLength) {
  ast::Arena arena;
  const std::string body(size_t{UINT16_MAX} + 3, 'a');
  const std::string src = "con s = \"" + body + "\"\ncon t = 1\n";
  ParseResult r = Parse(arena, src);
  EXPECT_TRUE(r.Diagnostics.empty());
  ASSERT_EQ(r.File->Decls.size(), 2u);
  auto* s = ast::As<ast::ValueDecl>(r.File->Decls[0]);
  auto* t = ast::As<ast::ValueDecl>(r.File->Decls[1]);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(t, nullptr);
  auto* lit = ast::As<ast::StringLit>(s->Value);
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->Value, body);
  EXPECT_EQ(lit->Span, (token::Span{8, static_cast<int64_t>(10 + body.size())}));
  EXPECT_EQ(t->NameSpan.Start, static_cast<int64_t>(body.size() + 15));
}

std::string DocOf(std::string_view src) {
  ast::Arena arena;
  ParseResult r = Parse(arena, src);
  for (ast::Decl* d : r.File->Decls) {
    if (auto* fn = ast::As<ast::FnDecl>(d)) return fn->Doc;
    if (auto* value = ast::As<ast::ValueDecl>(d)) return value->Doc;
  }
  return "<no declaration>";
}

TEST(ParserCore, DocComments) {
  struct {
    std::string_view src;
    std::string_view doc;
  } cases[] = {
      {"/// a\n\n/// b\nfn f() {}", "a\nb"},
      {"/// a\n// c\n/// b\nfn f() {}", "b"},
      {"///a\nfn f() {}", "a"},
      {"///  a\nfn f() {}", " a"},
      {"//// four\ncon x = 1", "/ four"},
      {"/// doc\n:<inline()\nfn f() {}", ""},
      {":<inline()\n/// doc\nfn f() {}", "doc"},
      {"/// doc\nexport fn f() {}", "doc"},
      {"export /// doc\nfn f() {}", ""},
      {"/// doc\nimport \"m\"\nfn f() {}", ""},
      {"/// doc\n/* gap */ fn f() {}", ""},
      {"/// doc\n; fn f() {}", ""},
      {"/// a\n;\n/// b\n\nfn f() {}", "b"},
      {"/// doc\n\xC2\xA0 struct S {}", "doc"},  // no-break space is white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(DocOf(c.src), c.doc);
  }
  // Nested declarations get nothing.
  ast::Arena arena;
  ParseResult r = Parse(arena, "if c {\n/// inner\nfn g() {}\n}");
  auto* ifDecl = ast::As<ast::IfDecl>(r.File->Decls.at(0));
  ASSERT_NE(ifDecl, nullptr);
  EXPECT_EQ(ast::As<ast::FnDecl>(ifDecl->Then.at(0))->Doc, "");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int CountContaining(const std::vector<Diagnostic>& diags, std::string_view text) {
  int n = 0;
  for (const auto& d : diags) n += d.Message.find(text) != std::string::npos;
  return n;
}

// Deep nesting is reported once at the construct past the limit instead of
// overflowing the stack; the enclosing levels still close normally.
TEST(ParserCore, NestingLimit) {
  struct {
    std::string name;
    std::string src;
    int reports = 1;
  } deep[] = {
      {"parens", "con x = " + Repeat("(", 5000) + "1" + Repeat(")", 5000)},
      {"blocks", "fn f() " + Repeat("{", 5000) + Repeat("}", 5000)},
      {"unary", "con x = " + Repeat("-", 5000) + "1"},
      {"types", "type T = " + Repeat("?", 5000) + "i32"},
      {"error unions", "type T = " + Repeat("!", 5000) + "i32"},
      {"known", "con x = " + Repeat("known ", 5000) + "1"},
      {"patterns", "fn f() { switch x { " + Repeat("A(", 5000) + Repeat(")", 5000) + ": 1, } }"},
      // Chains are read in loops, but each link nests the tree one level
      // deeper, and every later pass walks that depth.
      {"operator chain", "con x = a" + Repeat(" + a", 5000)},
      {"field chain", "con x = a" + Repeat(".b", 5000)},
      {"call chain", "con x = f" + Repeat("()", 5000)},
      {"index chain", "con x = a" + Repeat("[0]", 5000)},
      {"catch chain", "con x = a" + Repeat(" catch 0", 5000)},
      {"type field chain", "type T = a" + Repeat(".b", 5000)},
      {"type call chain", "type T = List" + Repeat("(i32)", 5000)},
      {"error union chain", "type T = E" + Repeat("!E", 5000)},
      {"pointer field chain", "con x = *mut a" + Repeat(".b", 5000)},
      // Runs of labels, decorators and `else if` arms are siblings: no nesting.
      {"labels", "fn f() { " + Repeat("#a ", 5000) + "}", 0},
      {"decorators", Repeat(":<d()\n", 5000) + "fn f() {}", 0},
      {"else if", "fn f() { if a {} " + Repeat("else if a {} ", 5000) + "}", 0},
      {"if decls", "if a {} " + Repeat("else if a {} ", 5000), 0},
  };
  for (const auto& c : deep) {
    SCOPED_TRACE(c.name);
    ast::Arena arena;
    ParseResult r = Parse(arena, c.src);
    EXPECT_EQ(CountContaining(r.Diagnostics, "nesting too deep"), c.reports);
  }
  // Ordinary deep nesting is not reported.
  ast::Arena arena;
  ParseResult r = Parse(arena, "con x = " + Repeat("(", 200) + "1" + Repeat(")", 200));
  EXPECT_TRUE(r.Diagnostics.empty());
  // Unbalanced input past the limit still terminates.
  r = Parse(arena, "con x = " + Repeat("([{", 20000));
  EXPECT_EQ(CountContaining(r.Diagnostics, "nesting too deep"), 1);
}

// A switch arm that opens with "(" is first tried as a tuple type; a failed
// trial is re-read as an expression. Arms nested inside such an arm (here in a
// type argument) must not be tried again on every re-read, or each level
// doubles the work: the nodes made, failed trials included, stay quadratic.
TEST(ParserCore, NestedTupleTrialsStayPolynomial) {
  auto nested = [](int levels) {
    std::string src = "0";
    for (int i = 0; i < levels; i++) src = "switch x { (T(" + src + "), b) + 1: 0 }";
    return "con v = " + src;
  };
  auto nodesMade = [&](int levels) {
    ast::Arena arena;
    ParseResult r = Parse(arena, nested(levels));
    EXPECT_EQ(DiagText(r.Diagnostics), "") << levels;
    return arena.size();
  };
  size_t small = nodesMade(10);
  size_t large = nodesMade(20);
  EXPECT_LT(large, 5 * small);
  // The re-read arm is an expression pattern, as without the memory of trials.
  EXPECT_EQ(ParseFile(nested(1), false).Tree,
            "ValueDecl{Kind=DeclCon Name=v Value=SwitchStmt{Subject=Ident:x Arms=[Arm{"
            "Pattern=LiteralPattern{Value=BinaryExpr{Op=Plus LHS=TupleExpr{Elems=[CallExpr{"
            "Callee=Ident:T Args=[IntLit:0]} Ident:b]} RHS=IntLit:1}} Body=ExprStmt{Expr=IntLit:0}}]}}");
}

// Runs `work` on a thread with a 256 MB stack, so that only the level count
// can stop the parser.
void OnLargeStack(std::function<void()> work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{256} << 20), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParserCore, NestingLimitIsAThousandLevels) {
  OnLargeStack([] {
    // The declaration is the first level, each parenthesis one more.
    for (int parens : {998, 999}) {
      ast::Arena arena;
      std::string src = "con x = " + Repeat("(", parens) + "1" + Repeat(")", parens);
      ParseResult r = Parse(arena, src);
      EXPECT_EQ(DiagText(r.Diagnostics, 8),
                parens == 998 ? ""
                              : "nesting too deep: constructs may nest at most 1000 levels "
                                "@999-1000");
    }
  });
}

}  // namespace
}  // namespace ryn::parser::testing
