// Function-value sizes: fixed when the solver ends, read by the context's
// sizes from then on, and checked by the back end, which stops when a
// closure made later would change them.
#include <gtest/gtest.h>

#include <memory>

#include "ast/ast.h"
#include "generator/wasm/oracle.h"
#include "generator/wasm/walk.h"
#include "support/fs.h"
#include "transform/context.h"
#include "transform/lir/module.h"

namespace ryn::generator::wasm {
namespace {

using intern::Index;

struct Fixture {
  ast::Arena arena;
  std::unique_ptr<transform::Context> ctx =
      transform::NewContext(arena.New<ast::File>(), std::make_shared<support::MemFS>());
  Index i32 = 0, sig = 0;

  Fixture() {
    ctx->Sizer = std::make_shared<Oracle>();
    i32 = ctx->Pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
    sig = ctx->Pool.Intern(intern::FnType{ctx->Pool.SeqIntern({i32}), i32});
  }
  // A closure of `sig` whose environment holds `fields` i32 values.
  void closure(size_t fields) {
    intern::StructType env;
    env.Origin.Mode = intern::OriginMode::Structural;
    env.Origin.Structural = true;
    for (size_t i = 0; i < fields; i++) env.Fields.push_back({"f" + std::to_string(i), false, i32});
    Index e = ctx->Pool.Intern(std::move(env));
    ctx->Pool.Intern(intern::ClosureType{sig, e});
  }
  // The facts lowering hands the back end about function-value sizes.
  transform::lir::Module program() const {
    transform::lir::Module m;
    m.Pool = &ctx->Pool;
    m.FnValueSizes.assign(ctx->FnValueSizes->begin(), ctx->FnValueSizes->end());
    m.SizedBy = ctx->Sizer.get();
    return m;
  }
};

TEST(FnValueSizes, FixedWhenTheSolverEnds) {
  Fixture f;
  f.closure(2);
  EXPECT_EQ(f.ctx->ValueSize(f.sig), 12u);
  f.ctx->FreezeFnValueSizes();
  // A closure made afterwards changes no size the analysis reads...
  f.closure(5);
  EXPECT_EQ(f.ctx->ValueSize(f.sig), 12u);
  EXPECT_EQ(fnValuePayloadBytes(f.ctx->Pool, f.sig), 24u);
  // ...but the back end's layout would differ, which it does not accept.
  EXPECT_DEATH(checkFnValueSizes(f.program()), "wasm: function values of type fn\\(i32\\) i32 were 12 bytes");
}

TEST(FnValueSizes, UnchangedSizesPassTheCheck) {
  Fixture f;
  f.closure(3);
  f.ctx->FreezeFnValueSizes();
  checkFnValueSizes(f.program());
  EXPECT_EQ(fnValuePayloadBytes(f.ctx->Pool, f.sig), 16u);
}

}  // namespace
}  // namespace ryn::generator::wasm
