// The finishing passes: the local peepholes and the inliner on small
// instruction lists, tree shaking and type deduplication on small trees, and
// whole modules whose marked functions are spliced into their callers, run
// and validated like every other module.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "driver/compile.h"
#include "generator/wasm/finish.h"
#include "generator/wasm/walk.h"
#include "harness.h"
#include "support/fs.h"
#include "transform/context.h"

namespace ryn::generator::wasm {
namespace {

using testing::Builder;
using testing::Check;
using testing::Index;
using testing::PrimKind;
using K = lir::OpKind;

// These one-letter helpers keep the instruction lists below short enough to read as code. Indices
// given to G, S and T count a function's parameters first, then its declared locals.
Instr O(Op code) { return op(code); }
Instr C(int32_t v) { return i32(v); }
Instr G(uint32_t k) { return withIdx(Op::LocalGet, k); }
Instr S(uint32_t k) { return withIdx(Op::LocalSet, k); }
Instr T(uint32_t k) { return withIdx(Op::LocalTee, k); }
Instr Call(uint32_t f) { return withIdx(Op::Call, f); }
// Built without a result type, so the cases pass a value out of the branch through a local, never
// on the stack.
Instr If() { return blockOp(Op::If, std::nullopt); }

// An instruction list as text, for readable failures.
std::string Text(const std::vector<Instr>& body) {
  // Lists are compared through this text. It carries i32 constants and the indices of locals,
  // functions, globals and branch depths; any other immediate is left out, so a test that depends
  // on one has to read the instruction's field itself.
  std::string out;
  for (const Instr& i : body) {
    if (!out.empty()) out += "; ";
    out += std::string(OpName(i.Op));
    if (i.Op == Op::I32Const) out += " " + std::to_string(i.I32);
    if (OpImm(i.Op) == Imm::Local || OpImm(i.Op) == Imm::Func || OpImm(i.Op) == Imm::Global ||
        OpImm(i.Op) == Imm::Depth) {
      out += " " + std::to_string(i.Idx);
    }
  }
  return out;
}

// A tree of one function with `params` i32 parameters, `locals` i32
// locals and the body.
Tree OneFunc(size_t params, size_t locals, std::vector<Instr> body) {
  Tree tree;
  // The one type gives an i32 result, so the bodies leave a single value on the stack at their
  // end.
  tree.Types.push_back({std::vector<ValType>(params, ValType::I32), {ValType::I32}});
  Func f;
  f.Name = "f";
  // Declared locals are stored apart from the parameters but numbered after them: with 1 parameter
  // and 3 locals, the last local is index 3.
  f.Locals.assign(locals, ValType::I32);
  f.Body = std::move(body);
  tree.Funcs.push_back(std::move(f));
  return tree;
}

TEST(PeepholeTest, LocalPeepholes) {
  struct Case {
    std::string name;
    size_t params, locals;
    std::vector<Instr> body, want;
    // Counts declared locals alone; parameters are not part of it.
    size_t wantLocals;
  };
  // Rows combine several rewrites. In the first, local 3's constant moves to its read, locals 1
  // and 2 are never named, and local 0 stays because it is still read: 4 locals become 1. In the
  // last, local 3 is the sole one used and becomes index 1, right after the parameter, and its set
  // and first get fuse into a tee.
  std::vector<Case> cases = {
      {"a constant read once replaces its read; the local is pruned", 0, 4,
       {C(5), S(3), G(0), G(3), O(Op::I32Add), O(Op::End)},
       {G(0), C(5), O(Op::I32Add), O(Op::End)}, 1},
      // The value is read below the `if`, where the other path left 0.
      {"a constant set inside an if is not carried past it", 1, 1,
       {G(0), If(), C(7), S(1), O(Op::End), G(1), O(Op::End)},
       {G(0), If(), C(7), S(1), O(Op::End), G(1), O(Op::End)}, 1},
      {"nor into a loop past its header", 0, 1,
       {C(7), S(0), blockOp(Op::Loop, std::nullopt), G(0), O(Op::Drop), O(Op::End), C(0), O(Op::End)},
       {C(7), S(0), blockOp(Op::Loop, std::nullopt), G(0), O(Op::Drop), O(Op::End), C(0), O(Op::End)}, 1},
      {"a parameter keeps its index when its constant goes", 1, 0,
       {C(5), S(0), G(0), O(Op::End)}, {C(5), O(Op::End)}, 0},
      {"set then get fuses into a tee", 1, 1,
       {G(0), S(1), G(1), G(1), O(Op::I32Add), O(Op::End)},
       {G(0), T(1), G(1), O(Op::I32Add), O(Op::End)}, 1},
      {"a tee whose local nobody else reads goes", 1, 1,
       {G(0), C(1), O(Op::I32Add), S(1), G(1), O(Op::End)},
       {G(0), C(1), O(Op::I32Add), O(Op::End)}, 0},
      {"a store nobody reads becomes a drop", 1, 2,
       {G(0), S(2), G(0), S(1), C(0), O(Op::End)},
       {G(0), O(Op::Drop), G(0), O(Op::Drop), C(0), O(Op::End)}, 0},
      {"adding a constant 0 goes, adding 1 stays", 1, 0,
       {G(0), C(0), O(Op::I32Add), C(1), O(Op::I32Add), O(Op::End)},
       {G(0), C(1), O(Op::I32Add), O(Op::End)}, 0},
      {"used locals are renumbered in order", 1, 3,
       {G(0), S(3), G(3), G(3), O(Op::I32Add), O(Op::End)},
       {G(0), T(1), G(1), O(Op::I32Add), O(Op::End)}, 1},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh tree, because the pass changes the function it is given.
    Tree tree = OneFunc(c.params, c.locals, c.body);
    peepholeLocals(tree);
    EXPECT_EQ(Text(tree.Funcs[0].Body), Text(c.want)) << c.name;
    // The count is checked apart from the body: a local that is left declared but unused would not
    // show in the instruction text.
    EXPECT_EQ(tree.Funcs[0].Locals.size(), c.wantLocals) << c.name;
  }
}

// A body can hold millions of instructions: the peepholes rewrite it where
// it lies instead of building a copy, and a store turned into a drop keeps
// its comment.
TEST(PeepholeTest, RewritesTheBodyInPlace) {
  // With one parameter and two locals, index 2 is the last local. It is written in each round and
  // read in none.
  Instr noted = S(2);
  noted.Comment = Note("the store");
  std::vector<Instr> body, want;
  // Each round adds 6 instructions, so with the end the body starts at 30001 and should shrink to
  // 10001.
  for (int k = 0; k < 5000; k++) {
    body.insert(body.end(), {G(0), S(1), G(1), C(0), O(Op::I32Add), noted});
  }
  body.push_back(O(Op::End));
  Tree tree = OneFunc(1, 2, body);
  // The address is taken after the body has been moved into the tree, so that it is the pass alone
  // that could change it.
  const Instr* storage = tree.Funcs[0].Body.data();
  peepholeLocals(tree);
  const std::vector<Instr>& got = tree.Funcs[0].Body;
  EXPECT_EQ(got.data(), storage);
  // Each round: set-get fuses to a tee whose local nobody else reads, the
  // added 0 goes, the store nobody reads drops.
  ASSERT_EQ(got.size(), 5000u * 2 + 1);
  // Looks at the last round and the end, which shows that the rewriting ran through to the tail.
  // The size assertion above guarantees that these elements exist.
  EXPECT_EQ(Text({got.end() - 3, got.end()}), Text({G(0), O(Op::Drop), O(Op::End)}));
  // Index 1 is the first round's drop, which stands where the commented store to local 2 was.
  EXPECT_EQ(NoteText(got[1].Comment), "the store");
  EXPECT_TRUE(tree.Funcs[0].Locals.empty());
}

// Parameter 0 and local 2 are in use, locals 1 and 3 are not. Local 2 therefore moves to index 1,
// and its name has to move with it or the printed module would label the wrong local.
TEST(PeepholeTest, PrunedLocalsTakeTheirNamesAlong) {
  Tree tree = OneFunc(1, 3, {G(2), G(0), O(Op::I32Add), O(Op::End)});
  tree.Funcs[0].LocalNames = {"p", "unused", "kept", "gone"};
  // The 1 matches the function's single parameter, whose index must stay as it is because callers
  // pass arguments by position.
  pruneUnusedLocals(tree.Funcs[0], 1);
  EXPECT_EQ(Text(tree.Funcs[0].Body), Text({G(1), G(0), O(Op::I32Add), O(Op::End)}));
  EXPECT_EQ(tree.Funcs[0].LocalNames, (std::vector<std::string>{"p", "kept"}));
}

// Templates from bodies as lowering leaves them: the parameters pushed
// first when the body can take them off the stack.
TEST(InlineTest, TemplatesAndTheirRefusals) {
  struct Case {
    std::string name;
    size_t params, locals;
    std::vector<Instr> body;
    // Both default to false, so a row for a refused body needs to give nothing after it but the
    // one flag.
    bool ok = false, direct = false;
    std::vector<Instr> want = {};
  };
  Instr loop = blockOp(Op::Loop, std::nullopt), block = blockOp(Op::Block, std::nullopt);
  // At a call the arguments already lie on the stack in order. For the first row the leading gets
  // of 0 and 1 would just push them again, so the template is the add alone. The second row needs
  // its argument twice while the stack holds it once, so its gets stay and the parameter needs a
  // local. A closing return and the end are dropped in either case.
  std::vector<Case> cases = {
      {"arguments consumed where they lie", 2, 0, {G(0), G(1), O(Op::I32Add), O(Op::Return), O(Op::End)},
       true, true, {O(Op::I32Add)}},
      {"a parameter used twice", 1, 0, {G(0), G(0), O(Op::I32Mul), O(Op::Return), O(Op::End)},
       true, false, {G(0), G(0), O(Op::I32Mul)}},
      {"a local written before it is read", 1, 1, {G(0), S(1), G(1), O(Op::End)}, true, true,
       {S(1), G(1)}},
      {"a local read before it is written", 0, 1, {G(0), C(1), O(Op::I32Add), T(0), O(Op::End)}, false},
      {"an if", 1, 0, {G(0), If(), O(Op::End), C(1), O(Op::End)}, false},
      {"a block", 0, 0, {block, O(Op::End), C(1), O(Op::End)}, false},
      {"a loop", 0, 0, {loop, O(Op::End), C(1), O(Op::End)}, false},
      {"a branch", 0, 0, {C(1), withIdx(Op::Br, 0), O(Op::End)}, false},
      {"a return before the end", 0, 0, {C(1), O(Op::Return), C(2), O(Op::End)}, false},
      {"an indirect call", 0, 0, {C(0), withIdx(Op::CallIndirect, 0), O(Op::End)}, false},
      {"a store to the stack pointer", 0, 0, {C(0), withIdx(Op::GlobalSet, kStackPointer), C(1), O(Op::End)},
       false},
  };
  for (const Case& c : cases) {
    Tree tree = OneFunc(c.params, c.locals, c.body);
    std::optional<InlineTemplate> t = buildInlineTemplate(tree, tree.Funcs[0]);
    // Stops the test on a mismatch, so the template is not read below unless the row expected one.
    ASSERT_EQ(t.has_value(), c.ok) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->directConsume, c.direct) << c.name;
    EXPECT_EQ(Text(t->body), Text(c.want)) << c.name;
  }
  Tree stub = OneFunc(0, 0, {C(1), O(Op::End)});
  // The body would be accepted as it stands, so the recorded failure is the sole reason for the
  // refusal.
  stub.Funcs[0].BodyError = "cannot lower";
  EXPECT_FALSE(buildInlineTemplate(stub, stub.Funcs[0]).has_value());
}

TEST(InlineTest, SplicesOneLevelAndNeverIntoItself) {
  Tree tree;
  tree.Types = {{{ValType::I32}, {ValType::I32}}, {{ValType::I32, ValType::I32}, {ValType::I32}}};
  // The import takes function index 0, so the function at Funcs[k] is called by index k + 1.
  tree.Imports.push_back({"env", "ext", 0});
  // Functions are numbered in the order they are added; the calls in the bodies rely on that
  // order.
  auto fn = [&](std::string name, uint32_t type, std::vector<ValType> locals, std::vector<Instr> body) {
    Func f;
    f.Name = std::move(name);
    f.TypeIdx = type;
    f.Locals = std::move(locals);
    f.Body = std::move(body);
    tree.Funcs.push_back(std::move(f));
  };
  // 1 caller(x): add(x, twice(x)) with one local of its own.
  fn("caller", 0, {ValType::I64}, {G(0), G(0), Call(3), Call(2), O(Op::End)});
  // 2 add(a, b): direct.  3 twice(a): a parameter used twice, calls ext.
  fn("add", 1, {}, {G(0), G(1), O(Op::I32Add), O(Op::Return), O(Op::End)});
  // Parameter 0 is read twice and local 1 holds the result of ext, so a splice needs two new
  // locals in the caller.
  fn("twice", 0, {ValType::I32}, {G(0), Call(0), S(1), G(1), G(0), O(Op::I32Add), O(Op::End)});
  // 4 self(a): calls itself.
  fn("self", 0, {}, {G(0), Call(4), O(Op::End)});
  // The caller is not in the set; self is, and must still keep its own call.
  inlineCalls(tree, {"add", "twice", "self"});
  // twice's parameter and local follow caller's i64 local (indices 2, 3).
  EXPECT_EQ(Text(tree.Funcs[0].Body),
            Text({G(0), G(0), S(2), G(2), Call(0), S(3), G(3), G(2), O(Op::I32Add), O(Op::I32Add), O(Op::End)}));
  // The two i32 locals both belong to twice. Its argument is taken off the stack by the set of
  // local 2, while add works on the stack directly and needs no local.
  EXPECT_EQ(tree.Funcs[0].Locals, (std::vector<ValType>{ValType::I64, ValType::I32, ValType::I32}));
  EXPECT_EQ(Text(tree.Funcs[3].Body), Text({G(0), Call(4), O(Op::End)}));
  // Splicing copies a body and leaves the marked function as it was. The call to import 0 stays
  // too, since an import has no body to splice.
  EXPECT_EQ(Text(tree.Funcs[2].Body), Text({G(0), Call(0), S(1), G(1), G(0), O(Op::I32Add), O(Op::End)}));
}

TEST(ShakeTest, KeepsWhatExportsAndTheTableReach) {
  Tree tree;
  // Types 0 and 3 are equal on purpose, for the merging at the end of the test.
  tree.Types = {{{}, {}}, {{ValType::I32}, {}}, {{}, {ValType::I32}}, {{}, {}}};
  // Two imports take indices 0 and 1, so the functions added below start at 2.
  tree.Imports = {{"env", "unused", 1}, {"env", "used", 1}};
  auto fn = [&](std::string name, uint32_t type, std::vector<Instr> body) {
    Func f;
    f.Name = std::move(name);
    f.TypeIdx = type;
    f.Body = std::move(body);
    tree.Funcs.push_back(std::move(f));
  };
  fn("main", 0, {C(0), Call(1), C(0), withIdx(Op::CallIndirect, 3), O(Op::End)});  // 2
  // A call from a function that is itself unreached must not keep its target, so function 4 has to
  // go along with this one.
  fn("dead", 2, {Call(4), C(1), O(Op::End)});                                       // 3
  fn("onlyFromDead", 0, {O(Op::End)});                                              // 4
  fn("inTable", 3, {Call(6), O(Op::End)});                                          // 5
  fn("fromTable", 2, {C(2), O(Op::End)});                                           // 6
  tree.Exports = {{"main", ExportKind::Func, 2}, {"memory", ExportKind::Memory, 0}};
  // No direct call names function 5. The table is its one root, and through it function 6 is
  // reached as well.
  tree.FuncTable = {5};
  absl::flat_hash_map<std::string, uint32_t> index = {{"unused", 0}, {"used", 1},         {"main", 2},
                                                      {"dead", 3},   {"onlyFromDead", 4}, {"inTable", 5},
                                                      {"fromTable", 6}};
  // Indices 0, 3 and 4 go and the rest close up: 1 becomes 0, 2 becomes 1, 5 becomes 2 and 6
  // becomes 3. Calls, exports, the table and the name index must all follow the same mapping.
  treeShake(tree, &index);
  ASSERT_EQ(tree.Imports.size(), 1u);
  EXPECT_EQ(tree.Imports[0].Name, "used");
  std::vector<std::string> names;
  for (const Func& f : tree.Funcs) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "inTable", "fromTable"}));
  EXPECT_EQ(Text(tree.Funcs[0].Body), Text({C(0), Call(0), C(0), withIdx(Op::CallIndirect, 3), O(Op::End)}));
  EXPECT_EQ(Text(tree.Funcs[1].Body), Text({Call(3), O(Op::End)}));
  EXPECT_EQ(tree.Exports[0].Idx, 1u);
  EXPECT_EQ(tree.FuncTable, (std::vector<uint32_t>{2}));
  EXPECT_EQ(index, (absl::flat_hash_map<std::string, uint32_t>{
                       {"used", 0}, {"main", 1}, {"inTable", 2}, {"fromTable", 3}}));

  // Type 2 was used only by the removed function; 0 and 3 are one type.
  dedupeTypes(tree);
  // The kept fromTable still has type 2, so three distinct types remain and just type 3 folds into
  // type 0.
  EXPECT_EQ(tree.Types, (std::vector<FuncType>{{{}, {}}, {{ValType::I32}, {}}, {{}, {ValType::I32}}}));
  EXPECT_EQ(tree.Imports[0].TypeIdx, 1u);
  EXPECT_EQ(tree.Funcs[0].TypeIdx, 0u);
  // inTable had type 3 and now names its equal, type 0.
  EXPECT_EQ(tree.Funcs[1].TypeIdx, 0u);
  EXPECT_EQ(tree.Funcs[2].TypeIdx, 2u);
  // Body[3] is main's indirect call. It names a type from inside a body, so it has to be rewritten
  // just like the type indices of functions and imports.
  EXPECT_EQ(tree.Funcs[0].Body[3].Idx, 0u) << "call_indirect names the merged type";
}

