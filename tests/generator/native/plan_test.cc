// The native plan's rules, which both native back ends follow: what `main`
// reaches is built, sorted by name; an adapter whose function is missing is a
// failure; failures come in source order.
#include "generator/native/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/compile.h"
#include "generator/layout/wasm32/frame.h"
#include "generator/native/stack.h"
#include "generator/options.h"
#include "support/fs.h"
#include "transform/context.h"
#include "transform/lir/module.h"
#include "transform/lir/passes/passes.h"

namespace ryn::generator::native {
namespace {

namespace lir = transform::lir;

// The program lowered for a 64-bit target, kept alive with its context.
struct Lowered {
  driver::CompileOutcome outcome;
  lir::Module& program() { return *outcome.Compiled->Ctx->Program; }
};

std::unique_ptr<Lowered> lower(const std::string& source) {
  static int count = 0;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ryn-plan-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "main.ryn") << source;
  driver::CompileRequest request;
  request.FS = support::DirFS(dir.string());
  request.EntryPath = "main.ryn";
  request.Emit = true;
  request.OS = "linux";
  request.Arch = "arm64";
  request.PackagesOverride = (std::filesystem::path(RYN_SOURCE_DIR) / "packages").string();
  auto out = std::make_unique<Lowered>();
  out->outcome = driver::CompileProgram(request);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(out->outcome.Err) << out->outcome.Err.Text();
  return out;
}

std::vector<std::string> names(const Plan& plan) {
  std::vector<std::string> out;
  for (const lir::Function* f : plan.Functions) out.push_back(f->Name);
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view part) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

TEST(Plan, BuildsWhatMainReachesSortedByName) {
  auto lowered = lower(R"(
fn zeta(x: i64) i64 { return x + 1 }
fn alpha(x: i64) i64 { return zeta(x) * 2 }
fn twice(f: fn(i64) i64, x: i64) i64 { return f(f(x)) }
fn unreached(x: i64) i64 { return x - 1 }
fn main() !u8 {
    con y = twice(zeta, alpha(1))
    return Ok(u8(y))
}
)");
  Plan plan = MakePlan(lowered->program());
  ASSERT_TRUE(plan.Failures.empty());
  std::vector<std::string> built = names(plan);
  EXPECT_TRUE(std::is_sorted(built.begin(), built.end()));
  EXPECT_TRUE(std::adjacent_find(built.begin(), built.end()) == built.end());
  EXPECT_TRUE(has(built, "main"));
  EXPECT_TRUE(has(built, "alpha"));
  EXPECT_TRUE(has(built, "zeta"));
  EXPECT_TRUE(has(built, "twice"));
  EXPECT_FALSE(has(built, "unreached"));
  // `zeta` as a function value goes through its adapter, which names it.
  ASSERT_EQ(plan.Wrapped.size(), plan.Functions.size());
  int adapters = 0;
  for (size_t i = 0; i < plan.Functions.size(); i++) {
    if (plan.Functions[i]->Body != nullptr) {
      EXPECT_EQ(plan.Wrapped[i], nullptr);
      continue;
    }
    adapters++;
    ASSERT_NE(plan.Wrapped[i], nullptr);
    EXPECT_NE(plan.Wrapped[i]->Name.find("zeta"), std::string::npos);
  }
  EXPECT_EQ(adapters, 1);
}

TEST(Plan, AdapterWithoutItsFunctionFails) {
  auto lowered = lower(R"(
fn zeta(x: i64) i64 { return x + 1 }
fn twice(f: fn(i64) i64, x: i64) i64 { return f(f(x)) }
fn main() !u8 { return Ok(u8(twice(zeta, 1))) }
)");
  lir::Module& program = lowered->program();
  lir::Function* adapter = nullptr;
  for (lir::Function& f : program.Functions) {
    if (f.Kind == lir::FunctionKind::Adapter && f.Body == nullptr) adapter = &f;
  }
  ASSERT_NE(adapter, nullptr);
  adapter->Wraps = "gone";
  Plan plan = MakePlan(program);
  ASSERT_EQ(plan.Failures.size(), 1u);
  EXPECT_EQ(plan.Failures[0].Function, adapter->Name);
  EXPECT_EQ(plan.Failures[0].Message, "wrapped fn gone has no lowered body");
  EXPECT_FALSE(has(names(plan), adapter->Name));
}

TEST(Plan, ProgramWithoutMainFails) {
  lir::Module empty;
  Plan plan = MakePlan(empty);
  ASSERT_EQ(plan.Failures.size(), 1u);
  EXPECT_EQ(plan.Failures[0].Message, NoMain().Message);
  EXPECT_TRUE(plan.Functions.empty());
}

TEST(Plan, FailuresInSourceOrder) {
  auto at = [](std::string name, int32_t file, int64_t start) {
    return Failure{std::move(name), file, token::Span(start, start + 1), "m"};
  };
  std::vector<Failure> failures = {at("unplaced", -1, 0), at("b1", 1, 5),  at("a9", 0, 90),
                                   at("a2", 0, 20),       at("late", -1, 0), at("b0", 1, 0)};
  SortFailures(failures);
  std::vector<std::string> order;
  for (const Failure& f : failures) order.push_back(f.Function);
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "a9", "b0", "b1", "unplaced", "late"}));
}

