// Small operations that the solver, the validate pass, lowering and the code
// generators share so that they agree exactly: the numbering of error values,
// the tests on error types, the payloads of the well-known Optional and
// Result, names through import chains, the names under which a type's methods
// are declared, C enum values, the bounds of compile-time ranges and the arm a
// switch over a type keeps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "ast/ast.h"
#include "transform/context.h"

namespace ryn::transform {

// Every error declaration (a top-level ValueDecl whose Value is an
// ErrorExpr) gets a dense run of global codes, in the order of the
// declarations' identities.
struct ErrorTable {
  absl::flat_hash_map<const ast::ValueDecl*, int64_t> Base;  // its first code
  absl::flat_hash_set<const ast::ValueDecl*> IsError;
  std::vector<std::string> Messages;  // one per code; empty without a message
};

// The primitive `error`. Stops the program for index 0.
// The source text at `span` in the file that holds `node` (or the file
// being checked), or empty when the span is not in it: what the user wrote
// there, to tell it from what the compiler made.
std::string_view WrittenText(const Context& ctx, const ast::Node* node, token::Span span);
bool IsOpenError(const Context& ctx, Index type);
// The error declaration of a nominal enum declared by one, or null.
ast::ValueDecl* errorDeclOf(const Context& ctx, Index type);
bool IsConcreteErrorType(const Context& ctx, Index type);
bool IsErrorish(const Context& ctx, Index type);
// The first code of a concrete error type's declaration.
std::optional<int64_t> ErrorBase(Context& ctx, Index type);
// The global code of a member of the error set declared by `set`, the
// declaration a reference to the set resolved to. An empty member names the
// one member of a single-member set.
std::optional<int64_t> ErrorMemberTag(Context& ctx, const ast::ValueDecl* set, std::string_view member);

// An instance of the well-known Optional or Result.
bool isWellKnownEnum(const WellKnownDecls& wk, const intern::EnumType& e);
// The variant at `position` is Some or Ok of a well-known enum.
bool IsSuccessVariant(const WellKnownDecls& wk, const intern::EnumType& e, size_t position);
bool IsWellKnownResult(const WellKnownDecls& wk, const intern::Pool* pool, Index type);
// The single payload of the Some/Ok variant (SuccessPayload) or of the first
// other variant (FailurePayload) of an Optional or Result instance; 0 when
// there is none.
Index SuccessPayload(const Context* ctx, Index type);
Index FailurePayload(const Context* ctx, Index type);

// The declaration `name` that the import `imp` brings in, following import
// chains and export lists of packages, at most 16 hops deep.
ast::ValueDecl* ResolveImportedValueDecl(const Context& ctx, const ast::ImportDecl* imp, std::string_view name,
                                         int depth);

// The name under which the methods of a type are declared: "Point",
// "[*mut]Buf", "u8"; empty when it has none.
std::string TypeSourceName(const intern::Pool& pool, Index type);
// "[*con]" or "[*mut]" followed by the element name.
std::string ArrayPointerKey(bool is_const, std::string_view elem);
// ArrayPointerKey, or empty for an empty element name.
std::string arrayPointerKey(bool is_const, std::string_view elem);
// The type name a receiver parameter is written with, looking through one
// pointer: `p: *mut Point` and `p: Vec(T)` give Point and Vec.
std::string RecvPatternName(const ast::Param* receiver);

// The value of every enumerator: explicit values reset the counter.
std::map<std::string, int64_t> CEnumValues(const ast::CEnumDecl* decl);

struct RangeBounds {
  int64_t Low = 0;
  int64_t High = 0;  // exclusive
};
// The half-open bounds of a compile-time range value, of the range
// declaration `range` when given.
std::optional<RangeBounds> RangeValueBounds(const intern::Pool& pool, const ast::ValueDecl* range, Index value);

// ---- Switches over a type ----

// Whether an interned entry is a type (a value of type `type`).
bool IsTypeEntry(const intern::Pool& pool, Index value);
// Whether two types are one, or instances of one generic struct whose fields
// line up name by name (pointers to such count too).
bool TypesShareOrigin(const intern::Pool& pool, Index a, Index b);
// The arm a switch over the type `subject` keeps: a switch over a type is
// decided at compile time, the same way in evaluation and in every target's
// code. Arms in order, within an arm its patterns in order; `any` and `_`
// select; a name or type pattern selects when the type it names (`named`,
// 0 for none) is the subject or shares its origin, and a name that names no
// type when the subject prints as the name. None: no arm runs.
std::optional<size_t> SelectTypeArm(const intern::Pool& pool, const ast::SwitchStmt* sw, Index subject,
                                    absl::FunctionRef<Index(const ast::Pattern*)> named);

}  // namespace ryn::transform
