// The types of expressions that name something: identifiers, member accesses
// and indexing; whether a place may be written; how a method call's receiver
// is typed and how a generic receiver's type parameters are bound to a
// concrete receiver type; and the two names that only the expected type can
// give a meaning: bare enum variants and single-form error names.
#include "transform/helpers.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

namespace {
// A failure passed on from an expectation or a rule not decided here keeps
// its cause, so a rule that is not built yet stays silent downstream.
Step failFrom(const Step& s) {
  return s.status == Status::Poisoned ? Step::Poisoned(s.cause) : Step::Poisoned();
}
}  // namespace

// ---- Identifiers ----

Step Analyzer::typeOfIdent(ast::Ident* ident, int64_t env) {
  // A primitive type name is a type, whatever it is bound to.
  if (primKindByName(ident->Name)) return finish(prim(intern::PrimKind::Type));
  // A hole takes its type from what fills it; the hole rules of the value
  // query decide, and report a hole nothing can fill.
  if (ident->Name == "_") {
    Answer a = need(ident, env);
    if (!a.ok) return a.step;
    return finish(a.value);
  }
  const Symbol* sym = symbolOf(ctx_, ident);
  if (sym == nullptr) {
    Answer b = bareVariantType(ident->Name, ident, env, true);
    if (b.ok) return finish(b.value);
    if (b.step.status == Status::Blocked) return b.step;
    return failFrom(b.step);
  }
  ast::ValueDecl* decl = declForSym(sym);
  // Only an error declaration's name can be a single-form error use.
  if (decl != nullptr && ast::Is<ast::ErrorExpr>(decl->Value)) {
    ErrorUse use = singleFormErrorUse(ident, decl, env);
    if (use.applies) {
      if (use.ready) return finish(use.type);
      return use.step;
    }
  }
  if (sym->Kind == SymbolKind::SymRecover) {
    return finish(ctx_.Pool.Intern(intern::ArrayPointerType{prim(intern::PrimKind::U8), true}));
  }
  if (sym->NarrowAfter != nullptr) {
    // A name narrowed by the statements before it: typed with flow narrowing.
    return typeOfTailNarrow(sym, env);
  }
  if (sym->NarrowPattern != nullptr) {
    Answer s = needType(sym->NarrowSubject, env);
    if (!s.ok) return s.step;
    // The member a switch arm's pattern picks out of a union; any other
    // subject, or a pattern naming no member, keeps the declared type.
    if (ctx_.Pool.GetIf<intern::UnionType>(s.value) != nullptr) {
      ArmMember m = unionArmMember(s.value, sym->NarrowPattern, env);
      if (!m.ok) return m.step;
      if (m.member != 0) return finish(m.member);
    }
  }
  if (sym->Decl != nullptr) {
    switch (sym->Decl->kind()) {
      case ast::NodeKind::NamePattern:
        // Pattern binders take their type from what they match.
        return typeOfMatchBinding(sym->Decl, env);
      case ast::NodeKind::Binding: {
        auto* b = ast::Cast<ast::Binding>(sym->Decl);
        if (b->Type == nullptr) return typeOfMatchBinding(b, env);  // the element type of the loop
        Answer t = needResolveType(b->Type, env);
        if (!t.ok) return t.step;
        return finish(t.value);
      }
      case ast::NodeKind::Param: {
        // An untyped or `_` parameter has the type its arrow gave it.
        Answer t = arrowParamType(ast::Cast<ast::Param>(sym->Decl), env);
        if (!t.ok) return t.step;
        return finish(t.value);
      }
      case ast::NodeKind::BindPattern: {
        // A binder with or without a written type is typed against its
        // subject.
        auto* bind = ast::Cast<ast::BindPattern>(sym->Decl);
        if (bind->Type == nullptr || isHoleIdent(bind->Type)) return typeOfMatchBinding(bind, env);
        BinderNarrow n = narrowBinderType(bind, bind->Type, env);
        if (n.applies) {
          if (!n.ok) return n.step;
          return finish(n.type);
        }
        Answer t = needResolveType(bind->Type, env);
        if (!t.ok) return t.step;
        return finish(t.value);
      }
      default:
        break;
    }
  }
  if (decl == nullptr) return Step::Poisoned();
  if (ast::Is<ast::StructExpr>(decl->Value) || ast::Is<ast::EnumExpr>(decl->Value) ||
      ast::Is<ast::InterfaceExpr>(decl->Value)) {
    return finish(prim(intern::PrimKind::Type));
  }
  // Top-level declarations and imports are typed once, whatever known
  // bindings the use sees; a local binding sees the bindings of its frame.
  int64_t declEnv = sym->Kind == SymbolKind::SymLocal ? env : 0;
  if (decl->Type != nullptr && !isHoleIdent(decl->Type)) {
    Answer t = needResolveType(decl->Type, declEnv);
    if (!t.ok) return t.step;
    return finish(t.value);
  }
  if (decl->Value != nullptr) {
    Answer t = needType(decl->Value, declEnv);
    if (!t.ok) return t.step;
    return finish(t.value);
  }
  return Step::Poisoned();
}

