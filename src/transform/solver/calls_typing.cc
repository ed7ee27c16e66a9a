// The type of a call, decided by the shape of its callee: a conversion to a
// primitive or to a written type, an intrinsic, a named free function (with
// overloads and known type parameters, written or inferred from the
// ordinary arguments), a function value, a C function, a variant
// constructor, a method on a value, a type, an interface or a union, or a
// name computed at compile time. Also what a call's arguments expect.
//
//   i32(x)          the conversion's type, whatever x is
//   id(5)           T inferred from 5; id(i64, 5) T written; id(_, 5) inferred
//   Ok(1)           the variant of the enum the position expects
//   p.area()        the method chosen for p's type
#include <algorithm>

#include "transform/helpers.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

namespace {

// A null symbol, meaning the name resolved to nothing, answers false, so callers can pass a failed
// lookup straight in.
bool isCNamespaceFn(const Symbol* s) {
  return s != nullptr && (s->Kind == SymbolKind::SymCFn || s->Kind == SymbolKind::SymCFnBody);
}

// Union, error-union and function types are not in this list, so a callee written as one of those
// goes on to the later rules of `typeOfNonIdentCall`. A plain name is not here either:
// `typeOfCall` has already dealt with it.
bool isWrittenTypeCallee(const ast::Expr* e) {
  return ast::Is<ast::ArrayType>(e) || ast::Is<ast::TupleType>(e) || ast::Is<ast::CPointerType>(e) ||
         ast::Is<ast::OptionalType>(e) || ast::Is<ast::PointerType>(e) || ast::Is<ast::ArrayPointerType>(e);
}

// A known parameter expects nothing of its argument unless its written type
// is a primitive integer, which no binding can change: a literal argument
// then takes that type as it would for any other parameter. Nor does a
// parameter without a written type expect anything. Decided before the
// call's known arguments are bound: a known argument's own expectation must
// not wait on its own binding.
std::optional<intern::PrimKind> knownIntParamKind(const ast::Param* p) {
  // The written name alone is looked at, so `known N: i32` gives I32, while `known T: type` and a
  // non-`known` `x: i32` both give nothing.
  const auto* name = p->Known ? ast::As<ast::Ident>(p->Type) : nullptr;
  auto kind = name == nullptr ? std::nullopt : primKindByName(name->Name);
  if (!kind || !intern::IsIntKind(*kind)) return std::nullopt;
  return kind;
}

// For example `x: T` and `known N: i32` answer true, while `known T: type`, `x: _` and a bare `x`
// answer false. The null test has to come first because the later steps read the written type.
bool expectsByType(const ast::Param* p) {
  if (p->Type == nullptr || isHoleIdent(p->Type)) return false;
  return !p->Known || knownIntParamKind(p).has_value();
}

}  // namespace

// The test is on the spelling `type`, not on a resolved type, so it can be asked before anything
// is solved. A `known` parameter of another type, such as `known N: i32`, is a known value
// parameter and is bound by `explicitKnownBindings` instead.
bool isKnownTypeParam(const ast::Param* p) {
  const auto* t = ast::As<ast::Ident>(p->Type);
  return p->Known && t != nullptr && t->Name == "type";
}

// ---- Calls by callee shape ----

