#include "transform/solver/sched/sched.h"

#include <utility>

namespace ryn::transform::solver::sched {

void Scheduler::grow(KeyId key) {
  if (key < comps_.size()) return;
  size_t n = static_cast<size_t>(key) + 1;
  if (n < comps_.size() * 2) n = comps_.size() * 2;
  comps_.resize(n);
  done_.resize(n);
  poisoned_.resize(n);
  propagated_.resize(n);
  hasResult_.resize(n);
  inReady_.resize(n);
  cause_.resize(n);
  result_.resize(n);
  root_.resize(n);
  waiters_.resize(n);
  deps_.resize(n);
  dependents_.resize(n);
}

void Scheduler::queue(KeyId key) {
  if (inReady_[key] || done_[key]) return;
  inReady_[key] = 1;
  ready_.push_back(key);
}

void Scheduler::Add(KeyId key, std::unique_ptr<Comp> comp, bool charged) {
  grow(key);
  if (comps_[key] != nullptr) return;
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
  if (from == kNoKey || from == to) return;
  uint64_t pair = static_cast<uint64_t>(from) << 32 | to;
  if (!depSeen_.insert(pair).second) return;
  grow(from > to ? from : to);
  deps_[from].push_back(to);
  dependents_[to].push_back(from);
}

void Scheduler::NoteRead(KeyId key) { record(current_, key); }

bool Scheduler::Done(KeyId key) {
  NoteRead(key);
  return key < done_.size() && done_[key];
}

bool Scheduler::Poisoned(KeyId key) {
  NoteRead(key);
  return key < poisoned_.size() && poisoned_[key];
}

bool Scheduler::Propagated(KeyId key) {
  NoteRead(key);
  return key < propagated_.size() && propagated_[key];
}

bool Scheduler::Result(KeyId key, uint32_t* out) {
  NoteRead(key);
  if (key >= hasResult_.size() || !hasResult_[key]) return false;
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
  std::vector<KeyId> parked = std::move(waiters_[key]);
  waiters_[key].clear();
  for (KeyId w : parked) queue(w);
}

bool Scheduler::AllDone() const {
  for (KeyId k : undone_) {
    if (!done_[k]) return false;
  }
  return true;
}

RunResult Scheduler::Run() {
  // Every pending key, parked ones included, gets one more resumption.
  size_t kept = 0;
  for (KeyId k : undone_) {
    if (done_[k]) continue;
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
    inReady_[k] = 0;
    if (done_[k]) continue;
    current_ = k;
    Step step = comps_[k]->Resume(*this);
    current_ = kNoKey;
    switch (step.status) {
      case Status::Solved:
        done_[k] = 1;
        hasResult_[k] = step.hasResult;
        result_[k] = step.result;
        wake(k);
        break;
      case Status::Blocked: {
        if (step.blockedOn == kNoKey) break;  // pending until the next Run
        KeyId b = step.blockedOn;
        grow(b);
        record(k, b);
        if (done_[b]) {
          queue(k);
        } else {
          waiters_[b].push_back(k);
        }
        break;
      }
      case Status::Poisoned:
        done_[k] = 1;
        poisoned_[k] = 1;
        cause_[k] = static_cast<uint8_t>(step.cause);
        wake(k);
        break;
      case Status::Propagated:
        done_[k] = 1;
        hasResult_[k] = 1;
        result_[k] = step.result;
        propagated_[k] = 1;
        wake(k);
        break;
    }
  }
  return AllDone() ? RunResult::Finished : RunResult::NoProgress;
}

}  // namespace ryn::transform::solver::sched
