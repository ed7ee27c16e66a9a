/*
 * Decides whether control can run on past a statement, and which cases of a switch are left
 * uncovered. The statement walks recurse through blocks and branches; a switch terminates when all
 * its arms do and its patterns cover the subject, and a loop without a condition is searched for a
 * break. Coverage of enums, unions and single literal types rests on the results held in the
 * context, so without a context only the syntax of the patterns counts. An index of 0 stands for
 * no type.
 */
#include "transform/terminate/terminate.h"

#include <map>
#include <set>

#include "token/token.h"
#include "transform/context.h"
#include "transform/intern/format.h"
#include "visitor/visitor.h"

namespace ryn::transform::terminate {

using intern::Index;

namespace {

Index solvedType(const Context& ctx, const ast::Node* node) {
  if (node == nullptr) return 0;
  auto it = ctx.NodeType.find(node->NodeID());
  return it == ctx.NodeType.end() ? 0 : it->second;
}

// Searches a loop body for a break that leaves the loop.
class BreakFinder : public visitor::Visitor {
 public:
  explicit BreakFinder(std::string label) : label_(std::move(label)) {}
  bool found = false;

  // The walk starts at the loop's body, so depth 0 is the searched loop itself. In `for { for {
  // break } }` the break is met at depth 1 and does not count for the outer loop. A switch leaves
  // the depth alone, so an unlabelled break inside one counts for the loop around it.
  bool Pre(ast::Node* n) override {
    if (found) return false;
    if (ast::Is<ast::ForStmt>(n) || ast::Is<ast::ForInStmt>(n)) {
      ++depth_;
      return true;
    }
    if (auto* b = ast::As<ast::BreakStmt>(n)) {
      if (!b->Label.empty()) {
        // A break to an outer label does not reach the code after this loop. It is found when the
        // outer loop is searched, since labels are compared at any depth.
        if (b->Label == label_) found = true;
      } else if (depth_ == 0) {
        found = true;
      }
      return true;
    }
    // A break inside an arrow function cannot leave a loop outside it, so its body is not entered.
    return !ast::Is<ast::ArrowExpr>(n);
  }
  void Post(ast::Node* n) override {
    if (ast::Is<ast::ForStmt>(n) || ast::Is<ast::ForInStmt>(n)) --depth_;
  }

