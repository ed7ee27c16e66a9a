// The work list: registration, waking order, poison, the per-root budget and
// the dependency records.
#include "transform/solver/sched/sched.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace ryn::transform::solver::sched {
namespace {

// A computation scripted by a function of the scheduler; it logs its key on
// every resumption.
class Scripted : public Comp {
 public:
  Scripted(KeyId key, std::vector<KeyId>* log, std::function<Step(Scheduler&)> body)
      : key_(key), log_(log), body_(std::move(body)) {}
  Step Resume(Scheduler& s) override {
    log_->push_back(key_);
    return body_(s);
  }

 private:
  KeyId key_;
  std::vector<KeyId>* log_;
  std::function<Step(Scheduler&)> body_;
};

std::vector<KeyId> Ids(std::span<const KeyId> ids) { return {ids.begin(), ids.end()}; }

struct SchedFixture {
  Scheduler s;
  std::vector<KeyId> log;
  void Add(KeyId k, std::function<Step(Scheduler&)> body, bool charged = false) {
    s.Add(k, std::make_unique<Scripted>(k, &log, std::move(body)), charged);
  }
};

// Blocks on `on` until it is done, then answers `value`.
std::function<Step(Scheduler&)> After(KeyId on, uint32_t value) {
  return [on, value](Scheduler& s) {
    if (!s.Done(on)) return Step::Blocked(on);
    if (s.Poisoned(on)) return Step::Poisoned(s.PoisonCause(on));
    return Step::Solved(value);
  };
}

TEST(Sched, FirstRegistrationWinsAndWaitersWakeInParkingOrder) {
  SchedFixture f;
  f.Add(1, After(3, 10));
  f.Add(2, After(3, 20));
  f.Add(1, [](Scheduler&) { return Step::Solved(99); });  // ignored
  f.Add(3, [](Scheduler&) { return Step::Solved(30); });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(f.log, (std::vector<KeyId>{1, 2, 3, 1, 2}));
  uint32_t v = 0;
  ASSERT_TRUE(f.s.Result(1, &v));
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(std::vector<KeyId>(f.s.Order().begin(), f.s.Order().end()), (std::vector<KeyId>{1, 2, 3}));
}

TEST(Sched, BlockingOnADoneKeyRequeuesAtTheBack) {
  SchedFixture f;
  f.Add(1, [](Scheduler&) { return Step::Solved(1); });
  f.Add(2, [](Scheduler& s) { return s.Done(1) ? Step::Solved(2) : Step::Blocked(1); });
  f.Add(3, [](Scheduler&) { return Step::Solved(3); });
  // Key 2 runs after 1 and finds it done at once.
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(f.log, (std::vector<KeyId>{1, 2, 3}));
  SchedFixture g;
  g.Add(2, [](Scheduler& s) { return s.Done(1) ? Step::Solved(2) : Step::Blocked(1); });
  g.Add(1, [](Scheduler&) { return Step::Solved(1); });
  g.Add(3, [](Scheduler&) { return Step::Solved(3); });
  EXPECT_EQ(g.s.Run(), RunResult::Finished);
  EXPECT_EQ(g.log, (std::vector<KeyId>{2, 1, 3, 2}));
}

TEST(Sched, SelfBlockAndPendingKeysStallTheRun) {
  for (bool self : {true, false}) {
    SchedFixture f;
    f.Add(1, [self](Scheduler&) { return self ? Step::Blocked(1) : Step::Blocked(kNoKey); });
    f.Add(2, [](Scheduler&) { return Step::Solved(2); });
    EXPECT_EQ(f.s.Run(), RunResult::NoProgress) << self;
    EXPECT_EQ(f.log, (std::vector<KeyId>{1, 2})) << self;
    // The next run resumes the stuck key once more.
    EXPECT_EQ(f.s.Run(), RunResult::NoProgress);
    EXPECT_EQ(f.log, (std::vector<KeyId>{1, 2, 1}));
    EXPECT_TRUE(f.s.DepsOf(1).empty()) << "a key never depends on itself";
  }
}

TEST(Sched, KeysRegisteredBetweenRunsGoAheadOfPendingOnes) {
  SchedFixture f;
  f.Add(1, [](Scheduler&) { return Step::Blocked(kNoKey); });
  EXPECT_EQ(f.s.Run(), RunResult::NoProgress);
  f.Add(2, [](Scheduler&) { return Step::Solved(2); });
  f.Add(3, After(2, 3));
  EXPECT_FALSE(f.s.AllDone());
  EXPECT_EQ(f.s.Run(), RunResult::NoProgress);
  EXPECT_EQ(f.log, (std::vector<KeyId>{1, 2, 3, 1}));
  EXPECT_TRUE(f.s.IsDone(3));
  f.Add(4, [](Scheduler&) { return Step::Solved(4); });
  EXPECT_EQ(f.s.Run(), RunResult::NoProgress);
  EXPECT_EQ(f.log, (std::vector<KeyId>{1, 2, 3, 1, 4, 1}));
}

TEST(Sched, PoisonTravelsWithItsCause) {
  SchedFixture f;
  f.Add(1, After(2, 1));
  f.Add(2, After(3, 2));
  f.Add(3, [](Scheduler&) { return Step::Poisoned(Cause::Unsupported); });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_TRUE(f.s.Poisoned(1));
  EXPECT_EQ(f.s.PoisonCause(1), Cause::Unsupported);
  uint32_t v = 0;
  EXPECT_FALSE(f.s.Result(1, &v));
}

TEST(Sched, PropagatedKeysKeepTheirResult) {
  SchedFixture f;
  f.Add(1, [](Scheduler&) { return Step::Propagated(7); });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  uint32_t v = 0;
  EXPECT_TRUE(f.s.Propagated(1));
  ASSERT_TRUE(f.s.Result(1, &v));
  EXPECT_EQ(v, 7u);
  // A run with nothing left resumes nothing.
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(f.log.size(), 1u);
}

// An endless evaluation: ticks until its root runs out.
std::function<Step(Scheduler&)> Spin() {
  return [](Scheduler& s) {
    for (;;) {
      if (s.Tick()) return Step::Poisoned(Cause::Budget);
    }
  };
}

TEST(Sched, EachRootHasItsOwnBudgetAndFailsAlone) {
  SchedFixture f;
  f.s.SetBudget(100, 10);
  f.s.Demand(1, true);  // the roots key 1 makes are required: the full budget
  // Uncharged work (key 1) registers two charged evaluations: two roots.
  f.Add(1, [&f](Scheduler& s) {
    if (!s.Registered(2)) {
      f.Add(2, Spin(), true);
      f.Add(3, [](Scheduler& s2) {
        for (int i = 0; i < 100; ++i) {
          if (s2.Tick()) return Step::Poisoned(Cause::Budget);
        }
        return Step::Solved(3);
      }, true);
    }
    if (!s.Done(2) || !s.Done(3)) return Step::Blocked(s.Done(2) ? 3 : 2);
    return Step::Solved(1);
  });
  // Uncharged work is never over budget.
  f.Add(4, [](Scheduler& s) {
    for (int i = 0; i < 1000; ++i) {
      if (s.Tick()) return Step::Poisoned(Cause::Budget);
    }
    return Step::Solved(4);
  });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_TRUE(f.s.Poisoned(2));
  EXPECT_EQ(f.s.PoisonCause(2), Cause::Budget);
  EXPECT_FALSE(f.s.Poisoned(3)) << "a root of exactly the budget finishes";
  EXPECT_FALSE(f.s.Poisoned(4));
  EXPECT_FALSE(f.s.Poisoned(1));
  EXPECT_NE(f.s.RootOf(2), f.s.RootOf(3));
  EXPECT_EQ(f.s.RootOf(1), 0u);
}

// Uncharged key 1 attempts an evaluation of 50 steps (key 2) and passes on
// its failure; the attempt's budget is 10, the required one 1000.
std::function<Step(Scheduler&)> Attempt(SchedFixture& f) {
  return [&f](Scheduler& s) {
    s.Demand(2, false);
    if (!s.Registered(2)) {
      f.Add(2, [](Scheduler& s2) {
        for (int i = 0; i < 50; ++i) {
          if (s2.Tick()) return Step::Poisoned(Cause::Budget);
        }
        return Step::Solved(2);
      }, true);
    }
    if (!s.Done(2)) return Step::Blocked(2);
    if (s.Poisoned(2)) return Step::Poisoned(s.PoisonCause(2));
    return Step::Solved(1);
  };
}

TEST(Sched, AnAttemptGivesUpEarlyAndRunsAgainWhenRequired) {
  SchedFixture f;
  f.s.SetBudget(1000, 10);
  f.Add(1, Attempt(f));
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(f.s.PoisonCause(2), Cause::Speculative);
  EXPECT_EQ(f.s.PoisonCause(1), Cause::Speculative) << "the reader passes the quiet cause on";
  EXPECT_LE(f.s.Steps(), 11);
  EXPECT_FALSE(f.s.Required(1));

  // Required work (key 3) reads key 1: both keys are computed afresh, the
  // evaluation under a required root with the full budget.
  f.Add(3, [&f](Scheduler& s) {
    s.Demand(1, true);
    if (!s.Registered(1)) f.Add(1, Attempt(f));
    if (!s.Done(1)) return Step::Blocked(1);
    uint32_t v = 0;
    return s.Result(1, &v) ? Step::Solved(v + 2) : Step::Poisoned(s.PoisonCause(1));
  });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  uint32_t v = 0;
  ASSERT_TRUE(f.s.Result(3, &v));
  EXPECT_EQ(v, 3u);
  EXPECT_TRUE(f.s.Required(2));
  EXPECT_LE(f.s.Steps(), 11 + 50 + 2);

  // A required evaluation that runs out keeps the cause Budget.
  SchedFixture g;
  g.s.SetBudget(20, 10);
  g.s.Demand(1, true);
  g.Add(1, Attempt(g));
  EXPECT_EQ(g.s.Run(), RunResult::Finished);
  EXPECT_EQ(g.s.PoisonCause(2), Cause::Budget);
  EXPECT_EQ(g.s.PoisonCause(1), Cause::Budget);
}

// Attempts waiting on each other never finish: after a run without
// progress they give up, and the keys parked on them wake to the quiet
// failure, in the order the attempts gave up.
TEST(Sched, StuckAttemptsGiveUpAndWakeTheirWaiters) {
  SchedFixture f;
  f.Add(1, After(2, 10));
  f.Add(2, After(3, 20), true);
  f.Add(3, After(2, 30), true);
  f.Add(4, After(3, 40));
  EXPECT_EQ(f.s.Run(), RunResult::NoProgress);
  EXPECT_EQ(f.s.AbandonStuckAttempts(), 2u);
  EXPECT_EQ(f.s.PoisonCause(2), Cause::Speculative);
  EXPECT_EQ(f.s.PoisonCause(1), Cause::None) << "not done yet";
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(f.log, (std::vector<KeyId>{1, 2, 3, 4, 1, 4}));
  for (KeyId k : {1u, 3u, 4u}) EXPECT_EQ(f.s.PoisonCause(k), Cause::Speculative) << k;
  EXPECT_EQ(f.s.AbandonStuckAttempts(), 0u);
}

// A running key that becomes required midway, itself or through its root,
// requires what it reads from then on, and not what it read before.
TEST(Sched, AKeyRequiredWhileItRunsRequiresItsLaterReads) {
  SchedFixture f;
  f.Add(1, [](Scheduler& s) {
    s.Demand(2, false);
    s.Demand(1, true);
    s.Demand(3, false);
    return Step::Solved(1);
  });
  f.Add(4, [&f](Scheduler& s) {
    f.Add(5, [](Scheduler&) { return Step::Solved(5); }, true);
    s.Demand(6, false);
    s.Demand(5, true);  // key 5 shares key 4's root
    s.Demand(7, false);
    return Step::Solved(4);
  }, true);
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_FALSE(f.s.Required(2));
  EXPECT_TRUE(f.s.Required(3));
  EXPECT_EQ(f.s.RootOf(5), f.s.RootOf(4));
  EXPECT_FALSE(f.s.Required(6));
  EXPECT_TRUE(f.s.Required(7));
  // Outside a run, a plain read requires nothing.
  f.s.Demand(8, false);
  EXPECT_FALSE(f.s.Required(8));
}

TEST(Sched, ReadsInsideAnEvaluationAreNotRecorded) {
  SchedFixture f;
  f.Add(1, [&f](Scheduler& s) {
    f.Add(2, [](Scheduler& s2) {
      s2.NoteRead(7);
      return Step::Solved(2);
    }, true);
    return s.Done(2) ? Step::Solved(1) : Step::Blocked(2);
  });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(Ids(f.s.DepsOf(1)), (std::vector<KeyId>{2}));
  EXPECT_TRUE(f.s.DepsOf(2).empty());
}

TEST(Sched, ChargedKeysRegisteredByAnEvaluationShareItsRoot) {
  SchedFixture f;
  f.s.SetBudget(0, 0);  // no budget: nothing is ever over
  f.Add(1, [&f](Scheduler& s) {
    f.Add(2, [](Scheduler&) { return Step::Solved(2); }, true);
    f.Add(5, [](Scheduler&) { return Step::Solved(5); }, false);
    return s.Done(2) ? Step::Solved(1) : Step::Blocked(2);
  }, true);
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(f.s.RootOf(2), f.s.RootOf(1));
  EXPECT_EQ(f.s.RootOf(5), 0u);
}

TEST(Sched, DependencyPairsAreRecordedOnceOnlyWhileAKeyRuns) {
  SchedFixture f;
  f.s.NoteRead(9);  // no computation runs: nothing recorded
  f.Add(1, [](Scheduler& s) {
    s.NoteRead(7);
    s.NoteRead(7);
    s.NoteRead(1);
    uint32_t v;
    s.Result(8, &v);
    return Step::Solved(0);
  });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(Ids(f.s.DepsOf(1)), (std::vector<KeyId>{7, 8}));
  EXPECT_EQ(Ids(f.s.DependentsOf(7)), (std::vector<KeyId>{1}));
  EXPECT_TRUE(f.s.DependentsOf(9).empty());
}

// A key resumed after another read the same key records the pair again in
// the edge list; the index holds it once, in first-read order.
TEST(Sched, RepeatedReadsOfResumedKeysAreFoldedByTheIndex) {
  SchedFixture f;
  f.Add(1, [](Scheduler& s) {
    s.NoteRead(7);
    return s.Done(3) ? Step::Solved(1) : Step::Blocked(3);
  });
  f.Add(2, [](Scheduler& s) {
    s.NoteRead(7);
    return Step::Solved(2);
  });
  f.Add(3, [](Scheduler&) { return Step::Solved(3); });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(Ids(f.s.DepsOf(1)), (std::vector<KeyId>{7, 3}));
  EXPECT_EQ(Ids(f.s.DependentsOf(7)), (std::vector<KeyId>{1, 2}));
  EXPECT_EQ(Ids(f.s.DependentsOf(3)), (std::vector<KeyId>{1}));
  size_t pairs17 = 0;
  for (const auto& [from, to] : f.s.Edges()) pairs17 += from == 1 && to == 7;
  EXPECT_EQ(pairs17, 2u) << "the resumed key read 7 again after key 2 did";
  // Reads after the index was built are seen by the next query.
  f.Add(4, [](Scheduler& s) {
    s.NoteRead(7);
    return Step::Solved(4);
  });
  EXPECT_EQ(f.s.Run(), RunResult::Finished);
  EXPECT_EQ(Ids(f.s.DependentsOf(7)), (std::vector<KeyId>{1, 2, 4}));
}

}  // namespace
}  // namespace ryn::transform::solver::sched
