// Calls: the dispatch of a call expression to its form, direct calls by
// emitted name and variant constructions. Casts are in cast.cc, method and
// C calls in method.cc, intrinsic calls in intrinsic.cc.
#include "transform/lower/producer.h"

#include "transform/helpers.h"

namespace ryn::transform::lower {

// The overlay of the instance being lowered is asked first, because one call node in a generic
// body can resolve to a different target in each instance. A missing or null overlay entry falls
// back to the shared map, and null means that neither knows a target.
MonomorphInstance* Producer::callTarget(ast::CallExpr* c) const {
  if (f_.Instance != nullptr) {
    auto& targets = f_.Instance->Overlays.CallTargets;
    if (auto it = targets.find(c); it != targets.end() && it->second != nullptr) return it->second;
  }
  auto it = ctx_.CallTargets.find(c);
  return it == ctx_.CallTargets.end() ? nullptr : it->second;
}

// The tests run in a fixed order and the first match returns, so a new form has to be placed
// before any test that would also accept it. A null result means that the call could not be
// lowered.
lir::Node* Producer::call(ast::CallExpr* c, bool discarded) {
  MonomorphInstance* target = callTarget(c);
  // A target with a Result was already evaluated at compile time, so a constant or a type value
  // replaces the call. When neither can be built, the call is lowered like any other.
  if (target != nullptr && target->Result != 0) {
    if (lir::Node* k = constNode(c, target->Result)) return k;
    if (isTypeEntry(target->Result)) return typeValueConst(c, target->Result);
  }
  ast::Expr* callee = c->Callee;
  if (ast::Is<ast::ComputedName>(callee)) {
    if (ctx_.DynCallee) {
      if (auto it = ctx_.DynCallee->find(c); it != ctx_.DynCallee->end() && it->second != nullptr) {
        return namedFnCall(c, it->second, target, discarded);
      }
    }
    skip("computed-name call without resolved callee");
    return nullptr;
  }
  // This has to precede the plain casts: castTo refuses an enum with payload as destination, and
  // an optional is one. An empty outer optional means "not this form", while a contained null
  // means "this form, but it failed" and ends the dispatch here.
  if (auto cast = optionalCast(c)) return *cast;
  if (ast::Is<ast::CPointerType>(callee) || ast::Is<ast::ArrayPointerType>(callee) ||
      ast::Is<ast::ArrayType>(callee) || ast::Is<ast::PointerType>(callee)) {
    return castTo(c);
  }
  // The callee is itself a call, which may yield a type or a function. A type makes the outer call
  // a cast; a callable result falls through to the function value call below.
  if (auto* inner = ast::As<ast::CallExpr>(callee)) {
    if (Index t = nodeType(inner); t != 0) {
      auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(t);
      if (p != nullptr && p->Kind == PrimKind::Type) return castTo(c);
      if (callableSig(ctx_.Pool, t) == nullptr && isTypeEntry(t)) return castTo(c);
    }
  }
  if (auto* field = ast::As<ast::FieldExpr>(callee)) {
    if (Symbol* sym = ctx_.Symbols.Of.Get(field)) {
      if (sym->Kind == SymbolKind::SymBuiltinType || sym->Kind == SymbolKind::SymCType) return castTo(c);
      if (sym->Kind == SymbolKind::SymCFn || sym->Kind == SymbolKind::SymCFnBody) return cFnCall(c, sym, discarded);
    }
    if (auto variant = variantOf(field->Subject, field->Name)) {
      return variantConstruction(c, variant->first, variant->second);
    }
  } else if (auto* id = ast::As<ast::Ident>(callee)) {
    // Membership in the set decides before the name is looked up, so a symbol of the same name
    // cannot redirect the call.
    if (ctx_.BareVariant.contains(c)) return bareVariantConstruction(c, id);
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    if (sym != nullptr && sym->Kind == SymbolKind::SymIntrinsic) return intrinsicCall(c, sym);
    if (ast::ValueDecl* decl = resolveCalleeValueDecl(id); decl != nullptr && decl->Kind == ast::DeclKind::DeclType) {
      // Only a declaration holding a function literal without receiver can be called by name. An
      // identifier bound to anything else, such as a variable holding a function, goes on to the
      // test of its type.
      if (auto* arrow = ast::As<ast::ArrowExpr>(decl->Value); arrow != nullptr && arrow->Receiver == nullptr) {
        return namedFnCall(c, decl, target, discarded);
      }
    }
  }
  // A callable type wins over the method form: a field that holds a function is called as a value,
  // and only a field without such a type reaches methodCall.
  if (auto* sig = callableSig(ctx_.Pool, nodeType(callee))) return fnValueCall(c, callee, *sig, discarded);
  if (auto* field = ast::As<ast::FieldExpr>(callee)) return methodCall(c, field, discarded);
  if (ast::Is<ast::Ident>(callee)) return castTo(c);
  skip("call with " + construct(callee) + " callee");
  return nullptr;
}

// A literal with closure info and a known signature is called through its value, so that its
// captures travel with it. The info of the current instance is preferred over the shared one;
// everything else becomes a direct call.
lir::Node* Producer::namedFnCall(ast::CallExpr* c, ast::ValueDecl* decl, MonomorphInstance* target,
                                 bool discarded) {
  if (auto* arrow = ast::As<ast::ArrowExpr>(decl->Value)) {
    ClosureInfo* info = nullptr;
    if (f_.Instance != nullptr) {
      if (auto* found = f_.Instance->Closures.find(arrow)) info = *found;
    }
    if (info == nullptr) info = ctx_.Closure(arrow);
    if (info != nullptr) {
      if (auto sig = nestedFnSig(arrow, info)) return fnValueCall(c, arrow, *sig, discarded);
    }
  }
  return directCall(c, decl, target, discarded);
}

// Yields one type for each parameter that exists at run time. A type that no source can tell stays
// 0, which coerce takes as "leave the argument as it is".
std::vector<Index> Producer::runtimeParamTypes(const ast::ArrowExpr* arrow, const MonomorphInstance* target) const {
  std::vector<Index> out;
  if (arrow == nullptr) return out;
  out.reserve(arrow->Params.size());
  const intern::FnType* sig = callableSig(ctx_.Pool, nodeType(arrow));
  for (size_t i = 0; i < arrow->Params.size(); i++) {
    const ast::Param* p = arrow->Params[i];
    if (p->Known) continue;
    Index t = 0;
    // The instance's list counts compile-time parameters too, hence the index i here.
    if (target != nullptr && i < target->ParamTypes.size()) t = target->ParamTypes[i];
    if (t == 0) t = annotationType(p->Type);
    if (t == 0 && sig != nullptr) {
      // The signature is indexed by the runtime parameters collected so far. For (known n, a, b),
      // b has i = 2 but is entry 1 of the signature.
      auto params = ctx_.Pool.SeqGet(sig->Params);
      if (out.size() < params.size()) t = params[out.size()];
    }
    out.push_back(t);
  }
  return out;
}

namespace {

// The number of leading compile-time parameters of a function literal.
size_t leadingKnown(const ast::ArrowExpr* arrow) {
  size_t n = 0;
  while (n < arrow->Params.size() && arrow->Params[n]->Known) n++;
  return n;
}

bool isGenericLiteral(const ast::ArrowExpr* arrow) {
  if (arrow->Receiver != nullptr || !arrow->RecvTypeParams.empty()) return true;
  for (const ast::Param* p : arrow->Params) {
    if (p->Known) return true;
  }
  return false;
}

}  // namespace

// Finds or creates an instance from the call alone. It gives up with null unless the function has
// no receiver, every parameter has an argument and a resolvable written type, and the compile-time
// parameters come first with known arguments.
MonomorphInstance* Producer::standInInstance(ast::CallExpr* c, ast::ValueDecl* decl) {
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Receiver != nullptr || !arrow->RecvTypeParams.empty()) return nullptr;
  if (c->Args.size() != arrow->Params.size()) return nullptr;
  size_t knownCount = leadingKnown(arrow);
  std::vector<Index> args(arrow->Params.size(), 0);
  std::vector<Index> paramTypes(arrow->Params.size(), 0);
  for (size_t i = 0; i < arrow->Params.size(); i++) {
    const ast::Param* p = arrow->Params[i];
    // Rejects a compile-time parameter after a runtime one. With (known, runtime, known) the
    // leading count is 1, so position 2 is known where a runtime parameter is expected.
    if (p->Known != (i < knownCount)) return nullptr;
    Index t = annotationType(p->Type);
    // Only value parameters of written types: a type parameter changes the
    // types of the body, which only the solver can tell.
    if (t == 0) return nullptr;
    paramTypes[i] = t;
    if (!p->Known) continue;
    auto it = ctx_.KnownValues.find(c->Args[i]);
    if (it == ctx_.KnownValues.end() || it->second == 0) return nullptr;
    // Retyping also keeps the key stable: the same literal interned under two types would give two
    // indices and thus two instances.
    Index v = it->second;
    // The value is bound with the parameter's own type.
    if (auto* iv = ctx_.Pool.GetIf<intern::IntValue>(v); iv != nullptr && iv->Type != t) {
      v = ctx_.Pool.Intern(intern::IntValue{t, iv->Lit});
    } else if (auto* fv = ctx_.Pool.GetIf<intern::FloatValue>(v); fv != nullptr && fv->Type != t) {
      v = ctx_.Pool.Intern(intern::FloatValue{t, fv->Lit});
    }
    args[i] = v;
  }
  while (!args.empty() && args.back() == 0) args.pop_back();
  // Runtime positions hold 0 and the trailing ones were trimmed, so the arguments [v, 0, 0] are
  // keyed as [v].
  MonomorphKey key{decl, 0, ctx_.Pool.SeqIntern(args)};
  if (MonomorphInstance** found = ctx_.Monomorphs.find(key)) return *found;
  auto* inst = ctx_.Objects.New<MonomorphInstance>();
  inst->Decl = decl;
  inst->Args = key.Args;
  inst->ParamTypes = std::move(paramTypes);
  inst->Return = annotationType(arrow->Return);
  // Registered along with the queueing of the body, so that a later call with the same key finds
  // this instance and the body is queued once.
  ctx_.Monomorphs.emplace(key, inst);
  pending_.queue.push_back(
      module::Func{decl, arrow, mod_.NameOf(decl, 0, key.Args, &ctx_.Pool), inst, nullptr, nullptr});
  return inst;
}

