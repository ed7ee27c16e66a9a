// The depth of the early passes' recursive walks over expressions and
// statements. The parser already refuses trees nested past its limit, but
// elaboration grows trees, and frames are larger under the sanitizers: each
// walk counts one level per node it enters, with the parser's limit and
// message, and watches the thread's stack as the parser does. Past either,
// the node is reported once and its subtree is not walked.
#pragma once

#include "token/token.h"

namespace ryn::transform {

class Context;

class NestingGuard {
 public:
  // Enters one level of the walk whose depth is `depth`, at `span`.
  NestingGuard(Context& ctx, int& depth, token::Span span);
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  // True when this level is past the limit: the walk must not go deeper.
  bool tooDeep() const { return tooDeep_; }

 private:
  int& depth_;
  bool tooDeep_ = false;
};

}  // namespace ryn::transform
