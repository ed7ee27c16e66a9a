// Instances of functions. A function is instantiated once per tuple of its
// compile-time arguments: the values or types bound to its leading known
// parameters, its receiver type, and the argument types of its parameters of
// a union type. The instance query answers, for one call in one environment,
// which instance the call targets, makes the instance record on first demand
// and records what lowering needs to emit the call (the target, how many
// known arguments are written at the call, the defaults that fill the
// missing trailing parameters). Its answer itself is never read: the records
// are its products, and every record is idempotent, since a blocked query is
// resumed from its start.
#include "support/fatal.h"
#include "transform/helpers.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

namespace {

// Only a bare identifier spelled `type` counts. A parameter with this annotation is bound to a
// type by bindKnownParams, any other known parameter to a value.
bool isTypeParam(const ast::Param* p) {
  const auto* id = ast::As<ast::Ident>(p->Type);
  return id != nullptr && id->Name == "type";
}

}  // namespace

// Stops at the first parameter that is not known: for known, plain, known the result is 1, and the
// last one is never bound from the call.
size_t leadingKnownParams(const ast::ArrowExpr* arrow) {
  size_t k = 0;
  while (k < arrow->Params.size() && arrow->Params[k]->Known) ++k;
  return k;
}

// Zero and indices past the pool's length are turned away before the pool is asked. A closure type
// is looked through to the signature it carries.
const intern::FnType* sigOf(const intern::Pool& pool, Index t) {
  if (t == 0 || t > pool.Len()) return nullptr;
  if (const auto* fn = pool.GetIf<intern::FnType>(t)) return fn;
  if (const auto* cl = pool.GetIf<intern::ClosureType>(t)) return pool.GetIf<intern::FnType>(cl->Sig);
  return nullptr;
}

// Ends a query at the cost of one tick. Calls that need no instance pay it too, and when the
// budget is spent the answer is poisoned, though records written before it stay.
Step Analyzer::countedAnswer() {
  if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
  return Step::Done();
}

// The environment is part of the key, so one call inside a generic body is a separate query for
// each environment. readCallInst and recordCallTarget must build the same key.
void Analyzer::registerInstance(ast::CallExpr* call, int64_t env) {
  KeyId k = keyID(Key{Kind::Instance, call->NodeID(), 0, env});
  addQuery(k, call, false);
}

// The read is noted before the lookup, so it counts even when nothing is recorded. Null covers
// both a query that has not got that far and a call without an instance.
MonomorphInstance* Analyzer::readCallInst(ast::CallExpr* call, int64_t env) {
  KeyId k = keyID(Key{Kind::Instance, call->NodeID(), 0, env});
  sol_.NoteRead(k);
  auto it = callInst_.find(k);
  return it == callInst_.end() ? nullptr : it->second;
}

// Matches by node identity, so a function nested inside another expression gives null. A free call
// then keeps the declaration it already had, while a method call ends without an instance.
ast::ValueDecl* Analyzer::topLevelDeclOf(const ast::ArrowExpr* arrow) const {
  for (ast::File* file : programFiles()) {
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl != nullptr && decl->Value == arrow) return decl;
    }
  }
  return nullptr;
}

// CallTargets and KnownArgPrefix hold one entry per call, the latest written. callInst_ holds one
// per call and environment, which is the entry readCallInst looks up.
void Analyzer::recordCallTarget(ast::CallExpr* call, int64_t env, MonomorphInstance* inst, int64_t prefix) {
  ctx_.CallTargets[call] = inst;
  callInst_[keyID(Key{Kind::Instance, call->NodeID(), 0, env})] = inst;
  ctx_.KnownArgPrefix[call] = prefix;
}

// With three parameters and one argument, the defaults of parameters 1 and 2 are listed in that
// order. An empty list is not stored, so an entry in DefaultArgs always has something to fill in.
void Analyzer::recordDefaultArgs(ast::CallExpr* call, const ast::ArrowExpr* arrow) {
  std::vector<ast::Expr*> defaults;
  for (size_t i = call->Args.size(); i < arrow->Params.size(); ++i) {
    // The first parameter without a default ends the list, since entries are matched by position
    // and a gap would shift the later ones.
    if (arrow->Params[i]->Default == nullptr) break;
    defaults.push_back(arrow->Params[i]->Default);
  }
  if (!defaults.empty()) ctx_.DefaultArgs[call] = std::move(defaults);
}