Step Analyzer::typeOfCall(ast::CallExpr* call, int64_t env) {
  // The rules from here on are tried in order and the first that applies decides. A rule that is
  // Blocked must be returned at once: going on would let a later rule settle the call before the
  // earlier one had its answer. A Poisoned answer mostly means that the rule does not apply.
  if (ast::Is<ast::ArrowExpr>(call->Callee)) return typeOfFnValueCall(call->Callee, env);
  auto* callee = ast::As<ast::Ident>(call->Callee);
  if (callee == nullptr) return typeOfNonIdentCall(call, env);
  // A conversion to a primitive type, whatever the name is bound to.
  if (auto k = primKindByName(callee->Name)) return finish(prim(*k));
  if (call->Args.size() == 1) {
    // A conversion to a type-valued name (a known type parameter).
    Answer v = need(callee, env);
    // A pool entry is either a type or a value, and 0 stands for no entry. Only an entry that is a
    // type makes the call a conversion, so a one-argument call of an ordinary function falls
    // through to the rules below.
    if (v.ok && v.value != 0 && !isValueKind(v.value)) return finish(v.value);
    if (!v.ok && v.step.status == Status::Blocked) return v.step;
  }
  const Symbol* sym = symbolOf(ctx_, callee);
  if (sym != nullptr && sym->Kind == SymbolKind::SymIntrinsic) return typeOfIntrinsicCall(call, sym, env);
  ast::ValueDecl* decl = declForSym(sym);
  if (decl == nullptr) {
    // A bound name without a declaration of its own can be called only through its type, so it
    // must hold a function or a closure.
    if (sym != nullptr) return typeOfFnValueCall(callee, env);
    // A variant constructor of the enum the call's position expects.
    Answer b = bareVariantType(callee->Name, call, env, false);
    if (b.ok) return finish(b.value);
    if (b.step.status == Status::Blocked) return b.step;
    return typeOfFnValueCall(callee, env);
  }
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr) return typeOfFnValueCall(callee, env);
  if (freeFnNameOverloaded(callee->Name)) {
    // The candidates are already narrowed by argument count. A single one is taken without looking
    // at the argument types, and an empty set leaves `arrow` at the declaration the name resolved
    // to.
    std::vector<ast::ArrowExpr*> candidates = freeFnCandidates(callee->Name, call->Args.size());
    if (candidates.size() == 1) {
      arrow = candidates.front();
    } else if (candidates.size() > 1) {
      // An ambiguous or unmatched set keeps the declaration the name
      // resolved to; the ambiguity is reported where it is decided.
      Pick p = selectOverload(candidates, call->Args, env, call->Span, callee->Name, call);
      if (p.ok) arrow = p.arrow;
      else if (p.step.status == Status::Blocked) return p.step;
    }
  }
  BindResult b = bindFreeFnKnownParams(arrow, call, env);
  if (!b.ok) return b.step;
  // The return type is resolved in an environment made from the callee's bindings, not in the
  // caller's `env`, whose names mean something else. The bindings are not moved here because the
  // fallback below starts from them again.
  Answer r = resolveReturnType(arrow, internEnv(b.bindings, false));
  // A return type built from a known value parameter (`fn make(known N:
  // i32) Box(N)`) cannot be resolved from the type parameters alone: the
  // known values the call writes are bound as well, as its instance binds
  // them.
  if (!r.ok && r.step.status == Status::Poisoned) {
    // For `make(3)` the first pass binds nothing, since N is not a `type` parameter, and `Box(N)`
    // comes back Poisoned. This pass binds N to 3, and the second resolution sees `Box(3)`.
    BindResult v = explicitKnownBindings(arrow, call, env);
    if (!v.ok) return v.step;
    Bindings all = std::move(b.bindings);
    size_t typed = all.size();
    for (auto& [name, value] : v.bindings) {
      auto same = [&](const auto& e) { return e.first == name; };
      // Bindings of the first pass win: a type parameter written in the call appears in both lists
      // and must not be entered twice.
      if (std::none_of(all.begin(), all.end(), same)) all.emplace_back(name, value);
    }
    // Without a new binding the environment would be the same and so would the failure, so the
    // first answer stands.
    if (all.size() > typed) r = resolveReturnType(arrow, internEnv(std::move(all), false));
  }
  if (!r.ok) return r.step;
  return finish(r.value);
}