 private:
  std::string label_;
  int64_t depth_ = 0;
};

std::vector<ast::Pattern*> patternsOf(const ast::Arm* arm) {
  std::vector<ast::Pattern*> out{arm->Pattern};
  out.insert(out.end(), arm->Alts.begin(), arm->Alts.end());
  return out;
}

}  // namespace

// Null, as for an absent else, gives false. So do break and continue, through the default: they go
// on elsewhere in the same function, and Leaves is the method that counts them.
bool Terminator::Terminates(const ast::Stmt* stmt) const {
  if (stmt == nullptr) return false;
  switch (stmt->kind()) {
    case ast::NodeKind::ReturnStmt:
    case ast::NodeKind::PanicStmt:
      return true;
    case ast::NodeKind::Block:
      for (const ast::Stmt* s : ast::Cast<ast::Block>(stmt)->Stmts) {
        if (Terminates(s)) return true;
      }
      return false;
    case ast::NodeKind::BlockStmt:
      return Terminates(ast::Cast<ast::BlockStmt>(stmt)->Body);
    case ast::NodeKind::IfStmt: {
      const auto* s = ast::Cast<ast::IfStmt>(stmt);
      if (KnownCond) {
        CondFact f = KnownCond(s);
        // Only the branch taken matters: a condition known to be false gives false when there is
        // no else.
        if (f.known) return f.value ? Terminates(s->Then) : Terminates(s->Else);
      }
      return s->Else != nullptr && Terminates(s->Then) && Terminates(s->Else);
    }
    case ast::NodeKind::SwitchStmt:
      return switchTerminates(ast::Cast<ast::SwitchStmt>(stmt));
    case ast::NodeKind::ForStmt: {
      const auto* loop = ast::Cast<ast::ForStmt>(stmt);
      // A loop with a condition may end when the condition fails, so only a loop without one can
      // terminate.
      if (loop->Cond != nullptr) return false;
      if (loop->Body == nullptr) return true;
      BreakFinder finder(loop->Label);
      visitor::Walk(finder, const_cast<ast::Block*>(loop->Body));
      return !finder.found;
    }
    default:
      return false;
  }
}

bool Terminator::Leaves(const ast::Stmt* stmt) const {
  if (stmt == nullptr) return false;
  switch (stmt->kind()) {
    case ast::NodeKind::BreakStmt:
    case ast::NodeKind::ContinueStmt:
      return true;
    case ast::NodeKind::Block:
      for (const ast::Stmt* s : ast::Cast<ast::Block>(stmt)->Stmts) {
        if (Leaves(s)) return true;
      }
      return false;
    case ast::NodeKind::IfStmt: {
      const auto* s = ast::Cast<ast::IfStmt>(stmt);
      if (KnownCond) {
        CondFact f = KnownCond(s);
        if (f.known) return f.value ? Leaves(s->Then) : Leaves(s->Else);
      }
      return s->Else != nullptr && Leaves(s->Then) && Leaves(s->Else);
    }
    default:
      // Loops come here too, so a break that ends only a nested loop is not taken for leaving the
      // outer one.
      return Terminates(stmt);
  }
}

// A field tests nothing when it has no binder, or when its binder is a bind or wildcard pattern
// without a type. A pattern with no fields gives true. The struct's name is left for the caller to
// check.
bool StructPatternMatchesAll(const ast::StructPattern* pattern) {
  for (const ast::StructPatternField& field : pattern->Fields) {
    const ast::Pattern* b = field.Binder;
    if (b == nullptr) continue;
    if (const auto* bind = ast::As<ast::BindPattern>(b); bind != nullptr && bind->Type == nullptr) continue;
    if (const auto* w = ast::As<ast::WildcardPattern>(b); w != nullptr && w->Type == nullptr) continue;
    return false;
  }
  return true;
}

// A struct pattern that tests no field, over a subject of that struct (or a
// pointer to it), matches whatever the subject holds, as a wildcard does.
bool Terminator::matchesAnySubject(const ast::SwitchStmt* sw, const ast::Pattern* p) const {
  const auto* sp = ast::As<ast::StructPattern>(p);
  if (Ctx == nullptr || sp == nullptr || !StructPatternMatchesAll(sp)) return false;
  const intern::Pool& pool = Ctx->Pool;
  Index t = solvedType(*Ctx, sw->Subject);
  if (const auto* ptr = t == 0 ? nullptr : pool.GetIf<intern::PointerType>(t)) t = ptr->Elem;
  return t != 0 && pool.GetIf<intern::StructType>(t) != nullptr && intern::Format(pool, t) == sp->Name;
}

bool Terminator::switchTerminates(const ast::SwitchStmt* sw) const {
  if (sw->Arms.empty()) return false;
  bool wildcard = false;
  bool allWildOrType = true;
  for (const ast::Arm* arm : sw->Arms) {
    for (const ast::Pattern* p : patternsOf(arm)) {
      if (ast::Is<ast::WildcardPattern>(p) || matchesAnySubject(sw, p)) wildcard = true;
      if (!ast::Is<ast::WildcardPattern>(p) && !ast::Is<ast::TypePattern>(p)) allWildOrType = false;
    }
    if (!Terminates(arm->Body)) return false;
  }
  return wildcard || allWildOrType || switchExhaustive(sw);
}

// Takes three kinds of subject in turn: an enum, a union whose live members are ticked off in a
// set, and a subject whose type is one string or integer value. Other subjects count as not
// exhausted.
bool Terminator::switchExhaustive(const ast::SwitchStmt* sw) const {
  if (Ctx == nullptr) return false;
  const intern::Pool& pool = Ctx->Pool;
  if (Index e = EnumOfSwitchSubject(Ctx, sw->Subject)) return EnumCoverageMissing(pool, e, sw->Arms).empty();
  if (Index u = UnionOfSwitchSubject(*Ctx, sw->Subject)) {
    // Members ruled out by narrowing need no arm: once `1 | 2 | 3` is narrowed to `1 | 2`, arms
    // for 1 and 2 suffice.
    std::vector<Index> live = LiveMembersOf(*Ctx, sw->Subject, u);
    std::set<Index> covered;
    for (const ast::Arm* arm : sw->Arms) {
      for (const ast::Pattern* p : patternsOf(arm)) {
        if (const auto* lp = ast::As<ast::LiteralPattern>(p)) {
          for (Index m : live) {
            if (LiteralCoversValue(pool, lp->Value, m)) covered.insert(m);
          }
        } else if (ast::Is<ast::NamePattern>(p) || ast::Is<ast::StructPattern>(p)) {
          // A struct pattern that tests a field leaves the member's other
          // values uncovered.
          const auto* sp = ast::As<ast::StructPattern>(p);
          if (sp != nullptr && !StructPatternMatchesAll(sp)) continue;
          const std::string& name = sp == nullptr ? ast::Cast<ast::NamePattern>(p)->Name : sp->Name;
          for (Index m : live) {
            if (intern::Format(pool, m) == name) covered.insert(m);
          }
        } else if (const auto* tp = ast::As<ast::TypePattern>(p); tp != nullptr && tp->Type != nullptr) {
          // A type that is not a live member does no harm in the set, because the final check runs
          // over live alone.
          if (Index t = solvedType(*Ctx, tp->Type)) covered.insert(t);
        }
      }
    }
    for (Index m : live) {
      if (!covered.contains(m)) return false;
    }
    return true;
  }
  Index t = solvedType(*Ctx, sw->Subject);
  // The subject can hold just this one value, so a single literal arm equal to it is enough.
  if (t != 0 && (pool.GetIf<intern::StringValue>(t) != nullptr || pool.GetIf<intern::IntValue>(t) != nullptr)) {
    for (const ast::Arm* arm : sw->Arms) {
      for (const ast::Pattern* p : patternsOf(arm)) {
        if (const auto* lp = ast::As<ast::LiteralPattern>(p); lp != nullptr && LiteralCoversValue(pool, lp->Value, t)) {
          return true;
        }
      }
    }
  }
  return false;
}

// A solved type settles the answer even when it is not an enum: the result is then 0, with no
// second try. Only a subject without a solved type falls back on the declared type of the
// parameter or value it names.
Index EnumOfSwitchSubject(const Context* ctx, const ast::Expr* subject) {
  if (ctx == nullptr) return 0;
  const intern::Pool& pool = ctx->Pool;
  if (Index t = solvedType(*ctx, subject)) {
    if (const auto* p = pool.GetIf<intern::PointerType>(t)) t = p->Elem;
    return pool.GetIf<intern::EnumType>(t) != nullptr ? t : 0;
  }
  const auto* id = ast::As<ast::Ident>(subject);
  if (id == nullptr) return 0;
  auto it = ctx->Symbols.Of.find(id);
  if (it == ctx->Symbols.Of.end()) return 0;
  const ast::Node* decl = it->second->Decl;
  const ast::Expr* type = nullptr;
  if (const auto* p = ast::As<ast::Param>(decl)) type = p->Type;
  if (const auto* d = ast::As<ast::ValueDecl>(decl)) type = d->Type;
  return type == nullptr ? 0 : EnumFromTypeExpr(*ctx, type);
}

// Tries the solved type of the expression, then the value bound to the symbol it names. Here a
// solved type that is not an enum does not end the search.
Index EnumFromTypeExpr(const Context& ctx, const ast::Expr* type) {
  if (type == nullptr) return 0;
  const intern::Pool& pool = ctx.Pool;
  if (Index t = solvedType(ctx, type); t != 0 && pool.GetIf<intern::EnumType>(t) != nullptr) return t;
  if (const auto* id = ast::As<ast::Ident>(type)) {
    auto it = ctx.Symbols.Of.find(id);
    if (it != ctx.Symbols.Of.end()) {
      Index v = it->second->Value;
      if (v != 0 && pool.GetIf<intern::EnumType>(v) != nullptr) return v;
    }
  }
  return 0;
}

// For a typeof subject with an operand, a union with members of any kind will do. Other subjects
// need a non-empty union made only of string, integer and boolean values: `"a" | 2` is accepted,
// while `"a" | i32` gives 0.
Index UnionOfSwitchSubject(const Context& ctx, const ast::Expr* subject) {
  const intern::Pool& pool = ctx.Pool;
  if (const auto* t = ast::As<ast::TypeOfExpr>(subject); t != nullptr && t->Operand != nullptr) {
    Index u = solvedType(ctx, t->Operand);
    return u != 0 && pool.GetIf<intern::UnionType>(u) != nullptr ? u : 0;
  }
  Index u = solvedType(ctx, subject);
  if (u == 0) return 0;
  const auto* ut = pool.GetIf<intern::UnionType>(u);
  if (ut == nullptr) return 0;
  auto members = pool.SeqGet(ut->Members);
  if (members.empty()) return 0;
  for (Index m : members) {
    const intern::Value& v = pool.Get(m);
    if (!std::holds_alternative<intern::StringValue>(v) && !std::holds_alternative<intern::IntValue>(v) &&
        !std::holds_alternative<intern::BoolValue>(v)) {
      return 0;
    }
  }
  return u;
}

std::vector<Index> LiveMembersOf(const Context& ctx, const ast::Expr* subject, Index unionType) {
  const auto* ut = ctx.Pool.GetIf<intern::UnionType>(unionType);
  std::vector<Index> all;
  if (ut != nullptr) {
    auto m = ctx.Pool.SeqGet(ut->Members);
    all.assign(m.begin(), m.end());
  }
  const ast::Expr* examined = subject;
  if (const auto* t = ast::As<ast::TypeOfExpr>(subject); t != nullptr && t->Operand != nullptr) examined = t->Operand;
  if (const auto* id = ast::As<ast::Ident>(examined)) {
    auto it = ctx.Symbols.Of.find(id);
    if (it != ctx.Symbols.Of.end()) {
      auto live = ctx.NarrowedLive.find(it->second);
      // Narrowing is recorded per symbol, so only a plain name, or the typeof of one, can get the
      // shorter list.
      if (live != ctx.NarrowedLive.end()) return live->second;
    }
  }
  return all;
}

bool LiteralCoversValue(const intern::Pool& pool, const ast::Expr* literal, Index member) {
  if (literal == nullptr) return false;
  const intern::Value& v = pool.Get(member);
  if (const auto* c = ast::As<ast::CharLit>(literal)) {
    const auto* iv = std::get_if<intern::IntValue>(&v);
    if (iv == nullptr) return false;
    auto bits = token::ParseIntLitBits(iv->Lit, false);
    // Compared by number: a literal whose Value is 65 covers the member `65`. A member text that
    // does not parse is not covered.
    return bits.ok() && static_cast<int64_t>(*bits) == static_cast<int64_t>(c->Value);
  }
  if (const auto* s = ast::As<ast::StringLit>(literal)) {
    const auto* sv = std::get_if<intern::StringValue>(&v);
    return sv != nullptr && sv->V == s->Value;
  }
  if (const auto* i = ast::As<ast::IntLit>(literal)) {
    // By value: `0x10` and `16` are the same member.
    const auto* iv = std::get_if<intern::IntValue>(&v);
    if (iv == nullptr) return false;
    auto want = token::ParseIntLitBits(iv->Lit, false);
    auto have = token::ParseIntLitBits(i->Value, false);
    // When either text does not parse, only equal spelling makes them the same member.
    return want.ok() && have.ok() ? *want == *have : iv->Lit == i->Value;
  }
  if (const auto* b = ast::As<ast::BoolLit>(literal)) {
    const auto* bv = std::get_if<intern::BoolValue>(&v);
    return bv != nullptr && bv->V == b->Value;
  }
  return false;
}

namespace {

struct NarrowedSlot {
  int64_t slot = 0;
  std::string name;
};

// An empty result means the slot cannot be split by name: it has no type, a type that is neither
// union nor enum, or a union for which SingletonUnion holds. Both callers then draw no narrowing
// from it.
std::vector<std::string> payloadSlotMemberNames(const intern::Pool& pool, Index slot) {
  std::vector<std::string> out;
  if (slot == 0) return out;
  if (const auto* u = pool.GetIf<intern::UnionType>(slot)) {
    if (intern::SingletonUnion(pool, *u)) return out;
    for (Index m : pool.SeqGet(u->Members)) out.push_back(intern::Format(pool, m));
  } else if (const auto* e = pool.GetIf<intern::EnumType>(slot)) {
    for (const auto& v : e->Variants) out.push_back(v.Name);
  }
  return out;
}

// Finds the payload positions that the pattern restricts by annotating an argument with the name
// of one member. If slot 0 has the members A and B, an argument annotated A there yields {0, "A"}.
// Positions beyond the shorter of the arguments and the payload are not examined.
std::vector<NarrowedSlot> callPatternNarrowedSlots(const intern::Pool& pool, const intern::EnumType& e,
                                                   const ast::CallPattern* cp) {
  const intern::VariantEntry* variant = nullptr;
  for (const auto& v : e.Variants) {
    if (v.Name == cp->Name) {
      variant = &v;
      break;
    }
  }
  std::vector<NarrowedSlot> out;
  if (variant == nullptr) return out;
  for (size_t i = 0; i < cp->Args.size() && i < variant->Payload.size(); ++i) {
    const ast::Type* annotation = nullptr;
    if (const auto* w = ast::As<ast::WildcardPattern>(cp->Args[i])) annotation = w->Type;
    if (const auto* b = ast::As<ast::BindPattern>(cp->Args[i])) annotation = b->Type;
    const auto* id = ast::As<ast::Ident>(annotation);
    if (id == nullptr) continue;
    for (const std::string& m : payloadSlotMemberNames(pool, variant->Payload[i])) {
      if (m == id->Name) {
        out.push_back(NarrowedSlot{static_cast<int64_t>(i), id->Name});
        break;
      }
    }
  }
  return out;
}

// The missing cases of one variant given the members its narrowing patterns
// cover per payload position (positions examined in ascending order).
std::vector<std::string> variantCoverageMissing(const intern::Pool& pool, const intern::VariantEntry& variant,
                                                const std::map<int64_t, std::set<std::string>>* facts) {
  std::optional<std::vector<std::string>> kept;
  if (facts != nullptr) {
    for (const auto& [slot, names] : *facts) {
      if (slot < 0 || static_cast<size_t>(slot) >= variant.Payload.size()) continue;
      std::vector<std::string> members = payloadSlotMemberNames(pool, variant.Payload[static_cast<size_t>(slot)]);
      if (members.empty()) continue;
      std::vector<std::string> missing;
      for (const std::string& m : members) {
        if (!names.contains(m)) missing.push_back(variant.Name + "(" + m + ")");
      }
      // The facts come from patterns that narrow this position alone, so naming all its members
      // covers the variant, whatever the other positions lack.
      if (missing.empty()) return {};
      // The shortest list is kept, and on a tie the lower position wins because the comparison is
      // strict. If position 0 lacks two members and position 1 lacks one, only the one is
      // reported.
      if (!kept || missing.size() < kept->size()) kept = std::move(missing);
    }
  }
  if (kept) return *kept;
  return {variant.Name};
}

}  // namespace

// Missing cases come out in the order of the enum's variants. An empty list means full coverage,
// but also results when enumType is not an enum, so the caller must make sure of that first, as
// switchExhaustive does. Wildcards add nothing here; switchTerminates accounts for them before it
// asks.
std::vector<std::string> EnumCoverageMissing(const intern::Pool& pool, Index enumType,
                                             const std::vector<ast::Arm*>& arms) {
  const auto* e = pool.GetIf<intern::EnumType>(enumType);
  std::vector<std::string> out;
  if (e == nullptr) return out;
  std::set<std::string> covered;
  std::map<std::string, std::map<int64_t, std::set<std::string>>> narrowed;
  for (const ast::Arm* arm : arms) {
    for (const ast::Pattern* p : patternsOf(arm)) {
      if (const auto* np = ast::As<ast::NamePattern>(p)) {
        covered.insert(np->Name);
      } else if (const auto* cp = ast::As<ast::CallPattern>(p)) {
        std::vector<NarrowedSlot> slots = callPatternNarrowedSlots(pool, *e, cp);
        if (slots.empty()) {
          covered.insert(cp->Name);
        } else if (slots.size() == 1) {
          // A pattern that narrows two slots, say to A and to B, covers only that combination. It
          // proves neither member covered by itself, so it is not recorded, and other arms must
          // cover the variant.
          narrowed[cp->Name][slots[0].slot].insert(slots[0].name);
        }
      }
    }
  }
  for (const auto& v : e->Variants) {
    if (covered.contains(v.Name)) continue;
    auto it = narrowed.find(v.Name);
    std::vector<std::string> missing = variantCoverageMissing(pool, v, it == narrowed.end() ? nullptr : &it->second);
    out.insert(out.end(), missing.begin(), missing.end());
  }
  return out;
}

}  // namespace ryn::transform::terminate
