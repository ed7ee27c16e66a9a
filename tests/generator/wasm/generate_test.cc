// Modules generated from hand-built LIR, each judged five ways: run in our
// runtime, validated by wasm-validate, printed as text that wat2wasm
// assembles into a module that validates too, both binaries run under
// node's WASI with the same status and reports, and wasm2wat of both equal
// up to the grouping of locals.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

namespace ryn::generator::wasm {
namespace {

using testing::Builder;
using testing::Check;
using testing::Index;
using testing::PrimKind;
namespace intern = transform::intern;
namespace lir = transform::lir;

TEST(GenerateTest, ResultMainReturnsOk) {
  Builder b;
  Index res = b.Result(b.Prim(PrimKind::I32));
  b.Fn("main", {}, 0, res, {b.Ret(b.Variant(res, 0, {b.Int(b.Prim(PrimKind::U8), "55")}))});
  Check(b.Prog(b.Prim(PrimKind::I32)), {55, ""});
}

// A closure takes its environment first, then the result block: main hands
// its own result block on to the closure it returns the result of.
TEST(GenerateTest, ClosureTakesEnvironmentThenResultBlock) {
  Builder b;
  Index u8 = b.Prim(PrimKind::U8);
  Index env = b.pool.Intern(intern::StructType{{}, {{"k", false, b.Prim(PrimKind::I32)}}});
  Index res = b.Result(b.Prim(PrimKind::I32));
  b.Fn("main", {{"env", env}}, 0, res, {b.Ret(b.Call(res, "closure_1_2", {b.Get(env, 0), b.Int(u8, "55")}))});
  b.Fn("closure_1_2", {{"env", env}, {"x", u8}}, 2, res, {b.Ret(b.Variant(res, 0, {b.Get(u8, 1)}))});
  Program p = b.Prog(b.Prim(PrimKind::I32));
  p.Functions[1].Kind = transform::lir::FunctionKind::Closure;
  Check(p, {55, ""});
  Generated g = Generate(p);
  const Func& closure = g.Module.Funcs.at(1);
  EXPECT_EQ(closure.LocalNames.at(0), "env");
  EXPECT_EQ(closure.LocalNames.at(1), "sret");
  EXPECT_EQ(g.Module.Types.at(closure.TypeIdx).Params,
            (std::vector<ValType>{ValType::I32, ValType::I32, ValType::I32}));
}

// Slots that share a name (a shadowed binding) and slots named like the
// generator's own locals still give text that assembles.
TEST(GenerateTest, LocalNamesAreUnique) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  auto sum = [&] {
    return b.Bin(lir::OpKind::Add, i32, b.Get(i32, 3),
                 b.Bin(lir::OpKind::Add, i32, b.Get(i32, 2),
                       b.Bin(lir::OpKind::Add, i32, b.Get(i32, 0), b.Get(i32, 1))));
  };
  b.Fn("main", {{"x", i32}, {"x", i32}, {"frame", i32}, {"", i32}}, 0, i32,
       {b.Let(0, b.Int(i32, "1")), b.Let(1, b.Int(i32, "2")), b.Let(2, b.Int(i32, "3")),
        b.Let(3, b.Int(i32, "4")),
        b.Ret(b.Bin(lir::OpKind::Add, i32, sum(), sum()))});
  Program p = b.Prog();
  Check(p, {20, ""});
  // Each slot is read twice so that every local outlives the peepholes; the
  // frame base is unused and pruned.
  EXPECT_EQ(Generate(p).Module.Funcs.at(0).LocalNames,
            (std::vector<std::string>{"x", "x_1", "frame_1", "tmp4"}));
}

// Many slots of one name (a binding shadowed in each statement) are named
// in work that grows with their number: each resumes where the last stopped.
TEST(GenerateTest, LocalNamingWorkGrowsLinearly) {
  auto probes = [](size_t n) {
    Builder b;
    Index i32 = b.Prim(PrimKind::I32);
    std::vector<lir::SlotInfo> slots(n, {"x", i32});
    // Each slot is read twice into the first, so that none is pruned.
    std::vector<lir::Node*> body{b.Let(0, b.Int(i32, "0"))};
    for (size_t i = 1; i < n; i++) {
      body.push_back(b.Let(i, b.Int(i32, "1")));
      lir::Node* twice = b.Bin(lir::OpKind::Add, i32, b.Get(i32, i), b.Get(i32, i));
      body.push_back(b.Let(0, b.Bin(lir::OpKind::Add, i32, b.Get(i32, 0), twice)));
    }
    body.push_back(b.Ret(b.Get(i32, 0)));
    b.Fn("main", slots, 0, i32, body);
    Program p = b.Prog();
    uint64_t before = LocalNameProbes();
    Generated g = Generate(p);
    uint64_t work = LocalNameProbes() - before;
    const std::vector<std::string>& names = g.Module.Funcs.at(0).LocalNames;
    EXPECT_EQ(names.size(), n);
    if (!names.empty()) EXPECT_EQ(names.back(), "x_" + std::to_string(n - 1));
    return work;
  };
  uint64_t small = probes(500), large = probes(4000);
  EXPECT_LE(large, 10 * small) << small << " " << large;
}

// A main without parameters and result is entered through "_start".
TEST(GenerateTest, PlainMainRunsThroughStart) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  b.Fn("main", {{"x", i32}}, 0, b.Unit(), {b.Let(0, b.Int(i32, "7")), b.Ret(nullptr)});
  Program p = b.Prog();
  Check(p, {0, ""});
  Generated g = Generate(p);
  ASSERT_EQ(g.Module.Funcs.size(), 2u);
  EXPECT_EQ(g.Module.Funcs[1].Name, "_start");
  EXPECT_EQ(g.Module.Exports.back().Name, "_start");
}

