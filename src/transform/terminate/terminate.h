// Whether a statement always leaves (control never reaches the statement
// after it), and whether a switch covers every value of its subject. Reads
// the syntax tree, the pool and the solved overlays; reports nothing and
// keeps no state between calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "transform/intern/pool.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::terminate {

// The answer of a known-condition callback: the condition's value, and
// whether it is known.
struct CondFact {
  bool value = false;
  bool known = false;
};

struct Terminator {
  // Without a context no switch is exhaustive through its subject's type.
  const Context* Ctx = nullptr;
  // The known conditions of the frame; without it every condition is
  // unknown and the question is purely syntactic.
  std::function<CondFact(const ast::IfStmt*)> KnownCond;

  bool Terminates(const ast::Stmt* stmt) const;
  // Whether control never reaches the statement after this one inside its
  // function: it terminates, or breaks or continues on every path. A branch
  // of a value `if` or `switch` that leaves needs no value.
  bool Leaves(const ast::Stmt* stmt) const;

 private:
  bool switchTerminates(const ast::SwitchStmt* sw) const;
  bool switchExhaustive(const ast::SwitchStmt* sw) const;
  bool matchesAnySubject(const ast::SwitchStmt* sw, const ast::Pattern* p) const;
};

// The texts naming what the arms leave uncovered of the enum, in variant
// order: a variant's name, or "Variant(Member)" for a member of a narrowed
// payload slot. Empty when every variant is covered.
std::vector<std::string> EnumCoverageMissing(const intern::Pool& pool, intern::Index enumType,
                                             const std::vector<ast::Arm*>& arms);
// The members of the subject's union type that can reach the switch.
std::vector<intern::Index> LiveMembersOf(const Context& ctx, const ast::Expr* subject, intern::Index unionType);
// Whether the literal matches the interned value.
bool LiteralCoversValue(const intern::Pool& pool, const ast::Expr* literal, intern::Index member);
// Whether a struct pattern matches every value of its struct: each field is
// bound or ignored, none is tested.
bool StructPatternMatchesAll(const ast::StructPattern* pattern);
// The union type, respectively the enum type, a switch ranges over; 0 for none.
intern::Index UnionOfSwitchSubject(const Context& ctx, const ast::Expr* subject);
intern::Index EnumOfSwitchSubject(const Context* ctx, const ast::Expr* subject);
intern::Index EnumFromTypeExpr(const Context& ctx, const ast::Expr* type);

}  // namespace ryn::transform::terminate
