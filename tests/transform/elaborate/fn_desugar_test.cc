// Numbering a file and desugaring its function declarations in one walk
// gives the tree and the identities that the two walks give one after the
// other.
#include <string>
#include <utility>
#include <vector>

#include "ast/asttest/marshal.h"
#include "ast/identity.h"
#include "gtest/gtest.h"
#include "parser/parser.h"
#include "transform/elaborate/fn_desugar.h"

namespace ryn::transform::elaborate {
namespace {

// The tree as text, then every node's kind and identity in walk order.
std::string shape(ast::File* file) {
  auto text = ast::asttest::MarshalWith(file, {});
  EXPECT_TRUE(text.ok());
  std::string out = text.ok() ? *text : "";
  ast::EachNode(file, [&](ast::Node* node) {
    out += std::to_string(static_cast<int>(node->kind())) + ":" + std::to_string(node->NodeID()) + " ";
  });
  return out;
}

TEST(NumberAndDesugarFnDecls, MatchesNumberingThenDesugaring) {
  // Declarations at the top, in blocks at any depth, in a function inside a
  // function, in a lambda's body and in compile-time `if` and `for` bodies,
  // around named and anonymous arrow functions.
  const std::string src = R"(:<markInline()
export fn outer(a: i32) i32 {
    fn inner(b: i32) i32 {
        fn innermost() {}
        return b
    }
    con f = (x: i32) i32 => {
        fn inLambda() {}
        return x
    }
    {
        fn inBlock() {}
    }
    return inner(a)
}
con named = (y: i32) i32 => y
if true {
    fn chosen() {
        fn nested() {}
    }
} else {
    con other = () => 1
}
for i in 0..2 {
    fn each() {}
}
)";
  ast::Arena twoWalks;
  ast::File* expected = parser::Parse(twoWalks, src).File;
  ast::IDGen expectedIDs(7);
  ast::AssignIDs(expected, expectedIDs);
  desugarFnDecls(twoWalks, expected);

  ast::Arena oneWalk;
  ast::File* got = parser::Parse(oneWalk, src).File;
  ast::IDGen gotIDs(7);
  numberAndDesugarFnDecls(oneWalk, got, gotIDs);

  EXPECT_EQ(shape(got), shape(expected));
  EXPECT_EQ(gotIDs.Issued(), expectedIDs.Issued());
  EXPECT_EQ(oneWalk.size(), twoWalks.size());
  // Nothing is left for a second desugaring.
  std::string before = shape(got);
  desugarFnDecls(oneWalk, got);
  EXPECT_EQ(shape(got), before);
}

// The walk tells whether every name of the file is written out; a name
// computed anywhere, or a compile-time `if` or `for`, makes the file one
// that elaboration must search for names to compute.
TEST(NumberAndDesugarFnDecls, TellsWhetherEveryNameIsWrittenOut) {
  const struct {
    const char* src;
    bool plain;
  } cases[] = {
      {"struct P { x: i64 }\nfn f(p: P) i64 {\n    con q = P{ x: p.x }\n    return q.x\n}\n", true},
      {"fn [\"f\"]() {}\n", false},
      {"con [\"a\"] = 1\n", false},
      {"fn f() {\n    con [\"a\"] = 1\n}\n", false},
      {"fn f() i32 {\n    return [\"g\"]()\n}\n", false},
      {"struct P { x: i64 }\nfn f(p: P) i64 {\n    return p.[\"x\"]\n}\n", false},
      {"struct P { [\"x\"]: i64 }\n", false},
      {"enum E { [\"A\"], B }\n", false},
      {"struct P { x: i64 }\nfn f() P {\n    return P{ [\"x\"]: 1 }\n}\n", false},
      {"if true {\n    fn f() {}\n}\n", false},
      {"for i in 0..2 {\n    con c = 1\n}\n", false},
  };
  for (const auto& c : cases) {
    ast::Arena arena;
    auto parsed = parser::Parse(arena, c.src);
    ASSERT_TRUE(parsed.Diagnostics.empty()) << c.src;
    ast::IDGen ids(7);
    EXPECT_EQ(numberAndDesugarFnDecls(arena, parsed.File, ids), c.plain) << c.src;
  }
}

}  // namespace
}  // namespace ryn::transform::elaborate
