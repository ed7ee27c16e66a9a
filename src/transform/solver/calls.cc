// Compile-time calls: a call is the value of the callee's body in a fresh
// environment made only of the call's bindings, so equal calls are one
// query. Also enum values built from variants and closure values.
#include <algorithm>

#include "transform/solver/analyzer.h"
#include "transform/solver/solver.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

// A propagated step is the one failure turned into a success here, with step.result as the call's
// value. Other failed steps, blocked and poisoned ones included, go back to the caller unchanged.
Answer Analyzer::bodyValue(ast::ArrowExpr* arrow, int64_t env) {
  Answer r = need(arrow->Body, env);
  // What leaves the body (a failing try, a return) is what the call gives.
  if (!r.ok && r.step.status == Status::Propagated) return Answer::Ok(r.step.result);
  return r;
}

// Runs a callee on arguments already evaluated into bindings. The body sees only the environment
// interned from those bindings; callerEnv serves just to count call depth and never becomes part
// of what the callee can look up.
Answer Analyzer::invokeArrow(ast::ArrowExpr* arrow, const Bindings& bindings, int64_t callerEnv) {
  if (arrow->Body == nullptr) return Answer::Fail(Step::Poisoned());
  int64_t env = internEnv(bindings, true);
  // Environment 0 has no depth recorded and is not held to the limit. Any other callee runs one
  // level below its caller, so a caller at depth 3 gives 4, and passing kMaxCallDepth poisons with
  // the budget cause instead of recursing on.
  if (env != 0) {
    uint32_t depth = envDepth_[callerEnv] + 1;
    if (depth > kMaxCallDepth) return Answer::Fail(Step::Poisoned(Cause::Budget));
    // Equal bindings share one environment, which calls at different depths can reach. The deepest
    // is kept: reached at 7 and later at 2, it stays at 7.
    envDepth_[env] = std::max(envDepth_[env], depth);
  }
  Answer r = bodyValue(arrow, env);
  // The result has the declared result type, as a call at run time gives it.
  if (r.ok) r = Answer::Ok(intToAnnotation(arrow->Return, r.value));
  return r;
}

// The flag says whether the expression names an enum or error type at all, judged from its
// declaration before anything is resolved. Only when it is true does the answer mean something,
// and that answer may still be a failure the caller has to pass on.
std::pair<bool, Answer> Analyzer::tryEnumType(ast::Expr* expr, int64_t env) {
  if (auto* id = ast::As<ast::Ident>(expr)) {
    ast::ValueDecl* decl = declForIdent(id);
    if (decl != nullptr && (ast::Is<ast::EnumExpr>(decl->Value) || ast::Is<ast::ErrorExpr>(decl->Value))) {
      return {true, needResolveType(id, env)};
    }
    return {false, Answer{}};
  }
  if (auto* call = ast::As<ast::CallExpr>(expr)) {
    auto* callee = ast::As<ast::Ident>(call->Callee);
    ast::ValueDecl* decl = callee == nullptr ? nullptr : declForIdent(callee);
    auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
    // The generic case: a call to a function whose body is an enum type, so a variant can be
    // picked straight from the instantiated type.
    if (arrow != nullptr && arrow->Body != nullptr && ast::Is<ast::EnumExpr>(peekTypeBody(arrow->Body))) {
      return {true, needResolveType(call, env)};
    }
  }
  return {false, Answer{}};
}

