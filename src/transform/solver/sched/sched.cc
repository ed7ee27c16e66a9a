#include "transform/solver/sched/sched.h"

#include <algorithm>
#include <utility>

namespace ryn::transform::solver::sched {

void Scheduler::growTo(KeyId key) {
  size_t n = static_cast<size_t>(key) + 1;
  // Within the room reserved, the records grow a few pages at a time:
  // doubling them would write memory no key ever uses.
  constexpr size_t kStep = 4096;
  if (n <= flags_.capacity()) {
    n = std::min(flags_.capacity(), n + kStep);
  } else if (n < size_ * 2) {
    n = size_ * 2;
  }
  size_ = n;
  flags_.resize(n);
  result_.resize(n, kNoNode);
  root_.resize(n);
  if (recordReads_) lastReader_.resize(n, kNoKey);
}

void Scheduler::Reserve(size_t keys) {
  flags_.reserve(keys);
  result_.reserve(keys);
  root_.reserve(keys);
  if (recordReads_) lastReader_.reserve(keys);
  order_.reserve(keys);
}

void Scheduler::Add(KeyId key, std::unique_ptr<Comp> comp, bool charged) {
  grow(key);
  if (Registered(key)) return;
  flags_[key] |= kOwnComp;
  comps_[key] = std::move(comp);
  Add(key, charged);
}

void Scheduler::addSlow(KeyId key, bool charged) {
  flags_[key] |= kRegistered;
  order_.push_back(key);
  if (charged) {
    uint32_t parent = current_ == kNoKey ? 0 : root_[current_];
    if (parent == 0) {
      parent = static_cast<uint32_t>(rootSteps_.size());
      rootSteps_.push_back(0);
      rootRequired_.push_back(current_ != kNoKey && Required(current_) ? 1 : 0);
    }
    root_[key] = parent;
  }
  if (!running_ && deferredFrom_ == kNoDeferred && readyHead_ == ready_.size()) deferredFrom_ = order_.size() - 1;
  if (deferredFrom_ != kNoDeferred) return;
  queue(key);
}

void Scheduler::flushDeferred() {
  size_t from = deferredFrom_;
  deferredFrom_ = kNoDeferred;
  for (size_t i = from; i < order_.size(); ++i) queue(order_[i]);
}

void Scheduler::record(KeyId from, KeyId to) {
  if (!recordReads_ || from == kNoKey || from == to || root_[from] != 0) return;
  grow(to);
  if (lastReader_[to] == from) return;
  lastReader_[to] = from;
  edges_.emplace_back(from, to);
}

void Scheduler::buildIndex() {
  if (indexedEdges_ == edges_.size()) return;
  indexedEdges_ = edges_.size();
  // Counting sort by key, stable, so each list keeps first-read order; a
  // repeated pair is dropped by marking, per list, the ids already in it.
  auto build = [&](Index& index, bool byReader) {
    std::vector<uint32_t> count(size_ + 1, 0);
    std::vector<KeyId> seen(size_, kNoKey);
    for (size_t i = 0; i < edges_.size(); ++i) {
      KeyId owner = byReader ? edges_[i].first : edges_[i].second;
      ++count[owner + 1];
    }
    index.start.assign(size_ + 1, 0);
    for (size_t k = 0; k < size_; ++k) index.start[k + 1] = index.start[k] + count[k + 1];
    std::vector<KeyId> all(edges_.size());
    std::vector<uint32_t> fill(index.start.begin(), index.start.end() - 1);
    for (const auto& [from, to] : edges_) {
      KeyId owner = byReader ? from : to;
      all[fill[owner]++] = byReader ? to : from;
    }
    // Fold repeats within each list, keeping the first.
    index.ids.clear();
    index.ids.reserve(all.size());
    std::vector<uint32_t> start(size_ + 1, 0);
    for (size_t k = 0; k < size_; ++k) {
      start[k] = static_cast<uint32_t>(index.ids.size());
      for (uint32_t i = index.start[k]; i < index.start[k + 1]; ++i) {
        KeyId other = all[i];
        if (seen[other] == k) continue;
        seen[other] = static_cast<KeyId>(k);
        index.ids.push_back(other);
      }
    }
    start[size_] = static_cast<uint32_t>(index.ids.size());
    index.start = std::move(start);
  };
  build(deps_, true);
  build(dependents_, false);
}

std::span<const KeyId> Scheduler::DepsOf(KeyId key) {
  buildIndex();
  return deps_.of(key);
}

std::span<const KeyId> Scheduler::DependentsOf(KeyId key) {
  buildIndex();
  return dependents_.of(key);
}

void Scheduler::require(KeyId key) {
  grow(key);
  constexpr uint8_t kFinished = kDone | kPoisoned | kPropagated | kHasResult | kRegistered | kOwnComp;
  if ((flags_[key] & kPoisoned) != 0 && static_cast<Cause>(result_[key]) == Cause::Speculative) {
    // Nothing waits on a finished key, and its computation is gone: clearing
    // it lets the reader register it anew, under the reader's root.
    flags_[key] &= static_cast<uint8_t>(~kFinished);
    result_[key] = kNoNode;
    root_[key] = 0;
  }
  flags_[key] |= kRequired;
  if (root_[key] != 0) rootRequired_[root_[key]] = 1;
  if (current_ != kNoKey) currentRequired_ = Required(current_);
}

void Scheduler::Charge(int64_t steps) {
  steps_ += steps;
  rootSteps_[current_ == kNoKey ? 0 : root_[current_]] += steps;
}

void Scheduler::wakeParked(uint32_t node) {
  // The list is newest first: queue in parking order.
  woken_.clear();
  while (node != kNoNode) {
    WaitNode& n = waitNodes_[node];
    woken_.push_back(n.waiter);
    uint32_t next = n.next;
    n.next = freeNodes_;
    freeNodes_ = node;
    node = next;
  }
  for (auto it = woken_.rbegin(); it != woken_.rend(); ++it) queue(*it);
}

bool Scheduler::AllDone() const {
  bool all = true;
  forUndone([&](KeyId k) { all = all && IsDone(k); });
  return all;
}

size_t Scheduler::AbandonStuckAttempts() {
  // The keys parked on those that give up are queued once all have given
  // up, in the order these were found.
  std::vector<uint32_t> parked;
  forUndone([&](KeyId k) {
    if (IsDone(k) || root_[k] == 0 || rootRequired_[root_[k]] != 0) return;
    flags_[k] |= kDone | kPoisoned;
    parked.push_back(result_[k]);
    result_[k] = static_cast<uint32_t>(Cause::Speculative);
    if ((flags_[k] & kOwnComp) != 0) comps_.erase(k);
  });
  for (uint32_t waiters : parked) wake(waiters);
  return parked.size();
}

RunResult Scheduler::Run() {
  // Every pending key, parked ones included, gets one more resumption: the
  // deferred keys first, as queued before the run, then the others.
  size_t deferredFrom = deferredFrom_, deferredTo = order_.size();
  deferredFrom_ = kNoDeferred;
  if (deferredFrom == kNoDeferred) deferredFrom = deferredTo;
  // Every registered key has its records: the registration order is read
  // without checking each key against them.
  {
    uint8_t* flags = flags_.data();
    const KeyId* order = order_.data();
    for (size_t i = deferredFrom; i < deferredTo; ++i) {
      uint8_t& f = flags[order[i]];
      if ((f & kDone) == 0) f |= kInReady;
    }
  }
  for (KeyId k : undone_) {
    if (!IsDone(k)) queue(k);
  }
  for (size_t i = unseenFrom_; i < deferredFrom; ++i) {
    if (!IsDone(order_[i])) queue(order_[i]);
  }
  running_ = true;

  while (deferredFrom < deferredTo || readyHead_ < ready_.size()) {
    KeyId k;
    if (deferredFrom < deferredTo) {
      k = order_[deferredFrom++];
    } else {
      k = ready_[readyHead_++];
      if (readyHead_ == ready_.size()) {
        ready_.clear();
        readyHead_ = 0;
      }
    }
    // Every queued key has its records; a done one is a repeat of a key
    // registered again, or one finished since it was queued.
    uint8_t f = flags_[k];
    flags_[k] = f & static_cast<uint8_t>(~kInReady);
    if ((f & kDone) != 0) continue;
    current_ = k;
    currentRequired_ = (f & kRequired) != 0 || rootRequired_[root_[k]] != 0;
    bool own = (f & kOwnComp) != 0;
    Comp* comp = own ? comps_.find(k)->second.get() : runner_;
    Step step = comp->Resume(*this);
    current_ = kNoKey;
    currentRequired_ = false;
    // A finished computation is never resumed again.
    if (own && step.status != Status::Blocked) comps_.erase(k);
    uint32_t waiters = result_[k];
    switch (step.status) {
      case Status::Solved:
        flags_[k] |= kDone | (step.hasResult ? kHasResult : 0);
        result_[k] = step.result;
        wake(waiters);
        break;
      case Status::Blocked: {
        if (step.blockedOn == kNoKey) break;  // pending until the next Run
        KeyId b = step.blockedOn;
        grow(b);
        if (recordReads_) record(k, b);
        if (IsDone(b)) {
          queue(k);
        } else {
          uint32_t node;
          if (freeNodes_ != kNoNode) {
            node = freeNodes_;
            freeNodes_ = waitNodes_[node].next;
            waitNodes_[node] = WaitNode{k, result_[b]};
          } else {
            node = static_cast<uint32_t>(waitNodes_.size());
            waitNodes_.push_back(WaitNode{k, result_[b]});
          }
          result_[b] = node;
        }
        break;
      }
      case Status::Poisoned:
        flags_[k] |= kDone | kPoisoned;
        // An attempt's evaluation ran out of its own small budget; a key
        // outside evaluations passes on the cause it read.
        result_[k] = static_cast<uint32_t>(
            step.cause == Cause::Budget && root_[k] != 0 && rootRequired_[root_[k]] == 0 ? Cause::Speculative
                                                                                        : step.cause);
        wake(waiters);
        break;
      case Status::Propagated:
        flags_[k] |= kDone | kHasResult | kPropagated;
        result_[k] = step.result;
        wake(waiters);
        break;
    }
  }
  running_ = false;
  const uint8_t* flags = flags_.data();
  size_t kept = 0;
  for (KeyId k : undone_) {
    if ((flags[k] & kDone) == 0) undone_[kept++] = k;
  }
  undone_.resize(kept);
  const KeyId* order = order_.data();
  for (size_t i = unseenFrom_, n = order_.size(); i < n; ++i) {
    if ((flags[order[i]] & kDone) == 0) undone_.push_back(order[i]);
  }
  unseenFrom_ = order_.size();
  return undone_.empty() ? RunResult::Finished : RunResult::NoProgress;
}

}  // namespace ryn::transform::solver::sched