// A check keeps the failures of the functions shaking keeps, in place; with
// nothing exported or in the table every function is kept.
TEST(ShakeTest, CheckForgetsOnlyTheFailuresOfUnreachedFunctions) {
  Tree tree;
  tree.Imports = {{"env", "used", 0}};
  auto fn = [&](std::string name, std::vector<Instr> body) {
    Func f;
    // Copied rather than moved, because the name is used again for the failure text.
    f.Name = name;
    f.Body = std::move(body);
    // Every function starts out failing, so the failures left after a pass show which functions it
    // counted as reached.
    f.BodyError = name + " fails";
    tree.Funcs.push_back(std::move(f));
  };
  fn("main", {Call(0), Call(3), O(Op::End)});  // 1
  fn("dead", {Call(3), O(Op::End)});           // 2
  fn("called", {O(Op::End)});                  // 3
  // Reads the tree anew at each call, so it can be asked after each of the two passes.
  auto failing = [&] {
    std::vector<std::string> names;
    for (const Func& f : tree.Funcs) {
      if (!f.BodyError.empty()) names.push_back(f.Name);
    }
    return names;
  };
  dropDeadFailures(tree);
  EXPECT_EQ(failing(), (std::vector<std::string>{"main", "dead", "called"}));
  // Now main is a root and reaches function 3. Nothing reaches function 2, so its failure alone is
  // cleared.
  tree.Exports = {{"main", ExportKind::Func, 1}};
  dropDeadFailures(tree);
  EXPECT_EQ(failing(), (std::vector<std::string>{"main", "called"}));
  // Unlike shaking, this removes no function and renumbers nothing: the dead one stays and main
  // still calls index 3.
  EXPECT_EQ(tree.Funcs.size(), 3u);
  EXPECT_EQ(Text(tree.Funcs[0].Body), Text({Call(0), Call(3), O(Op::End)}));
}