Step Analyzer::solveInstance(ast::CallExpr* call, int64_t env) {
  if (auto* field = ast::As<ast::FieldExpr>(call->Callee)) {
    // The field's type comes first because a field holding a function is called directly and has
    // no method to look up. A blocked answer must stop here, while any other failure just moves on
    // to method lookup.
    Answer t = needType(field, env);
    if (t.ok) {
      // A call through a function-valued field.
      if (sigOf(ctx_.Pool, t.value) != nullptr) return countedAnswer();
    } else if (t.step.status == Status::Blocked) {
      return t.step;
    }
    return solveMethodInstance(call, field, env);
  }
  if (auto* id = ast::As<ast::Ident>(call->Callee)) return solveFreeInstance(call, id, env);
  return countedAnswer();
}

// Fills slots 0 to k-1 of the tuple, which the caller must have sized already, and appends the
// same values to names for the environment. Slots left at 0 mean unbound. Names may arrive holding
// receiver bindings, which stay in front.
Step Analyzer::bindKnownParams(ast::ArrowExpr* arrow, ast::CallExpr* call, size_t k, int64_t prefix, int64_t env,
                               Bindings& names, std::vector<Index>& tuple) {
  auto bind = [&](size_t l, Index v) {
    names.emplace_back(arrow->Params[l]->Name, v);
    tuple[l] = v;
  };
  for (size_t l = 0; l < k; ++l) {
    ast::Param* p = arrow->Params[l];
    // The first `prefix` arguments of the call belong to the known parameters one to one, so the
    // same index serves both lists here.
    bool written = static_cast<int64_t>(l) < prefix;
    ast::Expr* arg = written ? call->Args[l] : nullptr;
    if (!isTypeParam(p)) {
      if (!written) continue;  // a known value left out is not inferred
      Answer v = needKnown(arg, env);
      if (!v.ok) {
        // Running out of budget inside a known argument is reported at that argument, before the
        // failure goes up to the query.
        if (v.step.cause == Cause::Budget) reportBudget(arg);
        return v.step;
      }
      bind(l, v.value);
      continue;
    }
    // An argument in type syntax is resolved as a type and must succeed. A hole is kept out of
    // this branch so that inference can still supply the type.
    if (written && ast::Is<ast::Type>(arg) && !isHoleIdent(arg)) {
      Answer t = needResolveType(arg, env);
      if (!t.ok) return t.step;
      bind(l, t.value);
      continue;
    }
    if (written) {
      // An expression can also evaluate to a type. Values are refused, and a failure other than a
      // blocked one is dropped, so in both cases the parameter falls through to inference.
      Answer v = need(arg, env);
      if (!v.ok && v.step.status == Status::Blocked) return v.step;
      if (v.ok && v.value != 0 && !isValueKind(v.value)) {
        bind(l, v.value);
        continue;
      }
    }
    Answer inferred = instanceInferKnown(arrow, l, call, env);
    if (!inferred.ok) return inferred.step;
    // An inferred 0 is no failure: the name stays out of the environment and the tuple slot stays
    // 0.
    if (inferred.value != 0) bind(l, inferred.value);
  }
  return Step::Done();
}

