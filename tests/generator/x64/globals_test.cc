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

  Globals() { program.Pool = &pool; }
  Index Prim(intern::PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }

  lir::Global& Bind(bool mut, std::string name, Index type, lir::Constant init = {}) {
    lir::Global g;
    g.Name = std::move(name);
    g.Type = type;
    g.Mutable = mut;
    g.Init = std::move(init);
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
  g.Bind(false, "plain", i32, Globals::Int("7"));  // no symbol: a con scalar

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

  GlobalPool globals = CollectGlobals(g.program);
  ASSERT_EQ(globals.Syms.size(), 4u);
  EXPECT_EQ(g.Find(globals, "plain"), nullptr);
  EXPECT_EQ(g.Find(globals, "hex")->Bytes, (Bytes{0x10, 0, 0, 0}));
  EXPECT_TRUE(g.Find(globals, "hex")->ScalarLoad);
  Bytes pair(16, 0);
  pair[8] = 1;
  EXPECT_EQ(g.Find(globals, "pair")->Bytes, pair);
  EXPECT_FALSE(g.Find(globals, "pair")->ScalarLoad);
  EXPECT_EQ(g.Find(globals, "big$3")->Bytes, Bytes(8, 0));
  EXPECT_EQ(g.Find(globals, "tagged")->Bytes, (Bytes{2, 0, 0, 0, 7, 0, 0, 0}));

  ASSERT_EQ(globals.Failures.size(), 1u);
  EXPECT_EQ(globals.Failures[0].Function, "big$3");
  EXPECT_EQ(globals.Failures[0].Message,
            "top-level initializer of \"big\" cannot be encoded into its static global slot");

  std::vector<DataSym> data = globals.DataSyms();
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0].Name, "big$3");
  EXPECT_EQ(data[3].Name, "tagged");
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

  GlobalPool globals = CollectGlobals(g.program);
  ASSERT_EQ(globals.Syms.size(), 2u);
  EXPECT_EQ(g.Find(globals, "handler")->Bytes, Bytes(8, 0));
  EXPECT_EQ(g.Find(globals, "shape")->Bytes, Bytes(16, 0));
  std::vector<native::Reloc> relocs = globals.DataRelocs();
  ASSERT_EQ(relocs.size(), 3u);
  // "handler" sorts first: its code word at 0; "shape" follows at 8.
  EXPECT_EQ(relocs[0].Offset, 0u);
  EXPECT_EQ(relocs[0].Sym, "f$fnval_1_0");
  EXPECT_EQ(relocs[0].Type, 1u);
  EXPECT_EQ(relocs[1].Offset, 8u);
  EXPECT_EQ(relocs[1].Sym, "circle$7");
  EXPECT_EQ(relocs[2].Offset, 16u);
  EXPECT_EQ(relocs[2].Sym, WitnessVtableSym({"Circle.area"}));
}

}  // namespace
}  // namespace ryn::generator::x64
