// Module globals: which bindings get a data symbol, the images of their
// initializers, and the relocations of function-value and interface globals.
#include <gtest/gtest.h>

#include "../../transform/intern/pool_builder.h"
#include "ast/ast.h"
#include "generator/x64/globals.h"
#include "generator/x64/interfaces.h"
#include "transform/context.h"

namespace ryn::generator::x64 {
namespace {

namespace intern = transform::intern;
using intern::Index;
using Bytes = std::vector<uint8_t>;

// A file of top-level bindings built by hand, with the solved types the
// solver would record.
struct Globals {
  ast::Arena arena;
  ast::File* file = arena.New<ast::File>();
  std::unique_ptr<transform::Context> ctx = transform::NewContext(file, nullptr);
  intern::Pool& pool = ctx->Pool;
  ast::NodeID next = 1;

  template <class K>
  K* Node() {
    K* n = arena.New<K>();
    n->Identity.ID = next++;
    return n;
  }
  Index Prim(intern::PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }

  ast::ValueDecl* Bind(ast::DeclKind kind, std::string name, Index type, ast::Expr* value) {
    auto* decl = Node<ast::ValueDecl>();
    decl->Kind = kind;
    decl->Name = std::move(name);
    auto* annotation = Node<ast::Ident>();
    ctx->NodeType[annotation->NodeID()] = type;
    decl->Type = annotation;
    decl->Value = value;
    file->Decls.push_back(decl);
    return decl;
  }
  ast::IntLit* Int(std::string text) {
    auto* lit = Node<ast::IntLit>();
    lit->Value = std::move(text);
    return lit;
  }
  const GlobalSym* Find(const GlobalPool& globals, const std::string& name) {
    for (const GlobalSym& g : globals.Syms) {
      if (g.Name == name) return &g;
    }
    return nullptr;
  }
};

EmitNames Names() {
  EmitNames names;
  names.NameOf = [](ast::ValueDecl* decl, Index, intern::SeqIndex) { return decl ? decl->Name : ""; };
  names.AdapterEmitName = [](ast::ValueDecl* decl) { return decl->Name + "$fnval_1_0"; };
  names.ClosureEmitName = [](ast::ArrowExpr*) { return std::string("closure_1_0"); };
  return names;
}

TEST(GlobalsTest, ImagesOfInitializers) {
  Globals g;
  Index i32 = g.Prim(intern::PrimKind::I32), u8 = g.Prim(intern::PrimKind::U8);
  Index i64 = g.Prim(intern::PrimKind::I64), u64 = g.Prim(intern::PrimKind::U64);
  g.Bind(ast::DeclKind::DeclMut, "hex", i32, g.Int("0x10"));
  g.Bind(ast::DeclKind::DeclCon, "plain", i32, g.Int("7"));  // no symbol: a con scalar

  Index ab = g.pool.Intern(intern::StructType{{intern::OriginMode::Structural}, {{"a", true, u8}, {"b", true, i64}}});
  auto* lit = g.Node<ast::StructLit>();
  lit->Fields.push_back(ast::StructLitField{});
  lit->Fields.back().Name = "b";
  lit->Fields.back().Value = g.Int("1");
  g.Bind(ast::DeclKind::DeclMut, "pair", ab, lit);

  ast::IntLit* tooBig = g.Int("18446744073709551615");
  g.Bind(ast::DeclKind::DeclMut, "big", u64, tooBig);

  Index abc = g.pool.Intern(intern::EnumType{
      {intern::OriginMode::Structural}, {{"A", {}}, {"B", {}}, {"C", {u8}}}});
  Index seven = g.pool.Intern(intern::IntValue{u8, "7"});
  Index variant = g.pool.Intern(intern::EnumValue{abc, 2, g.pool.SeqIntern({seven})});
  ast::IntLit* knownExpr = g.Int("0");
  g.ctx->KnownValues[knownExpr] = variant;
  g.Bind(ast::DeclKind::DeclCon, "tagged", abc, knownExpr);

  GlobalPool globals = CollectGlobals(g.ctx.get(), Names());
  ASSERT_EQ(globals.Syms.size(), 4u);
  EXPECT_EQ(g.Find(globals, "plain"), nullptr);
  EXPECT_EQ(g.Find(globals, "hex")->Bytes, (Bytes{0x10, 0, 0, 0}));
  EXPECT_TRUE(g.Find(globals, "hex")->ScalarLoad);
  Bytes pair(16, 0);
  pair[8] = 1;
  EXPECT_EQ(g.Find(globals, "pair")->Bytes, pair);
  EXPECT_FALSE(g.Find(globals, "pair")->ScalarLoad);
  EXPECT_EQ(g.Find(globals, "big")->Bytes, Bytes(8, 0));
  EXPECT_EQ(g.Find(globals, "tagged")->Bytes, (Bytes{2, 0, 0, 0, 7, 0, 0, 0}));

  ASSERT_EQ(g.ctx->Diagnostics.size(), 1u);
  EXPECT_EQ(g.ctx->Diagnostics[0]->Message(),
            "top-level initializer of \"big\" cannot be encoded into its static global slot");

  std::vector<DataSym> data = globals.DataSyms();
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0].Name, "big");
  EXPECT_EQ(data[3].Name, "tagged");
}

