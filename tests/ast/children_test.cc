#include "ast/children.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "ast/fields.h"

namespace ryn::ast {
namespace {

using fields::Category;

// A node of a kind that is a T. The categories get kinds whose Node lies at
// different distances from the category's part (Stmt is the second base of
// IfStmt, Decl the first of ValueDecl), so a wrong conversion shows.
template <class T>
T* Make(Arena& arena, int which) {
  if constexpr (std::is_final_v<T>) {
    return arena.New<T>();
  } else if constexpr (std::is_same_v<T, Type>) {
    return which % 2 == 0 ? static_cast<Type*>(arena.New<Ident>()) : arena.New<PointerType>();
  } else if constexpr (std::is_same_v<T, Expr>) {
    return which % 2 == 0 ? static_cast<Expr*>(arena.New<Block>()) : arena.New<BinaryExpr>();
  } else if constexpr (std::is_same_v<T, Stmt>) {
    return which % 2 == 0 ? static_cast<Stmt*>(arena.New<IfStmt>()) : arena.New<ValueDecl>();
  } else if constexpr (std::is_same_v<T, Decl>) {
    return which % 2 == 0 ? static_cast<Decl*>(arena.New<ValueDecl>()) : arena.New<BadDecl>();
  } else {
    static_assert(std::is_same_v<T, Pattern>);
    return which % 2 == 0 ? static_cast<Pattern*>(arena.New<WildcardPattern>()) : arena.New<NamePattern>();
  }
}

// Fills every reference of the record: all of them in shape 0, every other
// one in shape 1; lists get two elements and an absent one between them.
template <class R>
void Fill(Arena& arena, R& record, int shape, int& counter) {
  fields::Fields<R>::Each(record, [&](auto tag, std::string_view, auto& field) {
    constexpr Category c = decltype(tag)::kCategory;
    auto present = [&] { return shape == 0 || counter++ % 2 == 0; };
    if constexpr (c == Category::Ref) {
      using T = std::remove_pointer_t<std::remove_cvref_t<decltype(field)>>;
      if (present()) field = Make<T>(arena, counter++);
    } else if constexpr (c == Category::List || c == Category::Decorators) {
      using T = std::remove_pointer_t<typename std::remove_cvref_t<decltype(field)>::value_type>;
      field = {Make<T>(arena, counter++), nullptr, Make<T>(arena, counter++)};
      if (!present()) field.clear();
    } else if constexpr (c == Category::Records) {
      field.resize(shape == 0 ? 2 : 3);
      for (auto& inner : field) Fill(arena, inner, shape, counter);
    }
  });
}

template <fields::ChildOrder Order>
std::vector<Node*> Reference(Node* node) {
  std::vector<Node*> out;
  fields::EachChild<Order>(*node, [&](Node* child) { out.push_back(child); });
  return out;
}

std::vector<Node*> FromTable(const children::Layout& layout, Node* node) {
  std::vector<Node*> out;
  children::Each(layout, node, [&](Node* child) { out.push_back(child); });
  return out;
}

// Every kind, with its references all present and with some absent, lists
// its children from the tables exactly as the field-by-field listing does,
// and backwards in the reverse order.
TEST(ChildrenTest, TablesListWhatTheFieldsList) {
  Arena arena;
  int kinds = 0;
  auto check = [&](Node* node) {
    SCOPED_TRACE(KindName(node->kind()));
    std::vector<Node*> fieldOrder = Reference<fields::ChildOrder::FieldOrder>(node);
    EXPECT_EQ(FromTable(children::FieldOrder(), node), fieldOrder);
    EXPECT_EQ(FromTable(children::DecoratorsFirst(), node),
              Reference<fields::ChildOrder::DecoratorsFirst>(node));
    std::vector<Node*> backward;
    children::EachBackward(children::FieldOrder(), node, [&](Node* child) { backward.push_back(child); });
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, fieldOrder);
  };
  for (int shape = 0; shape < 2; shape++) {
    int counter = 0;
#define RYN_CHILDREN_TEST_KIND(K, ...) \
  {                                    \
    K* node = arena.New<K>();          \
    Fill(arena, *node, shape, counter); \
    check(node);                       \
    kinds++;                           \
  }
    RYN_AST_NODE_KINDS(RYN_CHILDREN_TEST_KIND)
#undef RYN_CHILDREN_TEST_KIND
  }
  EXPECT_EQ(kinds, 2 * kNodeKindCount);
}

}  // namespace
}  // namespace ryn::ast
