// Expressions: constants, literals, names, operators, if-expressions, value
// blocks and array literals.
#include "transform/lower/producer.h"

#include "transform/helpers.h"
#include "transform/solver/walk_order.h"
#include "transform/terminate/terminate.h"
#include "visitor/preorder.h"
#include "visitor/visitor.h"

namespace ryn::transform::lower {

namespace {

// The value of a literal is the same in each instance, which is why knownConst exempts these kinds
// from its instance check.
bool isLiteral(const ast::Expr* e) {
  return ast::Is<ast::CharLit>(e) || ast::Is<ast::StringLit>(e) || ast::Is<ast::BoolLit>(e) ||
         ast::Is<ast::IntLit>(e) || ast::Is<ast::FloatLit>(e);
}

// Maps the operators that become a single BinOp. `&&` and `||` are absent because binary hands
// them to shortCircuit beforehand; a token without an entry gives nothing, and binary records it
// as unhandled.
std::optional<lir::OpKind> binOpKind(token::Kind k) {
  using token::Kind;
  switch (k) {
    case Kind::Plus: return lir::OpKind::Add;
    case Kind::Minus: return lir::OpKind::Sub;
    case Kind::Star: return lir::OpKind::Mul;
    case Kind::Slash: return lir::OpKind::Div;
    case Kind::Percent: return lir::OpKind::Rem;
    case Kind::Amp: return lir::OpKind::And;
    case Kind::Pipe: return lir::OpKind::Or;
    case Kind::Caret: return lir::OpKind::Xor;
    case Kind::Shl: return lir::OpKind::Shl;
    case Kind::Shr: return lir::OpKind::Shr;
    case Kind::Eq: return lir::OpKind::Eq;
    case Kind::NotEq: return lir::OpKind::Ne;
    case Kind::Lt: return lir::OpKind::Lt;
    case Kind::LtEq: return lir::OpKind::Le;
    case Kind::Gt: return lir::OpKind::Gt;
    case Kind::GtEq: return lir::OpKind::Ge;
    default: return std::nullopt;
  }
}

// Relies on the comparison kinds standing together in lir::OpKind, from Eq to Ge. A kind inserted
// between them would count as a comparison.
bool isComparison(lir::OpKind op) { return op >= lir::OpKind::Eq && op <= lir::OpKind::Ge; }

// Returns the primitive behind an integer type, or null for another type and for an unresolved one
// (0). An integer literal type is not a primitive and gives null, so literalAsInteger has to run
// before this can match it.
const intern::PrimitiveType* intPrim(const intern::Pool& pool, Index t) {
  if (t == 0) return nullptr;
  auto* p = pool.GetIf<intern::PrimitiveType>(t);
  return p != nullptr && intern::IsIntegerPrim(p->Kind) ? p : nullptr;
}

// A number, bool or char type: a scalar that no special binary form takes.
bool plainPrim(const intern::Pool& pool, Index t) {
  if (t == 0) return false;
  auto* p = pool.GetIf<intern::PrimitiveType>(t);
  // This is a range test over PrimKind, so it depends on the order of that enum: the kinds from I8
  // to Char must be the plain ones.
  return p != nullptr && p->Kind >= PrimKind::I8 && p->Kind <= PrimKind::Char;
}

}  // namespace

// Names a syntax node for a skip message; a missing node reads as "nil".
std::string construct(const ast::Node* n) {
  return n == nullptr ? "nil" : std::string(ast::KindName(n->kind()));
}

bool Producer::isTypeEntry(Index value) const { return IsTypeEntry(ctx_.Pool, value); }

// Lowers one expression by its kind. A null result means that it could not be lowered, and callers
// pass the null up without building a node around it.
lir::Node* Producer::expr(ast::Expr* e) {
  if (e == nullptr) {
    skip(construct(e));
    return nullptr;
  }
  switch (e->kind()) {
    case ast::NodeKind::UnaryExpr:
      // A value the solver already computed replaces the whole operator, so a known `-1` becomes
      // one constant and not a Neg of 1.
      if (lir::Node* k = knownConst(e)) return k;
      return unary(ast::Cast<ast::UnaryExpr>(e));
    case ast::NodeKind::CharLit:
    case ast::NodeKind::FloatLit:
    case ast::NodeKind::StringLit:
    case ast::NodeKind::IntLit:
    case ast::NodeKind::BoolLit:
      if (lir::Node* k = knownConst(e)) return k;
      return literalConst(e);
    case ast::NodeKind::KnownExpr: {
      if (lir::Node* k = knownConst(e)) return k;
      // The solver may keep the value on the operand alone: it is the
      // same value, and folding it is what `known` asks for.
      ast::Expr* operand = ast::Cast<ast::KnownExpr>(e)->Operand;
      if (lir::Node* k = operand != nullptr ? knownConst(operand) : nullptr) return k;
      return expr(operand);
    }
    case ast::NodeKind::Ident:
      return ident(ast::Cast<ast::Ident>(e));
    case ast::NodeKind::BinaryExpr:
      return binary(ast::Cast<ast::BinaryExpr>(e));
    case ast::NodeKind::IfStmt:
      return ifExpr(ast::Cast<ast::IfStmt>(e));
    case ast::NodeKind::Block:
      // The 0 means that the context asks for no particular type, so the block's own types decide.
      return blockValueFlow(ast::Cast<ast::Block>(e), 0);
    case ast::NodeKind::ArrayLit:
      return arrayLit(ast::Cast<ast::ArrayLit>(e));
    case ast::NodeKind::SwitchStmt:
      return switchValue(ast::Cast<ast::SwitchStmt>(e));
    case ast::NodeKind::ShapeOfExpr:
      return shapeOfExpr(ast::Cast<ast::ShapeOfExpr>(e));
    case ast::NodeKind::CallExpr:
      return call(ast::Cast<ast::CallExpr>(e), false);
    case ast::NodeKind::FieldExpr:
      return fieldExpr(ast::Cast<ast::FieldExpr>(e));
    case ast::NodeKind::IndexExpr:
      return indexExpr(ast::Cast<ast::IndexExpr>(e));
    case ast::NodeKind::StructLit:
      return structLit(ast::Cast<ast::StructLit>(e));
    case ast::NodeKind::TupleExpr:
      return tupleExpr(ast::Cast<ast::TupleExpr>(e));
    case ast::NodeKind::RangeExpr:
      return rangeExpr(ast::Cast<ast::RangeExpr>(e));
    case ast::NodeKind::TypeOfExpr:
      return typeOfValue(ast::Cast<ast::TypeOfExpr>(e));
    case ast::NodeKind::SizeOfExpr:
      return layoutQuery(e, ast::Cast<ast::SizeOfExpr>(e)->Operand, true);
    case ast::NodeKind::AlignExpr:
      return layoutQuery(e, ast::Cast<ast::AlignExpr>(e)->Operand, false);
    case ast::NodeKind::ArrowExpr:
      return arrowValue(ast::Cast<ast::ArrowExpr>(e));
    case ast::NodeKind::CatchExpr: {
      auto* c = ast::Cast<ast::CatchExpr>(e);
      // The catch is lowered through the substitution prepared for it. The entry of the current
      // instance is preferred, and the shared table is asked when the instance has none.
      ast::Expr* subst = nullptr;
      if (f_.Instance != nullptr && f_.Instance->Overlays.CatchSubst) {
        if (auto it = f_.Instance->Overlays.CatchSubst->find(c); it != f_.Instance->Overlays.CatchSubst->end()) {
          subst = it->second;
        }
      }
      if (subst == nullptr && ctx_.CatchSubst) {
        if (auto it = ctx_.CatchSubst->find(c); it != ctx_.CatchSubst->end()) subst = it->second;
      }
      if (subst == nullptr) {
        skip("catch without desugared substitution");
        return nullptr;
      }
      // The switch stands for the catch: without a type of its own it
      // has the catch's.
      if (auto* sw = ast::As<ast::SwitchStmt>(subst)) return switchValue(sw, nodeType(c));
      return expr(subst);
    }
    default:
      skip(construct(e));
      return nullptr;
  }
}

// Looks for the enum type behind a subject in three places: its solved type, the result type of
// the call it makes, and the type its name denotes. The last lets a subject be the enum's own
// name. It returns 0 when none of them is an enum.
Index Producer::enumTypeOf(ast::Expr* subject) const {
  auto isEnum = [&](Index t) { return t != 0 && ctx_.Pool.GetIf<intern::EnumType>(t) != nullptr; };
  if (Index t = nodeType(subject); isEnum(t)) return t;
  if (auto* c = ast::As<ast::CallExpr>(subject)) {
    auto it = ctx_.CallTargets.find(c);
    if (it != ctx_.CallTargets.end() && it->second != nullptr && isEnum(it->second->Result)) return it->second->Result;
  }
  if (auto* id = ast::As<ast::Ident>(subject)) {
    if (Symbol* sym = ctx_.Symbols.Of.Get(id); sym != nullptr && isEnum(sym->Value)) return sym->Value;
  }
  return 0;
}

// Pairs the enum type with the position of the named variant in its variant list. The first match
// wins, and ident uses the same kind of position as TagIdx when it makes a bare variant.
std::optional<std::pair<Index, size_t>> Producer::variantOf(ast::Expr* subject, std::string_view name) const {
  Index t = enumTypeOf(subject);
  if (t == 0) return std::nullopt;
  const auto& variants = ctx_.Pool.GetIf<intern::EnumType>(t)->Variants;
  for (size_t i = 0; i < variants.size(); i++) {
    if (variants[i].Name == name) return std::make_pair(t, i);
  }
  return std::nullopt;
}

// A null result here just means that no usable constant is known; nothing is recorded as a
// failure, and the caller goes on with ordinary lowering.
lir::Node* Producer::knownConst(ast::Expr* e) {
  auto it = ctx_.KnownValues.find(e);
  if (it == ctx_.KnownValues.end() || it->second == 0) return nullptr;
  // Inside an instance a computed value may depend on the instance's own
  // arguments, which the shared table does not tell apart.
  if (f_.Instance != nullptr && !isLiteral(e)) return nullptr;
  return constNode(e, it->second);
}

// Makes a Const for an integer, float, string or bool value and returns null for other values. The
// expression's solved type comes first. An integer or float can fall back on the type stored with
// its value, but a string or bool has none there and gives null without a solved type.
lir::Node* Producer::constNode(ast::Expr* e, Index value) {
  Index t = nodeType(e);
  const intern::Value& v = ctx_.Pool.Get(value);
  if (auto* i = std::get_if<intern::IntValue>(&v)) {
    if (t == 0) t = i->Type;
  } else if (auto* f = std::get_if<intern::FloatValue>(&v)) {
    if (t == 0) t = f->Type;
  } else if (!std::holds_alternative<intern::StringValue>(v) && !std::holds_alternative<intern::BoolValue>(v)) {
    return nullptr;
  }
  if (t == 0) return nullptr;
  auto* c = make<lir::Const>(t, e);
  c->Value = value;
  return c;
}

// Builds the constant from the literal's own text when the solver kept no value for it. Without a
// solved type a char, bool, integer or float literal gets char, bool, i32 or f64; a string has no
// such default and fails.
lir::Node* Producer::literalConst(ast::Expr* e) {
  Index t = nodeType(e);
  Index value = 0;
  if (auto* ch = ast::As<ast::CharLit>(e)) {
    if (t == 0) t = prim(PrimKind::Char);
    // A char is kept as an integer value in decimal text, so 'A' is interned as 65 with the char
    // type.
    value = ctx_.Pool.Intern(intern::IntValue{t, std::to_string(ch->Value)});
  } else if (auto* s = ast::As<ast::StringLit>(e)) {
    if (t == 0) {
      skip("string literal without solved type");
      return nullptr;
    }
    value = ctx_.Pool.Intern(intern::StringValue{s->Value});
  } else if (auto* b = ast::As<ast::BoolLit>(e)) {
    if (t == 0) t = prim(PrimKind::Bool);
    value = ctx_.Pool.Intern(intern::BoolValue{b->Value});
  } else if (auto* i = ast::As<ast::IntLit>(e)) {
    if (t == 0) t = prim(PrimKind::I32);
    value = ctx_.Pool.Intern(intern::IntValue{t, i->Value});
  } else if (auto* f = ast::As<ast::FloatLit>(e)) {
    if (t == 0) t = prim(PrimKind::F64);
    value = ctx_.Pool.Intern(intern::FloatValue{t, f->Value});
  } else {
    skip("literal without known value");
    return nullptr;
  }
  auto* c = make<lir::Const>(t, e);
  c->Value = value;
  return c;
}

// A type used as a value is a `type`, carried as its pool index, whatever
// the name was stamped with: a name stamped `f32` is still no float.
lir::Node* Producer::typeValueConst(ast::Expr* e, Index value) {
  auto* c = make<lir::Const>(prim(PrimKind::Type), e);
  c->Value = value;
  return c;
}

// Finds the `con` or `mut` declaration behind a global or imported name. Locals and other kinds of
// declaration give null, as does an import that does not resolve to such a declaration.
ast::ValueDecl* Producer::topLevelValueDecl(ast::Ident* id) {
  Symbol* sym = ctx_.Symbols.Of.Get(id);
  if (sym == nullptr) return nullptr;
  ast::ValueDecl* decl = nullptr;
  if (sym->Kind == SymbolKind::SymGlobal) {
    decl = ast::As<ast::ValueDecl>(sym->Decl);
  } else if (sym->Kind == SymbolKind::SymImport) {
    if (auto* imp = ast::As<ast::ImportDecl>(sym->Decl)) decl = ResolveImportedValueDecl(ctx_, imp, sym->Name, 0);
  }
  if (decl == nullptr || (decl->Kind != ast::DeclKind::DeclCon && decl->Kind != ast::DeclKind::DeclMut)) {
    return nullptr;
  }
  return decl;
}

// A written annotation takes precedence over the type of the initial value. The result is 0 if
// neither is known, and also for a null declaration.
Index Producer::declValueType(ast::ValueDecl* decl) {
  if (decl == nullptr) return 0;
  if (Index t = annotationType(decl->Type); t != 0) return t;
  return decl->Value != nullptr ? nodeType(decl->Value) : 0;
}

// The declaration may be null when declValueType is called, which answers 0 for it, so one check
// after both calls covers the two cases.
std::optional<std::pair<ast::ValueDecl*, Index>> Producer::globalSlotDecl(ast::Ident* id) {
  ast::ValueDecl* decl = topLevelValueDecl(id);
  Index t = declValueType(decl);
  if (decl == nullptr || t == 0) return std::nullopt;
  if (!hasGlobalSlot(decl, t)) return std::nullopt;
  return std::make_pair(decl, t);
}

// Resolves a name by trying its possible meanings in a fixed order, and the first that applies
// wins. Local meanings (captures, slots, known bindings) come before global ones, so an inner name
// hides an outer one. Run-time storage comes before folded constants, and types are tried close to
// the end.
lir::Node* Producer::ident(ast::Ident* id) {
  // A bare variant name has no meaning apart from its enum, so it is looked up in the solved enum
  // type alone and fails when that type or the variant is absent.
  if (ctx_.BareVariant.contains(id)) {
    Index t = nodeType(id);
    if (auto* en = t != 0 ? ctx_.Pool.GetIf<intern::EnumType>(t) : nullptr) {
      for (size_t i = 0; i < en->Variants.size(); i++) {
        if (en->Variants[i].Name == id->Name) {
          auto* v = make<lir::MakeVariant>(t, id);
          v->TagIdx = static_cast<int64_t>(i);
          return v;
        }
      }
    }
    skip("bare variant without resolved enum");
    return nullptr;
  }
  Symbol* sym = ctx_.Symbols.Of.Get(id);
  if (sym != nullptr) {
    // A single error is its own one variant, declared here or imported.
    ast::ValueDecl* decl = ast::As<ast::ValueDecl>(sym->Decl);
    if (auto* imp = ast::As<ast::ImportDecl>(sym->Decl); imp != nullptr && sym->Kind == SymbolKind::SymImport) {
      decl = ResolveImportedValueDecl(ctx_, imp, sym->Name, 0);
    }
    if (decl != nullptr) {
      if (auto* err = ast::As<ast::ErrorExpr>(decl->Value); err != nullptr && err->Single) {
        auto* v = make<lir::MakeVariant>(nodeType(id), id);
        v->TagIdx = 0;
        return v;
      }
    }
    if (sym->Kind == SymbolKind::SymRecover) return recoverBindingRead(id);
    if (sym->NarrowAfter != nullptr && sym->NarrowSubject != nullptr) {
      if (const SlotID* slot = scope_.find(id->Name)) {
        Index s = nodeType(sym->NarrowSubject);
        Index t = nodeType(id);
        auto* u = s != 0 ? ctx_.Pool.GetIf<intern::UnionType>(s) : nullptr;
        // A name a union switch narrowed is bound to the member value
        // itself; only a slot holding the union is read through its payload.
        if (u != nullptr && !intern::SingletonUnion(ctx_.Pool, *u) && t != 0 && t != s &&
            fn_->Slots[*slot].Type == s) {
          auto* get = make<lir::Get>(fn_->Slots[*slot].Type, id);
          get->Slot = *slot;
          auto* payload = make<lir::UnionPayload>(t, id);
          payload->Subject = get;
          return payload;
        }
      }
    }
  }
  // In a function with captures, a captured name is a field of the environment value held in
  // envSlot_. This comes ahead of the slot lookup below.
  if (captures_) {
    if (auto it = captures_->find(id->Name); it != captures_->end()) {
      auto* env = make<lir::Get>(fn_->Slots[envSlot_].Type, id);
      env->Slot = envSlot_;
      auto* field = make<lir::FieldGet>(it->second.ty, id);
      field->Subject = env;
      field->Field = it->second.field;
      return field;
    }
  }
  // The Get takes the type solved for this use of the name when there is one, and otherwise the
  // type of the slot.
  if (const SlotID* slot = scope_.find(id->Name)) {
    Index t = nodeType(id);
    auto* get = make<lir::Get>(t != 0 ? t : fn_->Slots[*slot].Type, id);
    get->Slot = *slot;
    return get;
  }
  // A known binding has no slot to read, so when it cannot be turned into a constant the lowering
  // stops here and does not go on to a global of the same name.
  if (auto it = known_.find(id->Name); it != known_.end()) {
    if (lir::Node* c = constNode(id, it->second)) return c;
    skip("known binding without scalar value");
    return nullptr;
  }
  if (f_.Instance != nullptr) {
    if (auto it = f_.Instance->KnownIdents.find(id->NodeID()); it != f_.Instance->KnownIdents.end()) {
      if (lir::Node* c = constNode(id, it->second)) return c;
      if (isTypeEntry(it->second)) return typeValueConst(id, it->second);
    }
  }
  // A global with a slot is read from that slot at run time. This stands before knownConst and
  // before the inlining of the initial value, which would both bypass the slot.
  if (auto global = globalSlotDecl(id)) {
    Index t = nodeType(id);
    auto* get = make<lir::GlobalGet>(t != 0 ? t : global->second, id);
    get->Name = mod_.GlobalName(global->first);
    return get;
  }
  if (sym != nullptr) {
    if (auto* decl = ast::As<ast::ValueDecl>(sym->Decl)) {
      // A nested function used as a value is its closure, made here.
      if (auto* arrow = ast::As<ast::ArrowExpr>(decl->Value); arrow != nullptr && closureInfoOf(arrow) != nullptr) {
        return arrowValue(arrow);
      }
      // A function declaration used as a value, with no closure of its own, becomes a MakeClosure
      // over its adapter. No captured values are attached to it.
      if (ctx_.FnValueDecls.contains(decl) && ast::Is<ast::ArrowExpr>(decl->Value) &&
          ctx_.Closure(ast::As<ast::ArrowExpr>(decl->Value)) == nullptr) {
        auto* c = make<lir::MakeClosure>(nodeType(id), id);
        c->Code = module::AdapterEmitName(decl);
        return c;
      }
    }
  }
  if (lir::Node* k = knownConst(id)) return k;
  // A `con` or `mut` that was given no slot above has no storage to read, so its initial value is
  // lowered anew at each use.
  if (ast::ValueDecl* decl = topLevelValueDecl(id); decl != nullptr && decl->Value != nullptr) {
    return expr(decl->Value);
  }
  if (auto it = ctx_.KnownValues.find(id); it != ctx_.KnownValues.end() && it->second != 0 &&
                                            isTypeEntry(it->second)) {
    return typeValueConst(id, it->second);
  }
  if (sym != nullptr && sym->Value != 0 && isTypeEntry(sym->Value)) return typeValueConst(id, sym->Value);
  if (lir::Node* v = patternVariantValue(id, sym)) return v;
  skip("ident denotation " + id->Name);
  return nullptr;
}

// Builds an If and not a BinOp, so that the right side runs only when the left side has not
// settled the answer. `a && b` becomes if a then b else false, and `a || b` becomes if a then true
// else b.
lir::Node* Producer::shortCircuit(ast::BinaryExpr* e) {
  lir::Node* l = expr(e->LHS);
  if (l == nullptr) return nullptr;
  lir::Node* r = expr(e->RHS);
  if (r == nullptr) return nullptr;
  auto* out = make<lir::If>(prim(PrimKind::Bool), e);
  out->Cond = l;
  if (e->Op == token::Kind::AmpAmp) {
    out->Then = r;
    out->Else = boolConst(e, false);
  } else {
    out->Then = boolConst(e, true);
    out->Else = r;
  }
  return out;
}

// Retypes a lowered operand of an integer-literal type in place and updates t to match, so that
// the node and the caller's type stay in step. For a union of the literals 1 and 2 with literal
// type i32, both become i32. Other types are left as they are.
void Producer::literalAsInteger(lir::Node* n, Index& t) {
  const intern::Pool& pool = ctx_.Pool;
  const intern::IntValue* literal = pool.GetIf<intern::IntValue>(t);
  bool inUnion = false;
  if (const auto* u = literal == nullptr ? pool.GetIf<intern::UnionType>(t) : nullptr;
      u != nullptr && intern::SingletonUnion(pool, *u)) {
    auto members = pool.SeqGet(u->Members);
    // The first member speaks for the union; if it is not an integer literal the operand stays
    // unchanged.
    literal = members.empty() ? nullptr : pool.GetIf<intern::IntValue>(members[0]);
    inUnion = true;
  }
  if (literal == nullptr) return;
  // A literal whose own type is not an integer primitive is taken as i32.
  Index to = intPrim(pool, literal->Type) != nullptr ? literal->Type : prim(PrimKind::I32);
  // A union of literals is held in 32 bits; a wider literal type keeps it.
  PrimKind kind = intPrim(pool, to)->Kind;
  if (inUnion && (kind == PrimKind::I64 || kind == PrimKind::U64)) return;
  t = to;
  n->Meta.Ty = to;
}

// Lowers a binary operator in stages: short-circuit operators, a call substituted for the
// operator, the special forms, then a single BinOp on two scalars. Each stage returns as soon as
// it applies, so the last one sees just what the others declined.
lir::Node* Producer::binary(ast::BinaryExpr* e) {
  if (e->Op == token::Kind::AmpAmp || e->Op == token::Kind::PipePipe) return shortCircuit(e);
  ast::Expr* subst = nullptr;
  if (f_.Instance != nullptr && f_.Instance->Overlays.BinaryCallSubst) {
    if (auto it = f_.Instance->Overlays.BinaryCallSubst->find(e);
        it != f_.Instance->Overlays.BinaryCallSubst->end()) {
      subst = it->second;
    }
  }
  // The instance's own substitution wins over the shared one. A substituted expression replaces
  // the operator entirely, and the operands are not lowered separately here.
  if (subst == nullptr && ctx_.BinaryCallSubst) {
    if (auto it = ctx_.BinaryCallSubst->find(e); it != ctx_.BinaryCallSubst->end()) subst = it->second;
  }
  if (subst != nullptr) return expr(subst);
  Index lt = nodeType(e->LHS);
  Index rt = nodeType(e->RHS);
  // Two operands of plain number, bool or char types are scalars, are no
  // literal types to widen, and take no special form but a comparison of
  // types (a type name reads as the type it names): most binary expressions
  // take this path and skip the other checks.
  bool plain = plainPrim(ctx_.Pool, lt) && plainPrim(ctx_.Pool, rt);
  if (plain) {
    if (std::optional<lir::Node*> out = typeValueEq(e)) return *out;
  } else {
    for (auto form : {&Producer::pointerArith, &Producer::typeValueEq, &Producer::stringSingletonEq,
                      &Producer::byteViewEq, &Producer::enumDeepEq}) {
      if (std::optional<lir::Node*> out = (this->*form)(e)) return *out;
    }
  }
  auto op = binOpKind(e->Op);
  if (!op) {
    skip("binary operator " + std::string(token::String(e->Op)));
    return nullptr;
  }
  lir::Node* l = expr(e->LHS);
  if (l == nullptr) return nullptr;
  lir::Node* r = expr(e->RHS);
  if (r == nullptr) return nullptr;
  if (!plain) {
    // A side without a solved type takes the type its lowered node got, since scalarOperand
    // refuses 0.
    if (lt == 0) lt = l->Type();
    if (rt == 0) rt = r->Type();
    if (!scalarOperand(ctx_, lt) || !scalarOperand(ctx_, rt)) {
      skip("non-scalar binary operand");
      return nullptr;
    }
    // A value of an integer-literal type (a union of literals, or one
    // literal after narrowing) is an integer of the literals' type.
    literalAsInteger(l, lt);
    literalAsInteger(r, rt);
  }
  // Two integer operands of different types (a literal left untyped, an
  // i32 shift count of an i64 value) meet at one type: the code generators
  // compute each operator in the type of its operands, and a mixed pair
  // would not make a valid module.
  if (lt != rt && intPrim(ctx_.Pool, lt) != nullptr && intPrim(ctx_.Pool, rt) != nullptr) {
    // The left side gives way only if it is a constant, the right side is not, and the operator is
    // no shift. So `1 + x` with an i64 x casts the 1 to i64, while `x << n` with an i64 x and an
    // i32 n casts the count. A shift keeps the type of its left side.
    bool castLeft = l->Kind == lir::NodeKind::Const && r->Kind != lir::NodeKind::Const &&
                    *op != lir::OpKind::Shl && *op != lir::OpKind::Shr;
    // A reference to l or r itself, so that assigning the cast below puts it in place of that
    // operand.
    lir::Node*& narrow = castLeft ? l : r;
    Index to = castLeft ? rt : lt;
    auto* cast = make<lir::Cast>(to, castLeft ? static_cast<ast::Node*>(e->LHS) : e->RHS);
    cast->Operand = narrow;
    narrow = cast;
    // Keeps lt equal to the type now shared by both operands, because it is the fallback for the
    // result type.
    if (castLeft) lt = rt;
  }
  Index t = nodeType(e);
  // Without a solved type a comparison yields bool, and another operator yields the common operand
  // type.
  if (t == 0) t = isComparison(*op) ? prim(PrimKind::Bool) : lt;
  auto* out = make<lir::BinOp>(t, e);
  out->Op = *op;
  out->L = l;
  out->R = r;
  return out;
}

// Lowers `-` and `!` to a UnOp. Dereference and address-of branch off before the operand is
// lowered, since they have lowerings of their own.
lir::Node* Producer::unary(ast::UnaryExpr* e) {
  lir::OpKind op;
  if (e->Op == token::Kind::Minus) {
    op = lir::OpKind::Neg;
  } else if (e->Op == token::Kind::Bang) {
    op = lir::OpKind::Not;
  } else if (e->Op == token::Kind::Star) {
    return unaryStar(e);
  } else if (e->Op == token::Kind::Amp) {
    return addressOf(e);
  } else {
    skip("unary operator " + std::string(token::String(e->Op)));
    return nullptr;
  }
  lir::Node* v = expr(e->Operand);
  if (v == nullptr) return nullptr;
  Index ot = nodeType(e->Operand);
  if (ot == 0) ot = v->Type();
  if (!scalarOperand(ctx_, ot) && !intern::IsUnit(ctx_.Pool, ot)) {
    skip("non-scalar unary operand");
    return nullptr;
  }
  Index t = nodeType(e);
  auto* out = make<lir::UnOp>(t != 0 ? t : v->Type(), e);
  out->Op = op;
  out->Operand = v;
  return out;
}

// The solved type of the call comes first, then the return type of the instance it calls. A call
// that gives no value, or whose type stays unknown, is typed as unit, so callers need not handle
// 0.
Index Producer::callType(ast::CallExpr* c) {
  Index t = nodeType(c);
  if (t == 0) {
    if (MonomorphInstance* target = callTarget(c)) t = target->Return;
  }
  return t == 0 || intern::IsNoValue(ctx_.Pool, t) ? unit_ : t;
}

// Follows an import to the declaration it stands for. Unlike topLevelValueDecl it does not ask
// what kind of symbol or declaration it found, so the result need not be a top-level `con` or
// `mut`.
ast::ValueDecl* Producer::resolveCalleeValueDecl(ast::Ident* id) {
  Symbol* sym = ctx_.Symbols.Of.Get(id);
  if (sym == nullptr) return nullptr;
  if (auto* decl = ast::As<ast::ValueDecl>(sym->Decl)) return decl;
  if (auto* imp = ast::As<ast::ImportDecl>(sym->Decl)) return ResolveImportedValueDecl(ctx_, imp, sym->Name, 0);
  return nullptr;
}

// An `if` used as an expression need not give a value. One whose type is no value is lowered as a
// statement, and the other kind goes to ifExprFlow.
lir::Node* Producer::ifExpr(ast::IfStmt* s) {
  Index t = nodeType(s);
  if (t == 0) {
    skip("if-expression without solved type");
    return nullptr;
  }
  if (intern::IsNoValue(ctx_.Pool, t)) {
    Lowered l = ifStmt(s);
    if (!l.ok) return nullptr;
    // The statement form may succeed without a node. An empty unit block stands in for it, because
    // a null return would be read as a failure.
    return l.node != nullptr ? l.node : block(unit_, s, 0, {});
  }
  return ifExprFlow(s, 0);
}

// Lowers a valued `if` whose result should have type want, or its own solved type when want is 0
// or no value. The same want is handed to the branches and to each `else if`, so the whole chain
// agrees on one type.
lir::Node* Producer::ifExprFlow(ast::IfStmt* s, Index want) {
  Index t = nodeType(s);
  if (t == 0) {
    skip("if-expression without solved type");
    return nullptr;
  }
  if (want != 0 && !intern::IsNoValue(ctx_.Pool, want)) t = want;
  if (s->Pattern != nullptr) return ifBindingExpr(s, want);
  // A branch that leaves (`return`, `panic`, `break`, `continue`) has no
  // value to give: the other branches store theirs into a result slot and
  // that branch runs as statements.
  if (someBranchLeaves(s)) return yieldIntoSlot(s, t, [&] { return ifExprYield(s); });
  auto elseBranch = [&]() -> lir::Node* {
    if (auto* elseIf = ast::As<ast::IfStmt>(s->Else)) return ifExprFlow(elseIf, want);
    if (auto* elseBlock = ast::As<ast::Block>(s->Else)) return blockValueFlow(elseBlock, want);
    skip("if-expression without else");
    return nullptr;
  };
  // With a condition decided at compile time just the taken branch is lowered, and no If is built.
  // The other branch may then contain code that could not be lowered.
  if (auto known = knownCond(s)) {
    return *known ? blockValueFlow(s->Then, want) : elseBranch();
  }
  lir::Node* c = expr(s->Cond);
  if (c == nullptr) {
    skip("if with unhandled condition");
    return nullptr;
  }
  lir::Node* then = blockValueFlow(s->Then, want);
  if (then == nullptr) return nullptr;
  lir::Node* otherwise = elseBranch();
  if (otherwise == nullptr) return nullptr;
  auto* out = make<lir::If>(t, s);
  out->Cond = c;
  out->Then = then;
  out->Else = otherwise;
  return out;
}

// An unresolved type counts as no value, just as a type without values does.
bool Producer::exprYieldsValue(ast::Expr* e) {
  Index t = nodeType(e);
  return t != 0 && !intern::IsNoValue(ctx_.Pool, t);
}

namespace {

// The tail of a value block as an expression, or null when the last
// statement cannot yield the block's value.
ast::Expr* tailOf(ast::Block* b) {
  // The block must not be empty, as back() needs a last statement; each caller checks this first.
  ast::Stmt* last = b->Stmts.back();
  if (auto* es = ast::As<ast::ExprStmt>(last)) return es->Expr;
  if (auto* sw = ast::As<ast::SwitchStmt>(last)) return sw;
  if (auto* is = ast::As<ast::IfStmt>(last)) return is;
  if (auto* bl = ast::As<ast::Block>(last)) return bl;
  return nullptr;
}

// Whether a valued break leaves the block: one stands in it outside nested
// value blocks and functions. The solver's plan holds the same answer once
// it records it; until then the block is looked at here.
class ValuedBreakScan : public visitor::Visitor {
 public:
  // The root is remembered because it is usually a value block itself, and Pre would otherwise
  // refuse to enter it.
  explicit ValuedBreakScan(const ast::Block* root) : root_(root) {}
  bool Pre(ast::Node* n) override {
    if (found) return false;
    // A valued break inside a nested value block belongs to that block, so the scan does not
    // descend into it.
    if (auto* b = ast::As<ast::Block>(n); b != nullptr && b != root_ && b->ValueBlock) return false;
    if (ast::Is<ast::ArrowExpr>(n)) return false;
    if (auto* br = ast::As<ast::BreakStmt>(n); br != nullptr && br->Value != nullptr) found = true;
    return !found;
  }
  void Post(ast::Node*) override {}
  bool found = false;

