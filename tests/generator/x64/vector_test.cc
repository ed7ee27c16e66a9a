// The vector loop that selection puts in front of a planned reduction: the
// bound evaluated once into registers the loop keeps, the entry and loop
// tests against bound - lanes (no wrap at the counter's ends), the loads
// through the stream register, and the sum of the lanes added to the
// accumulator after the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "generator/x64/isel.h"
#include "generator/x64/listing.h"
#include "generator/x64/oracle.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"
#include "transform/lir/passes/passes.h"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;

// fn f(p: *con T, n: T) T { loop { br_if not(i < n); acc = acc + p[i];
// i = i + 1; br loop }; return acc }, slots p=0, n=1, i=2, acc=3.
struct SumLoop {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;
  StringPool strs;
  intern::Index t, boolT = pool.Intern(intern::PrimitiveType{intern::PrimKind::Bool, ""});

  explicit SumLoop(intern::PrimKind kind) : t(pool.Intern(intern::PrimitiveType{kind, ""})) {
    intern::Index ptr = pool.Intern(intern::PointerType{t, true});
    fn.Name = "f";
    fn.Result = t;
    fn.Slots = {{"p", ptr}, {"n", t}, {"i", t}, {"acc", t}};
    fn.Params = {0, 1};
    auto* loop = arena.New<lir::Loop>();
    loop->Label = 1;
    auto* exit = arena.New<lir::BrIf>();
    exit->Label = 2;
    auto* lt = arena.New<lir::BinOp>({boolT, 0});
    lt->Op = lir::OpKind::Lt;
    lt->L = get(2);
    lt->R = get(1);
    auto* notLt = arena.New<lir::UnOp>({boolT, 0});
    notLt->Op = lir::OpKind::Not;
    notLt->Operand = lt;
    exit->Cond = notLt;
    auto* at = arena.New<lir::PtrAdd>({ptr, 0});
    at->Ptr = get(0);
    at->Delta = get(2);
    at->Elem = t;
    auto* load = arena.New<lir::Load>({t, 0});
    load->Ptr = at;
    auto* update = arena.New<lir::Set>();
    update->Slot = 3;
    update->Value = add(get(3), load);
    auto* one = arena.New<lir::Const>({t, 0});
    one->Value = pool.Intern(intern::IntValue{t, "1"});
    auto* step = arena.New<lir::Set>();
    step->Slot = 2;
    step->Value = add(get(2), one);
    auto* back = arena.New<lir::Br>();
    back->Label = 1;
    auto* body = arena.New<lir::Block>();
    body->Stmts = {exit, update, step, back};
    loop->Body = body;
    auto* outer = arena.New<lir::Block>();
    outer->Label = 2;
    outer->Stmts = {loop};
    auto* ret = arena.New<lir::Return>();
    ret->Value = get(3);
    fn.Body = arena.New<lir::Block>();
    fn.Body->Stmts = {outer, ret};
  }
  lir::Node* get(lir::SlotID s) {
    auto* g = arena.New<lir::Get>({fn.Slots[static_cast<size_t>(s)].Type, 0});
    g->Slot = s;
    return g;
  }
  lir::Node* add(lir::Node* l, lir::Node* r) {
    auto* b = arena.New<lir::BinOp>({t, 0});
    b->Op = lir::OpKind::Add;
    b->L = l;
    b->R = r;
    return b;
  }
  std::vector<std::string> select(bool simd, bool regplace = false, bool prefetch = false) {
    SelectOptions options;
    options.Simd = simd;
    options.RegPlace = regplace;
    options.Prefetch = prefetch;
    auto got = SelectFn(pool, fn, strs, options);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    if (got) {
      for (const MachInst& m : *got) out.push_back(FormatMach(m));
    }
    return out;
  }
};

// Whether `want` occurs in `text` in order, other lines between allowed.
bool InOrder(const std::vector<std::string>& text, const std::vector<std::string>& want) {
  auto at = text.begin();
  for (const std::string& w : want) {
    at = std::find(at, text.end(), w);
    if (at == text.end()) return false;
    ++at;
  }
  return true;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(VectorLoop, FourLanesOfI32) {
  SumLoop f(intern::PrimKind::I32);
  std::vector<std::string> text = f.select(true);
  EXPECT_TRUE(InOrder(text, {"mov r8, rax", "sub rax, 4", "mov r9, rax", "cmp rax, r9", "mov r10, rax",
                             "pxor xmm0, xmm0", "cmp rax, r9", "movdqu xmm3, [r10]", "paddd xmm0, xmm3",
                             "add r10, 16", "add rax, 4", "pshufd xmm3, xmm0, 78", "paddd xmm0, xmm3",
                             "pshufd xmm3, xmm0, 177", "paddd xmm0, xmm3", "movq rax, xmm0", "add ecx, eax"}))
      << Join(text);
  // The bound is evaluated once: the loop itself reads only registers.
  auto top = std::find(text.begin(), text.end(), "movdqu xmm3, [r10]");
  auto exit = std::find_if(top, text.end(), [](const std::string& l) { return l.starts_with("jmp "); });
  ASSERT_NE(exit, text.end());
  EXPECT_TRUE(std::none_of(top, exit, [](const std::string& l) { return l.find("rbp") != std::string::npos; }))
      << Join(text);
  // Without the pass nothing of it shows.
  std::vector<std::string> plain = f.select(false);
  EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), [](const std::string& l) { return l.find("xmm") != std::string::npos; }));
}