// Tries the callee shapes from the most specific to the most general. For a field callee the order
// is C function, enum variant, field holding a function, method, interface method, union method.
// `callArgExpectation` repeats the start of this order and must stay in step with it, or arguments
// would be typed against a different callee from the one that gives the call its type.
Step Analyzer::typeOfNonIdentCall(ast::CallExpr* call, int64_t env) {
  ast::Expr* callee = call->Callee;
  if (isWrittenTypeCallee(callee)) {
    Answer t = needResolveType(callee, env);
    if (!t.ok) return t.step;
    if (ctx_.Pool.GetIf<intern::CPointerType>(t.value) != nullptr && call->Args.size() == 1) {
      // The helper's step replaces the answer only when its flag says so; otherwise the conversion
      // simply has the type it names.
      auto [step, passOn] = recordCPtrOptionalOut(call, t.value, env);
      if (passOn) return step;
    }
    return finish(t.value);
  }
  if (auto* inner = ast::As<ast::CallExpr>(callee)) {
    auto* ctor = ast::As<ast::Ident>(inner->Callee);
    // `Box(i32)(x)` converts to the type that the inner call builds. A callee like `make()(x)`,
    // whose inner call builds no type, passes through the tests below and ends in
    // `typeOfGeneralCalleeCall`.
    if (ctor != nullptr && isTypeCtorCall(ctor)) {
      Answer t = needResolveType(callee, env);
      if (!t.ok) return t.step;
      const auto* e = ctx_.Pool.GetIf<intern::EnumType>(t.value);
      if (e != nullptr && e->Origin.Mode == intern::OriginMode::Instance && e->Origin.Callee != nullptr &&
          e->Origin.Callee == ctx_.WellKnown.Optional && call->Args.size() == 1) {
        auto [step, passOn] = recordOptionalInCast(call, t.value, env);
        if (passOn) return step;
      }
      return finish(t.value);
    }
  }
  if (auto* name = ast::As<ast::ComputedName>(callee)) return typeOfDynCall(call, name, env);
  auto* field = ast::As<ast::FieldExpr>(callee);
  if (field == nullptr) return typeOfGeneralCalleeCall(call, env);
  Answer c = cCallType(call, field, env);
  if (c.ok) return finish(c.value);
  if (c.step.status == Status::Blocked) return c.step;
  // Once the subject names an enum, the call has that enum's type whatever the variant or its
  // arguments are; neither is looked at here.
  auto [isEnum, resolved] = tryEnumType(field->Subject, env);
  if (isEnum) {
    if (!resolved.ok) return resolved.step;
    return finish(resolved.value);
  }
  Answer ft = needType(field, env);
  // A field holding a function is taken before a method of the same name. When the field has no
  // type, the callee may still be a method, so only a Blocked answer stops here.
  if (ft.ok && fnSigOf(ft.value) != 0) return typeOfFnValueCall(field, env);
  if (!ft.ok && ft.step.status == Status::Blocked) return ft.step;
  Receiver recv = dispatchReceiver(field->Subject, env);
  if (!recv.ok) return recv.step;
  Pick pick = dispatchMethod(field, recv.type, field->Name, call->Args, env, recv.mode);
  if (pick.arrow != nullptr) {
    ast::ArrowExpr* method = pick.arrow;
    // Only a missing return type is refused. One written as `_` passes, and `resolveReturnType`
    // then reads it from the body.
    if (method->Return == nullptr) return Step::Poisoned();
    Bindings start;
    // What the receiver's type fixes is bound first, so a method on `Box(i32)` resolves its return
    // type with the type argument already in place. The call's own known parameters are added to
    // that.
    if (auto rb = methodReceiverBindings(method, recv.type)) start = std::move(*rb);
    BindResult b = bindFreeFnKnownParams(method, call, env, std::move(start));
    if (!b.ok) return b.step;
    Answer r = resolveReturnType(method, internEnv(std::move(b.bindings), false));
    if (!r.ok) return r.step;
    return finish(r.value);
  }
  if (ctx_.Pool.GetIf<intern::InterfaceType>(recv.type) != nullptr) {
    // The interface's methods may still be unfinished. They must be complete before they are
    // searched, or a missing entry could be taken for a missing method.
    auto [cs, done] = needContent(recv.type);
    if (!done) return cs;
  }
  if (auto ret = interfaceMethodReturn(recv.type, field->Name)) return finish(*ret);
  UnionDispatch u = dispatchUnionMethod(field, call, recv.type, env, recv.mode);
  if (u.ok) return finish(u.type);
  if (u.step.status == Status::Blocked) return u.step;
  // When no later rule takes the call, the failure of the method search is the one passed on, not
  // that of the union attempt.
  return pick.step;
}

// The operand must be a compile-time string. It is looked up in the scope recorded for the name
// node, so the same text can reach different declarations from different places. Everything that
// is not a plain function of the accepted form ends Poisoned.
Step Analyzer::typeOfDynCall(ast::CallExpr* call, ast::ComputedName* name, int64_t env) {
  Answer v = need(name->Operand, env);
  if (!v.ok) return v.step;
  const auto* s = ctx_.Pool.GetIf<intern::StringValue>(v.value);
  if (s == nullptr) return Step::Poisoned();
  Scope* scope = ctx_.Symbols.ScopeAt.Get(name);
  const Symbol* sym = scope == nullptr ? nullptr : scope->Lookup(s->V);
  auto* decl = sym == nullptr ? nullptr : ast::As<ast::ValueDecl>(sym->Decl);
  if (decl == nullptr || decl->Kind != ast::DeclKind::DeclType) return Step::Poisoned();
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Receiver != nullptr) return Step::Poisoned();
  // Testing the first parameter is enough to detect leading known parameters; such a function
  // would need an instance, which this path does not make.
  if (!arrow->Params.empty() && arrow->Params.front()->Known) return Step::Poisoned();
  for (const ast::Param* p : arrow->Params) {
    const auto* u = p->Known ? nullptr : ast::As<ast::UnionType>(p->Type);
    if (u == nullptr) continue;
    // Only a union of literal values can be chosen from by name.
    for (const ast::Type* m : u->Members) {
      if (!ast::Is<ast::IntLit>(m) && !ast::Is<ast::StringLit>(m)) return Step::Poisoned();
    }
  }
  // The table is created on the first such call. The declaration is recorded before the return
  // type is resolved, so it is there even when that step has to wait, and a repeated run writes
  // the same entry.
  if (!ctx_.DynCallee) ctx_.DynCallee.emplace();
  (*ctx_.DynCallee)[call] = decl;
  if (arrow->Return == nullptr) return finish(unit());
  // Environment 0 keeps the caller's bindings out of the callee's return type.
  Answer r = needResolveType(arrow->Return, 0);
  if (!r.ok) return r.step;
  return finish(r.value);
}

