#include "transform/nesting.h"

#include "parser/parser.h"
#include "support/stack.h"
#include "transform/context.h"

namespace ryn::transform {

NestingGuard::NestingGuard(Context& ctx, int& depth, token::Span span) : depth_(depth) {
  ++depth_;
  tooDeep_ = depth_ > parser::kMaxNestingDepth || support::NearStackEnd();
  if (tooDeep_) {
    ParseError error{DiagBase(span)};
    error.Detail = parser::NestingTooDeepMessage();
    ctx.Diag(std::move(error));
  }
}

}  // namespace ryn::transform
