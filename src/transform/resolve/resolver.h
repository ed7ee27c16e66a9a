// The resolver: the per-file state of the "resolve" pass and the walks that
// share it. resolve.cc holds the pass body, hoisting, the declarations and
// the duplicate checks; walk.cc the expressions, statements, closures and
// patterns; narrow.cc the flow-narrowed copies of symbols; methods.cc the
// implicit methods of imported types and the decorator checks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "ast/ast.h"
#include "transform/context.h"

namespace ryn::transform::resolve {

// Names of enum variants and error-set members, anywhere in the program. An
// identifier that no scope binds is no error when its name is one of these:
// the solver gives it its meaning from the expected type.
using NameSet = absl::flat_hash_set<std::string>;

NameSet collectVariantNames(ast::File* file);

// The variant names of a run's files. The walk notes each variant it
// meets; a name it has not met yet is looked up file by file, the files
// with the fewest declarations first, each gathered once: a package's
// variant named in the program's own large file, before the package's
// file is walked, is found without gathering the large file.
class VariantNames {
 public:
  explicit VariantNames(const std::vector<ast::File*>& files);
  void met(const std::string& name) { met_.insert(name); }
  bool contains(const std::string& name);

 private:
  const std::vector<ast::File*>& files_;
  std::vector<size_t> order_;
  std::vector<std::optional<NameSet>> ofFile_;
  NameSet met_;
};

void registerCNamespaceDecls(Context& ctx, const std::vector<ast::Decl*>& decls);

// An arrow function being walked and the scope of its parameters: bindings
// defined outside that scope are captures of the closure.
struct closureFrame {
  ClosureInfo* info = nullptr;
  Scope* boundary = nullptr;
};

class resolver {
 public:
  resolver(Context& ctx, VariantNames& variantNames) : ctx_(ctx), variantNames_(variantNames) {}

  void resolveFile(ast::File* file);

  // Declarations (resolve.cc).
  void hoist(ast::Decl* decl);
  void walkDecl(ast::Decl* decl);
  void walkValueDecl(ast::ValueDecl* decl);
  void walkCFnDecl(ast::CFnDecl* decl);
  void checkDuplicateDecls(const std::vector<ast::Decl*>& decls);
  void checkDuplicateStmts(const std::vector<ast::Stmt*>& stmts);
  void checkDuplicateNames(const std::vector<ast::ValueDecl*>& decls);
  void checkImportClashes(const std::vector<ast::Decl*>& decls);
  intern::Index targetValue(std::string_view name);
  Symbol* sym(SymbolKind kind, std::string_view name, ast::Node* decl);

  // Expressions, statements and closures (walk.cc).
  void walkExpr(ast::Node* node);
  void walkStmt(ast::Stmt* stmt);
  void walkArm(ast::Arm* arm, ast::Expr* subject);
  void walkShapeOfPattern(ast::Pattern* pattern);
  void recordCaptures(ast::Ident* ident, Symbol* symbol);

  // Flow narrowing (narrow.cc).
  void walkStmtsWithTailNarrowing(std::span<ast::Stmt* const> stmts);

  // Implicit methods and decorators (methods.cc).
  void collectImplicitMethods(ast::ImportDecl* importDecl, std::string_view name, Symbol* symbol);
  void checkDecorators(ast::ValueDecl* decl);

 private:
  void resolveIdent(ast::Ident* ident);
  void resolveField(ast::FieldExpr* field);
  void walkArrow(ast::ArrowExpr* arrow);
  void walkBlock(ast::Block* block);
  void walkIf(ast::IfStmt* stmt);
  void walkForIn(ast::ForInStmt* stmt);
  void walkRecover(ast::RecoverStmt* stmt);
  void bindPattern(ast::Pattern* pattern);
  void walkNarrowedIf(ast::IfStmt* stmt, ast::Ident* subject, Symbol* narrowed);

  // Opens a scope below the current one, records it under `owner` in
  // Symbols.Scopes and makes it current; the caller restores the scope.
  Scope* openScope(ast::Node* owner);

  ast::File* definingFile(ast::File* file, std::string_view name);
  std::pair<std::string, ast::File*> valueTypeName(ast::File* file, std::string_view name);
  void walkMethodChain(std::string_view typeName, std::string_view name, ast::File* file,
                       Symbol* symbol, absl::flat_hash_set<ast::File*>& visited);
  std::vector<ast::File*> packageFiles(ast::File* file);
  void checkMarkWellKnown(ast::ValueDecl* decl, ast::CallExpr* call);
  bool sameLogicalDecl(ast::ValueDecl* a, ast::ValueDecl* b);
  std::string packageName(ast::File* file);
  ast::File* fileOf(ast::ValueDecl* decl);

  Context& ctx_;
  // The top-level declaration being walked: the owner of closures met in it.
  ast::Node* currentTop_ = nullptr;
  VariantNames& variantNames_;
  Scope* current_ = nullptr;
  // Depth of walkExpr's recursion (see NestingGuard).
  int nesting_ = 0;
  Scope* fileScope_ = nullptr;
  Scope* methodScope_ = nullptr;
  std::vector<closureFrame> frames_;
  // Arrow functions that are the values of file-scope type and function
  // declarations; they are not closures and get no ClosureInfo.
  absl::flat_hash_set<ast::ArrowExpr*> fileLevelFns_;
  // The functions this walk listed as methods of the scopes it opened, with
  // their scope: a name overloaded thousands of times would otherwise scan
  // its whole list for each new overload to keep it listed once.
  absl::flat_hash_set<std::pair<const Scope*, const ast::ValueDecl*>> listedMethods_;
  // The declarations of the block being checked by checkDuplicateStmts.
  std::vector<ast::ValueDecl*> blockDecls_;
};

// The names a pattern binds (a destructuring declaration, a parameter
// pattern, an `if` pattern, an arm) are defined in `scope` as SymLocal
// symbols made by `maker`. Types inside the pattern are not walked.
using SymbolMaker = absl::FunctionRef<Symbol*(SymbolKind, std::string_view, ast::Node*)>;
void collectPatternBindings(ast::Pattern* pattern, Scope* scope, SymbolMaker maker);
void collectBinder(ast::Pattern* pattern, Scope* scope, SymbolMaker maker);

// The operand a switch dispatches on: the operand of `typeof x`, else the
// subject itself.
ast::Expr* typeSwitchOperand(ast::Expr* subject);
// The pattern of an arm followed by its alternatives.
std::vector<ast::Pattern*> armPatterns(const ast::Arm* arm);

// A statement that narrows the binding named by the returned identifier in
// the code it governs, or a null identifier.
ast::Ident* tailNarrowTrigger(ast::Stmt* stmt);

}  // namespace ryn::transform::resolve