TEST(FinalizeTest, ExportsMemoryAndGlobalsOnce) {
  Builder b;
  Module m(b.pool);
  Func f;
  f.Name = "main";
  f.TypeIdx = m.tree.EnsureType({});
  f.Body = {O(Op::End)};
  m.tree.Funcs.push_back(f);
  m.tree.Exports = {{"main", ExportKind::Func, 0}};
  finalize(m);
  EXPECT_EQ(m.tree.Exports.size(), 1u) << "no memory, no memory exports";

  // The second run meets a memory export that is already there. It must add the two globals
  // without repeating that export or main's.
  m.tree.NeedsMemory = true;
  m.tree.Exports.push_back({"memory", ExportKind::Memory, 0});
  finalize(m);
  std::vector<std::string> names;
  for (const Export& e : m.tree.Exports) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "memory", "__heap_top", "__stack_pointer"}));
}

// The reference points into the tree's own list, so it holds as long as the tree lives and its
// functions are not moved.
const Func& Named(const Tree& tree, const std::string& name) {
  auto it = std::find_if(tree.Funcs.begin(), tree.Funcs.end(), [&](const Func& f) { return f.Name == name; });
  EXPECT_NE(it, tree.Funcs.end()) << name;
  return *it;
}

// Marked helpers spliced into a loop: main calls none of them, the spliced
// functions are shaken out, and the results are right. `fresh` reads its
// local before writing it, so it is called each time: spliced, its local
// would keep the last call's value (1, 2, 3 instead of 1, 1, 1).
TEST(InlineTest, MarkedFunctionsAreSplicedIntoALoop) {
  Builder b;
  Index i32 = b.Prim(PrimKind::I32);
  Index boolean = b.Prim(PrimKind::Bool);
  // Label 1 is the block around the loop and label 2 the loop itself, so the conditional branch
  // leaves and the last one starts the next round. The test comes after the increment, which gives
  // three rounds with i at 0, 1 and 2.
  auto* body = b.Block(3, {
      b.Set(1, b.Bin(K::Add, i32, b.Get(i32, 1),
                     b.Call(i32, "add", {b.Call(i32, "square", {b.Get(i32, 0)}), b.Call(i32, "fresh", {})}))),
      b.Set(0, b.Call(i32, "add", {b.Get(i32, 0), b.Int(i32, "1")})),
      b.BrIf(1, b.Bin(K::Ge, boolean, b.Get(i32, 0), b.Int(i32, "3"))),
      b.Br(2),
  });
  // The parameter count is 0, so both slots are locals, and they are set before the loop reads
  // them.
  b.Fn("main", {{"i", i32}, {"sum", i32}}, 0, i32,
       {b.Let(0, b.Int(i32, "0")), b.Let(1, b.Int(i32, "0")), b.Block(1, {b.Loop(2, body)}),
        b.Ret(b.Get(i32, 1))});
  b.Fn("add", {{"a", i32}, {"b", i32}}, 2, i32, {b.Ret(b.Bin(K::Add, i32, b.Get(i32, 0), b.Get(i32, 1)))});
  b.Fn("square", {{"a", i32}}, 1, i32, {b.Ret(b.Bin(K::Mul, i32, b.Get(i32, 0), b.Get(i32, 0)))});
  // Here too the slot is a local and not a parameter. It starts at 0 in each call, so each call
  // returns 1.
  b.Fn("fresh", {{"n", i32}}, 0, i32,
       {b.Set(0, b.Bin(K::Add, i32, b.Get(i32, 0), b.Int(i32, "1"))), b.Ret(b.Get(i32, 0))});
  Program p = b.Prog();
  // Marks fresh as well: that it stays a call is the inliner's refusal, not a missing mark.
  for (transform::lir::Function& task : p.Functions) task.Inline = task.Name != "main";
  // (0 + 1) + (1 + 1) + (4 + 1) = 8
  Check(p, {8, ""});
  Generated g = Generate(p);
  std::vector<std::string> calls;
  for (const Instr& i : Named(g.Module, "main").Body) {
    if (i.Op == Op::Call) calls.push_back(g.Module.FuncName(i.Idx));
  }
  // One call instruction is left in the loop body, though it runs three times.
  EXPECT_EQ(calls, std::vector<std::string>{"fresh"});
  for (const Func& f : g.Module.Funcs) EXPECT_NE(f.Name, "add") << "spliced everywhere, so shaken out";
}

