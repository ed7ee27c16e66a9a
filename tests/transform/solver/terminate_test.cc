// Termination of statements and coverage of enum switches.
#include "transform/terminate/terminate.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/parser.h"
#include "transform/intern/pool.h"

namespace ryn::transform::terminate {
namespace {

// The body of `fn f()` written around `body`.
struct Body {
  // Holds the nodes that block points into, so block may be used only while this Body lives.
  ast::Arena arena;
  ast::Block* block = nullptr;
  explicit Body(const std::string& body) {
    auto parsed = parser::Parse(arena, "fn f() {\n" + body + "\n}\n");
    // The streamed message is evaluated only when the check fails, so an empty list is never
    // indexed.
    EXPECT_TRUE(parsed.Diagnostics.empty()) << parsed.Diagnostics[0].Message;
    block = ast::Cast<ast::Block>(ast::Cast<ast::FnDecl>(parsed.File->Decls[0])->Body);
  }
};

// Conditions written as `true` or `false` are known.
CondFact literalConds(const ast::IfStmt* s) {
  // A name such as `c` is no BoolLit and falls through to the default fact, which leaves the
  // condition open.
  if (const auto* b = ast::As<ast::BoolLit>(s->Cond)) return CondFact{b->Value, true};
  return CondFact{};
}

TEST(Terminates, Statements) {
  struct Row {
    const char* body;
    bool syntactic;
    bool known;  // with `true` and `false` conditions known
  };
  // A `for` without a condition terminates unless a break leaves it. A break in an inner loop ends
  // that inner loop unless it names `#outer`, one in a switch leaves the loop around the switch,
  // and one inside the nested function g does not count. Returning arms for 1 and 2 are not enough
  // for a switch, since other values fall through; the `_` arm closes that gap.
  const Row rows[] = {
      {"return 1\nx = 2", true, true},
      {"panic(\"no\")", true, true},
      {"if c { return }", false, false},
      {"if true { return }", false, true},
      {"if c { return } else { panic(\"no\") }", true, true},
      {"if false { return } else { x = 1 }", false, false},
      {"if false { x = 1 } else { return }", false, true},
      {"for {\n}", true, true},
      {"for {\nbreak\n}", false, false},
      {"for {\nfor {\nbreak\n}\n}", true, true},
      {"#outer for {\nfor {\nbreak #outer\n}\n}", false, false},
      {"for {\nswitch x { 1: break, _: {} }\n}", false, false},
      {"for {\ncon g = () => {\nfor {\nbreak\n}\n}\n}", true, true},
      {"for c {\nreturn\n}", false, false},
      {"switch x { }", false, false},
      {"switch x { 1: return, _: return }", true, true},
      {"switch x { 1: return, 2: return }", false, false},
  };
  for (const Row& r : rows) {
    Body b(r.body);
    // Without KnownCond, `if true { return }` does not terminate for syn, though it does for
    // known.
    Terminator syn;
    Terminator known;
    known.KnownCond = literalConds;
    EXPECT_EQ(syn.Terminates(b.block), r.syntactic) << r.body;
    EXPECT_EQ(known.Terminates(b.block), r.known) << r.body;
  }
}

TEST(Coverage, EnumVariantsAndNarrowedPayloads) {
  intern::Pool pool;
  intern::Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
  intern::Index boolean = pool.Intern(intern::PrimitiveType{intern::PrimKind::Bool, ""});
  intern::Index slot = pool.Intern(intern::UnionType{pool.SeqIntern({i32, boolean})});
  intern::EnumType e;
  e.Origin.Mode = intern::OriginMode::Structural;
  e.Variants = {{"A", {}}, {"B", {slot}}, {"C", {slot, slot}}};
  intern::Index enumType = pool.Intern(e);
  struct Row {
    const char* arms;
    std::vector<std::string> missing;
  };
  // `C(_)` covers both slots of C with one binder. In the third row the C arm covers just the pair
  // (i32, bool) of four, and the bare name is reported. In the last row the two C arms leave the
  // pair (bool, i32), reported by its first slot as `C(bool)`.
  const Row rows[] = {
      {"A: {}, B(_: i32): {}, C(_): {}", {"B(bool)"}},
      {"A: {}, B(_: i32): {}, B(x: bool): {}, C(_, _): {}", {}},
      {"A: {}, B(_): {}, C(_: i32, _: bool): {}", {"C"}},
      {"B(_): {}", {"A", "C"}},
      {"A: {}, B(_): {}, C(_: i32, _): {}, C(_, _: bool): {}", {"C(bool)"}},
  };
  for (const Row& r : rows) {
    Body b(std::string("switch x { ") + r.arms + " }");
    auto* sw = ast::Cast<ast::SwitchStmt>(b.block->Stmts[0]);
    EXPECT_EQ(EnumCoverageMissing(pool, enumType, sw->Arms), r.missing) << r.arms;
  }
}

TEST(Coverage, LiteralsMatchByValue) {
  intern::Pool pool;
  intern::Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
  intern::Index sixteen = pool.Intern(intern::IntValue{i32, "16"});
  intern::Index a = pool.Intern(intern::StringValue{"a"});
  // The last two arms differ in their quotes alone: the single-quoted a must not cover the
  // StringValue.
  Body b("switch x { 16: {}, 0x10: {}, \"a\": {}, 'a': {} }");
  auto* sw = ast::Cast<ast::SwitchStmt>(b.block->Stmts[0]);
  auto lit = [&](size_t i) { return ast::Cast<ast::LiteralPattern>(sw->Arms[i]->Pattern)->Value; };
  EXPECT_TRUE(LiteralCoversValue(pool, lit(0), sixteen));
  EXPECT_TRUE(LiteralCoversValue(pool, lit(1), sixteen)) << "0x10 is the value 16";
  EXPECT_TRUE(LiteralCoversValue(pool, lit(2), a));
  EXPECT_FALSE(LiteralCoversValue(pool, lit(3), a));
}

}  // namespace
}  // namespace ryn::transform::terminate
