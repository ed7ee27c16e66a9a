#include "ast/clone.h"

#include "ast/fields.h"

namespace ryn::ast {

namespace {
template <class T>
T* CloneRef(Arena& arena, const T* node) {
  if (node == nullptr) return nullptr;
  return detail::Downcast<T>(CloneNode(arena, node));
}

template <class R>
void CloneFields(Arena& arena, R& dst, const R& src) {
  fields::Fields<R>::Each2(dst, src, [&](auto tag, std::string_view, auto& to, const auto& from) {
    using fields::Category;
    constexpr Category c = decltype(tag)::kCategory;
    if constexpr (c == Category::Ref) {
      to = CloneRef(arena, from);
    } else if constexpr (c == Category::List || c == Category::Decorators) {
      to.clear();
      to.reserve(from.size());
      for (const auto* element : from) to.push_back(CloneRef(arena, element));
    } else if constexpr (c == Category::Embed) {
      to.Identity = {};
      to.Span = from.Span;
      CloneFields(arena, to, from);
    } else if constexpr (c == Category::Records) {
      to.clear();
      to.resize(from.size());
      for (size_t i = 0; i < from.size(); i++) CloneFields(arena, to[i], from[i]);
    } else {
      to = from;
    }
  });
}
}  // namespace

Node* CloneNode(Arena& arena, const Node* node) {
  if (node == nullptr) return nullptr;
  return fields::VisitKind(*node, [&](const auto& from) -> Node* {
    using K = std::remove_cvref_t<decltype(from)>;
    K* to = arena.New<K>();
    to->Span = from.Span;
    CloneFields(arena, *to, from);
    return to;
  });
}

}  // namespace ryn::ast
