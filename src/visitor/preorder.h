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
  // An empty list, for Record.
  Preorder() = default;
  // Lists the tree under root in one walk, handing each node to visitor.Pre
  // before its children (every node is listed: what Pre returns is not
  // asked) and to visitor.Post after them.
  template <class V>
  void Record(V& visitor, ast::Node* root);
  // Makes room at once for a walk of `nodes` nodes numbered up to `nodes` in
  // the root's file, so that Record never grows the list.
  void Reserve(size_t nodes);

  size_t size() const { return nodes_.size(); }
  ast::Node* node(uint32_t i) const { return nodes_[i]; }
  // The position just past the subtree of the node at i.
  uint32_t end(uint32_t i) const { return ends_[i]; }
  // The largest node number, within the root's file, of the nodes listed
  // from that file; 0 when there are none.
  size_t LastNumber() const;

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
  void enter(ast::Node* node) {
    auto at = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(node);
    ends_.push_back(at + 1);
    ast::NodeID id = node->NodeID();
    // A node of the root's file passes with one compare; one without an
    // identity or of another file is not found by number, and the first
    // node with an identity sets the file.
    if (id >> kLocalBits != file_) [[unlikely]] {
      if (id == 0 || file_ != kNoFile) return;
      file_ = id >> kLocalBits;
    }
    size_t local = id & kLocalMask;
    if (local >= byLocal_.size()) support::GrowToCover(byLocal_, local);
    if (byLocal_[local] == 0) byLocal_[local] = at + 1;
  }

  static constexpr int kLocalBits = 24;
  static constexpr ast::NodeID kLocalMask = (ast::NodeID{1} << kLocalBits) - 1;
  // No file part of an identity: an order whose nodes have none finds none.
  static constexpr ast::NodeID kNoFile = ~ast::NodeID{0};

  // A large program's orders take megabytes: the stores that grow with it
  // come in large pages.
  std::vector<ast::Node*, support::LargeAllocator<ast::Node*>> nodes_;
  std::vector<uint32_t, support::LargeAllocator<uint32_t>> ends_;
  // Positions by node number, for the nodes of the root's file; 0 is "none",
  // otherwise the position plus one.
  std::vector<uint32_t, support::LargeAllocator<uint32_t>> byLocal_;
  ast::NodeID file_ = kNoFile;
};

template <class V>
void Preorder::Record(V& visitor, ast::Node* root) {
  if (root == nullptr) return;
  // The walk of WalkWith, with each framed node's position kept beside it
  // for the end of its subtree.
  detail::Level level;
  detail::Stack<ast::Node*>& children = level.stacks().children;
  detail::Stack<detail::Frame>& frames = level.stacks().frames;
  detail::Stack<uint32_t>& positions = level.stacks().positions;
  const ast::children::Layout& layout = ast::children::DecoratorsFirst();
  children.resize(0);
  frames.resize(0);
  positions.resize(0);
  auto visit = [&](ast::Node* n) {
    auto at = static_cast<uint32_t>(nodes_.size());
    enter(n);
    visitor.Pre(n);
    uint32_t first = children.size();
    detail::PushChildren(layout, n, children);
    if (children.size() == first) {
      visitor.Post(n);
      return;
    }
    frames.push({n, first, first});
    positions.push(at);
  };
  visit(root);
  while (!frames.empty()) {
    detail::Frame& top = frames.back();
    if (top.next == children.size()) {
      ast::Node* done = top.node;
      children.resize(top.first);
      frames.pop();
      ends_[positions.back()] = static_cast<uint32_t>(nodes_.size());
      positions.pop();
      visitor.Post(done);
      continue;
    }
    visit(children[top.next++]);
  }
}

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
