// The checks of switches and destructuring patterns, enum and error
// declarations, plain strings and `_` type placeholders.
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "transform/intern/format.h"
#include "transform/terminate/terminate.h"
#include "transform/validate/checkers.h"

namespace ryn::transform::validate {

namespace {

// The patterns of an arm: its pattern, then its alternatives. An arm has
// a few: they are held without a heap list.
using ArmPatterns = absl::InlinedVector<ast::Pattern*, 4>;
// Null patterns are dropped, so the size counts only patterns that are there: a pattern with two
// alternatives gives 3, and checkSwitch reads a size above 1 as a multi-pattern arm. Up to four
// fit in the inline storage; a fifth moves the list to the heap.
ArmPatterns patternsOf(const ast::Arm* arm) {
  ArmPatterns out;
  if (arm->Pattern != nullptr) out.push_back(arm->Pattern);
  for (ast::Pattern* p : arm->Alts) {
    if (p != nullptr) out.push_back(p);
  }
  return out;
}

// `_` type placeholders that the solver could not fill. Generic methods and
// functions with known parameters are typed per instance, so nothing in them
// is checked.
class PlaceholderChecker : public visitor::Visitor {
 public:
  explicit PlaceholderChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    if (auto* arrow = ast::As<ast::ArrowExpr>(n)) {
      // A per-instance arrow only raises the depth; its own signature is not checked either. An
      // ordinary arrow nested inside one finds the depth above 0 and is passed over too. Post
      // undoes the step when the walk leaves the arrow.
      if (perInstance(arrow)) {
        skipDepth_++;
      } else if (skipDepth_ == 0) {
        checkArrow(arrow);
      }
      return true;
    }
    if (skipDepth_ > 0) return true;
    if (auto* lit = ast::As<ast::ArrayLit>(n)) {
      // The literal is reported only when its own missing element type is to blame. One without
      // elements passes allTyped trivially, so an empty literal that stayed untyped is reported.
      if (lit->ElemType == nullptr && typeOf(ctx_, lit) == 0 && allTyped(lit->Elems)) {
        ctx_.Diag(UnresolvedTypePlaceholder{lit->Span});
      }
    } else if (auto* lit = ast::As<ast::StructLit>(n)) {
      auto* id = ast::As<ast::Ident>(lit->Type);
      if (id != nullptr && id->Name == "_" && typeOf(ctx_, lit) == 0 && allFieldsTyped(lit)) {
        ctx_.Diag(UnresolvedTypePlaceholder{id->NodeSpan()});
      }
    }
    return true;
  }

  void Post(ast::Node* n) override {
    // This must ask the same question as Pre, so that each increment has its decrement. An arrow
    // that answered differently on the way out would leave the depth wrong for the rest of the
    // file.
    if (auto* arrow = ast::As<ast::ArrowExpr>(n); arrow != nullptr && perInstance(arrow)) skipDepth_--;
  }

 private:
  // Type parameters on the receiver, or a single known parameter, are enough.
  static bool perInstance(const ast::ArrowExpr* arrow) {
    if (!arrow->RecvTypeParams.empty()) return true;
    for (const ast::Param* p : arrow->Params) {
      if (p->Known) return true;
    }
    return false;
  }

  // A literal whose elements are not all typed is untyped because of them,
  // not because of its missing element type.
  bool allTyped(const std::vector<ast::Expr*>& elems) const {
    for (const ast::Expr* e : elems) {
      if (typeOf(ctx_, e) == 0) return false;
    }
    return true;
  }
  bool allFieldsTyped(const ast::StructLit* lit) const {
    for (const ast::StructLitField& f : lit->Fields) {
      // A field written without a value has nothing to type and does not hold the report back.
      if (f.Value != nullptr && typeOf(ctx_, f.Value) == 0) return false;
    }
    return true;
  }

