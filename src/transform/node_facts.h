// Per-node solver results keyed by node identity, in two layouts behind one
// interface: the context's own table covers nearly every node of the program
// and keeps its entries in dense arrays (one per file, indexed by the node's
// number within its file); an instance's table holds the few nodes of one
// function body and keeps them in a hash map, since arrays would span the
// whole file for each instance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ast/ast.h"
#include "support/large.h"

namespace ryn::transform {

// Maps node identities to values of a small trivially copyable type V; an
// entry may hold any value of V, including 0.
template <class V>
class NodeFacts {
 public:
  // Switches an empty table to dense arrays.
  void MakeDense() { dense_ = true; }

  struct Entry {
    ast::NodeID first = 0;
    V second{};
  };
  // find() and end() in the manner of a map: `it = m.find(id); it != m.end()
  // ? it->second : ...`.
  class Found {
   public:
    Found() = default;
    explicit Found(Entry entry) : entry_(entry), found_(true) {}
    const Entry* operator->() const { return &entry_; }
    const Entry& operator*() const { return entry_; }
    friend bool operator==(const Found& a, const Found& b) { return !a.found_ && !b.found_; }

   private:
    Entry entry_;
    bool found_ = false;
  };

  Found find(ast::NodeID id) const {
    if (const V* v = Find(id)) return Found(Entry{id, *v});
    return Found();
  }
  Found end() const { return Found(); }
  bool contains(ast::NodeID id) const { return Find(id) != nullptr; }

  // The entry of `id`, or null.
  const V* Find(ast::NodeID id) const {
    // Lookups come in long runs within one file: a node of the file last
    // found is settled here, without a call.
    if (dense_ && !files_.empty()) {
      const File& f = files_[last_];
      if (f.id == id >> kLocalBits) {
        size_t i = id & kLocalMask;
        return i < f.has.size() && f.has[i] ? &f.values[i] : nullptr;
      }
    }
    return findElsewhere(id);
  }

  // The entry of `id`, made with V{} when absent, as a map's operator[]
  // would. The reference lasts until the next entry is made.
  V& operator[](ast::NodeID id) {
    // Entries are written in long runs within one file whose arrays already
    // reach the node: that case is settled here, without a call.
    if (dense_ && !files_.empty()) {
      File& f = files_[last_];
      size_t i = id & kLocalMask;
      if (f.id == id >> kLocalBits && i < f.has.size() && i < f.values.size()) {
        if (!f.has[i]) {
          f.has[i] = 1;
          ++count_;
        }
        return f.values[i];
      }
    }
    return entry(id);
  }

  // Adds `id` with V{} when absent: the set form of the table.
  void insert(ast::NodeID id) { (*this)[id]; }

  // Writes the nodes of one file through its arrays, fetched once: a walk
  // that gives most nodes of a file an entry pays a few instructions for
  // each instead of finding the file again. Numbers past `last`, other
  // files and a sparse table go through the table itself.
  class FileWriter {
   public:
    void Set(ast::NodeID id, V v) {
      size_t i = id & kLocalMask;
      // Any growth of the table may move the arrays: the writer then takes
      // the slow path until it fetches them again.
      if (id >> kLocalBits == file_ && i < cover_ && growths_ == table_->growths_) {
        if (!has_[i]) {
          has_[i] = 1;
          ++table_->count_;
        }
        values_[i] = v;
        return;
      }
      (*table_)[id] = v;
      fetch();
    }

   private:
    friend class NodeFacts;
    FileWriter(NodeFacts& table, ast::FileID file, size_t last) : table_(&table), file_(file) {
      if (table.dense_) {
        File& f = table.fileFor(file);
        f.has.GrowToCover(last);
        f.values.GrowToCover(last);
        ++table.growths_;
      }
      fetch();
    }
    void fetch() {
      cover_ = 0;
      if (!table_->dense_) return;
      const File* f = table_->fileOf(file_);
      if (f == nullptr) return;
      has_ = const_cast<uint8_t*>(f->has.begin());
      values_ = const_cast<V*>(f->values.begin());
      cover_ = std::min(f->has.size(), f->values.size());
      growths_ = table_->growths_;
    }

    NodeFacts* table_;
    ast::FileID file_;
    uint8_t* has_ = nullptr;
    V* values_ = nullptr;
    size_t cover_ = 0;
    uint64_t growths_ = 0;
  };
  // A writer for the nodes of `file`, whose arrays are made to reach `last`.
  FileWriter WriterFor(ast::FileID file, size_t last) { return FileWriter(*this, file, last); }

  bool empty() const { return dense_ ? count_ == 0 : sparse_.empty(); }
  size_t size() const { return dense_ ? count_ : sparse_.size(); }

 private:
  [[gnu::noinline]] const V* findElsewhere(ast::NodeID id) const {
    if (!dense_) {
      auto it = sparse_.find(id);
      return it == sparse_.end() ? nullptr : &it->second;
    }
    const File* f = fileOf(id >> kLocalBits);
    if (f == nullptr) return nullptr;
    size_t i = id & kLocalMask;
    if (i >= f->has.size() || !f->has[i]) return nullptr;
    return &f->values[i];
  }

  [[gnu::noinline]] V& entry(ast::NodeID id) {
    if (!dense_) return sparse_[id];
    File& f = fileFor(id >> kLocalBits);
    size_t i = id & kLocalMask;
    if (i >= f.has.size() || i >= f.values.size()) ++growths_;
    f.has.GrowToCover(i);
    f.values.GrowToCover(i);
    if (!f.has[i]) {
      f.has[i] = 1;
      ++count_;
    }
    return f.values[i];
  }

  static constexpr int kLocalBits = 24;
  static constexpr ast::NodeID kLocalMask = (ast::NodeID{1} << kLocalBits) - 1;

  // A file's arrays run to its node count: megabytes for a large file.
  struct File {
    ast::FileID id = 0;
    support::DenseTable<uint8_t> has;
    support::DenseTable<V> values;
  };

  // A program has few files, and lookups come in long runs within one file:
  // the last file found is tried first, then the list.
  const File* fileOf(ast::FileID file) const {
    // The last file found is always one of the list once it has any.
    if (!files_.empty() && files_[last_].id == file) return &files_[last_];
    for (size_t i = 0; i < files_.size(); i++) {
      if (files_[i].id == file) {
        last_ = i;
        return &files_[i];
      }
    }
    return nullptr;
  }
  File& fileFor(ast::FileID file) {
    if (const File* f = fileOf(file)) return const_cast<File&>(*f);
    files_.push_back(File{file, {}, {}});
    last_ = files_.size() - 1;
    return files_.back();
  }

  bool dense_ = false;
  absl::flat_hash_map<ast::NodeID, V> sparse_;
  std::vector<File> files_;
  size_t count_ = 0;
  mutable size_t last_ = 0;
  // Counts the times any file's arrays grew, for the writers.
  uint64_t growths_ = 0;
};

// A set of node identities in the same two layouts.
class NodeSet {
 public:
  void MakeDense() { facts_.MakeDense(); }
  bool contains(ast::NodeID id) const { return facts_.contains(id); }
  void insert(ast::NodeID id) { facts_.insert(id); }
  bool empty() const { return facts_.empty(); }
  size_t size() const { return facts_.size(); }

 private:
  NodeFacts<uint8_t> facts_;
};

}  // namespace ryn::transform