Step Analyzer::typeOfFnValueCall(ast::Expr* callee, int64_t env) {
  Answer t = needType(callee, env);
  if (!t.ok) return t.step;
  Index sig = fnSigOf(t.value);
  if (sig == 0) return Step::Poisoned();
  // The pointer needs no null test because `fnSigOf` returns either 0 or the index of a real
  // function type.
  return finish(ctx_.Pool.GetIf<intern::FnType>(sig)->Ret);
}

// Handles callees such as `gs[1]` or `make()`. A callable type is preferred; failing that, a
// callee whose compile-time value is a type makes the call a conversion. Only when both questions
// are answered is the callee reported, so a Blocked value is never mistaken for something that
// cannot be called.
Step Analyzer::typeOfGeneralCalleeCall(ast::CallExpr* call, int64_t env) {
  Answer t = needType(call->Callee, env);
  if (!t.ok) return t.step;
  if (fnSigOf(t.value) != 0) return typeOfFnValueCall(call->Callee, env);
  Answer v = need(call->Callee, env);
  if (v.ok && v.value != 0 && !isValueKind(v.value)) return finish(v.value);
  if (!v.ok && v.step.status == Status::Blocked) return v.step;
  emitNotCallable(call->Callee, t.value);
  return Step::Poisoned();
}

void Analyzer::emitNotCallable(ast::Expr* callee, Index type) {
  token::Span span = callee->NodeSpan();
  // The same callee can be typed more than once, for instance under another environment, so its
  // span is remembered and a second report is dropped.
  if (!emittedNotCallable_.insert({span.Start, span.End}).second) return;
  ctx_.DiagAt(callee, NotCallable{DiagBase(span), TypeSourceName(ctx_.Pool, type)});
}

// Gives a function type back as itself and a closure as its signature; 0 means not callable.
// Callers read the result as a function type without checking, so a nonzero answer must stay one.
Index Analyzer::fnSigOf(Index type) {
  const intern::Value& v = ctx_.Pool.Get(type);
  if (std::holds_alternative<intern::FnType>(v)) return type;
  if (const auto* c = std::get_if<intern::ClosureType>(&v)) {
    if (c->Sig != 0 && ctx_.Pool.GetIf<intern::FnType>(c->Sig) != nullptr) return c->Sig;
  }
  return 0;
}

// ---- Known parameters ----

Analyzer::BindResult Analyzer::bindFreeFnKnownParams(ast::ArrowExpr* arrow, ast::CallExpr* call, int64_t env,
                                                     Bindings into) {
  const size_t k = leadingKnownParams(arrow);
  // Counts the known arguments the call writes itself, as arguments minus ordinary parameters.
  // With `id(known T: type, x: T)`, `id(5)` gives 1 + 1 - 2 = 0, so T is inferred, and `id(i64,
  // 5)` gives 2 + 1 - 2 = 1, so T is the first argument. Too few arguments make it negative, hence
  // the signed arithmetic. It cannot exceed the argument count, which keeps `call->Args[j]` in
  // range.
  const auto e = static_cast<int64_t>(call->Args.size() + k) - static_cast<int64_t>(arrow->Params.size());
  for (size_t j = 0; j < k; ++j) {
    ast::Param* p = arrow->Params[j];
    if (!isKnownTypeParam(p)) continue;
    if (static_cast<int64_t>(j) < e) {
      ast::Expr* arg = call->Args[j];
      // Type syntax is resolved as a type; anything else is evaluated and must turn out to be one.
      // A hole `_` takes a position but binds nothing, so `id(_, 5)` goes on to inference just as
      // `id(5)` does.
      if (ast::Is<ast::Type>(arg) && !isHoleIdent(arg)) {
        Answer t = needResolveType(arg, env);
        if (!t.ok) return BindResult{{}, t.step, false};
        into.emplace_back(p->Name, t.value);
        continue;
      }
      Answer v = need(arg, env);
      if (v.ok && v.value != 0 && !isValueKind(v.value)) {
        into.emplace_back(p->Name, v.value);
        continue;
      }
      if (!v.ok && v.step.status == Status::Blocked) return BindResult{{}, v.step, false};
    }
    Answer t = inferKnownParam(arrow, j, call, env);
    if (!t.ok) return BindResult{{}, t.step, false};
    // A zero answer means no argument mentions the parameter. It is left unbound without failing
    // the call, and whatever needs it later decides.
    if (t.value != 0) into.emplace_back(p->Name, t.value);
  }
  return BindResult{std::move(into), Step::Done(), true};
}

