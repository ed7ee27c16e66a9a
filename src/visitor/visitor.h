// The one generic traversal of the syntax tree. Collectors that number, list
// or report things in walk order produce that order, so it is fixed: children
// in the order of the node's fields, except that declarations visit their
// decorators first.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ast/ast.h"
#include "ast/children.h"

namespace ryn::visitor {

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Called after the node's children, whatever Pre returned.
  virtual void Post(ast::Node* node) = 0;
  // Called before the node's children; false skips them.
  virtual bool Pre(ast::Node* node) = 0;
};

// Hands the node to visitor.Pre, walks its present children when Pre returned
// true, then hands it to visitor.Post. An absent node calls nothing. Records
// held by value (parameters, fields, arms, a for-in binding) are nodes in
// their own right; plain records (import bindings, export names, the fields
// of struct literals and struct patterns) are not, only their references are
// walked. A node's children are read once, right after its Pre returns.
void Walk(Visitor& visitor, ast::Node* node);

namespace detail {

// A stack of plain values that keeps its room from one walk to the next and
// pushes without a call; only growing calls out.
template <class T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() { std::free(data_); }

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](uint32_t i) { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  void push(const T& value) {
    if (size_ == room_) grow();
    data_[size_++] = value;
  }
  void pop() { --size_; }
  void resize(uint32_t size) { size_ = size; }  // never beyond size()

 private:
  [[gnu::noinline]] void grow() {
    room_ = room_ == 0 ? 256 : room_ * 2;
    auto* data = static_cast<T*>(std::realloc(data_, sizeof(T) * room_));
    if (data == nullptr) std::abort();
    data_ = data;
  }
  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t room_ = 0;
};

// A node whose Pre returned true and whose children are being walked: they
// are the children stack's entries from `next` up to its top (the top is the
// end of this node's children whenever this node is the innermost open one),
// and `first` is where they start.
struct Frame {
  ast::Node* node;
  uint32_t next;
  uint32_t first;
};

// The stacks of one walk. Each nesting level of walks (a visitor may start a
// walk of its own from Pre or Post) has its own, kept from one walk to the
// next: the passes walk many small subtrees, and stacks allocated per walk
// cost more than the walk.
struct Stacks {
  Stack<ast::Node*> children;
  Stack<Frame> frames;
  // For a walk that lists the nodes: the position of each framed node.
  Stack<uint32_t> positions;
};

// Takes the stacks of the next nesting level; LeaveLevel gives them back.
Stacks& EnterLevel();
void LeaveLevel();

class Level {
 public:
  Level() : stacks_(EnterLevel()) {}
  ~Level() { LeaveLevel(); }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  Stacks& stacks() { return stacks_; }

 private:
  Stacks& stacks_;
};

// Pushes the present children of node onto out in walk order; `layout` is
// DecoratorsFirst(), fetched once per walk.
inline void PushChildren(const ast::children::Layout& layout, ast::Node* node, Stack<ast::Node*>& out) {
  ast::children::Each(layout, node, [&](ast::Node* child) { out.push(child); });
}

}  // namespace detail

// Walk for a visitor whose Pre and Post are known here (a final class, or
// one that is no Visitor at all): the calls are direct and can be inlined.
template <class V>
void WalkWith(V& visitor, ast::Node* node) {
  if (node == nullptr) return;
  // Explicit stacks instead of recursion, so that deep trees cannot exhaust
  // the call stack. Each node's children are pushed once, in walk order, and
  // read from the bottom of their run up; a node is only framed while its
  // children are walked.
  detail::Level level;
  detail::Stack<ast::Node*>& children = level.stacks().children;
  detail::Stack<detail::Frame>& frames = level.stacks().frames;
  const ast::children::Layout& layout = ast::children::DecoratorsFirst();
  children.resize(0);
  frames.resize(0);
  auto enter = [&](ast::Node* n) {
    if (!visitor.Pre(n)) {
      visitor.Post(n);
      return;
    }
    uint32_t first = children.size();
    detail::PushChildren(layout, n, children);
    if (children.size() == first) {
      visitor.Post(n);
      return;
    }
    frames.push({n, first, first});
  };
  enter(node);
  while (!frames.empty()) {
    detail::Frame& top = frames.back();
    if (top.next == children.size()) {
      ast::Node* done = top.node;
      children.resize(top.first);
      frames.pop();
      visitor.Post(done);
      continue;
    }
    enter(children[top.next++]);
  }
}

}  // namespace ryn::visitor
