// Value classes and the two call plans: the own convention with its
// departures, and the platform C convention, whose struct layouts gcc's
// sizeof and offsetof confirm.
#include <gtest/gtest.h>

#include <sstream>

#include "../../tools.h"
#include "../../transform/intern/pool_builder.h"
#include "generator/layout/lp64/lp64.h"
#include "generator/x64/abi.h"
#include "generator/x64/oracle.h"
#include "generator/x64/scalar.h"
#include "support/process.h"
#include "tools.h"

namespace ryn::generator::x64 {
namespace {

using transform::intern::Index;
using transform::intern::PrimKind;
using transform::intern::testing::PoolBuilder;
using T = TravelClass;
using E = EightbyteClass;

// Checks how a value's type decides where it travels in a call, from its class through the
// registers and stack slots of both conventions to the bits of a scalar constant. Types are built
// in a PoolBuilder and named by Index, which has meaning only in the pool that made it, so each
// test builds its own. The classes and plans are compared with tables written by hand, while
// struct layouts are compared with the output of a C program compiled and run during the test.
// Index 0 stands for an unresolved type throughout, and as a result type it yields no result
// pieces.
TEST(ClassifyTest, Classes) {
  PoolBuilder b;
  Index f64 = b.Prim(PrimKind::F64), f32 = b.Prim(PrimKind::F32), i32 = b.i32(), i64 = b.i64();
  struct Case {
    const char* name;
    Index type;
    TravelClass travel;
    uint32_t size;
    EightbyteList eightbytes;
  };
  // Size alone does not decide the class. A 16-byte struct of two integers is a pair, but a
  // 16-byte closure travels in memory, and so does a 4-byte struct holding an any. Within one
  // eightbyte an integer field outweighs a float, so {i32, f32} is integer while {f32, f32} stays
  // SSE. The packed tuple ends at byte 9 and therefore touches two eightbytes.
  Case cases[] = {
      {"unresolved", 0, T::TravelInteger, 8, {}},
      {"f64", f64, T::TravelSSE, 8, {E::ClassSSE}},
      {"f32", f32, T::TravelSSE, 4, {E::ClassSSE}},
      {"bool", b.boolean(), T::TravelInteger, 1, {E::ClassInteger}},
      {"void", b.voidt(), T::TravelNone, 0, {}},
      {"()", b.Tuple({}), T::TravelNone, 0, {}},
      {"{f64, f64}", b.Struct({{"a", f64}, {"b", f64}}), T::TravelPair, 16, {E::ClassSSE, E::ClassSSE}},
      {"{i32, f32}", b.Struct({{"a", i32}, {"b", f32}}), T::TravelInteger, 8, {E::ClassInteger}},
      {"{f32, f32}", b.Struct({{"a", f32}, {"b", f32}}), T::TravelSSE, 8, {E::ClassSSE}},
      {"{i64, i64, i64}", b.Struct({{"a", i64}, {"b", i64}, {"c", i64}}), T::TravelMemory, 24, {}},
      {"closure of 16", b.Closure(b.Fn({}, i32), i64), T::TravelMemory, 16, {}},
      {"enum without payloads", b.Enum({{"A", {}}, {"B", {}}}), T::TravelInteger, 4, {E::ClassInteger}},
      {"i8 | i32 | i64", b.Union({b.Prim(PrimKind::I8), i32, i64}), T::TravelPair, 16,
       {E::ClassInteger, E::ClassInteger}},
      {"{any}", b.Struct({{"a", b.Prim(PrimKind::Any)}}), T::TravelMemory, 4, {}},
      {"(u8, i64): packed, unaligned", b.Tuple({b.u8(), i64}), T::TravelPair, 9,
       {E::ClassInteger, E::ClassInteger}},
      {"string", b.Slice(b.u8()), T::TravelPair, 16, {E::ClassInteger, E::ClassInteger}},
  };
  for (const Case& c : cases) {
    Classification got = Classify(&b.pool, c.type);
    EXPECT_EQ(got.Travel, c.travel) << c.name;
    EXPECT_EQ(got.Size, c.size) << c.name;
    EXPECT_EQ(got.Eightbytes, c.eightbytes) << c.name;
    // The Memory flag must agree with the travel class in both directions, so that code reading
    // either one reaches the same decision.
    EXPECT_EQ(got.Memory, c.travel == T::TravelMemory) << c.name;
  }
}

// The part is the index of the eightbyte within the value, counted from 0; a value that fits one
// register has only part 0.
ArgPiece Reg(const char* reg, int64_t part = 0) { return {reg, false, part, 0}; }
// The offset is in bytes from the start of the stack argument area. The register name stays empty
// because pieces are compared field by field.
ArgPiece Stack(int32_t off, int64_t part = 0) { return {"", true, part, off}; }
using Pieces = std::vector<ArgPiece>;

TEST(PlanMarshalTest, OwnConvention) {
  PoolBuilder b;
  Index i64 = b.i64(), f64 = b.Prim(PrimKind::F64);
  Index big = b.Struct({{"a", i64}, {"b", i64}, {"c", i64}});

  // Six integers use up the general-purpose registers, and the seventh takes the first stack slot.
  // Its 8 bytes are rounded up to 16, which keeps the stack aligned.
  MarshalPlan seven = PlanMarshal(&b.pool, std::vector<Index>(7, i64), 0);
  EXPECT_EQ(seven.Params, (std::vector<Pieces>{{Reg("rdi")}, {Reg("rsi")}, {Reg("rdx")}, {Reg("rcx")},
                                              {Reg("r8")}, {Reg("r9")}, {Stack(0)}}));
  EXPECT_EQ(seven.StackBytes, 16);
  EXPECT_TRUE(seven.Result.empty());

  // A pair is placed piece by piece: split between r9 and the stack.
  Index pair = b.Struct({{"p", b.Ptr(b.u8(), false)}, {"n", b.Prim(PrimKind::U64)}});
  MarshalPlan split = PlanMarshal(&b.pool, {{i64, i64, i64, i64, i64, pair}}, 0);
  EXPECT_EQ(split.Params[5], (Pieces{Reg("r9", 0), Stack(0, 1)}));

  // A memory result takes rdi for its address and moves the rest along.
  MarshalPlan sret = PlanMarshal(&b.pool, {{big, i64}}, big);
  EXPECT_TRUE(sret.Sret);
  EXPECT_EQ(sret.Result, (Pieces{Reg("sret")}));
  EXPECT_EQ(sret.Params, (std::vector<Pieces>{{Reg("rsi")}, {Reg("rdx")}}));

  // A pair of doubles stays in general-purpose registers.
  Index doubles = b.Struct({{"x", f64}, {"y", f64}});
  // Classify reports both eightbytes as SSE, yet this convention goes by the pair class. The C
  // plan puts the same struct in xmm0 and xmm1, so the two plans cannot stand in for each other.
  MarshalPlan pairs = PlanMarshal(&b.pool, {{doubles}}, doubles);
  EXPECT_EQ(pairs.Result, (Pieces{Reg("rax", 0), Reg("rdx", 1)}));
  EXPECT_EQ(pairs.Params[0], (Pieces{Reg("rdi", 0), Reg("rsi", 1)}));

  // Lone floats use a register file of their own, xmm0 to xmm7, so the ninth is the first to reach
  // the stack.
  MarshalPlan nine = PlanMarshal(&b.pool, std::vector<Index>(9, f64), f64);
  EXPECT_EQ(nine.Params[7], Pieces{Reg("xmm7")});
  EXPECT_EQ(nine.Params[8], Pieces{Stack(0)});
  EXPECT_EQ(nine.Result, Pieces{Reg("xmm0")});

  // An unresolved parameter still occupies an integer register, so the parameters after it keep
  // their places.
  MarshalPlan unresolved = PlanMarshal(&b.pool, {{0}}, 0);
  EXPECT_EQ(unresolved.Params[0], Pieces{Reg("rdi")});
  EXPECT_FALSE(unresolved.Sret);
}

TEST(PlanCMarshalTest, PlatformConvention) {
  PoolBuilder b;
  Index i64 = b.i64(), i32 = b.i32(), f64 = b.Prim(PrimKind::F64), f32 = b.Prim(PrimKind::F32);
  Index dd = b.Struct({{"x", f64}, {"y", f64}});
  Index ld = b.Struct({{"a", i64}, {"d", f64}});
  Index iff = b.Struct({{"i", i32}, {"f", f32}});
  Index ff = b.Struct({{"a", f32}, {"b", f32}});
  Index csd = b.Struct({{"c", b.Prim(PrimKind::I8)}, {"s", b.i16()}, {"d", f64}});
  Index lll = b.Struct({{"a", i64}, {"b", i64}, {"c", i64}});
  Index ba = b.Struct({{"b", b.Array(3, b.u8())}, {"i", i32}});
  auto plan = [&](std::vector<Index> params, Index result) {
    auto p = PlanCMarshal(b.pool, params, result);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : MarshalPlan{};
  };
  // Integer and vector registers are counted separately, and each eightbyte draws from its own
  // count. dd takes xmm0 and xmm1, ld takes rdi and xmm2, iff merges into one integer word in rsi,
  // ff shares xmm3, and csd has its char and short together in rdx and its double in xmm4.
  MarshalPlan p = plan({dd, ld, iff, ff, csd}, 0);
  EXPECT_EQ(p.Params, (std::vector<Pieces>{{Reg("xmm0", 0), Reg("xmm1", 1)},
                                           {Reg("rdi", 0), Reg("xmm2", 1)},
                                           {Reg("rsi", 0)},
                                           {Reg("xmm3", 0)},
                                           {Reg("rdx", 0), Reg("xmm4", 1)}}));
  // Counts xmm0 to xmm4. In the System V convention a variadic call has to pass an upper bound of
  // this number in al.
  EXPECT_EQ(p.VectorRegs, 5);
  EXPECT_EQ(p.StackBytes, 0);

  // Larger aggregates are copied whole into the stack area; a pair that no
  // longer fits the registers goes there whole too, never split.
  MarshalPlan stacked = plan({i64, i64, i64, i64, i64, lll, b.Struct({{"a", i64}, {"b", i64}}), iff}, 0);
  EXPECT_EQ(stacked.Params[5], (Pieces{Stack(0, 0), Stack(8, 1), Stack(16, 2)}));
  EXPECT_EQ(stacked.Params[6], (Pieces{Stack(24, 0), Stack(32, 1)}));
  EXPECT_EQ(stacked.Params[7], (Pieces{Reg("r9", 0)}));
  EXPECT_EQ(stacked.StackBytes, 48);

  MarshalPlan pairResult = plan({}, dd);
  EXPECT_EQ(pairResult.Result, (Pieces{Reg("xmm0", 0), Reg("xmm1", 1)}));
  MarshalPlan mixed = plan({}, ld);
  // Result registers are also counted per class: the double is the second part but the first
  // vector piece, so it comes back in xmm0, not xmm1.
  EXPECT_EQ(mixed.Result, (Pieces{Reg("rax", 0), Reg("xmm0", 1)}));
  // The address of the result occupies rdi, which pushes the first real argument to rsi.
  MarshalPlan sret = plan({i64}, lll);
  EXPECT_TRUE(sret.Sret);
  EXPECT_EQ(sret.Params[0], Pieces{Reg("rsi")});
  EXPECT_TRUE(plan({}, b.voidt()).Result.empty());
  // An array inside a struct takes C's bytes: b[3] then i at 4, one word.
  MarshalPlan bytes = plan({ba}, ba);
  EXPECT_EQ(bytes.Params[0], Pieces{Reg("rdi", 0)});
  EXPECT_EQ(bytes.Result, Pieces{Reg("rax", 0)});

  struct Refused {
    Index param, result;
    const char* message;
  };
  // Messages number arguments from 1 and spell out the type, while a bad result is reported
  // without a number. The empty struct is refused as well, not dropped from the argument list.
  Refused refused[] = {
      {b.Tuple({i32, i32}), 0, "isel: C call argument 1: (i32, i32) has no C layout"},
      {b.Interface(), 0, "isel: C call argument 1: interface {  } has no C layout"},
      {b.Closure(b.Fn({}, i32), 0), 0, "isel: C call argument 1: fn() i32 has no C layout"},
      {i32, b.Union({i32, i64}), "isel: C call result: i32 | i64 has no C layout"},
      {b.Struct({}), 0, "isel: C call argument 1: struct {  } has no C layout"},
  };
  for (const Refused& r : refused) {
    auto got = PlanCMarshal(b.pool, std::vector<Index>{r.param}, r.result);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got.ok()) << r.message;
    EXPECT_EQ(got.error().Text(), r.message);
  }
}

// Every struct a C call may take by value has the layout gcc gives it: the
// layout oracle's size and alignment and each field's offset equal gcc's
// sizeof, _Alignof and offsetof. A type whose layout differs (a
// payload-free enum in eight bytes) has no C form, and the C call plan
// refuses it instead of passing other bytes.
TEST(CLayoutTest, StructsAgreeWithGcc) {
  PoolBuilder b;
  Index u8 = b.u8(), i16 = b.i16(), i32 = b.i32(), i64 = b.i64(), f32 = b.Prim(PrimKind::F32),
        f64 = b.Prim(PrimKind::F64);
  Index iff = b.Struct({{"i", i32}, {"f", f32}});
  Index num = b.CUnion({{"c", u8}, {"d", f64}});
  struct Case {
    const char* c;  // the C declaration of `struct S<n>`, fields named as in `type`
    Index type;
    // One flag states two expectations: the oracle agrees with gcc, and PlanCMarshal accepts the
    // type.
    bool cForm;
  };
  std::vector<Case> cases = {
      {"double x, y;", b.Struct({{"x", f64}, {"y", f64}}), true},
      {"long a; double d;", b.Struct({{"a", i64}, {"d", f64}}), true},
      {"int i; float f;", iff, true},
      {"float a, b, c;", b.Struct({{"a", f32}, {"b", f32}, {"c", f32}}), true},
      {"signed char c; short s; double d;", b.Struct({{"c", b.Prim(PrimKind::I8)}, {"s", i16}, {"d", f64}}), true},
      {"long a, b, c;", b.Struct({{"a", i64}, {"b", i64}, {"c", i64}}), true},
      {"unsigned char a, b, c;", b.Struct({{"a", u8}, {"b", u8}, {"c", u8}}), true},
      {"short s; unsigned char c; int i;", b.Struct({{"s", i16}, {"c", u8}, {"i", i32}}), true},
      {"_Bool a; int b; _Bool c;", b.Struct({{"a", b.boolean()}, {"b", i32}, {"c", b.boolean()}}), true},
      {"unsigned char c; struct { int i; float f; } in; unsigned char d;",
       b.Struct({{"c", u8}, {"in", iff}, {"d", u8}}), true},
      {"unsigned char c; const void *p;", b.Struct({{"c", u8}, {"p", b.Ptr(u8, true)}}), true},
      {"double v[2]; int n;", b.Struct({{"v", b.Array(2, f64)}, {"n", i32}}), true},
      {"unsigned char t; union { unsigned char c; double d; } u;", b.Struct({{"t", u8}, {"u", num}}), true},
      {"int n; struct { const unsigned char *ptr; unsigned long len; } s;",
       b.Struct({{"n", i32}, {"s", b.Slice(u8)}}), true},
      {"unsigned char b[3]; int i;", b.Struct({{"b", b.Array(3, u8)}, {"i", i32}}), true},
      {"int a[3]; unsigned char c;", b.Struct({{"a", b.Array(3, i32)}, {"c", u8}}), true},
      {"unsigned char c; enum { A, B } e;", b.Struct({{"c", u8}, {"e", b.Enum({{"A", {}}, {"B", {}}})}}), false},
  };
  // Builds a C program that prints one line per case: size, alignment, then the field offsets in
  // declaration order. The loop that reads it back relies on the same order of cases and fields.
  std::string src = "#include <stddef.h>\n#include <stdio.h>\n";
  for (size_t n = 0; n < cases.size(); n++) src += "struct S" + std::to_string(n) + " { " + cases[n].c + " };\n";
  src += "int main(void) {\n";
  for (size_t n = 0; n < cases.size(); n++) {
    std::string s = "struct S" + std::to_string(n);
    src += "  printf(\"%zu %zu\", sizeof(" + s + "), _Alignof(" + s + "));\n";
    // Field names come from the pool and are pasted into offsetof, so a case whose C text names a
    // field differently does not compile.
    for (const auto& f : std::get<transform::intern::StructType>(b.pool.Get(cases[n].type)).Fields) {
      src += "  printf(\" %zu\", offsetof(" + s + ", " + f.Name + "));\n";
    }
    src += "  printf(\"\\n\");\n";
  }
  src += "  return 0;\n}\n";

  RYN_NEED_TOOL(cc, "gcc");
  auto dir = support::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::string file = dir->Path() + "/layout.c", exe = dir->Path() + "/layout";
  testing::WriteBytes(file, std::vector<uint8_t>(src.begin(), src.end()));
  bool ok = false;
  std::string built = testing::Run({cc, "-std=c11", file, "-o", exe}, &ok);
  // A failed build ends the test with the compiler's output, because without the program there are
  // no lines to compare.
  ASSERT_TRUE(ok) << built;
  std::istringstream lines(testing::Run({exe}));
  const Oracle oracle;
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.c;
    std::istringstream gcc(line);
    uint64_t size = 0, align = 0;
    gcc >> size >> align;
    const auto& st = std::get<transform::intern::StructType>(b.pool.Get(c.type));
    bool same = oracle.SizeOf(b.pool, c.type) == size && oracle.AlignOf(b.pool, c.type) == align;
    for (const auto& f : st.Fields) {
      uint64_t offset = 0;
      gcc >> offset;
      // The offset is read before the comparison, so the stream stays in step with the fields even
      // once same is false and the lookup is skipped. A single mismatch in size, alignment or any
      // offset is enough to make the layouts differ.
      same = same && layout::lp64::StructFieldOffset(b.pool, st, f.Name).Offset == offset;
    }
    EXPECT_EQ(same, c.cForm) << c.c << " gcc: " << line;
    EXPECT_EQ(PlanCMarshal(b.pool, std::vector<Index>{c.type}, 0).ok(), c.cForm) << c.c;
  }
}