// Binds only what the call writes and infers nothing. It serves argument expectations, and
// inference would ask for the types of the very arguments whose expectation is being worked out.
// Unlike `bindFreeFnKnownParams` it also binds known values, and a written argument that yields
// neither a type nor a value is skipped.
Analyzer::BindResult Analyzer::explicitKnownBindings(ast::ArrowExpr* arrow, ast::CallExpr* call, int64_t env) {
  Bindings out;
  const size_t k = leadingKnownParams(arrow);
  const auto e = static_cast<int64_t>(call->Args.size() + k) - static_cast<int64_t>(arrow->Params.size());
  for (size_t j = 0; j < k && static_cast<int64_t>(j) < e; ++j) {
    ast::Param* p = arrow->Params[j];
    ast::Expr* arg = call->Args[j];
    if (isKnownTypeParam(p)) {
      if (ast::Is<ast::Type>(arg) && !isHoleIdent(arg)) {
        Answer t = needResolveType(arg, env);
        if (!t.ok) return BindResult{{}, t.step, false};
        out.emplace_back(p->Name, t.value);
        continue;
      }
      Answer v = need(arg, env);
      if (v.ok && v.value != 0 && !isValueKind(v.value)) out.emplace_back(p->Name, v.value);
      else if (!v.ok && v.step.status == Status::Blocked) return BindResult{{}, v.step, false};
      continue;
    }
    // A known value argument whose value is known binds its parameter too,
    // so `xs: [N]i32` expects `[3]i32` in `sum(3, xs)`.
    if (isHoleIdent(arg)) continue;
    Answer v = need(arg, env);
    // Here the entry must be a value, the reverse of the test for `type` parameters; a type passed
    // to a value parameter binds nothing.
    if (v.ok && v.value != 0 && isValueKind(v.value)) out.emplace_back(p->Name, bindIntToParam(p, v.value));
    else if (!v.ok && v.step.status == Status::Blocked) return BindResult{{}, v.step, false};
  }
  return BindResult{std::move(out), Step::Done(), true};
}

Answer Analyzer::inferKnownParam(ast::ArrowExpr* arrow, size_t position, ast::CallExpr* call, int64_t env) {
  const std::string& name = arrow->Params[position]->Name;
  const size_t k = leadingKnownParams(arrow);
  const auto n = static_cast<int64_t>(arrow->Params.size());
  const auto a = static_cast<int64_t>(call->Args.size());
  std::vector<Index> found;
  for (int64_t m = static_cast<int64_t>(k); m < n; ++m) {
    ast::Param* p = arrow->Params[static_cast<size_t>(m)];
    if (p->Known || p->Type == nullptr) continue;
    // Lines up parameters and arguments from the end, since leading known arguments may be left
    // out. For `id(5)` parameter 1 maps to 1 + 1 - 2 = 0, and for `id(_, 5)` to 1 + 2 - 2 = 1. A
    // negative position means the call has too few arguments.
    int64_t pos = m + a - n;
    if (pos < 0 || pos >= a) continue;
    Answer t = needType(call->Args[static_cast<size_t>(pos)], env);
    if (!t.ok) return t;
    if (Index bound = matchTypeVar(p->Type, t.value, name)) found.push_back(bound);
  }
  // Several arguments may each give the parameter a type, as with two parameters of type T. All
  // the matches are merged instead of the first one winning.
  return Answer{mergeToMinimalUnion(found), Step::Done(), true};
}

// Walks the declared type and the argument's type side by side until it reaches the wanted name,
// and returns what stands there. `*T` against `*i32` gives i32; against `[3]i32` the shapes differ
// and the answer is 0. Declared forms without a branch here, such as tuples, give 0 too.
Index Analyzer::matchTypeVar(const ast::Node* declared, Index argType, std::string_view name) {
  if (declared == nullptr || argType == 0) return 0;
  const intern::Value& v = ctx_.Pool.Get(argType);
  if (const auto* p = ast::As<ast::PointerType>(declared)) {
    if (const auto* t = std::get_if<intern::PointerType>(&v)) return matchTypeVar(p->Element, t->Elem, name);
    // A parameter written `*T` also matches a C pointer, so T is found from either kind of
    // pointer.
    if (const auto* t = std::get_if<intern::CPointerType>(&v)) return matchTypeVar(p->Element, t->Elem, name);
    return 0;
  }
  if (const auto* a = ast::As<ast::ArrayType>(declared)) {
    const auto* t = std::get_if<intern::ArrayType>(&v);
    return t == nullptr ? 0 : matchTypeVar(a->Element, t->Elem, name);
  }
  if (const auto* a = ast::As<ast::ArrayPointerType>(declared)) {
    const auto* t = std::get_if<intern::ArrayPointerType>(&v);
    return t == nullptr ? 0 : matchTypeVar(a->Element, t->Elem, name);
  }
  if (const auto* c = ast::As<ast::CallExpr>(declared)) {
    const intern::OriginKey* origin = nullptr;
    if (const auto* s = std::get_if<intern::StructType>(&v)) origin = &s->Origin;
    if (const auto* e = std::get_if<intern::EnumType>(&v)) origin = &e->Origin;
    // Only an instance of a generic type keeps the arguments it was made with; a nominal type has
    // nothing to match against.
    if (origin == nullptr || origin->Mode != intern::OriginMode::Instance) return 0;
    auto args = ctx_.Pool.SeqGet(origin->Args);
    for (size_t i = 0; i < c->Args.size() && i < args.size(); ++i) {
      // The first argument that mentions the name decides. For `Pair(i32, T)` against `Pair(i32,
      // bool)` the first gives 0, because `i32` is not the name sought, and the second gives bool.
      if (Index t = matchTypeVar(c->Args[i], args[i], name)) return t;
    }
    return 0;
  }
  if (const auto* id = ast::As<ast::Ident>(declared); id != nullptr && id->Name == name) return argType;
  return 0;
}

