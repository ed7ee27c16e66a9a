// Type expressions resolved to pool entries, the members of nominal types
// filled in by their content queries, and generic type calls.
#include "token/token.h"
#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

// True only when the body is itself the value of a type declaration. Callers cast the parent to
// ValueDecl after a true answer without testing it again, so both the role and the declaration
// kind must be checked here. In other positions a struct, enum or interface body gets a structural
// identity instead.
bool Analyzer::declaredBody(const ast::Node* body) const {
  const ParentLink* link = parentOf(body);
  if (link == nullptr || link->role != Role::DeclValue) return false;
  const auto* decl = ast::As<ast::ValueDecl>(link->parent);
  return decl != nullptr && decl->Kind == ast::DeclKind::DeclType;
}

// Each case asks for its component types first and interns the result only when all of them are
// answered. An unanswered component's step is handed back unchanged, so a wait or a failure deep
// inside a type reaches the caller as it is. A null expression is poisoned.
Step Analyzer::solveResolveType(ast::Expr* t, int64_t env) {
  if (t == nullptr) return Step::Poisoned();
  using NK = ast::NodeKind;
  intern::Pool& pool = ctx_.Pool;
  switch (t->kind()) {
    case NK::Ident:
    case NK::FieldExpr:
    case NK::CallExpr:
      return evalAsType(t, env);
    case NK::PointerType: {
      auto* p = ast::Cast<ast::PointerType>(t);
      Answer e = needResolveType(p->Element, env);
      if (!e.ok) return e.step;
      return finish(pool.Intern(intern::PointerType{e.value, p->Const}));
    }
    case NK::ArrayPointerType: {
      auto* p = ast::Cast<ast::ArrayPointerType>(t);
      Answer e = needResolveType(p->Element, env);
      if (!e.ok) return e.step;
      return finish(pool.Intern(intern::ArrayPointerType{e.value, p->Const}));
    }
    case NK::CPointerType: {
      Answer e = needResolveType(ast::Cast<ast::CPointerType>(t)->Element, env);
      if (!e.ok) return e.step;
      return finish(pool.Intern(intern::CPointerType{e.value}));
    }
    case NK::CTwinType: {
      auto* twin = ast::Cast<ast::CTwinType>(t);
      Answer operand = needResolveType(twin->Operand, env);
      if (!operand.ok) return operand.step;
      return resolveCTwin(twin, operand.value);
    }
    case NK::TupleType: {
      std::vector<Index> elems;
      for (ast::Type* e : ast::Cast<ast::TupleType>(t)->Elems) {
        Answer a = needResolveType(e, env);
        if (!a.ok) return a.step;
        elems.push_back(a.value);
      }
      return finish(pool.Intern(intern::TupleType{pool.SeqIntern(elems)}));
    }
    case NK::UnionType: {
      std::vector<Index> members;
      for (ast::Type* m : ast::Cast<ast::UnionType>(t)->Members) {
        Answer a = needResolveType(m, env);
        if (!a.ok) return a.step;
        members.push_back(a.value);
      }
      return finish(pool.Intern(intern::UnionType{pool.SeqIntern(members)}));
    }
    case NK::FnTypeExpr: {
      auto* fn = ast::Cast<ast::FnTypeExpr>(t);
      Answer a = resolveFnType(fn->Params, fn->Return, env);
      if (!a.ok) return a.step;
      return finish(a.value);
    }
    case NK::ArrayType:
      return resolveArray(ast::Cast<ast::ArrayType>(t), env);
    case NK::StructExpr: {
      auto* st = ast::Cast<ast::StructExpr>(t);
      // A declared body takes its identity from the declaration and gets its fields later; an
      // undeclared one is identified by its fields, so they must be resolved now.
      if (declaredBody(st)) return resolveStructDecl(ast::Cast<ast::ValueDecl>(parentOf(st)->parent), st, env);
      return structuralStruct(st, env);
    }
    case NK::EnumExpr: {
      auto* en = ast::Cast<ast::EnumExpr>(t);
      if (declaredBody(en)) return resolveEnumDecl(ast::Cast<ast::ValueDecl>(parentOf(en)->parent), en->Variants, env);
      return structuralEnum(en, env);
    }
    case NK::InterfaceExpr: {
      auto* ie = ast::Cast<ast::InterfaceExpr>(t);
      if (declaredBody(ie)) return resolveInterfaceDecl(ast::Cast<ast::ValueDecl>(parentOf(ie)->parent), ie, env);
      // This origin names no declaration, so only the method list can tell one undeclared
      // interface from another.
      intern::OriginKey origin;
      origin.Mode = intern::OriginMode::Structural;
      origin.Structural = true;
      return internInterface(ie, origin, env);
    }
    case NK::ErrorExpr: {
      auto* er = ast::Cast<ast::ErrorExpr>(t);
      if (declaredBody(er)) return resolveEnumDecl(ast::Cast<ast::ValueDecl>(parentOf(er)->parent), er->Members, env);
      // An error body has no structural form: outside a declaration it gives no type.
      return Step::Poisoned();
    }
    // A literal in type position resolves to its own value. Callers of needResolveType can
    // therefore receive the index of a value rather than of a type.
    case NK::IntLit:
    case NK::StringLit:
    case NK::CharLit:
    case NK::BoolLit: {
      Answer v = need(t, env);
      if (!v.ok) return v.step;
      return finish(v.value);
    }
    // The operand is asked for its type only, not for its value.
    case NK::TypeOfExpr: {
      Answer ty = needType(ast::Cast<ast::TypeOfExpr>(t)->Operand, env);
      if (!ty.ok) return ty.step;
      return finish(ty.value);
    }
    case NK::RangeExpr:
      return resolveRange(ast::Cast<ast::RangeExpr>(t), env);
    default:
      return Step::Poisoned();
  }
}