TEST(ScalarTest, WidthsAndAccess) {
  PoolBuilder b;
  struct Case {
    const char* name;
    Index type;
    int width;  // -1: ScalarWidth fails
    int access;  // -1: ScalarMemAccess fails
    bool isSigned;
  };
  // Width and memory access are separate questions: void has width 0 and error has width 4, but
  // neither can be loaded or stored this way. A union of integer constants is 4 bytes wide even
  // though its members are i64. true | false reads as signed, while plain bool reads as unsigned.
  Case cases[] = {
      {"bool", b.boolean(), 1, 1, false},
      {"char", b.Prim(PrimKind::Char), 4, 4, false},
      {"type", b.Prim(PrimKind::Type), 4, 4, false},
      {"error", b.Prim(PrimKind::Error), 4, -1, false},
      {"i64", b.i64(), 8, 8, false},
      {"i8", b.Prim(PrimKind::I8), 1, 1, true},
      {"i32", b.i32(), 4, 4, true},
      {"f32", b.Prim(PrimKind::F32), 4, 4, false},
      {"void", b.voidt(), 0, -1, false},
      {"()", b.Tuple({}), 0, -1, false},
      {"enum without payloads", b.Enum({{"A", {}}}), 4, 4, true},
      {"pointer", b.Ptr(b.i32(), false), 8, 8, false},
      {"ints 1 | 2", b.Union({b.Int(b.i64(), "1"), b.Int(b.i64(), "2")}), 4, 4, true},
      {"true | false", b.Union({b.Bool(true), b.Bool(false)}), 1, 1, true},
      {"strings", b.Union({b.Str("a"), b.Str("b")}), -1, -1, false},
      {"payload enum", b.Enum({{"A", {b.i32()}}}), -1, -1, false},
  };
  for (const Case& c : cases) {
    auto w = ScalarWidth(&b.pool, c.type);
    // A failure maps to -1, which no real width can equal. The braces reject a narrowing
    // conversion at compile time.
    EXPECT_EQ(w.ok() ? int{*w} : -1, c.width) << c.name;
    auto a = ScalarMemAccess(&b.pool, c.type);
    EXPECT_EQ(a.ok() ? int{a->Width} : -1, c.access) << c.name;
    if (a.ok()) {
      EXPECT_EQ(a->Signed, c.isSigned) << c.name;
    }
  }
  EXPECT_EQ(ScalarWidth(&b.pool, b.Enum({{"A", {b.i32()}}})).error().Text(),
            "isel: non-scalar type enum { A(i32) }");
  EXPECT_EQ(ScalarMemAccess(&b.pool, b.voidt()).error().Text(), "isel: non-integer mem type void");
  EXPECT_EQ(ScalarWidth(&b.pool, 0).error().Text(), "isel: unresolved scalar type");
}

