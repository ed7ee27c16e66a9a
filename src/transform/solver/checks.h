// The checks that the write-back walk runs on every node of the program's
// own files once the analyzer has answered everything: values that do not
// fit where they flow, integer literals that overflow their type, calls with
// the wrong number of arguments or with run-time arguments for known
// parameters, struct literals with unknown or missing fields, member access,
// indexing, dereference and calls of values that allow none, and values of
// opaque C types. A check reads solved answers only; one whose inputs are
// unsolved reports nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "ast/ast.h"
#include "transform/diag.h"
#include "transform/intern/pool.h"

namespace ryn::transform {
struct Symbol;
}

namespace ryn::transform::solver {

class Analyzer;
struct ParentLink;

class PostSolveChecks {
 public:
  explicit PostSolveChecks(Analyzer& a);

  // The checks of one node, in their fixed order; run before its children.
  // `x` is the node as an expression, or null when it is none.
  void Pre(ast::Node* n, ast::Expr* x);
  // The type the write-back read for the expression it is about to check:
  // a solved answer never changes, so the checks need not read it again.
  void KnowType(const ast::Expr* e, uint32_t t) {
    if (t == 0) return;
    knownExpr_ = e;
    knownType_ = t;
  }

 private:
  void checkCFnDeclSignature(ast::CFnDecl* decl);
  void checkCFieldDefaults(std::string_view kind, const std::string& name, const std::vector<ast::Field*>& fields);
  void checkOpaqueParam(ast::Param* p);
  void recordFlowCoercion(ast::Expr* x);
  void emitNotAssignable(ast::Expr* x, uint32_t from, uint32_t to);
  bool callArgUnionWraps(ast::Expr* x, uint32_t t);
  std::optional<RelatedLocation> expectedTypeNote(const ast::Expr* x);
  bool isCLandIntToPointer(uint32_t from, uint32_t to, const ast::Expr* x);
  void checkOpaqueValue(ast::Expr* x);
  void checkOpaquePointerArithmetic(ast::Expr* x);
  void noteOpenEnd(ast::IndexExpr* x);
  void checkNotIndexable(ast::IndexExpr* x);
  void checkIndexType(ast::IndexExpr* x);
  void checkKnownIndexOOB(ast::IndexExpr* x);
  void checkFieldNotFound(ast::FieldExpr* f);
  void checkCannotDeref(ast::UnaryExpr* u);
  void checkStructDeclDefaults(ast::StructExpr* s);
  void checkFieldDefault(ast::Expr* value, uint32_t fieldType, const std::string& name);
  void checkIntLitOverflow(ast::IntLit* n);
  void checkCondition(ast::Expr* cond);
  // A type written where a type is expected; in a value place (a type
  // written as a value, whose parts the walk reaches on its own) only the
  // names that hold a type at run time are judged.
  void checkWrittenType(ast::Expr* type, bool valuePlace = false);
  const ast::Param* runtimeTypeParam(const ast::Ident* id, int depth = 0);
  const ast::Param* runtimeTypeParamOf(const transform::Symbol* sym, int depth);
  const ast::Param* runtimeTypeParamIn(ast::Expr* x, int depth);
  void checkTypeArmNames(ast::SwitchStmt* s);
  bool checkRuntimeType(ast::Ident* id);
  void checkBreakValue(ast::Expr* value);
  void checkArrayLength(ast::ArrayType* type);
  // The top-level function declaration the walk is in.
  const ast::ValueDecl* topDecl_ = nullptr;
  void checkArity(ast::CallExpr* c);
  bool checkOverloadArity(ast::CallExpr* c);
  void checkFnValueArity(ast::CallExpr* c);
  void checkNotCallable(ast::CallExpr* c);
  void checkEnumConstructor(ast::CallExpr* c);
  void checkBareVariant(ast::Ident* id);
  void checkVariantArity(ast::Expr* value, ast::Expr* variant, size_t got);
  void checkUnknownMethod(ast::CallExpr* c);
  bool writtenAs(const ast::Node* node, token::Span span, std::string_view text);
  void checkNotIterable(ast::ForInStmt* l);
  bool forInProtocolOK(ast::ForInStmt* l, uint32_t t);
  void checkKnownArgs(ast::CallExpr* c);
  void checkKnownArgTypes(ast::CallExpr* c);
  bool typeParamArg(ast::CallExpr* c, size_t i);
  void checkOverloadArgs(ast::CallExpr* c);
  void checkStructLitFields(ast::StructLit* lit);
  void checkStructLitHole(ast::StructLit* lit);
  // Whether a top-level function is typed in each of its instances.
  static bool typedPerInstance(const ast::ValueDecl* fn);

  // The place of a node among its parent's children; the place of the
  // expression being checked is found once for all its checks.
  const ParentLink* parentOf(const ast::Node* n);
  // The arrow of a call's free function when the name is not overloaded.
  ast::ArrowExpr* freeCallee(ast::CallExpr* c, ast::ValueDecl** declOut = nullptr);
  bool overloaded(std::string_view name);
  std::optional<uint32_t> typeOf(const ast::Expr* e);
  // Whether a value of the type holds an opaque C type; neighbouring
  // expressions mostly share their type, so the last answer is kept. No type
  // holds one while the pool has none, which most programs never name.
  bool containsOpaque(uint32_t t);
  // Asked at every expression: the pool is searched only when it has grown.
  bool poolHasOpaque() { return poolHasOpaque_ || (opaqueScanned_ < pool_.Len() && scanPoolForOpaque()); }
  bool scanPoolForOpaque();
  std::string displayType(uint32_t t);

  Analyzer& a_;
  const intern::Pool& pool_;
  absl::flat_hash_set<ast::NodeID> cfnParams_;
  // The `len` reads that stand for the open end of a slice `a[i..]`.
  absl::flat_hash_set<ast::NodeID> openEnds_;
  // The values already reported as not assignable: a field default is judged
  // by its declaration's check and by the flow check, and reported once.
  absl::flat_hash_set<ast::NodeID> reported_;
  // The number of free functions of each name declared more than once,
  // keyed by the names the declarations hold.
  std::optional<absl::flat_hash_map<absl::string_view, int>> freeFnCount_;
  // The expression being checked and its place.
  const ast::Node* placed_ = nullptr;
  const ParentLink* place_ = nullptr;
  // The last expression whose type was read, and that type (never 0).
  const ast::Expr* knownExpr_ = nullptr;
  uint32_t knownType_ = 0;
  uint32_t opaqueAsked_ = 0;
  bool opaqueAnswer_ = false;
  // How much of the pool was searched for an opaque C type, and whether one
  // was found there.
  uint32_t opaqueScanned_ = 0;
  bool poolHasOpaque_ = false;
};

}  // namespace ryn::transform::solver
