// Choosing among several functions of one name: overloaded free functions
// and the method candidates that remain after ranking are matched against
// the argument types; among equal signatures the one whose result channel
// the call's context prefers wins (the Result-returning one under a catch,
// the plain one elsewhere). A method call on a union is typed member by
// member.
#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

namespace {

}  // namespace

// ---- Free functions ----

std::vector<ast::ArrowExpr*> Analyzer::freeFnCandidates(std::string_view name, size_t argc) {
  // The answer depends on which declarations the files hold, even when the name is not found, so
  // the read is noted before the lookup can return early. It costs nothing while the scheduler
  // records no reads.
  recordDeclSetRead();
  std::vector<ast::ArrowExpr*> out;
  const std::vector<ast::ValueDecl*>* fns = freeFnDecls(name);
  if (fns == nullptr) return out;
  for (ast::ValueDecl* decl : *fns) {
    auto* arrow = ast::Cast<ast::ArrowExpr>(decl->Value);
    if (arityMatches(arrow, argc)) out.push_back(arrow);
  }
  return out;
}

// Here the last field of the Pick tells whether overloading applied, not whether it succeeded.
// With two or more candidates it is true even when selection fails; the caller then finds a null
// arrow and the reason in the step.
Analyzer::Pick Analyzer::dispatchFreeFn(ast::CallExpr* call, std::string_view name, const std::vector<ast::Expr*>& args,
                                        int64_t env, token::Span span) {
  std::vector<ast::ArrowExpr*> candidates = freeFnCandidates(name, args.size());
  if (candidates.size() < 2) return Pick{nullptr, Step::Done(), false};
  Pick p = selectOverload(candidates, args, env, span, name, call);
  return Pick{p.arrow, p.ok ? Step::Done() : p.step, true};
}

// ---- Methods ----

Analyzer::Pick Analyzer::dispatchMethod(const ast::Node* site, Index subject, std::string_view name,
                                        const std::vector<ast::Expr*>& args, int64_t env, int mode) {
  std::vector<ast::ArrowExpr*> candidates = methodCandidates(site, subject, name, args.size(), mode, env);
  if (candidates.empty()) return Pick{nullptr, Step::Poisoned(), false};
  // A lone candidate is taken without typing the arguments, so a mismatch with its parameters does
  // not show up here.
  if (candidates.size() == 1) return Pick{candidates.front(), Step::Done(), true};
  const auto* field = ast::As<ast::FieldExpr>(site);
  token::Span span = field != nullptr ? field->Span : token::Span{};
  return selectOverload(candidates, args, env, span, name, site);
}

// ---- Selection ----

bool Analyzer::underCatch(const ast::Node* node) {
  // A free function's site is the call itself, while a method's is the field expression in callee
  // position. For `x.f()` under a catch the field's role is Callee, so one more link is climbed to
  // find the call as the catch subject.
  const ParentLink* link = parentOf(node);
  if (link == nullptr) return false;
  if (link->role == Role::CatchSubject) return true;
  if (link->role != Role::Callee) return false;
  const ParentLink* up = parentOf(link->parent);
  return up != nullptr && up->role == Role::CatchSubject;
}

Analyzer::Rank Analyzer::channelRank(const ast::ArrowExpr* arrow, int64_t env, bool underCatchSite) {
  enum { Result, Optional, Plain } channel = Plain;
  if (arrow->Return != nullptr) {
    Answer r = needResolveType(arrow->Return, env);
    // Only a blocked return type stops the ranking, so that it can be asked again once answered.
    // One that fails for good is ranked as Plain.
    if (!r.ok && r.step.status == Status::Blocked) return Rank{0, r.step, false};
    if (r.ok) {
      if (const auto* e = ctx_.Pool.GetIf<intern::EnumType>(r.value);
          e != nullptr && e->Origin.Mode == intern::OriginMode::Instance) {
        // The null test keeps an instance without a callee from matching a well-known declaration
        // that is itself null.
        if (e->Origin.Callee != nullptr && e->Origin.Callee == ctx_.WellKnown.Result) channel = Result;
        else if (e->Origin.Callee != nullptr && e->Origin.Callee == ctx_.WellKnown.Optional) channel = Optional;
      }
    }
  }
  // The lowest rank wins. Outside a catch the order is Plain, Result, Optional; under one it is
  // Result, Optional, Plain. An Optional and a Plain overload under a catch thus rank 1 and 2, and
  // the Optional one is chosen.
  static constexpr int kRank[3][2] = {{1, 0}, {2, 1}, {0, 2}};  // [channel][under a catch]
  return Rank{kRank[channel][underCatchSite ? 1 : 0], Step::Done(), true};
}