// ---- Return types ----

Answer Analyzer::resolveReturnType(ast::ArrowExpr* arrow, int64_t env) {
  // A written type wins without the body being looked at. A missing one or `_` is taken from the
  // body, and a function with neither returns unit.
  if (arrow->Return != nullptr && !isHoleIdent(arrow->Return)) return needResolveType(arrow->Return, env);
  if (arrow->Body != nullptr) return arrowBodyType(arrow->Body, env);
  return Answer::Ok(unit());
}

Answer Analyzer::arrowBodyType(ast::Expr* body, int64_t env) {
  auto* block = ast::As<ast::Block>(body);
  if (block == nullptr || !block->ValueBlock) return needType(body, env);
  // Values handed out by yields decide first. Only when the block has none is it typed through its
  // statements.
  Yield y = blockYield(block, env);
  if (!y.ok) return Answer::Fail(y.step);
  if (y.found) return Answer::Ok(y.type);
  Step s = typeOfBlock(block->Stmts, env);
  if (s.status != Status::Solved) return Answer::Fail(s);
  return Answer::Ok(s.result);
}

std::optional<Index> Analyzer::optionalType(Index type) {
  ast::ValueDecl* decl = ctx_.WellKnown.Optional;
  auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
  // Without a usable declaration of the optional type, or when it does not take exactly one
  // parameter, there is no optional to build, and the caller goes on without an expectation.
  if (arrow == nullptr || arrow->Body == nullptr || arrow->Params.size() != 1) return std::nullopt;
  ast::Expr* body = peekTypeBody(arrow->Body);
  if (body == nullptr) return std::nullopt;
  return internGenericTypeBody(decl, {type}, body, internEnv({{arrow->Params[0]->Name, type}}, false));
}

// ---- Argument expectations ----

