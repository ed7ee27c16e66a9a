// Machinery of the analyzer that no fixture shows: environment interning
// and the per-evaluation budget seen through the query protocol.
#include "transform/solver/analyzer.h"

#include "gtest/gtest.h"
#include "parser/parser.h"
#include "transform/context.h"
#include "transform/elaborate/pass.h"

namespace ryn::transform::solver {
namespace {

struct Fixture {
  ast::Arena arena;
  std::unique_ptr<Context> ctx;
  std::unique_ptr<Analyzer> a;
  // Function declarations become bindings of arrows first, as the analyzer
  // sees them.
  explicit Fixture(std::string_view src = "") {
    auto parsed = parser::Parse(arena, src);
    ctx = NewContext(parsed.File, nullptr);
    elaborate::RunFnDesugar(*ctx);
    ctx->EnsureNodeIDs();
    a = std::make_unique<Analyzer>(*ctx);
  }
};

TEST(Environments, EqualBindingsShareOneIdInOrderOfFirstInterning) {
  Fixture f;
  EXPECT_EQ(f.a->internEnv({}, false), 0);
  EXPECT_EQ(f.a->internEnv({{"b", 2}, {"a", 1}}, false), 1);
  EXPECT_EQ(f.a->internEnv({{"a", 1}, {"b", 2}}, false), 1);
  EXPECT_EQ(f.a->internEnv({{"a", 1}}, false), 2);
  // A child binds one more name, or replaces a binding, in a fresh map.
  int64_t child = f.a->envChild(2, "b", 2);
  EXPECT_EQ(child, 1);
  EXPECT_EQ(f.a->envChild(1, "a", 1), 1);
  ASSERT_NE(f.a->envLookup(1, "b"), nullptr);
  EXPECT_EQ(*f.a->envLookup(1, "b"), 2u);
  EXPECT_EQ(f.a->envLookup(2, "b"), nullptr) << "an interned map never changes";
}

// A map of a few bindings is searched by name, a larger one through the
// name's number: either finds the first binding of a name bound twice.
TEST(Environments, LookupFindsTheFirstBindingInSmallAndLargeMaps) {
  Fixture f;
  int64_t small = f.a->internEnv({{"x", 1}, {"y", 2}, {"x", 3}}, false);
  Bindings many;
  for (int i = 0; i < 12; ++i) many.emplace_back("n" + std::to_string(i), 10 + i);
  many.emplace_back("n3", 99);
  int64_t large = f.a->internEnv(many, false);
  struct Row {
    int64_t env;
    const char* name;
    Index want;  // 0: unbound
  } rows[] = {{small, "x", 1}, {small, "y", 2}, {small, "n3", 0}, {small, "z", 0},
              {large, "n3", 13}, {large, "n11", 21}, {large, "x", 0}, {large, "z", 0}};
  for (const Row& r : rows) {
    const Index* got = f.a->envLookup(r.env, r.name);
    if (r.want == 0) {
      EXPECT_EQ(got, nullptr) << r.name;
    } else {
      ASSERT_NE(got, nullptr) << r.name;
      EXPECT_EQ(*got, r.want) << r.name;
    }
  }
}

TEST(Values, IntegersWrapToTheirTypeAndFloatsPrintShortest) {
  Fixture f;
  Index u8 = f.a->prim(intern::PrimKind::U8);
  Index i8 = f.a->prim(intern::PrimKind::I8);
  EXPECT_EQ(f.a->intValue(f.a->intVal(300, u8)), 44);
  EXPECT_EQ(f.a->intValue(f.a->intVal(200, i8)), -56);
  EXPECT_EQ(f.a->intValue(f.a->intVal(-1, u8)), 255);
  Index f64 = f.a->prim(intern::PrimKind::F64);
  Index f32 = f.a->prim(intern::PrimKind::F32);
  struct Row {
    double x;
    Index type;
    const char* text;
  };
  const Row rows[] = {
      {1e6, f64, "1e+06"},       {1.5e-7, f64, "1.5e-07"}, {123456789, f64, "1.23456789e+08"},
      {100, f64, "100"},         {0.0001, f64, "0.0001"},  {-2.5, f64, "-2.5"},
      {123456, f64, "123456"},   {-0.0, f64, "-0"},        {0.1 + 0.2, f64, "0.30000000000000004"},
      {0.1, f32, "0.10000000149011612"},
  };
  for (const Row& r : rows) {
    const auto& v = std::get<intern::FloatValue>(f.ctx->Pool.Get(f.a->floatVal(r.type, r.x)));
    EXPECT_EQ(v.Lit, r.text) << r.x;
  }
}

// Integer entries are read from their text whatever form it takes, and an
// integer made again is the entry made first, whatever came in between.
TEST(Values, IntegerTextsReadInEveryFormAndRemakeTheirEntry) {
  Fixture f;
  Index i64 = f.a->prim(intern::PrimKind::I64);
  Index u64 = f.a->prim(intern::PrimKind::U64);
  struct Row {
    const char* text;
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-42", -42},
      {"007", 7},
      {"999999999999999999", 999999999999999999},
      {"-999999999999999999", -999999999999999999},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"18446744073709551615", -1},  // a u64 above the largest i64: its bits
      {"0x1F", 31},
      {"1_000", 1000},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Row& r : rows) {
    Index v = f.ctx->Pool.Intern(intern::IntValue{u64, r.text});
    EXPECT_EQ(f.a->intValue(v), r.want) << '"' << r.text << '"';
  }
  Index five = f.a->intVal(5, i64);
  EXPECT_NE(f.a->intVal(5, u64), five);
  for (int64_t n = -2000; n < 2000; ++n) f.a->intVal(n * 7919, n % 2 == 0 ? i64 : u64);
  EXPECT_EQ(f.a->intVal(5, i64), five);
  EXPECT_EQ(f.a->intVal(5, i64), f.ctx->Pool.Intern(intern::IntValue{i64, "5"}));
}

// An operator worked out on the spot is worked out again, or found, with the
// same value and count in its own environment only; one that cannot be
// worked out leaves its place to the query.
TEST(Operators, OnTheSpotValuesBelongToTheirEnvironment) {
  Fixture f("con v = x * 2 + y\ncon w = x + g(y)\n");
  auto value = [&](size_t i) { return ast::Cast<ast::ValueDecl>(f.ctx->Entry->Decls[i])->Value; };
  Index i64 = f.a->prim(intern::PrimKind::I64);
  int64_t small = f.a->internEnv({{"x", f.a->intVal(3, i64)}, {"y", f.a->intVal(4, i64)}}, true);
  int64_t large = f.a->internEnv({{"x", f.a->intVal(30, i64)}, {"y", f.a->intVal(40, i64)}}, true);
  struct Row {
    int64_t env;
    int64_t want;
  } rows[] = {{small, 10}, {large, 100}, {small, 10}, {large, 100}};
  for (const Row& r : rows) {
    int64_t ops = 0;
    std::optional<Index> v = f.a->immediateValue(value(0), r.env, ops);
    ASSERT_TRUE(v.has_value()) << r.env;
    EXPECT_EQ(f.a->intValue(*v), r.want) << r.env;
    EXPECT_EQ(ops, 2) << r.env;
  }
  for (int round = 0; round < 2; ++round) {
    int64_t ops = 0;
    EXPECT_FALSE(f.a->immediateValue(value(1), small, ops).has_value()) << round;
  }
}

TEST(Operators, PrimitiveTable) {
  Fixture f;
  Index i32 = f.a->prim(intern::PrimKind::I32);
  Index u32 = f.a->prim(intern::PrimKind::U32);
  auto i = [&](int64_t n, Index t) { return f.a->intVal(n, t); };
  auto num = [&](std::optional<Index> v) { return v ? f.a->intValue(*v) : std::nullopt; };
  EXPECT_EQ(num(f.a->primBinary("@div", i(-7, i32), i(2, i32))), -3);
  EXPECT_EQ(num(f.a->primBinary("@rem", i(-7, i32), i(2, i32))), -1);
  EXPECT_EQ(num(f.a->primBinary("@rem", i(7, i32), i(-2, i32))), 1);
  EXPECT_FALSE(f.a->primBinary("@div", i(1, i32), i(0, i32)));
  EXPECT_FALSE(f.a->primBinary("@shl", i(1, i32), i(3, i32)));
  EXPECT_EQ(num(f.a->primBinary("@mul", i(65536, u32), i(65536, u32))), 0);
  // Unsigned values order as unsigned: 0xFFFFFFFF is the largest u32.
  Index big = i(-1, u32);
  EXPECT_EQ(f.a->primBinary("@lt", i(1, u32), big), f.a->boolVal(true));
  EXPECT_EQ(num(f.a->primUnary("@neg", i(0, i32))), 0);
}

// A method written on a pointer to a generic type applied to its parameters
// binds those parameters by position from an instance, whether the receiver
// is the instance or a pointer to it; other receivers bind nothing.
TEST(Receivers, GenericReceiverParametersBindFromTheInstance) {
  Fixture f(
      "fn Pair(known A: type, known B: type) type { return struct { a: A, b: B } }\n"
      "fn (p: *mut Pair(T, 4)) first() T { return p.a }\n"
      "fn (p: Pair(K, V)) both() K { return p.a }\n"
      "fn (n: i32) plain() i32 { return n }\n");
  auto method = [&](size_t i) { return ast::Cast<ast::ArrowExpr>(ast::Cast<ast::ValueDecl>(f.ctx->Entry->Decls[i])->Value); };
  auto* pairDecl = ast::Cast<ast::ValueDecl>(f.ctx->Entry->Decls[0]);
  intern::Pool& pool = f.ctx->Pool;
  Index i32 = f.a->prim(intern::PrimKind::I32);
  Index u8 = f.a->prim(intern::PrimKind::U8);
  intern::StructType inst;
  inst.Origin.Mode = intern::OriginMode::Instance;
  inst.Origin.Callee = pairDecl;
  inst.Origin.Args = pool.SeqIntern({i32, u8});
  Index instance = pool.Intern(inst);
  Index pointer = pool.Intern(intern::PointerType{instance, false});

  for (Index subject : {instance, pointer}) {
    auto b = f.a->methodReceiverBindings(method(1), subject);
    ASSERT_TRUE(b.has_value());
    // The literal takes its position and binds nothing.
    EXPECT_EQ(*b, (Bindings{{"T", i32}})) << subject;
    b = f.a->methodReceiverBindings(method(2), subject);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, (Bindings{{"K", i32}, {"V", u8}})) << subject;
  }
  EXPECT_EQ(f.a->methodReceiverEnv(method(1), pointer), f.a->internEnv({{"T", i32}}, false));
  // A receiver not written as a type call has no bindings; a subject that
  // is no instance gives an empty map.
  EXPECT_FALSE(f.a->methodReceiverBindings(method(3), i32).has_value());
  auto none = f.a->methodReceiverBindings(method(1), i32);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.a->methodReceiverEnv(method(3), i32), 0);
}

}  // namespace
}  // namespace ryn::transform::solver
