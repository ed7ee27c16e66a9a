#include "transform/lir/lir.h"
#include "transform/lir/each_node.h"
#include "transform/lir/intrinsics.h"
#include "transform/lir/module.h"
#include "transform/lir/values.h"
#include "transform/lir/verify.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ryn::transform::lir {
namespace {

// Builds small trees and records the order in which Walk visits them.
struct Tree {
  Arena arena;
  int next = 0;

  // A leaf that identifies itself by its Const value.
  Const* Leaf() {
    auto* c = arena.New<Const>();
    c->Value = static_cast<Index>(++next);
    return c;
  }

  static std::string Order(Node* root) {
    std::string out;
    Walk(root, [&](Node* n) {
      if (!out.empty()) out += ' ';
      if (auto* c = n->As<Const>()) {
        out += std::to_string(c->Value);
      } else {
        out += KindName(n->Kind);
      }
    });
    return out;
  }
};

TEST(LirTest, WalkOrder) {
  Tree t;
  EXPECT_EQ(Tree::Order(nullptr), "");
  EXPECT_EQ(Tree::Order(t.Leaf()), "1");

  auto* let = t.arena.New<Let>();
  EXPECT_EQ(Tree::Order(let), "Let");

  auto* no_else = t.arena.New<If>();
  no_else->Cond = t.Leaf();
  auto* then = t.arena.New<BinOp>();
  then->L = t.Leaf();
  then->R = t.Leaf();
  no_else->Then = then;
  EXPECT_EQ(Tree::Order(no_else), "If 2 BinOp 3 4");

  auto* sw = t.arena.New<Switch>();
  sw->Subject = t.Leaf();
  auto* arm1 = t.arena.New<Block>();
  arm1->Stmts = {t.Leaf(), t.Leaf()};
  sw->Arms = {{{1, 2}, arm1}, {{3}, t.Leaf()}};
  auto* fallback = t.arena.New<Return>();
  fallback->Value = t.Leaf();
  sw->Default = fallback;
  EXPECT_EQ(Tree::Order(sw), "Switch 5 Block 6 7 8 Return 9");

  auto* call = t.arena.New<CallIndirect>();
  call->Callee = t.Leaf();
  call->Args = {t.Leaf(), t.Leaf()};
  auto* store = t.arena.New<Store>();
  store->Ptr = call;
  store->Value = t.Leaf();
  auto* loop = t.arena.New<Loop>();
  auto* body = t.arena.New<Block>();
  auto* br = t.arena.New<BrIf>();
  br->Cond = t.Leaf();
  body->Stmts = {store, br, t.arena.New<Br>(), t.arena.New<DeferRunAll>()};
  loop->Body = body;
  EXPECT_EQ(Tree::Order(loop), "Loop Block Store CallIndirect 10 11 12 13 BrIf 14 Br DeferRunAll");
}

// Every kind with children reaches them; leaves have none.
TEST(LirTest, WalkReachesEveryChild) {
  Tree t;
  std::vector<Node*> roots;
  auto one = [&](auto* n, Node*& slot) {
    slot = t.Leaf();
    roots.push_back(n);
  };
  auto list = [&](auto* n, std::vector<Node*>& items) {
    items = {t.Leaf(), t.Leaf()};
    roots.push_back(n);
  };
  { auto* n = t.arena.New<Panic>(); one(n, n->Reason); }
  { auto* n = t.arena.New<Set>(); one(n, n->Value); }
  { auto* n = t.arena.New<AddrOf>(); one(n, n->Place); }
  { auto* n = t.arena.New<Load>(); one(n, n->Ptr); }
  { auto* n = t.arena.New<GlobalSet>(); one(n, n->Value); }
  { auto* n = t.arena.New<Cast>(); one(n, n->Operand); }
  { auto* n = t.arena.New<Reinterpret>(); one(n, n->Operand); }
  { auto* n = t.arena.New<UnOp>(); one(n, n->Operand); }
  { auto* n = t.arena.New<StructCopy>(); one(n, n->From); }
  { auto* n = t.arena.New<FieldGet>(); one(n, n->Subject); }
  { auto* n = t.arena.New<VariantTag>(); one(n, n->Subject); }
  { auto* n = t.arena.New<VariantPayload>(); one(n, n->Subject); }
  { auto* n = t.arena.New<UnionWrap>(); one(n, n->Member); }
  { auto* n = t.arena.New<UnionTag>(); one(n, n->Subject); }
  { auto* n = t.arena.New<UnionPayload>(); one(n, n->Subject); }
  { auto* n = t.arena.New<DeferRegister>(); one(n, n->Body); }
  { auto* n = t.arena.New<Recover>(); one(n, n->Body); }
  { auto* n = t.arena.New<Let>(); one(n, n->Init); }
  { auto* n = t.arena.New<MakeStruct>(); list(n, n->Fields); }
  { auto* n = t.arena.New<MakeArray>(); list(n, n->Elems); }
  { auto* n = t.arena.New<MakeVariant>(); list(n, n->Payload); }
  { auto* n = t.arena.New<MakeClosure>(); list(n, n->Env); }
  { auto* n = t.arena.New<Call>(); list(n, n->Args); }
  { auto* n = t.arena.New<Intrinsic>(); list(n, n->Args); }
  {
    auto* n = t.arena.New<PtrAdd>();
    n->Ptr = t.Leaf();
    n->Delta = t.Leaf();
    roots.push_back(n);
  }
  {
    auto* n = t.arena.New<FieldSet>();
    n->Subject = t.Leaf();
    n->Value = t.Leaf();
    roots.push_back(n);
  }
  int leaves = 0;
  for (Node* root : roots) {
    std::string order = Tree::Order(root);
    EXPECT_TRUE(order.starts_with(KindName(root->Kind))) << order;
    Walk(root, [&](Node* n) { leaves += n->Kind == NodeKind::Const; });
  }
  EXPECT_EQ(leaves, t.next);

  for (Node* leaf : std::initializer_list<Node*>{
           t.arena.New<Get>(), t.arena.New<GlobalGet>(), t.arena.New<SizeOf>(),
           t.arena.New<AlignOf>(), t.arena.New<WitnessRef>()}) {
    EXPECT_EQ(Tree::Order(leaf), KindName(leaf->Kind));
  }
}

TEST(LirTest, OperatorNames) {
  const char* names[] = {"add", "sub", "mul", "div", "rem", "and", "or", "xor", "shl",
                         "shr", "eq",  "ne",  "lt",  "le",  "gt",  "ge", "neg", "not"};
  for (int i = 1; i <= 18; i++) EXPECT_EQ(String(static_cast<OpKind>(i)), names[i - 1]);
  EXPECT_EQ(String(static_cast<OpKind>(0)), "invalid");
  EXPECT_EQ(String(static_cast<OpKind>(19)), "invalid");
}

TEST(LirTest, MetaAndKinds) {
  Arena arena;
  auto* n = arena.New<BinOp>({7, 42});
  Node* base = n;
  EXPECT_EQ(base->Type(), 7u);
  EXPECT_EQ(base->Src(), 42u);
  EXPECT_EQ(base->As<BinOp>(), n);
  EXPECT_EQ(base->As<UnOp>(), nullptr);
  EXPECT_EQ(KindName(NodeKind::Recover), "Recover");
  EXPECT_EQ(static_cast<int>(NodeKind::Recover), 42);  // 43 kinds
}

// A loop that counts slot 0 down to zero and returns it.
Fn CountDown(Arena& arena) {
  Fn fn;
  fn.Name = "count";
  fn.Slots = {{"n", 7}};
  fn.Params = {0};
  fn.Result = 7;
  auto* dec = arena.New<BinOp>({7, 0});
  dec->Op = OpKind::Sub;
  dec->L = arena.New<Get>({7, 0});
  auto* one = arena.New<Const>({7, 0});
  one->Value = 9;
  dec->R = one;
  auto* set = arena.New<Set>();
  set->Value = dec;
  auto* cond = arena.New<BinOp>({3, 0});
  cond->Op = OpKind::Eq;
  cond->L = arena.New<Get>({7, 0});
  cond->R = arena.New<Const>({7, 0});
  auto* leave = arena.New<BrIf>();
  leave->Cond = cond;
  leave->Label = 1;
  auto* again = arena.New<Br>();
  again->Label = 2;
  auto* body = arena.New<Block>();
  body->Stmts = {set, leave, again};
  auto* loop = arena.New<Loop>();
  loop->Label = 2;
  loop->Body = body;
  auto* outer = arena.New<Block>();
  outer->Label = 1;
  outer->Stmts = {loop};
  auto* ret = arena.New<Return>();
  ret->Value = arena.New<Get>({7, 0});
  fn.Body = arena.New<Block>();
  fn.Body->Stmts = {outer, ret};
  return fn;
}

TEST(LirTest, CloneIsDeepAndPrintsTheSame) {
  Arena arena;
  Fn fn = CountDown(arena);
  size_t before = arena.Size();
  Fn copy = CloneFn(arena, fn);
  EXPECT_EQ(arena.Size(), 2 * before);
  EXPECT_NE(copy.Body, fn.Body);
  EXPECT_EQ(PrintFn(copy), PrintFn(fn));
  EXPECT_EQ(Print(fn.Body->Stmts[0]->As<Block>()->Stmts[0]->As<Loop>()->Body->As<Block>()->Stmts[0]),
            "Set ty=0 src=0 Slot=0\n"
            "  BinOp ty=7 src=0 Op=sub\n"
            "    Get ty=7 src=0 Slot=0\n"
            "    Const ty=7 src=0 Value=9\n");
  auto* call = arena.New<Call>();
  call->Target = "f\"x";
  call->CanPanic = true;
  EXPECT_EQ(Print(call), "Call ty=0 src=0 Target=\"f\\\"x\" CanPanic\n");
}

TEST(LirTest, VerifyFindsBrokenInvariants) {
  Arena arena;
  Fn fn = CountDown(arena);
  EXPECT_TRUE(Verify(fn).empty());

  auto* loopBody = fn.Body->Stmts[0]->As<Block>()->Stmts[0]->As<Loop>()->Body->As<Block>();
  loopBody->Stmts[0]->As<Set>()->Slot = 3;             // no such slot
  loopBody->Stmts[0]->As<Set>()->Value->As<BinOp>()->L->As<Get>()->Slot = -1;  // nor in a leaf
  loopBody->Stmts[1]->As<BrIf>()->Cond->As<BinOp>()->R = nullptr;  // operand missing
  auto* stray = arena.New<Br>();
  stray->Label = 5;                                    // no enclosing label 5
  fn.Body->Stmts.push_back(stray);
  fn.Params = {0, 1};
  std::vector<std::string> want = {"parameter 1 is not a slot", "Set: Slot 3 is not a slot",
                                   "Get: Slot -1 is not a slot", "BinOp: missing R",
                                   "Br: label 5 names no enclosing Block or Loop"};
  EXPECT_EQ(Verify(fn), want);

  Fn empty;
  empty.Name = "e";
  EXPECT_EQ(Verify(empty), std::vector<std::string>{"e: no body"});
}

// A function of `depth` nested ifs, each in a labelled block that its then
// branch leaves, around a return of slot 0: the shape a program of nested
// ifs lowers to, as deep as a test needs.
Fn NestedIfs(Arena& arena, int depth) {
  Fn fn;
  fn.Name = "deep";
  fn.Slots = {{"a", 7}};
  auto* ret = arena.New<Return>();
  ret->Value = arena.New<Get>({7, 0});
  Node* inner = ret;
  for (int level = depth; level > 0; level--) {
    auto* leave = arena.New<Br>();
    leave->Label = level;
    auto* then = arena.New<Block>();
    then->Stmts = {inner, leave};
    auto* branch = arena.New<If>();
    branch->Cond = arena.New<Get>({3, 0});
    branch->Then = then;
    auto* block = arena.New<Block>();
    block->Label = level;
    block->Stmts = {branch};
    inner = block;
  }
  fn.Body = arena.New<Block>();
  fn.Body->Stmts = {inner};
  return fn;
}

// Runs work on a thread with a small stack (256 KiB unless told), which a
// walk with a frame per level (a hundred bytes or more, several times that
// under the sanitizers) overflows long before the depths below.
template <typename Work>
void OnSmallStack(Work work, size_t bytes = 256 * 1024) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* w) -> void* {
    (*static_cast<Work*>(w))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Trees are as deep as a program nests (and lowering adds levels): the walk,
// the copy, the printer and the verifier keep their own stacks instead of a
// frame per level.
TEST(LirTest, DeepTreesNeedNoStackPerLevel) {
  constexpr int kDepth = 100000;  // 4 nodes a level
  Arena arena;
  Fn fn = NestedIfs(arena, kDepth);
  size_t made = arena.Size();
  OnSmallStack([&] {
    size_t walked = 0;
    Walk(fn.Body, [&](Node*) { walked++; });
    EXPECT_EQ(walked, made);
    size_t each = 0, ifs = 0;
    EachNode(fn.Body, [&](Node* n) {
      each++;
      // A visit may walk a subtree of its own on the same thread.
      if (n->Kind == NodeKind::If && each < 50) EachNode(n, [&](Node*) { ifs++; });
    });
    EXPECT_EQ(each, made);
    EXPECT_GT(ifs, 0u);
    std::vector<Node*> reached;
    EXPECT_EQ(VerifyEach(fn, NodeKind::If, [&](Node* n) { reached.push_back(n); }), std::vector<std::string>{});
    EXPECT_EQ(reached.size(), static_cast<size_t>(kDepth));
    Fn copy = CloneFn(arena, fn);
    EXPECT_EQ(arena.Size(), 2 * made);
    size_t copied = 0;
    Walk(copy.Body, [&](Node* n) { copied += n->Kind == NodeKind::Br && n->As<Br>()->Label > 0; });
    EXPECT_EQ(copied, static_cast<size_t>(kDepth));
    EXPECT_TRUE(Verify(copy).empty());
  });
  // Printing indents each level: a shallower tree on a smaller stack keeps
  // the text small.
  Arena small;
  Fn shallow = NestedIfs(small, 600);
  std::string printed;
  OnSmallStack([&] { printed = PrintFn(shallow); }, 64 * 1024);
  Arena one;
  EXPECT_EQ(PrintFn(NestedIfs(one, 1)),
            "fn deep result=0 params=[]\n"
            "  slot 0 a ty=7\n"
            "  Block ty=0 src=0 Label=0\n"
            "    Block ty=0 src=0 Label=1\n"
            "      If ty=0 src=0\n"
            "        Get ty=3 src=0 Slot=0\n"
            "        Block ty=0 src=0 Label=0\n"
            "          Return ty=0 src=0\n"
            "            Get ty=7 src=0 Slot=0\n"
            "          Br ty=0 src=0 Label=1\n"
            "        <absent>\n");
  std::string deepest = std::string(2 * (3 * 600 + 3), ' ') + "Get ty=7 src=0 Slot=0\n";
  EXPECT_NE(printed.find(deepest), std::string::npos);
}

// The list is indexed by kind and searched by name, so each entry must sit
// at its own kind's place and no name may repeat.
// A back end reads the nodes the verifier's walk hands it instead of walking
// the body again: they must be the very nodes of the kind asked for that Walk
// reaches, leaves and inner nodes alike, broken tree or not.
TEST(LirTest, VerifyEachReachesWhatWalkReaches) {
  Arena arena;
  Fn fn = CountDown(arena);
  auto compare = [&] {
    std::vector<Node*> walked;
    Walk(fn.Body, [&](Node* n) { walked.push_back(n); });
    for (NodeKind kind : {NodeKind::Block, NodeKind::Loop, NodeKind::BrIf, NodeKind::BinOp, NodeKind::Get,
                          NodeKind::Const, NodeKind::Set, NodeKind::Call}) {
      std::vector<Node*> want, reached;
      for (Node* n : walked) {
        if (n->Kind == kind) want.push_back(n);
      }
      std::vector<std::string> problems = VerifyEach(fn, kind, [&](Node* n) { reached.push_back(n); });
      EXPECT_EQ(problems, Verify(fn));
      std::sort(want.begin(), want.end());
      std::sort(reached.begin(), reached.end());
      EXPECT_EQ(reached, want) << KindName(kind);
    }
    return walked.size();
  };
  EXPECT_EQ(compare(), 15u);
  fn.Body->Stmts[0]->As<Block>()->Stmts[0]->As<Loop>()->Body->As<Block>()->Stmts[1]->As<BrIf>()->Cond->As<BinOp>()->R =
      nullptr;
  EXPECT_EQ(compare(), 14u);

  Fn empty;
  size_t reached = 0;
  EXPECT_EQ(VerifyEach(empty, NodeKind::Block, [&](Node*) { reached++; }).size(), 1u);
  EXPECT_EQ(reached, 0u);
}

// An argument is flagged when a later one may write what it reads: any
// memory for a call or a store, only the slot named for an assignment. A
// value the argument builds itself, a pure later argument, or an argument
// before `first` is never flagged.
TEST(LirTest, WrittenByLaterArgs) {
  Arena a;
  auto get = [&](SlotID s) {
    auto* g = a.New<Get>();
    g->Slot = s;
    return g;
  };
  auto set = [&](SlotID s) {
    auto* n = a.New<Set>();
    n->Slot = s;
    n->Value = a.New<Const>();
    return n;
  };
  auto fieldSet = [&](Node* subject) {
    auto* f = a.New<FieldGet>();
    f->Subject = subject;
    auto* n = a.New<FieldSet>();
    n->Subject = f;
    n->Value = a.New<Const>();
    return n;
  };
  auto call = [&] { return a.New<Call>(); };
  auto sum = [&](Node* l, Node* r) {
    auto* b = a.New<BinOp>();
    b->L = l;
    b->R = r;
    return b;
  };
  auto load = [&] {
    auto* l = a.New<Load>();
    l->Ptr = get(5);
    return l;
  };
  auto fieldOf = [&](Node* subject) {
    auto* f = a.New<FieldGet>();
    f->Subject = subject;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<Node*> args;
    size_t first;
    std::vector<bool> want;
  };
  std::vector<Case> cases = {
      {"call after a slot", {get(0), call()}, 0, {true, false}},
      {"call after a global", {a.New<GlobalGet>(), call()}, 0, {true, false}},
      {"call after a pointer's field", {fieldOf(load()), call()}, 0, {true, false}},
      {"store after a slot", {get(0), a.New<Store>()}, 0, {true, false}},
      {"pure after a slot", {get(0), sum(get(1), a.New<Const>())}, 0, {false, false}},
      {"the slot assigned", {fieldOf(get(0)), set(0)}, 0, {true, false}},
      {"another slot assigned", {get(0), set(1)}, 0, {false, false}},
      {"the slot's field assigned", {get(0), fieldSet(get(0))}, 0, {true, false}},
      {"a field behind a pointer assigned", {get(0), fieldSet(load())}, 0, {true, false}},
      {"own blocks", {a.New<MakeStruct>(), call(), a.New<StructCopy>(), call()}, 0, {false, false, false, false}},
      {"only earlier", {call(), get(0)}, 0, {false, false}},
      {"a write two on", {get(0), get(1), call(), get(2)}, 0, {true, true, false, false}},
      {"before first", {get(0), get(1), call()}, 1, {false, true, false}},
  };
  for (const Case& c : cases) {
    ArgFlags got = WrittenByLaterArgs(c.args, c.first);
    EXPECT_EQ(std::vector<bool>(got.begin(), got.end()), c.want) << c.name;
  }
}

TEST(IntrinsicsTest, ListIsIndexedByKindAndName) {
  for (size_t i = 0; i < kIntrinsicCount; i++) {
    const IntrinsicInfo& info = kIntrinsics[i];
    EXPECT_EQ(static_cast<size_t>(info.Kind), i) << info.Name;
    EXPECT_EQ(IntrinsicNamed(info.Name), info.Kind) << info.Name;
  }
  EXPECT_EQ(IntrinsicNamed("frameDepth"), std::nullopt);
  EXPECT_EQ(kIntrinsicCount, 10u);
}

// A generator's answer must decide every intrinsic and call exactly the
// ones lowering removes Lowered.
TEST(IntrinsicsTest, CompletenessCheckRejectsGaps) {
  auto decides = [](IntrinsicKind kind) {
    return Info(kind).Node ? IntrinsicSupport::Refused : IntrinsicSupport::Lowered;
  };
  EXPECT_TRUE(DecidesEveryIntrinsic(decides));
  auto gap = [&](IntrinsicKind kind) {
    return kind == IntrinsicKind::ArgCount ? IntrinsicSupport::Undecided : decides(kind);
  };
  EXPECT_FALSE(DecidesEveryIntrinsic(gap));
  auto claimsLowered = [&](IntrinsicKind kind) {
    return kind == IntrinsicKind::FrameBase ? IntrinsicSupport::Lowered : decides(kind);
  };
  EXPECT_FALSE(DecidesEveryIntrinsic(claimsLowered));
  auto generatesLowered = [&](IntrinsicKind kind) {
    return kind == IntrinsicKind::SizeOf ? IntrinsicSupport::Generated : decides(kind);
  };
  EXPECT_FALSE(DecidesEveryIntrinsic(generatesLowered));
}

// A back end asks for a callee at every call site: the answers come from
// one index of the list, made again only when the list grows, moves or a
// function found has been renamed; the first function of a name answers.
TEST(ModuleTest, FindIndexesTheListOnce) {
  Module m;
  const uint32_t n = 4000;
  for (uint32_t i = 0; i < n; i++) m.Functions.push_back({.Id = i, .Name = "f" + std::to_string(i)});
  m.Functions.push_back({.Id = n, .Name = "f7"});
  uint64_t before = FunctionsIndexed();
  for (uint32_t round = 0; round < 3; round++) {
    for (uint32_t i = 0; i < n; i++) {
      const Function* f = m.Find("f" + std::to_string(i));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Id, i);
    }
  }
  EXPECT_EQ(m.Find("g"), nullptr);
  EXPECT_EQ(FunctionsIndexed() - before, n + 1);

  m.Functions.push_back({.Id = n + 1, .Name = "g"});
  ASSERT_NE(m.Find("g"), nullptr);
  EXPECT_EQ(m.Find("g")->Id, n + 1);
  m.Functions[3].Name = "h";
  EXPECT_EQ(m.Find("f3"), nullptr);
  Module copy = m;
  ASSERT_NE(copy.Find("h"), nullptr);
  EXPECT_EQ(copy.Find("h"), &copy.Functions[3]);
}

struct Stray : Node {
  Stray() : Node(static_cast<NodeKind>(200)) {}
};

TEST(LirDeathTest, UnknownNodeStops) {
  Stray stray;
  EXPECT_DEATH(Walk(&stray, [](Node*) {}),
               "^lir: Walk: unhandled node ryn::transform::lir::\\(anonymous namespace\\)::Stray\n");
}

}  // namespace
}  // namespace ryn::transform::lir
