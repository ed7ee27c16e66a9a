// Hash maps and sets that iterate in insertion order. The context uses them
// for tables whose iteration reaches output (reachable functions, instances,
// closures), so that a compilation is the same from run to run whatever the
// addresses of its nodes.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace ryn::transform {

// Entries keep their addresses: they live in a deque that only grows. An
// erased entry leaves an empty slot behind, so erasing keeps the order of the
// others and never moves them; iteration skips the empty slots.
template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<const K, V>;

 private:
  using Slots = std::deque<std::optional<value_type>>;

  template <typename SlotIt, typename Ref>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OrderedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = Ref&;
    using pointer = Ref*;

    Iter() = default;
    Iter(SlotIt it, SlotIt end) : it_(it), end_(end) { skip(); }
    reference operator*() const { return **it_; }
    pointer operator->() const { return &**it_; }
    Iter& operator++() {
      ++it_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }

   private:
    void skip() {
      while (it_ != end_ && !it_->has_value()) ++it_;
    }
    SlotIt it_{};
    SlotIt end_{};
  };

 public:
  using iterator = Iter<typename Slots::iterator, value_type>;
  using const_iterator = Iter<typename Slots::const_iterator, const value_type>;

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  iterator begin() { return iterator(entries_.begin(), entries_.end()); }
  iterator end() { return iterator(entries_.end(), entries_.end()); }
  const_iterator begin() const { return const_iterator(entries_.begin(), entries_.end()); }
  const_iterator end() const { return const_iterator(entries_.end(), entries_.end()); }

  template <typename Q>
  bool contains(const Q& key) const {
    return index_.contains(key);
  }
  template <typename Q>
  V* find(const Q& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second]->second;
  }
  template <typename Q>
  const V* find(const Q& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second]->second;
  }
  // The value under `key`, made default when absent.
  V& operator[](const K& key) { return emplace(key, V{}).first->second; }
  // Adds the entry unless the key is present; the entry and whether it was
  // added. A key erased before is added again at the end.
  std::pair<value_type*, bool> emplace(const K& key, V value) {
    auto [it, added] = index_.emplace(key, entries_.size());
    if (added) entries_.emplace_back(std::in_place, key, std::move(value));
    return {&*entries_[it->second], added};
  }
  // Removes the entry of `key`; true when there was one. The other entries
  // keep their order and their addresses.
  template <typename Q>
  bool erase(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_[it->second].reset();
    index_.erase(it);
    return true;
  }
  // Removes every entry for which `pred(key, value)` holds; the count removed.
  template <typename Pred>
  size_t erase_if(Pred pred) {
    size_t removed = 0;
    for (auto& slot : entries_) {
      if (slot.has_value() && pred(slot->first, slot->second)) {
        index_.erase(slot->first);
        slot.reset();
        ++removed;
      }
    }
    return removed;
  }

 private:
  absl::flat_hash_map<K, size_t> index_;
  Slots entries_;
};

template <typename K>
class OrderedSet {
 public:
  using const_iterator = typename std::deque<K>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  template <typename Q>
  bool contains(const Q& key) const {
    return index_.contains(key);
  }
  // Adds the key; true when it was not there yet.
  bool insert(const K& key) {
    if (!index_.emplace(key, entries_.size()).second) return false;
    entries_.push_back(key);
    return true;
  }

 private:
  absl::flat_hash_map<K, size_t> index_;
  std::deque<K> entries_;
};

}  // namespace ryn::transform
