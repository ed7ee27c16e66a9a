// The LIR inliner and devirtualisation on functions built by hand: what is
// spliced and what stays a call, the shape of a splice (slots, labels, the
// result and discard slots), and the value each program computes before and
// after, through a small evaluator of the scalar subset of LIR.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "transform/context.h"
#include "transform/lir/lir.h"
#include "transform/lower/inline.h"

namespace ryn::transform::lower {
namespace {

using intern::Index;
using intern::PrimKind;
using lir::Node;

// Builds functions into one context's LIR map.
struct Program {
  // Members are initialised in declaration order: pool refers into *ctx, and the type indices
  // below are interned through pool. Moving ctx or pool further down would use them before they
  // exist.
  std::unique_ptr<Context> ctx = NewContext(nullptr, nullptr);
  // A deque, because the LIR map keeps the address of each function and tests hold references to
  // them. Adding to the end of a deque leaves these valid; a vector could move its elements.
  std::deque<lir::Fn> fns;
  intern::Pool& pool = ctx->Pool;
  Index i32 = prim(PrimKind::I32), i64 = prim(PrimKind::I64);
  // The empty tuple. The helpers use it as the type of nodes that are statements.
  Index unit = pool.Intern(intern::TupleType{pool.SeqIntern({})});
  // Two aggregates that differ in length alone, used to check that aggregate results and
  // mismatched aggregate arguments keep a call from being spliced.
  Index pair = pool.Intern(intern::ArrayType{2, i32, nullptr});
  Index triple = pool.Intern(intern::ArrayType{3, i32, nullptr});

  // No lowering runs here, so the optional map has to be created by hand before fn() can register
  // anything in it.
  Program() { ctx->LIR.emplace(); }

  Index prim(PrimKind k) { return pool.Intern(intern::PrimitiveType{k, ""}); }
  template <class T>
  T* make(Index ty = 0, lir::NodeID src = 0) {
    return ctx->LIRNodes->New<T>({ty, src});
  }
  // A type of 0 stands for "not given" and becomes i32, as in the other helpers. The value is kept
  // as decimal text, so -1 is stored as "-1".
  lir::Const* num(int64_t n, Index ty = 0) {
    if (ty == 0) ty = i32;
    auto* c = make<lir::Const>(ty);
    c->Value = pool.Intern(intern::IntValue{ty, std::to_string(n)});
    return c;
  }
  lir::Get* get(lir::SlotID s, Index ty = 0) {
    auto* g = make<lir::Get>(ty == 0 ? i32 : ty);
    g->Slot = s;
    return g;
  }
  // Comparisons get i32 as well unless a type is passed; the evaluator looks at values and not at
  // node types.
  Node* bin(lir::OpKind op, Node* l, Node* r, Index ty = 0) {
    auto* b = make<lir::BinOp>(ty == 0 ? i32 : ty);
    b->Op = op;
    b->L = l;
    b->R = r;
    return b;
  }
  Node* ret(Node* v = nullptr) {
    auto* r = make<lir::Return>(unit);
    r->Value = v;
    return r;
  }
  // Label 0 means that the block has no label and that no branch can name it. The label checks and
  // the evaluator both treat 0 this way.
  lir::Block* block(std::vector<Node*> stmts, lir::LabelID label = 0, Index ty = 0) {
    auto* b = make<lir::Block>(ty == 0 ? unit : ty);
    b->Label = label;
    b->Stmts = std::move(stmts);
    return b;
  }
  Node* let(lir::SlotID s, Node* init) {
    auto* l = make<lir::Let>(unit);
    l->Slot = s;
    l->Init = init;
    return l;
  }
  Node* set(lir::SlotID s, Node* v) {
    auto* l = make<lir::Set>(unit);
    l->Slot = s;
    l->Value = v;
    return l;
  }
  Node* brIf(Node* cond, lir::LabelID label) {
    auto* b = make<lir::BrIf>(unit);
    b->Cond = cond;
    b->Label = label;
    return b;
  }
  // The source id 77 is a marker: after a splice the tests look for it on the node that replaces
  // the call.
  lir::Call* call(const std::string& target, std::vector<Node*> args, Index ty = 0, bool discarded = false) {
    auto* c = make<lir::Call>(ty == 0 ? i32 : ty, 77);
    c->Target = target;
    c->Args = std::move(args);
    c->Discarded = discarded;
    return c;
  }
  // A function whose slots are `slots` (the first `params` of them its
  // parameters, in order).
  lir::Fn& fn(const std::string& name, std::vector<Index> slots, size_t params, Index result,
              std::vector<Node*> body) {
    lir::Fn& f = fns.emplace_back();
    f.Name = name;
    // Slot i is named "s" followed by i. With two slots and params = 1, slot 0 is the parameter
    // and slot 1 a local. Argument positions therefore equal slot ids in all functions built here.
    for (size_t i = 0; i < slots.size(); i++) {
      f.Slots.push_back({"s" + std::to_string(i), slots[i]});
      if (i < params) f.Params.push_back(static_cast<lir::SlotID>(i));
    }
    f.Result = result;
    // The statements are wrapped in a block without label, so tests reach the first one through
    // Body->Stmts[0].
    f.Body = block(std::move(body));
    (*ctx->LIR)[name] = &f;
    return f;
  }
  lir::Fn& at(const std::string& name) { return *ctx->LIR->at(name); }
  // The budget also decides whether indirect calls are resolved: with the default they stay, with
  // kDevirtBudget they may become direct calls.
  void inlineAll(int budget = lir::passes::kInlineBudget) { ApplyInlining(*ctx, nullptr, budget); }
};

// The value main returns, computing integers and following branches and
// direct calls; nullopt when it panics.
struct Eval {
  // Functions are looked up when they are called, so evaluating the same program before and after
  // a pass compares the old bodies with the new ones.
  Program& p;
  struct Frame {
    // One integer per slot, whatever the slot's type, all starting at 0.
    std::vector<int64_t> slots;
  };
  // The outcome of a node: a value, or one way of leaving it. At most one of br, returned and
  // panicked is set, and each enclosing node passes it outward until something handles it.
  struct Flow {
    int64_t value = 0;
    lir::LabelID br = 0;  // leaving the block of this label
    bool returned = false;
    bool panicked = false;
  };