// Evaluates a name, field or call at compile time and takes the value as the type. A name that is
// declared with typeof has a second source, the type of the operand, which is used both when the
// evaluation succeeds with an acceptable value and when it fails for good.
Step Analyzer::evalAsType(ast::Expr* e, int64_t env) {
  // A name declared with a typeof initializer stands for the operand's type.
  ast::TypeOfExpr* typeofInit = nullptr;
  if (auto* id = ast::As<ast::Ident>(e)) {
    if (auto it = ctx_.Symbols.Of.find(id); it != ctx_.Symbols.Of.end()) {
      if (auto* decl = ast::As<ast::ValueDecl>(it->second->Decl)) typeofInit = ast::As<ast::TypeOfExpr>(decl->Value);
    }
  }
  auto typeofOperand = [&]() -> Step {
    Answer ty = needType(typeofInit->Operand, env);
    if (!ty.ok) return ty.step;
    return finish(ty.value);
  };
  Answer v = need(e, env);
  if (v.ok) {
    if (v.value == 0) return Step::Poisoned();
    // These kinds can't stand where a type is wanted. The list is not exhaustive: a kind it
    // doesn't name passes through, so an ok answer alone doesn't prove that the index is a type.
    switch (intern::KindOf(ctx_.Pool.Get(v.value))) {
      case intern::ValueKind::StructValue:
      case intern::ValueKind::SeqValue:
      case intern::ValueKind::FnValue:
      case intern::ValueKind::ClosureValue:
      case intern::ValueKind::EnumValue:
        return Step::Poisoned();
      default:
        break;
    }
    // The operand's type wins over the evaluated value, but only after the checks above have let
    // that value through.
    if (typeofInit != nullptr) return typeofOperand();
    return finish(v.value);
  }
  // A blocked evaluation may still succeed, so it must be returned before the typeof fallback is
  // tried. Swapping these two lines would settle the answer too early.
  if (v.step.status == Status::Blocked) return v.step;
  if (typeofInit != nullptr) return typeofOperand();
  return v.step;
}

// Builds the function type shared by function type expressions and interface methods. Parameter
// names and other details are dropped: parameters of i32 and bool with no written return give the
// sequence (i32, bool) and unit as the result. The first unanswered part ends the work and is
// returned.
Answer Analyzer::resolveFnType(const std::vector<ast::Param*>& params, ast::Type* ret, int64_t env) {
  std::vector<Index> types;
  for (ast::Param* p : params) {
    Answer a = needResolveType(p->Type, env);
    if (!a.ok) return a;
    types.push_back(a.value);
  }
  Index r = unit();
  if (ret != nullptr) {
    Answer a = needResolveType(ret, env);
    if (!a.ok) return a;
    r = a.value;
  }
  return Answer::Ok(ctx_.Pool.Intern(intern::FnType{ctx_.Pool.SeqIntern(types), r}));
}

