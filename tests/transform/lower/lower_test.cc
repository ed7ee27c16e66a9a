// The "lower" pass on small programs: where its failures are placed, when
// it does nothing, and the shapes of LIR the code generators rely on.
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "fmt/format.h"
#include "generator/wasm/wasm.h"
#include "gtest/gtest.h"
#include "parser/parser.h"
#include "pipeline/phases.h"
#include "transform/context.h"
#include "transform/diag.h"
#include "transform/fixture/fixture.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"
#include "transform/lir/passes/internal.h"
#include "transform/lir/passes/passes.h"
#include "transform/lower/inline.h"
#include "generator/options.h"
#include "transform/lower/lower.h"
#include "transform/lower/producer.h"
#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"
#include "../../generator/wasm/harness.h"

namespace ryn::transform::lower {
namespace {

namespace fs = std::filesystem;

// The passes up to "lower" over one source text; `err` is the error of the
// first failing pass.
struct Compiled : fixture::Compilation {
  support::Error err;
  explicit Compiled(const fs::path& root, bool stopBeforeLower = false)
      : fixture::Compilation(root, "main.ryn", false) {
    for (const pipeline::Phase& phase : stopBeforeLower ? pipeline::All() : pipeline::Emit()) {
      if (support::Error e = phase.Pass->Run(*ctx)) {
        err = support::Error::Wrap(phase.Name, e);
        break;
      }
    }
  }
};

fs::path Write(const std::string& name, const std::string& source) {
  fs::path dir = fixture::ScratchDir("lower_" + name);
  std::ofstream(dir / "main.ryn", std::ios::binary | std::ios::trunc) << source;
  return dir;
}

TEST(LowerErrors, PlacesEachDistinctMessageOnce) {
  ast::Arena arena;
  std::string text = "fn main() {\n  x\n}\n";
  parser::ParseResult parsed = parser::Parse(arena, text);
  auto ctx = NewContext(parsed.File, nullptr);
  ASSERT_FALSE(ctx->RegisterFileID(parsed.File, "app/main.ryn"));
  ctx->EnsureNodeIDs();
  ctx->FilePaths[parsed.File] = "app/main.ryn";
  auto* main = ast::Cast<ast::FnDecl>(parsed.File->Decls[0]);
  ast::Node* x = ast::Cast<ast::Block>(main->Body)->Stmts[0];

  LowerErrors errs(*ctx);
  errs.add("first", x);  // no source text: the byte offset
  ctx->Sources[parsed.File] = text;
  errs.add("second", x);
  errs.add("second", x);
  errs.add("third", nullptr);
  ctx->FilePaths[parsed.File] = "";
  errs.add("fourth", main);
  EXPECT_EQ(errs.err().Text(),
            "lower: cannot lower first (app/main.ryn:14)\n"
            "lower: cannot lower second (app/main.ryn:2:3)\n"
            "lower: cannot lower third (?)\n"
            "lower: cannot lower fourth (main.ryn:1:1)");
}

// Restoring a mark undoes the bindings made after it, in nested blocks too,
// and brings back the binding a name had before a block shadowed it.
TEST(NameScope, RestoringAMarkUndoesTheBlocksBindings) {
  // Once with few bindings, which are scanned, and once with enough in the
  // inner block to index the scope while names are shadowed.
  for (size_t filler : {size_t{0}, NameScope::kScanned}) {
    SCOPED_TRACE(filler);
    NameScope scope;
    auto slotOf = [&](const std::string& name) -> int64_t {
      const SlotID* slot = scope.find(name);
      return slot == nullptr ? -1 : *slot;
    };
    scope.bind("a", 0);
    size_t outer = scope.mark();
    scope.bind("a", 1);  // shadows
    scope.bind("b", 2);
    size_t inner = scope.mark();
    scope.bind("b", 3);
    for (size_t i = 0; i < filler; i++) scope.bind("f" + std::to_string(i), 100 + static_cast<SlotID>(i));
    scope.bind("a", 4);
    scope.bind("a", 5);  // bound twice in one block
    EXPECT_EQ(slotOf("a"), 5);
    EXPECT_EQ(slotOf("b"), 3);
    if (filler > 0) {
      EXPECT_EQ(slotOf("f0"), 100);
    }
    scope.restore(inner);
    EXPECT_EQ(slotOf("a"), 1);
    EXPECT_EQ(slotOf("b"), 2);
    EXPECT_FALSE(scope.contains("f0"));
    scope.restore(outer);
    EXPECT_EQ(slotOf("a"), 0);
    EXPECT_FALSE(scope.contains("b"));
    scope.restore(outer);  // a second restore of one mark changes nothing
    EXPECT_EQ(slotOf("a"), 0);
    scope.clear();
    EXPECT_FALSE(scope.contains("a"));
    EXPECT_EQ(scope.mark(), 0u);
    scope.bind("a", 6);  // usable again after clearing
    EXPECT_EQ(slotOf("a"), 6);
  }
}

TEST(LowerPass, DoesNothingAfterAnError) {
  Compiled c(Write("error", "fn main() !u8 { return Ok(0) }\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  ASSERT_TRUE(c.ctx->LIR.has_value());
  c.ctx->LIR.reset();
  c.ctx->Diag(UndefinedName{});
  EXPECT_FALSE(lower::Run(*c.ctx));
  EXPECT_FALSE(c.ctx->LIR.has_value());
}

// A construct lowering has no rule for is refused by the checker, in the
// user's words, before lowering runs: no lowering failure, and no LIR.
TEST(LowerPass, ConstructsWithoutARuleAreRefusedBeforeLowering) {
  Compiled c(Write("fail",
                   "fn main() !u8 {\n"
                   "    con f = type(1)\n"
                   "    con g = type(2)\n"
                   "    return Ok(0)\n"
                   "}\n"));
  EXPECT_EQ(c.err.Text(), "");
  EXPECT_FALSE(c.ctx->LIR.has_value());
}

// The statement forms the code generators rely on: a loop is a Block that a
// break leaves around a Loop whose body ends by branching back; a value
// block with only a tail is that tail; a known-false if without else is
// nothing at all.
TEST(LowerPass, StatementShapes) {
  Compiled c(Write("shapes",
                   "fn main() !u8 {\n"
                   "    mut i: i32 = 0\n"
                   "    for i < 3 { i = i + 1 }\n"
                   "    con v: i32 = { i }\n"
                   "    if known (1 > 2) { return Ok(9) }\n"
                   "    return Ok(0)\n"
                   "}\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  lir::Fn* main = c.ctx->LIR->at("main");
  std::string text = lir::PrintFn(*main);
  const auto& stmts = main->Body->Stmts;
  ASSERT_EQ(stmts.size(), 4u) << text;
  EXPECT_EQ(stmts[0]->Kind, lir::NodeKind::Let);
  auto* exit = stmts[1]->As<lir::Block>();
  ASSERT_NE(exit, nullptr) << text;
  ASSERT_EQ(exit->Stmts.size(), 1u);
  auto* loop = exit->Stmts[0]->As<lir::Loop>();
  ASSERT_NE(loop, nullptr) << text;
  auto* body = loop->Body->As<lir::Block>();
  EXPECT_EQ(body->Stmts.front()->Kind, lir::NodeKind::BrIf) << text;
  auto* again = body->Stmts.back()->As<lir::Br>();
  ASSERT_NE(again, nullptr) << text;
  EXPECT_EQ(again->Label, loop->Label);
  EXPECT_EQ(body->Stmts.front()->As<lir::BrIf>()->Label, exit->Label);
  auto* v = stmts[2]->As<lir::Let>();
  ASSERT_NE(v, nullptr) << text;
  EXPECT_EQ(v->Init->Kind, lir::NodeKind::Get) << text;
  EXPECT_EQ(stmts[3]->Kind, lir::NodeKind::Return) << text;
  EXPECT_EQ(main->Params.size(), 0u);
}

}  // namespace
}  // namespace ryn::transform::lower

namespace ryn::transform::lower {
namespace {

class CallsOf : public visitor::Visitor {
 public:
  explicit CallsOf(std::string name) : name_(std::move(name)) {}
  bool Pre(ast::Node* n) override {
    auto* c = ast::As<ast::CallExpr>(n);
    auto* id = c != nullptr ? ast::As<ast::Ident>(c->Callee) : nullptr;
    if (id != nullptr && id->Name == name_) calls.push_back(c);
    return true;
  }
  void Post(ast::Node*) override {}
  std::vector<ast::CallExpr*> calls;

 private:
  std::string name_;
};

// One function with a known float parameter called with 1.5 and 2.5 gets
// two instances under two emitted names, each multiplying by its own
// factor. A call the solver left untyped gets its result type stamped here,
// so the instances are tested whatever the solver records.
TEST(LowerPass, KnownFloatArgumentsMakeDistinctInstances) {
  Compiled c(Write("known_float", fixture::ReadAll(fs::path(RYN_SOURCE_DIR) / "tests/e2e/run/known_float_param.ryn")),
             /*stopBeforeLower=*/true);
  ASSERT_FALSE(c.err) << c.err.Text();
  CallsOf calls("f");
  for (ast::File* file : c.ctx->Files) visitor::Walk(calls, file);
  ASSERT_EQ(calls.calls.size(), 2u);
  Index f64 = c.ctx->Pool.Intern(intern::PrimitiveType{intern::PrimKind::F64, ""});
  for (ast::CallExpr* call : calls.calls) {
    if (!c.ctx->NodeType.contains(call->NodeID())) c.ctx->NodeType[call->NodeID()] = f64;
  }
  support::Error err = lower::Run(*c.ctx);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> instances;
  for (const auto& [name, fn] : *c.ctx->LIR) {
    if (name.starts_with("f__")) instances.push_back(name);
  }
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_NE(instances[0], instances[1]);
  for (const std::string& name : instances) {
    EXPECT_EQ(c.ctx->LIR->at(name)->Params.size(), 1u) << "the known parameter takes no slot";
  }
  generator::CodegenResult binary = generator::wasm::Compile(*c.ctx->Program);
  ASSERT_TRUE(binary.ok()) << binary.Err.Text();
  generator::CodegenResult text = generator::wasm::CompileWAT(*c.ctx->Program);
  ASSERT_TRUE(text.ok()) << text.Err.Text();
  generator::wasm::testing::CheckModule(binary.Output, text.Output, binary.Output, {});
}

}  // namespace
}  // namespace ryn::transform::lower

namespace ryn::transform::lower {
namespace {

std::vector<lir::Node*> NodesOf(lir::Fn* fn, lir::NodeKind kind) {
  std::vector<lir::Node*> out;
  lir::Walk(fn->Body, [&](lir::Node* n) {
    if (n->Kind == kind) out.push_back(n);
  });
  return out;
}

// A statement switch over integer literals is one LIR Switch whose default
// is the wildcard arm; arms after the wildcard are dropped. The same switch
// as a value is a chain of equality tests.
TEST(LowerSwitch, LiteralArmsMakeOneSwitchStatement) {
  Compiled c(Write("literal_switch",
                   "export fn stmt(n: i32) i32 {\n"
                   "    mut r: i32 = 0\n"
                   "    switch n {\n"
                   "        1, 2: { r = 10 },\n"
                   "        any: { r = 20 },\n"
                   "        3: { r = 30 },\n"
                   "    }\n"
                   "    return r\n"
                   "}\n"
                   "export fn value(n: i32) i32 {\n"
                   "    return switch n { 1, 2: 10, any: 20 }\n"
                   "}\n"
                   "fn main() !u8 { return Ok(0) }\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  lir::Fn* stmt = c.ctx->LIR->at("stmt");
  auto switches = NodesOf(stmt, lir::NodeKind::Switch);
  ASSERT_EQ(switches.size(), 1u) << lir::PrintFn(*stmt);
  auto* sw = switches[0]->As<lir::Switch>();
  ASSERT_EQ(sw->Arms.size(), 1u);
  EXPECT_EQ(sw->Arms[0].Values.size(), 2u);
  EXPECT_NE(sw->Default, nullptr);
  lir::Fn* value = c.ctx->LIR->at("value");
  EXPECT_TRUE(NodesOf(value, lir::NodeKind::Switch).empty()) << lir::PrintFn(*value);
  EXPECT_EQ(NodesOf(value, lir::NodeKind::If).size(), 1u) << lir::PrintFn(*value);
}

// Patterns test what they say: a literal field of a struct pattern is
// compared with the field read; range bounds are constants of the subject's
// type, an inclusive upper bound is tested with <=, and a bound beyond the
// type tests nothing.
TEST(LowerSwitch, PatternTestsReadTheirValues) {
  Compiled c(Write("pattern_tests",
                   "struct P {\n"
                   "    x: i32,\n"
                   "    y: i32,\n"
                   "}\n"
                   "export fn onAxis(p: P) i32 {\n"
                   "    if P{x: 0, y} = p { return y }\n"
                   "    return -1\n"
                   "}\n"
                   "export fn inRange(big: i64) bool {\n"
                   "    if x: 0...10 = big { return true }\n"
                   "    return false\n"
                   "}\n"
                   "export fn bounded(v: u8) bool {\n"
                   "    if n: 250...300 = v { return true }\n"
                   "    return false\n"
                   "}\n"
                   "fn main() !u8 { return Ok(0) }\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  auto ops = [&](const char* name) {
    std::vector<lir::BinOp*> out;
    for (lir::Node* n : NodesOf(c.ctx->LIR->at(name), lir::NodeKind::BinOp)) out.push_back(n->As<lir::BinOp>());
    return out;
  };
  lir::Fn* onAxis = c.ctx->LIR->at("onAxis");
  auto axis = ops("onAxis");
  ASSERT_EQ(axis.size(), 1u) << lir::PrintFn(*onAxis);
  EXPECT_EQ(axis[0]->Op, lir::OpKind::Eq);
  auto* field = axis[0]->L->As<lir::FieldGet>();
  ASSERT_NE(field, nullptr) << lir::PrintFn(*onAxis);
  EXPECT_EQ(field->Field, 0);

  Index i64 = c.ctx->Pool.Intern(intern::PrimitiveType{intern::PrimKind::I64, ""});
  lir::Fn* inRange = c.ctx->LIR->at("inRange");
  std::vector<lir::OpKind> kinds;
  for (lir::BinOp* op : ops("inRange")) {
    if (op->R->Kind != lir::NodeKind::Const) continue;
    kinds.push_back(op->Op);
    EXPECT_EQ(op->R->Type(), i64) << lir::PrintFn(*inRange);
  }
  EXPECT_EQ(kinds, (std::vector<lir::OpKind>{lir::OpKind::Ge, lir::OpKind::Le})) << lir::PrintFn(*inRange);

  kinds.clear();
  for (lir::BinOp* op : ops("bounded")) kinds.push_back(op->Op);
  EXPECT_EQ(kinds, (std::vector<lir::OpKind>{lir::OpKind::Ge})) << lir::PrintFn(*c.ctx->LIR->at("bounded"));
}

// The module record the pass hands to the back ends: functions numbered in
// emission order with adapters and receiver thunks marked as such, and the
// top-level values with the address an interface value is initialised with.
TEST(LowerPass, TheModuleRecordMarksWhatBackEndsMustNotGuess) {
  const fs::path corpus = fs::path(RYN_SOURCE_DIR) / "tests/e2e/run";
  for (std::string name : {"iface_global", "fn_values"}) {
    Compiled c(Write("module_" + name, fixture::ReadAll(corpus / (name + ".ryn"))));
    ASSERT_FALSE(c.err) << c.err.Text();
    ASSERT_NE(c.ctx->Program, nullptr) << name;
    const lir::Module& m = *c.ctx->Program;
    std::map<lir::FunctionKind, int> kinds;
    std::set<std::string> names;
    for (size_t i = 0; i < m.Functions.size(); i++) {
      const lir::Function& f = m.Functions[i];
      kinds[f.Kind]++;
      EXPECT_EQ(f.Id, i) << f.Name;
      EXPECT_TRUE(names.insert(f.Name).second) << "two functions named " << f.Name;
      EXPECT_LT(f.File, static_cast<int32_t>(m.Files.size())) << f.Name;
      if (f.Kind == lir::FunctionKind::Adapter) {
        EXPECT_EQ(f.Body, nullptr) << f.Name;
        EXPECT_NE(m.Find(f.Wraps), nullptr) << f.Name << " wraps " << f.Wraps;
      } else if (f.Kind == lir::FunctionKind::InterfaceThunk) {
        ASSERT_NE(f.Body, nullptr) << f.Name;
        EXPECT_NE(m.Find(f.Body->ThunkOf), nullptr) << f.Name;
      } else {
        EXPECT_TRUE(f.Body == nullptr || f.Body->ThunkOf.empty()) << f.Name;
      }
    }
    EXPECT_NE(m.Find("main"), nullptr);
    if (name == "fn_values") {
      EXPECT_GT(kinds[lir::FunctionKind::Adapter], 0);
    }
    if (name != "iface_global") continue;
    EXPECT_GT(kinds[lir::FunctionKind::InterfaceThunk], 0);
    EXPECT_GE(m.MethodTables.size(), 2u);
    std::map<std::string, const lir::Global*> globals;
    for (const lir::Global& g : m.Globals) globals[g.Name] = &g;
    ASSERT_TRUE(globals.contains("current") && globals.contains("square"));
    EXPECT_EQ(globals["current"]->AddrOf, "boxed");
    EXPECT_TRUE(globals["current"]->Mutable);
    EXPECT_EQ(globals["square"]->AddrOf, "side");
    EXPECT_FALSE(globals["square"]->Mutable);
    EXPECT_EQ(globals["square"]->Methods.size(), 1u);
    EXPECT_EQ(globals["boxed"]->Init.Kind, lir::Constant::Form::Struct);
  }
}

// A module handed on after its compilation is gone (a back end run later,
// a listing made from a kept module) still places its nodes: the table of
// places is the module's own, not read back from the syntax tree.
TEST(LowerPass, AModuleOutlivingItsContextPlacesItsNodes) {
  const std::string source =
      "fn helper(x: i64) i64 {\n    if x > 100 { panic(\"large\") }\n    return x * 2\n}\n"
      "fn main() !u8 {\n    mut v: i64 = 20\n    if helper(v) != 40 { return Ok(1) }\n    return Ok(0)\n}\n";
  std::unique_ptr<lir::Module> program;
  std::map<lir::NodeID, token::Span> spans;
  {
    Compiled c(Write("module_outlives", source));
    ASSERT_FALSE(c.err) << c.err.Text();
    ASSERT_NE(c.ctx->Program, nullptr);
    program = std::move(c.ctx->Program);
    for (const auto& [id, span] : program->Spans) spans.emplace(id, span);
  }
  ASSERT_FALSE(spans.empty());
  for (const auto& [id, span] : spans) {
    lir::Place at = program->PlaceOf(id);
    EXPECT_EQ(at.File, 0) << id;
    EXPECT_EQ(at.Span, span) << id;
    EXPECT_EQ(source.substr(static_cast<size_t>(span.Start), static_cast<size_t>(span.End - span.Start)).rfind("helper", 0),
              0u)
        << id;
  }
  EXPECT_EQ(program->PlaceOf(0).File, -1);
}

}  // namespace
}  // namespace ryn::transform::lower

namespace ryn::transform::lower {
namespace {

// A compiled program through the release passes: its functions as they
// come out, and the panics each keeps.
struct Released {
  explicit Released(Compiled& c) {
    auto release = generator::ParsePasses(generator::kRelease, "");
    EXPECT_TRUE(release);
    Optimised = lir::passes::Run(*c.ctx->Program, c.ctx->Pool, *release);
  }
  lir::Fn* Fn(const char* name) const { return const_cast<lir::Fn*>(Optimised->Program.Find(name)->Body); }
  size_t Panics(const char* name) const { return NodesOf(Fn(name), lir::NodeKind::Panic).size(); }
  std::string Text(const char* name) const { return lir::PrintFn(*Fn(name)); }
  std::unique_ptr<lir::passes::Optimised> Optimised;
};

// Bounds-check elimination on the loops as lowering shapes them: a counted
// `for i < xs.len` loop and a for-in loop over the length lose the checks
// of xs[i]; the access of ys, whose length is not the bound, keeps its
// upper check, and a loop that starts below zero keeps both.
TEST(LowerPasses, BoundsChecksLeaveCountedLoops) {
  Compiled c(Write("counted",
                   "export fn sum(xs: [*con]i64, ys: [*con]i64) i64 {\n"
                   "    mut t: i64 = 0\n"
                   "    mut i: i32 = 0\n"
                   "    for i < xs.len {\n"
                   "        t = t + xs[i]\n"
                   "        i = i + 1\n"
                   "    }\n"
                   "    for j in 0..xs.len { t = t + xs[j] }\n"
                   "    return t\n"
                   "}\n"
                   "export fn other(xs: [*con]i64, ys: [*con]i64) i64 {\n"
                   "    mut t: i64 = 0\n"
                   "    mut i: i32 = 0\n"
                   "    for i < xs.len {\n"
                   "        t = t + ys[i]\n"
                   "        i = i + 1\n"
                   "    }\n"
                   "    mut k: i32 = -1\n"
                   "    for k < xs.len {\n"
                   "        t = t + xs[k]\n"
                   "        k = k + 1\n"
                   "    }\n"
                   "    return t\n"
                   "}\n"
                   "export fn nested(xs: [*con]i64) i64 {\n"
                   "    mut t: i64 = 0\n"
                   "    mut r: i32 = 0\n"
                   "    for r < 10 {\n"
                   "        mut i: i32 = 0\n"
                   "        for i < xs.len {\n"
                   "            t = t + xs[i]\n"
                   "            i = i + 1\n"
                   "        }\n"
                   "        r = r + 1\n"
                   "    }\n"
                   "    return t\n"
                   "}\n"
                   "fn main() !u8 { return Ok(0) }\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  Released released(c);
  EXPECT_EQ(NodesOf(c.ctx->LIR->at("sum"), lir::NodeKind::Panic).size(), 4u);
  EXPECT_EQ(released.Panics("nested"), 0u) << released.Text("nested");
  EXPECT_EQ(released.Panics("sum"), 0u) << released.Text("sum");
  // ys[i] keeps its upper check only: i is still known non-negative.
  EXPECT_EQ(released.Panics("other"), 3u) << released.Text("other");
  // Each loop freed of its checks reads its bound from a slot, bound to
  // xs.len once in front of the loop, and no longer reads xs.len each time
  // round.
  for (const char* name : {"sum", "nested"}) {
    lir::Fn* fn = released.Fn(name);
    for (lir::Node* n : NodesOf(fn, lir::NodeKind::Loop)) {
      auto counted = lir::passes::MatchCountedLoop(n->As<lir::Loop>());
      ASSERT_TRUE(counted) << name << "\n" << lir::PrintFn(*fn);
      if (counted->Bound->Kind == lir::NodeKind::Const) continue;
      EXPECT_EQ(counted->Bound->Kind, lir::NodeKind::Get) << name << "\n" << lir::PrintFn(*fn);
      int lenReads = 0;
      lir::Walk(n, [&](lir::Node* x) {
        if (auto* f = x->As<lir::FieldGet>(); f != nullptr && f->Field == 1) lenReads++;
      });
      EXPECT_EQ(lenReads, 0) << name << "\n" << lir::PrintFn(*fn);
    }
  }
}

// Loops with constant bounds give their induction values ranges that hold
// in the loops inside them too: an index bound to sums, products,
// remainders or masks of them and constants is checked only where its
// range may leave the array, or where a step may wrap.
TEST(LowerPasses, BoundsChecksLeaveIndexesOfConstantLoops) {
  Compiled c(Write("ranges",
                   "export fn matrix(r: i32) i32 {\n"
                   "    mut a = [1024]i32[]\n"
                   "    mut s: i32 = 0\n"
                   "    mut i: i32 = 0\n"
                   "    for i < 32 {\n"
                   "        mut k: i32 = 0\n"
                   "        for k < 32 {\n"
                   "            s += a[i * 32 + k] + a[(r * 7 + i) % 1024] + a[(k * 99) & 1023]\n"
                   "            k += 1\n"
                   "        }\n"
                   "        i += 1\n"
                   "    }\n"
                   "    return s\n"
                   "}\n"
                   "export fn outside(r: i32) i32 {\n"
                   "    mut a = [1024]i32[]\n"
                   "    mut s: i32 = 0\n"
                   "    mut i: i32 = 0\n"
                   "    for i < 32 {\n"
                   "        mut k: i32 = 0\n"
                   "        for k < 33 {\n"
                   "            s += a[i * 32 + k] + a[k - 1]\n"
                   "            k += 1\n"
                   "        }\n"
                   "        i += 1\n"
                   "    }\n"
                   "    return s\n"
                   "}\n"
                   "export fn wraps() i32 {\n"
                   "    mut a = [256]i32[]\n"
                   "    mut s: i32 = 0\n"
                   "    mut i: i8 = 0\n"
                   "    for i < 100 {\n"
                   "        con k: i8 = i * 2\n"
                   "        s += a[k]\n"
                   "        i += 1\n"
                   "    }\n"
                   "    return s\n"
                   "}\n"
                   "fn main() !u8 { return Ok(0) }\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  Released released(c);
  // (r * 7 + i) % 1024 may be negative: r is any value.
  EXPECT_EQ(released.Panics("matrix"), 1u) << released.Text("matrix");
  // i * 32 + k reaches 1024 and k - 1 reaches -1: one check each.
  EXPECT_EQ(released.Panics("outside"), 2u) << released.Text("outside");
  // i * 2 wraps in i8 past 63, so k may be negative.
  EXPECT_GE(released.Panics("wraps"), 1u) << released.Text("wraps");
}

// After a loop is freed of its checks, its body reads the source of a copy
// made in it wherever it read the copy: the element access ys[i] binds its
// subject from ys in the lowered body and from xs once "bce" has run, and no
// read of ys is left; the binding of ys stays.
TEST(LowerPasses, BoundsCheckedLoopsReadTheSourceOfACopy) {
  Compiled c(Write("alias",
                   "export fn total(xs: [*con]i64) i64 {\n"
                   "    mut t: i64 = 0\n"
                   "    for i in 0..xs.len {\n"
                   "        con ys = xs\n"
                   "        t = t + ys[i]\n"
                   "    }\n"
                   "    return t\n"
                   "}\n"
                   "fn main() !u8 { return Ok(0) }\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  auto optimised = lir::passes::Run(*c.ctx->Program, c.ctx->Pool, {{"bce", true}});
  lir::Fn* lowered = c.ctx->LIR->at("total");
  auto* treated = const_cast<lir::Fn*>(optimised->Program.Find("total")->Body);
  auto slotNamed = [&](const char* name) {
    for (size_t s = 0; s < lowered->Slots.size(); s++) {
      if (lowered->Slots[s].Name == name) return static_cast<lir::SlotID>(s);
    }
    return lir::SlotID{-1};
  };
  lir::SlotID xs = slotNamed("xs"), ys = slotNamed("ys");
  ASSERT_GE(xs, 0);
  ASSERT_GE(ys, 0);
  // The binding of the access's subject, a copy of ys as lowered.
  auto subjectBinding = [&](lir::Fn* fn) -> lir::Node* {
    for (lir::Node* n : NodesOf(fn, lir::NodeKind::Let)) {
      auto* let = n->As<lir::Let>();
      auto* from = let->Init != nullptr ? let->Init->As<lir::Get>() : nullptr;
      if (from != nullptr && let->Slot != ys && fn->Slots[let->Slot].Name.empty()) return let;
    }
    return nullptr;
  };
  lir::Node* before = subjectBinding(lowered);
  lir::Node* after = subjectBinding(treated);
  ASSERT_NE(before, nullptr) << lir::PrintFn(*lowered);
  ASSERT_NE(after, nullptr) << lir::PrintFn(*treated);
  std::string beforeText = lir::Print(before), afterText = lir::Print(after);
  EXPECT_NE(beforeText.find(fmt::format(" Slot={}\n", ys)), std::string::npos) << beforeText;
  EXPECT_NE(afterText.find(fmt::format(" Slot={}\n", xs)), std::string::npos) << afterText;
  int readsOfYs = 0, bindingsOfYs = 0;
  for (lir::Node* n : NodesOf(treated, lir::NodeKind::Get)) readsOfYs += n->As<lir::Get>()->Slot == ys;
  for (lir::Node* n : NodesOf(treated, lir::NodeKind::Let)) bindingsOfYs += n->As<lir::Let>()->Slot == ys;
  EXPECT_EQ(readsOfYs, 0) << lir::PrintFn(*treated);
  EXPECT_EQ(bindingsOfYs, 1) << lir::PrintFn(*treated);
}

// Release builds inline at the devirtualising budget on their copies: the
// interface call on a value boxed in main becomes a direct call of the
// method, which stays a call, as it may panic (its frame record shows in
// traces). The compilation's own LIR keeps the indirect call.
TEST(LowerPasses, ReleaseInliningDevirtualisesOnCopies) {
  Compiled c(Write("devirt",
                   "interface Sized { fn measure() i64 }\n"
                   "struct Box { v: i64 }\n"
                   "fn (b: *con Box) measure() i64 { return b.v + 1 }\n"
                   "fn twice(n: i64) i64 { return n * 2 }\n"
                   "fn main() !u8 {\n"
                   "    con bx = Box{v: 20}\n"
                   "    con s: Sized = &bx\n"
                   "    if twice(s.measure()) != 42 { return Ok(1) }\n"
                   "    return Ok(0)\n"
                   "}\n"));
  ASSERT_FALSE(c.err) << c.err.Text();
  ASSERT_TRUE(c.ctx->LIR && c.ctx->LIR->contains("main"));
  std::string before = lir::PrintFn(*c.ctx->LIR->at("main"));
  Released released(c);
  EXPECT_EQ(released.Optimised->Applied.front(), "inline");
  lir::Fn* main = released.Fn("main");
  EXPECT_TRUE(NodesOf(main, lir::NodeKind::CallIndirect).empty()) << lir::PrintFn(*main);
  auto calls = [](lir::Fn* fn) {
    std::multiset<std::string> targets;
    for (lir::Node* n : NodesOf(fn, lir::NodeKind::Call)) targets.insert(n->As<lir::Call>()->Target);
    return targets;
  };
  EXPECT_EQ(calls(main).size(), 1u) << lir::PrintFn(*main);
  EXPECT_TRUE(calls(c.ctx->LIR->at("main")).empty());
  EXPECT_FALSE(NodesOf(c.ctx->LIR->at("main"), lir::NodeKind::CallIndirect).empty());
  EXPECT_EQ(lir::PrintFn(*c.ctx->LIR->at("main")), before);
}

}  // namespace
}  // namespace ryn::transform::lower

namespace ryn::transform::lower {
namespace {

// The work of compiling a program, counted: solver steps, keys and
// environment bindings, the instructions the WebAssembly generator moved
// between lists and the struct fields it walked for offsets, beside the
// module's own instructions.
struct Counted {
  uint64_t steps = 0, keys = 0, bindings = 0, moved = 0, fieldSteps = 0, instrs = 0;
};

Counted CompileCounted(const std::string& name, const std::string& source) {
  Compiled c(Write(name, source));
  EXPECT_FALSE(c.err) << c.err.Text();
  Counted w;
  if (c.err || !c.ctx->Program) return w;
  const solver::Analyzer& a = *c.ctx->SolverHandle;
  w.steps = static_cast<uint64_t>(a.Steps());
  w.keys = a.keyCount();
  w.bindings = a.EnvBindings();
  generator::wasm::WorkCounts before = generator::wasm::Work;
  generator::wasm::Generated g = generator::wasm::Generate(*c.ctx->Program);
  EXPECT_TRUE(g.Failures.empty() && !g.Err);
  w.moved = generator::wasm::Work.MovedInstrs - before.MovedInstrs;
  w.fieldSteps = generator::wasm::Work.FieldOffsetSteps - before.FieldOffsetSteps;
  for (const generator::wasm::Func& f : g.Module.Funcs) w.instrs += f.Body.size();
  return w;
}

// A template with n holes (one closure capturing n bindings, 2n writes that
// may fail) and a body of n statements cost work in proportion to n: twice
// the holes or statements may at most double each count, where work that
// grows with the square (copying every earlier binding into each new
// environment, walking the earlier fields for each field's offset, copying
// each piece's instructions again at every level) would nearly quadruple
// it. Moving instructions between lists stays within a small multiple of
// the module's own.
TEST(LowerWork, GrowsLinearlyWithHolesAndStatements) {
  auto holes = [](int n) {
    std::string text = "import { println } from \"@io\"\n\nfn main() !u8 {\n    mut x: i64 = 1\n    println($\"";
    for (int i = 0; i < n; i++) text += "${x},";
    return text + "\")\n    return Ok(0)\n}\n";
  };
  auto statements = [](int n) {
    std::string text = "import { println } from \"@io\"\n\nfn main() !u8 {\n";
    for (int i = 0; i < n; i++) text += fmt::format("    println(\"line {}\")\n", i);
    return text + "    return Ok(0)\n}\n";
  };
  struct Case {
    const char* name;
    std::function<std::string(int)> source;
    int n;
  };
  for (const Case& c : {Case{"holes", holes, 300}, Case{"statements", statements, 500}}) {
    Counted one = CompileCounted(fmt::format("work_{}_1", c.name), c.source(c.n));
    Counted two = CompileCounted(fmt::format("work_{}_2", c.name), c.source(2 * c.n));
    auto linear = [&](const char* what, uint64_t a, uint64_t b) {
      EXPECT_LE(b, a * 21 / 10) << c.name << ": " << what << " went from " << a << " to " << b;
    };
    linear("solver steps", one.steps, two.steps);
    linear("solver keys", one.keys, two.keys);
    linear("environment bindings", one.bindings, two.bindings);
    linear("moved instructions", one.moved, two.moved);
    linear("field offset steps", one.fieldSteps, two.fieldSteps);
    EXPECT_GT(two.instrs, one.instrs * 3 / 2) << c.name << ": the module grows with the program";
    EXPECT_LE(two.moved, 2 * two.instrs) << c.name;
  }
}

}  // namespace
}  // namespace ryn::transform::lower