  Flow run(const lir::Fn& fn, const std::vector<int64_t>& args) {
    Frame f{std::vector<int64_t>(fn.Slots.size())};
    // Parameters without an argument keep 0, and surplus arguments are ignored.
    for (size_t i = 0; i < fn.Params.size() && i < args.size(); i++) f.slots[fn.Params[i]] = args[i];
    Flow out = eval(f, fn.Body);
    // A return ends the callee and must not end the caller too, so the mark is cleared here.
    // panicked is kept, which carries a panic through all callers up to main().
    out.returned = false;
    return out;
  }
  Flow eval(Frame& f, Node* n) {
    Flow out;
    // An absent node counts as 0 with normal flow. This covers an If without Else, a Let without
    // initialiser and a return without value.
    if (n == nullptr) return out;
    // Evaluates an operand into v. When control leaves inside the operand, its flow is copied to
    // `out` and the result is false, so the caller can stop at once and return `out`. Spliced
    // bodies need this, since they put whole blocks with branches in operand position.
    auto sub = [&](Node* c, int64_t& v) {
      Flow r = eval(f, c);
      v = r.value;
      if (r.br || r.returned || r.panicked) out = r;
      return !(r.br || r.returned || r.panicked);
    };
    switch (n->Kind) {
      case lir::NodeKind::Block: {
        for (Node* s : n->As<lir::Block>()->Stmts) {
          Flow r = eval(f, s);
          // A branch to this block's label ends the block and execution goes on after it. The test
          // against 0 is essential: normal flow has br 0 and so does a block without label, and
          // without the test such a block would stop after its first statement.
          if (r.br == n->As<lir::Block>()->Label && r.br != 0) return Flow{};
          if (r.br || r.returned || r.panicked) return r;
          // The value of a block is that of its last statement. A spliced call depends on this,
          // because its block ends with a read of the result slot.
          out.value = r.value;
        }
        return out;
      }
      case lir::NodeKind::BrIf: {
        int64_t c = 0;
        // A condition of 0 falls through. Any other value sets br, and the blocks in between hand
        // it outward to the one with that label.
        if (sub(n->As<lir::BrIf>()->Cond, c) && c != 0) out.br = n->As<lir::BrIf>()->Label;
        return out;
      }
      case lir::NodeKind::If: {
        auto* i = n->As<lir::If>();
        int64_t c = 0;
        if (!sub(i->Cond, c)) return out;
        return eval(f, c != 0 ? i->Then : i->Else);
      }
      case lir::NodeKind::Br:
        out.br = n->As<lir::Br>()->Label;
        return out;
      case lir::NodeKind::Return: {
        int64_t v = 0;
        // A return without value goes through here too: the null operand yields 0, and the
        // function returns 0.
        if (sub(n->As<lir::Return>()->Value, v)) out = Flow{v, 0, true, false};
        return out;
      }
      case lir::NodeKind::Panic:
        out.panicked = true;
        return out;
      case lir::NodeKind::Let:
      case lir::NodeKind::Set: {
        // Let and Set share this case, and exactly one of the two pointers is non-null. The
        // checked at() throws for a slot the function does not have, which would expose a splice
        // that failed to renumber slots.
        auto* l = n->As<lir::Let>();
        auto* s = n->As<lir::Set>();
        int64_t v = 0;
        if (sub(l ? l->Init : s->Value, v)) f.slots.at(l ? l->Slot : s->Slot) = v;
        return out;
      }
      case lir::NodeKind::Get:
        out.value = f.slots.at(n->As<lir::Get>()->Slot);
        return out;
      case lir::NodeKind::Const:
        out.value = std::stoll(p.pool.GetIf<intern::IntValue>(n->As<lir::Const>()->Value)->Lit);
        return out;
      case lir::NodeKind::Cast:
        // The value passes through without being narrowed, which is enough for the small numbers
        // used here.
        sub(n->As<lir::Cast>()->Operand, out.value);
        return out;
      case lir::NodeKind::BinOp: {
        auto* b = n->As<lir::BinOp>();
        int64_t l = 0, r = 0;
        // Operands run left to right, and the right one is skipped when control has left in the
        // left one.
        if (!sub(b->L, l) || !sub(b->R, r)) return out;
        switch (b->Op) {
          case lir::OpKind::Add: out.value = l + r; break;
          case lir::OpKind::Sub: out.value = l - r; break;
          case lir::OpKind::Mul: out.value = l * r; break;
          case lir::OpKind::Lt: out.value = l < r; break;
          // An operator without a rule fails the test, so a result of 0 cannot pass for a computed
          // one.
          default: ADD_FAILURE() << "operator " << lir::String(b->Op);
        }
        return out;
      }
      case lir::NodeKind::Call: {
        auto* c = n->As<lir::Call>();
        std::vector<int64_t> args;
        // Arguments are evaluated in the caller's frame, left to right, before run() sets up a new
        // frame for the callee. If control leaves in an argument, the call does not happen.
        for (Node* a : c->Args) {
          int64_t v = 0;
          if (!sub(a, v)) return out;
          args.push_back(v);
        }
        Flow r = run(p.at(c->Target), args);
        return r;
      }
      default:
        // Loops, loads and indirect calls end up here. Tests that use those nodes check shapes and
        // do not evaluate.
        ADD_FAILURE() << "cannot evaluate " << lir::KindName(n->Kind);
        return out;
    }
  }
  std::optional<int64_t> main() {
    Flow r = run(p.at("main"), {});
    if (r.panicked) return std::nullopt;
    return r.value;
  }
};

int CountKind(const lir::Fn& fn, lir::NodeKind kind) {
  int n = 0;
  lir::Walk(fn.Body, [&](Node* x) { n += x->Kind == kind; });
  return n;
}

// Every Block and Loop label of a function is unique, and every branch
// names an enclosing one.
void ExpectSoundLabels(const lir::Fn& fn) {
  // An empty list from Verify means no complaints. The count below checks separately that no label
  // occurs twice, and leaves out blocks labelled 0, of which there may be many.
  EXPECT_EQ(lir::Verify(fn), std::vector<std::string>{}) << lir::PrintFn(fn);
  std::map<lir::LabelID, int> seen;
  lir::Walk(fn.Body, [&](Node* n) {
    if (auto* b = n->As<lir::Block>(); b && b->Label != 0) seen[b->Label]++;
    if (auto* l = n->As<lir::Loop>()) seen[l->Label]++;
  });
  for (const auto& [label, count] : seen) EXPECT_EQ(count, 1) << "label " << label << "\n" << lir::PrintFn(fn);
}

// Callees over one i32 parameter, each called once by main as
// `return callee(20) + 1` (or as a statement), and what main returns.
TEST(Inliner, SplicesSmallLeafCallees) {
  struct Case {
    std::string name;
    std::function<void(Program&)> callee;  // defines "f"
    // When set, main calls f as a statement and returns 1, so `want` is 1 whatever f computes.
    bool discarded;
    int64_t want;
    int resultSlots;  // slots added besides the callee's own: result or discard
  };
  using K = lir::OpKind;
  // The argument is 20 in each case. For "one return", f gives 21 and main adds 1, hence 22.
  const std::vector<Case> cases = {
      {"one return", [](Program& p) { p.fn("f", {p.i32}, 1, p.i32, {p.ret(p.bin(K::Add, p.get(0), p.num(1)))}); },
       false, 22, 1},
      {"two returns, each leaves the exit block",
       [](Program& p) {
         // if x < 10 { return 1 } return x * 2
         auto* early = p.block({p.ret(p.num(1))});
         // 20 is not below 10, so the early return is not taken: 20 * 2 + 1 = 41. It still has to
         // become a branch, because left as a Return it would end main.
         auto* test = p.make<lir::If>(p.unit);
         test->Cond = p.bin(K::Lt, p.get(0), p.num(10));
         test->Then = early;
         p.fn("f", {p.i32}, 1, p.i32, {test, p.ret(p.bin(K::Mul, p.get(0), p.num(2)))});
       },
       false, 41, 1},
      {"labels of its own",
       [](Program& p) {
         // block 1 { block 2 { br_if x<30 1 } } ; return x
         auto* inner = p.block({p.brIf(p.bin(K::Lt, p.get(0), p.num(30)), 1)}, 2);
         // 20 is below 30, so the branch leaves both blocks and the code after them gives 20 + 5;
         // main adds 1 for 26.
         p.fn("f", {p.i32}, 1, p.i32, {p.block({inner}, 1), p.ret(p.bin(K::Add, p.get(0), p.num(5)))});
       },
       false, 26, 1},
      {"a statement call evaluates into a discard slot",
       [](Program& p) { p.fn("f", {p.i32}, 1, p.i32, {p.ret(p.bin(K::Add, p.get(0), p.num(1)))}); }, true, 1, 1},
      {"no value return: no slot",
       [](Program& p) { p.fn("f", {p.i32, p.i32}, 1, p.unit, {p.let(1, p.get(0)), p.ret()}); }, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    c.callee(p);
    // main's own labels collide with the callee's before renumbering.
    lir::Call* call = p.call("f", {p.num(20)}, c.discarded ? p.unit : p.i32, c.discarded);
    // main's block is labelled 1 or 2, numbers that the callee with labels also uses, so a splice
    // that copied labels unchanged would produce duplicates.
    Node* use = c.discarded ? static_cast<Node*>(p.block({call, p.ret(p.num(1))}, 1))
                            : static_cast<Node*>(p.block({p.ret(p.bin(K::Add, call, p.num(1)))}, 2));
    p.fn("main", {}, 0, p.i32, {use});
    // The value before the pass is taken now, because inlineAll rewrites main. Checking it against
    // `want` as well tells a wrong test program from a wrong splice.
    std::optional<int64_t> before = Eval{p}.main();
    size_t calleeSlots = p.at("f").Slots.size();
    p.inlineAll();
    const lir::Fn& main = p.at("main");
    EXPECT_EQ(CountKind(main, lir::NodeKind::Call), 0) << lir::PrintFn(main);
    EXPECT_EQ(CountKind(main, lir::NodeKind::Return), 1) << "the callee's returns became branches";
    // main starts without slots, so what it has now came from the splice. "one return" gives 1 + 1
    // = 2; the callee without value has 2 of its own and needs no result slot, so it stays at 2.
    EXPECT_EQ(main.Slots.size(), calleeSlots + c.resultSlots);
    ExpectSoundLabels(main);
    EXPECT_EQ(before, c.want);
    EXPECT_EQ(Eval{p}.main(), c.want) << lir::PrintFn(main);
    if (!c.discarded && c.resultSlots == 1) {
      // The value is read from the result slot after the exit block.
      auto* sum = main.Body->Stmts[0]->As<lir::Block>()->Stmts[0]->As<lir::Return>()->Value->As<lir::BinOp>();
      // The block stands where the call stood, as the left operand of main's addition, and so it
      // has to carry the call's type.
      auto* spliced = sum->L->As<lir::Block>();
      ASSERT_NE(spliced, nullptr);
      EXPECT_EQ(spliced->Type(), p.i32);
      EXPECT_EQ(spliced->Label, 0);
      ASSERT_NE(spliced->Stmts.back()->As<lir::Get>(), nullptr);
      // The callee's slots were appended first, as 0 up to calleeSlots - 1, and the result slot
      // follows them. For a callee with one slot that is slot 1.
      EXPECT_EQ(spliced->Stmts.back()->As<lir::Get>()->Slot, static_cast<lir::SlotID>(calleeSlots));
      // The read that yields the value carries the call's source id, so it still points to the
      // place of the call.
      EXPECT_EQ(spliced->Stmts.back()->Src(), 77);
    }
  }
}

// A callee spliced twice into a caller with labels of its own: every copy
// draws fresh labels above the caller's.
TEST(Inliner, RepeatedSplicesDrawFreshLabels) {
  Program p;
  using K = lir::OpKind;
  // The callee uses label 1 just as main does. Its branch is taken for negative x and is not
  // needed for the result.
  auto* inner = p.block({p.brIf(p.bin(K::Lt, p.get(0), p.num(0)), 1)}, 1);
  p.fn("f", {p.i32}, 1, p.i32, {inner, p.ret(p.bin(K::Add, p.get(0), p.num(1)))});
  // f(1) + f(f(2)) is 2 + 4 = 6. One call is an argument of another, so one spliced body ends up
  // inside the parameter binding of the next.
  Node* twice = p.bin(K::Add, p.call("f", {p.num(1)}), p.call("f", {p.call("f", {p.num(2)})}));
  // The labels 1 and 3 leave a gap, so counting blocks would give a wrong starting point: new
  // labels have to begin above the highest one in use.
  p.fn("main", {}, 0, p.i32, {p.block({p.block({p.ret(twice)}, 3)}, 1)});
  p.inlineAll();
  EXPECT_EQ(CountKind(p.at("main"), lir::NodeKind::Call), 0);
  ExpectSoundLabels(p.at("main"));
  EXPECT_EQ(Eval{p}.main(), 6);
}

TEST(Inliner, WhatStaysACall) {
  using K = lir::OpKind;
  struct Case {
    std::string name;
    std::function<void(Program&)> setup;  // defines "f" (and more) and main calling it
    bool spliced;
  };
  // The parameter is ignored and the constant 3 returned, whatever the result type says. The cases
  // vary the signature, and these programs are not evaluated.
  auto leaf = [](Program& p, Index param, Index result = 0) {
    p.fn("f", {param}, 1, result == 0 ? p.i32 : result, {p.ret(p.num(3))});
  };
  auto mainCalls = [](Program& p, lir::Call* c) { p.fn("main", {}, 0, p.i32, {p.ret(c)}); };
  // The refused cases start from a call that could be spliced and change one property of the call
  // or of the callee. The accepted ones at the end mark the limits: a different integer width, a
  // closure for its function type, and a missing argument do not stand in the way.
  const std::vector<Case> cases = {
      {"a C call", [&](Program& p) { leaf(p, p.i32); auto* c = p.call("f", {p.num(1)}); c->CABI = true; mainCalls(p, c); }, false},
      {"a call without target", [&](Program& p) { leaf(p, p.i32); mainCalls(p, p.call("", {p.num(1)})); }, false},
      {"a callee that calls",
       [&](Program& p) { p.fn("g", {}, 0, p.i32, {p.ret(p.num(1))}); p.fn("f", {p.i32}, 1, p.i32, {p.ret(p.call("g", {}))}); mainCalls(p, p.call("f", {p.num(1)})); }, false},
      {"a callee with a loop",
       [&](Program& p) { auto* l = p.make<lir::Loop>(p.unit); l->Label = 1; l->Body = p.block({}); p.fn("f", {p.i32}, 1, p.i32, {l, p.ret(p.num(1))}); mainCalls(p, p.call("f", {p.num(1)})); }, false},
      {"a callee with defers",
       [&](Program& p) { leaf(p, p.i32); p.at("f").DeferSites = 1; mainCalls(p, p.call("f", {p.num(1)})); }, false},
      {"a callee that panics",
       [&](Program& p) { auto* pn = p.make<lir::Panic>(p.unit); pn->Reason = p.num(0); p.fn("f", {p.i32}, 1, p.i32, {pn, p.ret(p.num(1))}); mainCalls(p, p.call("f", {p.num(1)})); }, false},
      {"a callee returning an aggregate",
       [&](Program& p) { leaf(p, p.i32, p.pair); mainCalls(p, p.call("f", {p.num(1)}, p.pair)); }, false},
      {"a callee over the budget",
       [&](Program& p) {
         // The count is 1 for the parameter read, then an addition and a constant in each of 5
         // rounds, which makes 11; the Return and the body's Block bring it to 13.
         Node* v = p.get(0);
         for (int i = 0; i < 5; i++) v = p.bin(K::Add, v, p.num(i));  // 13 nodes in all
         p.fn("f", {p.i32}, 1, p.i32, {p.ret(v)});
         mainCalls(p, p.call("f", {p.num(1)}));
       }, false},
      {"a call that may panic keeps its frame",
       [&](Program& p) { leaf(p, p.i32); auto* c = p.call("f", {p.num(1)}); c->CanPanic = true; mainCalls(p, c); }, false},
      {"a callee that reads the frame stack",
       [&](Program& p) { leaf(p, p.i32); auto* c = p.call("f", {p.num(1)}); c->ReadsFrame = true; mainCalls(p, c); }, false},
      {"an aggregate argument of another type",
       [&](Program& p) { leaf(p, p.pair); auto* a = p.make<lir::Get>(p.triple); mainCalls(p, p.call("f", {a})); p.at("main").Slots.push_back({"t", p.triple}); }, false},
      {"a unit callee whose value is read",
       [&](Program& p) { p.fn("f", {p.i32}, 1, p.unit, {p.ret()}); mainCalls(p, p.call("f", {p.num(1)})); }, false},
      {"an integer argument of another width",
       [&](Program& p) { leaf(p, p.i64); mainCalls(p, p.call("f", {p.num(1)})); }, true},
      {"a closure passed as its signature's function type",
       [&](Program& p) {
         // The closure type and its signature are two different interned types, so a plain
         // comparison of indices would refuse this argument. No function "g" is needed, since the
         // closure is passed and not called.
         Index sig = p.pool.Intern(intern::FnType{p.pool.SeqIntern({}), p.i32});
         Index closure = p.pool.Intern(intern::ClosureType{sig, 0});
         leaf(p, sig);
         auto* mc = p.make<lir::MakeClosure>(closure);
         mc->Code = "g";
         mainCalls(p, p.call("f", {mc}));
       }, true},
      {"fewer arguments than parameters",
       [&](Program& p) { p.fn("f", {p.i32, p.i32}, 2, p.i32, {p.ret(p.get(1))}); mainCalls(p, p.call("f", {p.num(1)})); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    c.setup(p);
    p.inlineAll();
    // Both directions are checked at once. In "a callee that calls", g may go into f during this
    // pass, but main's call stays, because f is judged by the body it had before the pass.
    EXPECT_EQ(CountKind(p.at("main"), lir::NodeKind::Call) == 0, c.spliced) << lir::PrintFn(p.at("main"));
    if (c.spliced) ExpectSoundLabels(p.at("main"));
  }
}

// A missing argument leaves its parameter bound without initialiser.
TEST(Inliner, MissingArgumentBindsNoInitialiser) {
  Program p;
  // f takes two parameters and returns the first, so the unbound second one does not affect the
  // result of 4.
  p.fn("f", {p.i32, p.i32}, 2, p.i32, {p.ret(p.get(0))});
  p.fn("main", {}, 0, p.i32, {p.ret(p.call("f", {p.num(4)}))});
  p.inlineAll();
  auto* spliced = p.at("main").Body->Stmts[0]->As<lir::Return>()->Value->As<lir::Block>();
  ASSERT_NE(spliced, nullptr);
  // The spliced block begins with one Let per parameter, in parameter order. The second is present
  // although it has no value to bind.
  auto* first = spliced->Stmts[0]->As<lir::Let>();
  auto* second = spliced->Stmts[1]->As<lir::Let>();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Init, nullptr);
  EXPECT_EQ(second->Init, nullptr);
  EXPECT_EQ(Eval{p}.main(), 4);
}

// A marked function is spliced whatever its size and even when it panics;
// with one marked, three passes run and a chain unfolds; without, one pass.
TEST(Inliner, MarkedFunctionsAndPasses) {
  using K = lir::OpKind;
  auto build = [](Program& p) {
    Node* v = p.get(0);
    // Ten additions of 1 put big over the budget, and the Panic under its guard would rule it out
    // too. For x = 1 the guard is not taken and big gives 11.
    for (int i = 0; i < 10; i++) v = p.bin(K::Add, v, p.num(1));
    auto* pn = p.make<lir::Panic>(p.unit);
    pn->Reason = p.num(0);
    auto* guard = p.make<lir::If>(p.unit);
    guard->Cond = p.bin(K::Lt, p.get(0), p.num(0));
    guard->Then = pn;
    p.fn("big", {p.i32}, 1, p.i32, {guard, p.ret(v)});  // marked
    p.fn("c", {p.i32}, 1, p.i32, {p.ret(p.get(0))});
    p.fn("b", {p.i32}, 1, p.i32, {p.ret(p.call("c", {p.get(0)}))});
    // b passes its argument through c unchanged, so main computes 1 + 11 = 12 in both programs.
    p.fn("main", {}, 0, p.i32, {p.ret(p.bin(K::Add, p.call("b", {p.num(1)}), p.call("big", {p.num(1)})))});
  };
  Program plain;
  build(plain);
  plain.inlineAll();
  // One pass: only the leaf c could go (big is too big unless marked).
  EXPECT_EQ(CountKind(plain.at("b"), lir::NodeKind::Call), 0);
  // b still contained a call when the pass began, so it was no leaf for main, and big is not
  // marked here. Both calls stay.
  EXPECT_EQ(CountKind(plain.at("main"), lir::NodeKind::Call), 2);
  EXPECT_EQ(Eval{plain}.main(), 12);

  Program marked;
  build(marked);
  // The mark has to be set before inlineAll, because it decides both whether big is accepted and
  // how many passes run.
  marked.ctx->InlineNames.insert("big");
  marked.inlineAll();
  // Three passes: c into b, then b into main; big at once.
  EXPECT_EQ(CountKind(marked.at("main"), lir::NodeKind::Call), 0) << lir::PrintFn(marked.at("main"));
  ExpectSoundLabels(marked.at("main"));
  EXPECT_EQ(Eval{marked}.main(), 12);
}

// Devirtualisation: the closure and interface cases, each directly and
// through single-write slots.
struct Devirt : Program {
  // The Program base is complete before these members are initialised, so its pool can be used
  // here.
  Index any = prim(PrimKind::Any);
  Index dataPtr = pool.Intern(intern::PointerType{any, false});
  Index iface = pool.Intern(intern::InterfaceType{intern::OriginKey{intern::OriginMode::Structural}, {}});
  Index method = pool.Intern(intern::FnType{pool.SeqIntern({}), i32});

  // An interface call of slot `k` through the value read from slot 0.
  lir::CallIndirect* interfaceCall(Node* k, lir::SlotID boxSlot = 0) {
    // Builds by hand the shape that lowering gives an interface call: the callee is loaded from
    // entry k of the table in field 1, and the data pointer in field 0 is the first argument.
    // devirtDispatch has to recognise this shape.
    auto* table = make<lir::FieldGet>(dataPtr);
    table->Subject = get(boxSlot, iface);
    table->Field = 1;
    auto* at = make<lir::PtrAdd>(dataPtr);
    at->Ptr = table;
    at->Delta = k;
    at->Elem = method;
    auto* load = make<lir::Load>(method);
    load->Ptr = at;
    auto* data = make<lir::FieldGet>(dataPtr);
    data->Subject = get(boxSlot, iface);
    data->Field = 0;
    // Source id 5 marks the indirect call, so the test can see it carried over to the direct one.
    auto* ci = make<lir::CallIndirect>(i32, 5);
    ci->Callee = load;
    ci->Args = {data};
    return ci;
  }
  Node* box(std::vector<std::string> methods) {
    // The position in `methods` is the slot index. The data field is just a constant 0, since the
    // tests resolve the table and do not run the method.
    auto* ref = make<lir::WitnessRef>(iface);
    ref->Methods = std::move(methods);
    auto* s = make<lir::MakeStruct>(iface);
    s->Fields = {num(0), ref};
    return s;
  }
};

TEST(Devirt, InterfaceCallsThroughAKnownTable) {
  struct Case {
    std::string name;
    int64_t k;
    std::string want;  // the direct call's target, "" for none
    bool load;         // the receiver is read from the data pointer
  };
  const std::vector<Case> cases = {
      {"a value receiver reads the data", 0, "byValue", true},
      {"a pointer receiver takes the data pointer", 1, "byPointer", false},
      {"an interface receiver takes the data pointer", 2, "byIface", false},
      {"a slot past the table", 3, "", false},
      {"a negative slot", -1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devirt p;
    // The type of the first parameter alone sets the three methods apart: a plain i64 has to be
    // loaded through the data pointer, while a pointer or an interface takes that argument as it
    // is.
    p.fn("byValue", {p.i64}, 1, p.i32, {p.ret(p.num(1))});
    p.fn("byPointer", {p.pool.Intern(intern::PointerType{p.i32, false})}, 1, p.i32, {p.ret(p.num(2))});
    p.fn("byIface", {p.iface}, 1, p.i32, {p.ret(p.num(3))});
    lir::CallIndirect* ci = p.interfaceCall(p.num(c.k));
    lir::Fn& main = p.fn("main", {p.iface}, 0, p.i32, {p.let(0, p.box({"byValue", "byPointer", "byIface"})), p.ret(ci)});
    // An empty set of callees, so the direct call that comes out is looked at by itself and not
    // spliced.
    lir::passes::InlineCallees none;
    lir::passes::InlineEnv env(*p.ctx->LIRNodes, p.pool, main, none, *p.ctx->LIR, true);
    // Null means that the target could not be established and the indirect call has to stay. Slots
    // 3 and -1 lie outside the table of three methods.
    lir::Call* direct = env.devirtDispatch(*ci);
    if (c.want.empty()) {
      EXPECT_EQ(direct, nullptr);
      continue;
    }
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->Target, c.want);
    EXPECT_TRUE(direct->CanPanic) << "whatever the indirect call said";
    EXPECT_EQ(direct->Src(), 5);
    ASSERT_EQ(direct->Args.size(), 1u);
    if (c.load) {
      auto* load = direct->Args[0]->As<lir::Load>();
      ASSERT_NE(load, nullptr);
      // The load has the type the method declares for its receiver, since the data pointer itself
      // says nothing about what it points to.
      EXPECT_EQ(load->Type(), p.i64);
      // The argument node of the indirect call is reused, not rebuilt, so comparing pointers is
      // enough.
      EXPECT_EQ(load->Ptr, ci->Args[0]);
    } else {
      EXPECT_EQ(direct->Args[0], ci->Args[0]);
    }
  }
}

TEST(Devirt, OnlySingleWriteSlotsAreFollowed) {
  struct Case {
    std::string name;
    std::function<std::vector<Node*>(Devirt&)> writes;  // of slot 0 (and 1)
    bool direct;
  };
  // A slot can be followed when its one write fixes its value. A second write rules it out even if
  // it stores the same table. In the last case each slot has one write but reads the other, so the
  // search must end without an answer and not run in circles.
  const std::vector<Case> cases = {
      {"one Let", [](Devirt& p) { return std::vector<Node*>{p.let(0, p.box({"m"}))}; }, true},
      {"through a copy", [](Devirt& p) { return std::vector<Node*>{p.let(1, p.box({"m"})), p.let(0, p.get(1, p.iface))}; }, true},
      {"written twice", [](Devirt& p) { return std::vector<Node*>{p.let(0, p.box({"m"})), p.set(0, p.box({"m"}))}; }, false},
      {"address taken",
       [](Devirt& p) {
         // Once the address exists, the slot could be changed through the pointer without a
         // visible write.
         auto* a = p.make<lir::AddrOf>(p.dataPtr);
         a->Place = p.get(0, p.iface);
         return std::vector<Node*>{p.let(0, p.box({"m"})), a};
       }, false},
      {"a field written",
       [](Devirt& p) {
         // Writing a field changes part of the interface value, so the table stored by the Let may
         // no longer be the one in the slot.
         auto* f = p.make<lir::FieldSet>(p.unit);
         f->Subject = p.get(0, p.iface);
         f->Value = p.num(1);
         return std::vector<Node*>{p.let(0, p.box({"m"})), f};
       }, false},
      {"reads that loop back",
       [](Devirt& p) { return std::vector<Node*>{p.let(0, p.get(1, p.iface)), p.let(1, p.get(0, p.iface))}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devirt p;
    p.fn("m", {p.pool.Intern(intern::PointerType{p.i32, false})}, 1, p.i32, {p.ret(p.num(2))});
    std::vector<Node*> body = c.writes(p);
    lir::CallIndirect* ci = p.interfaceCall(p.num(0));
    body.push_back(p.ret(ci));
    // Slot 1 is declared in every case but used just by the copy and by the circular reads.
    lir::Fn& main = p.fn("main", {p.iface, p.iface}, 0, p.i32, body);
    lir::passes::InlineCallees none;
    lir::passes::InlineEnv env(*p.ctx->LIRNodes, p.pool, main, none, *p.ctx->LIR, true);
    EXPECT_EQ(env.devirtDispatch(*ci) != nullptr, c.direct);
  }
}

TEST(Devirt, ClosuresWithoutEnvironment) {
  struct Case {
    std::string name;
    bool env;       // the closure captures something
    bool readsEnv;  // the code reads its environment parameter
    int args;       // the call's arguments (the code takes one)
    bool direct;
  };
  const std::vector<Case> cases = {
      {"no environment", false, false, 1, true},
      {"a captured environment", true, false, 1, false},
      {"code that reads its environment", false, true, 1, false},
      {"an argument count that does not fit", false, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devirt p;
    // The signature lists one i32, while the code takes two parameters: its environment pointer
    // comes first and is not part of the signature.
    Index sig = p.pool.Intern(intern::FnType{p.pool.SeqIntern({p.i32}), p.i32});
    Index closure = p.pool.Intern(intern::ClosureType{sig, 0});
    p.fn("code", {p.dataPtr, p.i32}, 2, p.i32,
         {p.ret(c.readsEnv ? p.get(0, p.dataPtr) : p.bin(lir::OpKind::Add, p.get(1), p.num(1)))});
    auto* mc = p.make<lir::MakeClosure>(closure);
    mc->Code = "code";
    // A captured value would have to reach the code through its environment, which a direct call
    // by name does not supply.
    if (c.env) mc->Env = {p.num(9)};
    auto* ci = p.make<lir::CallIndirect>(p.i32);
    ci->Callee = p.get(0, closure);
    // The arguments exclude the environment: one fits the code, two do not.
    for (int i = 0; i < c.args; i++) ci->Args.push_back(p.num(41));
    p.fn("main", {closure}, 0, p.i32, {p.let(0, mc), p.ret(ci)});
    // This budget turns on the resolving of indirect calls, which the default used at the end of
    // this test does not.
    p.inlineAll(lir::passes::kDevirtBudget);
    const lir::Fn& main = p.at("main");
    EXPECT_EQ(CountKind(main, lir::NodeKind::CallIndirect) == 0, c.direct) << lir::PrintFn(main);
    if (c.direct) {
      // Devirtualised; the direct call may panic, so it keeps its frame
      // record and stays a call.
      EXPECT_EQ(CountKind(main, lir::NodeKind::Call), 1);
      ExpectSoundLabels(main);
    }
  }
  // Below the devirtualisation budget nothing changes.
  Devirt p;
  // The same closure without captures that was resolved above in the first case, reduced to no
  // arguments. With the default budget it must remain an indirect call.
  Index closure = p.pool.Intern(intern::ClosureType{p.method, 0});
  p.fn("code", {p.dataPtr}, 1, p.i32, {p.ret(p.num(1))});
  auto* mc = p.make<lir::MakeClosure>(closure);
  mc->Code = "code";
  auto* ci = p.make<lir::CallIndirect>(p.i32);
  ci->Callee = p.get(0, closure);
  p.fn("main", {closure}, 0, p.i32, {p.let(0, mc), p.ret(ci)});
  p.inlineAll();
  EXPECT_EQ(CountKind(p.at("main"), lir::NodeKind::CallIndirect), 1);
}

TEST(Devirt, ConstIndex) {
  Program p;
  Index f64 = p.prim(PrimKind::F64);
  // The node's type is i32 whatever is passed in, so the kind of the interned value is what
  // decides in the cases below.
  auto constOf = [&](intern::Value v) {
    auto* c = p.make<lir::Const>(p.i32);
    c->Value = p.pool.Intern(std::move(v));
    return c;
  };
  EXPECT_EQ(lir::passes::constIndex(p.pool, constOf(intern::IntValue{p.i32, "3"})), 3);
  // Negative numbers are parsed like others. Refusing them as a slot index is left to the
  // dispatch, as the case of slot -1 shows.
  EXPECT_EQ(lir::passes::constIndex(p.pool, constOf(intern::IntValue{p.i32, "-2"})), -2);
  EXPECT_EQ(lir::passes::constIndex(p.pool, constOf(intern::IntValue{p.i32, "+4"})), 4);
  // Just decimal text is accepted; the leading 0 is not taken as the answer for the part that
  // could be read.
  EXPECT_EQ(lir::passes::constIndex(p.pool, constOf(intern::IntValue{p.i32, "0x10"})), std::nullopt);
  // Twenty nines are about 10^20, beyond the 64-bit range, and must give no index rather than a
  // wrapped one.
  EXPECT_EQ(lir::passes::constIndex(p.pool, constOf(intern::IntValue{p.i32, "99999999999999999999"})), std::nullopt);
  // A float is refused even when its value is whole, and a slot read has no constant value at all.
  EXPECT_EQ(lir::passes::constIndex(p.pool, constOf(intern::FloatValue{f64, "1"})), std::nullopt);
  EXPECT_EQ(lir::passes::constIndex(p.pool, p.get(0)), std::nullopt);
}

// Callees are spliced from their bodies as they stood before the pass, so
// the result does not depend on which function is rewritten first: here the
// callee's own indirect call is devirtualised in the same pass.
TEST(Inliner, SplicesFromTheBodiesBeforeThePass) {
  auto build = [](Devirt& p, const std::string& calleeName) {
    Index closure = p.pool.Intern(intern::ClosureType{p.method, 0});
    p.fn("code", {p.dataPtr}, 1, p.i32, {p.ret(p.num(7))});
    auto* mc = p.make<lir::MakeClosure>(closure);
    mc->Code = "code";
    auto* ci = p.make<lir::CallIndirect>(p.i32);
    ci->Callee = p.get(0, closure);
    // The callee has no parameters and holds its closure in a local slot, so its indirect call can
    // be resolved in the same round in which main splices it.
    p.fn(calleeName, {closure}, 0, p.i32, {p.let(0, mc), p.ret(ci)});
    p.fn("main", {}, 0, p.i32, {p.ret(p.call(calleeName, {}))});
  };
  std::vector<std::string> shapes;
  for (std::string name : {"a", "z"}) {  // rewritten before and after main
    Devirt p;
    build(p, name);
    // The order is given explicitly: "a" is rewritten before main and "z" after it, which is where
    // each name would sort.
    std::vector<std::string> order = {"code", name, "main"};
    if (name == "z") order = {"code", "main", name};
    ASSERT_TRUE(inlineRound(*p.ctx, order, {}, lir::passes::kDevirtBudget));
    // Only node kinds are compared, so slots, labels and the callee's name cannot cause a
    // difference. If main saw the rewritten "a", its copy would hold a direct call where the copy
    // of "z" holds an indirect one.
    std::string shape;
    lir::Walk(p.at("main").Body, [&](Node* n) { shape += std::string(lir::KindName(n->Kind)) + " "; });
    shapes.push_back(shape);
  }
  EXPECT_EQ(shapes[0], shapes[1]);
}

}  // namespace
}  // namespace ryn::transform::lower
