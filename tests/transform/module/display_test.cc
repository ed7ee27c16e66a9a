// Display names, source comments and assembler label paths of emitted
// functions.
#include <gtest/gtest.h>

#include "transform/module/module.h"
#include "transform/context.h"
#include "transform/symbols.h"

namespace ryn::transform::module {
namespace {

// Builds the syntax nodes that a Func points at. The arena owns them and the cases hold plain
// pointers, so this object has to outlive the Funcs made from it.
struct Names {
  ast::Arena arena;

  ast::Ident* Ident(std::string name) {
    auto* id = arena.New<ast::Ident>();
    id->Name = std::move(name);
    return id;
  }
  ast::ValueDecl* Decl(std::string name) {
    auto* decl = arena.New<ast::ValueDecl>();
    decl->Name = std::move(name);
    return decl;
  }
  // A function literal, with a receiver of the given type expression.
  ast::ArrowExpr* Arrow(ast::Type* receiver = nullptr, std::string declName = "") {
    auto* arrow = arena.New<ast::ArrowExpr>();
    // Without a receiver the label is the bare name. The declName is the literal's own name, which
    // the nested literal case expects as its label.
    if (receiver != nullptr) {
      arrow->Receiver = arena.New<ast::Param>();
      arrow->Receiver->Type = receiver;
    }
    arrow->DeclName = std::move(declName);
    return arrow;
  }
  ast::Type* Pointer(ast::Type* elem) {
    auto* p = arena.New<ast::PointerType>();
    p->Element = elem;
    return p;
  }
  ast::Type* CPointer(ast::Type* elem) {
    auto* p = arena.New<ast::CPointerType>();
    p->Element = elem;
    return p;
  }
};

TEST(DisplayTest, NamesAndLabelPaths) {
  Names n;
  // Stands for geo.Point: the expected Point.area drops geo and looks through both pointer layers
  // around the type.
  auto* selected = n.arena.New<ast::FieldExpr>();
  selected->Subject = n.Ident("geo");
  selected->Name = "Point";
  auto* applied = n.arena.New<ast::CallExpr>();
  applied->Callee = n.Ident("Box");
  // The cases hold the addresses of these records. An owner named run gives the label run>closure,
  // while an owner itself named closure adds no prefix.
  transform::ClosureInfo owned, ownedBySame, loose;
  owned.Owner = n.Decl("run");
  ownedBySame.Owner = n.Decl("closure");
  struct Case {
    std::string name;
    Func f;
    std::string display, label;
  };
  // A declaration's name wins over the emitted one, so area__1f displays as Point.area. In labels
  // a-b becomes a_b, but a name with no ASCII letter or digit left, such as the lone dash, becomes
  // fn. With only an emitted name, the label stops at the first __, so sum__00ff gives sum, unless
  // nothing would stand before it.
  std::vector<Case> cases = {
      {"plain", {n.Decl("main"), n.Arrow(), "main"}, "main", "main"},
      {"pointer receiver", {n.Decl("area"), n.Arrow(n.Pointer(n.Ident("Point"))), "area__1f"},
       "Point.area", "Point.area"},
      {"C pointer to a selected type", {n.Decl("area"), n.Arrow(n.CPointer(n.Pointer(selected))), "x"},
       "Point.area", "Point.area"},
      {"generic receiver", {n.Decl("get"), n.Arrow(applied), "get__2"}, "Box.get", "Box.get"},
      {"receiver without a name", {n.Decl("get"), n.Arrow(n.arena.New<ast::ArrayType>()), "get__3"}, "get",
       "get"},
      {"adapter", {nullptr, nullptr, "add__fnval", nullptr, nullptr, n.Decl("add")}, "add (fnval)", "add_fnval"},
      {"dash", {n.Decl("a-b"), n.Arrow(), "a-b"}, "a-b", "a_b"},
      {"one letter outside ASCII", {n.Decl("\xC3\xA9"), n.Arrow(), "e"}, "\xC3\xA9", "fn"},
      {"lone dash", {n.Decl("-"), n.Arrow(), "x"}, "-", "fn"},
      {"invalid byte", {n.Decl("a\xFF"), n.Arrow(), "x"}, "a\xFF", "a_"},
      {"nested literal", {nullptr, n.Arrow(nullptr, "inner"), "inner__7"}, "inner__7", "inner"},
      {"closure under its owner", {nullptr, n.Arrow(), "closure_1_2", nullptr, &owned}, "closure_1_2",
       "run>closure"},
      {"closure named like its owner", {nullptr, n.Arrow(), "closure_1_3", nullptr, &ownedBySame},
       "closure_1_3", "closure"},
      {"closure without owner", {nullptr, n.Arrow(), "closure_1_4", nullptr, &loose}, "closure_1_4", "closure"},
      {"emitted name up to its first __", {nullptr, nullptr, "sum__00ff"}, "sum__00ff", "sum"},
      {"emitted name starting with __", {nullptr, nullptr, "__panic_begin"}, "__panic_begin", "__panic_begin"},
      {"nothing at all", {nullptr, nullptr, ""}, "", "fn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FuncDisplayName(c.f), c.display) << c.name;
    EXPECT_EQ(LabelPath(c.f), c.label) << c.name;
  }
}

TEST(DisplayTest, SourceCommentsAndFiles) {
  Names n;
  ast::File* file = n.arena.New<ast::File>();
  auto ctx = transform::NewContext(file, nullptr);
  // Enters the file in FileIDs, which the at() below needs. FuncSrcComment still finds no path
  // until FilePaths is filled.
  ASSERT_FALSE(ctx->RegisterFileID(file, "app/main.ryn"));
  // The function starts at byte 8, after a seven-byte comment line and a blank one, and ends at
  // 17, before the third newline.
  std::string text = "// one\n\nfn f() {}\n";
  ast::ValueDecl* decl = n.Decl("f");
  // The shift binds tighter than the or, so the file's number sits above the low 24 bits. This is
  // the only link from f to its file.
  decl->Identity.ID = ctx->FileIDs.at(file) << 24 | 1;
  decl->Span = {8, 17};
  Func f{decl, n.Arrow(), "f"};

  EXPECT_EQ(FuncSrcComment(nullptr, f), "f");
  EXPECT_EQ(FuncSourceFile(nullptr, f), "");
  EXPECT_EQ(FuncSrcComment(ctx.get(), f), "f") << "no path, no place";
  ctx->FilePaths[file] = "app/main.ryn";
  EXPECT_EQ(FuncSourceFile(ctx.get(), f), "app/main.ryn");
  EXPECT_EQ(FuncSrcComment(ctx.get(), f), "f") << "no source text, no place";
  ctx->Sources[file] = text;
  EXPECT_EQ(FuncSrcComment(ctx.get(), f), "app/main.ryn@3:1 f");
  decl->Span = {11, 17};
  EXPECT_EQ(FuncSrcComment(ctx.get(), f), "app/main.ryn@3:4 f");
  decl->Span = {0, 0};
  EXPECT_EQ(FuncSrcComment(ctx.get(), f), "app/main.ryn@1:1 f");
  decl->Span = {500, 600};  // counted up to the end of the text only
  EXPECT_EQ(FuncSrcComment(ctx.get(), f), "app/main.ryn@4:1 f");

  // With neither declaration nor literal there is no file to look up, even in a filled context.
  Func unplaced{nullptr, nullptr, "__start"};
  EXPECT_EQ(FuncSrcComment(ctx.get(), unplaced), "__start");
  EXPECT_EQ(FuncSourceFile(ctx.get(), unplaced), "");
}

}  // namespace
}  // namespace ryn::transform::module
