// How main's error reports itself through the error exports, from
// hand-built LIR.
#include <gtest/gtest.h>

#include "harness.h"

namespace ryn::generator::wasm {
namespace {

using testing::Builder;
using testing::Check;
using testing::Index;
using testing::PrimKind;
namespace intern = transform::intern;
namespace lir = transform::lir;

// An error wider than the host's 16-byte record reports through its message
// method. Its stack method is called only when it answers a pointer (the
// address of a frame block): a block answer would be written over the
// 8-byte message header.
TEST(ErrorReportTest, WideErrorsAndTheirStackMethods) {
  for (bool pointer : {false, true}) {
    SCOPED_TRACE(pointer ? "pointer" : "block");
    Builder b;
    Index i64 = b.Prim(PrimKind::I64);
    intern::StructType wide;
    wide.Origin.Mode = intern::OriginMode::Structural;
    wide.Fields = {{"code", false, i64}, {"line", false, i64}, {"col", false, i64}};
    Index err = b.pool.Intern(wide);
    Index res = b.Result(err);
    Index frames = b.pool.Intern(intern::PointerType{b.Prim(PrimKind::U8), true});
    auto* make = b.arena.New<lir::MakeStruct>({err, 0});
    make->Fields = {b.Int(i64, "1"), b.Int(i64, "2"), b.Int(i64, "3")};
    b.Fn("main", {}, 0, res, {b.Ret(b.Variant(res, 1, {make}))});
    b.Fn("E.errmsg", {{"self", err}}, 1, b.Str(), {b.Ret(b.Text("wide"))});
    if (pointer) {
      b.Fn("E.errstack", {{"self", err}}, 1, frames, {b.Ret(b.Cast(frames, b.Int(b.Prim(PrimKind::I32), "0")))});
    } else {
      b.Fn("E.errstack", {{"self", err}}, 1, err, {b.Ret(b.Get(err, 0))});
    }
    Program p = b.Prog(err, "E.errmsg");
    p.ErrorReports[err].ErrStack = "E.errstack";
    Check(p, {1, "error: wide\n"});
    Generated g = Generate(p);
    auto found = std::find_if(g.Module.Funcs.begin(), g.Module.Funcs.end(),
                              [](const Func& f) { return f.Name == "__errstack"; });
    ASSERT_NE(found, g.Module.Funcs.end());
    const Func& stack = *found;
    bool calls = std::any_of(stack.Body.begin(), stack.Body.end(),
                             [](const Instr& i) { return i.Op == Op::Call; });
    EXPECT_EQ(calls, pointer);
  }
}

}  // namespace
}  // namespace ryn::generator::wasm