// A panic that escapes a main entered through "_start" makes "_start" trap
// after main returns, so no host takes it for success; the host reads the
// record and reports it (node's host does the same).
TEST(GenerateTest, PanicUnderStartIsReported) {
  Builder b;
  auto* panic = b.arena.New<lir::Panic>({b.Unit(), 0});
  panic->Reason = b.Text("x");
  b.Fn("fail", {}, 0, b.Unit(), {panic});
  auto* call = b.Call(b.Unit(), "fail", {});
  call->As<lir::Call>()->CanPanic = true;
  b.Fn("main", {}, 0, b.Unit(), {call, b.Ret(nullptr)});
  Program p = b.Prog();
  Check(p, {101, "panic: x\n"});
  Generated g = Generate(p);
  auto start = std::find_if(g.Module.Funcs.begin(), g.Module.Funcs.end(),
                            [](const Func& f) { return f.Name == "_start"; });
  ASSERT_NE(start, g.Module.Funcs.end());
  EXPECT_TRUE(std::any_of(start->Body.begin(), start->Body.end(),
                          [](const Instr& i) { return i.Op == Op::Unreachable; }));
}

TEST(GenerateTest, RecursiveFib) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  Index boolean = b.Prim(PrimKind::Bool);
  using K = lir::OpKind;
  b.Fn("main", {}, 0, i32, {b.Ret(b.Call(i32, "fib", {b.Int(i32, "10")}))});
  b.Fn("fib", {{"n", i32}}, 1, i32,
       {b.If(0, b.Bin(K::Lt, boolean, b.Get(i32, 0), b.Int(i32, "2")), b.Ret(b.Get(i32, 0)),
             nullptr),
        b.Ret(b.Bin(K::Add, i32, b.Call(i32, "fib", {b.Bin(K::Sub, i32, b.Get(i32, 0), b.Int(i32, "1"))}),
                    b.Call(i32, "fib", {b.Bin(K::Sub, i32, b.Get(i32, 0), b.Int(i32, "2"))})))});
  Check(b.Prog(), {55, ""});
}

// sum of 1..10 skipping 5, leaving at 8 through a labelled break, then a
// value block: 1+2+3+4+6+7+8 = 31, plus a value block giving 11: 42.
TEST(GenerateTest, LoopsBreaksAndValueBlocks) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  Index boolean = b.Prim(PrimKind::Bool);
  using K = lir::OpKind;
  auto* body = b.Block(3, {
      b.Set(0, b.Bin(K::Add, i32, b.Get(i32, 0), b.Int(i32, "1"))),
      b.If(0, b.Bin(K::Eq, boolean, b.Get(i32, 0), b.Int(i32, "5")), b.Br(2), nullptr),
      b.Set(1, b.Bin(K::Add, i32, b.Get(i32, 1), b.Get(i32, 0))),
      b.BrIf(1, b.Bin(K::Ge, boolean, b.Get(i32, 0), b.Int(i32, "8"))),
      b.Br(2),
  });
  // The loop body's own Br 2 starts the loop again ("continue").
  auto* loop = b.Block(1, {b.Loop(2, body)});
  // A valued break: the slot carries the value out of the block it leaves.
  auto* valued = b.Block(4, {b.Set(2, b.Int(i32, "11")), b.BrIf(4, b.Int(boolean, "1")),
                             b.Set(2, b.Int(i32, "99"))});
  auto* valueBlock = b.Block(5, {valued, b.Get(i32, 2)}, i32);
  b.Fn("main", {{"i", i32}, {"sum", i32}, {"v", i32}}, 0, i32,
       {b.Let(0, b.Int(i32, "0")), b.Let(1, b.Int(i32, "0")), b.Let(2, nullptr), loop,
        b.Ret(b.Bin(K::Add, i32, b.Get(i32, 1), valueBlock))});
  Check(b.Prog(), {42, ""});
}

