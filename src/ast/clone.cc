#include "ast/clone.h"

#include <vector>

#include "ast/fields.h"

namespace ryn::ast {

namespace {

using fields::Category;

// A new node of the same kind with every field copied as it is: references
// still point into the copied tree. Its identity is 0.
Node* ShallowCopy(Arena& arena, const Node* node) {
  return fields::VisitKind(*node, [&](const auto& from) -> Node* {
    using K = std::remove_cvref_t<decltype(from)>;
    K* to = arena.Copy<K>(from);
    to->Identity = {};
    return to;
  });
}

// Deep copy without recursion: every node copied so far still refers to the
// originals; replacing each reference by a shallow copy of its target, then
// doing the same for that copy, reaches the whole tree. Each reference gets a
// copy of its own, so a node reached along two paths becomes two nodes.
class Cloner {
 public:
  explicit Cloner(Arena& arena) : arena_(arena) {}

  Node* Run(const Node* root) {
    Node* copy = ShallowCopy(arena_, root);
    pending_.push_back(copy);
    while (!pending_.empty()) {
      Node* node = pending_.back();
      pending_.pop_back();
      fields::VisitKind(*node, [&](auto& kind) { CopyReferences(kind); });
    }
    return copy;
  }

 private:
  template <class T>
  void Replace(T*& reference) {
    if (reference == nullptr) return;
    T* copy = detail::Downcast<T>(ShallowCopy(arena_, reference));
    reference = copy;
    pending_.push_back(copy);
  }

  template <class R>
  void CopyReferences(R& record) {
    fields::Fields<R>::Each(record, [&](auto tag, std::string_view, auto& field) {
      constexpr Category c = decltype(tag)::kCategory;
      if constexpr (c == Category::Ref) {
        Replace(field);
      } else if constexpr (c == Category::List || c == Category::Decorators) {
        for (auto*& element : field) Replace(element);
      } else if constexpr (c == Category::Embed) {
        field.Identity = {};
        pending_.push_back(&field);
      } else if constexpr (c == Category::Records) {
        for (auto& inner : field) CopyReferences(inner);
      }
    });
  }

  Arena& arena_;
  std::vector<Node*> pending_;
};

}  // namespace

Node* CloneNode(Arena& arena, const Node* node) {
  if (node == nullptr) return nullptr;
  return Cloner(arena).Run(node);
}

}  // namespace ryn::ast
