// The known reducer over single expressions: each case parses
// `con v = <expr>`, reduces the value with `x` bound to 40 and the names
// i32, u8 and bool bound to their types, and compares the formatted value
// (or "not known") and the diagnostics.
#include <string>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "parser/parser.h"
#include "transform/context.h"
#include "transform/intern/format.h"
#include "transform/known/reducer.h"

namespace ryn::transform::known {
namespace {

// The parts belong together: value is an index into the pool of ctx, and expr points into the tree
// whose arena ctx holds, so neither can be used after ctx is gone.
struct Reduced {
  std::unique_ptr<Context> ctx;
  ast::Expr* expr = nullptr;
  Known value;
};

// Parses the one-line declaration, builds a context for it, binds the names and reduces the
// initializer. Results remain usable after the reducer is destroyed, since they live in the
// context.
Reduced ReduceSource(const std::string& expr) {
  Reduced r;
  ast::Arena arena;
  std::string src = "con v = " + expr + "\n";
  parser::ParseResult parsed = parser::Parse(arena, src);
  // The streamed message is evaluated only when the check fails, so Diagnostics[0] is not read on
  // an empty list.
  EXPECT_TRUE(parsed.Diagnostics.empty()) << expr << ": " << parsed.Diagnostics[0].Message;
  r.ctx = NewContext(parsed.File, nullptr);
  // The tree lives in the test's arena: keep the nodes alive with the context.
  r.ctx->Syntax = std::move(arena);
  Reducer reducer(*r.ctx);
  reducer.PushEnv();
  Index i32 = r.ctx->Pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
  // x is a typed i32 value, which is why x.@add(2) gives "i32 42". The names y, n and f are left
  // unbound, and cases use them for operands that cannot be known.
  reducer.Bind("x", r.ctx->Pool.Intern(intern::IntValue{i32, "40"}));
  reducer.Bind("i32", i32);
  reducer.Bind("u8", r.ctx->Pool.Intern(intern::PrimitiveType{intern::PrimKind::U8, ""}));
  reducer.Bind("bool", r.ctx->Pool.Intern(intern::PrimitiveType{intern::PrimKind::Bool, ""}));
  // The file is read after the arena has moved into the context, so that move must keep the
  // addresses of nodes.
  auto* decl = ast::Cast<ast::ValueDecl>(parsed.File->Decls.at(0));
  r.expr = decl->Value;
  r.value = reducer.Reduce(decl->Value);
  return r;
}

// Kinds whose details matter to the cases get their own text; the rest fall through to the general
// formatter at the end.
std::string Describe(const Reduced& r) {
  if (!r.value) return "not known";
  const intern::Value& v = r.ctx->Pool.Get(*r.value);
  if (const auto* iv = std::get_if<intern::IntValue>(&v)) {
    return fmt::format("{} {}", intern::Format(r.ctx->Pool, iv->Type), iv->Lit);
  }
  if (const auto* bv = std::get_if<intern::BoolValue>(&v)) return bv->V ? "true" : "false";
  if (const auto* sv = std::get_if<intern::StringValue>(&v)) return "string " + sv->V;
  // Spelled out to show both the length and whether an expression is kept: [n]i32 has length -1
  // with its expression, [2]i32 has 2 and none.
  if (const auto* at = std::get_if<intern::ArrayType>(&v)) {
    return fmt::format("array len {} lenExpr {} of {}", at->Len, at->LenExpr != nullptr,
                       intern::Format(r.ctx->Pool, at->Elem));
  }
  if (const auto* seq = std::get_if<intern::SeqValue>(&v)) {
    std::string out = "seq";
    for (Index elem : r.ctx->Pool.SeqGet(seq->Elements)) {
      // Elements must be integers, as std::get throws on another kind; their types are not
      // printed.
      out += " " + std::get<intern::IntValue>(r.ctx->Pool.Get(elem)).Lit;
    }
    return out;
  }
  return intern::Format(r.ctx->Pool, *r.value);
}

std::string Diags(const Reduced& r) {
  std::string out;
  for (const auto& d : r.ctx->Diagnostics) out += d->Message() + "\n";
  return out;
}

// An empty diag demands that no diagnostic is reported, so a case can require "not known" to come
// about silently.
struct Case {
  std::string expr;
  std::string want;
  std::string diag = "";
};

class ReduceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReduceTest, Value) {
  const Case& c = GetParam();
  Reduced r = ReduceSource(c.expr);
  EXPECT_EQ(Describe(r), c.want) << c.expr;
  EXPECT_EQ(Diags(r), c.diag) << c.expr;
}

// Ends in the newline that Diags puts after each message.
const std::string kDivZero = "expression is not valid in a known context: division by zero at known time\n";

// Worked wraps: 2147483647 + 1 is 2^31, which as i32 is -2^31, and 4611686018427387904 * 4 is
// 2^64, whose low 32 bits are 0. Division truncates toward zero, so 7 / -2 is -3. A single unknown
// element makes a whole sequence unknown, but an unknown array length still gives a type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReduceTest,
    ::testing::Values(
        // Literals and integer arithmetic: every result wraps to the width
        // and sign of its type, as the program computes it at run time.
        Case{"1 + 2", "i32 3"}, Case{"0x10 == 16", "true"}, Case{"2147483647 + 1", "i32 -2147483648"},
        Case{"9223372036854775807 + 1", "i32 0"},
        Case{"-2147483647 - 1 - 1", "i32 2147483647"},
        Case{"4611686018427387904 * 4", "i32 0"},
        Case{"(-2147483647 - 1) / -1", "i32 -2147483648"},
        Case{"-(-2147483647 - 1)", "i32 -2147483648"},
        Case{"7 / -2", "i32 -3"}, Case{"7 / 0", "not known", kDivZero},
        Case{"-18446744073709551615", "not known",
             "expression is not valid in a known context: operand not representable as int64\n"},
        Case{"18446744073709551615 + 1", "not known"}, Case{"7 % 2", "not known"},
        Case{"1 << 70", "not known"}, Case{"3 <= 3", "true"}, Case{"3 > 4", "false"},
        // Booleans and strings.
        Case{"true && y", "not known"}, Case{"true || false", "true"}, Case{"!false", "true"},
        Case{"\"ab\" == \"ab\"", "true"}, Case{"\"a\" < \"b\"", "not known"},
        Case{"1 == true", "not known"},
        // Names and primitive-operation calls.
        Case{"x", "i32 40"}, Case{"x.@add(2)", "i32 42"}, Case{"x.@neg()", "i32 -40"},
        Case{"x.@div(0)", "not known", kDivZero}, Case{"x.@add(1, 2)", "not known"},
        Case{"x.@mod(2)", "not known"}, Case{"x.@lt(41)", "true"}, Case{"f(1)", "not known"},
        Case{"known 3", "i32 3"},
        // Types.
        Case{"[2]i32", "array len 2 lenExpr false of i32"},
        Case{"[n]i32", "array len -1 lenExpr true of i32"},
        Case{"*mut i32", "*mut i32"}, Case{"*con i32", "*con i32"}, Case{"*i32", "*mut i32"},
        Case{"[*con]u8", "[*con]u8"}, Case{"(i32, bool)", "not known"}, Case{"struct { a: i32, pub b: bool }", "struct { a: i32; b: bool }"},
        Case{"enum { A, B(u8) }", "enum { A; B(u8) }"}, Case{"_[1, 2]", "seq 1 2"},
        Case{"_[1, y]", "not known"}));

TEST(ReduceRecords, EveryKnownPartUnderItsOwnNode) {
  Reduced r = ReduceSource("1 + 2");
  auto* sum = ast::Cast<ast::BinaryExpr>(r.expr);
  // The ASSERTs end the test before the operator[] lookup below, which on a map would add a
  // missing key.
  ASSERT_TRUE(r.ctx->KnownValues.contains(sum));
  ASSERT_TRUE(r.ctx->KnownValues.contains(sum->LHS));
  ASSERT_TRUE(r.ctx->KnownValues.contains(sum->RHS));
  EXPECT_EQ(std::get<intern::IntValue>(r.ctx->Pool.Get(r.ctx->KnownValues[sum->LHS])).Lit, "1");

  // Neither y nor the sum gets a record, and the names bound beforehand add none either.
  Reduced unknown = ReduceSource("1 + y");
  EXPECT_EQ(unknown.ctx->KnownValues.size(), 1u);  // the literal 1 only
}

}  // namespace
}  // namespace ryn::transform::known