Analyzer::ErrorUse Analyzer::singleFormErrorUse(ast::Ident* ident, ast::ValueDecl* decl, int64_t env) {
  auto* err = ast::As<ast::ErrorExpr>(decl->Value);
  if (err == nullptr || !err->Single) return ErrorUse{};
  Expectation e = expectedType(ident, env);
  if (!e.expected) return ErrorUse{};
  if (!e.available) return ErrorUse{0, e.step, false, true};
  if (e.type == 0 || !IsErrorish(ctx_, e.type)) return ErrorUse{};
  Step s = resolveEnumDecl(decl, err->Members, 0);
  if (s.status == Status::Solved && s.hasResult) return ErrorUse{s.result, s, true, true};
  return ErrorUse{0, s, false, true};
}

Answer Analyzer::bareVariantType(std::string_view name, ast::Expr* expr, int64_t env, bool payloadless) {
  Expectation e = expectedType(expr, env);
  if (e.expected && !e.available) return Answer::Fail(e.step);
  if (!e.expected || e.type == 0) return Answer::Fail(Step::Done());
  auto [cs, done] = needContent(e.type);
  if (!done) return Answer::Fail(cs);
  const auto* et = ctx_.Pool.GetIf<intern::EnumType>(e.type);
  if (et == nullptr) return Answer::Fail(Step::Done());
  for (const auto& v : et->Variants) {
    if (v.Name != name) continue;
    if (payloadless && !v.Payload.empty()) break;
    ctx_.BareVariant.insert(expr);
    return Answer::Ok(e.type);
  }
  return Answer::Fail(Step::Done());
}

// ---- Member access ----

