// The work list behind the solver's queries. A query is a resumable
// computation registered under a key; when it needs the answer of another
// key it yields blocked on it, and the work list resumes it once that key is
// done. Keys are dense ids handed out by the solver, so every per-key record
// here is a vector indexed by id.
//
// The step budget bounds one evaluation, never the whole program: keys that
// evaluate (the solver marks them "charged" when it registers them) belong
// to a root, the first charged key registered from uncharged work, and each
// root has its own budget. A root that runs out fails alone: its keys answer
// poisoned with the cause Budget, and the rule that needed the value decides
// whether that is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace ryn::transform::solver::sched {

using KeyId = uint32_t;
inline constexpr KeyId kNoKey = UINT32_MAX;

enum class Status : uint8_t {
  Solved = 0,      // finished; the result is the answer (content keys have none)
  Blocked = 1,     // waits for BlockedOn
  Poisoned = 2,    // finished and failed, no result
  Propagated = 3,  // finished with a failure value that is passed on, not used
};

// Why a key failed, carried along with the failure as it is passed on.
enum class Cause : uint8_t {
  None = 0,
  // A rule the analyzer does not decide yet answered; nothing is reported for
  // it, since the failure says nothing about the program.
  Unsupported = 1,
  // The evaluation's root ran out of steps.
  Budget = 2,
};

struct Step {
  Status status = Status::Solved;
  uint32_t result = 0;
  bool hasResult = false;
  KeyId blockedOn = kNoKey;
  Cause cause = Cause::None;

  static Step Solved(uint32_t result) { return Step{Status::Solved, result, true, kNoKey, Cause::None}; }
  static Step Done() { return Step{Status::Solved, 0, false, kNoKey, Cause::None}; }
  static Step Blocked(KeyId on) { return Step{Status::Blocked, 0, false, on, Cause::None}; }
  static Step Poisoned(Cause cause = Cause::None) { return Step{Status::Poisoned, 0, false, kNoKey, cause}; }
  static Step Propagated(uint32_t result) { return Step{Status::Propagated, result, true, kNoKey, Cause::None}; }
  bool solved() const { return status == Status::Solved; }
};

class Scheduler;

// What the work list runs. Resume starts from the beginning each time unless
// the computation keeps its own state between resumptions.
class Comp {
 public:
  virtual ~Comp() = default;
  virtual Step Resume(Scheduler& s) = 0;
};

enum class RunResult : uint8_t { Finished = 0, NoProgress = 1 };

class Scheduler {
 public:
  // Registers the computation of `key` and queues it, unless the key already
  // has one (the first registration wins). A charged key counts its steps
  // against a root: the running key's root, or a new root when the running
  // key has none.
  void Add(KeyId key, std::unique_ptr<Comp> comp, bool charged);
  bool Registered(KeyId key) const { return key < flags_.size() && (flags_[key] & kRegistered) != 0; }
  bool IsDone(KeyId key) const { return key < flags_.size() && (flags_[key] & kDone) != 0; }

  // Records that the running computation read `key`; nothing when none runs,
  // when it reads itself, or when it belongs to an evaluation (the keys
  // inside an evaluation come and go with its arguments; the graph keeps the
  // reads of the program's own queries).
  void NoteRead(KeyId key);
  // The probes record the read, then tell the key's state.
  bool Done(KeyId key);
  bool Poisoned(KeyId key);
  bool Propagated(KeyId key);
  // The stored result of a key finished solved or propagated.
  bool Result(KeyId key, uint32_t* out);
  // Why a poisoned key failed.
  Cause PoisonCause(KeyId key) const {
    return key < cause_.size() ? static_cast<Cause>(cause_[key]) : Cause::None;
  }

  // Counts one step of the running key's root; true when that root is over
  // its budget. Uncharged work is counted but never over budget.
  bool Tick();
  // The budget of each root; 0 means none.
  void SetBudget(int64_t budget) { budget_ = budget; }

  // Resumes queued keys first in, first out until the queue is empty. Every
  // registered key that is not done is queued once more at the start.
  RunResult Run();
  bool AllDone() const;

  KeyId Current() const { return current_; }
  // The root of a key; 0 for uncharged keys.
  uint32_t RootOf(KeyId key) const { return key < root_.size() ? root_[key] : 0; }
  int64_t Steps() const { return steps_; }
  // Every registered key, in registration order.
  const std::vector<KeyId>& Order() const { return order_; }
  // Per key, the keys it read (deps) and the keys that read it (dependents),
  // each in first-read order.
  using Edges = absl::flat_hash_map<KeyId, std::vector<KeyId>>;
  const Edges& Deps() const { return deps_; }
  const Edges& Dependents() const { return dependents_; }

 private:
  void grow(KeyId key);
  void queue(KeyId key);
  void wake(KeyId key);
  void record(KeyId from, KeyId to);

  static constexpr uint8_t kDone = 1, kPoisoned = 2, kPropagated = 4, kHasResult = 8, kInReady = 16, kRegistered = 32;

  std::vector<std::unique_ptr<Comp>> comps_;
  std::vector<KeyId> order_;
  // Registered keys not known to be done; compacted by Run.
  std::vector<KeyId> undone_;
  std::vector<uint8_t> flags_, cause_;
  std::vector<uint32_t> result_;
  std::vector<uint32_t> root_;
  absl::flat_hash_map<KeyId, std::vector<KeyId>> waiters_;
  std::vector<KeyId> ready_;
  size_t readyHead_ = 0;
  int64_t budget_ = 0;
  int64_t steps_ = 0;
  std::vector<int64_t> rootSteps_{0};  // root 0: uncharged work
  KeyId current_ = kNoKey;
  Edges deps_, dependents_;
  absl::flat_hash_set<uint64_t> depSeen_;
};

}  // namespace ryn::transform::solver::sched
