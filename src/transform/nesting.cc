/*
 * Flags the guard of a too-deep walk and gives the context a diagnostic.
 */
#include "transform/nesting.h"

#include "parser/parser.h"
#include "transform/context.h"

namespace ryn::transform {

// Does not unwind the walk itself: the caller must test tooDeep() before descending.
void NestingGuard::report(Context& ctx, token::Span span) {
  static_assert(kMaxDepth == parser::kMaxNestingDepth);
  tooDeep_ = true;
  ParseError error{DiagBase(span)};
  error.Detail = parser::NestingTooDeepMessage();
  ctx.Diag(std::move(error));
}

}  // namespace ryn::transform