Step Analyzer::typeOfField(ast::FieldExpr* field, int64_t env) {
  if (isHoleIdent(field->Subject)) {
    emitInferHole(ast::Cast<ast::Ident>(field->Subject), "receiver");
    return Step::Poisoned();
  }
  if (const Symbol* sym = symbolOf(ctx_, field)) {
    switch (sym->Kind) {
      case SymbolKind::SymBuiltinType:
      case SymbolKind::SymCType:
        return finish(prim(intern::PrimKind::Type));
      default:
        break;
    }
  }
  if (const Symbol* sub = symbolOf(ctx_, field->Subject);
      sub != nullptr && sub->Kind == SymbolKind::SymCType && ast::Is<ast::FieldExpr>(field->Subject)) {
    // An enumerator of a C enum is an i32; other members of C types name
    // nothing.
    if (cEnumMember(field)) return finish(prim(intern::PrimKind::I32));
    return Step::Poisoned();
  }
  auto [isEnum, resolved] = tryEnumType(field->Subject, env);
  if (isEnum) {
    if (!resolved.ok) return resolved.step;
    return finish(resolved.value);
  }
  Answer s = needType(field->Subject, env);
  if (!s.ok) return s.step;
  Index t = s.value;
  if (const auto* p = ctx_.Pool.GetIf<intern::PointerType>(t)) t = p->Elem;
  const intern::Value& v = ctx_.Pool.Get(t);
  if (const auto* ap = std::get_if<intern::ArrayPointerType>(&v)) {
    if (field->Name == "len") return finish(prim(intern::PrimKind::I32));
    if (field->Name == "ptr") return finish(ctx_.Pool.Intern(intern::CPointerType{ap->Elem}));
    return Step::Poisoned();
  }
  if (const auto* tt = std::get_if<intern::TupleType>(&v)) {
    // An element number: decimal digits only; one too long for any tuple
    // names no element.
    const std::string& name = field->Name;
    if (name.empty() || name.size() > 18) return Step::Poisoned();
    uint64_t n = 0;
    for (char c : name) {
      if (c < '0' || c > '9') return Step::Poisoned();
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    auto elems = ctx_.Pool.SeqGet(tt->Elems);
    if (n >= elems.size()) return Step::Poisoned();
    return finish(elems[n]);
  }
  if (const auto* cu = std::get_if<intern::CUnionType>(&v)) {
    for (const auto& f : cu->Fields) {
      if (f.Name == field->Name) return finish(f.Type);
    }
    return Step::Poisoned();
  }
  if (std::holds_alternative<intern::StructType>(v)) {
    auto [cs, done] = needContent(t);
    if (!done) return cs;
    // The content query filled the members in; read the entry again.
    const auto* st = ctx_.Pool.GetIf<intern::StructType>(t);
    for (const auto& f : st->Fields) {
      if (f.Name == field->Name) return finish(f.Type);
    }
    return Step::Poisoned();
  }
  // Enums, unions, primitives, interfaces and C pointers have no fields; a
  // method value is typed with the calls.
  return Step::Poisoned();
}

// ---- Indexing ----

Step Analyzer::typeOfIndex(ast::IndexExpr* index, int64_t env) {
  Answer s = needType(index->Subject, env);
  if (!s.ok) return s.step;
  Index subject = s.value;
  // Whether the index is a range decides between a slice and an element,
  // so the answer waits for the index's type: taking a pending one for an
  // element index would make the type depend on the order the queries ran
  // in (`xs[1..3]` typed as an element whenever its subject was typed
  // first). An index whose type failed is taken as an element index.
  Answer i = needType(index->Index, env);
  if (!i.ok && i.step.status == Status::Blocked) return i.step;
  const intern::Value& v = ctx_.Pool.Get(subject);
  Index elem = 0;
  bool constElems = false;
  if (const auto* a = std::get_if<intern::ArrayType>(&v)) elem = a->Elem;
  if (const auto* a = std::get_if<intern::CPointerType>(&v)) elem = a->Elem;
  if (const auto* a = std::get_if<intern::PointerType>(&v)) elem = a->Elem;
  if (const auto* a = std::get_if<intern::ArrayPointerType>(&v)) {
    elem = a->Elem;
    constElems = a->Const;
  }
  // A user type's "@slice" or "@index" method with a written result type
  // decides, resolved with the receiver's type parameters bound.
  auto methodResult = [&](std::string_view name) -> std::optional<Step> {
    ast::ArrowExpr* method = resolveMethod(nullptr, subject, name, 1);
    if (method == nullptr || method->Return == nullptr) return std::nullopt;
    Answer r = needResolveType(method->Return, methodReceiverEnv(method, subject));
    if (!r.ok) return r.step;
    return finish(r.value);
  };
  if (i.ok && isRangeType(i.value)) {
    if (auto slice = methodResult("@slice")) return *slice;
    if (elem != 0) return finish(ctx_.Pool.Intern(intern::ArrayPointerType{elem, constElems}));
  }
  if (elem != 0) return finish(elem);
  if (auto element = methodResult("@index")) return *element;
  return Step::Poisoned();
}

// ---- Places ----

bool Analyzer::placeWritable(ast::Expr* expr, int64_t env) {
  if (expr == nullptr) return false;
  if (auto* u = ast::As<ast::UnaryExpr>(expr); u != nullptr && u->Op == token::Kind::Star) {
    Answer t = needType(u->Operand, env);
    if (!t.ok) return false;
    const auto* p = ctx_.Pool.GetIf<intern::PointerType>(t.value);
    return p != nullptr && !p->Const;
  }
  if (auto* ix = ast::As<ast::IndexExpr>(expr)) {
    Answer t = needType(ix->Subject, env);
    if (t.ok) {
      if (const auto* ap = ctx_.Pool.GetIf<intern::ArrayPointerType>(t.value)) return !ap->Const;
    }
    return placeWritable(ix->Subject, env);
  }
  if (auto* f = ast::As<ast::FieldExpr>(expr)) return placeWritable(f->Subject, env);
  if (auto* id = ast::As<ast::Ident>(expr)) {
    const Symbol* sym = symbolOf(ctx_, id);
    if (sym == nullptr) return false;
    switch (sym->Kind) {
      case SymbolKind::SymGlobal:
      case SymbolKind::SymLocal: {
        const auto* decl = ast::As<ast::ValueDecl>(sym->Decl);
        return decl != nullptr && decl->Kind == ast::DeclKind::DeclMut;
      }
      case SymbolKind::SymLoopVar: {
        const auto* b = ast::As<ast::Binding>(sym->Decl);
        return b != nullptr && b->Mut;
      }
      default:
        return false;
    }
  }
  return false;
}

// ---- Method receivers ----

Analyzer::Receiver Analyzer::dispatchReceiver(ast::Expr* recv, int64_t env) {
  if (isHoleIdent(recv)) {
    emitInferHole(ast::Cast<ast::Ident>(recv), "receiver");
    return Receiver{0, 0, Step::Poisoned(), false};
  }
  Answer t = needType(recv, env);
  if (!t.ok) return Receiver{0, 0, t.step, false};
  const auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(t.value);
  // A receiver naming a type makes a static call; a value of type `type`
  // that is no type syntax is an ordinary receiver.
  if (p != nullptr && p->Kind == intern::PrimKind::Type && ast::Is<ast::Type>(recv)) {
    Answer r = needResolveType(recv, env);
    return Receiver{r.value, 2, r.step, r.ok};
  }
  return Receiver{t.value, 1, t.step, true};
}

std::optional<Bindings> Analyzer::methodReceiverBindings(const ast::ArrowExpr* method, Index subject) {
  if (method == nullptr || method->Receiver == nullptr || method->Receiver->Type == nullptr) return std::nullopt;
  const ast::Expr* written = method->Receiver->Type;
  if (const auto* p = ast::As<ast::PointerType>(written)) written = p->Element;
  const auto* call = ast::As<ast::CallExpr>(written);
  if (call == nullptr) return std::nullopt;
  Index t = subject;
  if (const auto* p = ctx_.Pool.GetIf<intern::PointerType>(t)) t = p->Elem;
  std::vector<Index> args;
  const intern::OriginKey* origin = nullptr;
  if (const auto* st = ctx_.Pool.GetIf<intern::StructType>(t)) origin = &st->Origin;
  if (const auto* et = ctx_.Pool.GetIf<intern::EnumType>(t)) origin = &et->Origin;
  if (origin != nullptr && origin->Mode == intern::OriginMode::Instance) {
    auto seq = ctx_.Pool.SeqGet(origin->Args);
    args.assign(seq.begin(), seq.end());
  }
  Bindings out;
  for (size_t i = 0; i < call->Args.size(); ++i) {
    const auto* id = ast::As<ast::Ident>(call->Args[i]);
    if (id != nullptr && i < args.size()) out.emplace_back(id->Name, args[i]);
  }
  return out;
}

int64_t Analyzer::methodReceiverEnv(const ast::ArrowExpr* method, Index subject) {
  auto b = methodReceiverBindings(method, subject);
  if (!b) return 0;
  return internEnv(std::move(*b), false);
}

namespace {
const intern::FnType* interfaceMethodSig(const intern::Pool& pool, Index iface, std::string_view name) {
  const auto* it = pool.GetIf<intern::InterfaceType>(iface);
  if (it == nullptr) return nullptr;
  for (const auto& m : it->Methods) {
    if (m.Name != name) continue;
    if (const auto* fn = pool.GetIf<intern::FnType>(m.Type)) return fn;
  }
  return nullptr;
}
}  // namespace

std::optional<Index> Analyzer::interfaceMethodReturn(Index iface, std::string_view name) {
  const auto* fn = interfaceMethodSig(ctx_.Pool, iface, name);
  if (fn == nullptr) return std::nullopt;
  return fn->Ret;
}

std::optional<Index> Analyzer::interfaceMethodParam(Index iface, std::string_view name, size_t i) {
  const auto* fn = interfaceMethodSig(ctx_.Pool, iface, name);
  if (fn == nullptr) return std::nullopt;
  auto params = ctx_.Pool.SeqGet(fn->Params);
  if (i >= params.size()) return std::nullopt;
  return params[i];
}

}  // namespace ryn::transform::solver