Analyzer::Pick Analyzer::selectOverload(const std::vector<ast::ArrowExpr*>& candidates,
                                        const std::vector<ast::Expr*>& args, int64_t env, token::Span span,
                                        std::string_view name, const ast::Node* site) {
  std::vector<Index> argTypes;
  argTypes.reserve(args.size());
  for (ast::Expr* arg : args) {
    Answer t = needType(arg, env);
    if (!t.ok && t.step.status == Status::Blocked) return Pick{nullptr, t.step, false};
    // An argument whose type failed is held as 0, meaning unknown: it rules out no candidate
    // below.
    argTypes.push_back(t.ok ? t.value : 0);
  }
  struct Cand {
    ast::ArrowExpr* arrow;
    std::vector<Index> sig;
  };
  std::vector<Cand> exact, inexact;
  const Index typeKind = prim(intern::PrimKind::Type);
  const auto a = static_cast<int64_t>(args.size());
  for (ast::ArrowExpr* arrow : candidates) {
    const auto k = static_cast<int64_t>(leadingKnownParams(arrow));
    const auto n = static_cast<int64_t>(arrow->Params.size());
    // The call may leave out trailing ones of the k leading known parameters, and e is how many it
    // writes. With n = 4, k = 2 and a = 3, e is 1: parameter 0 takes argument 0, parameter 1 is
    // omitted (pos -1), and parameters 2 and 3 take arguments 1 and 2. With a = 1, e is -1 and the
    // candidate is skipped.
    const int64_t e = a + k - n;
    if (e < 0 || e > k) continue;
    std::vector<Index> sig;
    bool matches = true, allExact = true;
    for (int64_t m = 0; m < n && matches; ++m) {
      ast::Param* p = arrow->Params[static_cast<size_t>(m)];
      int64_t pos = m < k ? (m < e ? m : -1) : m + e - k;
      Index declared = 0;
      if (p->Type != nullptr) {
        Answer c = needResolveType(p->Type, env);
        if (!c.ok && c.step.status == Status::Blocked) return Pick{nullptr, c.step, false};
        if (c.ok) declared = c.value;
      }
      if (pos < 0) {
        sig.push_back(declared);
        continue;
      }
      Index f = argTypes[static_cast<size_t>(pos)];
      if (isKnownTypeParam(p)) {
        // The argument for a known type parameter must itself be a type, so its own type has to be
        // `type`, or unknown.
        if (f != 0 && f != typeKind) matches = false;
        sig.push_back(declared);
        continue;
      }
      // A parameter with no type, or one that does not resolve in this environment, accepts the
      // argument as it is. The argument's type enters the signature, and the candidate still
      // counts as exact.
      if (declared == 0) {
        sig.push_back(f);
        continue;
      }
      sig.push_back(declared);
      if (f == declared) continue;
      // A merely assignable or unknown argument moves the whole candidate to the inexact list,
      // which is consulted only when no candidate is exact.
      if (f == 0 || assignable(f, declared)) {
        allExact = false;
        continue;
      }
      matches = false;
    }
    if (!matches) continue;
    (allExact ? exact : inexact).push_back(Cand{arrow, std::move(sig)});
  }
  std::vector<Cand>& list = exact.empty() ? inexact : exact;
  if (list.empty()) return Pick{nullptr, Step::Poisoned(), false};
  bool sameSignature = true;
  for (const Cand& c : list) sameSignature = sameSignature && c.sig == list.front().sig;
  if (sameSignature) {
    // A single survivor is returned before its return type is asked, which spares the query a
    // dependency.
    if (list.size() == 1) return Pick{list.front().arrow, Step::Done(), true};
    bool underCatchSite = underCatch(site);
    ast::ArrowExpr* chosen = nullptr;
    int best = INT32_MAX;
    for (const Cand& c : list) {
      Rank r = channelRank(c.arrow, env, underCatchSite);
      if (!r.ok) return Pick{nullptr, r.step, false};
      // The strict comparison keeps the earliest candidate when ranks are equal.
      if (r.rank < best) {
        best = r.rank;
        chosen = c.arrow;
      }
    }
    return Pick{chosen, Step::Done(), true};
  }
  // The renderer shows one report per position, so one per call is enough
  // however often the call is typed or evaluated.
  if (emittedAmbiguous_.insert({span.Start, span.End, std::string(name)}).second) {
    std::vector<RelatedLocation> notes;
    for (const Cand& c : list) {
      if (auto note = DeclNameNote(&ctx_, topDeclOfArrow(c.arrow), "candidate overload")) {
        notes.push_back(*note);
      } else if (c.arrow->Span.Start < c.arrow->Span.End) {
        notes.push_back(NoteIn(ctx_.FileOfNode(c.arrow), c.arrow->Span, "candidate overload"));
      }
    }
    ctx_.DiagAt(site, AmbiguousCall{DiagBase(span).WithRelated(notes), std::string(name)});
  }
  // The call is poisoned on each typing, also when the report was made earlier.
  return Pick{nullptr, Step::Poisoned(), false};
}

// ---- Unions ----

