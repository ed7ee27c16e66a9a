// Interface values in LIR: boxing into {data, method table} and the receiver
// thunks that let a method taking its receiver by value sit in a table slot.
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "pipeline/phases.h"
#include "transform/lower/lower.h"
#include "transform/context.h"
#include "transform/fixture/fixture.h"
#include "transform/lir/lir.h"

namespace ryn::transform::lower {
namespace {

namespace fs = std::filesystem;

// The passes up to "lower" over one "main.ryn", without the inliner, which
// would splice methods into their thunks.
struct IfaceLowered : fixture::Compilation {
  support::Error err;
  std::string diags;
  explicit IfaceLowered(const fs::path& root) : fixture::Compilation(root, "main.ryn", false) {
    for (const pipeline::Phase& phase : pipeline::All()) {
      if (support::Error e = phase.Pass->Run(*ctx)) {
        err = support::Error::Wrap(phase.Name, e);
        break;
      }
    }
    if (!err) {
      if (support::Error e = Run(*ctx, Options{.Inline = false})) err = support::Error::Wrap("lower", e);
    }
    for (const auto& d : ctx->Diagnostics) diags += std::string(d->Op()) + ": " + d->Message() + "\n";
  }
  lir::Fn* fn(const std::string& name) const {
    auto it = ctx->LIR->find(name);
    return it == ctx->LIR->end() ? nullptr : it->second;
  }
  std::string names() const {
    std::string out;
    for (const auto& [name, fn] : *ctx->LIR) out += name + " ";
    return out;
  }
};

IfaceLowered LowerIfaceMain(const std::string& dir, const std::string& source) {
  fs::path root = fs::path(testing::TempDir()) / ("lower_iface_" + dir);
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "main.ryn", std::ios::binary | std::ios::trunc) << source;
  return IfaceLowered(root);
}

const char* kShapes =
    "interface Shape {\n"
    "    fn area() i32,\n"
    "    fn grow(by: i32) i32,\n"
    "}\n"
    "struct Sq { s: i32 }\n"
    "struct Wide { w: i32 }\n"
    "fn (q: Sq) area() i32 { return q.s * q.s }\n"
    "fn (q: Sq) grow(by: i32) i32 { return q.s + by }\n"
    "fn (b: *con Wide) area() i32 { return b.w }\n"
    "fn (b: *con Wide) grow(by: i32) i32 { return b.w + by }\n"
    "fn total(a: Shape, b: Shape) i32 { return a.area() + b.grow(1) }\n"
    "fn main() !u8 {\n"
    "    con q = Sq{s: 2}\n"
    "    con w = Wide{w: 3}\n"
    "    con x = total(&q, &w)\n"
    "    con y = total(&q, &q)\n"
    "    con z = total(&w, &w)\n"
    "    return Ok(0)\n"
    "}\n";

// A method with a value receiver gets one thunk however many tables and
// references name it: the thunk takes a const pointer to the receiver and
// the method's other parameters, loads the receiver and calls the method.
// A method with a pointer receiver sits in its slots as it is.
TEST(ReceiverThunks, OnePerValueReceiverMethod) {
  IfaceLowered c = LowerIfaceMain("thunks", kShapes);
  ASSERT_FALSE(c.err) << c.err.Text();
  ASSERT_TRUE(c.ctx->LIR.has_value()) << c.diags;
  const intern::Pool& pool = c.ctx->Pool;
  int thunks = 0;
  for (const auto& [name, fn] : *c.ctx->LIR) thunks += name.ends_with(".ifacethunk");
  EXPECT_EQ(thunks, 2) << c.names();

  lir::Fn* grow = nullptr;
  for (const auto& [name, fn] : *c.ctx->LIR) {
    if (name.ends_with(".ifacethunk") && fn->Params.size() == 2) grow = fn;
  }
  ASSERT_NE(grow, nullptr) << c.names();
  auto* recv = pool.GetIf<intern::PointerType>(grow->Slots[0].Type);
  ASSERT_NE(recv, nullptr);
  EXPECT_TRUE(recv->Const);
  EXPECT_EQ(grow->Slots[0].Name, "recv");
  EXPECT_NE(pool.GetIf<intern::StructType>(recv->Elem), nullptr);
  ASSERT_EQ(grow->Body->Stmts.size(), 1u);
  auto* ret = grow->Body->Stmts[0]->As<lir::Return>();
  ASSERT_NE(ret, nullptr);
  auto* call = ret->Value->As<lir::Call>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->Target + ".ifacethunk", grow->Name);
  // A table names the method, so the plan decides: this one cannot panic.
  EXPECT_FALSE(call->CanPanic);
  ASSERT_EQ(call->Args.size(), 2u);
  EXPECT_EQ(call->Args[0]->Kind, lir::NodeKind::Load);
  EXPECT_EQ(call->Args[1]->Kind, lir::NodeKind::Get);

  // Every table slot and every reference names the thunk for Sq and the
  // method itself for Wide.
  int tables = 0;
  for (const auto& [key, w] : c.ctx->WitnessTables) {
    ASSERT_EQ(w->SlotTargets.size(), w->Slots.size());
    bool byValue = pool.GetIf<intern::StructType>(w->Selector) != nullptr &&
                   pool.GetIf<intern::StructType>(w->Selector)->Fields[0].Name == "s";
    for (const std::string& target : w->SlotTargets) EXPECT_EQ(target.ends_with(".ifacethunk"), byValue) << target;
    tables++;
  }
  EXPECT_EQ(tables, 2);
  int refs = 0;
  lir::Walk(c.fn("main")->Body, [&](lir::Node* n) {
    auto* ref = n->As<lir::WitnessRef>();
    if (ref == nullptr) return;
    refs++;
    ASSERT_EQ(ref->SlotTargets.size(), ref->Methods.size());
    for (size_t i = 0; i < ref->Methods.size(); i++) {
      EXPECT_TRUE(ref->SlotTargets[i] == ref->Methods[i] || ref->SlotTargets[i] == ref->Methods[i] + ".ifacethunk");
    }
  });
  EXPECT_EQ(refs, 6);
}

}  // namespace
}  // namespace ryn::transform::lower