// From source: a project whose manifest allows markers marks a helper
// inline, and the module's text has no call left.
TEST(InlineTest, MarkedHelperOfAProjectLeavesNoCall) {
  std::string source = R"(:<markInline()
fn scale(x: i32, k: i32) i32 {
    return x * k + 1
}

fn main() !u8 {
    mut total: i32 = 0
    mut i: i32 = 0
    for i < 4 {
        total = total + scale(i, 3)
        i = i + 1
    }
    return Ok(u8(total))
}
)";
  driver::CompileRequest request;
  // The program lives in memory, with the manifest that allows markers beside the entry file.
  request.FS = std::make_shared<support::MemFS>(std::map<std::string, std::string, std::less<>>{
      {"package.rynpac", "hasInlineMarkers: true\n"}, {"main.ryn", source}});
  request.EntryPath = "main.ryn";
  request.Emit = true;
  request.OS = "wasm";
  request.Arch = "wasm32";
  request.PackagesOverride = std::string(RYN_SOURCE_DIR) + "/packages";
  driver::CompileOutcome compiled = driver::CompileProgram(request);
  // The error is tested first, because the lines below read the compiled program.
  ASSERT_FALSE(compiled.Err) << compiled.Err.Text();
  ASSERT_TRUE(compiled.Compiled->Diags.empty()) << compiled.Compiled->Diags.front()->Message();
  // A reference into the outcome, which therefore has to live until the last compile below.
  transform::Context& ctx = *compiled.Compiled->Ctx;
  // Shows that the marker was read from the source, so that the missing call below can be put down
  // to inlining.
  ASSERT_TRUE(ctx.InlineNames.contains("scale"));
  CodegenResult text = CompileWAT(*ctx.Program);
  ASSERT_TRUE(text.ok()) << text.Err.Text();
  // The text form names the function called, so a call that was left over would be found by its
  // name.
  EXPECT_EQ(text.Output.find("call $scale"), std::string::npos) << text.Output;
  CodegenResult binary = Compile(*ctx.Program);
  ASSERT_TRUE(binary.ok()) << binary.Err.Text();
  // 1 + 4 + 7 + 10
  testing::CheckModule(binary.Output, text.Output, Compile(*ctx.Program).Output, {22, ""});
}

}  // namespace
}  // namespace ryn::generator::wasm
