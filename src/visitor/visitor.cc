#include "visitor/visitor.h"

#include "ast/fields.h"

namespace ryn::visitor {

void Walk(Visitor& visitor, ast::Node* node) {
  if (node == nullptr) return;
  if (visitor.Pre(node)) {
    ast::fields::EachChild<ast::fields::ChildOrder::DecoratorsFirst>(
        *node, [&](ast::Node* child) { Walk(visitor, child); });
  }
  visitor.Post(node);
}

}  // namespace ryn::visitor