 private:
  const ast::Block* root_;
};

bool hasValuedBreak(const Context& ctx, ast::Block* b) {
  // The solver's record is trusted when it says yes. Its silence proves nothing, so the block is
  // then scanned.
  if (ctx.BlockHasValuedBreak.contains(b)) return true;
  ValuedBreakScan scan(b);
  visitor::Walk(scan, b, solver::WalkOrderOf(ctx, b));
  return scan.found;
}

}  // namespace

// Asks the terminator whether control leaves through st, and gives it the conditions known in this
// instance, so that an `if` with a decided condition is judged by the branch that is taken.
bool Producer::leaves(const ast::Stmt* st) const {
  terminate::Terminator term;
  term.Ctx = &ctx_;
  term.KnownCond = [this](const ast::IfStmt* s) {
    auto known = knownCond(s);
    return terminate::CondFact{known.value_or(false), known.has_value()};
  };
  return term.Leaves(st);
}

// Tells a block that must run as statements from one that yields a value. A valued break or a tail
// with a value makes the answer false even if the block also leaves elsewhere. A null or empty
// block does not count as leaving.
bool Producer::leavesWithoutValue(ast::Block* b) {
  if (b == nullptr || b->Stmts.empty()) return false;
  if (b->ValueBlock && hasValuedBreak(ctx_, b)) return false;
  ast::Expr* tail = tailOf(b);
  if (tail != nullptr && exprYieldsValue(tail)) return false;
  return leaves(b);
}

// Looks through the whole `else if` chain, because one leaving branch is enough to require the
// result slot. With a decided condition just the taken side counts, which matches what ifExprFlow
// lowers.
bool Producer::someBranchLeaves(ast::IfStmt* s) {
  auto elseLeaves = [&] {
    if (auto* elseIf = ast::As<ast::IfStmt>(s->Else)) return someBranchLeaves(elseIf);
    return leavesWithoutValue(ast::As<ast::Block>(s->Else));
  };
  if (auto known = knownCond(s)) return *known ? leavesWithoutValue(s->Then) : elseLeaves();
  return leavesWithoutValue(s->Then) || elseLeaves();
}

// Lowers a block to the value of its last statement, with the statements before it run first.
// Blocks with a valued break go to valuedBreakBlock, since their value can come from more than the
// tail.
lir::Node* Producer::blockValueFlow(ast::Block* b, Index want) {
  if (b->ValueBlock && hasValuedBreak(ctx_, b)) return valuedBreakBlock(b, want);
  if (b->Stmts.empty()) {
    skip("empty value block");
    return nullptr;
  }
  // A block that always leaves gives no value: its statements run.
  if (leavesWithoutValue(b)) return stmtBlock(b);
  ast::Expr* tail = tailOf(b);
  if (tail == nullptr) {
    skip("value block without tail expression");
    return nullptr;
  }
  size_t saved = scope_.mark();
  std::vector<ast::Stmt*> before(b->Stmts.begin(), b->Stmts.end() - 1);
  std::vector<lir::Node*> nodes = stmts(before);
  lir::Node* v = flowExpr(tail, want);
  // The names declared in the block go out of scope here, before the null check, so that a failed
  // tail does not leave them behind.
  scope_.restore(saved);
  if (v == nullptr) return nullptr;
  // Without preceding statements the value stands alone and needs no block around it.
  if (nodes.empty()) return v;
  nodes.push_back(v);
  return block(v->Type(), b, 0, std::move(nodes));
}

// Gives a block several ways to deliver its value through one result slot r. The output declares
// r, runs the statements in an inner block labelled x, and reads r behind it, so a branch to x
// arrives at the read.
lir::Node* Producer::valuedBreakBlock(ast::Block* b, Index want) {
  Index a = want != 0 && !intern::IsNoValue(ctx_.Pool, want) ? want : nodeType(b);
  if (a == 0) {
    skip("valued-break block without solved type");
    return nullptr;
  }
  SlotID r = addSlot("", a);
  LabelID x = newLabel();
  size_t saved = scope_.mark();
  // While this entry is on the stack, a break lowered inside the block can find the exit label,
  // the result slot and its type. Each way out below has to pop it again.
  loops_.push_back(LoopScope{b->Label, x, 0, r, a, true});
  std::vector<lir::Node*> nodes;
  ast::Expr* tail = b->Stmts.empty() ? nullptr : tailOf(b);
  // A tail with a value is split off and stored into the slot, as if it were a final valued break.
  // Without one the statements are lowered whole, and the value comes from the breaks.
  if (tail != nullptr && exprYieldsValue(tail)) {
    std::vector<ast::Stmt*> before(b->Stmts.begin(), b->Stmts.end() - 1);
    nodes = stmts(before);
    lir::Node* v = flowExpr(tail, a);
    if (v == nullptr) {
      // The failure path undoes both the stack entry and the scope, so that the code lowered next
      // does not see this block's label or names.
      loops_.pop_back();
      scope_.restore(saved);
      return nullptr;
    }
    auto* set = make<lir::Set>(unit_, b);
    set->Slot = r;
    set->Value = v;
    nodes.push_back(set);
  } else {
    nodes = stmts(b->Stmts);
  }
  loops_.pop_back();
  scope_.restore(saved);
  auto* let = make<lir::Let>(unit_, b);
  let->Slot = r;
  auto* get = make<lir::Get>(a, b);
  get->Slot = r;
  return block(a, b, 0, {let, block(unit_, b, x, std::move(nodes)), get});
}

lir::Node* Producer::arrayLit(ast::ArrayLit* e) {
  Index t = nodeType(e);
  if (t == 0) {
    skip("array literal without solved type");
    return nullptr;
  }
  Index elem = 0;
  // The element type stays 0 when the solved type is not an array type, and arrayElement is then
  // given no element type to aim for.
  if (auto* a = ctx_.Pool.GetIf<intern::ArrayType>(t)) elem = a->Elem;
  auto* out = make<lir::MakeArray>(t, e);
  for (ast::Expr* el : e->Elems) {
    lir::Node* v = arrayElement(el, elem);
    // One element that fails makes the whole literal fail, as a shorter array would shift the
    // elements after it.
    if (v == nullptr) {
      skip("array literal with unhandled element");
      return nullptr;
    }
    out->Elems.push_back(v);
  }
  return out;
}

}  // namespace ryn::transform::lower
