// The depth of the early passes' recursive walks over expressions and
// statements. The parser already refuses trees nested past its limit, but
// elaboration grows trees, and frames are larger under the sanitizers: each
// walk counts one level per node it enters, with the parser's limit and
// message, and watches the thread's stack as the parser does. Past either,
// the node is reported once and its subtree is not walked.
#pragma once

#include "support/stack.h"
#include "token/token.h"

namespace ryn::transform {

class Context;

class NestingGuard {
 public:
  // Enters one level of the walk whose depth is `depth`, at `span`. Every
  // node of the early passes enters one: the test is inline, the report not.
  NestingGuard(Context& ctx, int& depth, token::Span span) : depth_(depth) {
    ++depth_;
    if (depth_ > kMaxDepth || support::NearStackEnd()) [[unlikely]] report(ctx, span);
  }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  // True when this level is past the limit: the walk must not go deeper.
  bool tooDeep() const { return tooDeep_; }

 private:
  // The parser's limit, parser::kMaxNestingDepth (nesting.cc checks that
  // they agree).
  static constexpr int kMaxDepth = 1000;
  void report(Context& ctx, token::Span span);

  int& depth_;
  bool tooDeep_ = false;
};

}  // namespace ryn::transform
