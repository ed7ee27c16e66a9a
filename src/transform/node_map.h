// A per-node fact kept in dense arrays indexed by node identity: one array per
// file, indexed by the node's number within its file, so a lookup is two
// array reads instead of hashing a pointer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ast/ast.h"
#include "support/fatal.h"
#include "support/large.h"

namespace ryn::transform {

// Maps syntax nodes to non-null pointers; a null pointer means "no entry".
template <class T>
class NodeMap {
 public:
  // The entry of the node, or null.
  T* Get(const ast::Node* node) const {
    if (ast::NodeID id = node->NodeID(); id != 0) {
      if (const Slots* slots = FileSlots(id >> kLocalBits)) {
        uint32_t local = id & kLocalMask;
        if (local < slots->size() && (*slots)[local] != nullptr) return (*slots)[local];
      }
      if (unnumbered_.empty()) return nullptr;
    }
    // Nodes synthesized after their file was numbered have no identity until
    // the context stamps them; they are few, so a map keyed by address holds
    // their entries, which stay found after the node is numbered.
    auto it = unnumbered_.find(node);
    return it == unnumbered_.end() ? nullptr : it->second;
  }

  // The entry of the node; stops the program when there is none.
  T* at(const ast::Node* node) const {
    T* value = Get(node);
    if (value == nullptr) support::Fatal("transform", "NodeMap::at: node has no entry");
    return value;
  }

  bool contains(const ast::Node* node) const { return Get(node) != nullptr; }

  // The slot of the node, made empty (null) when there is none, as a map's
  // operator[] would. The reference lasts until the next entry is made.
  T*& operator[](const ast::Node* node) {
    ast::NodeID id = node->NodeID();
    if (id == 0) return unnumbered_[node];
    Slots& slots = FileSlotsFor(id >> kLocalBits);
    uint32_t local = id & kLocalMask;
    support::GrowToCover(slots, local);
    T*& slot = slots[local];
    if (slot == nullptr && !unnumbered_.empty()) {
      // The entry made before the node was numbered moves to its slot.
      if (auto it = unnumbered_.find(node); it != unnumbered_.end()) {
        slot = it->second;
        unnumbered_.erase(it);
      }
    }
    return slot;
  }

  // Sets the entry of the node; null removes it.
  void Set(const ast::Node* node, T* value) {
    if (value == nullptr && node->NodeID() == 0) {
      unnumbered_.erase(node);
      return;
    }
    (*this)[node] = value;
  }

  // find() and end() in the manner of a map, for lookups written as
  // `it = m.find(n); it != m.end() ? it->second : ...`.
  struct Entry {
    const ast::Node* first = nullptr;
    T* second = nullptr;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  class Found {
   public:
    Found() = default;
    explicit Found(Entry entry) : entry_(entry) {}
    const Entry* operator->() const { return &entry_; }
    const Entry& operator*() const { return entry_; }
    friend bool operator==(const Found&, const Found&) = default;

   private:
    Entry entry_;
  };
  Found find(const ast::Node* node) const {
    T* value = Get(node);
    return value == nullptr ? Found() : Found(Entry{node, value});
  }
  Found end() const { return Found(); }

  // The number of nodes with an entry.
  size_t size() const {
    size_t n = unnumbered_.size();
    for (const auto& file : files_) {
      for (T* value : file.second) n += value != nullptr;
    }
    return n;
  }

 private:
  static constexpr int kLocalBits = 24;
  // A file's slots run to its node count: megabytes for a large file.
  using Slots = std::vector<T*, support::LargeAllocator<T*>>;
  static constexpr ast::NodeID kLocalMask = (ast::NodeID{1} << kLocalBits) - 1;

  // A program has few files, and lookups come in long runs within one file:
  // the last file found is tried first, then the list.
  const Slots* FileSlots(ast::FileID file) const {
    if (last_ < files_.size() && files_[last_].first == file) return &files_[last_].second;
    for (size_t i = 0; i < files_.size(); i++) {
      if (files_[i].first == file) {
        last_ = i;
        return &files_[i].second;
      }
    }
    return nullptr;
  }

  Slots& FileSlotsFor(ast::FileID file) {
    if (const Slots* found = FileSlots(file)) return const_cast<Slots&>(*found);
    files_.emplace_back(file, Slots());
    last_ = files_.size() - 1;
    return files_.back().second;
  }

  std::vector<std::pair<ast::FileID, Slots>> files_;
  absl::flat_hash_map<const ast::Node*, T*> unnumbered_;
  mutable size_t last_ = 0;
};

}  // namespace ryn::transform