TEST(GenerateTest, ErrorValueReportsItsMessage) {
  Builder b;
  Index errType = b.pool.Intern(intern::StructType{{}, {{"code", false, b.Prim(PrimKind::I32)}}});
  Index res = b.Result(errType);
  b.Fn("main", {{"e", errType}}, 0, res,
       {b.Ret(b.Variant(res, 1, {b.Get(errType, 0)}))});
  b.Fn("E.errmsg", {{"self", errType}}, 1, b.Str(), {b.Ret(b.Text("boom"))});
  Check(b.Prog(errType, "E.errmsg"), {1, "error: boom\n"});
}

// An error union dispatches on its tag: a struct member reports through its
// method, a code of the primitive error type through the message table.
TEST(GenerateTest, ErrorUnionsAndErrorCodes) {
  for (bool code : {false, true}) {
    SCOPED_TRACE(code ? "code" : "struct");
    Builder b;
    Index errPrim = b.Prim(PrimKind::Error);
    Index s = b.pool.Intern(intern::StructType{{}, {{"n", false, b.Prim(PrimKind::I32)}}});
    Index u = b.pool.Intern(intern::UnionType{b.pool.SeqIntern({s, errPrim})});
    Index res = b.Result(u);
    auto* wrap = b.arena.New<lir::UnionWrap>({u, 0});
    wrap->MemberType = code ? errPrim : s;
    wrap->Member = code ? b.Int(errPrim, "1") : b.Get(s, 0);
    b.Fn("main", {{"s", s}}, 0, res, {b.Ret(b.Variant(res, 1, {wrap}))});
    b.Fn("S.errmsg", {{"self", s}}, 1, b.Str(), {b.Ret(b.Text("boom"))});
    Program p = b.Prog(u, "S.errmsg", s);
    p.ErrorReports[errPrim].IsCode = true;
    p.ErrorMessages = {"first", "second", "third"};
    Check(p, {1, code ? "error: second\n" : "error: boom\n"});
  }
}