// Produces one of three forms. No written length gives -1 and a null expression; a known length of
// 4 gives 4 and a null expression; a length without a known integer value gives -1 and the length
// expression itself. Code that sees -1 must look at the expression to tell the first form from the
// last.
Step Analyzer::resolveArray(ast::ArrayType* array, int64_t env) {
  Answer elem = needResolveType(array->Element, env);
  if (!elem.ok) return elem.step;
  if (array->Length == nullptr) return finish(ctx_.Pool.Intern(intern::ArrayType{-1, elem.value, nullptr}));
  // A length the parser could not read was reported already; the type it
  // stood in says nothing, and errors about it would only repeat that one.
  if (ast::Is<ast::BadExpr>(array->Length)) return Step::Poisoned();
  Answer len = needKnown(array->Length, env);
  // A blocked length has to wait. Falling through would intern the run-time form for a length that
  // may yet turn out to be known.
  if (!len.ok && len.step.status == Status::Blocked) return len.step;
  if (len.ok) {
    if (auto n = intValue(len.value)) return finish(ctx_.Pool.Intern(intern::ArrayType{*n, elem.value, nullptr}));
  } else if (len.step.cause == Cause::Budget) {
    // Running out of steps is reported, yet the array still gets the run-time form below, so the
    // code that uses it keeps a type to work with.
    reportBudget(array->Length);
  }
  // A length known only at run time.
  return finish(ctx_.Pool.Intern(intern::ArrayType{-1, elem.value, array->Length}));
}

// Turns a range in type position into a constant value of the range type. Both ends must be plain
// integer literals; a negated number is a unary expression and so is poisoned. An exclusive range
// from 0 to 10 becomes the fields 0, 10 and false.
Step Analyzer::resolveRange(ast::RangeExpr* range, int64_t env) {
  auto* lo = ast::As<ast::IntLit>(range->LHS);
  auto* hi = ast::As<ast::IntLit>(range->RHS);
  if (lo == nullptr || hi == nullptr) return Step::Poisoned();
  // The range type itself is a query that may not be solved yet, and its step is passed on.
  Step rs = rangeType(env);
  if (!rs.solved()) return rs;
  auto l = token::ParseIntLitBits(lo->Value, false);
  auto h = token::ParseIntLitBits(hi->Value, false);
  if (!l.ok() || !h.ok()) return Step::Poisoned();
  Index i32 = prim(intern::PrimKind::I32);
  // The sequence is positional: low end, high end, then the inclusive flag. It has to match the
  // order of the fields in the range type.
  Index fields[] = {intVal(static_cast<int64_t>(*l), i32), intVal(static_cast<int64_t>(*h), i32),
                    boolVal(range->Inclusive)};
  return finish(ctx_.Pool.Intern(intern::StructValue{rs.result, ctx_.Pool.SeqIntern(fields)}));
}

// The fields are part of what is interned, so every field type must be answered before the entry
// exists. Unlike a declared struct, this one has no content query to fill it in afterwards.
Step Analyzer::structuralStruct(ast::StructExpr* body, int64_t env) {
  std::vector<intern::FieldEntry> fields;
  for (ast::Field* f : body->Fields) {
    Answer a = needResolveType(f->Type, env);
    if (!a.ok) return a.step;
    fields.push_back(intern::FieldEntry{f->Name, f->Public, a.value});
  }
  intern::StructType st;
  st.Origin.Mode = intern::OriginMode::Structural;
  st.Origin.Structural = true;
  st.Fields = std::move(fields);
  Index idx = ctx_.Pool.Intern(std::move(st));
  // Defaults are not part of the interned struct. They sit in a side table under the type's index
  // and the field name, so they can be recorded only once the index is known.
  for (ast::Field* f : body->Fields) {
    if (f->Default != nullptr) ctx_.FieldDefaults[idx][f->Name] = f->Default;
  }
  return finish(idx);
}

// Works as structuralStruct does: all payload types are resolved before the enum is interned. A
// variant without a payload keeps an empty list, and the order of variants and payloads follows
// the source.
Step Analyzer::structuralEnum(ast::EnumExpr* body, int64_t env) {
  std::vector<intern::VariantEntry> variants;
  for (ast::Variant* v : body->Variants) {
    intern::VariantEntry entry{v->Name, {}};
    for (ast::Type* p : v->Payload) {
      Answer a = needResolveType(p, env);
      if (!a.ok) return a.step;
      entry.Payload.push_back(a.value);
    }
    variants.push_back(std::move(entry));
  }
  intern::EnumType et;
  et.Origin.Mode = intern::OriginMode::Structural;
  et.Origin.Structural = true;
  et.Variants = std::move(variants);
  return finish(ctx_.Pool.Intern(std::move(et)));
}

