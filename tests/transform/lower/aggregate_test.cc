// Lowering of aggregates and of the operators that are no single LIR
// operator: the shapes of LIR the code generators rely on.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "transform/intern/format.h"
#include "transform/lir/lir.h"
#include "transform/lower/producer.h"

namespace ryn::transform::lower {
namespace {

namespace fs = std::filesystem;

// The LIR of `main` in a program whose passes all succeed, as printed, after
// checking that it verifies.
struct AggregateLowered : fixture::Compilation {
  // Holds the first failing phase's error, wrapped in the phase's name. It stays empty when every
  // phase passes, and fn() checks it before touching the LIR.
  support::Error err;
  explicit AggregateLowered(const std::string& name, const std::string& source)
      : fixture::Compilation(write(name, source), "main.ryn", false) {
    // Phases run in order and stop at the first failure, so no phase runs on the results of a
    // failed one.
    for (const pipeline::Phase& phase : pipeline::Emit()) {
      if (support::Error e = phase.Pass->Run(*ctx)) {
        err = support::Error::Wrap(phase.Name, e);
        break;
      }
    }
  }
  // Static because it runs while the base class is still being constructed. Each name gets its own
  // directory, so two tests sharing a name would overwrite each other's source; a file left from
  // an earlier run is truncated.
  static fs::path write(const std::string& name, const std::string& source) {
    fs::path dir = fs::path(testing::TempDir()) / ("lower_agg_" + name);
    fs::create_directories(dir);
    std::ofstream(dir / "main.ryn", std::ios::binary | std::ios::trunc) << source;
    return dir;
  }
  std::string fn(const std::string& name) {
    // An empty string means that a phase failed, that there is no LIR, or that the function is
    // missing from it. Callers test for it before they use at().
    if (err || !ctx->LIR || !ctx->LIR->contains(name)) return "";
    lir::Fn* f = ctx->LIR->at(name);
    // Verifier problems are recorded as test failures without stopping, so the function is still
    // printed.
    for (const std::string& problem : lir::Verify(*f)) ADD_FAILURE() << name << ": " << problem;
    return lir::PrintFn(*f);
  }
  // The shape of statement i of a function's body.
  std::string stmt(const std::string& name, size_t i);
};

// Declared ahead because stmt() calls it. The default depth is given here and must not be repeated
// at the definition.
std::string shape(const intern::Pool& pool, lir::Node* n, int depth = 0);

std::string AggregateLowered::stmt(const std::string& name, size_t i) {
  // The printed text is thrown away; the call is made to verify the function and to learn whether
  // it exists.
  if (fn(name).empty()) {
    std::string why = err ? err.Text() : "";
    // The reasons go into the returned text, so a failed comparison shows the compiler's
    // diagnostics instead of just an empty shape.
    for (const auto& d : ctx->Diagnostics) why += "\n" + d->Message();
    return "no function " + name + ": " + why;
  }
  lir::Fn* f = ctx->LIR->at(name);
  // An index past the end gives a readable mismatch rather than an out-of-range access.
  if (i >= f->Body->Stmts.size()) return "no statement " + std::to_string(i);
  return shape(ctx->Pool, f->Body->Stmts[i]);
}

// A node tree one line per node, indented, with types and values written as
// source text and without the source identities:
//   MakeStruct P
//     Const i32 Value=1
std::string shape(const intern::Pool& pool, lir::Node* n, int depth) {
  std::string line = lir::Print(n);
  // Only the node's own line is kept, since its children are printed by the recursion below.
  // Without a newline, find gives npos and the whole text stays.
  line = line.substr(0, line.find('\n'));
  line = line.substr(line.find_first_not_of(' '));
  // Source ids would tie the expected shapes to positions in the test programs.
  line = std::regex_replace(line, std::regex(" src=\\d+"), "");
  std::string out(static_cast<size_t>(depth) * 2, ' ');
  std::smatch m;
  std::string rest = line;
  // Lists the attributes whose number is an index into the pool. Slot, Field, Label, TagIdx and
  // Index are plain numbers and pass through unchanged.
  static const std::regex typed("(ty|Value|MemberType|Elem|Of)=(\\d+)");
  while (std::regex_search(rest, m, typed)) {
    out += m.prefix().str();
    auto index = static_cast<intern::Index>(std::stoul(m[2].str()));
    // Index 0 is written as 0 without asking the pool for it.
    std::string text = index == 0 ? "0" : intern::Format(pool, index);
    // Floats are shown by their stored literal text rather than by the formatter.
    if (auto* f = index != 0 ? pool.GetIf<intern::FloatValue>(index) : nullptr) text = f->Lit;
    // The type loses its key while other attributes keep theirs: an i32 node with ty=7 and Value=9
    // would come out as i32 Value=1 if 7 is the type and 9 the value one.
    out += m[1].str() == "ty" ? text : m[1].str() + "=" + text;
    // The match points into rest, so everything needed from it must be read before this
    // assignment. Going on from the suffix also keeps replaced text from being matched again.
    rest = m.suffix().str();
  }
  out += rest + "\n";
  // Children follow their parent in the order ForEachChild visits them, two spaces deeper, so
  // expected shapes fix operand order as well.
  lir::ForEachChild(n, [&](lir::Node* c) { out += shape(pool, c, depth + 1); });
  return out;
}

// Fields are evaluated in the order the type declares them, not as written;
// a left-out field takes its known default as a constant of the field's
// type, or has its default expression lowered.
TEST(Aggregates, StructLiteralOrderAndDefaults) {
  // The literal writes b before a, while the expected struct starts with a, which is y in slot 1,
  // and then has x + 1 for b. The default of k becomes a constant typed i64, not i32; the defaults
  // of e and t are built as a variant and a tuple.
  AggregateLowered l("structlit",
            "enum E { A(i32), B }\n"
            "struct Z { a: i32, b: i32, k: i64 = 3, e: E = E.B, t: (i32, bool) = (1, true) }\n"
            "fn build(x: i32, y: i32) Z { return Z{b: x + 1, a: y} }\n"
            "fn main() !u8 {\n mut n = 1\n con z = build(n, 2)\n return Ok(0)\n}\n");
  EXPECT_EQ(l.stmt("build", 0),
            "Return ()\n"
            "  MakeStruct Z\n"
            "    Get i32 Slot=1\n"
            "    BinOp i32 Op=add\n"
            "      Get i32 Slot=0\n"
            "      Const i32 Value=1\n"
            "    Const i64 Value=3\n"
            "    MakeVariant E TagIdx=1\n"
            "    MakeStruct (i32, bool)\n"
            "      Const i32 Value=1\n"
            "      Const bool Value=true\n");
}

// A literal naming many fields finds them by name just the same: in the
// declared order, the left-out one from its default.
TEST(Aggregates, StructLiteralOfManyFields) {
  // The 18 written fields come in reverse, so filling by position would put x first. By name, f0
  // to f16 get their own numbers, f17 gets x from slot 0, and g, which is left out, ends the list
  // with 7.
  AggregateLowered l("structlitwide",
            "struct W { f0: i32, f1: i32, f2: i32, f3: i32, f4: i32, f5: i32, f6: i32, f7: i32, f8: i32, f9: i32, f10: i32, f11: i32, f12: i32, f13: i32, f14: i32, f15: i32, f16: i32, f17: i32, g: i32 = 7 }\n"
            "fn build(x: i32) W { return W{f17: x, f16: 16, f15: 15, f14: 14, f13: 13, f12: 12, f11: 11, f10: 10, f9: 9, f8: 8, f7: 7, f6: 6, f5: 5, f4: 4, f3: 3, f2: 2, f1: 1, f0: 0} }\n"
            "fn main() !u8 {\n mut n = 1\n con w = build(n)\n return Ok(0)\n}\n");
  EXPECT_EQ(l.stmt("build", 0),
            "Return ()\n"
            "  MakeStruct W\n"
            "    Const i32 Value=0\n"
            "    Const i32 Value=1\n"
            "    Const i32 Value=2\n"
            "    Const i32 Value=3\n"
            "    Const i32 Value=4\n"
            "    Const i32 Value=5\n"
            "    Const i32 Value=6\n"
            "    Const i32 Value=7\n"
            "    Const i32 Value=8\n"
            "    Const i32 Value=9\n"
            "    Const i32 Value=10\n"
            "    Const i32 Value=11\n"
            "    Const i32 Value=12\n"
            "    Const i32 Value=13\n"
            "    Const i32 Value=14\n"
            "    Const i32 Value=15\n"
            "    Const i32 Value=16\n"
            "    Get i32 Slot=0\n"
            "    Const i32 Value=7\n");
}

// One program with a function per form; each case is the shape of one
// statement of one function.
TEST(Aggregates, Forms) {
  // All forms are compiled as one program, so an error in any function fails every case below.
  // Parameters take the first slots and locals follow: in sameType n is slot 0, v is 1 and w is 2.
  // The enumerator values run 1, 5, 6, as Blue has none of its own.
  AggregateLowered l("forms",
            "import { c } from \"@c\"\n"
            "c_union Value { i: i64, f: f64 }\n"
            "c_enum Color { Red = 1, Green = 5, Blue }\n"
            "type V = c.Value\n"
            "struct P { x: i32, y: i32 }\n"
            "enum Shape { Dot, Circle(i32), Rect(i32, *con P) }\n"
            "type IB = i32 | bool\n"
            "export fn viaPointer(p: *con P) i32 { return p.y }\n"
            "export fn tupleMember(t: (i32, bool)) bool { return t.01 }\n"
            "export fn length(s: [*con]u8) i32 { return s.len }\n"
            "export fn data(s: [*con]u8) bool { con d = s.ptr\n return true }\n"
            "export fn back(p: *c_ptr i32, n: i32) *c_ptr i32 { return p - n }\n"
            "export fn blue() i32 { return c.Color.Blue }\n"
            "export fn cunion(n: i64) V { return V{i: n} }\n"
            "export fn range(a: i32, b: i32) bool { con r = a...b\n return true }\n"
            "export fn wrapped(n: i32) bool { con xs = [2]IB[n, true]\n return true }\n"
            "fn pick(n: i32) i32 | bool | f64 {\n if n > 0 { return n }\n if n < -5 { return 1.5 }\n"
            " return false\n}\n"
            "export fn typeOf(n: i32) type { con v = pick(n)\n return typeof(v) }\n"
            "export fn isInt(n: i32) bool { con v = pick(n)\n return typeof(v) == i32 }\n"
            "export fn isChar(n: i32) bool { con v = pick(n)\n return typeof(v) != char }\n"
            "export fn sameType(n: i32) bool { con v = pick(n)\n con w = pick(n)\n"
            " return typeof(v) == typeof(w) }\n"
            "export fn views(a: [*con]u8, b: [*con]u8) bool { return a != b }\n"
            "export fn shapes(a: Shape, b: Shape) bool { return a == b }\n"
            "export fn size() i32 { return sizeof(P) }\n"
            "fn word(n: i32) \"a\" | \"bc\" {\n if n == 1 { return \"a\" }\n return \"bc\"\n}\n"
            "export fn isBc(n: i32) bool { return word(n) != \"bc\" }\n");
  struct Case {
    const char* fn;
    // Index into the function's body. typeOf uses 1 because statement 0 binds v, and sameType uses
    // 2 because it binds two locals first.
    size_t stmt;
    const char* shape;
  };
  // Comparisons that read an operand more than once first bind it to a new slot, so a call such as
  // word(n) runs once. In views the parameters are slots 0 and 1, their copies 2 and 3, the result
  // 4 and the byte index 5. Label 1 leaves the byte loop and label 2 repeats it. The != forms of
  // views and isBc compute equality and negate it at the end. Union tags follow member order, so
  // i32 in pick's result is tag 0. In shapes, Dot has no payload and gets no If, and Rect's
  // pointer is compared as a pointer.
  const Case cases[] = {
      // A pointer subject is read through: the FieldGet takes the pointer.
      {"viaPointer", 0, "Return ()\n  FieldGet i32 Field=1\n    Get *con P Slot=0\n"},
      {"tupleMember", 0, "Return ()\n  FieldGet bool Field=1\n    Get (i32, bool) Slot=0\n"},
      {"length", 0, "Return ()\n  FieldGet i32 Field=1\n    Get [*con]u8 Slot=0\n"},
      {"data", 0, "Let () Slot=1\n  FieldGet *c_ptr u8 Field=0\n    Get [*con]u8 Slot=0\n"},
      {"back", 0,
       "Return ()\n  PtrAdd *c_ptr i32 Elem=i32\n    Get *c_ptr i32 Slot=0\n    UnOp i32 Op=neg\n"
       "      Get i32 Slot=1\n"},
      // The enumerator after an explicit value counts on from it.
      {"blue", 0, "Return ()\n  Const i32 Value=6\n"},
      {"cunion", 0,
       "Return ()\n  Block c_union { i: i64, f: f64 } Label=0\n    Let () Slot=1\n    FieldSet () Field=0\n"
       "      Get c_union { i: i64, f: f64 } Slot=1\n      Get i64 Slot=0\n    Get c_union { i: i64, f: f64 } Slot=1\n"},
      {"range", 0,
       "Let () Slot=2\n  MakeStruct Range\n    Get i32 Slot=0\n    Get i32 Slot=1\n"
       "    Const bool Value=true\n"},
      // Array elements are converted to the element type.
      {"wrapped", 0,
       "Let () Slot=1\n  MakeArray [2](i32 | bool)\n    UnionWrap i32 | bool MemberType=i32\n      Get i32 Slot=0\n"
       "    UnionWrap i32 | bool MemberType=bool\n      Const bool Value=true\n"},
      // A union's type is chosen by its tag; the last member is the default.
      {"typeOf", 1,
       R"(Return ()
  Block type Label=0
    Let () Slot=2
      Get i32 | bool | f64 Slot=1
    Switch type
      UnionTag i32
        Get i32 | bool | f64 Slot=2
      Const type Value=i32
      Const type Value=bool
      Const type Value=f64
)"},
      {"isInt", 1,
       R"(Return ()
  BinOp bool Op=eq
    UnionTag i32
      Get i32 | bool | f64 Slot=1
    Const i32 Value=0
)"},
      // A type that is no member of the union: a constant.
      {"isChar", 1,
       R"(Return ()
  Const bool Value=true
)"},
      {"sameType", 2,
       R"(Return ()
  BinOp bool Op=eq
    UnionTag i32
      Get i32 | bool | f64 Slot=1
    UnionTag i32
      Get i32 | bool | f64 Slot=2
)"},
      // Byte views: the lengths first, then the bytes up to the first difference.
      {"views", 0,
       R"(Return ()
  Block bool Label=0
    Let () Slot=2
      Get [*con]u8 Slot=0
    Let () Slot=3
      Get [*con]u8 Slot=1
    Let () Slot=4
      BinOp bool Op=eq
        FieldGet i32 Field=1
          Get [*con]u8 Slot=2
        FieldGet i32 Field=1
          Get [*con]u8 Slot=3
    If ()
      Get bool Slot=4
      Block () Label=0
        Let () Slot=5
          Const i32 Value=0
        Block () Label=1
          Loop () Label=2
            Block () Label=0
              BrIf () Label=1
                BinOp bool Op=ge
                  Get i32 Slot=5
                  FieldGet i32 Field=1
                    Get [*con]u8 Slot=2
              If ()
                BinOp bool Op=ne
                  Load u8
                    PtrAdd *c_ptr u8 Elem=u8
                      FieldGet *c_ptr u8 Field=0
                        Get [*con]u8 Slot=2
                      Get i32 Slot=5
                  Load u8
                    PtrAdd *c_ptr u8 Elem=u8
                      FieldGet *c_ptr u8 Field=0
                        Get [*con]u8 Slot=3
                      Get i32 Slot=5
                Block () Label=0
                  Set () Slot=4
                    Const bool Value=false
                  Br () Label=1
              Set () Slot=5
                BinOp i32 Op=add
                  Get i32 Slot=5
                  Const i32 Value=1
              Br () Label=2
    UnOp bool Op=not
      Get bool Slot=4
)"},
      // Enums with payloads: the tags, then the payloads of the variant both hold.
      {"shapes", 0,
       R"(Return ()
  Block bool Label=0
    Let () Slot=2
      Get Shape Slot=0
    Let () Slot=3
      Get Shape Slot=1
    Let () Slot=4
      BinOp bool Op=eq
        VariantTag i32
          Get Shape Slot=2
        VariantTag i32
          Get Shape Slot=3
    If ()
      BinOp bool Op=and
        Get bool Slot=4
        BinOp bool Op=eq
          VariantTag i32
            Get Shape Slot=2
          Const i32 Value=1
      Set () Slot=4
        BinOp bool Op=and
          Get bool Slot=4
          BinOp bool Op=eq
            VariantPayload i32 TagIdx=1 Index=0
              Get Shape Slot=2
            VariantPayload i32 TagIdx=1 Index=0
              Get Shape Slot=3
    If ()
      BinOp bool Op=and
        Get bool Slot=4
        BinOp bool Op=eq
          VariantTag i32
            Get Shape Slot=2
          Const i32 Value=2
      Set () Slot=4
        BinOp bool Op=and
          BinOp bool Op=and
            Get bool Slot=4
            BinOp bool Op=eq
              VariantPayload i32 TagIdx=2 Index=0
                Get Shape Slot=2
              VariantPayload i32 TagIdx=2 Index=0
                Get Shape Slot=3
          BinOp bool Op=eq
            VariantPayload *con P TagIdx=2 Index=1
              Get Shape Slot=2
            VariantPayload *con P TagIdx=2 Index=1
              Get Shape Slot=3
    Get bool Slot=4
)"},
      // Against a literal: the length is the literal's, the bytes its constant's.
      {"isBc", 0,
       R"(Return ()
  UnOp bool Op=not
    Block bool Label=0
      Let () Slot=1
        Call "a" | "bc" Target="word"
          Get i32 Slot=0
      Let () Slot=2
        Const [*mut]u8 Value="bc"
      Let () Slot=3
        BinOp bool Op=eq
          FieldGet i32 Field=1
            Get [*mut]u8 Slot=1
          Const i32 Value=2
      If ()
        Get bool Slot=3
        Block () Label=0
          Let () Slot=4
            Const i32 Value=0
          Block () Label=1
            Loop () Label=2
              Block () Label=0
                BrIf () Label=1
                  BinOp bool Op=ge
                    Get i32 Slot=4
                    Const i32 Value=2
                If ()
                  BinOp bool Op=ne
                    Load u8
                      PtrAdd *mut u8 Elem=u8
                        FieldGet *mut u8 Field=0
                          Get [*mut]u8 Slot=1
                        Get i32 Slot=4
                    Load u8
                      PtrAdd *mut u8 Elem=u8
                        FieldGet *mut u8 Field=0
                          Get [*mut]u8 Slot=2
                        Get i32 Slot=4
                  Block () Label=0
                    Set () Slot=3
                      Const bool Value=false
                    Br () Label=1
                Set () Slot=4
                  BinOp i32 Op=add
                    Get i32 Slot=4
                    Const i32 Value=1
                Br () Label=2
      Get bool Slot=3
)"},
      // Without a layout oracle the size is left to the code generator.
      {"size", 0, "Return ()\n  SizeOf i32 Of=P\n"},
  };
  // The expectation does not stop the loop, so one run reports every form that changed, each by
  // its function's name.
  for (const Case& c : cases) EXPECT_EQ(l.stmt(c.fn, c.stmt), c.shape) << c.fn;
}

// The zero value of each kind of type; a type with a member that has none
// (a union) has none either.
TEST(Aggregates, ZeroValues) {
  // f exists only for its parameter types: slots 0 to 5 hold a struct, a tuple, a pointer, an
  // array, an integer and a struct with a union member.
  AggregateLowered l("zeros",
            "enum E { A(i32, bool), B }\n"
            "struct P { x: i64, e: E }\n"
            "struct Q { x: i32, u: i32 | bool }\n"
            "export fn f(p: P, t: (f64, bool), q: *con P, a: [2]i32, c: u16, w: Q) i32 { return 0 }\n");
  // Stops here if compilation failed, since the lines below use the LIR and the function without
  // checking.
  ASSERT_NE(l.fn("f"), "");
  // The module is built again so that a Producer can be made directly and asked for zero values
  // outside the lowering phase. The module, errors and pending list are declared before the
  // producer and so outlive it.
  module::RuntimeModule mod = module::Build(l.ctx.get());
  LowerErrors errs(*l.ctx);
  PendingInstances pending;
  // f is the program's only function, so the front entry is the one whose slots are read below.
  Producer p(*l.ctx, mod, mod.Funcs.front(), errs, pending);
  lir::Fn* f = l.ctx->LIR->at("f");
  auto zero = [&](size_t slot) {
    lir::Node* z = p.zeroValue(f->Slots[slot].Type, nullptr);
    // A null result means the type has no zero value; it is turned into text here because shape()
    // needs a node.
    return z == nullptr ? std::string("none") : shape(l.ctx->Pool, z);
  };
  // An enum's zero is its first variant with zero payloads, so E gives A(0, false) even though B
  // carries no payload at all.
  EXPECT_EQ(zero(0), "MakeStruct P\n  Const i64 Value=0\n  MakeVariant E TagIdx=0\n    Const i32 Value=0\n"
                     "    Const bool Value=false\n");
  EXPECT_EQ(zero(1), "MakeStruct (f64, bool)\n  Const f64 Value=0\n  Const bool Value=false\n");
  // A pointer's zero is an i32 zero typed as the pointer.
  EXPECT_EQ(zero(2), "Const *con P Value=0\n");
  // A zero array lists no elements, unlike an array literal, which has one child per element.
  EXPECT_EQ(zero(3), "MakeArray [2]i32\n");
  EXPECT_EQ(zero(4), "Const u16 Value=0\n");
  // x alone would have a zero, but the union member u leaves the whole struct without one.
  EXPECT_EQ(zero(5), "none");
  // Asking for the zero of a type that has none returns null and records no error.
  EXPECT_TRUE(errs.empty());
}

}  // namespace
}  // namespace ryn::transform::lower
