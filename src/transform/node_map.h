// A per-node fact kept in dense arrays indexed by node identity: one array per
// file, indexed by the node's number within its file, so a lookup is two
// array reads instead of hashing a pointer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ast/ast.h"
#include "support/fatal.h"
#include "support/large.h"

namespace ryn::transform {

// Maps syntax nodes to non-null pointers; a null pointer means "no entry".
// A node's slot holds a 4-byte reference into the map's list of values
// rather than the pointer: most of a large file's nodes have a slot, and a
// value (a scope, a symbol) is mostly set on many nodes in a run.
template <class T>
class NodeMap {
 public:
  NodeMap() = default;
  NodeMap(const NodeMap&) = delete;
  NodeMap& operator=(const NodeMap&) = delete;
  // The list of files keeps its storage when moved, so the last file's
  // slots stay where they are; the map moved from forgets them.
  NodeMap(NodeMap&& other) noexcept { *this = std::move(other); }
  NodeMap& operator=(NodeMap&& other) noexcept {
    files_ = std::move(other.files_);
    values_ = std::move(other.values_);
    std::copy(std::begin(other.recent_), std::end(other.recent_), std::begin(recent_));
    std::fill(std::begin(other.recent_), std::end(other.recent_), Recent{});
    unnumbered_ = std::move(other.unnumbered_);
    lastFile_ = std::exchange(other.lastFile_, ~ast::FileID{0});
    lastSlots_ = std::exchange(other.lastSlots_, nullptr);
    return *this;
  }

  // The entry of the node, or null.
  T* Get(const ast::Node* node) const {
    if (ast::NodeID id = node->NodeID(); id != 0) {
      ast::FileID file = id >> kLocalBits;
      if (const Slots* slots = file == lastFile_ ? lastSlots_ : FileSlots(file)) {
        uint32_t local = id & kLocalMask;
        if (local < slots->size() && (*slots)[local] != 0) return values_[(*slots)[local] - 1];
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

  // Sets the entry of the node; null removes it. An entry made before the
  // node was numbered gives way to it: the slot is read first, so the entry
  // kept by address is only dropped when the slot is cleared, which spares
  // every setting a hash once any node has been set unnumbered.
  //
  // Most settings are of a numbered node of the file set last, whose slot
  // exists, to a value set lately: they are done inline, and every other
  // setting in a call.
  void Set(const ast::Node* node, T* value) {
    ast::NodeID id = node->NodeID();
    if (id != 0 && value != nullptr && (id >> kLocalBits) == lastFile_) {
      uint32_t local = id & kLocalMask;
      Recent& recent = recentOf(value);
      if (local < lastSlots_->size() && recent.value == value) {
        const_cast<Slots&>(*lastSlots_)[local] = recent.ref;
        return;
      }
    }
    setAny(node, value);
  }

 private:
  [[gnu::noinline]] void setAny(const ast::Node* node, T* value) {
    ast::NodeID id = node->NodeID();
    if (id == 0) {
      if (value == nullptr) {
        unnumbered_.erase(node);
      } else {
        unnumbered_[node] = value;
      }
      return;
    }
    Slots& slots = FileSlotsFor(id >> kLocalBits);
    uint32_t local = id & kLocalMask;
    slots.GrowToCover(local);
    if (value == nullptr && !unnumbered_.empty()) unnumbered_.erase(node);
    slots[local] = value == nullptr ? 0 : refOf(value);
  }

 public:
  // The entry of the node as a map's operator[] gives it: read it, or
  // assign to set it.
  class Slot {
   public:
    Slot(NodeMap& map, const ast::Node* node) : map_(map), node_(node) {}
    Slot& operator=(T* value) {
      map_.Set(node_, value);
      return *this;
    }
    operator T*() const { return map_.Get(node_); }  // NOLINT(google-explicit-constructor)

   private:
    NodeMap& map_;
    const ast::Node* node_;
  };
  Slot operator[](const ast::Node* node) { return Slot(*this, node); }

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
    size_t n = 0;
    for (const auto& file : files_) {
      for (uint32_t ref : file.second) n += ref != 0;
    }
    for (const auto& [node, value] : unnumbered_) n += !hasSlot(node);
    return n;
  }

 private:
  static constexpr int kLocalBits = 24;
  // A file's slots run to its node count: megabytes for a large file.
  using Slots = support::DenseTable<uint32_t>;
  static constexpr ast::NodeID kLocalMask = (ast::NodeID{1} << kLocalBits) - 1;

  // True when the node is numbered and its slot holds an entry, which hides
  // one kept by its address.
  bool hasSlot(const ast::Node* node) const {
    ast::NodeID id = node->NodeID();
    if (id == 0) return false;
    const Slots* slots = FileSlots(id >> kLocalBits);
    uint32_t local = id & kLocalMask;
    return slots != nullptr && local < slots->size() && (*slots)[local] != 0;
  }

  // The reference of `value`, listing it unless it was set lately: the
  // values set lately are kept in a few places chosen by their address, so
  // the list holds a value about once per run of nodes it is set on.
  uint32_t refOf(T* value) {
    Recent& recent = recentOf(value);
    if (recent.value != value) {
      values_.push_back(value);
      recent = Recent{value, static_cast<uint32_t>(values_.size())};
    }
    return recent.ref;
  }

  // A program has few files, and lookups come in long runs within one file:
  // the last file found is tried first, then the list.
  // The last file's slots are kept by address as well, so that a lookup in
  // it reads no list; a new file moves the list, which finds them anew.
  const Slots* FileSlots(ast::FileID file) const {
    if (file == lastFile_) return lastSlots_;
    for (auto& [id, slots] : files_) {
      if (id == file) {
        lastFile_ = file;
        lastSlots_ = &slots;
        return lastSlots_;
      }
    }
    return nullptr;
  }

  Slots& FileSlotsFor(ast::FileID file) {
    if (const Slots* found = FileSlots(file)) return const_cast<Slots&>(*found);
    files_.emplace_back(file, Slots());
    lastFile_ = file;
    lastSlots_ = &files_.back().second;
    return files_.back().second;
  }

  static constexpr int kRecentBits = 6;
  struct Recent {
    T* value = nullptr;
    uint32_t ref = 0;
  };
  Recent& recentOf(T* value) {
    uint64_t h = reinterpret_cast<uintptr_t>(value) * 0x9E3779B97F4A7C15u;
    return recent_[h >> (64 - kRecentBits)];
  }

  std::vector<std::pair<ast::FileID, Slots>> files_;
  support::DenseTable<T*> values_;
  Recent recent_[size_t{1} << kRecentBits] = {};
  absl::flat_hash_map<const ast::Node*, T*> unnumbered_;
  // No file has the largest identity: nothing is found before a file is.
  mutable ast::FileID lastFile_ = ~ast::FileID{0};
  mutable const Slots* lastSlots_ = nullptr;
};

}  // namespace ryn::transform