Step Analyzer::makeEnumValue(Index type, std::string_view variant, const std::vector<ast::Expr*>& args, int64_t env) {
  // The variants can be read only once the type's content is there; until then the step from
  // needContent is the result.
  auto [cs, done] = needContent(type);
  if (!done) return cs;
  const auto* et = ctx_.Pool.GetIf<intern::EnumType>(type);
  if (et == nullptr) return Step::Poisoned();
  int64_t position = -1;
  for (size_t i = 0; i < et->Variants.size(); ++i) {
    if (et->Variants[i].Name == variant) {
      position = static_cast<int64_t>(i);
      break;
    }
  }
  // The test for a missing variant must come first, since -1 cast to size_t would index far out of
  // range. The argument count must match exactly: a variant with two payload types given one
  // argument poisons.
  if (position < 0 || et->Variants[static_cast<size_t>(position)].Payload.size() != args.size()) {
    return Step::Poisoned();
  }
  std::vector<Index> payload;
  for (size_t i = 0; i < args.size(); ++i) {
    // Evaluating an argument can add entries to the pool, so the enum type is looked up again
    // after it rather than read through the earlier pointer.
    Answer v = need(args[i], env);
    if (!v.ok) return v.step;
    // The payload's own type, as the generated code stores it.
    const auto* e = ctx_.Pool.GetIf<intern::EnumType>(type);
    payload.push_back(retypeDeep(v.value, e->Variants[static_cast<size_t>(position)].Payload[i]));
  }
  // The variant is stored by its place in the declaration, so the third one has position 2. Type,
  // position and payload together identify the value.
  return finish(ctx_.Pool.Intern(intern::EnumValue{type, position, ctx_.Pool.SeqIntern(payload)}));
}

// Either sign is enough: a result annotated as `type`, or a body that peekTypeBody recognises. A
// function without a body is never one.
bool Analyzer::isTypeCtorCall(ast::Ident* callee) {
  ast::ValueDecl* decl = declForIdent(callee);
  auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Body == nullptr) return false;
  if (const auto* ret = ast::As<ast::Ident>(arrow->Return); ret != nullptr && ret->Name == "type") return true;
  return peekTypeBody(arrow->Body) != nullptr;
}

Step Analyzer::solveCall(ast::CallExpr* call, int64_t env) {
  if (auto* field = ast::As<ast::FieldExpr>(call->Callee)) {
    // A variant constructor and a method call have the same shape, a call on a field, so the
    // subject is tested for an enum type before it is evaluated as a receiver.
    auto [isEnum, resolved] = tryEnumType(field->Subject, env);
    if (isEnum) {
      if (!resolved.ok) return resolved.step;
      return makeEnumValue(resolved.value, field->Name, call->Args, env);
    }
    return solveMethodCall(call, field, env);
  }
  if (auto* id = ast::As<ast::Ident>(call->Callee)) return solveFreeCall(call, id, env);
  return Step::Poisoned();
}

// Tries the meanings of a called name in a fixed order: type constructor, overload pick, single
// overload of fitting arity, declared function, bare variant, and last the callee evaluated as a
// value. Each step is reached only when those before it did not settle the call.
Step Analyzer::solveFreeCall(ast::CallExpr* call, ast::Ident* callee, int64_t env) {
  if (isTypeCtorCall(callee)) return resolveGenericTypeCall(call, env);
  Pick overload = dispatchFreeFn(call, callee->Name, call->Args, env, call->Span);
  if (overload.ok) {
    // A pick that is ok but has no arrow has settled the call without a function to run; its step
    // is the outcome and the later meanings are not tried.
    if (overload.arrow == nullptr) return overload.step;
    return invokeWithArgs(overload.arrow, call->Args, env, true);
  }
  // The one overload whose arity fits is the function called, as typing
  // has it, even when the name resolved to another of them.
  if (freeFnNameOverloaded(callee->Name)) {
    std::vector<ast::ArrowExpr*> fitting = freeFnCandidates(callee->Name, call->Args.size());
    if (fitting.size() == 1) return invokeWithArgs(fitting.front(), call->Args, env, true);
  }
  auto symIt = ctx_.Symbols.Of.find(callee);
  if (symIt != ctx_.Symbols.Of.end()) {
    // A mut binding may hold another function by the time of the call: its
    // initializer says nothing about what is called.
    if (ast::ValueDecl* decl = declForSym(symIt->second); decl != nullptr && decl->Kind != ast::DeclKind::DeclMut) {
      if (auto* arrow = ast::As<ast::ArrowExpr>(decl->Value)) return invokeWithArgs(arrow, call->Args, env, true);
    }
    // The symbol table is asked before the expected enum, so a name with a symbol is never taken
    // for a bare variant, and neither is one bound in the environment.
    if (symIt->second->Kind == SymbolKind::SymIntrinsic) return unsupported();
  } else if (!envLookup(env, callee->Name)) {
    // A bare variant constructor of the enum its position expects.
    Answer b = bareVariantType(callee->Name, call, env, false);
    if (b.ok) return makeEnumValue(b.value, callee->Name, call->Args, env);
    // A blocked step must go back as it is, because poisoning here would turn a wait into a final
    // failure. Below, a poisoned step hands on its cause and any other status gives no cause.
    if (b.step.status == Status::Blocked) return b.step;
    return Step::Poisoned(b.step.status == Status::Poisoned ? b.step.cause : Cause::None);
  }
  Answer v = need(callee, env);
  if (!v.ok) return v.step;
  const intern::Value& cv = ctx_.Pool.Get(v.value);
  if (std::holds_alternative<intern::ClosureValue>(cv)) return invokeClosure(v.value, call->Args, env);
  if (const auto* fv = std::get_if<intern::FnValue>(&cv)) {
    // Arguments are evaluated as ordinary expressions here, without the special treatment of
    // `type` parameters that the direct calls above ask for.
    if (auto* arrow = ast::As<ast::ArrowExpr>(fv->Decl->Value)) return invokeWithArgs(arrow, call->Args, env, false);
  }
  // `type(T)` is the type T denotes; a value denotes none (validate reports
  // it).
  if (const auto* p = std::get_if<intern::PrimitiveType>(&cv);
      p != nullptr && p->Kind == intern::PrimKind::Type && call->Args.size() == 1) {
    Answer a = need(call->Args[0], env);
    if (!a.ok) return a.step;
    if (!intern::IsValueEntry(ctx_.Pool.Get(a.value))) return finish(a.value);
  }
  return Step::Poisoned();
}