  // The holes of a signature are judged against the function type the solver
  // gave the arrow; in an arrow it could not type at all no hole is filled,
  // and each is reported, since nothing later could lower it.
  void checkArrow(ast::ArrowExpr* arrow) {
    Index t = typeOf(ctx_, arrow);
    const intern::Pool& pool = ctx_.Pool;
    // A closure's type wraps its function type; the holes are compared with the signature inside.
    if (const auto* c = t == 0 ? nullptr : pool.GetIf<intern::ClosureType>(t)) t = c->Sig;
    const auto* fn = t == 0 ? nullptr : pool.GetIf<intern::FnType>(t);
    std::span<const Index> params;
    if (fn != nullptr) params = pool.SeqGet(fn->Params);
    for (size_t i = 0; i < arrow->Params.size(); i++) {
      // A parameter counts as resolved only if the signature has an entry at its index and that
      // entry is not 0. With three parameters and the entries {5, 0}, the first is resolved, the
      // second is not because of the 0, and the third is not because it lies past the end. Without
      // a function type the span is empty, so no index passes.
      flagInferHole(arrow->Params[i]->Type, "parameter", i < params.size() && params[i] != 0);
    }
    flagInferHole(arrow->Return, "return", fn != nullptr && fn->Ret != 0);
  }

  void flagInferHole(ast::Type* type, const char* word, bool resolved) {
    auto* id = ast::As<ast::Ident>(type);
    if (id != nullptr && id->Name == "_" && !resolved) ctx_.Diag(CannotInferType{id->Span, word});
  }

