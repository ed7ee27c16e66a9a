#include "visitor/visitor.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "ast/fields.h"

namespace ryn::visitor {

namespace {

struct Frame {
  ast::Node* node;
  bool entered;
};

// The stacks of the walks in progress, one per nesting level (a visitor may
// start a walk of its own from Pre or Post), kept from one walk to the next:
// the passes walk many small subtrees, and a stack allocated per walk cost
// more than the walk. A deque, so a nested walk that adds a level does not
// move the stacks of the walks around it.
thread_local std::deque<std::vector<Frame>> walkStacks;
thread_local size_t walkDepth = 0;

class WalkLevel {
 public:
  WalkLevel() : stack_(walkDepth < walkStacks.size() ? walkStacks[walkDepth] : walkStacks.emplace_back()) {
    walkDepth++;
    stack_.clear();
  }
  ~WalkLevel() { walkDepth--; }
  WalkLevel(const WalkLevel&) = delete;
  WalkLevel& operator=(const WalkLevel&) = delete;
  std::vector<Frame>& stack() { return stack_; }

 private:
  std::vector<Frame>& stack_;
};

}  // namespace

void Walk(Visitor& visitor, ast::Node* node) {
  if (node == nullptr) return;
  // An explicit stack instead of recursion, so that deep trees cannot exhaust
  // the call stack. A node's children are read once, right after its Pre.
  WalkLevel level;
  std::vector<Frame>& stack = level.stack();
  stack.push_back({node, false});
  while (!stack.empty()) {
    Frame frame = stack.back();
    if (frame.entered) {
      stack.pop_back();
      visitor.Post(frame.node);
      continue;
    }
    stack.back().entered = true;
    if (!visitor.Pre(frame.node)) continue;
    size_t first = stack.size();
    ast::fields::EachChild<ast::fields::ChildOrder::DecoratorsFirst>(
        *frame.node, [&](ast::Node* child) { stack.push_back({child, false}); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
}

}  // namespace ryn::visitor
