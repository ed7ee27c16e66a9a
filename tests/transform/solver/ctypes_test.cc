// The by-value recursion checks, which run once after solving, called
// directly on small programs; and the C-namespace rules that only show in
// the pool (one type for two equal c_struct declarations).
#include <filesystem>
#include <fstream>
#include <map>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/fixture/fixture.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {
namespace {

namespace fs = std::filesystem;

// The files of one program, main.ryn the entry, solved.
struct Solved {
  fixture::Compilation comp;
  Analyzer* a = nullptr;

  static fs::path write(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path dir = fixture::ScratchDir("solver_ctypes_" + name);
    for (const auto& [path, text] : files) std::ofstream(dir / path, std::ios::binary) << text;
    return dir;
  }
  Solved(const std::string& name, const std::map<std::string, std::string>& files)
      : comp(write(name, files), "main.ryn", false) {
    for (const pipeline::Phase& phase : pipeline::All()) {
      support::Error err = phase.Pass->Run(*comp.ctx);
      EXPECT_FALSE(err) << phase.Name << ": " << err.Text();
      if (phase.Name == "solver") break;
    }
    a = comp.ctx->SolverHandle.get();
  }
  ast::ValueDecl* decl(std::string_view name) {
    for (ast::File* f : comp.ctx->Files) {
      for (ast::Decl* d : f->Decls) {
        auto* v = ast::As<ast::ValueDecl>(d);
        if (v != nullptr && v->Name == name) return v;
      }
    }
    ADD_FAILURE() << "no declaration " << name;
    return nullptr;
  }
  Index named(std::string_view name) {
    ast::ValueDecl* d = decl(name);
    std::optional<Index> v = d ? a->Value(d->Value) : std::nullopt;
    EXPECT_TRUE(v.has_value()) << name;
    return v.value_or(0);
  }
};

TEST(RecursiveValueTypes, ReportedOnceAtTheFieldTypeInTheDeclaringFile) {
  Solved s("recursive", {
                            {"main.ryn",
                             "import { Node, Tree, A } from \"./types.ryn\"\n"
                             "fn main() !u8 {\n"
                             "    return Ok(0)\n"
                             "}\n"},
                            {"types.ryn",
                             "export struct Node { value: i32, next: Node }\n"
                             "export struct Linked { value: i32, next: *mut Linked }\n"
                             "export enum Tree { Leaf, Branch(i32, Tree) }\n"
                             "export struct A { b: B }\n"
                             "export struct B { x: i32, a: A }\n"
                             "export struct Wrap { items: [2]Node }\n"},
                        });
  // The write-back ran the check once; running it again adds nothing.
  s.a->checkRecursiveValueTypes();
  auto report = [](const char* at, const char* type) {
    return fmt::format(
        "types.ryn:{}: recursiveValueType: type {} contains itself by value, so it has no finite size; recursion "
        "needs indirection (a pointer field such as `?*con {}`)\n",
        at, type, type);
  };
  EXPECT_EQ(s.comp.diagnostics(),
            report("1:40", "Node") + report("3:38", "Tree") + report("4:22", "A") + report("5:30", "B"));
  EXPECT_TRUE(s.a->hasValueCycle(s.named("Node")));
  EXPECT_FALSE(s.a->hasValueCycle(s.named("Linked")));
  EXPECT_FALSE(s.a->hasValueCycle(s.named("Wrap"))) << "holds a recursive type, but not itself";
}

TEST(ClosureSelfCapture, ACapturedValueHoldingAFunctionOfTheClosuresOwnSignature) {
  Solved s("capture", {{"main.ryn",
                        "struct Holder { f: fn(i32) i32 }\n"
                        "fn main() !u8 {\n"
                        "    con h = Holder{ f: (x: i32) i32 => x }\n"
                        "    con g = (x: i32) i32 => h.f(x)\n"
                        "    con k = (x: i32) i32 => x + 1\n"
                        "    con j = (x: i32) i32 => k(x)\n"
                        "    return Ok(0)\n"
                        "}\n"}});
  Context& ctx = *s.comp.ctx;
  // The write-back reports `h` (a Holder holds a function value of g's
  // signature); `j` capturing the closure `k` of the same signature holds
  // k's environment only, which is finite.
  EXPECT_EQ(s.comp.diagnostics(),
            "main.ryn:4:29: capturedOwnSignature: closure captures \"h\", a fn value of the closure's own signature, so "
            "the closure value has no finite size; recursion through a fn value needs indirection (capture a stable "
            "pointer to it instead)\n");
  ctx.Diagnostics.clear();
  intern::Pool& pool = ctx.Pool;
  Index i32 = s.a->prim(intern::PrimKind::I32);
  Index sig = pool.Intern(intern::FnType{pool.SeqIntern({i32}), i32});
  Index other = pool.Intern(intern::FnType{pool.SeqIntern({i32}), s.a->prim(intern::PrimKind::Bool)});
  Index holder = s.named("Holder");
  // The records the closure analysis makes for `g`, typed as the solver
  // types them: one capturing the holder by value, one through a pointer,
  // one of another signature.
  ast::ArrowExpr* arrow = nullptr;
  for (const auto& [a, info] : ctx.Closures) {
    if (!info->Captures.empty()) arrow = a;
  }
  ASSERT_NE(arrow, nullptr);
  ClosureInfo byValue{arrow, {{"h", nullptr, nullptr, {10, 11}, holder}}, 0, sig};
  ClosureInfo byPointer{arrow, {{"p", nullptr, nullptr, {20, 21}, pool.Intern(intern::PointerType{holder, false})}},
                        0, sig};
  ClosureInfo otherSig{arrow, {{"q", nullptr, nullptr, {30, 31}, holder}}, 0, other};
  ClosureInfo again{arrow, {{"h", nullptr, nullptr, {10, 11}, holder}}, 0, sig};
  ctx.Closures = {};
  ctx.Closures.emplace(arrow, &byValue);
  ctx.Closures.emplace(reinterpret_cast<ast::ArrowExpr*>(&byPointer), &byPointer);
  ctx.Closures.emplace(reinterpret_cast<ast::ArrowExpr*>(&otherSig), &otherSig);
  ctx.Closures.emplace(reinterpret_cast<ast::ArrowExpr*>(&again), &again);
  s.a->checkClosureSelfCapture();
  ASSERT_EQ(ctx.Diagnostics.size(), 1u) << s.comp.diagnostics();
  EXPECT_EQ(ctx.Diagnostics[0]->Op(), "capturedOwnSignature");
  EXPECT_EQ(ctx.Diagnostics[0]->DiagSpan().Start, 10);

  // A function value of the signature reaches it through the closures of
  // that type, whose environments hold the signature again.
  absl::flat_hash_set<Index> visited;
  Index env = pool.Intern(intern::TupleType{pool.SeqIntern({holder})});
  Index otherSigClosure = pool.Intern(intern::ClosureType{other, env});
  visited.clear();
  EXPECT_TRUE(s.a->reachesFnSig(other, sig, visited));
  (void)otherSigClosure;
}

TEST(CNamespace, EqualCStructsAreOneTypeAndEnumeratorsAreNumbered) {
  Solved s("cnamespace", {{"main.ryn",
                           "import { c } from \"@c\"\n"
                           "c_struct Pair { a: c.int, b: c.long }\n"
                           "c_struct Same { a: c.int, b: c.long }\n"
                           "c_enum Color { Red = 1, Green = -2, Blue }\n"
                           "c_fn puts(s: *con u8)\n"
                           "type P = c.Pair\n"
                           "type S = c.Same\n"
                           "type ColorT = c.Color\n"
                           "con blue = c.Color.Blue\n"}});
  EXPECT_TRUE(s.comp.ctx->Diagnostics.empty()) << s.comp.diagnostics();
  EXPECT_EQ(s.named("P"), s.named("S"));
  EXPECT_EQ(s.named("ColorT"), s.a->cInt());
  EXPECT_EQ(s.a->intValue(s.named("blue")), -1);
}

}  // namespace
}  // namespace ryn::transform::solver