Step Analyzer::solveMethodCall(ast::CallExpr* call, ast::FieldExpr* field, int64_t env) {
  Answer recv = need(field->Subject, env);
  if (!recv.ok) return recv.step;
  // A value receives the call by its type; a type receives a static call.
  const bool isValue = isValueKind(recv.value);
  // Methods are looked up on a type. A value gives its own type; a type for which typeOfValue
  // yields 0 stands as the subject itself.
  Index subject = typeOfValue(recv.value);
  if (!isValue && subject == 0) subject = recv.value;
  if (subject == 0) return Step::Poisoned();
  Pick pick = dispatchMethod(field, subject, field->Name, call->Args, env, isValue ? 1 : 2);
  if (!pick.ok) return pick.step;
  ast::ArrowExpr* method = pick.arrow;
  Bindings bindings;
  if (auto rb = methodReceiverBindings(method, subject)) bindings = std::move(*rb);
  auto bind = [&](const std::string& name, Index value) {
    // Dropping the older entry keeps each name bound once, with the last binding winning. Receiver
    // type bindings go in first, then the receiver's name, then the parameters, so a parameter
    // replaces an earlier entry of the same name.
    std::erase_if(bindings, [&](const auto& b) { return b.first == name; });
    bindings.emplace_back(name, value);
  };
  if (method->Receiver != nullptr && !method->Receiver->Name.empty()) bind(method->Receiver->Name, recv.value);
  for (size_t i = 0; i < call->Args.size() && i < method->Params.size(); ++i) {
    Answer v = need(call->Args[i], env);
    if (!v.ok) return v.step;
    bind(method->Params[i]->Name, v.value);
  }
  Answer r = invokeArrow(method, bindings, env);
  if (!r.ok) return r.step;
  return finish(r.value);
}

namespace {
const ast::Ident* typeNameOf(const ast::Param* p) { return ast::As<ast::Ident>(p->Type); }
}  // namespace

Index Analyzer::bindIntToParam(ast::Param* param, Index value) { return intToAnnotation(param->Type, value); }

Index Analyzer::intToAnnotation(const ast::Node* annotation, Index value) {
  // An integer takes the annotation's integer type, reduced to its width, as
  // the generated code would hold it.
  const auto* ty = ast::As<ast::Ident>(annotation);
  // Only a plain name of an integer type converts; under any other annotation the value passes
  // through untouched.
  if (ty == nullptr) return value;
  auto kind = primKindByName(ty->Name);
  if (!kind || !intern::IsIntegerPrim(*kind)) return value;
  // A program can declare its own type under a builtin integer name. If the name resolves to such
  // a symbol, the value is left alone.
  auto it = ctx_.Symbols.Of.find(ty);
  if (it != ctx_.Symbols.Of.end() && it->second->Kind != SymbolKind::SymBuiltinType) return value;
  return retypeInt(value, prim(*kind));
}