  Context& ctx_;
  // How many per-instance arrows the walk is inside of. It is a count because they nest: on
  // leaving the inner of two it goes from 2 to 1, and the rest of the outer one is still skipped.
  int64_t skipDepth_ = 0;
};

// Reports a variant name used again within one enum. The map is made anew for each enum, so two
// enums may share names. It keeps the first variant of a name: for A, B, A, A there are two
// reports, and both point back to the first A.
class EnumVariantChecker : public visitor::Visitor {
 public:
  explicit EnumVariantChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* e = ast::As<ast::EnumExpr>(n);
    if (e == nullptr) return true;
    absl::flat_hash_map<std::string_view, const ast::Variant*> first;
    for (const ast::Variant* v : e->Variants) {
      // Variants without a name are left out, or two of them would count as duplicates of each
      // other.
      if (v->Name.empty()) continue;
      // emplace leaves an existing entry alone, so on a repeat `it` still refers to the first
      // variant of that name.
      auto [it, added] = first.emplace(v->Name, v);
      if (added) continue;
      ctx_.Diag(DuplicateVariant{DiagBase(v->NameSpan).WithRelated({Note(it->second->NameSpan, "previous variant here")}),
                                 v->Name});
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// Requires each member of an error declaration to have no payload and a string literal as its
// message. The two tests are independent, so one member can be reported twice.
class ErrorMemberChecker : public visitor::Visitor {
 public:
  explicit ErrorMemberChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* e = ast::As<ast::ErrorExpr>(n);
    if (e == nullptr) return true;
    for (size_t i = 0; i < e->Members.size(); i++) {
      const ast::Variant* m = e->Members[i];
      if (!m->Payload.empty()) {
        ctx_.Diag(InvalidErrorMember{
            m->NameSpan, m->Name,
            "a payload-carrying error member is not supported yet — declare it without a payload"});
      }
      // Messages are matched to members by index, and the list may be the shorter one. With three
      // members and two messages the third gets null, fails the literal test, and is reported at
      // its name for want of a message to point at.
      const ast::Expr* message = i < e->Messages.size() ? e->Messages[i] : nullptr;
      if (!ast::Is<ast::StringLit>(message)) {
        token::Span at = message != nullptr ? message->NodeSpan() : m->NameSpan;
        ctx_.Diag(InvalidErrorMember{at, m->Name, "its message must be a fixed string literal"});
      }
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// Binders in multi-pattern arms, destructuring that can fail or that binds
// mutably, and switches that leave cases out.
class SwitchChecker : public visitor::Visitor {
 public:
  explicit SwitchChecker(Context& ctx) : ctx_(ctx) {}

  bool Pre(ast::Node* n) override {
    if (auto* arrow = ast::As<ast::ArrowExpr>(n)) {
      for (const ast::Param* p : arrow->Params) {
        // A destructured parameter is judged by its written type alone; without one there is no
        // enum to look up.
        if (p->Pattern != nullptr && p->Type != nullptr) {
          checkIrrefutable(p->Pattern, terminate::EnumFromTypeExpr(ctx_, p->Type));
        }
      }
    } else if (auto* d = ast::As<ast::ValueDecl>(n); d != nullptr && d->Pattern != nullptr) {
      // The mutable binding is reported whatever the pattern is, so a declaration can get this
      // report and the refutable one below.
      if (d->Kind == ast::DeclKind::DeclMut) ctx_.Diag(MutDestructure{d->Pattern->NodeSpan()});
      if (d->Value != nullptr) checkIrrefutable(d->Pattern, terminate::EnumOfSwitchSubject(&ctx_, d->Value));
    } else if (auto* sw = ast::As<ast::SwitchStmt>(n)) {
      checkSwitch(sw);
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  // The loop visits every arm even after a wildcard is found, since binders in later arms must
  // still be reported. Only the exhaustiveness check is dropped by a wildcard. A subject that is
  // neither an enum nor a union gets no exhaustiveness report.
  void checkSwitch(ast::SwitchStmt* sw) {
    bool wildcard = false;
    for (const ast::Arm* arm : sw->Arms) {
      ArmPatterns patterns = patternsOf(arm);
      for (ast::Pattern* p : patterns) {
        if (ast::Is<ast::WildcardPattern>(p)) wildcard = true;
        if (patterns.size() > 1 && binds(p)) ctx_.Diag(MultiPatternBinder{p->Span});
      }
    }
    if (wildcard) return;
    if (Index e = terminate::EnumOfSwitchSubject(&ctx_, sw->Subject); e != 0) {
      checkEnumExhaustiveness(sw, e);
    } else if (Index u = terminate::UnionOfSwitchSubject(ctx_, sw->Subject); u != 0) {
      checkUnionExhaustiveness(sw, u);
    }
  }

  // A call pattern binds nothing when it has no arguments or only wildcards: `Some(_)` may stand
  // among alternatives, `Some(x)` may not.
  static bool binds(const ast::Pattern* p) {
    if (ast::Is<ast::StructPattern>(p) || ast::Is<ast::BindPattern>(p)) return true;
    if (const auto* call = ast::As<ast::CallPattern>(p)) {
      for (const ast::Pattern* arg : call->Args) {
        if (!ast::Is<ast::WildcardPattern>(arg)) return true;
      }
    }
    return false;
  }

  // Only a call pattern on an enum with two or more variants can fail here: with a single variant
  // there is no other value the pattern could miss. An enum type of 0 means none was found, and
  // nothing is claimed.
  void checkIrrefutable(ast::Pattern* pattern, Index enumType) {
    auto* call = ast::As<ast::CallPattern>(pattern);
    if (call == nullptr || enumType == 0) return;
    const auto* e = ctx_.Pool.GetIf<intern::EnumType>(enumType);
    if (e == nullptr || e->Variants.size() <= 1) return;
    // The type's name prefers the callee, which for an instance is the generic it was made from,
    // while the note below prefers the declaration site. With neither, the name written in the
    // pattern stands in and the note is left out.
    const ast::ValueDecl* named = e->Origin.Callee != nullptr ? e->Origin.Callee : e->Origin.DeclSite;
    std::string type = named != nullptr ? named->Name : call->Name;
    DiagBase base(call->Span);
    const ast::ValueDecl* at = e->Origin.DeclSite != nullptr ? e->Origin.DeclSite : e->Origin.Callee;
    if (at != nullptr) {
      if (auto note = DeclNameNote(&ctx_, at, "enum defined here")) base = base.WithRelated({*note});
    }
    ctx_.Diag(RefutableDestructure{base, call->Name, type});
  }

  // The note is optional: if the subject is untyped or its type has no declaration to show, the
  // plain span comes back and the report is still made.
  DiagBase withTypeNote(token::Span span, const ast::Expr* subject, const char* message) {
    DiagBase base(span);
    if (Index t = typeOf(ctx_, subject); t != 0) {
      if (auto note = TypeDeclNote(&ctx_, t, message)) base = base.WithRelated({*note});
    }
    return base;
  }

  void checkEnumExhaustiveness(ast::SwitchStmt* sw, Index enumType) {
    std::vector<std::string> missing = terminate::EnumCoverageMissing(ctx_.Pool, enumType, sw->Arms);
    if (missing.empty()) return;
    ctx_.Diag(NonExhaustiveMatch{withTypeNote(sw->Span, sw->Subject, "enum defined here"), std::move(missing)});
  }

  void checkUnionExhaustiveness(ast::SwitchStmt* sw, Index unionType) {
    const intern::Pool& pool = ctx_.Pool;
    // Only members that can still reach the switch are demanded. `covered` runs parallel to
    // `live`: if the arms cover the first and third of three members, it reads {true, false, true}
    // and only the second is listed as missing. With no live members nothing is reported.
    std::vector<Index> live = terminate::LiveMembersOf(ctx_, sw->Subject, unionType);
    std::vector<bool> covered(live.size(), false);
    for (const ast::Arm* arm : sw->Arms) {
      for (const ast::Pattern* p : patternsOf(arm)) {
        if (ast::Is<ast::WildcardPattern>(p)) return;
        for (size_t i = 0; i < live.size(); i++) {
          if (covers(p, live[i])) covered[i] = true;
        }
      }
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < live.size(); i++) {
      if (!covered[i]) missing.push_back(intern::Format(pool, live[i]));
    }
    if (missing.empty()) return;
    ctx_.Diag(NonExhaustiveMatch{withTypeNote(sw->Span, sw->Subject, "type defined here"), std::move(missing)});
  }

  // Names are compared with the member's formatted text, whereas a type pattern must have the very
  // same pool index. A struct pattern that tests a field covers nothing, because values with
  // another content of that field would slip past it. An untyped type pattern and the remaining
  // pattern kinds cover nothing either.
  bool covers(const ast::Pattern* p, Index member) const {
    const intern::Pool& pool = ctx_.Pool;
    if (const auto* s = ast::As<ast::StructPattern>(p)) {
      return terminate::StructPatternMatchesAll(s) && intern::Format(pool, member) == s->Name;
    }
    if (const auto* name = ast::As<ast::NamePattern>(p)) return intern::Format(pool, member) == name->Name;
    if (const auto* tp = ast::As<ast::TypePattern>(p)) {
      Index t = tp->Type != nullptr ? typeOf(ctx_, tp->Type) : 0;
      return t != 0 && t == member;
    }
    if (const auto* lit = ast::As<ast::LiteralPattern>(p)) return terminate::LiteralCoversValue(pool, lit->Value, member);
    return false;
  }

  Context& ctx_;
};

// A switch over a union value whose arms name member types.
class UnionSwitchChecker : public visitor::Visitor {
 public:
  explicit UnionSwitchChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* sw = ast::As<ast::SwitchStmt>(n);
    if (sw == nullptr) return true;
    // A switch on the `typeof` of an operand asks for the type, so arms that name types are in
    // order there.
    if (auto* t = ast::As<ast::TypeOfExpr>(sw->Subject); t != nullptr && t->Operand != nullptr) return true;
    Index st = typeOf(ctx_, sw->Subject);
    const auto* u = st == 0 ? nullptr : ctx_.Pool.GetIf<intern::UnionType>(st);
    if (u == nullptr || intern::SingletonUnion(ctx_.Pool, *u)) return true;
    std::vector<std::string> members;
    for (Index m : ctx_.Pool.SeqGet(u->Members)) members.push_back(intern::Format(ctx_.Pool, m));
    for (const ast::Arm* arm : sw->Arms) {
      for (const ast::Pattern* p : patternsOf(arm)) {
        bool namesMember = false;
        if (const auto* name = ast::As<ast::NamePattern>(p)) {
          for (const std::string& m : members) namesMember = namesMember || m == name->Name;
        }
        // A type pattern is enough by itself; a bare name counts only if it equals a member's
        // formatted text. The first hit ends the check, so a switch gets one report however many
        // arms name types.
        if (namesMember || ast::Is<ast::TypePattern>(p)) {
          ctx_.Diag(UnionSwitchOverValue{sw->Subject->NodeSpan()});
          return true;
        }
      }
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// `if n = 3` where `==` was meant: a bare name tests nothing over a value
// that is neither an enum (whose variants it can name) nor a union (whose
// members it can name), so the statement cannot mean what it reads as.
class IfNamePatternChecker : public visitor::Visitor {
 public:
  explicit IfNamePatternChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* is = ast::As<ast::IfStmt>(n);
    const auto* name = is == nullptr ? nullptr : ast::As<ast::NamePattern>(is->Pattern);
    if (name == nullptr || is->Subject == nullptr) return true;
    Index st = typeOf(ctx_, is->Subject);
    // An untyped subject is passed over. A singleton union does not get the exemption for unions
    // below and is reported like a plain value.
    if (st == 0 || ctx_.Pool.GetIf<intern::EnumType>(st) != nullptr) return true;
    if (const auto* u = ctx_.Pool.GetIf<intern::UnionType>(st); u != nullptr && !intern::SingletonUnion(ctx_.Pool, *u)) {
      return true;
    }
    ctx_.Diag(IfNamePattern{name->Span, name->Name, intern::Format(ctx_.Pool, st)});
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// A bare `_` arm: the catch-all of a switch is `any`, or `_` with a type.
class UnderscoreArmChecker : public visitor::Visitor {
 public:
  explicit UnderscoreArmChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* sw = ast::As<ast::SwitchStmt>(n);
    if (sw == nullptr) return true;
    for (const ast::Arm* arm : sw->Arms) {
      for (const ast::Pattern* p : patternsOf(arm)) {
        const auto* w = ast::As<ast::WildcardPattern>(p);
        // Each bare `_` gets its own report, alternatives included. checkSwitch still takes it for
        // a wildcard, so the same switch is not also reported as leaving cases out.
        if (w != nullptr && !w->Any && w->Type == nullptr) ctx_.Diag(CannotInferType{w->Span, "switch arm"});
      }
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

// "${" in a plain string, where it is literal text.
class TemplateChecker : public visitor::Visitor {
 public:
  explicit TemplateChecker(Context& ctx) : ctx_(ctx) {}
  bool Pre(ast::Node* n) override {
    auto* s = ast::As<ast::StringLit>(n);
    if (s == nullptr) return true;
    const std::string& v = s->Value;
    // The bound is written as i + 1 because the size is unsigned: size() - 1 would wrap around for
    // an empty string.
    for (size_t i = 0; i + 1 < v.size(); i++) {
      if (v[i] == '\\') {
        // Steps over the escaped character as well. In `\${` the scan goes from the backslash
        // straight to `{` and finds nothing; in `\\${` the second backslash is the one skipped,
        // and the `${` after it is reported.
        i++;
      } else if (v[i] == '$' && v[i + 1] == '{') {
        ctx_.Diag(PlainStringInterpolation{s->Span});
        break;
      }
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  Context& ctx_;
};

}  // namespace

using K = ast::NodeKind;

Checker newPlaceholderChecker(Context& ctx) {
  // The arrow kind has to be in both lists. Without it in the second, Post would not run, the skip
  // depth would never fall, and everything after the first per-instance arrow would go unchecked.
  return {std::make_unique<PlaceholderChecker>(ctx), false,
          {K::ArrowExpr, K::ArrayLit, K::StructLit}, {K::ArrowExpr}};
}
Checker newEnumVariantChecker(Context& ctx) {
  return {std::make_unique<EnumVariantChecker>(ctx), false, {K::EnumExpr}, {}};
}
Checker newErrorMemberChecker(Context& ctx) {
  return {std::make_unique<ErrorMemberChecker>(ctx), false, {K::ErrorExpr}, {}};
}
Checker newSwitchChecker(Context& ctx) {
  // The list must name every kind that Pre branches on; a branch for a kind missing here is not
  // sure to be reached.
  return {std::make_unique<SwitchChecker>(ctx), false, {K::ArrowExpr, K::ValueDecl, K::SwitchStmt}, {}};
}
Checker newUnionSwitchChecker(Context& ctx) {
  return {std::make_unique<UnionSwitchChecker>(ctx), false, {K::SwitchStmt}, {}};
}
Checker newIfNamePatternChecker(Context& ctx) {
  return {std::make_unique<IfNamePatternChecker>(ctx), false, {K::IfStmt}, {}};
}
Checker newUnderscoreArmChecker(Context& ctx) {
  return {std::make_unique<UnderscoreArmChecker>(ctx), false, {K::SwitchStmt}, {}};
}
Checker newTemplateChecker(Context& ctx) {
  return {std::make_unique<TemplateChecker>(ctx), false, {K::StringLit}, {}};
}

}  // namespace ryn::transform::validate
