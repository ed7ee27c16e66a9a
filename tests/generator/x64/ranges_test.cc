// The arithmetic release selection leaves unextended: a slot stepped right
// before a counted step of another counter is bounded by how far that
// counter climbs, and only then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generator/x64/ranges.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;
using lir::Node;
using lir::OpKind;
using lir::SlotID;

// One function over i32 slots k (0), u (1) and s (2):
//   let u = 0; let k = 0
//   Block#2 { Loop#1 { Block#0 { BrIf (k >= 8) #2; s = u; <steps>; Br #1 } } }
struct Stepped {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;
  intern::Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
  intern::Index boolean = pool.Intern(intern::PrimitiveType{intern::PrimKind::Bool, ""});

  Node* lit(int64_t v) {
    auto* c = arena.New<lir::Const>({i32, 0});
    c->Value = pool.Intern(intern::IntValue{i32, std::to_string(v)});
    return c;
  }
  Node* get(SlotID s) {
    auto* g = arena.New<lir::Get>({i32, 0});
    g->Slot = s;
    return g;
  }
  lir::BinOp* bin(OpKind op, intern::Index t, Node* l, Node* r) {
    auto* b = arena.New<lir::BinOp>({t, 0});
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  Node* set(SlotID s, Node* v) {
    auto* n = arena.New<lir::Set>();
    n->Slot = s;
    n->Value = v;
    return n;
  }
  Node* let(SlotID s, int64_t v) {
    auto* n = arena.New<lir::Let>();
    n->Slot = s;
    n->Init = lit(v);
    return n;
  }
  // `slot = slot + by`, and its sum.
  lir::BinOp* step(SlotID slot, int64_t by, std::vector<Node*>& into) {
    auto* sum = bin(OpKind::Add, i32, get(slot), lit(by));
    into.push_back(set(slot, sum));
    return sum;
  }
  // Block#2 { Loop#1 { Block#0 { BrIf (counter >= 8) #2; stmts...; Br #1 } } }
  Node* counted(SlotID counter, std::vector<Node*> stmts) {
    auto* test = arena.New<lir::BrIf>();
    test->Label = 2;
    test->Cond = bin(OpKind::Ge, boolean, get(counter), lit(8));
    auto* body = arena.New<lir::Block>();
    body->Stmts = {test};
    body->Stmts.insert(body->Stmts.end(), stmts.begin(), stmts.end());
    auto* back = arena.New<lir::Br>();
    back->Label = 1;
    body->Stmts.push_back(back);
    auto* loop = arena.New<lir::Loop>();
    loop->Label = 1;
    loop->Body = body;
    auto* exit = arena.New<lir::Block>();
    exit->Label = 2;
    exit->Stmts = {loop};
    return exit;
  }
  bool exact(const std::vector<Node*>& steps, const Node* sum) {
    std::vector<Node*> stmts = {set(2, get(1))};
    stmts.insert(stmts.end(), steps.begin(), steps.end());
    fn.Slots.assign(3, lir::SlotInfo{"", i32});
    fn.Body = arena.New<lir::Block>();
    fn.Body->Stmts = {let(1, 0), let(0, 0), counted(0, stmts)};
    return ExactArithmetic(pool, fn).contains(sum);
  }
};

TEST(RangesTest, AStepRightBeforeACountedStepIsBoundedByTheCounter) {
  {
    Stepped f;
    std::vector<Node*> steps;
    const Node* u = f.step(1, 32, steps);
    const Node* k = f.step(0, 1, steps);
    EXPECT_TRUE(f.exact(steps, u));
    EXPECT_TRUE(f.exact(steps, k));
  }
  {
    // Two repetitions, the second without its test, as an unrolled loop.
    Stepped f;
    std::vector<Node*> steps;
    f.step(1, 32, steps);
    f.step(0, 1, steps);
    const Node* u = f.step(1, 32, steps);
    const Node* k = f.step(0, 1, steps);
    EXPECT_TRUE(f.exact(steps, u));
    EXPECT_TRUE(f.exact(steps, k));
  }
  {
    // Nine steps of 2^28 leave i32.
    Stepped f;
    std::vector<Node*> steps;
    const Node* u = f.step(1, int64_t{1} << 28, steps);
    f.step(0, 1, steps);
    EXPECT_FALSE(f.exact(steps, u));
  }
  {
    // After the counter's step, not right before it.
    Stepped f;
    std::vector<Node*> steps;
    f.step(0, 1, steps);
    const Node* u = f.step(1, 32, steps);
    EXPECT_FALSE(f.exact(steps, u));
  }
  {
    // The counter also set back inside the loop: it may climb again.
    Stepped f;
    std::vector<Node*> steps;
    const Node* u = f.step(1, 32, steps);
    f.step(0, 1, steps);
    steps.push_back(f.set(0, f.lit(0)));
    EXPECT_FALSE(f.exact(steps, u));
  }
}

// One function over slots s (0, the candidate), k (1, the counter) and x
// (2), with `extra` appended to the loop's body and `after` read after it:
//   Block#2 { Loop#1 { Block#0 { BrIf (k >= 8) #2; s = s + x * x; extra...; k = k + 1; Br #1 } } }
struct Accumulated : Stepped {
  WrappingAccumulators find(intern::Index sType, std::vector<Node*> extra, Node* after = nullptr,
                            std::vector<int> registers = {3, 4, 5}, std::vector<SlotID> params = {}) {
    read = typed(sType, 0);
    auto* x = typed(sType, 2);
    square = bin(OpKind::Mul, sType, x, typed(sType, 2));
    sum = bin(OpKind::Add, sType, read, square);
    std::vector<Node*> stmts = {set(0, sum)};
    stmts.insert(stmts.end(), extra.begin(), extra.end());
    stmts.push_back(set(1, bin(OpKind::Add, i32, get(1), lit(1))));
    fn.Slots = {{"s", sType}, {"k", i32}, {"x", sType}};
    fn.Params = params;
    fn.Body = arena.New<lir::Block>();
    fn.Body->Stmts = {let(0, 0), let(1, 0), counted(1, stmts)};
    if (after != nullptr) fn.Body->Stmts.push_back(after);
    return FindWrappingAccumulators(pool, fn, registers);
  }
  Node* typed(intern::Index t, SlotID s) {
    auto* g = arena.New<lir::Get>({t, 0});
    g->Slot = s;
    return g;
  }
  bool accumulates(const WrappingAccumulators& w) const { return !w.Slots.empty() && w.Slots[0]; }
  Node* read = nullptr;
  Node* square = nullptr;
  Node* sum = nullptr;
};

// A narrow slot that a loop steps by a wrapping operation of itself, read
// in that loop only by such operations, keeps only its low bits right; its
// read in the step is taken as it is and the step's sum is extended again.
// Any other read inside the loop, a wide type, a parameter or a stack home
// keeps it extended everywhere.
TEST(RangesTest, WrappingAccumulatorsAreReadOnlyByWrappingOperations) {
  {
    Accumulated f;
    auto w = f.find(f.i32, {});
    EXPECT_TRUE(f.accumulates(w));
    EXPECT_TRUE(w.RawReads.contains(f.read));
    EXPECT_TRUE(w.RawOperations.contains(f.sum));
    EXPECT_FALSE(w.Slots[1]);  // the counter is compared
  }
  struct Case {
    const char* what;
    bool accumulates;
  };
  for (const Case& c : {Case{"plain", true}, Case{"compared in the loop", false}, Case{"compared after", true},
                        Case{"xor into another slot", true}, Case{"i64", false}, Case{"parameter", false},
                        Case{"stack home", false}, Case{"u8", true}}) {
    Accumulated f;
    std::string what = c.what;
    intern::Index t = f.i32;
    std::vector<Node*> extra;
    Node* after = nullptr;
    std::vector<int> registers = {3, 4, 5};
    std::vector<SlotID> params;
    Node* other = nullptr;
    if (what == "compared in the loop") {
      other = f.get(0);
      extra.push_back(f.set(1, f.bin(OpKind::Lt, f.boolean, other, f.lit(0))));
    } else if (what == "compared after") {
      other = f.get(0);
      after = f.set(1, f.bin(OpKind::Lt, f.boolean, other, f.lit(0)));
    } else if (what == "xor into another slot") {
      other = f.get(0);
      extra.push_back(f.set(2, f.bin(OpKind::Xor, f.i32, f.get(2), other)));
    } else if (what == "i64") {
      t = f.pool.Intern(intern::PrimitiveType{intern::PrimKind::I64, ""});
    } else if (what == "u8") {
      t = f.pool.Intern(intern::PrimitiveType{intern::PrimKind::U8, ""});
    } else if (what == "parameter") {
      params = {0};
    } else if (what == "stack home") {
      registers = {-1, 4, 5};
    }
    auto w = f.find(t, extra, after, registers, params);
    EXPECT_EQ(f.accumulates(w), c.accumulates) << what;
    EXPECT_EQ(w.RawReads.contains(f.read), c.accumulates) << what;
    EXPECT_EQ(w.RawOperations.contains(f.sum), c.accumulates) << what;
    // x stepped by `x = x ^ s` is an accumulator of its own, read as it is
    // in x * x.
    EXPECT_EQ(w.RawOperations.contains(f.square), what == "xor into another slot") << what;
    // Only an operand of a wrapping operation of the slot's type is read
    // as it is.
    if (other != nullptr) {
      EXPECT_EQ(w.RawReads.contains(other), what == "xor into another slot") << what;
    }
  }
}

}  // namespace
}  // namespace ryn::generator::x64