lir::Node* Producer::directCall(ast::CallExpr* c, ast::ValueDecl* decl, MonomorphInstance* target, bool discarded) {
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr) {
    skip("direct call to non-function decl");
    return nullptr;
  }
  // The number of leading arguments bound at compile time, which are not passed. With a prefix of
  // 1, f(4, x) passes x alone.
  size_t prefix = 0;
  if (auto it = ctx_.KnownArgPrefix.find(c); it != ctx_.KnownArgPrefix.end() && it->second > 0) {
    prefix = static_cast<size_t>(it->second);
  }
  if (target == nullptr && isGenericLiteral(arrow)) {
    // The solver recorded no instance for this call: one is made here for
    // calls whose compile-time arguments are all known.
    target = standInInstance(c, decl);
    if (target == nullptr) {
      skip("call of a generic function without an instance");
      return nullptr;
    }
    prefix = leadingKnown(arrow);
  }
  std::string name;
  const ast::ArrowExpr* literal = arrow;
  // An instance is named from its declaration and arguments, and its own literal then supplies the
  // parameters, so that they match its ParamTypes. Without an instance the recorded emitted name
  // is used, and failing that the name written at the call or the declared one.
  if (target != nullptr) {
    name = mod_.NameOf(target->Decl, target->Recv, target->Args, &ctx_.Pool);
    if (auto* a = target->Decl != nullptr ? ast::As<ast::ArrowExpr>(target->Decl->Value) : nullptr) literal = a;
  } else if (auto it = declEmit_.find(decl); it != declEmit_.end()) {
    name = it->second;
  }
  if (name.empty()) {
    auto* id = ast::As<ast::Ident>(c->Callee);
    name = id != nullptr ? id->Name : decl->Name;
  }
  auto* out = make<lir::Call>(callType(c), c);
  out->Target = std::move(name);
  out->Discarded = discarded;
  // Both flags are looked up by declaration, so all instances of one declaration share the answer.
  out->CanPanic = ctx_.CanPanic && ctx_.CanPanic->contains(decl);
  out->ReadsFrame = ctx_.ReadsFrame && ctx_.ReadsFrame->contains(decl);
  // The clamp keeps a prefix longer than the argument list from moving the iterator past the end.
  std::vector<ast::Expr*> args(c->Args.begin() + std::min(prefix, c->Args.size()), c->Args.end());
  // Defaults follow the written arguments, which keeps the list in step with the runtime
  // parameters computed below.
  if (auto it = ctx_.DefaultArgs.find(c); it != ctx_.DefaultArgs.end()) {
    args.insert(args.end(), it->second.begin(), it->second.end());
  }
  std::vector<Index> params = runtimeParamTypes(literal, target);
  if (!flowArgs(args, params, out->Args)) return nullptr;
  return out;
}

