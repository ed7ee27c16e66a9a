// Emitted names and the ordered set of functions to emit.
#include <gtest/gtest.h>

#include "transform/module/module.h"
#include "support/fs.h"
#include "transform/context.h"
#include "transform/records.h"

namespace ryn::transform::module {
namespace {

namespace intern = transform::intern;

// A context over one file, filled by hand instead of by the parser. The arena is declared before
// ctx, so it is destroyed after it and the nodes outlive the context that points at them.
struct Program {
  ast::Arena arena;
  ast::File* file = arena.New<ast::File>();
  std::unique_ptr<transform::Context> ctx;
  int64_t next = 1;

  Program() {
    ctx = transform::NewContext(file, nullptr);
    ctx->Files = {file};
  }

  ast::Ident* Name(std::string name) {
    auto* id = arena.New<ast::Ident>();
    id->Name = std::move(name);
    return id;
  }
  // `name` as a function of parameters typed by the given names.
  ast::ValueDecl* Fn(std::string name, std::vector<std::string> params = {},
                     std::string receiver = "", bool topLevel = true) {
    auto* arrow = arena.New<ast::ArrowExpr>();
    for (std::string& p : params) {
      auto* param = arena.New<ast::Param>();
      param->Type = Name(std::move(p));
      arrow->Params.push_back(param);
    }
    if (!receiver.empty()) {
      arrow->Receiver = arena.New<ast::Param>();
      arrow->Receiver->Type = Name(std::move(receiver));
    }
    auto* decl = arena.New<ast::ValueDecl>();
    decl->Kind = ast::DeclKind::DeclType;
    decl->Name = std::move(name);
    decl->Value = arrow;
    // One counter drives both identity and position, so expected names can be worked out by hand.
    // The first function gets number 1 in file 7, span 10 to 15, and its literal starts at 11.
    int64_t at = next++;
    decl->Identity.ID = (uint64_t{7} << 24) | static_cast<uint64_t>(at);
    decl->Span = {at * 10, at * 10 + 5};
    // The offset keeps literal identities apart from declaration identities as long as a test
    // makes fewer than 1000 of them.
    arrow->Identity.ID = decl->Identity.ID + 1000;
    arrow->Span = {at * 10 + 1, at * 10 + 5};
    // A nested function stays out of the file's declarations, so Build can learn of it only in
    // another way, such as ReachableFns.
    if (topLevel) file->Decls.push_back(decl);
    return decl;
  }
};

std::vector<std::string> Names(const RuntimeModule& m) {
  std::vector<std::string> out;
  for (const Func& f : m.Funcs) out.push_back(f.EmitName);
  return out;
}

TEST(ModuleTest, WorkedExampleName) {
  Program p;
  ast::ValueDecl* f = p.Fn("f");
  intern::SeqIndex empty = p.ctx->Pool.SeqIntern({});
  // Pins the exact hash. The arguments are no receiver type, no compile-time arguments and the
  // signature suffix "0" of a function without parameters; the overload test expects the same name
  // from Build, so a change to what is hashed shows in both.
  EXPECT_EQ(MonomorphName(f, 0, empty, &p.ctx->Pool, "0"), "f__44bd5bd473cd4929");
}

TEST(ModuleTest, OverloadsGetHashedNamesAndSingletonsTheirOwn) {
  Program p;
  p.Fn("f");
  p.Fn("f", {"i32"});
  p.Fn("g");
  p.Fn("len", {}, "A");  // methods are generic: emitted only as instances
  RuntimeModule m = Build(p.ctx.get());
  std::vector<std::string> names = Names(m);
  // Stops the test here on a wrong count, since the lines below index into names.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "f__44bd5bd473cd4929");
  EXPECT_TRUE(names[1].starts_with("f__") && names[1] != names[0]) << names[1];
  EXPECT_EQ(names[2], "g");
  EXPECT_EQ(m.Overloads.size(), 2u);
}

TEST(ModuleTest, ReachabilityAndNestedFunctions) {
  Program p;
  ast::ValueDecl* kept = p.Fn("kept");
  p.Fn("dropped");
  ast::ValueDecl* inner = p.Fn("inner", {}, "", false);
  // The set is optional. Left unset, as in the overload test, Build emits plain top-level
  // functions without being told they are reachable; once it exists, dropped is left out because
  // it is not in it.
  p.ctx->ReachableFns.emplace();
  p.ctx->ReachableFns->insert(kept);
  p.ctx->ReachableFns->insert(inner);
  // The third function made starts at 30, so the nested one is expected as inner$nested_7_30,
  // after kept.
  EXPECT_EQ(Names(Build(p.ctx.get())),
            (std::vector<std::string>{"kept", "inner$nested_7_" + std::to_string(inner->Span.Start)}));
}

// Instances whose compile-time arguments print alike (floats print as
// "<unknown>") still get names of their own, so neither is lost.
TEST(ModuleTest, InstancesOfValuesThatPrintAlikeStayApart) {
  Program p;
  intern::Pool& pool = p.ctx->Pool;
  Index f64 = pool.Intern(intern::PrimitiveType{intern::PrimKind::F64, ""});
  Index a = pool.Intern(intern::FloatValue{f64, "1.5"});
  Index b = pool.Intern(intern::FloatValue{f64, "2.5"});
  EXPECT_NE(ContentHash(pool, a), ContentHash(pool, b));

  ast::ValueDecl* scale = p.Fn("scale");
  // Fn cannot mark a parameter as known at compile time, so one is appended by hand to make scale
  // generic.
  auto* known = p.arena.New<ast::Param>();
  known->Known = true;
  ast::As<ast::ArrowExpr>(scale->Value)->Params.push_back(known);
  transform::MonomorphInstance one, two;
  // The key is the declaration, the receiver type (0 for none) and the compile-time arguments.
  // Only the arguments differ here, so the names must differ through them.
  p.ctx->Monomorphs.emplace({scale, 0, pool.SeqIntern({a})}, &one);
  p.ctx->Monomorphs.emplace({scale, 0, pool.SeqIntern({b})}, &two);
  RuntimeModule m = Build(p.ctx.get());
  ASSERT_EQ(m.Funcs.size(), 2u);
  EXPECT_NE(m.Funcs[0].EmitName, m.Funcs[1].EmitName);
}

// A method reached on a value and through a pointer to it has two instances
// of one name: one function, emitted once.
TEST(ModuleTest, ReceiverThroughAPointerIsTheSameFunction) {
  Program p;
  intern::Pool& pool = p.ctx->Pool;
  auto* site = p.arena.New<ast::ValueDecl>();
  // Number 500 stays clear of the identities Fn gives out in this test, 1 and 1001.
  site->Identity.ID = (uint64_t{7} << 24) | 500;
  intern::StructType shape;
  shape.Origin.DeclSite = site;
  Index s = pool.Intern(shape);
  Index ptr = pool.Intern(intern::PointerType{s, false});
  ast::ValueDecl* get = p.Fn("get", {}, "S");
  transform::MonomorphInstance byValue, byPointer;
  // The value and the pointer are different keys, so the map holds two entries and it is Build
  // that has to merge them.
  p.ctx->Monomorphs.emplace({get, s, 0}, &byValue);
  p.ctx->Monomorphs.emplace({get, ptr, 0}, &byPointer);
  RuntimeModule m = Build(p.ctx.get());
  ASSERT_EQ(m.Funcs.size(), 1u);
  // Asking with the pointer type must give the name that was emitted, or calls through a pointer
  // would refer to a function that does not exist.
  EXPECT_EQ(m.Funcs[0].EmitName, m.NameOf(get, ptr, 0, &pool));
}

// A top-level value keeps its name unless another file declares one of
// the same name; then each gets its file's identity.
TEST(ModuleTest, GlobalNames) {
  Program p;
  // The file argument only goes into the identity. The declarations all land in the same
  // ast::File, so it is the number in the identity that separates count$7 from count$9.
  auto value = [&](std::string name, ast::DeclKind kind, uint64_t file) {
    auto* d = p.arena.New<ast::ValueDecl>();
    d->Kind = kind;
    d->Name = std::move(name);
    d->Identity.ID = (file << 24) | static_cast<uint64_t>(p.next++);
    p.file->Decls.push_back(d);
    return d;
  };
  ast::ValueDecl* mine = value("count", ast::DeclKind::DeclMut, 7);
  ast::ValueDecl* theirs = value("count", ast::DeclKind::DeclCon, 9);
  ast::ValueDecl* alone = value("total", ast::DeclKind::DeclMut, 7);
  RuntimeModule m = Build(p.ctx.get());
  EXPECT_EQ(m.GlobalName(mine), "count$7");
  EXPECT_EQ(m.GlobalName(theirs), "count$9");
  EXPECT_EQ(m.GlobalName(alone), "total");
}

TEST(ModuleTest, OtherNameForms) {
  Program p;
  ast::ValueDecl* f = p.Fn("h");
  auto* arrow = ast::As<ast::ArrowExpr>(f->Value);
  // The closure name uses the start of the literal, 11, and the adapter name that of the
  // declaration, 10. An empty instance key also drops the @.
  EXPECT_EQ(ClosureEmitName(arrow, ""), "closure_7_11");
  EXPECT_EQ(ClosureEmitName(arrow, "00000000000000ab"), "closure_7_11@00000000000000ab");
  EXPECT_EQ(AdapterEmitName(f), "h$fnval_7_10");
  intern::Pool& pool = p.ctx->Pool;
  Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
  // An empty tuple and a type that is no tuple both give an empty key; a tuple with one element
  // gives 16 characters.
  EXPECT_EQ(ClosureInstanceKey(pool.Intern(intern::TupleType{pool.SeqIntern({})}), &pool), "");
  EXPECT_EQ(ClosureInstanceKey(i32, &pool), "");
  EXPECT_EQ(ClosureInstanceKey(pool.Intern(intern::TupleType{pool.SeqIntern({i32})}), &pool).size(),
            16u);
  ast::ValueDecl* g = p.Fn("g", {"i32", "P"});
  ast::As<ast::ArrowExpr>(g->Value)->Return = p.Name("bool");
  // Parameter type names are joined by _, and the return type follows after __r_. With neither,
  // the suffix is "0".
  EXPECT_EQ(FreeFnSignatureSuffix(g), "i32_P__r_bool");
  EXPECT_EQ(FreeFnSignatureSuffix(f), "0");
}

}  // namespace
}  // namespace ryn::transform::module
