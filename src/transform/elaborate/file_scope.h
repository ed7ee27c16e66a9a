// File-scope elaboration: before any name is resolved, the compile-time
// `if` declarations of each file are replaced by the declarations of the
// branch their condition selects, the compile-time `for` declarations are
// unrolled over a known range or sequence, and computed names become plain
// names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "transform/intern/pool.h"
#include "transform/known/reducer.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::elaborate {

// A file-scope `for` repeats its body at most this many times...
inline constexpr int64_t kMaxUnrolledCopies = 16384;
// ...and all the loops of one compilation together make at most this many
// nodes and repetitions: a repetition of an empty body costs one, so nested
// loops cannot run for ever without making anything, and many small files
// cannot each spend a budget of their own. Every node made is resolved,
// solved and checked afterwards, at some kilobytes and microseconds each,
// so this bounds the memory and time unrolling can cost as well: a
// compilation that spends all of it stays near a hundred megabytes.
inline constexpr int64_t kMaxUnrolledNodes = 100'000;

// What the unrolling of one compilation has spent of kMaxUnrolledNodes.
struct UnrollBudget {
  int64_t spent = 0;
};

// Step 1 for one file: binds the known names, flattens the file's `if` and
// `for` declarations and resolves computed names. Unrolling spends `budget`.
void pruneIfDecls(Context& ctx, ast::File* file, UnrollBudget& budget);

// The elaborate pass's own state for one file's step 1.
struct fileScope {
  Context& ctx;
  known::Reducer& reducer;
  UnrollBudget& budget;
  // Set when a nested loop overflowed: every enclosing loop is dropped.
  bool abandoned = false;
  int forDepth = 0;

  std::vector<ast::Decl*> flattenIfDecls(const std::vector<ast::Decl*>& decls);
  std::vector<ast::Decl*> flattenIfDecl(ast::IfDecl* decl);
  std::vector<ast::Decl*> flattenForDecl(ast::ForDecl* decl);
};

void bindTargetEnv(Context& ctx, ast::File* file, known::Reducer& reducer);
void bindPrimitiveTypes(Context& ctx, known::Reducer& reducer);
void bindKnownCons(Context& ctx, ast::File* file, known::Reducer& reducer);

std::optional<std::vector<intern::Index>> reduceKnownIterable(Context& ctx, known::Reducer& reducer,
                                                              ast::Expr* expr);
std::optional<std::pair<int32_t, int32_t>> reduceKnownRange(Context& ctx, known::Reducer& reducer,
                                                            ast::Expr* expr);
std::optional<int32_t> reduceI32(Context& ctx, known::Reducer& reducer, ast::Expr* expr);

void resolveComputedNames(Context& ctx, known::Reducer& reducer, std::vector<ast::Decl*>& decls);
ast::Expr* resolveComputedNamesInExpr(Context& ctx, known::Reducer& reducer, ast::Expr* expr);
ast::Stmt* resolveComputedNamesInStmt(Context& ctx, known::Reducer& reducer, ast::Stmt* stmt);
ast::Type* resolveComputedNamesInType(Context& ctx, known::Reducer& reducer, ast::Type* type);
// The string a computed name reduces to, with the span of its expression.
std::optional<std::pair<std::string, token::Span>> reduceComputedName(Context& ctx,
                                                                      known::Reducer& reducer,
                                                                      ast::Expr* expr);
// The name a loop variable stands for: the primitive type's or the string.
std::optional<std::string> lookupEnvName(Context& ctx, known::Reducer& reducer,
                                         const std::string& name);

std::vector<ast::Decl*> cloneDecls(ast::Arena& arena, const std::vector<ast::Decl*>& decls);

// FileIncludes again from every file's top-level `c_include` declarations,
// after pruning.
void rebuildFileIncludes(Context& ctx);

}  // namespace ryn::transform::elaborate