TEST(VectorLoop, TwoLanesOfI64) {
  SumLoop f(intern::PrimKind::I64);
  std::vector<std::string> text = f.select(true);
  EXPECT_TRUE(InOrder(text, {"sub rax, 2", "mov r9, rax", "movdqu xmm3, [r10]", "paddq xmm0, xmm3", "add rax, 2",
                             "pshufd xmm3, xmm0, 78", "paddq xmm0, xmm3", "movq rax, xmm0", "add rcx, rax"}))
      << Join(text);
  EXPECT_EQ(std::count(text.begin(), text.end(), "pshufd xmm3, xmm0, 177"), 0);
}

// Release unrolls counted loops before selection; one the vector code would
// take keeps its shape when "simd" is on, and is unrolled when it is off.
TEST(VectorLoop, UnrollingLeavesVectorLoops) {
  Oracle oracle;
  for (bool simd : {true, false}) {
    SumLoop f(intern::PrimKind::I32);
    transform::lir::passes::Env env{f.pool, f.arena, 8, &oracle, simd};
    transform::lir::passes::UnrollLoops(env, f.fn);
    auto* loop = static_cast<lir::Loop*>(static_cast<lir::Block*>(f.fn.Body->Stmts[0])->Stmts[0]);
    size_t stmts = static_cast<lir::Block*>(loop->Body)->Stmts.size();
    std::vector<std::string> text = f.select(true);
    bool vector = std::any_of(text.begin(), text.end(), [](const std::string& l) { return l.starts_with("paddd"); });
    EXPECT_EQ(stmts, simd ? 4u : 13u) << "simd " << simd;
    EXPECT_EQ(vector, simd) << Join(text);
  }
}

// With register placement the vector loop reads and writes the induction
// and the accumulator in their registers, and no slot lives in r8 or r9,
// where the loop keeps its bound (the function calls nothing, so they
// would be the first registers handed out).
TEST(VectorLoop, SlotsInRegistersKeepOffTheBoundsRegisters) {
  for (intern::PrimKind kind : {intern::PrimKind::I32, intern::PrimKind::I64}) {
    SumLoop f(kind);
    std::vector<std::string> text = f.select(true, true);
    // The sum goes into the accumulator's register, not its stack bytes.
    auto sum = std::find_if(text.begin(), text.end(), [](const std::string& l) { return l == "add ecx, eax" || l == "add rcx, rax"; });
    ASSERT_LT(sum + 1, text.end()) << Join(text);
    EXPECT_EQ((sum + 1)->find("[rbp-"), std::string::npos) << Join(text);
    size_t writes = std::count_if(text.begin(), text.end(), [](const std::string& l) {
      size_t sp = l.find(' ');
      return sp != std::string::npos && (l.compare(sp + 1, 4, "r8, ") == 0 || l.compare(sp + 1, 4, "r9, ") == 0 ||
                                          l.compare(sp + 1, 5, "r8d, ") == 0 || l.compare(sp + 1, 5, "r9d, ") == 0);
    });
    EXPECT_EQ(writes, 2u) << Join(text);
    EXPECT_TRUE(InOrder(text, {"mov r8, rax", "mov r9, rax", "pxor xmm0, xmm0", "movq rax, xmm0"})) << Join(text);
  }
}

// The prefetch before a loop's head stands after the vector loop and names
// stack homes the loop reads; slots in registers need none.
TEST(VectorLoop, PreheaderPrefetchFollowsTheVectorLoop) {
  SumLoop f(intern::PrimKind::I64);
  std::vector<std::string> text = f.select(true, false, true);
  auto pre = std::find_if(text.begin(), text.end(), [](const std::string& l) { return l.starts_with("prefetcht0 [rbp-"); });
  ASSERT_NE(pre, text.end()) << Join(text);
  EXPECT_EQ(std::count_if(text.begin(), text.end(), [](const std::string& l) { return l.starts_with("prefetcht0"); }), 1)
      << Join(text);
  auto vec = std::find(text.begin(), text.end(), "add rcx, rax");
  EXPECT_LT(vec, pre) << Join(text);
  std::string home = pre->substr(pre->find('['));
  EXPECT_TRUE(std::any_of(pre + 1, text.end(), [&](const std::string& l) { return l.find(home) != std::string::npos; }))
      << Join(text);
  text = f.select(true, true, true);
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](const std::string& l) { return l.starts_with("prefetcht0"); }))
      << Join(text);
}

// A loop whose slots spread over three cache lines gets prefetches of two.
TEST(VectorLoop, PreheaderPrefetchTakesTwoLines) {
  SumLoop f(intern::PrimKind::I64);
  auto* loop = static_cast<lir::Loop*>(static_cast<lir::Block*>(f.fn.Body->Stmts[0])->Stmts[0]);
  auto* body = static_cast<lir::Block*>(loop->Body);
  for (lir::SlotID s = 4; s < 24; s++) {
    f.fn.Slots.push_back({"x", f.t});
    auto* set = f.arena.New<lir::Set>();
    set->Slot = s;
    set->Value = f.get(2);
    body->Stmts.insert(body->Stmts.end() - 1, set);
  }
  std::vector<std::string> text = f.select(false, false, true);
  std::vector<int> lines;
  for (const std::string& l : text) {
    if (l.starts_with("prefetcht0 [rbp-")) lines.push_back(std::stoi(l.substr(16)) / 64);
  }
  ASSERT_EQ(lines.size(), 2u) << Join(text);
  EXPECT_NE(lines[0], lines[1]);
}

}  // namespace
}  // namespace ryn::generator::x64
