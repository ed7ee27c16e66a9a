// The region tree of a function (roots numbered in pre-order, child regions
// per compound statement) and its locality facts (loop-weighted frequencies,
// 64-byte placement groups, the slots of each loop).
#include <gtest/gtest.h>

#include <algorithm>

#include "generator/x64/region.h"
#include "transform/intern/pool.h"
#include "transform/lir/lir.h"

namespace ryn::generator::x64 {
namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;

struct Tree {
  intern::Pool pool;
  lir::Arena arena;
  lir::Fn fn;

  lir::Node* get(lir::SlotID s) {
    auto* g = arena.New<lir::Get>();
    g->Slot = s;
    return g;
  }
  lir::Node* set(lir::SlotID s, lir::Node* v) {
    auto* n = arena.New<lir::Set>();
    n->Slot = s;
    n->Value = v;
    return n;
  }
  lir::Block* block(std::vector<lir::Node*> stmts, lir::LabelID label = 0) {
    auto* b = arena.New<lir::Block>();
    b->Label = label;
    b->Stmts = std::move(stmts);
    return b;
  }
  lir::Loop* loop(lir::Node* body) {
    auto* l = arena.New<lir::Loop>();
    l->Body = body;
    return l;
  }
};

TEST(RegionTree, RootsAreNumberedInPreOrderWithTheirChildRegions) {
  Tree t;
  auto* cond = t.arena.New<lir::If>();
  cond->Cond = t.get(0);
  cond->Then = t.block({t.set(0, t.get(0))});
  auto* sw = t.arena.New<lir::Switch>();
  sw->Subject = t.get(0);
  for (int i = 0; i < 3; i++) sw->Arms.push_back({{}, t.block({t.set(0, t.get(0))})});
  sw->Default = t.set(0, t.get(0));
  // A labelled body is one root; the unlabelled block inside it is a root
  // of its own, not flattened.
  t.fn.Body = t.block({cond, sw, t.block({t.set(0, t.get(0))})}, 7);
  MetaIR meta = BuildMetaFromLIR(&t.fn);
  ASSERT_EQ(meta.Body.Roots, std::vector<InstID>{1});
  const MetaInst& body = meta.Insts.at(1);
  ASSERT_EQ(body.ChildRegions.size(), 1u);
  EXPECT_EQ(body.ChildRegions[0].Roots, (std::vector<InstID>{2, 4, 9}));
  EXPECT_EQ(meta.Insts.at(2).ChildRegions.size(), 1u);  // an If without else
  EXPECT_EQ(meta.Insts.at(2).ChildRegions[0].Roots, std::vector<InstID>{3});
  EXPECT_EQ(meta.Insts.at(4).ChildRegions.size(), 4u);  // three arms and the default
  EXPECT_EQ(meta.Insts.at(4).ChildRegions[3].Roots, std::vector<InstID>{8});
  EXPECT_EQ(meta.Insts.at(9).ChildRegions[0].Roots, std::vector<InstID>{10});
  EXPECT_EQ(meta.Insts.at(4).Kind, MetaKind::Control);
  EXPECT_EQ(meta.Insts.at(3).Kind, MetaKind::SlotWrite);
  lir::Fn empty;
  EXPECT_TRUE(BuildMetaFromLIR(&empty).Body.Roots.empty());
}

TEST(RegionTree, LocalityWeighsLoopsAndGroupsSlotsUsedTogether) {
  Tree t;
  intern::Index i64 = t.pool.Intern(intern::PrimitiveType{intern::PrimKind::I64, ""});
  intern::Index wide = t.pool.Intern(intern::ArrayType{3, i64, nullptr});  // 24 bytes
  t.fn.Slots = {{"a", i64}, {"b", wide}, {"c", wide}, {"d", wide}, {"unused", i64}, {"x", i64}};
  auto* tuple = t.arena.New<lir::MakeStruct>();
  tuple->Fields = {t.get(1), t.get(2), t.get(3)};
  auto* empty = t.loop(t.block({t.arena.New<lir::Br>()}));
  // A slot used once in a loop nested in a loop: 1 + 4 + 16.
  t.fn.Body = t.block({t.loop(t.block({t.loop(t.block({t.set(0, t.get(0))}))})), t.set(5, t.get(5)),
                       t.arena.New<lir::Return>(), empty});
  t.fn.Body->As<lir::Block>()->Stmts.push_back(tuple);
  MetaIR meta = BuildMetaFromLIR(&t.fn);
  LocalityFacts facts = AnalyzeLocality(&t.pool, meta);
  EXPECT_EQ(facts.Freq, (std::vector<int64_t>{21, 1, 1, 1, 0, 1}));
  // The 24-byte slots attract each other, but a third would pass 64 bytes;
  // a and x are never used together, so each seeds its own group; the
  // unused slot comes last.
  EXPECT_EQ(facts.PlaceOrder, (std::vector<lir::SlotID>{0, 1, 2, 3, 5, 4}));
  EXPECT_EQ(facts.ClusterPos, (std::vector<int64_t>{0, 1, 2, 3, 5, 4}));
  EXPECT_EQ(facts.Affinity[1][2], 1);
  EXPECT_FALSE(facts.Affinity[0].contains(5));
  // Both loops have a cluster; the loop touching no slot has none.
  EXPECT_EQ(facts.LoopClusters.size(), 2u);
  EXPECT_EQ(facts.LoopClusters.at(1), std::vector<lir::SlotID>{0});
}

// The work of the facts stays linear in the function: a statement naming
// thousands of slots pairs each with a few neighbours, not with all of them,
// and filling a group looks only at slots its members were used with, not
// at every slot of the function.
TEST(RegionTree, LocalityWorkIsLinearInTheSlots) {
  constexpr int kSlots = 3000;
  {
    // One statement gathering every slot, as an array literal of locals does.
    Tree t;
    t.fn.Slots.resize(kSlots, {"", 0});
    auto* gather = t.arena.New<lir::MakeStruct>();
    for (int i = 1; i < kSlots; i++) gather->Fields.push_back(t.get(i));
    t.fn.Body = t.block({t.set(0, gather)});
    LocalityFacts facts = AnalyzeLocality(&t.pool, BuildMetaFromLIR(&t.fn));
    EXPECT_LE(facts.PairsCounted, 16 * kSlots);
    EXPECT_LE(facts.CandidatesScored, 64 * kSlots);
    EXPECT_EQ(facts.PlaceOrder.size(), static_cast<size_t>(kSlots));
    // Slots used side by side still share groups of eight words.
    EXPECT_EQ(facts.PlaceOrder[0], 0);
    EXPECT_GT(facts.Affinity[1][2], 0);
  }
  {
    // Each slot read once, in its own statement, with one slot every
    // statement shares.
    Tree t;
    t.fn.Slots.resize(kSlots, {"", 0});
    std::vector<lir::Node*> stmts;
    for (int i = 1; i < kSlots; i++) {
      auto* sum = t.arena.New<lir::MakeStruct>();
      sum->Fields = {t.get(0), t.get(i), t.get(1 + (i * 7) % (kSlots - 1))};
      stmts.push_back(t.set(0, sum));
    }
    t.fn.Body = t.block(std::move(stmts));
    LocalityFacts facts = AnalyzeLocality(&t.pool, BuildMetaFromLIR(&t.fn));
    EXPECT_LE(facts.PairsCounted, 3 * kSlots);
    EXPECT_LE(facts.CandidatesScored, 64 * kSlots);
    std::vector<bool> seen(kSlots, false);
    for (lir::SlotID s : facts.PlaceOrder) seen[static_cast<size_t>(s)] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kSlots);
  }
}

}  // namespace
}  // namespace ryn::generator::x64