// The caller chooses the identity through origin; the methods are resolved here in either case and
// stored at once, with no content query.
Step Analyzer::internInterface(ast::InterfaceExpr* body, intern::OriginKey origin, int64_t env) {
  std::vector<intern::MethodEntry> methods;
  for (ast::InterfaceMethod* m : body->Methods) {
    Answer a = resolveFnType(m->Params, m->Return, env);
    if (!a.ok) return a.step;
    methods.push_back(intern::MethodEntry{m->Name, a.value});
  }
  intern::InterfaceType it;
  it.Origin = origin;
  it.Methods = std::move(methods);
  return finish(ctx_.Pool.Intern(std::move(it)));
}

// Separates a type's identity from its members. The spec must be stored before the query is
// queued, because solveContent takes a missing spec to mean that nothing is left to fill in. The
// first spec for a type stays, and the answer of needContent is ignored since callers want only
// the index.
void Analyzer::deferContent(Index type, ContentSpec spec) {
  content_.try_emplace(type, std::move(spec));
  needContent(type);  // registers and queues the content query
}

// Interns the struct by its declaration alone, with no fields, and finishes without waiting for
// them. This is what lets a struct hold a pointer to itself: resolving that field meets the same
// declaration, gets the same index and is done.
Step Analyzer::resolveStructDecl(ast::ValueDecl* decl, ast::StructExpr* body, int64_t env) {
  intern::StructType st;
  st.Origin.Mode = intern::OriginMode::Nominal;
  st.Origin.DeclSite = decl;
  Index idx = ctx_.Pool.Intern(std::move(st));
  // Every use of the name resolves it again: its members are listed once.
  if (content_.contains(idx)) {
    // The content is requested on this path too, as deferContent would do. Only the building of a
    // second spec is saved, which try_emplace would have dropped anyway.
    needContent(idx);
    return finish(idx);
  }
  ContentSpec spec;
  spec.fields = body->Fields;
  spec.env = env;
  deferContent(idx, std::move(spec));
  return finish(idx);
}

// Serves declared error bodies as well as enums: their members arrive here as variants, so both
// end up as enum types whose payloads are filled in by solveContent.
Step Analyzer::resolveEnumDecl(ast::ValueDecl* decl, std::vector<ast::Variant*> variants, int64_t env) {
  intern::EnumType et;
  et.Origin.Mode = intern::OriginMode::Nominal;
  et.Origin.DeclSite = decl;
  Index idx = ctx_.Pool.Intern(std::move(et));
  ContentSpec spec;
  spec.variants = std::move(variants);
  spec.env = env;
  deferContent(idx, std::move(spec));
  return finish(idx);
}

// The same scheme for interfaces: the declaration is the identity, and the method signatures are
// resolved later under the environment saved in the spec.
Step Analyzer::resolveInterfaceDecl(ast::ValueDecl* decl, ast::InterfaceExpr* body, int64_t env) {
  intern::InterfaceType it;
  it.Origin.Mode = intern::OriginMode::Nominal;
  it.Origin.DeclSite = decl;
  Index idx = ctx_.Pool.Intern(std::move(it));
  ContentSpec spec;
  spec.methods = body->Methods;
  spec.env = env;
  deferContent(idx, std::move(spec));
  return finish(idx);
}