void Analyzer::emitUnionMethodMissing(ast::FieldExpr* field, Index member) {
  // The key is the position of the method name, without the member, so a second member lacking the
  // method adds no report at the same place.
  if (!emittedUnionMissing_.insert({field->NameSpan.Start, field->NameSpan.End}).second) return;
  std::vector<RelatedLocation> notes;
  if (auto note = TypeDeclNote(&ctx_, member, "member type defined here")) notes.push_back(*note);
  ctx_.DiagAt(field, UnionMethodMissing{DiagBase(field->NameSpan).WithRelated(notes), field->Name,
                                        intern::Format(ctx_.Pool, member)});
}

Analyzer::MemberBindings Analyzer::unionMemberCallBindings(ast::CallExpr* call, ast::ArrowExpr* method, Index member,
                                                           int64_t env) {
  MemberBindings out;
  if (auto b = methodReceiverBindings(method, member)) out.bindings = std::move(*b);
  const size_t n = method->Params.size();
  const size_t a = call->Args.size();
  const size_t k = leadingKnownParams(method);
  out.knownArgs.assign(n, 0);
  for (size_t j = 0; j < n; ++j) {
    ast::Param* p = method->Params[j];
    if (!p->Known) continue;
    // Arguments and parameters share an index only when every parameter is written out. Otherwise,
    // when exactly the leading known ones are omitted, the type parameters among them are
    // inferred, and an inference of 0 leaves the parameter unbound without failing the call.
    if (a == n) {
      Answer v = bindArg(p, call->Args[j], env);
      if (!v.ok) return MemberBindings{{}, {}, 0, v.step, false};
      out.bindings.emplace_back(p->Name, v.value);
      out.knownArgs[j] = v.value;
    } else if (a + k == n && isKnownTypeParam(p)) {
      Answer t = inferKnownParam(method, j, call, env);
      if (!t.ok) return MemberBindings{{}, {}, 0, t.step, false};
      if (t.value != 0) {
        out.bindings.emplace_back(p->Name, t.value);
        out.knownArgs[j] = t.value;
      }
    }
  }
  out.explicitCount = a == n ? k : 0;
  out.step = Step::Done();
  out.ok = true;
  return out;
}

Analyzer::UnionDispatch Analyzer::dispatchUnionMethod(ast::FieldExpr* field, ast::CallExpr* call, Index subject,
                                                      int64_t env, int mode) {
  UnionDispatch out;
  // Failing builds a fresh result, so members gathered before the failure do not reach the caller.
  auto fail = [](Step s) {
    UnionDispatch d;
    d.step = s;
    return d;
  };
  const auto* u = ctx_.Pool.GetIf<intern::UnionType>(subject);
  if (u == nullptr || intern::SingletonUnion(ctx_.Pool, *u)) return fail(Step::Poisoned());
  std::vector<Index> members(ctx_.Pool.SeqGet(u->Members).begin(), ctx_.Pool.SeqGet(u->Members).end());
  if (members.empty()) return fail(Step::Poisoned());
  size_t explicitCount = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    Index m = members[i];
    Pick pick = dispatchMethod(field, m, field->Name, call->Args, env, mode);
    if (pick.arrow == nullptr) {
      if (pick.step.status == Status::Blocked) return fail(pick.step);
      // A null pick also comes from candidates that do not fit or are ambiguous. Asking for the
      // candidates again singles out the member that has none, the one case reported as missing.
      if (methodCandidates(field, m, field->Name, call->Args.size(), mode, env).empty()) {
        emitUnionMethodMissing(field, m);
      }
      return fail(Step::Poisoned());
    }
    ast::ArrowExpr* method = pick.arrow;
    if (method->Return == nullptr || ast::Is<ast::PointerType>(method->Receiver->Type)) return fail(Step::Poisoned());
    MemberBindings b = unionMemberCallBindings(call, method, m, env);
    if (!b.ok) return fail(b.step.status == Status::Blocked ? b.step : Step::Poisoned());
    // All members share one argument list, so they must agree on how many leading arguments are
    // known ones. With three arguments, a three-parameter method with one leading known parameter
    // gives 1 and one without gives 0, and the dispatch fails.
    if (i > 0 && b.explicitCount != explicitCount) return fail(Step::Poisoned());
    explicitCount = b.explicitCount;
    // The return type is resolved under this member's own bindings, so a generic method yields a
    // concrete type for each member.
    Answer r = needResolveType(method->Return, internEnv(b.bindings, false));
    if (!r.ok) return fail(r.step);
    // Equal return types are not joined again: i32, i32 and bool give i32, i32, then the union of
    // i32 and bool.
    out.type = i == 0 ? r.value : (r.value == out.type ? out.type : unionOf(out.type, r.value));
    // The two lists grow together, so an index pairs each member with its chosen method.
    out.members.push_back(m);
    out.arrows.push_back(method);
  }
  out.step = Step::Done();
  out.ok = true;
  return out;
}

}  // namespace ryn::transform::solver