Expectation Analyzer::callArgExpectation(const ParentLink& link, int64_t env) {
  auto* call = ast::Cast<ast::CallExpr>(link.parent);
  ast::Expr* callee = call->Callee;
  if (callee == nullptr) return Expectation::None();
  const auto index = static_cast<size_t>(link.index);
  ast::Expr* arg = call->Args[index];
  ast::ArrowExpr* arrow = nullptr;
  int64_t paramEnv = env;

  if (auto* cptr = ast::As<ast::CPointerType>(callee)) {
    // `*c_ptr T(null)`: an unbound name stands for the empty optional pointer.
    const auto* id = ast::As<ast::Ident>(arg);
    if (id == nullptr || symbolOf(ctx_, id) != nullptr) return Expectation::None();
    Answer elem = needResolveType(cptr->Element, env);
    if (!elem.ok) return passOn(elem);
    auto opt = optionalType(ctx_.Pool.Intern(intern::PointerType{elem.value, false}));
    return opt ? Expectation::Type(*opt) : Expectation::None();
  }

  if (auto* field = ast::As<ast::FieldExpr>(callee)) {
    const Symbol* sym = symbolOf(ctx_, field);
    if (isCNamespaceFn(sym)) {
      auto* fn = ast::As<ast::CFnDecl>(sym->Decl);
      if (fn == nullptr || index >= fn->Params.size() || fn->Params[index]->Type == nullptr) {
        return Expectation::None();
      }
      // A C function's parameter types are resolved in environment 0, apart from the caller's
      // bindings.
      Answer t = needResolveType(fn->Params[index]->Type, 0);
      return t.ok ? Expectation::Type(t.value) : passOn(t);
    }
    auto [isEnum, resolved] = tryEnumType(field->Subject, env);
    if (isEnum) {
      if (!resolved.ok) return passOn(resolved);
      return enumVariantPayloadType(resolved.value, field->Name, index);
    }
    // A field that holds a function value is called as that value, as the
    // call's own typing decides; its arguments expect its parameter types.
    Answer ft = needType(field, env);
    if (ft.ok && fnSigOf(ft.value) != 0) return fnValueArgExpectation(field, index, env);
    if (!ft.ok && ft.step.status == Status::Blocked) return passOn(ft);
    Receiver recv = dispatchReceiver(field->Subject, env);
    if (!recv.ok) return Expectation::Pending(recv.step);
    const intern::Value& rv = ctx_.Pool.Get(recv.type);
    if (std::holds_alternative<intern::ArrayType>(rv) || std::holds_alternative<intern::CPointerType>(rv) ||
        std::holds_alternative<intern::ArrayPointerType>(rv) || std::holds_alternative<intern::PointerType>(rv)) {
      const Index i32 = prim(intern::PrimKind::I32);
      if (field->Name == "@index" || field->Name == "@slice") return Expectation::Type(i32);
      if (field->Name == "@setIndex") {
        // `@setIndex` takes the index first and the value second, so argument 1 expects the
        // element type and any other expects i32. For an array of u8, the 7 in `a.@setIndex(0, 7)`
        // is typed as u8.
        if (index != 1) return Expectation::Type(i32);
        if (const auto* a = std::get_if<intern::ArrayType>(&rv)) return Expectation::Type(a->Elem);
        if (const auto* a = std::get_if<intern::CPointerType>(&rv)) return Expectation::Type(a->Elem);
        if (const auto* a = std::get_if<intern::ArrayPointerType>(&rv)) return Expectation::Type(a->Elem);
        // The outer test admits four kinds of type and three are handled above, so a pointer is
        // the only one left and `std::get` cannot fail.
        return Expectation::Type(std::get<intern::PointerType>(rv).Elem);
      }
    }
    if (std::holds_alternative<intern::InterfaceType>(rv)) {
      auto [cs, done] = needContent(recv.type);
      if (!done) return Expectation::Pending(cs);
      auto p = interfaceMethodParam(recv.type, field->Name, index);
      return p ? Expectation::Type(*p) : Expectation::None();
    }
    std::vector<ast::ArrowExpr*> candidates =
        methodCandidates(nullptr, recv.type, field->Name, call->Args.size(), recv.mode, env);
    if (candidates.empty() || index >= candidates.front()->Params.size()) return Expectation::None();
    // With several candidates the first one alone sets the expectation.
    arrow = candidates.front();
    if (!expectsByType(arrow->Params[index])) return Expectation::None();
    if (auto k = knownIntParamKind(arrow->Params[index])) return Expectation::Type(prim(*k));
    paramEnv = methodReceiverEnv(arrow, recv.type);
    if (!ast::Is<ast::UnionType>(arrow->Params[index]->Type)) {
      BindResult b = explicitKnownBindings(arrow, call, paramEnv);
      if (!b.ok) return Expectation::Pending(b.step);
      if (!b.bindings.empty()) {
        Bindings all;
        if (auto rb = methodReceiverBindings(arrow, recv.type)) all = std::move(*rb);
        for (auto& [name, value] : b.bindings) {
          // A name bound by both the receiver and the call keeps the call's binding, and the
          // environment holds each such name once.
          std::erase_if(all, [&](const auto& entry) { return entry.first == name; });
          all.emplace_back(name, value);
        }
        paramEnv = internEnv(std::move(all), false);
      }
    }
  } else if (auto* id = ast::As<ast::Ident>(callee)) {
    ast::ValueDecl* decl = declForIdent(id);
    if (auto k = primKindByName(id->Name); k && decl == nullptr && intern::IsIntegerPrim(*k)) {
      // In `u8(200)` the literal is typed as u8 directly instead of first taking a default type.
      // An argument that already has a type is converted, so nothing is expected of it.
      return isUntypedIntExpr(arg) ? Expectation::Type(prim(*k)) : Expectation::None();
    }
    // Which overload is meant depends on the argument types, so the arguments are typed without
    // help from any overload.
    if (freeFnNameOverloaded(id->Name)) return Expectation::None();
    if (decl == nullptr) {
      if (symbolOf(ctx_, id) != nullptr) return fnValueArgExpectation(id, index, env);
      return variantArgExpectation(call, id->Name, index, env);
    }
    arrow = ast::As<ast::ArrowExpr>(decl->Value);
    if (arrow == nullptr) return fnValueArgExpectation(id, index, env);
    // A literal passed where `known T: type` stands, as the 5 in `id(5)`, expects nothing and gets
    // its default type, from which T is then inferred.
    if (index >= arrow->Params.size() || !expectsByType(arrow->Params[index])) return Expectation::None();
    if (auto k = knownIntParamKind(arrow->Params[index])) return Expectation::Type(prim(*k));
    if (!ast::Is<ast::UnionType>(arrow->Params[index]->Type)) {
      BindResult b = explicitKnownBindings(arrow, call, env);
      if (!b.ok) return Expectation::Pending(b.step);
      // This environment holds the known arguments written in the call and nothing from the
      // caller, whose names could clash with the callee's parameters.
      paramEnv = internEnv(std::move(b.bindings), false);
    }
  } else {
    // Any other callee (an element `gs[1]`, a call's result `make()`) is a
    // function value: its arguments expect its parameter types, as those
    // of a named one do, or an untyped literal would take its default type.
    return fnValueArgExpectation(callee, index, env);
  }

  Answer t = needResolveType(arrow->Params[index]->Type, paramEnv);
  return t.ok ? Expectation::Type(t.value) : passOn(t);
}

