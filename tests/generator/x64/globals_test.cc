// Module globals: which bindings get a data symbol, the images of their
// initial values, and the relocations of function-value and interface globals.
#include <gtest/gtest.h>

#include "generator/x64/globals.h"
#include "generator/x64/interfaces.h"
#include "transform/lir/module.h"

namespace ryn::generator::x64 {
namespace {

namespace intern = transform::intern;
namespace lir = transform::lir;
using intern::Index;
using Bytes = std::vector<uint8_t>;

// The top-level values of a program as lowering hands them over, built by
// hand.
struct Globals {
  intern::Pool pool;
  lir::Module program;
  lir::Arena arena;
  lir::Fn reader;

  // One function reads every bound global but those named unread, so
  // each has storage.
  Globals() {
    program.Pool = &pool;
    reader.Name = "main";
    reader.Body = arena.New<lir::Block>();
    program.Functions.push_back({.Name = "main", .Body = &reader});
  }
  void Read(const std::string& name) {
    auto* get = arena.New<lir::GlobalGet>();
    get->Name = name;
    reader.Body->Stmts.push_back(get);
  }
  Index Prim(intern::PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }

  lir::Global& Bind(bool mut, std::string name, Index type, lir::Constant init = {}) {
    lir::Global g;
    g.Name = std::move(name);
    g.Type = type;
    g.Mutable = mut;
    g.Init = std::move(init);
    if (g.Name != "plain") Read(g.Name);
    program.Globals.push_back(std::move(g));
    return program.Globals.back();
  }
  static lir::Constant Scalar(uint64_t bits) {
    lir::Constant c;
    c.Kind = lir::Constant::Form::Scalar;
    c.Bits = bits;
    return c;
  }
  const GlobalSym* Find(const GlobalPool& globals, const std::string& name) {
    for (const GlobalSym& g : globals.Syms) {
      if (g.Name == name) return &g;
    }
    return nullptr;
  }
  // The whole image of a global: its bytes, zero to its size.
  Bytes Image(const GlobalPool& globals, const std::string& name) {
    const GlobalSym* sym = Find(globals, name);
    if (sym == nullptr) return {};
    Bytes out = sym->Bytes;
    out.resize(sym->Size, 0);
    return out;
  }
};

TEST(GlobalsTest, ImagesOfInitializers) {
  Globals g;
  Index i32 = g.Prim(intern::PrimKind::I32), u8 = g.Prim(intern::PrimKind::U8);
  Index i64 = g.Prim(intern::PrimKind::I64), u64 = g.Prim(intern::PrimKind::U64);
  g.Bind(true, "hex", i32, Globals::Scalar(0x10));
  g.Bind(false, "plain", i32, Globals::Scalar(7));  // no symbol: nothing reads it

  // A field the literal leaves out is zero unless it has a default.
  Index ab = g.pool.Intern(intern::StructType{{intern::OriginMode::Structural}, {{"a", true, u8}, {"b", true, i64}}});
  lir::Constant pairInit;
  pairInit.Kind = lir::Constant::Form::Struct;
  pairInit.Elems = {lir::Constant{}, Globals::Scalar(1)};
  g.Bind(true, "pair", ab, pairInit);
  // Known values are read by the type they are stored as: all 64 bits of
  // a u64, the low byte of a negative i8.
  lir::Constant bigInit;
  bigInit.Kind = lir::Constant::Form::Unknown;
  bigInit.Known = g.pool.Intern(intern::IntValue{u64, "0xFFFF_FFFF_FFFF_FFFF"});
  g.Bind(true, "big$3", u64, bigInit);

  // [4]i32[1, -2, 3, -4] inside a struct after a u8, the elements as known
  // values and as written bits.
  Index arr = g.pool.Intern(intern::ArrayType{4, i32, nullptr});
  Index holder = g.pool.Intern(intern::StructType{{intern::OriginMode::Structural}, {{"tag", true, u8}, {"xs", true, arr}}});
  lir::Constant xs;
  xs.Kind = lir::Constant::Form::Array;
  xs.Elems = {Globals::Scalar(1), Globals::Scalar(0xFFFFFFFE), lir::Constant{}, Globals::Scalar(0xFFFFFFFC)};
  xs.Elems[2].Known = g.pool.Intern(intern::IntValue{i32, "3"});
  lir::Constant holderInit;
  holderInit.Kind = lir::Constant::Form::Struct;
  holderInit.Elems = {Globals::Scalar(9), xs};
  g.Bind(false, "holder", holder, holderInit);

  Index abc = g.pool.Intern(intern::EnumType{
      {intern::OriginMode::Structural}, {{"A", {}}, {"B", {}}, {"C", {u8}}}});
  Index seven = g.pool.Intern(intern::IntValue{u8, "7"});
  Index variant = g.pool.Intern(intern::EnumValue{abc, 2, g.pool.SeqIntern({seven})});
  lir::Constant known = Globals::Scalar(0);
  known.Known = variant;
  g.Bind(false, "tagged", abc, known);

  // A con known only at run time fails as a mut does: zero bytes would be
  // read as a value the program never wrote.
  lir::Constant unknown;
  unknown.Kind = lir::Constant::Form::Unknown;
  g.Bind(false, "later$5", i32, unknown);

  StringPool strs;
  GlobalPool globals = CollectGlobals(g.program, strs);
  ASSERT_EQ(globals.Syms.size(), 6u);
  EXPECT_EQ(g.Find(globals, "plain"), nullptr);
  EXPECT_EQ(g.Image(globals, "hex"), (Bytes{0x10, 0, 0, 0}));
  EXPECT_TRUE(g.Find(globals, "hex")->ScalarLoad);
  Bytes pair(16, 0);
  pair[8] = 1;
  EXPECT_EQ(g.Image(globals, "pair"), pair);
  EXPECT_FALSE(g.Find(globals, "pair")->ScalarLoad);
  EXPECT_EQ(g.Image(globals, "big$3"), Bytes(8, 0xFF));
  EXPECT_EQ(g.Image(globals, "holder"),
            (Bytes{9, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(g.Image(globals, "tagged"), (Bytes{2, 0, 0, 0, 7, 0, 0, 0}));

  ASSERT_EQ(globals.Failures.size(), 1u);
  EXPECT_EQ(globals.Failures[0].Function, "");  // the program's fault, not one function's
  EXPECT_EQ(globals.Failures[0].Message,
            "top-level initializer of \"later\" cannot be encoded into its static global slot");

  std::vector<DataSym> data = globals.DataSyms();
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[0].Name, "big$3");
  EXPECT_EQ(data[4].Name, "tagged");
  // later$5 failed and starts zero.
  ASSERT_EQ(globals.BssSyms().size(), 1u);
}

// A global that starts zero has no image at all, whatever its size; one
// past the static data the code reaches is refused by its size alone.
TEST(GlobalsTest, ZeroAndTooLargeGlobals) {
  Globals g;
  Index i64 = g.Prim(intern::PrimKind::I64);
  lir::Constant empty;
  empty.Kind = lir::Constant::Form::Array;
  g.Bind(true, "zeros", g.pool.Intern(intern::ArrayType{200000000, i64, nullptr}), empty);
  g.Bind(true, "one", i64, Globals::Scalar(1));
  StringPool strs;
  GlobalPool globals = CollectGlobals(g.program, strs);
  ASSERT_TRUE(globals.Failures.empty());
  EXPECT_TRUE(g.Find(globals, "zeros")->Bytes.empty());
  std::vector<BssSym> bss = globals.BssSyms();
  ASSERT_EQ(bss.size(), 1u);
  EXPECT_EQ(bss[0].Name, "zeros");
  EXPECT_EQ(bss[0].Size, 1600000000u);
  ASSERT_EQ(globals.DataSyms().size(), 1u);
  EXPECT_EQ(globals.DataSyms()[0].Name, "one");

  lir::Global& huge = g.Bind(true, "huge$2", g.pool.Intern(intern::ArrayType{600000000, i64, nullptr}), empty);
  huge.Span = {4, 9};
  GlobalPool refused = CollectGlobals(g.program, strs);
  ASSERT_EQ(refused.Failures.size(), 1u);
  EXPECT_EQ(refused.Failures[0].Function, "") << "a failure of no function: every target words it alike";
  EXPECT_EQ(refused.Failures[0].Span.Start, 4u);
  EXPECT_EQ(refused.Failures[0].Message,
            "top-level value \"huge\" needs 4800000000 bytes of static memory, and 1600000008 are in use "
            "before it: more than the 1879048192 bytes the target can address");
  EXPECT_TRUE(refused.Syms.empty()) << "refused before any image is made";
}

TEST(GlobalsTest, AddressesInsideImages) {
  Globals g;
  Index i32 = g.Prim(intern::PrimKind::I32);
  Index sig = g.pool.Intern(intern::FnType{g.pool.SeqIntern({}), i32});

  // con handler = f, with f used as a function value.
  g.Bind(false, "handler", sig).CodeSymbol = "f$fnval_1_0";
  // mut shape: Shape = &circle, through a witness of one method; the
  // circle of another file shares its name, so its global name is qualified.
  Index shape = g.pool.Intern(intern::InterfaceType{{intern::OriginMode::Structural}, {}});
  lir::Global& s = g.Bind(true, "shape", shape);
  s.AddrOf = "circle$7";
  s.Methods = {"Circle.area"};

  // con cfg = Cfg{name: "x", n: 3}: the string's bytes join the string
  // pool, its address is relocated and its length written beside it.
  Index u8 = g.Prim(intern::PrimKind::U8);
  Index str = g.pool.Intern(intern::ArrayPointerType{u8, false});
  Index cfg = g.pool.Intern(intern::StructType{{intern::OriginMode::Structural}, {{"name", true, str}, {"n", true, u8}}});
  Index cfgValue = g.pool.Intern(intern::StructValue{cfg, g.pool.SeqIntern({g.pool.Intern(intern::StringValue{"xy"}),
                                                                             g.pool.Intern(intern::IntValue{u8, "3"})})});
  lir::Constant cfgInit;
  cfgInit.Kind = lir::Constant::Form::Struct;
  cfgInit.Known = cfgValue;
  g.Bind(false, "cfg", cfg, cfgInit);

  StringPool strs;
  strs.Intern("already");
  GlobalPool globals = CollectGlobals(g.program, strs);
  ASSERT_EQ(globals.Syms.size(), 3u);
  Bytes cfgBytes(24, 0);
  cfgBytes[8] = 2;
  cfgBytes[16] = 3;
  EXPECT_EQ(g.Image(globals, "cfg"), cfgBytes);
  ASSERT_EQ(strs.Order().size(), 2u);
  EXPECT_EQ(strs.Order()[1], "xy");
  EXPECT_EQ(g.Image(globals, "handler"), Bytes(8, 0));
  EXPECT_EQ(g.Image(globals, "shape"), Bytes(16, 0));
  std::vector<native::Reloc> relocs = globals.DataRelocs();
  ASSERT_EQ(relocs.size(), 4u);
  // By name: "cfg" (24 bytes), "handler" (its code word at 24), "shape".
  EXPECT_EQ(relocs[0].Offset, 0u);
  EXPECT_EQ(relocs[0].Sym, "str.1");
  EXPECT_EQ(relocs[1].Offset, 24u);
  EXPECT_EQ(relocs[1].Sym, "f$fnval_1_0");
  EXPECT_EQ(relocs[1].Type, 1u);
  EXPECT_EQ(relocs[2].Offset, 32u);
  EXPECT_EQ(relocs[2].Sym, "circle$7");
  EXPECT_EQ(relocs[3].Offset, 40u);
  EXPECT_EQ(relocs[3].Sym, WitnessVtableSym({"Circle.area"}));
}

}  // namespace
}  // namespace ryn::generator::x64
