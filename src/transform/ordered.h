// Hash maps and sets that iterate in insertion order. The context uses them
// for tables whose iteration reaches output (reachable functions, instances,
// closures), so that a compilation is the same from run to run whatever the
// addresses of its nodes.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace ryn::transform {

// Entries keep their addresses: they live in a deque that only grows.
template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<const K, V>;
  using iterator = typename std::deque<value_type>::iterator;
  using const_iterator = typename std::deque<value_type>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  template <typename Q>
  bool contains(const Q& key) const {
    return index_.contains(key);
  }
  template <typename Q>
  V* find(const Q& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  template <typename Q>
  const V* find(const Q& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // The value under `key`, made default when absent.
  V& operator[](const K& key) { return emplace(key, V{}).first->second; }
  // Adds the entry unless the key is present; the entry and whether it was added.
  std::pair<value_type*, bool> emplace(const K& key, V value) {
    auto [it, added] = index_.emplace(key, entries_.size());
    if (added) entries_.emplace_back(key, std::move(value));
    return {&entries_[it->second], added};
  }

 private:
  absl::flat_hash_map<K, size_t> index_;
  std::deque<value_type> entries_;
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
