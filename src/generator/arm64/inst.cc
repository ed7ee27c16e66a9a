/*
 * Gathers one piece of code as a list of records and joins their bytes on request. Instructions
 * may be appended as placeholders: the caller notes pos() beforehand and later patches the record
 * found at that offset. The byte count n_ and the index words_ have to stay in step with recs_, so
 * a patch may not change a record's length.
 */
#include "generator/arm64/inst.h"

#include "support/fatal.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

void Stream::add(std::string bytes, std::string text) {
  // The index is that of the record about to be appended, so it is taken before the push_back.
  if (bytes.size() == 4) words_.push_back(recs_.size());
  n_ += static_cast<int64_t>(bytes.size());
  recs_.push_back({std::move(bytes), std::move(text), "", cur_, -1});
}

void Stream::comment(std::string text) { recs_.push_back({"", "", std::move(text), cur_, -1}); }

void Stream::noteLast(std::string text) {
  for (auto it = recs_.rbegin(); it != recs_.rend(); ++it) {
    if (!it->bytes.empty()) {
      it->cmt = std::move(text);
      return;
    }
  }
}

void Stream::noteAt(int64_t offset, std::string text) { recs_[recAt(offset)].cmt = std::move(text); }

void Stream::pushSpan(Span span) {
  // Saved even when the new span is empty, so that the matching popSpan has an entry of its own to
  // restore.
  spanStack_.push_back(cur_);
  if (span.Start < span.End) cur_ = span;
}

void Stream::popSpan() {
  if (spanStack_.empty()) return;
  cur_ = spanStack_.back();
  spanStack_.pop_back();
}

void Stream::label(int64_t id) { recs_.push_back({"", "", "", cur_, id}); }

void Stream::setLabelName(int64_t id, std::string name) {
  if (!name.empty()) names_[id] = std::move(name);
}

std::string Stream::lab(int64_t id) const {
  if (auto it = names_.find(id); it != names_.end() && !it->second.empty()) return ".L_" + it->second;
  return support::Format(".L{}", id);
}

// When 4-byte instructions make up the whole stream, offset 8 is simply words_[2]. Otherwise the
// records are walked, and an offset inside a record or at the stream's end is fatal.
size_t Stream::recAt(int64_t offset) const {
  // Streams of whole words find the record at once.
  if (static_cast<int64_t>(words_.size()) * 4 == n_ && offset >= 0 && offset % 4 == 0 && offset < n_) {
    return words_[static_cast<size_t>(offset / 4)];
  }
  int64_t at = 0;
  for (size_t i = 0; i < recs_.size(); i++) {
    if (recs_[i].bytes.empty()) continue;
    if (at == offset) return i;
    if (offset < at) break;
    at += static_cast<int64_t>(recs_[i].bytes.size());
  }
  support::Fatal("arm64", support::Format("no record starts at byte offset {} (stream length {})", offset, n_));
}

void Stream::patchRec(int64_t offset, std::string bytes, std::string text) {
  Rec& r = recs_[recAt(offset)];
  if (bytes.size() != r.bytes.size()) {
    support::Fatal("arm64", support::Format("patchRec at {} changes byte length {} -> {}", offset,
                                        r.bytes.size(), bytes.size()));
  }
  r.bytes = std::move(bytes);
  r.text = std::move(text);
}

void Stream::patchBytes(int64_t offset, std::string bytes) {
  Rec& r = recs_[recAt(offset)];
  if (bytes.size() != r.bytes.size()) {
    support::Fatal("arm64", support::Format("patchBytes at {} changes byte length {} -> {}", offset,
                                        r.bytes.size(), bytes.size()));
  }
  r.bytes = std::move(bytes);
}

void Stream::extend(const Stream& other) {
  // Taken before the insert: with 5 records here, the other stream's word at record 2 becomes
  // record 7.
  size_t base = recs_.size();
  for (size_t w : other.words_) words_.push_back(base + w);
  recs_.insert(recs_.end(), other.recs_.begin(), other.recs_.end());
  n_ += other.n_;
  for (const auto& [id, on] : other.refs_) refs_[id] = on;
}

std::string Stream::bytes() const {
  std::string out;
  out.reserve(static_cast<size_t>(n_));
  for (const Rec& r : recs_) out += r.bytes;
  return out;
}

}  // namespace ryn::generator::arm64
