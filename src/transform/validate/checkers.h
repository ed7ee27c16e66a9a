// The checkers that checkFiles runs together in one walk per file. Each is a
// visitor made afresh for every file; its Pre returns true for every node, so
// each sees the whole file but the dead subtrees (at least the nodes of the
// kinds it names). Solved types are read from
// the context's NodeType: a node without an entry, or with the entry 0, is
// untyped, and no check reports an untyped node.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "transform/context.h"
#include "visitor/visitor.h"

namespace ryn::transform::validate {

// A checker and the node kinds its Pre and its Post act on: at a node of
// any other kind its Pre does nothing and returns true, and its Post does
// nothing, so the walk leaves those calls out.
struct Checker {
  std::unique_ptr<visitor::Visitor> Visitor;
  bool EveryKind = false;  // acts at every node; the lists below are unused
  std::vector<ast::NodeKind> Pre;
  std::vector<ast::NodeKind> Post;
};

// The solved type of a node; 0 when it has none. Inline: the checkers ask
// it of most nodes they act on.
inline Index typeOf(const Context& ctx, const ast::Node* node) {
  if (node == nullptr) return 0;
  const Index* type = ctx.NodeType.Find(node->NodeID());
  return type == nullptr ? 0 : *type;
}
// The symbol a name or declaration resolved to, or null.
inline Symbol* symbolOf(const Context& ctx, const ast::Node* node) {
  return node == nullptr ? nullptr : ctx.Symbols.Of.Get(node);
}
// Whether a function written with this return type must return a value:
// not without one, nor for `void`, the empty tuple or an error union without
// a success type.
bool returnsValue(const ast::Type* ret);

// Assignments, if-expressions, jumps, recover, try and escapes.
Checker newConChecker(Context& ctx);
// The ancestors of the node being checked are read from the walk's list of
// the nodes it entered and has not left, root first.
Checker newIfExprChecker(Context& ctx, const std::vector<ast::Node*>& ancestors);
Checker newLoopJumpChecker(Context& ctx);
Checker newCompoundPlaceChecker(Context& ctx);
Checker newEscapeChecker(Context& ctx);
Checker newTryChecker(Context& ctx);
Checker newRecoverChecker(Context& ctx);

// Patterns, switches, declarations, strings and `_` placeholders.
Checker newPlaceholderChecker(Context& ctx);
Checker newEnumVariantChecker(Context& ctx);
Checker newErrorMemberChecker(Context& ctx);
Checker newSwitchChecker(Context& ctx);
Checker newUnionSwitchChecker(Context& ctx);
Checker newUnderscoreArmChecker(Context& ctx);
Checker newIfNamePatternChecker(Context& ctx);
Checker newTemplateChecker(Context& ctx);

// Operators, casts and private fields.
Checker newPrivacyChecker(Context& ctx, ast::File* file);
Checker newOperatorChecker(Context& ctx);
Checker newPrimCastChecker(Context& ctx);
Checker newOptionalCastChecker(Context& ctx);
Checker newAddressOfChecker(Context& ctx);

}  // namespace ryn::transform::validate