TEST(ScalarTest, ConstantBits) {
  PoolBuilder b;
  Index f32 = b.Prim(PrimKind::F32), f64 = b.Prim(PrimKind::F64), u8 = b.u8();
  // Takes the value and the type separately, so a constant can be given a type other than its
  // value's own, as the 255 case below does.
  auto constOf = [](Index value, Index type) {
    transform::lir::Const c;
    c.Value = value;
    c.Meta.Ty = type;
    return c;
  };
  // The pool keeps floats as decimal text, so rounding happens only when the bits are asked for,
  // at the width of the type: 0.1 becomes 3DCCCCCD in single precision and 3FB999999999999A in
  // double.
  Index tenth32 = b.pool.Intern(transform::intern::FloatValue{f32, "0.1"});
  Index tenth64 = b.pool.Intern(transform::intern::FloatValue{f64, "0.1"});
  EXPECT_EQ(*ConstFloatBits(b.pool, constOf(tenth32, f32)), 0x3DCCCCCD);
  EXPECT_EQ(*ConstFloatBits(b.pool, constOf(tenth64, f64)), 0x3FB999999999999A);
  // 1e999 is well formed but beyond the range of a double; it is reported as an error instead of
  // turning into infinity.
  Index bad = b.pool.Intern(transform::intern::FloatValue{f64, "1e999"});
  EXPECT_EQ(ConstFloatBits(b.pool, constOf(bad, f64)).error().Text(),
            "isel: unparsable float const \"1e999\"");

  // 255 does not fit an i8 reading but does fit its own u8.
  Index big = b.Int(u8, "255");
  // The result is 255 and not -1: the bits are not sign-extended from the i8 the constant is typed
  // as.
  EXPECT_EQ(*ConstIntBits(b.pool, constOf(big, b.Prim(PrimKind::I8))), 255);
  EXPECT_EQ(*ConstIntBits(b.pool, constOf(b.Int(b.i64(), "-1"), b.i64())), -1);
  EXPECT_EQ(*ConstIntBits(b.pool, constOf(b.Bool(true), b.boolean())), 1);
  Index payload = b.Enum({{"A", {b.i32()}}});
  // Even with a known variant, an enum that carries payloads has no single integer to stand for
  // it, so the constant is refused.
  Index variant = b.pool.Intern(transform::intern::EnumValue{payload, 0, 0});
  EXPECT_EQ(ConstIntBits(b.pool, constOf(variant, payload)).error().Text(),
            "isel: Const of payload enum not supported");
  Index plain = b.Enum({{"A", {}}, {"B", {}}});
  Index second = b.pool.Intern(transform::intern::EnumValue{plain, 1, 0});
  // A payload-free variant is represented by its position in the declaration: A is 0 and B is 1.
  EXPECT_EQ(*ConstIntBits(b.pool, constOf(second, plain)), 1);
  // A constant of kind Type has the type's pool index as its bits, so the number is meaningful
  // only alongside this pool.
  EXPECT_EQ(*ConstIntBits(b.pool, constOf(u8, b.Prim(PrimKind::Type))), int64_t{u8});
}

}  // namespace
}  // namespace ryn::generator::x64
