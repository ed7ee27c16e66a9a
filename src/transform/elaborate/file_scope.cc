/*
 * Evaluates file-scope `if` and `for` declarations ahead of time and turns computed names into
 * plain ones. pruneIfDecls fills a reducer's environment with target strings, primitive types and
 * known `con` values, then flattens the declaration list and resolves the names left in it. Those
 * bindings must come first, since conditions, iterables and names are all reduced against them.
 * Nodes are rewritten in place, so a loop clones its body for each value before touching it. Loops
 * draw on a budget that the caller passes in by reference. rebuildFileIncludes stands apart and
 * derives the header table from the files' current declarations.
 */
#include "transform/elaborate/file_scope.h"

#include <string_view>

#include "ast/clone.h"
#include "ast/identity.h"
#include "fmt/format.h"
#include "transform/context.h"
#include "transform/nesting.h"

namespace ryn::transform::elaborate {

using intern::Index;
using known::Known;

namespace {

// The primitive type names bound at file scope, with their kinds; void is
// not among them.
constexpr std::pair<std::string_view, intern::PrimKind> kPrimitiveNames[] = {
    {"i8", intern::PrimKind::I8},     {"i16", intern::PrimKind::I16},
    {"i32", intern::PrimKind::I32},   {"i64", intern::PrimKind::I64},
    {"iw", intern::PrimKind::IW},     {"u8", intern::PrimKind::U8},
    {"u16", intern::PrimKind::U16},   {"u32", intern::PrimKind::U32},
    {"u64", intern::PrimKind::U64},   {"uw", intern::PrimKind::UW},
    {"f32", intern::PrimKind::F32},   {"f64", intern::PrimKind::F64},
    {"bool", intern::PrimKind::Bool}, {"char", intern::PrimKind::Char},
    {"type", intern::PrimKind::Type}, {"any", intern::PrimKind::Any},
    {"error", intern::PrimKind::Error},
};

// The reverse of bindPrimitiveTypes, for a type that must be written back as an identifier. A
// primitive with a CName yields nothing, even if its kind is in the table, and so does a kind the
// table lacks, such as void.
std::optional<std::string_view> primitiveName(const intern::PrimitiveType& prim) {
  if (!prim.CName.empty()) return std::nullopt;
  for (const auto& [name, kind] : kPrimitiveNames) {
    if (kind == prim.Kind) return name;
  }
  return std::nullopt;
}

// Reports at the offending expression when there is one, otherwise at the span of the whole
// declaration.
void impure(Context& ctx, ast::Node* at, token::Span fallback, std::string reason) {
  ctx.Diag(KnownImpureExpr{DiagBase(at != nullptr ? at->Span : fallback), std::move(reason)});
}

// A nested loop counts here as written, not as unrolled; its repetitions are charged when
// flattenForDecl reaches it.
int64_t countNodes(const std::vector<ast::Decl*>& decls) {
  int64_t n = 0;
  for (ast::Decl* decl : decls) ast::EachNode(decl, [&](ast::Node*) { ++n; });
  return n;
}

// A computed member name (of a field access, a struct field, a variant or a
// struct-literal field) that reduces to a string becomes a plain name.
template <class Member>
void resolveMemberName(Context& ctx, known::Reducer& reducer, Member& member) {
  // A null NameExpr means the name is already plain. Clearing it after success makes a second walk
  // over the same member do nothing; if the expression does not reduce to a string, the member
  // keeps its computed form.
  if (member.NameExpr == nullptr) return;
  if (auto name = reduceComputedName(ctx, reducer, member.NameExpr)) {
    member.Name = name->first;
    member.NameSpan = name->second;
    member.NameExpr = nullptr;
  }
}

// The same rule as resolveMemberName, for value declarations both at file scope and inside blocks.
void resolveValueDeclName(Context& ctx, known::Reducer& reducer, ast::ValueDecl* decl) {
  if (decl->NameExpr == nullptr) return;
  if (auto name = reduceComputedName(ctx, reducer, decl->NameExpr)) {
    decl->Name = name->first;
    decl->NameSpan = name->second;
    decl->NameExpr = nullptr;
  }
}

}  // namespace

// Replaces file->Decls with the flattened list. The budget outlives the call, so what one file
// spends is no longer there for the next file given the same budget.
void pruneIfDecls(Context& ctx, ast::File* file, UnrollBudget& budget) {
  if (file == nullptr) return;
  known::Reducer reducer(ctx);
  reducer.PushEnv();
  bindTargetEnv(ctx, file, reducer);
  bindPrimitiveTypes(ctx, reducer);
  // Comes after the other two bindings, so that a `con` may be computed from the target or a
  // primitive type.
  bindKnownCons(ctx, file, reducer);
  fileScope scope{ctx, reducer, budget};
  // Flattening comes before the name walk, so names in a branch that was not chosen are not
  // resolved.
  file->Decls = scope.flattenIfDecls(file->Decls);
  // The walk only replaces computed names: a file with none is passed by.
  if (!ctx.PlainNamed.contains(file)) resolveComputedNames(ctx, reducer, file->Decls);
  reducer.PopEnv();
}

// Binds under the local name of the import, so a renamed `targetOS` is found by the name the file
// uses. Without the import the target strings are not bound at all.
void bindTargetEnv(Context& ctx, ast::File* file, known::Reducer& reducer) {
  for (ast::Decl* decl : file->Decls) {
    auto* imp = ast::As<ast::ImportDecl>(decl);
    if (imp == nullptr || imp->Path != "@target") continue;
    for (const ast::ImportBinding& binding : imp->Bindings) {
      std::string local(ast::LocalName(binding));
      if (binding.Name == "targetOS") {
        reducer.Bind(local, ctx.Pool.Intern(intern::StringValue{ctx.Target.OS}));
      } else if (binding.Name == "targetArch") {
        reducer.Bind(local, ctx.Pool.Intern(intern::StringValue{ctx.Target.Arch}));
      }
    }
  }
}

void bindPrimitiveTypes(Context& ctx, known::Reducer& reducer) {
  for (const auto& [name, kind] : kPrimitiveNames) {
    // The empty CName is what lets primitiveName map the type back to its name later.
    reducer.Bind(std::string(name), ctx.Pool.Intern(intern::PrimitiveType{kind, ""}));
  }
}

// Two rounds, so that a `con` may use one declared after it, one level deep.
void bindKnownCons(Context&, ast::File* file, known::Reducer& reducer) {
  // With `a` using `b`, `b` using `c`, and `c` a literal, declared in that order, round one binds
  // `c` and round two binds `b`. `a` was tried before `b` in both rounds and stays unbound.
  for (int round = 0; round < 2; ++round) {
    for (ast::Decl* decl : file->Decls) {
      auto* vd = ast::As<ast::ValueDecl>(decl);
      if (vd == nullptr || vd->Kind != ast::DeclKind::DeclCon || vd->Value == nullptr) continue;
      // The first binding of a name wins: a `con` does not replace a target string, a primitive
      // type or an earlier `con`, and round two skips what round one bound.
      if (reducer.Lookup(vd->Name)) continue;
      if (Known value = reducer.Reduce(vd->Value)) reducer.Bind(vd->Name, *value);
    }
  }
}

// Keeps source order: what an `if` or `for` yields takes the place of that declaration. The input
// vector is not changed.
std::vector<ast::Decl*> fileScope::flattenIfDecls(const std::vector<ast::Decl*>& decls) {
  std::vector<ast::Decl*> out;
  for (ast::Decl* decl : decls) {
    if (auto* ifDecl = ast::As<ast::IfDecl>(decl)) {
      for (ast::Decl* d : flattenIfDecl(ifDecl)) out.push_back(d);
    } else if (auto* forDecl = ast::As<ast::ForDecl>(decl)) {
      for (ast::Decl* d : flattenForDecl(forDecl)) out.push_back(d);
    } else {
      out.push_back(decl);
    }
  }
  return out;
}

// A condition that does not reduce to a bool is reported, and both branches are dropped.
std::vector<ast::Decl*> fileScope::flattenIfDecl(ast::IfDecl* decl) {
  Known cond = reducer.Reduce(decl->Cond);
  if (!cond) {
    impure(ctx, decl->Cond, decl->Span, "file-scope `if` requires a known-reducible condition");
    return {};
  }
  const auto* b = ctx.Pool.GetIf<intern::BoolValue>(*cond);
  if (b == nullptr) {
    impure(ctx, decl->Cond, decl->Span, "file-scope `if` condition did not reduce to a bool");
    return {};
  }
  // Only the chosen branch is looked into, so a bad condition nested in the other one is not
  // reported. The recursion handles `if` and `for` declarations inside the branch.
  return flattenIfDecls(b->V ? decl->Then : decl->Else);
}

// Repeats the body once per value, in order. An iterable with no values is valid and yields no
// declarations, while one that cannot be reduced is reported.
std::vector<ast::Decl*> fileScope::flattenForDecl(ast::ForDecl* decl) {
  auto values = reduceKnownIterable(ctx, reducer, decl->Iter);
  if (!values) {
    impure(ctx, decl->Iter, decl->Span, "file-scope `for` requires a known-reducible iterable");
    return {};
  }
  // Unrolling is bounded: a huge range would otherwise exhaust memory or
  // the node identities of the file. Past a bound the enclosing loops are
  // dropped as well, so that one overflow is reported once rather than once
  // per enclosing copy.
  int64_t copies = static_cast<int64_t>(values->size());
  // Checked before the cost is computed, which also keeps the multiplication below small.
  if (copies > kMaxUnrolledCopies) {
    impure(ctx, decl->Iter, decl->Span,
           fmt::format("file-scope `for` would repeat its body more than {} times",
                       kMaxUnrolledCopies));
    // With no enclosing loop there is nothing further to drop, so the flag stays false and later
    // loops still unroll.
    abandoned = forDepth > 0;
    return {};
  }
  // Each repetition costs its nodes and one more, so that repeating an
  // empty body is not free.
  int64_t cost = (countNodes(decl->Body) + 1) * copies;
  if (cost > kMaxUnrolledNodes - budget.spent) {
    impure(ctx, decl->Iter, decl->Span,
           fmt::format("file-scope `for` would unroll more than {} nodes and repetitions in this "
                       "compilation",
                       kMaxUnrolledNodes));
    abandoned = forDepth > 0;
    return {};
  }
  // Charged before unrolling and not given back if the loop is abandoned. An inner loop is charged
  // again in each copy of the outer one.
  budget.spent += cost;

  std::vector<ast::Decl*> out;
  ++forDepth;
  for (Index value : *values) {
    // Each value gets its own environment, so the loop variable is visible to this copy only.
    reducer.PushEnv();
    reducer.Bind(decl->VarName, value);
    // Marks the name as a loop variable. resolveComputedNamesInExpr replaces only identifiers
    // marked this way, so a plain Bind would not be enough.
    reducer.AddLoopVar(decl->VarName);
    // The name walk rewrites nodes in place. Without a fresh copy, the first value's names would
    // stick and every later repetition would repeat them.
    std::vector<ast::Decl*> copy = cloneDecls(ctx.Syntax, decl->Body);
    resolveComputedNames(ctx, reducer, copy);
    // Must run before PopEnv, because nested conditions and iterables may use the loop variable.
    for (ast::Decl* d : flattenIfDecls(copy)) out.push_back(d);
    reducer.PopEnv();
    // Leaves only after PopEnv, so pushes and pops stay paired.
    if (abandoned) break;
  }
  --forDepth;
  if (abandoned) {
    // The flag travels outward through the open loops, each returning nothing and discarding its
    // finished copies. The outermost one clears it, so the next loop in the file starts afresh.
    if (forDepth == 0) abandoned = false;
    return {};
  }
  return out;
}

// Yields nothing unless the expression reduces to an integer. A wider value is cut down rather
// than rejected: 4294967295 becomes -1 and 2147483648 becomes -2147483648.
std::optional<int32_t> reduceI32(Context& ctx, known::Reducer& reducer, ast::Expr* expr) {
  Known value = reducer.Reduce(expr);
  if (!value) return std::nullopt;
  const auto* iv = ctx.Pool.GetIf<intern::IntValue>(*value);
  if (iv == nullptr) return std::nullopt;
  auto n = known::ReadInt(iv->Lit);
  if (!n) return std::nullopt;
  // The low 32 bits, read as a signed value.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*n)));
}

// Returns a half-open pair: from 0 to 3 gives (0, 3) when exclusive and (0, 4) when inclusive.
// Anything but a range expression with two reducible bounds yields nothing.
std::optional<std::pair<int32_t, int32_t>> reduceKnownRange(Context& ctx, known::Reducer& reducer,
                                                            ast::Expr* expr) {
  auto* range = ast::As<ast::RangeExpr>(expr);
  if (range == nullptr || range->LHS == nullptr || range->RHS == nullptr) return std::nullopt;
  auto start = reduceI32(ctx, reducer, range->LHS);
  auto end = reduceI32(ctx, reducer, range->RHS);
  if (!start || !end) return std::nullopt;
  int32_t last = *end;
  // 32-bit arithmetic: an inclusive range ending at the largest i32 wraps
  // and so yields nothing.
  if (range->Inclusive) last = static_cast<int32_t>(static_cast<uint32_t>(last) + 1u);
  return std::make_pair(*start, last);
}

// Accepts a range written in place or an expression that reduces to a sequence. An empty vector
// means zero repetitions; nullopt means the iterable is not known, which flattenForDecl reports.
std::optional<std::vector<Index>> reduceKnownIterable(Context& ctx, known::Reducer& reducer,
                                                      ast::Expr* expr) {
  if (auto range = reduceKnownRange(ctx, reducer, expr)) {
    std::vector<Index> values;
    auto [start, end] = *range;
    if (end <= start) return values;
    // Widened first because the distance can exceed an i32: from -2147483648 to 2147483647 it is
    // 4294967295.
    int64_t count = static_cast<int64_t>(end) - start;
    // Past the unrolling limit the values do not matter: one more than the
    // limit is enough for the caller to report it.
    if (count > kMaxUnrolledCopies) return std::vector<Index>(kMaxUnrolledCopies + 1, 0);
    Index i32 = ctx.Pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
    for (int64_t v = start; v < end; ++v) {
      values.push_back(ctx.Pool.Intern(intern::IntValue{i32, std::to_string(v)}));
    }
    return values;
  }
  Known whole = reducer.Reduce(expr);
  if (!whole) return std::nullopt;
  const auto* seq = ctx.Pool.GetIf<intern::SeqValue>(*whole);
  if (seq == nullptr) return std::nullopt;
  auto elems = ctx.Pool.SeqGet(seq->Elements);
  return std::vector<Index>(elems.begin(), elems.end());
}

std::vector<ast::Decl*> cloneDecls(ast::Arena& arena, const std::vector<ast::Decl*>& decls) {
  std::vector<ast::Decl*> out;
  out.reserve(decls.size());
  for (ast::Decl* decl : decls) out.push_back(ast::Clone(arena, decl));
  return out;
}

// The returned span is that of the expression, so the plain name still points at where it was
// written.
std::optional<std::pair<std::string, token::Span>> reduceComputedName(Context& ctx,
                                                                      known::Reducer& reducer,
                                                                      ast::Expr* expr) {
  if (expr == nullptr) return std::nullopt;
  Known value = reducer.Reduce(expr);
  if (!value) return std::nullopt;
  const auto* s = ctx.Pool.GetIf<intern::StringValue>(*value);
  if (s == nullptr) return std::nullopt;
  return std::make_pair(s->V, expr->Span);
}

// Turns a binding into text usable as an identifier: a primitive type gives its name, a string its
// contents. Other values, such as integers, give nothing.
std::optional<std::string> lookupEnvName(Context& ctx, known::Reducer& reducer,
                                         const std::string& name) {
  Known value = reducer.Lookup(name);
  if (!value) return std::nullopt;
  const intern::Value& v = ctx.Pool.Get(*value);
  if (const auto* prim = std::get_if<intern::PrimitiveType>(&v)) {
    if (auto primName = primitiveName(*prim)) return std::string(*primName);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<intern::StringValue>(&v)) return s->V;
  return std::nullopt;
}

// Walks declarations without flattening them. On a loop copy it runs before flattening, so both
// branches of an `if` and the body of a nested `for` are visited while the outer variable is
// bound.
void resolveComputedNames(Context& ctx, known::Reducer& reducer, std::vector<ast::Decl*>& decls) {
  for (ast::Decl*& decl : decls) {
    switch (decl->kind()) {
      case ast::NodeKind::IfDecl: {
        auto* d = ast::Cast<ast::IfDecl>(decl);
        d->Cond = resolveComputedNamesInExpr(ctx, reducer, d->Cond);
        resolveComputedNames(ctx, reducer, d->Then);
        resolveComputedNames(ctx, reducer, d->Else);
        break;
      }
      case ast::NodeKind::ForDecl: {
        auto* d = ast::Cast<ast::ForDecl>(decl);
        d->Iter = resolveComputedNamesInExpr(ctx, reducer, d->Iter);
        resolveComputedNames(ctx, reducer, d->Body);
        break;
      }
      case ast::NodeKind::CallDecl: {
        auto* d = ast::Cast<ast::CallDecl>(decl);
        ast::Expr* call = resolveComputedNamesInExpr(ctx, reducer, d->Call);
        // The slot holds only a call, so any other result is not stored.
        if (auto* stillCall = ast::As<ast::CallExpr>(call)) d->Call = stillCall;
        break;
      }
      case ast::NodeKind::ValueDecl: {
        auto* d = ast::Cast<ast::ValueDecl>(decl);
        resolveValueDeclName(ctx, reducer, d);
        d->Type = resolveComputedNamesInType(ctx, reducer, d->Type);
        d->Value = resolveComputedNamesInExpr(ctx, reducer, d->Value);
        break;
      }
      default:
        break;
    }
  }
}

// A type slot can hold only a type; if the replacement is not one, the original node stays.
ast::Type* resolveComputedNamesInType(Context& ctx, known::Reducer& reducer, ast::Type* type) {
  if (type == nullptr) return nullptr;
  ast::Expr* result = resolveComputedNamesInExpr(ctx, reducer, type);
  if (result != type) {
    if (auto* asType = ast::As<ast::Type>(result)) return asType;
  }
  return type;
}

// Only the computed-name and identifier cases build a new node. The others update their children's
// slots and return the node they were given, so callers must store the result back.
ast::Expr* resolveComputedNamesInExpr(Context& ctx, known::Reducer& reducer, ast::Expr* expr) {
  if (expr == nullptr) return nullptr;
  // The walk's depth (see NestingGuard); one walk at a time per thread.
  thread_local int nesting = 0;
  NestingGuard level(ctx, nesting, expr->Span);
  // Past the depth limit the subtree is returned as it is, with its computed names unresolved.
  if (level.tooDeep()) return expr;
  auto inExpr = [&](auto*& slot) { slot = resolveComputedNamesInExpr(ctx, reducer, slot); };
  auto inType = [&](ast::Type*& slot) { slot = resolveComputedNamesInType(ctx, reducer, slot); };
  switch (expr->kind()) {
    case ast::NodeKind::ComputedName: {
      auto* computed = ast::Cast<ast::ComputedName>(expr);
      if (computed->Operand == nullptr) return expr;
      Known value = reducer.Reduce(computed->Operand);
      if (!value) return expr;
      const auto* s = ctx.Pool.GetIf<intern::StringValue>(*value);
      if (s == nullptr) return expr;
      auto* ident = ctx.Syntax.New<ast::Ident>();
      ident->Span = computed->Operand->Span;
      ident->Name = s->V;
      return ident;
    }
    case ast::NodeKind::Ident: {
      auto* ident = ast::Cast<ast::Ident>(expr);
      // Identifiers bound to a known value but not marked as loop variables stay as references, so
      // uses of a `con` are not rewritten.
      if (!reducer.IsLoopVar(ident->Name)) return expr;
      auto name = lookupEnvName(ctx, reducer, ident->Name);
      // With the variable bound to the type i32, the identifier becomes `i32`; bound to an integer
      // it has no name form and is kept.
      if (!name) return expr;
      auto* replaced = ctx.Syntax.New<ast::Ident>();
      replaced->Span = ident->Span;
      replaced->Name = *name;
      return replaced;
    }
    case ast::NodeKind::FieldExpr: {
      auto* e = ast::Cast<ast::FieldExpr>(expr);
      inExpr(e->Subject);
      resolveMemberName(ctx, reducer, *e);
      return e;
    }
    case ast::NodeKind::EnumExpr:
      for (ast::Variant* variant : ast::Cast<ast::EnumExpr>(expr)->Variants) {
        resolveMemberName(ctx, reducer, *variant);
        for (ast::Type*& payload : variant->Payload) inType(payload);
      }
      return expr;
    case ast::NodeKind::StructExpr:
      for (ast::Field* field : ast::Cast<ast::StructExpr>(expr)->Fields) {
        resolveMemberName(ctx, reducer, *field);
        inType(field->Type);
      }
      return expr;
    case ast::NodeKind::StructLit:
      for (ast::StructLitField& field : ast::Cast<ast::StructLit>(expr)->Fields) {
        resolveMemberName(ctx, reducer, field);
        inExpr(field.Value);
      }
      return expr;
    case ast::NodeKind::CallExpr: {
      auto* e = ast::Cast<ast::CallExpr>(expr);
      inExpr(e->Callee);
      for (ast::Expr*& arg : e->Args) inExpr(arg);
      return e;
    }
    case ast::NodeKind::UnaryExpr:
      inExpr(ast::Cast<ast::UnaryExpr>(expr)->Operand);
      return expr;
    case ast::NodeKind::BinaryExpr: {
      auto* e = ast::Cast<ast::BinaryExpr>(expr);
      inExpr(e->LHS);
      inExpr(e->RHS);
      return e;
    }
    case ast::NodeKind::IndexExpr: {
      auto* e = ast::Cast<ast::IndexExpr>(expr);
      inExpr(e->Subject);
      inExpr(e->Index);
      return e;
    }
    case ast::NodeKind::TupleExpr:
      for (ast::Expr*& elem : ast::Cast<ast::TupleExpr>(expr)->Elems) inExpr(elem);
      return expr;
    case ast::NodeKind::RangeExpr: {
      auto* e = ast::Cast<ast::RangeExpr>(expr);
      inExpr(e->LHS);
      inExpr(e->RHS);
      return e;
    }
    case ast::NodeKind::Block:
      for (ast::Stmt*& stmt : ast::Cast<ast::Block>(expr)->Stmts) {
        stmt = resolveComputedNamesInStmt(ctx, reducer, stmt);
      }
      return expr;
    case ast::NodeKind::ArrowExpr: {
      auto* e = ast::Cast<ast::ArrowExpr>(expr);
      if (e->Receiver != nullptr) inType(e->Receiver->Type);
      for (ast::Param* param : e->Params) inType(param->Type);
      inType(e->Return);
      // The result can be dropped, since resolveComputedNamesInStmt returns the same node it was
      // given.
      if (auto* block = ast::As<ast::Block>(e->Body)) resolveComputedNamesInStmt(ctx, reducer, block);
      return e;
    }
    default:
      return expr;
  }
}

// Updates the slots inside the statement and returns the same pointer; the statement itself is not
// replaced.
ast::Stmt* resolveComputedNamesInStmt(Context& ctx, known::Reducer& reducer, ast::Stmt* stmt) {
  if (stmt == nullptr) return nullptr;
  auto inExpr = [&](ast::Expr*& slot) { slot = resolveComputedNamesInExpr(ctx, reducer, slot); };
  switch (stmt->kind()) {
    case ast::NodeKind::ReturnStmt:
      inExpr(ast::Cast<ast::ReturnStmt>(stmt)->Value);
      break;
    case ast::NodeKind::ExprStmt:
      inExpr(ast::Cast<ast::ExprStmt>(stmt)->Expr);
      break;
    case ast::NodeKind::ValueDecl: {
      auto* d = ast::Cast<ast::ValueDecl>(stmt);
      resolveValueDeclName(ctx, reducer, d);
      inExpr(d->Value);
      break;
    }
    case ast::NodeKind::Block:
      for (ast::Stmt*& s : ast::Cast<ast::Block>(stmt)->Stmts) {
        s = resolveComputedNamesInStmt(ctx, reducer, s);
      }
      break;
    case ast::NodeKind::IfStmt: {
      // The arms of an else-if chain are siblings: walked in a loop, so a
      // long chain does not deepen the recursion.
      auto* s = ast::Cast<ast::IfStmt>(stmt);
      for (;;) {
        inExpr(s->Cond);
        if (s->Then != nullptr) resolveComputedNamesInStmt(ctx, reducer, s->Then);
        auto* next = ast::As<ast::IfStmt>(s->Else);
        if (next == nullptr) break;
        s = next;
      }
      // Here `s` is the last arm of the chain, and its Else is either null or something other than
      // an `if`.
      s->Else = resolveComputedNamesInStmt(ctx, reducer, s->Else);
      break;
    }
    case ast::NodeKind::AssignStmt: {
      auto* s = ast::Cast<ast::AssignStmt>(stmt);
      inExpr(s->LHS);
      inExpr(s->RHS);
      break;
    }
    default:
      break;
  }
  return stmt;
}

// Rebuilds the whole table, so it can be run again after declarations change. Only direct members
// of file->Decls are read: an include inside a file-scope `if` counts once flattening has lifted
// it out. A file without includes gets no entry.
void rebuildFileIncludes(Context& ctx) {
  ctx.FileIncludes.clear();
  for (ast::File* file : ctx.Files) {
    std::vector<std::string> headers;
    for (ast::Decl* decl : file->Decls) {
      if (auto* inc = ast::As<ast::CIncludeDecl>(decl)) headers.push_back(inc->Header);
    }
    if (!headers.empty()) ctx.FileIncludes[file] = std::move(headers);
  }
}

}  // namespace ryn::transform::elaborate