// Fills in the members of a type that was interned without them. A type with no spec, such as a
// primitive or a structural type, is done at once. Members are resolved under the environment
// saved with the spec, which for a generic instance holds its arguments, and are written to the
// pool only when the whole list is answered.
Step Analyzer::solveContent(Index idx) {
  auto it = content_.find(idx);
  if (it == content_.end()) return Step::Done();
  const ContentSpec spec = it->second;  // copy: solving may add entries
  intern::Pool& pool = ctx_.Pool;
  const intern::Value& v = pool.Get(idx);
  if (std::holds_alternative<intern::StructType>(v)) {
    std::vector<intern::FieldEntry> fields;
    for (ast::Field* f : spec.fields) {
      Answer a = needResolveType(f->Type, spec.env);
      if (!a.ok) return a.step;
      fields.push_back(intern::FieldEntry{f->Name, f->Public, a.value});
    }
    // From here on the fields are stored, even if a default further down blocks this query.
    pool.SetStructFields(idx, std::move(fields));
    for (ast::Field* f : spec.fields) {
      if (f->Default != nullptr) ctx_.FieldDefaults[idx][f->Name] = f->Default;
    }
    // Known values of the defaults under a non-empty environment.
    if (!envEmpty(spec.env)) {
      for (ast::Field* f : spec.fields) {
        if (f->Default == nullptr) continue;
        // One default expression serves all instances of a generic struct, so its value is kept
        // per type: a default that reads a parameter bound to 4 in one instance and 8 in another
        // has two values. A default that fails for good merely gets no known value; only a blocked
        // one holds up the query.
        Answer d = need(f->Default, spec.env);
        if (d.ok && d.value != 0) {
          ctx_.FieldDefaultKnown[idx][f->Name] = d.value;
        } else if (!d.ok && d.step.status == Status::Blocked) {
          return d.step;
        }
      }
    }
    return Step::Done();
  }
  if (std::holds_alternative<intern::EnumType>(v)) {
    std::vector<intern::VariantEntry> variants;
    for (ast::Variant* var : spec.variants) {
      intern::VariantEntry entry{var->Name, {}};
      for (ast::Type* p : var->Payload) {
        Answer a = needResolveType(p, spec.env);
        if (!a.ok) return a.step;
        entry.Payload.push_back(a.value);
      }
      variants.push_back(std::move(entry));
    }
    pool.SetEnumVariants(idx, std::move(variants));
    return Step::Done();
  }
  if (std::holds_alternative<intern::InterfaceType>(v)) {
    std::vector<intern::MethodEntry> methods;
    for (ast::InterfaceMethod* m : spec.methods) {
      Answer a = resolveFnType(m->Params, m->Return, spec.env);
      if (!a.ok) return a.step;
      methods.push_back(intern::MethodEntry{m->Name, a.value});
    }
    pool.SetInterfaceMethods(idx, std::move(methods));
    return Step::Done();
  }
  // A spec exists only for structs, enums and interfaces; for another kind there is nothing to
  // fill.
  return Step::Poisoned();
}

// Makes sure that the members of a type, and of the types it contains, are filled in. The second
// result is false as soon as one content query is not done, and the first is then the step to hand
// on. A type enters visited before its content is asked for, which ends cycles; it stays there
// after a failure, so a new attempt needs a fresh set.
std::pair<Step, bool> Analyzer::contentDeep(Index idx, absl::flat_hash_set<Index>& visited) {
  if (idx == 0 || !visited.insert(idx).second) return {Step::Done(), true};
  // The contained types are gathered first and visited after the pool reference has gone out of
  // scope, so the recursion doesn't run while an entry is being read.
  std::vector<Index> inner;
  {
    const intern::Value& v = ctx_.Pool.Get(idx);
    switch (intern::KindOf(v)) {
      case intern::ValueKind::StructType:
      case intern::ValueKind::EnumType:
      case intern::ValueKind::InterfaceType: {
        auto [st, done] = needContent(idx);
        if (!done) return {st, false};
        // Read again after the content query, since that query is what puts the members in.
        const intern::Value& filled = ctx_.Pool.Get(idx);
        if (const auto* s = std::get_if<intern::StructType>(&filled)) {
          for (const auto& f : s->Fields) inner.push_back(f.Type);
        } else if (const auto* e = std::get_if<intern::EnumType>(&filled)) {
          for (const auto& var : e->Variants) inner.insert(inner.end(), var.Payload.begin(), var.Payload.end());
        } else if (const auto* i = std::get_if<intern::InterfaceType>(&filled)) {
          for (const auto& m : i->Methods) inner.push_back(m.Type);
        }
        break;
      }
      case intern::ValueKind::TupleType:
        for (Index m : ctx_.Pool.SeqGet(std::get<intern::TupleType>(v).Elems)) inner.push_back(m);
        break;
      case intern::ValueKind::UnionType:
        for (Index m : ctx_.Pool.SeqGet(std::get<intern::UnionType>(v).Members)) inner.push_back(m);
        break;
      case intern::ValueKind::CUnionType:
        for (const auto& f : std::get<intern::CUnionType>(v).Fields) inner.push_back(f.Type);
        break;
      case intern::ValueKind::ArrayType:
        inner.push_back(std::get<intern::ArrayType>(v).Elem);
        break;
      case intern::ValueKind::ArrayPointerType:
        inner.push_back(std::get<intern::ArrayPointerType>(v).Elem);
        break;
      case intern::ValueKind::ClosureType:
        inner.push_back(std::get<intern::ClosureType>(v).Env);
        break;
      // Plain and C pointers end the descent here, as do function types, so what they refer to
      // need not be filled in. Array pointers are followed, by their own case above.
      default:
        break;
    }
  }
  for (Index i : inner) {
    auto r = contentDeep(i, visited);
    if (!r.second) return r;
  }
  return {Step::Done(), true};
}

