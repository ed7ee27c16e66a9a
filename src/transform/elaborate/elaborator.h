// The per-file record of the "elaborate" pass's last steps: implicit
// parameters and arguments, syntax sugar and template literals. Every
// rewriting operation takes a node and returns the node that replaces it; the
// caller stores the result back into the slot it read.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "ast/ast.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::elaborate {

// The file's top-level functions by name, each name's in declaration order.
// Implicit parameters follow the last of a name; default arguments look at
// them all. Most names have one function, held without an allocation.
using FnList = absl::InlinedVector<ast::ArrowExpr*, 1>;
using FnTable = absl::flat_hash_map<std::string, FnList>;

FnTable collectFns(ast::File* file);

using NameSet = absl::flat_hash_set<std::string>;

// The names that are not free in a function's signature: those bound for the
// whole file (primitive type names, the builtin scope, the file's top-level
// declarations and imports), shared by every function of the file, and the
// function's own receiver and parameter names.
struct BoundNames {
  // The file's names but those of its functions, which the table of its
  // functions holds already: each name is kept in one table only.
  const NameSet* file = nullptr;
  const FnTable* fns = nullptr;
  // The function whose own names are read from its syntax: a signature binds
  // few, and reading them where they lie costs less than a list made per
  // function.
  const ast::ArrowExpr* fn = nullptr;

  bool contains(const std::string& name) const {
    if (file != nullptr && file->contains(name)) return true;
    if (fns != nullptr && fns->contains(name)) return true;
    if (fn == nullptr) return false;
    if (fn->Receiver != nullptr && fn->Receiver->Name == name) return true;
    return std::any_of(fn->Params.begin(), fn->Params.end(),
                       [&](const ast::Param* param) { return param->Name == name; });
  }
};

class elaborator {
 public:
  elaborator(Context& ctx, ast::File* file, FnTable fns)
      : ctx(ctx), file(file), fns(std::move(fns)) {}

  // Implicit parameters and arguments.
  void synthesizeReceiverParams(ast::Decl* decl);
  void synthesizeImplicitParams(ast::Decl* decl);
  void insertImplicitTypeArgs(ast::Decl* decl);
  BoundNames boundNamesAtMethod(ast::ArrowExpr* arrow);

  // Syntax sugar.
  void walkDecl(ast::Decl* decl);
  void walkArrow(ast::ArrowExpr* arrow);
  void walkBlock(ast::Block* block);
  ast::Stmt* walkStmt(ast::Stmt* stmt);
  ast::Expr* elabExpr(ast::Expr* expr);
  ast::Type* elabType(ast::Type* type);
  void elabIfExprParts(ast::IfStmt* stmt);
  ast::Expr* elabRangeIndex(ast::IndexExpr* index, ast::RangeExpr* range);
  ast::Ident* builtinRef(token::Span span, std::string name);
  ast::Ident* wellKnownRef(token::Span span, std::string name);

  // Template literals.
  ast::Expr* desugarTemplate(ast::TemplateLit* tpl);

  Context& ctx;
  ast::File* file;
  FnTable fns;
  // Depth of elabExpr's recursion (see NestingGuard).
  int nesting = 0;

 private:
  void elabMemberTypes(ast::Expr* typeBody);
  void elabCall(ast::CallExpr* call);
  void elabAssign(ast::AssignStmt* stmt);
  template <class K>
  K* make(token::Span span);

  // Whether a function of fns opens with an implicit parameter, found on
  // first use: without one no call takes implicit arguments, and the bodies
  // need not be walked for them.
  bool anyImplicitCallee();
  std::optional<bool> anyImplicitCallee_;

  // The file-wide part of the bound names but the functions' names, made on
  // first use.
  const NameSet& fileBoundNames();
  std::optional<NameSet> fileBound_;
  // Every top-level function of the file named name, in declaration order.
  const FnList* sameNameFns(const std::string& name) const;
};

// The free identifiers of a type or expression, in visiting order, repeats
// included: those whose name is neither "_" nor bound.
std::vector<ast::Ident*> collectFreeIdents(ast::Node* node, const BoundNames& bound);

}  // namespace ryn::transform::elaborate