Expectation Analyzer::fnValueArgExpectation(ast::Expr* callee, size_t index, int64_t env) {
  Answer t = needType(callee, env);
  // A callee that failed for good gives None, so its arguments can still be typed by themselves;
  // only a Blocked one makes them wait.
  if (!t.ok) return t.step.status == Status::Blocked ? Expectation::Pending(t.step) : Expectation::None();
  Index sig = fnSigOf(t.value);
  if (sig == 0) return Expectation::None();
  auto params = ctx_.Pool.SeqGet(ctx_.Pool.GetIf<intern::FnType>(sig)->Params);
  return index < params.size() ? Expectation::Type(params[index]) : Expectation::None();
}

Expectation Analyzer::variantArgExpectation(ast::CallExpr* call, std::string_view name, size_t index, int64_t env) {
  // The enum comes from the place of the call itself: in `Ok(1)` the position of the whole call
  // expects an enum, and the payload of its `Ok` tells what the 1 should be. An expectation that
  // is not ready yet is handed on unchanged.
  Expectation e = expectedType(call, env);
  if (e.expected && !e.available) return e;
  if (!e.expected || e.type == 0) return Expectation::None();
  return enumVariantPayloadType(e.type, name, index);
}

Expectation Analyzer::enumVariantPayloadType(Index enumType, std::string_view name, size_t index) {
  auto [cs, done] = needContent(enumType);
  if (!done) return Expectation::Pending(cs);
  const auto* et = ctx_.Pool.GetIf<intern::EnumType>(enumType);
  if (et == nullptr) return Expectation::None();
  for (const auto& v : et->Variants) {
    // For a variant `Blue(i64)` argument 0 expects i64 and a surplus argument 1 expects nothing.
    if (v.Name == name && v.Payload.size() > index) return Expectation::Type(v.Payload[index]);
  }
  return Expectation::None();
}

// Decides whether `_` may stand as this argument. It may where the parameter at the same position
// is `known`: in `id(_, 5)` the first position is T and is accepted, while `id(i64, _)` is not.
// The last field of the result says whether the question could be answered at all; when it is
// false, the step tells why.
Analyzer::Legality Analyzer::underscoreCallArgLegal(const ParentLink& link, int64_t env) {
  auto* call = ast::As<ast::CallExpr>(link.parent);
  if (call == nullptr) support::Fatal("solver", "a call argument's parent is not a call");
  const auto index = static_cast<size_t>(link.index);
  auto knownAt = [&](const ast::ArrowExpr* arrow) {
    return Legality{index < arrow->Params.size() && arrow->Params[index]->Known, Step::Done(), true};
  };
  if (auto* field = ast::As<ast::FieldExpr>(call->Callee)) {
    if (const Symbol* sym = symbolOf(ctx_, field)) {
      switch (sym->Kind) {
        case SymbolKind::SymBuiltinType:
        case SymbolKind::SymCFn:
        case SymbolKind::SymCFnBody:
        case SymbolKind::SymCType:
          return Legality{false, Step::Done(), true};
        default:
          break;
      }
    }
    Receiver recv = dispatchReceiver(field->Subject, env);
    if (!recv.ok) return Legality{false, recv.step, false};
    std::vector<ast::ArrowExpr*> candidates =
        methodCandidates(nullptr, recv.type, field->Name, call->Args.size(), recv.mode, env);
    // With no matching method, as with an overloaded name below, no single parameter can be
    // consulted, and the underscore is let through here.
    if (candidates.empty()) return Legality{true, Step::Done(), true};
    return knownAt(candidates.front());
  }
  if (auto* id = ast::As<ast::Ident>(call->Callee)) {
    if (freeFnNameOverloaded(id->Name)) return Legality{true, Step::Done(), true};
    ast::ValueDecl* decl = declForIdent(id);
    auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
    // Function values and variant constructors have no declared known parameters to infer, so an
    // underscore has nothing to stand for.
    if (arrow == nullptr) return Legality{false, Step::Done(), true};
    return knownAt(arrow);
  }
  return Legality{false, Step::Done(), true};
}

}  // namespace ryn::transform::solver
