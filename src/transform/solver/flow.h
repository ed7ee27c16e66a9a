// Assignability: whether a value of one interned type may be stored where
// another is expected, with its two parts, generic widening (an instance of a
// type function to another instance of the same function whose arguments
// widen) and struct shape compatibility (a struct to another whose fields it
// has, by name and compatible shape).
//
// The relations are pure functions of the intern pool and the program's
// declarations: they ask no query and block on nothing, so they answer the
// same at any time after the types involved are solved. The analyzer uses
// them while it types; lowering makes its own Flow over the finished context
// and asks the same questions, which is why this header needs nothing of the
// analyzer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "ast/ast.h"
#include "transform/context.h"
#include "transform/intern/pool.h"

namespace ryn::transform::solver {

// The name a receiver's written type ties its method to: one pointer layer
// removed, then an identifier's name, a generic type call's callee name, or
// "[*con]"/"[*mut]" followed by an array pointer's element name; empty for
// anything else.
std::string receiverPatternName(const ast::Node* type);

// Whether `count` arguments can call `arrow`: leading known parameters may be
// passed or inferred, trailing defaulted parameters may be left out.
bool arityMatches(const ast::ArrowExpr* arrow, size_t count);

class Flow {
 public:
  // Pairs of (source struct, target struct) met below one top-level field
  // of a shape comparison.
  using Seen = absl::flat_hash_set<std::pair<intern::Index, intern::Index>>;

  // `onDeclSetRead` is called whenever an answer depends on the program's
  // declarations (the analyzer records the dependency; lowering passes none).
  explicit Flow(const Context& ctx, std::function<void()> onDeclSetRead = {});

  // A value of type `from` may be stored where `to` is expected.
  bool assignable(intern::Index from, intern::Index to) const;
  // Const is never dropped, and added only where every enclosing target
  // level is const; `top` is whether that still holds.
  bool pointerAssignable(const intern::PointerType& from, const intern::PointerType& to, bool top) const;
  // Elements of C pointers: equal, or primitives of one kind.
  bool cPtrElemCompatible(intern::Index x, intern::Index y) const;
  // `from` and `to` are instances of one type function whose arguments widen.
  bool genericWidenApplies(intern::Index from, intern::Index to) const;
  bool genericArgsWiden(const intern::OriginKey& from, const intern::OriginKey& to) const;
  // `seen` may be null: each field then starts a set of its own when it
  // meets a nested struct pair.
  bool shapeCompatibleSeen(intern::Index from, intern::Index to, Seen* seen) const;
  bool fieldShapeCompatibleSeen(intern::Index x, intern::Index y, Seen* seen) const;
  // A pointer to a type that has a method of every name the interface lists
  // (the names alone are compared, not the signatures).
  bool satisfiesInterfaceType(intern::Index from, const intern::InterfaceType& iface) const;
  // Some top-level function declares method `method` with a receiver whose
  // pattern name is `typeName`.
  bool typeNamedHasMethod(std::string_view typeName, std::string_view method) const;

 private:
  const intern::Pool& pool() const { return ctx_.Pool; }
  bool isPrim(intern::Index t, intern::PrimKind kind) const;

  const Context& ctx_;
  std::function<void()> onDeclSetRead_;
  // "<type name>\n<method name>" of every method declaration, built on the
  // first question.
  mutable std::optional<absl::flat_hash_set<std::string>> methodPairs_;
};

}  // namespace ryn::transform::solver
