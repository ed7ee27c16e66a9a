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
  static lir::Constant Int(std::string text) {
    lir::Constant c;
    c.Kind = lir::Constant::Form::Int;
    c.Text = std::move(text);
    return c;
  }
  const GlobalSym* Find(const GlobalPool& globals, const std::string& name) {
    for (const GlobalSym& g : globals.Syms) {
      if (g.Name == name) return &g;
    }
    return nullptr;
  }
};

TEST(GlobalsTest, ImagesOfInitializers) {
  Globals g;
  Index i32 = g.Prim(intern::PrimKind::I32), u8 = g.Prim(intern::PrimKind::U8);
  Index i64 = g.Prim(intern::PrimKind::I64), u64 = g.Prim(intern::PrimKind::U64);
  g.Bind(true, "hex", i32, Globals::Int("0x10"));
  g.Bind(false, "plain", i32, Globals::Int("7"));  // no symbol: nothing reads it

  // A field the literal leaves out is zero unless it has a default.
  Index ab = g.pool.Intern(intern::StructType{{intern::OriginMode::Structural}, {{"a", true, u8}, {"b", true, i64}}});
  lir::Constant pairInit;
  pairInit.Kind = lir::Constant::Form::Struct;
  pairInit.Elems = {lir::Constant{}, Globals::Int("1")};
  g.Bind(true, "pair", ab, pairInit);
  g.Bind(true, "big$3", u64, Globals::Int("18446744073709551615"));

  Index abc = g.pool.Intern(intern::EnumType{
      {intern::OriginMode::Structural}, {{"A", {}}, {"B", {}}, {"C", {u8}}}});
  Index seven = g.pool.Intern(intern::IntValue{u8, "7"});
  Index variant = g.pool.Intern(intern::EnumValue{abc, 2, g.pool.SeqIntern({seven})});
  lir::Constant known = Globals::Int("0");
  known.Known = variant;
  g.Bind(false, "tagged", abc, known);

  // A con known only at run time fails as a mut does: zero bytes would be
  // read as a value the program never wrote.
  lir::Constant unknown;
  unknown.Kind = lir::Constant::Form::Unknown;
  g.Bind(false, "later$5", i32, unknown);

  StringPool strs;
  GlobalPool globals = CollectGlobals(g.program, strs);
  ASSERT_EQ(globals.Syms.size(), 5u);
  EXPECT_EQ(g.Find(globals, "plain"), nullptr);
  EXPECT_EQ(g.Find(globals, "hex")->Bytes, (Bytes{0x10, 0, 0, 0}));
  EXPECT_TRUE(g.Find(globals, "hex")->ScalarLoad);
  Bytes pair(16, 0);
  pair[8] = 1;
  EXPECT_EQ(g.Find(globals, "pair")->Bytes, pair);
  EXPECT_FALSE(g.Find(globals, "pair")->ScalarLoad);
  EXPECT_EQ(g.Find(globals, "big$3")->Bytes, Bytes(8, 0));
  EXPECT_EQ(g.Find(globals, "tagged")->Bytes, (Bytes{2, 0, 0, 0, 7, 0, 0, 0}));

  ASSERT_EQ(globals.Failures.size(), 2u);
  EXPECT_EQ(globals.Failures[0].Function, "big$3");
  EXPECT_EQ(globals.Failures[0].Message,
            "top-level initializer of \"big\" cannot be encoded into its static global slot");
  EXPECT_EQ(globals.Failures[1].Function, "later$5");

  std::vector<DataSym> data = globals.DataSyms();
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[0].Name, "big$3");
  EXPECT_EQ(data[4].Name, "tagged");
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
  EXPECT_EQ(g.Find(globals, "cfg")->Bytes, cfgBytes);
  ASSERT_EQ(strs.Order().size(), 2u);
  EXPECT_EQ(strs.Order()[1], "xy");
  EXPECT_EQ(g.Find(globals, "handler")->Bytes, Bytes(8, 0));
  EXPECT_EQ(g.Find(globals, "shape")->Bytes, Bytes(16, 0));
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
