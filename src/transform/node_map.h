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

namespace ryn::transform {

// Maps syntax nodes to non-null pointers; a null pointer means "no entry".
template <class T>
class NodeMap {
 public:
  // The entry of the node, or null.
  T* Get(const ast::Node* node) const {
    if (ast::NodeID id = node->NodeID(); id != 0) {
      if (const std::vector<T*>* slots = FileSlots(id >> kLocalBits)) {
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

  // Sets the entry of the node; null removes it.
  void Set(const ast::Node* node, T* value) {
    ast::NodeID id = node->NodeID();
    if (id == 0) {
      if (value == nullptr) {
        unnumbered_.erase(node);
      } else {
        unnumbered_[node] = value;
      }
      return;
    }
    if (!unnumbered_.empty()) unnumbered_.erase(node);
    std::vector<T*>& slots = FileSlotsFor(id >> kLocalBits);
    uint32_t local = id & kLocalMask;
    if (local >= slots.size()) {
      if (value == nullptr) return;
      slots.resize(std::max<size_t>(local + 1, slots.size() * 2), nullptr);
    }
    size_ += (value != nullptr) - (slots[local] != nullptr);
    slots[local] = value;
  }

  // The number of nodes with an entry.
  size_t size() const { return size_ + unnumbered_.size(); }

 private:
  static constexpr int kLocalBits = 24;
  static constexpr ast::NodeID kLocalMask = (ast::NodeID{1} << kLocalBits) - 1;

  // A program has few files, and lookups come in long runs within one file:
  // the last file found is tried first, then the list.
  const std::vector<T*>* FileSlots(ast::FileID file) const {
    if (last_ < files_.size() && files_[last_].first == file) return &files_[last_].second;
    for (size_t i = 0; i < files_.size(); i++) {
      if (files_[i].first == file) {
        last_ = i;
        return &files_[i].second;
      }
    }
    return nullptr;
  }

  std::vector<T*>& FileSlotsFor(ast::FileID file) {
    if (const std::vector<T*>* found = FileSlots(file)) return const_cast<std::vector<T*>&>(*found);
    files_.emplace_back(file, std::vector<T*>());
    last_ = files_.size() - 1;
    return files_.back().second;
  }

  std::vector<std::pair<ast::FileID, std::vector<T*>>> files_;
  absl::flat_hash_map<const ast::Node*, T*> unnumbered_;
  mutable size_t last_ = 0;
  size_t size_ = 0;
};

}  // namespace ryn::transform
