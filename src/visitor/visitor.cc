#include "visitor/visitor.h"

#include <deque>

namespace ryn::visitor {

namespace detail {

namespace {

// A deque, so a nested walk that adds a level does not move the stacks of
// the walks around it.
thread_local std::deque<Stacks> levels;
thread_local size_t depth = 0;

}  // namespace

Stacks& EnterLevel() {
  Stacks& stacks = depth < levels.size() ? levels[depth] : levels.emplace_back();
  depth++;
  return stacks;
}

void LeaveLevel() { depth--; }

}  // namespace detail

void Walk(Visitor& visitor, ast::Node* node) { WalkWith(visitor, node); }

}  // namespace ryn::visitor