// Settles which declaration is called, then whether it needs an instance at all, then binds the
// arguments and builds it. Every path that finds nothing to instantiate still ends in
// countedAnswer.
Step Analyzer::solveFreeInstance(ast::CallExpr* call, ast::Ident* callee, int64_t env) {
  if (isTypeCtorCall(callee)) return countedAnswer();
  Symbol* sym = ctx_.Symbols.Of.Get(callee);
  ast::ValueDecl* decl = declForSym(sym);
  auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr) return countedAnswer();

  bool overloaded = false;
  if (freeFnNameOverloaded(callee->Name)) {
    OverloadPick pick = instanceOverload(call, callee, env);
    // Only a blocked choice is handed back to be resumed. A choice that failed for good leaves the
    // call without a target.
    if (!pick.ok) return pick.step.status == Status::Blocked ? pick.step : countedAnswer();
    if (pick.arrow != nullptr) {
      if (ast::ValueDecl* chosen = topLevelDeclOf(pick.arrow)) {
        decl = chosen;
        arrow = pick.arrow;
        overloaded = true;
      }
    }
  }
  // Has to follow the overload choice, because the defaults belong to the chosen arrow. It comes
  // before the generic test since plain functions need their defaults as well.
  recordDefaultArgs(call, arrow);

  size_t k = leadingKnownParams(arrow);
  bool generic = k > 0;
  // A plain parameter of a union type also makes the function generic, as its instance depends on
  // the argument's type. A union of literals does not.
  for (ast::Param* p : arrow->Params) {
    if (p->Known) continue;
    if (const auto* u = ast::As<ast::UnionType>(p->Type); u != nullptr && !ast::LiteralUnion(*u)) generic = true;
  }
  if (!generic) {
    // An overloaded name does not tell which arrow was chosen, so even a function with nothing to
    // bind gets an instance here, with an empty tuple.
    if (overloaded) {
      BuiltInstance b = buildInstance(decl, arrow, 0, {}, {}, {});
      if (!b.ok) return b.step;
      recordCallTarget(call, env, b.inst, 0);
    }
    return countedAnswer();
  }

  // For parameters (T, x, y) with T known, k is 1: two arguments give 1 + 2 - 3 = 0, so T is left
  // out, and three give 1, so T is written. One argument gives -1, hence the signed arithmetic.
  int64_t prefix = static_cast<int64_t>(k + call->Args.size()) - static_cast<int64_t>(arrow->Params.size());
  if (prefix < 0 || prefix > static_cast<int64_t>(k)) return countedAnswer();
  Bindings names;
  std::vector<Index> tuple(arrow->Params.size(), 0);
  if (Step s = bindKnownParams(arrow, call, k, prefix, env, names, tuple); !s.solved()) return s;
  for (size_t l = k; l < arrow->Params.size(); ++l) {
    ast::Param* p = arrow->Params[l];
    if (p->Known || !ast::Is<ast::UnionType>(p->Type)) continue;
    // Maps a parameter to its argument. With (T, x, y), parameter 2 is argument 1 when T is left
    // out (2 + 0 - 1) and argument 2 when it is written (2 + 1 - 1).
    int64_t at = static_cast<int64_t>(l) + prefix - static_cast<int64_t>(k);
    if (at < 0 || at >= static_cast<int64_t>(call->Args.size())) continue;
    Answer t = needType(call->Args[static_cast<size_t>(at)], env);
    if (!t.ok) return t.step;
    tuple[l] = t.value;
  }
  BuiltInstance b = buildInstance(decl, arrow, 0, {}, names, tuple);
  if (!b.ok) return b.step;
  recordCallTarget(call, env, b.inst, prefix);
  return countedAnswer();
}

Step Analyzer::solveMethodInstance(ast::CallExpr* call, ast::FieldExpr* field, int64_t env) {
  // A symbol on the field itself that names a builtin type, C function or C type has no instance
  // to make, so the receiver is not even typed.
  if (Symbol* sym = ctx_.Symbols.Of.Get(field)) {
    switch (sym->Kind) {
      case SymbolKind::SymBuiltinType:
      case SymbolKind::SymCFn:
      case SymbolKind::SymCFnBody:
      case SymbolKind::SymCType:
        return countedAnswer();
      default:
        break;
    }
  }
  MethodPick recv = instanceReceiver(field->Subject, env);
  if (!recv.ok) return recv.step;
  if (recv.type == 0) return countedAnswer();
  MethodPick pick = instanceMethod(field, recv.type, call, env, recv.mode);
  if (!pick.ok) {
    if (pick.step.status == Status::Blocked) return pick.step;
    // Without a single method, the receiver may be a union whose members each have their own. Only
    // a blocked step is passed on from there; done and failed both finish the query.
    UnionPick u = solveUnionMethodInstances(call, field, recv.type, env, recv.mode);
    if (u.done) return countedAnswer();
    if (u.step.status == Status::Blocked) return u.step;
    return countedAnswer();
  }
  ast::ValueDecl* decl = topLevelDeclOf(pick.arrow);
  if (decl == nullptr) return countedAnswer();
  ast::ArrowExpr* arrow = pick.arrow;
  recordDefaultArgs(call, arrow);
  Bindings recvBindings = instanceReceiverBindings(arrow, recv.type);
  // The two lists are kept apart: names grows by the known parameters and becomes the environment,
  // while recvBindings goes unchanged into the instance record.
  Bindings names = recvBindings;
  size_t k = leadingKnownParams(arrow);
  int64_t prefix = static_cast<int64_t>(call->Args.size() + k) - static_cast<int64_t>(arrow->Params.size());
  // Here an argument count that does not fit counts as no known argument written, so type
  // parameters go through inference and known values stay unbound. A free call ends without an
  // instance instead.
  if (prefix < 0 || prefix > static_cast<int64_t>(k)) prefix = 0;
  std::vector<Index> tuple(arrow->Params.size(), 0);
  if (Step s = bindKnownParams(arrow, call, k, prefix, env, names, tuple); !s.solved()) return s;
  BuiltInstance b = buildInstance(decl, arrow, recv.type, receiverBindingList(arrow, recvBindings), names, tuple);
  if (!b.ok) return b.step;
  recordCallTarget(call, env, b.inst, prefix);
  return countedAnswer();
}