// Hands back the same index whenever there is nothing to convert, which retypeDeep relies on to
// notice whether an element changed.
Index Analyzer::retypeInt(Index value, Index type) {
  const auto* iv = ctx_.Pool.GetIf<intern::IntValue>(value);
  // A type of 0 is the type of no value (the other operand names a type).
  if (iv == nullptr || iv->Type == type || type == 0) return value;
  const auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(type);
  if (p == nullptr || !intern::IsIntegerPrim(p->Kind)) return value;
  auto n = intValue(value);
  if (!n) return value;
  return intVal(*n, type);
}

// Applies a type through nested arrays and tuples down to the integers in them. A sequence whose
// type is neither, or a tuple of another length, is returned whole rather than converted in part.
Index Analyzer::retypeDeep(Index value, Index type) {
  if (type == 0) return value;
  intern::Pool& pool = ctx_.Pool;
  const auto* seq = pool.GetIf<intern::SeqValue>(value);
  if (seq == nullptr) return retypeInt(value, type);
  auto span = pool.SeqGet(seq->Elements);
  // The elements are copied out because the recursive calls can intern new sequences while this
  // one is still being read.
  std::vector<Index> elems(span.begin(), span.end());
  std::vector<Index> types;
  if (const auto* at = pool.GetIf<intern::ArrayType>(type)) {
    // One element type serves every position: three elements give a list of three equal types, so
    // arrays and tuples share the loop below.
    types.assign(elems.size(), at->Elem);
  } else if (const auto* tt = pool.GetIf<intern::TupleType>(type)) {
    auto members = pool.SeqGet(tt->Elems);
    if (members.size() != elems.size()) return value;
    types.assign(members.begin(), members.end());
  } else {
    return value;
  }
  bool changed = false;
  for (size_t i = 0; i < elems.size(); ++i) {
    Index e = retypeDeep(elems[i], types[i]);
    changed = changed || e != elems[i];
    elems[i] = e;
  }
  if (!changed) return value;
  return pool.Intern(intern::SeqValue{pool.SeqIntern(elems)});
}

Answer Analyzer::bindArg(ast::Param* param, ast::Expr* arg, int64_t env) {
  const ast::Ident* ty = typeNameOf(param);
  if (param->Known && ty != nullptr && ty->Name == "type") {
    // A known `type` parameter takes a type written as such. The argument is resolved as a type
    // and not evaluated, and anything that is not a type node poisons.
    if (!ast::Is<ast::Type>(arg)) return Answer::Fail(Step::Poisoned());
    return needResolveType(arg, env);
  }
  return need(arg, env);
}

// Arguments are evaluated left to right in the caller's environment, and the first failure ends
// the call. The count must equal the parameter count.
Step Analyzer::invokeWithArgs(ast::ArrowExpr* arrow, const std::vector<ast::Expr*>& args, int64_t env, bool typeArgs) {
  if (args.size() != arrow->Params.size()) return Step::Poisoned();
  Bindings bindings;
  bindings.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    ast::Param* p = arrow->Params[i];
    Answer v = typeArgs ? bindArg(p, args[i], env) : need(args[i], env);
    if (!v.ok) return v.step;
    // Integers are converted before they are bound, so arguments that differ only in integer type
    // can end up in the same environment and share one result.
    bindings.emplace_back(p->Name, bindIntToParam(p, v.value));
  }
  Answer r = invokeArrow(arrow, bindings, env);
  if (!r.ok) return r.step;
  return finish(r.value);
}