// The stack a back end's walks are given grows with the deepest function's
// nesting, by the same bytes for every level, and a shallow program keeps
// the thread's own.
TEST(Plan, TheSelectionStackGrowsWithTheNesting) {
  auto nested = [](int depth) {
    std::string source = "fn main() !u8 {\n  mut a: i64 = 5000\n  mut s: i64 = 0\n";
    for (int i = 0; i < depth; i++) source += "if a > " + std::to_string(i) + " { s = s + 1\n";
    return source + std::string(static_cast<size_t>(depth), '}') + "\n  return Ok(u8(s & 255))\n}\n";
  };
  EXPECT_EQ(SelectionStack(lower(nested(3))->program()), 0u);
  size_t stacks[3];
  for (int i = 0; i < 3; i++) stacks[i] = SelectionStack(lower(nested(300 * (i + 1)))->program());
  EXPECT_GT(stacks[0], kShallowTree * kStackPerLevel);
  EXPECT_EQ(stacks[1] - stacks[0], stacks[2] - stacks[1]);
  EXPECT_EQ((stacks[1] - stacks[0]) % (300 * kStackPerLevel), 0u);
}

// The copy the release passes rewrite is budgeted with the frames of the
// program as lowering made it, though inlining `lookup` grew the frame
// of `depth`, and it holds those numbers itself: the budget reads the same
// after the module it was copied from is gone.
TEST(AggregateBudget, ACopyKeepsTheLoweredFramesWhenItsOriginalIsGone) {
  auto lowered = lower(R"(
error NotFound "not found"
fn lookup(k: i64) NotFound!i64 {
    if k < 0 { return Err(NotFound) }
    return Ok(k * 10)
}
fn depth(n: i64) NotFound!i64 {
    if n == 0 { return Ok(0) }
    con a = try lookup(n)
    con b = lookup(-n) catch 0
    con rest = try depth(n - 1)
    return Ok(a + b + rest)
}
fn main() !u8 {
    con d = depth(10) catch 0
    return Ok(u8(d & 255))
}
)");
  transform::Context& ctx = *lowered->outcome.Compiled->Ctx;
  const AggregateBudget original = PlanAggregateBudget(lowered->program());
  auto release = ParsePasses(kRelease, "");
  ASSERT_TRUE(release.ok());
  std::unique_ptr<lir::passes::Optimised> copy = lir::passes::Run(lowered->program(), ctx.Pool, *release);
  ctx.Program.reset();
  const lir::Module& program = copy->Program;
  ASSERT_EQ(program.ShadowFrames.size(), program.Functions.size());
  EXPECT_NE(program.ShadowFrames, layout::wasm32::ShadowFrameBytes(program)) << "the passes grew no frame";
  const AggregateBudget budget = PlanAggregateBudget(program);
  EXPECT_FALSE(budget.Bytes.empty());
  EXPECT_EQ(budget.Bytes, original.Bytes);
  EXPECT_EQ(budget.Start, original.Start);
}

}  // namespace
}  // namespace ryn::generator::native