TEST(GlobalsTest, AddressesInsideImages) {
  Globals g;
  Index i32 = g.Prim(intern::PrimKind::I32);
  Index sig = g.pool.Intern(intern::FnType{g.pool.SeqIntern({}), i32});

  // fn f ... ; con handler = f, with f used as a function value.
  auto* f = g.Node<ast::ValueDecl>();
  f->Kind = ast::DeclKind::DeclType;
  f->Name = "f";
  g.ctx->FnValueDecls.insert(f);
  auto* ref = g.Node<ast::Ident>();
  ref->Name = "f";
  transform::Symbol sym{.Name = "f", .Decl = f};
  g.ctx->Symbols.Of[ref] = &sym;
  g.Bind(ast::DeclKind::DeclCon, "handler", sig, ref);

  // mut shape: Shape = &circle, through a witness of one method.
  Index shape = g.pool.Intern(intern::InterfaceType{{intern::OriginMode::Structural}, {}});
  auto* area = g.Node<ast::ValueDecl>();
  area->Name = "Circle.area";
  transform::Witness witness;
  witness.Slots.push_back(transform::WitnessSlot{.Decl = area});
  auto* amp = g.Node<ast::UnaryExpr>();
  amp->Op = token::Kind::Amp;
  auto* circle = g.Node<ast::Ident>();
  circle->Name = "circle";
  amp->Operand = circle;
  g.ctx->Witnesses[amp->NodeID()] = &witness;
  g.Bind(ast::DeclKind::DeclMut, "shape", shape, amp);

  GlobalPool globals = CollectGlobals(g.ctx.get(), Names());
  ASSERT_EQ(globals.Syms.size(), 2u);
  EXPECT_EQ(g.Find(globals, "handler")->Bytes, Bytes(8, 0));
  EXPECT_EQ(g.Find(globals, "shape")->Bytes, Bytes(16, 0));
  std::vector<ObjReloc> relocs = globals.DataRelocs();
  ASSERT_EQ(relocs.size(), 3u);
  // "handler" sorts first: its code word at 0; "shape" follows at 8.
  EXPECT_EQ(relocs[0].Offset, 0u);
  EXPECT_EQ(relocs[0].Sym, "f$fnval_1_0");
  EXPECT_EQ(relocs[0].Type, 1u);
  EXPECT_EQ(relocs[1].Offset, 8u);
  EXPECT_EQ(relocs[1].Sym, "circle");
  EXPECT_EQ(relocs[2].Offset, 16u);
  EXPECT_EQ(relocs[2].Sym, WitnessVtableSym({"Circle.area"}));
}

}  // namespace
}  // namespace ryn::generator::x64