// Appends the converted arguments in source order. An argument beyond the known parameters gets
// target 0 and is not converted. The final true turns generic widening off for arguments. On
// failure the list is left partly filled, so the caller has to drop its node.
bool Producer::flowArgs(const std::vector<ast::Expr*>& args, const std::vector<Index>& params,
                        std::vector<lir::Node*>& into) {
  into.reserve(into.size() + args.size());
  for (size_t i = 0; i < args.size(); i++) {
    lir::Node* v = flowExpr(args[i], i < params.size() ? params[i] : 0, true);
    if (v == nullptr) {
      skip("call with unhandled argument");
      return false;
    }
    into.push_back(v);
  }
  return true;
}

// The name alone does not say which enum is meant, so the enum comes from the solved type of the
// call. The position of the matching variant then serves as its tag.
lir::Node* Producer::bareVariantConstruction(ast::CallExpr* c, ast::Ident* callee) {
  Index t = nodeType(c);
  if (t == 0) {
    skip("bare variant construction without solved type");
    return nullptr;
  }
  auto* en = ctx_.Pool.GetIf<intern::EnumType>(t);
  if (en == nullptr) {
    skip("bare variant construction typed as non-enum");
    return nullptr;
  }
  for (size_t i = 0; i < en->Variants.size(); i++) {
    if (en->Variants[i].Name == callee->Name) return variantConstruction(c, t, i);
  }
  skip("bare variant construction without matching variant");
  return nullptr;
}

// The enumType must be an enum and position a valid index into its variants; both are used without
// a test.
lir::Node* Producer::variantConstruction(ast::CallExpr* c, Index enumType, size_t position) {
  // Copied: lowering the payload may intern new entries.
  std::vector<Index> payload = ctx_.Pool.GetIf<intern::EnumType>(enumType)->Variants[position].Payload;
  if (payload.size() != c->Args.size()) {
    skip("variant construction with wrong arity");
    return nullptr;
  }
  Index t = nodeType(c);
  auto* out = make<lir::MakeVariant>(t != 0 ? t : enumType, c);
  out->TagIdx = static_cast<int64_t>(position);
  for (size_t i = 0; i < payload.size(); i++) {
    // Unlike call arguments, a payload may be widened from one generic instance to another.
    lir::Node* v = flowExpr(c->Args[i], payload[i], false);
    if (v == nullptr) {
      skip("variant construction with unhandled payload");
      return nullptr;
    }
    out->Payload.push_back(v);
  }
  return out;
}

}  // namespace ryn::transform::lower
