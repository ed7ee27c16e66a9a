// The known reducer: the compile-time value of a file-scope expression,
// computed during elaboration before names are resolved. It folds literals,
// integer and boolean operators and type syntax into intern-pool entries,
// looks names up only in the environments elaboration fills, and records
// every value it finds in the context's KnownValues. Whatever it cannot
// compute is "not known" and left to the solver.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "ast/ast.h"
#include "transform/intern/pool.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::known {

// The value of an expression, or nothing when it is not known.
using Known = std::optional<intern::Index>;

class Reducer {
 public:
  explicit Reducer(Context& ctx);

  // The value of the expression (an absent one is not known). Every known
  // part, at any depth, is recorded in KnownValues under its own node.
  Known Reduce(ast::Expr* expr);
  // Type syntax is expression syntax, so a type reduces like an expression.
  Known ReduceType(ast::Type* type);

  // Environments: a stack of name bindings, the innermost last.
  void PushEnv();
  void PopEnv();
  // Binds a name in the innermost environment.
  void Bind(const std::string& name, intern::Index value);
  // The value bound to the name by the innermost environment that binds it.
  Known Lookup(std::string_view name) const;

  // Names that file-scope `for` declarations have bound; never emptied.
  void AddLoopVar(const std::string& name) { loopVars_.insert(name); }
  // Outside an unrolled loop no name is bound, and the walks that ask visit
  // every identifier: the empty set answers without hashing.
  bool IsLoopVar(std::string_view name) const { return !loopVars_.empty() && loopVars_.contains(std::string(name)); }

  Context& ctx() { return ctx_; }

 private:
  Known reduceUncached(ast::Expr* expr);
  Known reduceUnary(ast::UnaryExpr* unary);
  Known reduceBinary(ast::BinaryExpr* binary);
  Known reduceCall(ast::CallExpr* call);
  Known reduceArrayType(ast::ArrayType* array);
  // An array literal without elements: its array filled with zeros.
  Known reduceZeroFilled(ast::ArrayLit* lit);
  // The value of a type whose bytes are all zero, for scalars and arrays of
  // them, with `scalars` the number of them.
  Known zeroOf(intern::Index type, uint64_t& scalars);
  // Integer folding shared by binary operators and primitive-operation calls;
  // `at` is the node a division by zero is reported at.
  Known foldInts(token::Kind op, intern::Index type, int64_t lhs, int64_t rhs, ast::Expr* at);
  Known intValue(intern::Index type, int64_t value);
  void reportImpure(ast::Expr* at, std::string reason);

  Context& ctx_;
  // Depth of Reduce's recursion (see NestingGuard).
  int nesting_ = 0;
  std::vector<absl::flat_hash_map<std::string, intern::Index>> envs_;
  absl::flat_hash_set<std::string> loopVars_;
};

// The signed 64-bit value of an integer literal's text, when it reads.
std::optional<int64_t> ReadInt(std::string_view lit);

}  // namespace ryn::transform::known
