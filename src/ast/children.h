// The children of a node listed from a table of each kind's child fields, so
// that the walks reach them with a loop over a few entries instead of a call
// that dispatches on the kind and saves half the registers for it.
//
// The order is the one fields.h gives (EachChild); tests hold the two equal
// for every kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ast/ast.h"

namespace ryn::ast::children {

enum class Form : uint8_t {
  // `count` references stored one after another.
  Refs,
  // A list of references.
  List,
  // A node held by value: the offset is that of its Node.
  Embed,
  // A list of plain records `stride` bytes apart, each with the references
  // of the entries from `inner` to `innerEnd`.
  Records,
};

struct Entry {
  // From the owner's Node (from the record's start for a record's entries).
  int32_t offset = 0;
  Form form = Form::Refs;
  uint8_t count = 0;
  uint16_t stride = 0;
  // Records: the entries of one record.
  const Entry* inner = nullptr;
  const Entry* innerEnd = nullptr;
};

// The entries of every kind for one order of children.
struct Layout {
  struct Range {
    const Entry* first;
    const Entry* last;
  };
  Range kinds[kNodeKindCount];
};

// Every child in field order (stamping, EachNode).
const Layout& FieldOrder();
// Decorators before every other child, the rest in field order (the walker).
const Layout& DecoratorsFirst();

namespace detail {

inline const void* Word(const std::byte* at) {
  const void* word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The Node of an object of the tree, from a pointer to it as any of its
// classes but Node itself. Each of those classes starts with the pointer to
// its virtual table, and the table holds the distance to the virtual base
// Node three words before the place that pointer points to: a reference
// held as Expr*, Stmt* or Param* converts with two loads and an add, without
// knowing its static type. Building the tables checks this for every kind
// and category.
inline Node* NodeOf(const void* object) {
  const auto* table = static_cast<const std::byte*>(Word(static_cast<const std::byte*>(object)));
  std::ptrdiff_t toNode;
  std::memcpy(&toNode, table - 3 * sizeof(std::ptrdiff_t), sizeof toNode);
  return reinterpret_cast<Node*>(static_cast<std::byte*>(const_cast<void*>(object)) + toNode);
}

// The words from `first` up to `last`, or the elements of the list stored
// at `at` (a list is its first and past-the-end element; building the
// tables checks that too).
inline void ListRange(const std::byte* at, const std::byte*& first, const std::byte*& last) {
  first = static_cast<const std::byte*>(Word(at));
  last = static_cast<const std::byte*>(Word(at + sizeof(void*)));
}

// Calls step with each of the items `stride` apart from `first` up to
// `last`, the last one first when Backward.
template <bool Backward, class P, class Step>
inline void Across(P first, P last, size_t stride, Step&& step) {
  if constexpr (Backward) {
    while (last != first) {
      last -= stride;
      step(last);
    }
  } else {
    for (; first != last; first += stride) step(first);
  }
}

template <bool Backward, class Fn>
inline void EachWord(const std::byte* first, const std::byte* last, Fn& fn) {
  Across<Backward>(first, last, sizeof(void*), [&](const std::byte* at) {
    if (const void* p = Word(at)) fn(NodeOf(p));
  });
}

// The children held in plain records.
template <bool Backward, class Fn>
inline void EachInRecords(const Entry& e, const std::byte* at, Fn& fn) {
  const std::byte* first;
  const std::byte* last;
  ListRange(at, first, last);
  Across<Backward>(first, last, e.stride, [&](const std::byte* record) {
    Across<Backward>(e.inner, e.innerEnd, 1, [&](const Entry* r) {
      EachWord<Backward>(record + r->offset, record + r->offset + r->count * sizeof(void*), fn);
    });
  });
}

// The children of the node in the layout's order, or last first.
// References, alone or in a list, share one loop: they are the entries of
// nearly every kind.
template <bool Backward, class Fn>
inline void EachIn(const Layout& layout, Node* node, Fn& fn) {
  const auto* base = reinterpret_cast<const std::byte*>(node);
  const Layout::Range& range = layout.kinds[static_cast<size_t>(node->kind())];
  Across<Backward>(range.first, range.last, 1, [&](const Entry* e) {
    const std::byte* at = base + e->offset;
    const std::byte* first = at;
    const std::byte* last = at + e->count * sizeof(void*);
    if (e->form != Form::Refs) {
      if (e->form == Form::List) {
        ListRange(at, first, last);
      } else [[unlikely]] {
        if (e->form == Form::Embed) {
          fn(reinterpret_cast<Node*>(const_cast<std::byte*>(at)));
        } else {
          EachInRecords<Backward>(*e, at, fn);
        }
        return;
      }
    }
    EachWord<Backward>(first, last, fn);
  });
}

}  // namespace detail

// Calls fn(Node*) with each present child of the node, in the layout's order.
template <class Fn>
inline void Each(const Layout& layout, Node* node, Fn&& fn) {
  detail::EachIn<false>(layout, node, fn);
}

// Each in reverse: the last child first.
template <class Fn>
inline void EachBackward(const Layout& layout, Node* node, Fn&& fn) {
  detail::EachIn<true>(layout, node, fn);
}

}  // namespace ryn::ast::children
