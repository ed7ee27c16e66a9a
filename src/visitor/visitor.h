// The one generic traversal of the syntax tree. Collectors that number, list
// or report things in walk order produce that order, so it is fixed: children
// in the order of the node's fields, except that declarations visit their
// decorators first.
#pragma once

#include "ast/ast.h"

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

}  // namespace ryn::visitor
