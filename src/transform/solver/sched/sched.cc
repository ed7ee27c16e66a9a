#include "transform/solver/sched/sched.h"

#include <utility>

namespace ryn::transform::solver::sched {

void Scheduler::grow(KeyId key) {
  if (key < comps_.size()) return;
  size_t n = static_cast<size_t>(key) + 1;
  if (n < comps_.size() * 2) n = comps_.size() * 2;
  comps_.resize(n);
  flags_.resize(n);
  cause_.resize(n);
  result_.resize(n);
  root_.resize(n);
}

void Scheduler::queue(KeyId key) {
  if ((flags_[key] & (kInReady | kDone)) != 0) return;
  flags_[key] |= kInReady;
  ready_.push_back(key);
}

void Scheduler::Add(KeyId key, std::unique_ptr<Comp> comp, bool charged) {
  grow(key);
  if (Registered(key)) return;
  flags_[key] |= kRegistered;
  comps_[key] = std::move(comp);
  order_.push_back(key);
  undone_.push_back(key);
  if (charged) {
    uint32_t parent = current_ == kNoKey ? 0 : root_[current_];
    if (parent == 0) {
      parent = static_cast<uint32_t>(rootSteps_.size());
      rootSteps_.push_back(0);
    }
    root_[key] = parent;
  }
  queue(key);
}

void Scheduler::record(KeyId from, KeyId to) {
  if (from == kNoKey || from == to || root_[from] != 0) return;
  uint64_t pair = static_cast<uint64_t>(from) << 32 | to;
  if (!depSeen_.insert(pair).second) return;
  deps_[from].push_back(to);
  dependents_[to].push_back(from);
}

void Scheduler::NoteRead(KeyId key) { record(current_, key); }

bool Scheduler::Done(KeyId key) {
  NoteRead(key);
  return IsDone(key);
}

bool Scheduler::Poisoned(KeyId key) {
  NoteRead(key);
  return key < flags_.size() && (flags_[key] & kPoisoned) != 0;
}

bool Scheduler::Propagated(KeyId key) {
  NoteRead(key);
  return key < flags_.size() && (flags_[key] & kPropagated) != 0;
}

bool Scheduler::Result(KeyId key, uint32_t* out) {
  NoteRead(key);
  if (key >= flags_.size() || (flags_[key] & kHasResult) == 0) return false;
  *out = result_[key];
  return true;
}

bool Scheduler::Tick() {
  ++steps_;
  uint32_t root = current_ == kNoKey ? 0 : root_[current_];
  int64_t& count = rootSteps_[root];
  ++count;
  return root != 0 && budget_ != 0 && count > budget_;
}

void Scheduler::wake(KeyId key) {
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return;
  std::vector<KeyId> parked = std::move(it->second);
  waiters_.erase(it);
  for (KeyId w : parked) queue(w);
}

bool Scheduler::AllDone() const {
  for (KeyId k : undone_) {
    if (!IsDone(k)) return false;
  }
  return true;
}

RunResult Scheduler::Run() {
  // Every pending key, parked ones included, gets one more resumption.
  size_t kept = 0;
  for (KeyId k : undone_) {
    if (IsDone(k)) continue;
    undone_[kept++] = k;
    queue(k);
  }
  undone_.resize(kept);

  while (readyHead_ < ready_.size()) {
    KeyId k = ready_[readyHead_++];
    if (readyHead_ == ready_.size()) {
      ready_.clear();
      readyHead_ = 0;
    }
    flags_[k] &= static_cast<uint8_t>(~kInReady);
    if (IsDone(k)) continue;
    current_ = k;
    Step step = comps_[k]->Resume(*this);
    current_ = kNoKey;
    // A finished computation is never resumed again.
    if (step.status != Status::Blocked) comps_[k].reset();
    switch (step.status) {
      case Status::Solved:
        flags_[k] |= kDone | (step.hasResult ? kHasResult : 0);
        result_[k] = step.result;
        wake(k);
        break;
      case Status::Blocked: {
        if (step.blockedOn == kNoKey) break;  // pending until the next Run
        KeyId b = step.blockedOn;
        grow(b);
        record(k, b);
        if (IsDone(b)) {
          queue(k);
        } else {
          waiters_[b].push_back(k);
        }
        break;
      }
      case Status::Poisoned:
        flags_[k] |= kDone | kPoisoned;
        cause_[k] = static_cast<uint8_t>(step.cause);
        wake(k);
        break;
      case Status::Propagated:
        flags_[k] |= kDone | kHasResult | kPropagated;
        result_[k] = step.result;
        wake(k);
        break;
    }
  }
  return AllDone() ? RunResult::Finished : RunResult::NoProgress;
}

}  // namespace ryn::transform::solver::sched
