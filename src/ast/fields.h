// Generic access to the fields of every node kind and plain record, expanded
// from the schema. Identity stamping, deep copy, the walker and the JSON dump
// are written once against this, not once per kind.
//
// Only the implementations of those operations include this header.
#pragma once

#include <string_view>
#include <type_traits>

#include "ast/ast.h"
#include "support/fatal.h"

namespace ryn::ast::fields {

enum class Category {
  Ref,
  List,
  Decorators,
  Embed,
  Records,
  Text,
  Texts,
  Flag,
  LeadingFlag,
  Token,
  Enum,
  Int32,
  Span,
};

template <Category C>
struct Tag {
  static constexpr Category kCategory = C;
};

// Fields<R>::Each(self, fn) calls fn(tag, name, field) for every field of R
// after Identity and Span, in declaration order; self may be const.
// Fields<R>::Each2(dst, src, fn) calls fn(tag, name, dst field, src field).
template <class R>
struct Fields;

#define RYN_AST_FIELD_EACH(CAT, T, N) \
  fn(::ryn::ast::fields::Tag<::ryn::ast::fields::Category::CAT>{}, std::string_view(#N), self.N);
#define RYN_AST_FIELD_EACH2(CAT, T, N)                                                        \
  fn(::ryn::ast::fields::Tag<::ryn::ast::fields::Category::CAT>{}, std::string_view(#N), dst.N, \
     src.N);
#define RYN_AST_FIELDS_SPECIALIZE(R, ...)                         \
  template <>                                                     \
  struct Fields<R> {                                              \
    static constexpr std::string_view kName = #R;                 \
    template <class Self, class Fn>                               \
    static void Each([[maybe_unused]] Self& self, [[maybe_unused]] Fn&& fn) { \
      RYN_AST_FIELDS_##R(RYN_AST_FIELD_EACH)                      \
    }                                                             \
    template <class Fn>                                           \
    static void Each2([[maybe_unused]] R& dst, [[maybe_unused]] const R& src, \
                      [[maybe_unused]] Fn&& fn) {                 \
      RYN_AST_FIELDS_##R(RYN_AST_FIELD_EACH2)                     \
    }                                                             \
  };
RYN_AST_NODE_KINDS(RYN_AST_FIELDS_SPECIALIZE)
RYN_AST_RECORDS(RYN_AST_FIELDS_SPECIALIZE)
#undef RYN_AST_FIELDS_SPECIALIZE
#undef RYN_AST_FIELD_EACH
#undef RYN_AST_FIELD_EACH2

// Calls fn with the node as its concrete kind (const when the node is).
template <class N, class Fn>
decltype(auto) VisitKind(N& node, Fn&& fn) {
  static_assert(std::is_same_v<std::remove_const_t<N>, Node>);
  void* self = const_cast<Node&>(node).Complete();
  switch (node.kind()) {
#define RYN_AST_VISIT_CASE(K, ...) \
  case NodeKind::K:                \
    return fn(*static_cast<std::conditional_t<std::is_const_v<N>, const K, K>*>(self));
    RYN_AST_NODE_KINDS(RYN_AST_VISIT_CASE)
#undef RYN_AST_VISIT_CASE
  }
  support::Fatal("ast", "node of unknown kind");
}

enum class ChildOrder {
  // Every child in field order: stamping, EachNode.
  FieldOrder,
  // Decorators before every other child, the rest in field order: the walker.
  DecoratorsFirst,
};

// Calls fn(Node*) for each present child of the record, following the
// references inside plain records and handing over embedded nodes.
template <ChildOrder Order, class R, class Fn>
void EachChildOf(R& record, Fn& fn) {
  auto each = [&](auto tag, std::string_view, auto& value) {
    constexpr Category c = decltype(tag)::kCategory;
    if constexpr (c == Category::Ref) {
      if (value != nullptr) fn(static_cast<Node*>(value));
    } else if constexpr (c == Category::List ||
                         (c == Category::Decorators && Order == ChildOrder::FieldOrder)) {
      for (auto* element : value) {
        if (element != nullptr) fn(static_cast<Node*>(element));
      }
    } else if constexpr (c == Category::Embed) {
      fn(static_cast<Node*>(&value));
    } else if constexpr (c == Category::Records) {
      for (auto& inner : value) EachChildOf<Order>(inner, fn);
    }
  };
  if constexpr (Order == ChildOrder::DecoratorsFirst) {
    Fields<R>::Each(record, [&](auto tag, std::string_view, auto& value) {
      if constexpr (decltype(tag)::kCategory == Category::Decorators) {
        for (auto* element : value) {
          if (element != nullptr) fn(static_cast<Node*>(element));
        }
      }
    });
  }
  Fields<R>::Each(record, each);
}

// The present children of a node, in the given order.
template <ChildOrder Order, class Fn>
void EachChild(Node& node, Fn&& fn) {
  VisitKind(node, [&](auto& kind) { EachChildOf<Order>(kind, fn); });
}

}  // namespace ryn::ast::fields