// ---- Generic type calls ----

namespace {
// Counts the returns that belong to one function body. An arrow inside it has returns of its own,
// so the walk doesn't enter it.
class ReturnCounter : public visitor::Visitor {
 public:
  int n = 0;
  bool Pre(ast::Node* node) override {
    if (ast::Is<ast::ArrowExpr>(node)) return false;
    if (ast::Is<ast::ReturnStmt>(node)) ++n;
    return true;
  }
  void Post(ast::Node*) override {}
};

bool typeBody(const ast::Node* n) {
  return ast::Is<ast::StructExpr>(n) || ast::Is<ast::EnumExpr>(n) || ast::Is<ast::InterfaceExpr>(n);
}
}  // namespace

// Finds the type body that a generic function denotes without evaluating anything: the body
// itself, or the value of a block's single return. Null tells the caller that the function has to
// be evaluated.
ast::Expr* Analyzer::peekTypeBody(ast::Expr* body) {
  if (typeBody(body)) return body;
  auto* block = ast::As<ast::Block>(body);
  if (block == nullptr) return nullptr;
  // The entry starts as null, so each early exit below is already remembered as a "no"; only the
  // success path overwrites it.
  auto [it, added] = typeBodyOf_.try_emplace(block, nullptr);
  if (!added) return it->second;
  // The body's one return, when it returns a type body, denotes the type.
  // Most bodies return values: their first return among the statements
  // tells so without counting the returns of the whole body.
  ast::Expr* returned = nullptr;
  for (ast::Stmt* s : block->Stmts) {
    auto* r = ast::As<ast::ReturnStmt>(s);
    if (r == nullptr || r->Value == nullptr) continue;
    returned = r->Value;
    break;
  }
  if (returned == nullptr || !typeBody(returned)) return nullptr;
  // The loop above sees only top-level statements. A body that returns one type inside an if and
  // then a struct at the end passes that test but counts two returns, so it must be evaluated to
  // learn which one applies.
  ReturnCounter c;
  for (ast::Stmt* s : block->Stmts) walk(c, s);
  if (c.n != 1) return nullptr;
  it->second = returned;
  return returned;
}

// Interns a generic's type body under the callee, its arguments and the position of the body. Two
// calls with i32 therefore share one type, while a call with bool makes another. Members are
// deferred under the environment that binds the arguments. Without a type body the result is empty
// and nothing is interned.
std::optional<Index> Analyzer::internGenericTypeBody(ast::ValueDecl* decl, const std::vector<Index>& args,
                                                     ast::Expr* body, int64_t env) {
  if (body == nullptr || !typeBody(body)) return std::nullopt;
  intern::OriginKey origin;
  origin.Mode = intern::OriginMode::Instance;
  origin.Callee = decl;
  origin.Args = ctx_.Pool.SeqIntern(args);
  // The start offset keeps different type bodies of one callee apart.
  origin.Site = static_cast<uint32_t>(body->Span.Start);
  ContentSpec spec;
  spec.env = env;
  Index idx = 0;
  if (auto* st = ast::As<ast::StructExpr>(body)) {
    intern::StructType t;
    t.Origin = origin;
    idx = ctx_.Pool.Intern(std::move(t));
    spec.fields = st->Fields;
  } else if (auto* en = ast::As<ast::EnumExpr>(body)) {
    intern::EnumType t;
    t.Origin = origin;
    idx = ctx_.Pool.Intern(std::move(t));
    spec.variants = en->Variants;
  } else {
    intern::InterfaceType t;
    t.Origin = origin;
    idx = ctx_.Pool.Intern(std::move(t));
    spec.methods = ast::Cast<ast::InterfaceExpr>(body)->Methods;
  }
  deferContent(idx, std::move(spec));
  return idx;
}

