// The instruction stream of one emitted piece of code (a function, the entry
// stub, an adapter or a report sequence): finished A64 words in order, each
// with its assembly text, comment and source span, so that one list yields
// both the object's bytes and the listing. Labels and comment lines are
// records of their own that take no bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "token/token.h"

namespace ryn::generator::arm64 {

using Span = token::Span;

// One record: an instruction (4 bytes and text), a label definition (label
// >= 0) or a comment line (cmt only).
struct Rec {
  std::string bytes;
  std::string text;
  std::string cmt;
  Span src;
  int64_t label = -1;
};

class Stream {
 public:
  // The offset that the next appended instruction will have.
  int64_t pos() const { return n_; }

  void add(std::string bytes, std::string text);
  void comment(std::string text);
  // Sets the comment of the last instruction record; nothing when there is none.
  void noteLast(std::string text);
  void noteAt(int64_t offset, std::string text);

  // Records appended after pushSpan carry the span, unless it is empty, in
  // which case the enclosing one stays. Every push is matched by one pop.
  void pushSpan(Span span);
  void popSpan();

  void label(int64_t id);
  void refLabel(int64_t id) { refs_[id] = true; }
  // An empty name leaves the label printed by number.
  void setLabelName(int64_t id, std::string name);
  // ".L_<name>" for a named label, ".L<id>" otherwise.
  std::string lab(int64_t id) const;
  bool referenced(int64_t id) const { return refs_.contains(id); }

  // The index of the instruction record starting at `offset`; stops the
  // program when no instruction starts there.
  size_t recAt(int64_t offset) const;
  void patchRec(int64_t offset, std::string bytes, std::string text);
  void patchBytes(int64_t offset, std::string bytes);

  // Appends another stream's records; its label names are not taken over,
  // and offsets recorded inside it must be rebased by the caller.
  void extend(const Stream& other);

  std::string bytes() const;
  const std::vector<Rec>& recs() const { return recs_; }
  Span cur() const { return cur_; }

 private:
  std::vector<Rec> recs_;
  std::vector<size_t> words_;  // the record of each 4-byte instruction, in order
  int64_t n_ = 0;
  Span cur_;
  std::vector<Span> spanStack_;
  absl::flat_hash_map<int64_t, bool> refs_;
  absl::flat_hash_map<int64_t, std::string> names_;
};

}  // namespace ryn::generator::arm64