// Each row: the operation on run-time operands (slots, so that nothing is
// folded) must give `want` once cast to i32, and main returns 1 for a match.
TEST(GenerateTest, ArithmeticOnRunTimeOperands) {
  using K = lir::OpKind;
  struct Row {
    const char* name;
    PrimKind type;
    K op;
    const char* l;
    const char* r;
    PrimKind rtype;
    int64_t want;
  };
  const Row rows[] = {
      {"u8 wraps", PrimKind::U8, K::Add, "200", "100", PrimKind::U8, 44},
      {"i8 wraps", PrimKind::I8, K::Sub, "-128", "1", PrimKind::I8, 127},
      {"i64 shift by i32", PrimKind::I64, K::Shr, "1099511627776", "38", PrimKind::I32, 4},
      {"u16 mul", PrimKind::U16, K::Mul, "300", "300", PrimKind::U16, 24464},
      {"u32 underflow compares above 0", PrimKind::U32, K::Sub, "0", "1", PrimKind::U32, -1},
      {"i8 shl", PrimKind::I8, K::Shl, "64", "1", PrimKind::I8, -128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Builder b;
    Index t = b.Prim(row.type);
    Index rt = b.Prim(row.rtype);
    Index i32 = b.Prim(PrimKind::I32);
    Index boolean = b.Prim(PrimKind::Bool);
    Index i64 = b.Prim(PrimKind::I64);
    auto* result = b.Cast(i64, b.Bin(row.op, t, b.Get(t, 0), b.Get(rt, 1)));
    auto* ok = b.Bin(K::Eq, boolean, result, b.Int(i64, std::to_string(row.want)));
    // For u32 the result is also checked to compare above zero.
    lir::Node* cond = ok;
    if (row.type == PrimKind::U32) {
      cond = b.Bin(K::Gt, boolean, b.Bin(row.op, t, b.Get(t, 0), b.Get(rt, 1)), b.Int(t, "0"));
    }
    b.Fn("main", {{"l", t}, {"r", rt}}, 0, i32,
         {b.Let(0, b.Int(t, row.l)), b.Let(1, b.Int(rt, row.r)),
          b.Ret(b.If(i32, cond, b.Int(i32, "1"), b.Int(i32, "0")))});
    Check(b.Prog(), {1, ""});
  }
}

TEST(GenerateTest, FloatsPrintAndConvertSafely) {
  Builder b;
  Index f64 = b.Prim(PrimKind::F64);
  Index i32 = b.Prim(PrimKind::I32);
  // NaN (inf - inf) to i32 is 0 and does not trap; inf to i32 clamps.
  b.Fn("main", {{"x", f64}}, 0, i32,
       {b.Let(0, b.Float(f64, "+Inf")),
        b.Ret(b.Bin(lir::OpKind::Add, i32,
                    b.Cast(i32, b.Bin(lir::OpKind::Sub, f64, b.Get(f64, 0), b.Get(f64, 0))),
                    b.Bin(lir::OpKind::Sub, i32, b.Cast(i32, b.Get(f64, 0)), b.Int(i32, "2147483600"))))});
  Program p = b.Prog();
  Check(p, {47, ""});
  EXPECT_NE(Generate(p).Module.WAT().find("f64.const inf"), std::string::npos);
}

// The instructions chosen for one expression, as a list of operation names.
std::string Selected(Builder& b, Index result, std::vector<lir::SlotInfo> slots, lir::Node* expr) {
  b.Fn("main", std::move(slots), 0, result, {b.Ret(expr)});
  Generated g = Generate(b.Prog());
  EXPECT_TRUE(g.Failures.empty());
  std::string out;
  for (const Instr& i : g.Module.Funcs.at(0).Body) out += std::string(OpName(i.Op)) + " ";
  return out;
}

TEST(GenerateTest, Selection) {
  using K = lir::OpKind;
  struct Row {
    const char* name;
    std::function<std::string(Builder&)> run;
    const char* want;
  };
  const Row rows[] = {
      {"not of i64 tests the whole word",
       [](Builder& b) {
         Index i64 = b.Prim(PrimKind::I64), boolean = b.Prim(PrimKind::Bool);
         auto* n = b.arena.New<lir::UnOp>({boolean, 0});
         n->Op = K::Not;
         n->Operand = b.Get(i64, 0);
         return Selected(b, boolean, {{"x", i64}}, n);
       },
       "local.get i64.eqz"},
      {"an i32 shift count widens to the shifted i64",
       [](Builder& b) {
         Index i64 = b.Prim(PrimKind::I64), i32 = b.Prim(PrimKind::I32);
         return Selected(b, i64, {{"x", i64}, {"n", i32}},
                         b.Bin(K::Shl, i64, b.Get(i64, 0), b.Get(i32, 1)));
       },
       "local.get local.get i64.extend_i32_u i64.shl"},
      {"float to integer saturates",
       [](Builder& b) {
         Index f64 = b.Prim(PrimKind::F64), i32 = b.Prim(PrimKind::I32);
         return Selected(b, i32, {{"x", f64}}, b.Cast(i32, b.Get(f64, 0)));
       },
       "local.get i32.trunc_sat_f64_s"},
      {"f32 to u64 saturates unsigned",
       [](Builder& b) {
         Index f32 = b.Prim(PrimKind::F32), u64 = b.Prim(PrimKind::U64);
         return Selected(b, u64, {{"x", f32}}, b.Cast(u64, b.Get(f32, 0)));
       },
       "local.get i64.trunc_sat_f32_u"},
      {"i8 negation stays in range",
       [](Builder& b) {
         Index i8 = b.Prim(PrimKind::I8);
         auto* n = b.arena.New<lir::UnOp>({i8, 0});
         n->Op = K::Neg;
         n->Operand = b.Get(i8, 0);
         return Selected(b, i8, {{"x", i8}}, n);
       },
       "i32.const local.get i32.sub i32.extend8_s"},
      {"an i8 payload loads sign-extended",
       [](Builder& b) {
         Index i8 = b.Prim(PrimKind::I8);
         intern::EnumType e;
         e.Variants = {{"A", {i8}}};
         Index en = b.pool.Intern(e);
         auto* p = b.arena.New<lir::VariantPayload>({i8, 0});
         p->Subject = b.Get(en, 0);
         return Selected(b, i8, {{"e", en}}, p);
       },
       "i32.load8_s"},
  };
  for (const Row& row : rows) {
    Builder b;
    std::string got = row.run(b);
    EXPECT_NE(got.find(row.want), std::string::npos) << row.name << ": " << got;
  }
}

// Trees the generator cannot turn into valid code fail their function
// instead of producing a module that does not validate.
TEST(GenerateTest, BrokenTreesFailTheirFunction) {
  struct Row {
    const char* name;
    std::function<lir::Node*(Builder&)> body;
    const char* want;
  };
  const Row rows[] = {
      {"branch out of a value block",
       [](Builder& b) {
         Index i32 = b.Prim(PrimKind::I32);
         return b.Ret(b.Block(1, {b.Br(1), b.Int(i32, "1")}, i32));
       },
       "main: LIR-walker: branch out of value block 1"},
      {"a missing operand",
       [](Builder& b) {
         Index i32 = b.Prim(PrimKind::I32);
         return b.Ret(b.Bin(lir::OpKind::Add, i32, b.Int(i32, "1"), nullptr));
       },
       "main: LIR-walker: BinOp: missing R"},
      {"a branch to no label",
       [](Builder& b) { return b.Br(9); },
       "main: LIR-walker: Br: label 9 names no enclosing Block or Loop"},
  };
  for (const Row& row : rows) {
    Builder b;
    Index i32 = b.Prim(PrimKind::I32);
    b.Fn("main", {}, 0, i32, {row.body(b)});
    Program p;
    p.Pool = &b.pool;
    p.Functions.push_back(Task("main", b.fns[0].get()));
    Generated g = Generate(p);
    ASSERT_EQ(g.Failures.size(), 1u) << row.name;
    EXPECT_EQ(g.Failures[0].Message, row.want) << row.name;
  }
}

TEST(GenerateTest, SizeOfIsAConstant) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  auto* size = b.arena.New<lir::SizeOf>({i32, 0});
  size->Of = b.pool.Intern(intern::StructType{{}, {{"a", false, b.Prim(PrimKind::U8)},
                                                   {"b", false, b.Prim(PrimKind::I64)}}});
  b.Fn("main", {}, 0, i32, {b.Ret(size)});
  Check(b.Prog(), {16, ""});
}

