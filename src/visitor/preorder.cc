#include "visitor/preorder.h"

#include <algorithm>
#include <deque>

namespace ryn::visitor {

namespace {

struct Nothing {
  void Pre(ast::Node*) {}
  void Post(ast::Node*) {}
};

}  // namespace

Preorder::Preorder(ast::Node* root) {
  Nothing nothing;
  Record(nothing, root);
}

void Preorder::Reserve(size_t nodes) {
  nodes_.reserve(nodes);
  ends_.reserve(nodes);
  support::GrowToCover(byLocal_, nodes);
}

// The positions by number reach little past the largest number listed (the
// numbers handed out, or a page of slots ahead): the scan back is short, and
// the walk keeps no maximum.
size_t Preorder::LastNumber() const {
  for (size_t local = byLocal_.size(); local-- > 0;) {
    if (byLocal_[local] != 0) return local;
  }
  return 0;
}

int64_t Preorder::Find(const ast::Node* node) const {
  ast::NodeID id = node->NodeID();
  if (id == 0 || id >> kLocalBits != file_) return -1;
  size_t local = id & kLocalMask;
  if (local >= byLocal_.size() || byLocal_[local] == 0) return -1;
  uint32_t at = byLocal_[local] - 1;
  return nodes_[at] == node ? at : -1;
}

// The stacks of the walks in progress, one per nesting level (a visitor may
// walk a subtree from its Pre), kept from one walk to the next, as Walk
// keeps its own.
thread_local std::deque<std::vector<uint32_t>> openStacks;
thread_local size_t openDepth = 0;

void Preorder::WalkFrom(Visitor& visitor, uint32_t i) const {
  // The nodes whose Pre returned true and whose Post is still due, innermost
  // last; a node's Post comes once the walk passes the end of its subtree.
  std::vector<uint32_t>& open = openDepth < openStacks.size() ? openStacks[openDepth] : openStacks.emplace_back();
  open.clear();
  struct Level {
    Level() { openDepth++; }
    ~Level() { openDepth--; }
  } level;
  for (uint32_t to = ends_[i]; i < to;) {
    while (!open.empty() && ends_[open.back()] <= i) {
      visitor.Post(nodes_[open.back()]);
      open.pop_back();
    }
    ast::Node* node = nodes_[i];
    if (visitor.Pre(node)) {
      open.push_back(i);
      ++i;
    } else {
      visitor.Post(node);
      i = ends_[i];
    }
  }
  while (!open.empty()) {
    visitor.Post(nodes_[open.back()]);
    open.pop_back();
  }
}

void Walk(Visitor& visitor, ast::Node* node, const Preorder* order) {
  if (node == nullptr) return;
  if (order != nullptr) {
    if (int64_t at = order->Find(node); at >= 0) {
      order->WalkFrom(visitor, static_cast<uint32_t>(at));
      return;
    }
  }
  visitor::Walk(visitor, node);
}

}  // namespace ryn::visitor
