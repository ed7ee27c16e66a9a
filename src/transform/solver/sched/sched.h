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
//
// Most evaluations are attempts: folding a call the program would as well
// make at run time. A root is "required" when work that needs its value
// known reads it (directly, or through keys that such work read); other
// roots get a small budget and give up quietly (the cause Speculative). A
// key that gave up so is computed afresh, with the full budget, once
// required work reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "support/large.h"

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
  // An evaluation no required work had read ran out of the small budget of
  // attempts; it is never reported, and is run again when required.
  Speculative = 3,
};

// Every query returns a step: the words first and the bytes after them, it
// fills 12 bytes and comes back in registers. The byte left over at its end
// is free for a record that holds a step (see Answer).
struct Step {
  uint32_t result = 0;
  KeyId blockedOn = kNoKey;
  Status status = Status::Solved;
  bool hasResult = false;
  Cause cause = Cause::None;

  static Step Solved(uint32_t result) { return Step{result, kNoKey, Status::Solved, true, Cause::None}; }
  static Step Done() { return Step{0, kNoKey, Status::Solved, false, Cause::None}; }
  static Step Blocked(KeyId on) { return Step{0, on, Status::Blocked, false, Cause::None}; }
  static Step Poisoned(Cause cause = Cause::None) { return Step{0, kNoKey, Status::Poisoned, false, cause}; }
  static Step Propagated(uint32_t result) { return Step{result, kNoKey, Status::Propagated, true, Cause::None}; }
  bool solved() const { return status == Status::Solved; }
};
static_assert(sizeof(Step) == 12);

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
  // The per-key tables run to millions of entries in a large program and
  // all go at once with the scheduler: in their own mappings, they go back
  // to the system then instead of leaving holes in the allocator's heap.
  template <class T>
  using PerKey = std::vector<T, support::LargeAllocator<T>>;

  // Registers the computation of `key` and queues it, unless the key already
  // has one (the first registration wins). A charged key counts its steps
  // against a root: the running key's root, or a new root when the running
  // key has none.
  void Add(KeyId key, std::unique_ptr<Comp> comp, bool charged);
  // Registers `key` to be run by the shared runner, which finds what to
  // compute from Current(): most keys need no state of their own, and a
  // program has millions of them.
  [[gnu::always_inline]] void Add(KeyId key, bool charged) {
    grow(key);
    if ((flags_[key] & kRegistered) != 0) return;
    // The seeding registers most keys, outside a run and uncharged: after
    // the first they only join the deferred keys, costing no call.
    if (!charged && deferredFrom_ != kNoDeferred) {
      flags_[key] |= kRegistered;
      order_.push_back(key);
      return;
    }
    addSlow(key, charged);
  }
  void SetRunner(Comp* runner) { runner_ = runner; }
  // Makes room for about `keys` keys at once, so the per-key records are not
  // copied as they grow.
  void Reserve(size_t keys);
  bool Registered(KeyId key) const { return key < flags_.size() && (flags_[key] & kRegistered) != 0; }
  bool IsDone(KeyId key) const { return key < flags_.size() && (flags_[key] & kDone) != 0; }

  // Records that the running computation read `key`; nothing when none runs,
  // when it reads itself, or when it belongs to an evaluation (the keys
  // inside an evaluation come and go with its arguments; the graph keeps the
  // reads of the program's own queries).
  void NoteRead(KeyId key) {
    if (recordReads_) record(current_, key);
  }
  // Whether reads are recorded at all (they are by default). A caller that
  // never asks for the graph turns them off: a program makes about a hundred
  // reads per function, and keeping them costs time and memory.
  void RecordReads(bool on) {
    recordReads_ = on;
    if (on) lastReader_.resize(size_, kNoKey);
  }
  bool RecordsReads() const { return recordReads_; }
  // Called before the running key reads `key`: when the running key is
  // required, or `required` says the read needs the value known, `key` and
  // its root become required, and a key that gave up on the small budget is
  // cleared, to be registered and computed again.
  void Demand(KeyId key, bool required) {
    // Most reads come from work nothing needs known: they change nothing.
    if (!required && !currentRequired_) return;
    require(key);
  }
  // The probes record the read, then tell the key's state. The solver
  // probes keys millions of times: they cost no call.
  bool Done(KeyId key) {
    NoteRead(key);
    return IsDone(key);
  }
  bool Poisoned(KeyId key) {
    NoteRead(key);
    return key < size_ && (flags_[key] & kPoisoned) != 0;
  }
  bool Propagated(KeyId key) {
    NoteRead(key);
    return key < size_ && (flags_[key] & kPropagated) != 0;
  }
  // The probes above at once: records the read and gives the key's state
  // flags (State*), none for a key the work list has not seen. A demand reads
  // them once rather than probing four times.
  uint8_t State(KeyId key) {
    NoteRead(key);
    return key < size_ ? flags_[key] : 0;
  }
  // The result stored for a key whose state has StateHasResult.
  uint32_t StoredResult(KeyId key) const { return result_[key]; }
  // The stored result of a key finished solved or propagated.
  bool Result(KeyId key, uint32_t* out) {
    NoteRead(key);
    if (key >= size_ || (flags_[key] & kHasResult) == 0) return false;
    *out = result_[key];
    return true;
  }
  // Why a poisoned key failed.
  Cause PoisonCause(KeyId key) const {
    return key < size_ && (flags_[key] & kPoisoned) != 0 ? static_cast<Cause>(result_[key]) : Cause::None;
  }

  // Counts one step of the running key's root; true when that root is over
  // its budget. Uncharged work is counted but never over budget. Every
  // answer ticks: it costs no call.
  bool Tick() {
    ++steps_;
    uint32_t root = current_ == kNoKey ? 0 : root_[current_];
    int64_t count = ++rootSteps_[root];
    if (root == 0) return false;
    int64_t budget = rootRequired_[root] != 0 ? budget_ : speculativeBudget_;
    return budget != 0 && count > budget;
  }
  // Counts `steps` more of the running key's root at once, for work that
  // grows with its input; the root's next Tick tells whether it ran out.
  void Charge(int64_t steps);
  // The budget of each required root and of each attempt; 0 means none.
  void SetBudget(int64_t budget, int64_t speculative) {
    budget_ = budget;
    speculativeBudget_ = speculative;
  }

  // Resumes queued keys first in, first out until the queue is empty. Every
  // registered key that is not done is queued once more at the start.
  RunResult Run();
  bool AllDone() const;
  // After a run without progress: an attempt waiting on itself (a call
  // recursing with the same arguments) would wait forever, and no required
  // work needs its value, so each unfinished key of an attempt gives up as
  // one out of its budget does, leaving the call to run time. Returns how
  // many gave up; the keys waiting on them are queued for the next Run.
  size_t AbandonStuckAttempts();

  KeyId Current() const { return current_; }
  // The root of a key; 0 for uncharged keys.
  uint32_t RootOf(KeyId key) const { return key < root_.size() ? root_[key] : 0; }
  // Whether the value of `key` is needed known.
  bool Required(KeyId key) const {
    return key < size_ && ((flags_[key] & kRequired) != 0 || rootRequired_[root_[key]] != 0);
  }
  int64_t Steps() const { return steps_; }
  // Every registered key, in registration order.
  const PerKey<KeyId>& Order() const { return order_; }
  // Per key, the keys it read (deps) and the keys that read it (dependents),
  // each once and in first-read order. The first call after new reads builds
  // the index over the whole edge list.
  std::span<const KeyId> DepsOf(KeyId key);
  std::span<const KeyId> DependentsOf(KeyId key);
  // Every recorded read as (reader, read) pairs in the order made; a pair
  // read again by a key resumed later may appear more than once.
  const std::vector<std::pair<KeyId, KeyId>>& Edges() const { return edges_; }

 private:
  void grow(KeyId key) {
    if (key >= size_) growTo(key);
  }
  void growTo(KeyId key);
  void addSlow(KeyId key, bool charged);
  void require(KeyId key);
  void queue(KeyId key) {
    if (deferredFrom_ != kNoDeferred) flushDeferred();
    if ((flags_[key] & (kInReady | kDone)) != 0) return;
    flags_[key] |= kInReady;
    ready_.push_back(key);
  }
  // Queues the keys registered outside a run while the queue was empty, in
  // registration order, ahead of anything queued after them.
  void flushDeferred();
  // Calls fn on each registered key not known to be done, in registration
  // order (repeats included).
  template <typename Fn>
  void forUndone(Fn fn) const {
    for (KeyId k : undone_) fn(k);
    for (size_t i = unseenFrom_; i < order_.size(); ++i) fn(order_[i]);
  }
  // Queues the keys parked on a key that finished, the list its slot held
  // until then; most finished keys have none.
  void wake(uint32_t waiters) {
    if (waiters != kNoNode) wakeParked(waiters);
  }
  void wakeParked(uint32_t node);
  void record(KeyId from, KeyId to);
  void buildIndex();

  static constexpr uint8_t kDone = 1, kPoisoned = 2, kPropagated = 4, kHasResult = 8, kInReady = 16, kRegistered = 32,
                           kOwnComp = 64, kRequired = 128;

 public:
  // The flags of State.
  static constexpr uint8_t StateDone = kDone, StatePoisoned = kPoisoned, StatePropagated = kPropagated,
                           StateHasResult = kHasResult, StateRegistered = kRegistered;

 private:

  // A compact index: the ids of key k are ids[start[k] .. start[k + 1]).
  struct Index {
    std::vector<uint32_t> start;
    std::vector<KeyId> ids;
    std::span<const KeyId> of(KeyId key) const {
      if (static_cast<size_t>(key) + 1 >= start.size()) return {};
      return {ids.data() + start[key], ids.data() + start[key + 1]};
    }
  };

  Comp* runner_ = nullptr;
  // The computations of keys registered with one of their own.
  absl::flat_hash_map<KeyId, std::unique_ptr<Comp>> comps_;
  PerKey<KeyId> order_;
  // The registered keys not known to be done are undone_ followed by
  // order_[unseenFrom_..]: the keys registered since the last run ended
  // are read from order_ rather than copied, since a program registers
  // millions of keys before its first run. Run compacts them into undone_.
  std::vector<KeyId> undone_;
  size_t unseenFrom_ = 0;
  // Keys registered outside a run while nothing was queued are not queued
  // one by one: they are order_[deferredFrom_..], and the next run takes
  // them first, straight from order_, as the queue would have held them.
  static constexpr size_t kNoDeferred = SIZE_MAX;
  size_t deferredFrom_ = kNoDeferred;
  bool running_ = false;
  PerKey<uint8_t> flags_;
  // One word per key, read by what the flags say: while the key is not done,
  // the head of the list of keys parked on it (kNoNode: none); once done,
  // its result, or the cause of its failure when poisoned. Nothing parks on
  // a finished key, so the list is gone before the word is needed for more.
  PerKey<uint32_t> result_;
  PerKey<uint32_t> root_;
  // The keys parked on a key: a list through waitNodes_, newest first;
  // nodes of woken lists are reused.
  struct WaitNode {
    KeyId waiter;
    uint32_t next;
  };
  static constexpr uint32_t kNoNode = UINT32_MAX;
  PerKey<WaitNode> waitNodes_;
  uint32_t freeNodes_ = kNoNode;
  std::vector<KeyId> woken_;
  std::vector<KeyId> ready_;
  size_t readyHead_ = 0;
  int64_t budget_ = 0;
  int64_t speculativeBudget_ = 0;
  int64_t steps_ = 0;
  std::vector<int64_t> rootSteps_{0};  // root 0: uncharged work
  std::vector<uint8_t> rootRequired_{0};
  KeyId current_ = kNoKey;
  // Whether the running key is required, kept as its key or root becomes
  // required: every demand asks.
  bool currentRequired_ = false;
  size_t size_ = 0;  // the length of every per-key vector
  // The dependency records, appended as reads happen; a read is dropped when
  // the same key was the last to read it, which leaves only the repeats of
  // resumed computations for the index to fold.
  std::vector<std::pair<KeyId, KeyId>> edges_;
  std::vector<KeyId> lastReader_;
  bool recordReads_ = true;
  Index deps_, dependents_;
  size_t indexedEdges_ = SIZE_MAX;
};

}  // namespace ryn::transform::solver::sched