// Gives a type found by evaluating a generic's body the identity of that call. Only a structural
// struct, enum or interface is copied under the new origin; its members are already complete, so
// no content query is needed. A declared type, an existing instance or a primitive comes back
// unchanged.
Index Analyzer::rekeyGenericResult(ast::ValueDecl* decl, const std::vector<Index>& args, uint32_t site, Index t) {
  intern::OriginKey origin;
  origin.Mode = intern::OriginMode::Instance;
  origin.Callee = decl;
  origin.Args = ctx_.Pool.SeqIntern(args);
  origin.Site = site;
  const intern::Value& v = ctx_.Pool.Get(t);
  if (const auto* st = std::get_if<intern::StructType>(&v); st != nullptr && st->Origin.Mode == intern::OriginMode::Structural) {
    intern::StructType copy{origin, st->Fields};
    Index idx = ctx_.Pool.Intern(std::move(copy));
    // Defaults are stored by type index, so the copy would lose them if they were not carried
    // over. Those already recorded for the instance are kept.
    if (auto d = ctx_.FieldDefaults.find(t); d != ctx_.FieldDefaults.end() && !ctx_.FieldDefaults.contains(idx)) {
      // Copied out before the insertion below, which may invalidate the iterator.
      FieldExprs defaults = d->second;
      ctx_.FieldDefaults[idx] = std::move(defaults);
    }
    return idx;
  }
  if (const auto* et = std::get_if<intern::EnumType>(&v); et != nullptr && et->Origin.Mode == intern::OriginMode::Structural) {
    intern::EnumType copy{origin, et->Variants};
    return ctx_.Pool.Intern(std::move(copy));
  }
  if (const auto* it = std::get_if<intern::InterfaceType>(&v);
      it != nullptr && it->Origin.Mode == intern::OriginMode::Structural) {
    intern::InterfaceType copy{origin, it->Methods};
    return ctx_.Pool.Intern(std::move(copy));
  }
  return t;
}

// Resolves a call that yields a type. The callee must be a name declared as an arrow with a body,
// with as many parameters as there are arguments, all of them known; otherwise the call is
// poisoned. A body that plainly denotes a type is interned directly, and other bodies are
// evaluated.
Step Analyzer::resolveGenericTypeCall(ast::CallExpr* call, int64_t env) {
  auto* callee = ast::As<ast::Ident>(call->Callee);
  if (callee == nullptr) return Step::Poisoned();
  ast::ValueDecl* decl = declForIdent(callee);
  if (decl == nullptr) return Step::Poisoned();
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Body == nullptr || call->Args.size() != arrow->Params.size()) return Step::Poisoned();
  Bindings bindings;
  std::vector<Index> args;
  for (size_t i = 0; i < call->Args.size(); ++i) {
    ast::Param* p = arrow->Params[i];
    ast::Expr* arg = call->Args[i];
    if (!p->Known) return Step::Poisoned();
    Answer a;
    const auto* ty = ast::As<ast::Ident>(p->Type);
    // The parameter's written type decides how the argument is read. For "type", an argument that
    // is type syntax is resolved; another expression is evaluated and must not yield an ordinary
    // value. Other parameters take whatever value the argument has.
    if (ty != nullptr && ty->Name == "type") {
      if (ast::Is<ast::Type>(arg)) {
        a = needResolveType(arg, env);
      } else {
        a = need(arg, env);
        if (a.ok && (a.value == 0 || isValueKind(a.value))) return Step::Poisoned();
      }
    } else {
      a = need(arg, env);
    }
    if (!a.ok) return a.step;
    // The same answer is kept twice: by name for evaluating the body, and by position for the
    // identity of the instance.
    bindings.emplace_back(p->Name, a.value);
    args.push_back(a.value);
  }
  int64_t e = internEnv(bindings, true);
  // Tried before evaluation because it finishes without looking at the members. A generic list
  // whose node points to the same list with the same argument thus finds its own index instead of
  // waiting for itself.
  if (auto idx = internGenericTypeBody(decl, args, peekTypeBody(arrow->Body), e)) return finish(*idx);
  Answer body = bodyValue(arrow, e);
  if (!body.ok) return body.step;
  // The body ran but produced no type, so the call can't be used as one.
  if (body.value == 0 || isValueKind(body.value)) return Step::Poisoned();
  Index t = rekeyGenericResult(decl, args, static_cast<uint32_t>(arrow->Body->Span.Start), body.value);
  return finish(t);
}

}  // namespace ryn::transform::solver