// Builds one instance per union member, in the order of the dispatch, whose members and arrows run
// in parallel. The call's records are written only after the last one succeeds, so a blocked or
// failed member leaves no partial target list.
Analyzer::UnionPick Analyzer::solveUnionMethodInstances(ast::CallExpr* call, ast::FieldExpr* field, Index recv,
                                                        int64_t env, int mode) {
  UnionDispatch d = instanceUnionDispatch(field, call, recv, env, mode);
  if (!d.ok) return UnionPick{d.step, false};
  std::vector<MonomorphInstance*> insts;
  int64_t prefix = 0;
  for (size_t i = 0; i < d.members.size(); ++i) {
    ast::ValueDecl* decl = topLevelDeclOf(d.arrows[i]);
    if (decl == nullptr) return UnionPick{Step::Poisoned(), false};
    Bindings recvBindings = instanceReceiverBindings(d.arrows[i], d.members[i]);
    UnionMemberBinding m = instanceUnionMemberBindings(call, d.arrows[i], d.members[i], env);
    if (!m.ok) return UnionPick{m.step, false};
    BuiltInstance b = buildInstance(decl, d.arrows[i], d.members[i], receiverBindingList(d.arrows[i], recvBindings),
                                    m.names, m.tuple);
    if (!b.ok) return UnionPick{b.step, false};
    insts.push_back(b.inst);
    prefix = m.prefix;
  }
  ctx_.UnionCallTargets[call] = std::move(insts);
  ctx_.KnownArgPrefix[call] = prefix;
  return UnionPick{Step::Done(), true};
}

// The result follows the order of the receiver's type parameters, with 0 for an unbound one so
// that positions hold. If a name is bound twice, the later value wins.
std::vector<Index> Analyzer::receiverBindingList(const ast::ArrowExpr* arrow, const Bindings& bindings) {
  std::vector<Index> out;
  for (const ast::Param* p : arrow->RecvTypeParams) {
    Index v = 0;
    for (const auto& [name, value] : bindings) {
      if (name == p->Name) v = value;
    }
    out.push_back(v);
  }
  return out;
}

// Walks the declared and the actual type together and takes constness from the declared one at
// each pointer level, stopping where either is no pointer. A mutable pointer passed to a method
// declared on a const pointer becomes the const pointer.
Index alignReceiverConst(intern::Pool& pool, const ast::Node* declared, Index recv) {
  const auto* dp = ast::As<ast::PointerType>(declared);
  if (dp == nullptr) return recv;
  const intern::Value& entry = pool.Get(recv);
  const auto* rp = std::get_if<intern::PointerType>(&entry);
  if (rp == nullptr) return recv;
  // Copied out of the pool because the recursion can intern new entries, after which a reference
  // to the old one should not be relied on.
  intern::PointerType p = *rp;
  Index elem = alignReceiverConst(pool, dp->Element, p.Elem);
  if (elem == p.Elem && p.Const == dp->Const) return recv;
  return pool.Intern(intern::PointerType{elem, dp->Const});
}

