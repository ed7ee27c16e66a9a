#include "visitor/visitor.h"

#include <algorithm>
#include <vector>

#include "ast/fields.h"

namespace ryn::visitor {

void Walk(Visitor& visitor, ast::Node* node) {
  if (node == nullptr) return;
  // An explicit stack instead of recursion, so that deep trees cannot exhaust
  // the call stack. A node's children are read once, right after its Pre.
  struct Frame {
    ast::Node* node;
    bool entered;
  };
  // Room for a typical statement's depth, so a walk of a small subtree makes
  // one allocation instead of one per doubling.
  std::vector<Frame> stack;
  stack.reserve(64);
  stack.push_back({node, false});
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (frame.entered) {
      visitor.Post(frame.node);
      continue;
    }
    stack.push_back({frame.node, true});
    if (!visitor.Pre(frame.node)) continue;
    size_t first = stack.size();
    ast::fields::EachChild<ast::fields::ChildOrder::DecoratorsFirst>(
        *frame.node, [&](ast::Node* child) { stack.push_back({child, false}); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
}

}  // namespace ryn::visitor