// buildClosureValue stores values in the order of this list and invokeClosure pairs them back by
// position, so the order must depend on the arrow alone. It follows the owner's parameter lists,
// not the hash set. If the arrow names n and m and only n is known, the result is just n.
std::vector<std::string> Analyzer::closureKnownNames(ast::ArrowExpr* arrow) {
  ClosureInfo* info = ctx_.Closure(arrow);
  if (info == nullptr) return {};
  auto* owner = ast::As<ast::ValueDecl>(info->Owner);
  auto* ownerArrow = owner == nullptr ? nullptr : ast::As<ast::ArrowExpr>(owner->Value);
  if (ownerArrow == nullptr || ownerArrow == arrow) return {};
  // The enclosing function's receiver type parameters, then its known
  // parameters, that the nested arrow names.
  absl::flat_hash_set<std::string> used;
  struct V : visitor::Visitor {
    absl::flat_hash_set<std::string>* used;
    bool Pre(ast::Node* n) override {
      if (auto* id = ast::As<ast::Ident>(n)) used->insert(id->Name);
      return true;
    }
    void Post(ast::Node*) override {}
  } v;
  v.used = &used;
  // The walk matches by name alone and enters the whole arrow, so an inner binding that reuses a
  // parameter's name counts as a use too.
  visitor::Walk(v, arrow);
  std::vector<std::string> names;
  for (ast::Param* p : ownerArrow->RecvTypeParams) {
    if (used.contains(p->Name)) names.push_back(p->Name);
  }
  for (ast::Param* p : ownerArrow->Params) {
    if (p->Known && used.contains(p->Name)) names.push_back(p->Name);
  }
  return names;
}

Step Analyzer::buildClosureValue(ast::ArrowExpr* arrow, int64_t env) {
  std::vector<Index> knowns;
  for (const std::string& name : closureKnownNames(arrow)) {
    const Index* v = envLookup(env, name);
    // Each known name and each capture needs a value in the defining environment; one that is not
    // bound there poisons the closure.
    if (v == nullptr) return Step::Poisoned();
    knowns.push_back(*v);
  }
  std::vector<Index> captured;
  if (ClosureInfo* info = ctx_.Closure(arrow)) {
    for (const Capture& c : info->Captures) {
      const Index* v = envLookup(env, c.Name);
      if (v == nullptr) return Step::Poisoned();
      captured.push_back(*v);
    }
  }
  return finish(ctx_.Pool.Intern(
      intern::ClosureValue{arrow, ctx_.Pool.SeqIntern(captured), ctx_.Pool.SeqIntern(knowns)}));
}

Step Analyzer::invokeClosure(Index closure, const std::vector<ast::Expr*>& args, int64_t env) {
  // Copied out of the pool, since evaluating the arguments below can intern entries while the
  // closure's fields are still needed.
  const auto cv = std::get<intern::ClosureValue>(ctx_.Pool.Get(closure));
  Bindings bindings;
  // Overwrites in place, so each name is bound once. Captures go in first, then known names, then
  // arguments, which lets a parameter hide a capture of the same name.
  auto set = [&](const std::string& name, Index value) {
    for (auto& [n, v] : bindings) {
      if (n == name) {
        v = value;
        return;
      }
    }
    bindings.emplace_back(name, value);
  };
  if (ClosureInfo* info = ctx_.Closure(cv.Arrow)) {
    auto env0 = ctx_.Pool.SeqGet(cv.Env);
    for (size_t i = 0; i < info->Captures.size() && i < env0.size(); ++i) set(info->Captures[i].Name, env0[i]);
  }
  // Both stored sequences are read before any argument is evaluated, so their spans are finished
  // with by the time the pool can grow.
  auto knownValues = ctx_.Pool.SeqGet(cv.Knowns);
  std::vector<std::string> names = closureKnownNames(cv.Arrow);
  for (size_t i = 0; i < names.size() && i < knownValues.size(); ++i) set(names[i], knownValues[i]);
  for (size_t i = 0; i < args.size() && i < cv.Arrow->Params.size(); ++i) {
    Answer v = need(args[i], env);
    if (!v.ok) return v.step;
    set(cv.Arrow->Params[i]->Name, bindIntToParam(cv.Arrow->Params[i], v.value));
  }
  // The body runs on the closure's own bindings; env gave the arguments their values and now
  // counts only for the depth.
  Answer r = invokeArrow(cv.Arrow, bindings, env);
  if (!r.ok) return r.step;
  return finish(r.value);
}

}  // namespace ryn::transform::solver