TEST(GenerateTest, UnreachableStubIsNotReported) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  b.Fn("main", {}, 0, i32, {b.Ret(b.Int(i32, "3"))});
  auto* bad = b.Fn("unused", {}, 0, i32, {b.Ret(b.Get(i32, 7))});
  (void)bad;
  Program p;
  p.Pool = &b.pool;
  for (const auto& fn : b.fns) p.Functions.push_back(Task(fn->Name, fn.get()));
  Generated g = Generate(p);
  EXPECT_TRUE(g.Failures.empty());
  EXPECT_EQ(g.Module.Funcs.size(), 1u);

  // Reachable, it is reported at its own span; a broken main is reported alone.
  auto* caller = b.Fn("main2", {}, 0, i32, {b.Ret(b.Call(i32, "unused", {}))});
  (void)caller;
  b.fns[0]->Name = "first";
  b.fns[2]->Name = "main";
  p.Functions = {Task("main", b.fns[2].get(), {1, 2}), Task("unused", b.fns[1].get(), {10, 20})};
  g = Generate(p);
  ASSERT_EQ(g.Failures.size(), 1u);
  EXPECT_EQ(g.Failures[0].Func, "unused");
  EXPECT_EQ(g.Failures[0].Span.Start, 10u);
  // A task without a LIR function is a stub reported in its own file.
  p.Files.push_back({"unused.ryn", {}, {}});
  p.Functions = {Task("main", b.fns[2].get(), {1, 2}), Task("unused", nullptr, {30, 40}, 0)};
  Generated ghost = Generate(p);
  ASSERT_EQ(ghost.Failures.size(), 1u);
  EXPECT_EQ(ghost.Failures[0].Message, "unused: LIR-walker: no lowered fn for \"unused\"");
  EXPECT_EQ(ghost.Failures[0].File, 0);
  EXPECT_EQ(ghost.Failures[0].Span.Start, 30);

  // `check` asks for the failures alone and gets them as a build does.
  p.Functions = {Task("main", b.fns[2].get(), {1, 2}), Task("unused", b.fns[1].get(), {10, 20})};
  CodegenResult checked = CheckLowering(p);
  EXPECT_TRUE(checked.Output.empty());
  ASSERT_EQ(checked.Failures.size(), 1u);
  EXPECT_EQ(checked.Failures[0].Span.Start, 10u);

  CodegenResult r = Finish(std::move(g), false);
  EXPECT_EQ(r.Err.Text(),
            "cannot lower reachable function(s):\n  unused: unused: LIR-walker: Get: Slot 7 is not "
            "a slot");
  EXPECT_EQ(checked.Err.Text(), r.Err.Text());
  p.Functions = {Task("main", b.fns[0].get())};
  EXPECT_TRUE(CheckLowering(p).ok());
}

}  // namespace
}  // namespace ryn::generator::wasm
