// A tree's nodes listed once in walk order, each with the position just past
// its subtree, so that later walks over a tree that no longer changes read
// one array instead of reaching every node's children through its fields.
// A walk over the list hands the visitor the same nodes, in the same order,
// with the same Pre and Post calls and the same skipped subtrees as Walk.
#pragma once

#include <cstdint>
#include <vector>

#include "ast/ast.h"
#include "support/large.h"
#include "visitor/visitor.h"

namespace ryn::visitor {

class Preorder {
 public:
  // Records the tree under root with one Walk.
  explicit Preorder(ast::Node* root);
  // An empty list, filled by Enter and Leave from a walk in progress: Enter
  // from Pre (which must return true), Leave from Post.
  Preorder() = default;
  void Enter(ast::Node* node);
  void Leave();
  // Makes room at once for a walk of `nodes` nodes numbered up to `nodes` in
  // the root's file, so that Enter never grows the list.
  void Reserve(size_t nodes);

  size_t size() const { return nodes_.size(); }
  ast::Node* node(uint32_t i) const { return nodes_[i]; }
  // The position just past the subtree of the node at i.
  uint32_t end(uint32_t i) const { return ends_[i]; }

  // The position of the node in the list, or -1 when it is not there; a node
  // listed twice (shared by two parents) is found at its first place.
  int64_t Find(const ast::Node* node) const;

  // Calls pre with each node of the subtree at position i, in walk order;
  // false from pre skips the node's children.
  template <class F>
  void EachFrom(uint32_t i, F&& pre) const {
    for (uint32_t to = ends_[i]; i < to;) i = pre(nodes_[i]) ? i + 1 : ends_[i];
  }
  template <class F>
  void Each(F&& pre) const {
    if (!nodes_.empty()) EachFrom(0, pre);
  }

  // Walk(visitor, root) of the subtree at position i.
  void WalkFrom(Visitor& visitor, uint32_t i) const;
  void Walk(Visitor& visitor) const {
    if (!nodes_.empty()) WalkFrom(visitor, 0);
  }

 private:
  // A large program's orders take megabytes: the stores that grow with it
  // come in large pages.
  std::vector<ast::Node*, support::LargeAllocator<ast::Node*>> nodes_;
  std::vector<uint32_t, support::LargeAllocator<uint32_t>> ends_;
  std::vector<uint32_t> open_;  // positions entered and not yet left
  // Positions by node number, for the nodes of the root's file; 0 is "none",
  // otherwise the position plus one.
  std::vector<uint32_t, support::LargeAllocator<uint32_t>> byLocal_;
  ast::NodeID file_ = 0;
};

// Walks the subtree of node from its place in order when it is listed there,
// otherwise with Walk: the same calls either way.
void Walk(Visitor& visitor, ast::Node* node, const Preorder* order);

// Calls pre with each node of the subtree of node in walk order; false from
// pre skips the node's children.
template <class F>
void EachNode(ast::Node* node, const Preorder* order, F&& pre) {
  if (node == nullptr) return;
  if (order != nullptr) {
    if (int64_t at = order->Find(node); at >= 0) {
      order->EachFrom(static_cast<uint32_t>(at), pre);
      return;
    }
  }
  struct Fn : Visitor {
    F& f;
    explicit Fn(F& f) : f(f) {}
    bool Pre(ast::Node* n) override { return f(n); }
    void Post(ast::Node*) override {}
  } fn(pre);
  visitor::Walk(fn, node);
}

}  // namespace ryn::visitor