// Resolves the signature in an environment made of the bound names, then finds or makes the
// record. Everything that can block comes before the record is touched, so a resumed query never
// meets a half-filled instance.
Analyzer::BuiltInstance Analyzer::buildInstance(ast::ValueDecl* decl, ast::ArrowExpr* arrow, Index recv,
                                                std::vector<Index> recvBindings, Bindings names,
                                                std::vector<Index> tuple) {
  int64_t env = internEnv(std::move(names), false);
  // Done before the key is formed, so receivers that differ only in constness the declaration
  // overrides share one instance.
  if (recv != 0 && arrow->Receiver != nullptr && arrow->Receiver->Type != nullptr) {
    recv = alignReceiverConst(ctx_.Pool, arrow->Receiver->Type, recv);
  }
  std::vector<Index> paramTypes;
  for (size_t i = 0; i < arrow->Params.size(); ++i) {
    ast::Param* p = arrow->Params[i];
    if (p->Type == nullptr) {
      paramTypes.push_back(0);
      continue;
    }
    // The instance takes the argument's own type in place of the union. A slot left at 0 falls
    // back to the declared union.
    if (!p->Known && i < tuple.size() && tuple[i] != 0 && ast::Is<ast::UnionType>(p->Type)) {
      paramTypes.push_back(tuple[i]);
      continue;
    }
    Answer t = needResolveType(p->Type, env);
    if (!t.ok) return BuiltInstance{nullptr, t.step, false};
    paramTypes.push_back(t.value);
  }
  Index ret = 0;
  if (arrow->Return != nullptr) {
    Answer r = instanceReturnType(arrow, env);
    if (!r.ok) return BuiltInstance{nullptr, r.step, false};
    ret = r.value;
  }
  Index result = 0;
  // A function without parameters does not count as all known, so its body is not evaluated here.
  bool allKnown = !arrow->Params.empty();
  for (ast::Param* p : arrow->Params) allKnown = allKnown && p->Known;
  if (arrow->Body != nullptr && allKnown) {
    Answer v = bodyValue(arrow, env);
    if (v.ok) {
      // A closure result is not kept, and a body that fails for good leaves result at 0. The
      // instance is made in both cases.
      if (!std::holds_alternative<intern::ClosureValue>(ctx_.Pool.Get(v.value))) result = v.value;
    } else if (v.step.status == Status::Blocked) {
      return BuiltInstance{nullptr, v.step, false};
    }
  }
  while (!tuple.empty() && tuple.back() == 0) tuple.pop_back();
  // Trailing zeros were dropped above, so [T, 0, 0] and [T] give the same key. A zero between
  // bound slots stays, since position carries meaning.
  MonomorphKey key{decl, recv, ctx_.Pool.SeqIntern(tuple)};
  MonomorphInstance* inst = nullptr;
  // A second call with the same key, or a resumed query, gets the existing record with its fields
  // as first filled.
  if (MonomorphInstance** found = ctx_.Monomorphs.find(key); found != nullptr && *found != nullptr) {
    inst = *found;
  } else {
    inst = ctx_.Objects.New<MonomorphInstance>();
    inst->Decl = decl;
    inst->Args = key.Args;
    inst->Recv = recv;
    inst->RecvBindings = std::move(recvBindings);
    inst->ParamTypes = std::move(paramTypes);
    inst->Return = ret;
    inst->Result = result;
    ctx_.Monomorphs[key] = inst;
  }
  instEnv_[inst] = env;
  return BuiltInstance{inst, Step::Done(), true};
}

// An instance that buildInstance has not made yields 0.
int64_t Analyzer::instanceEnv(const MonomorphInstance* inst) const {
  auto it = instEnv_.find(inst);
  return it == instEnv_.end() ? 0 : it->second;
}

// ---- Where the instance query meets method dispatch and overloads ----
//
// These adapters are the instance query's only contact with the call typing
// (receiver typing, method and overload choice, inference of known type
// parameters). Until the call typing decides a case, the adapter answers
// "not picked" (solved, nothing chosen), which leaves the call without an
// instance exactly as a call the dispatch cannot serve.

Analyzer::MethodPick Analyzer::instanceReceiver(ast::Expr* recv, int64_t env) {
  Receiver r = dispatchReceiver(recv, env);
  if (!r.ok) return MethodPick{nullptr, 0, 0, r.step, false};
  return MethodPick{nullptr, r.type, r.mode, Step::Done(), true};
}

Analyzer::MethodPick Analyzer::instanceMethod(ast::FieldExpr* field, Index recv, ast::CallExpr* call, int64_t env,
                                              int mode) {
  Pick p = dispatchMethod(field, recv, field->Name, call->Args, env, mode);
  // A solved step without an arrow is reported as not ok, which sends solveMethodInstance on to
  // the union dispatch.
  return MethodPick{p.arrow, recv, mode, p.step, p.ok && p.arrow != nullptr};
}

// Looks in a small table first, then in the full map, and resolves only if both miss. A null
// method is remembered like any other, as a hit is judged by receiver, argument count and name.
ast::ArrowExpr* Analyzer::instanceResolveMethod(Index recv, std::string_view name, size_t argc) {
  if (recv == 0) return nullptr;
  // Without a site the answer depends on nothing else, and the same few
  // operators are asked of the same few types in every frame.
  uint64_t head = uint64_t{recv} << 32 | static_cast<uint32_t>(argc);
  // The slot is chosen by the length and two letters of the name, which
  // tell the operator methods apart.
  uint64_t mix = head ^ uint64_t{name.size()} << 24;
  // A shorter name adds only its length, since the index size - 3 would fall before its start. For
  // `@eq` the letters used are `q` and `@`.
  if (name.size() >= 3) {
    mix ^= (uint64_t{static_cast<unsigned char>(name.back())} << 16) ^
           (uint64_t{static_cast<unsigned char>(name[name.size() - 3])} << 8);
  }
  // The shift keeps the top five bits of the product, so the slot lies between 0 and 31. Colliding
  // entries replace each other, and the comparison below decides whether the slot really holds
  // this question.
  SiteFreeMemo& memo = siteFreeMemo_[(mix * 0x9E3779B97F4A7C15u) >> 59];
  if (memo.head == head && memo.name == name) return memo.method;
  ast::ArrowExpr* method = nullptr;
  std::string_view kept;
  if (auto it = siteFreeMethods_.find(std::pair{head, name}); it != siteFreeMethods_.end()) {
    method = it->second;
    kept = it->first.second;
  } else {
    method = resolveMethod(nullptr, recv, name, argc);
    // The map key and the memo hold views, so they must point at the copy kept here and not at the
    // caller's name, which may not live as long.
    kept = siteFreeMethodNames_.emplace_back(name);
    siteFreeMethods_.emplace(std::pair{head, kept}, method);
  }
  memo = SiteFreeMemo{head, kept, method};
  return method;
}

Bindings Analyzer::instanceReceiverBindings(const ast::ArrowExpr* arrow, Index recv) {
  // A receiver that does not match gives empty bindings, not a failure, and receiverBindingList
  // then fills the list with zeros.
  return methodReceiverBindings(arrow, recv).value_or(Bindings{});
}

Analyzer::UnionDispatch Analyzer::instanceUnionDispatch(ast::FieldExpr* field, ast::CallExpr* call, Index recv,
                                                        int64_t env, int mode) {
  return dispatchUnionMethod(field, call, recv, env, mode);
}

Analyzer::UnionMemberBinding Analyzer::instanceUnionMemberBindings(ast::CallExpr* call, ast::ArrowExpr* arrow,
                                                                   Index member, int64_t env) {
  MemberBindings m = unionMemberCallBindings(call, arrow, member, env);
  if (!m.ok) return UnionMemberBinding{{}, {}, 0, m.step, false};
  // The count of explicitly written known arguments becomes the prefix that is recorded for the
  // call.
  return UnionMemberBinding{m.bindings, m.knownArgs, static_cast<int64_t>(m.explicitCount), Step::Done(), true};
}

Analyzer::OverloadPick Analyzer::instanceOverload(ast::CallExpr* call, ast::Ident* callee, int64_t env) {
  std::vector<ast::ArrowExpr*> candidates = freeFnCandidates(callee->Name, call->Args.size());
  // No candidate is a solved answer with a null arrow, so the caller keeps the declaration found
  // by symbol. A single candidate is taken without looking at argument types.
  if (candidates.empty()) return OverloadPick{nullptr, Step::Done(), true};
  if (candidates.size() == 1) return OverloadPick{candidates.front(), Step::Done(), true};
  Pick p = selectOverload(candidates, call->Args, env, call->Span, callee->Name, call);
  return OverloadPick{p.arrow, p.step, p.ok};
}

Answer Analyzer::instanceInferKnown(ast::ArrowExpr* arrow, size_t l, ast::CallExpr* call, int64_t env) {
  return inferKnownParam(arrow, l, call, env);
}

Answer Analyzer::instanceReturnType(ast::ArrowExpr* arrow, int64_t env) { return resolveReturnType(arrow, env); }

}  // namespace ryn::transform::solver
