#include "transform/solver/checks.h"

#include <algorithm>
#include <array>

#include "token/token.h"
#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"
#include "transform/solver/flow.h"

namespace ryn::transform::solver {

namespace {

using intern::PrimKind;

const intern::PrimitiveType* primOf(const intern::Pool& pool, Index t) {
  return t == 0 ? nullptr : pool.GetIf<intern::PrimitiveType>(t);
}

// The largest literal an integer type holds; `iw` and `uw` are as wide as
// the target's word. None for any other type.
std::optional<uint64_t> literalLimit(PrimKind k, uint32_t wordSize) {
  if (!intern::IsIntKind(k)) return std::nullopt;
  uint32_t bits = intern::PrimBytes(k, wordSize) * 8;
  if (intern::IsSignedInt(k)) return (uint64_t{1} << (bits - 1)) - 1;
  return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
}

// Whether a `c_fn` boundary would pass the type as a non-C aggregate.
bool byValueAggregate(const intern::Pool& pool, Index t) {
  const intern::Value& v = pool.Get(t);
  if (const auto* e = std::get_if<intern::EnumType>(&v)) return intern::EnumHasPayload(*e);
  return std::holds_alternative<intern::COpaqueType>(v) || std::holds_alternative<intern::FnType>(v) ||
         std::holds_alternative<intern::TupleType>(v) || std::holds_alternative<intern::ClosureType>(v) ||
         std::holds_alternative<intern::ArrayPointerType>(v) || std::holds_alternative<intern::ArrayType>(v) ||
         std::holds_alternative<intern::InterfaceType>(v);
}

// A literal's value when it is an integer literal, optionally negated.
std::optional<int64_t> signedLiteral(const ast::Expr* e) {
  bool negated = false;
  if (const auto* u = ast::As<ast::UnaryExpr>(e); u != nullptr && u->Op == token::Kind::Minus) {
    negated = true;
    e = u->Operand;
  }
  const auto* lit = ast::As<ast::IntLit>(e);
  if (lit == nullptr) return std::nullopt;
  support::Result<uint64_t> bits = token::ParseIntLitBits(lit->Value, true);
  if (!bits.ok() || *bits > (negated ? (1ull << 63) : (1ull << 63) - 1)) return std::nullopt;
  return negated ? static_cast<int64_t>(0 - *bits) : static_cast<int64_t>(*bits);
}

bool fitsInteger(PrimKind k, int64_t n, uint32_t wordSize) {
  int bits = intern::IntKindBits(k, wordSize);
  if (bits <= 0 || bits > 64) return false;
  if (intern::UnsignedIntKind(k)) return n >= 0 && (bits == 64 || static_cast<uint64_t>(n) < (1ull << bits));
  if (bits == 64) return true;
  int64_t lim = int64_t{1} << (bits - 1);
  return n >= -lim && n < lim;
}

}  // namespace

const ParentLink* PostSolveChecks::parentOf(const ast::Node* n) { return n == placed_ ? place_ : a_.parentOf(n); }

std::optional<uint32_t> PostSolveChecks::typeOf(const ast::Expr* e) {
  if (e == nullptr) return std::nullopt;
  if (e == knownExpr_) return knownType_;
  auto t = a_.TypeOf(e);
  if (!t || *t == 0) return std::nullopt;
  KnowType(e, *t);
  return *t;
}

PostSolveChecks::PostSolveChecks(Analyzer& a) : a_(a), pool_(a.ctx().Pool) {}

bool PostSolveChecks::scanPoolForOpaque() {
  const intern::Pool& pool = pool_;
  // The pool only grows: the entries already searched are not searched again.
  for (uint32_t n = pool.Len(); !poolHasOpaque_ && opaqueScanned_ < n;) {
    ++opaqueScanned_;
    poolHasOpaque_ = intern::KindOf(pool.Get(opaqueScanned_)) == intern::ValueKind::COpaqueType;
  }
  return poolHasOpaque_;
}

bool PostSolveChecks::containsOpaque(uint32_t t) {
  if (t == 0 || !poolHasOpaque()) return false;
  if (t != opaqueAsked_) {
    opaqueAsked_ = t;
    opaqueAnswer_ = a_.containsOpaque(t);
  }
  return opaqueAnswer_;
}

std::string PostSolveChecks::displayType(uint32_t t) {
  std::string name = TypeSourceName(a_.ctx().Pool, t);
  return name.empty() ? intern::Format(a_.ctx().Pool, t) : name;
}

bool PostSolveChecks::overloaded(std::string_view name) {
  if (!freeFnCount_) {
    // Only the names declared more than once are kept: none in most
    // programs, where no call's name is then hashed.
    absl::flat_hash_map<absl::string_view, int> count;
    // Room for every declaration at once: the map is not grown step by step.
    std::vector<ast::File*> files = a_.programFiles();
    size_t decls = 0;
    for (ast::File* file : files) decls += file->Decls.size();
    count.reserve(decls);
    for (ast::File* file : files) {
      for (ast::Decl* d : file->Decls) {
        auto* decl = ast::As<ast::ValueDecl>(d);
        auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
        if (arrow != nullptr && arrow->Receiver == nullptr) count[absl::string_view(decl->Name)]++;
      }
    }
    freeFnCount_.emplace();
    for (const auto& [declared, n] : count) {
      if (n > 1) freeFnCount_->emplace(declared, n);
    }
  }
  if (freeFnCount_->empty()) return false;
  return freeFnCount_->contains(absl::string_view(name.data(), name.size()));
}

ast::ArrowExpr* PostSolveChecks::freeCallee(ast::CallExpr* c, ast::ValueDecl** declOut) {
  auto* id = ast::As<ast::Ident>(c->Callee);
  if (id == nullptr || overloaded(id->Name)) return nullptr;
  Symbol* sym = a_.ctx().Symbols.Of.Get(id);
  ast::ValueDecl* decl = sym == nullptr ? nullptr : a_.declForSym(sym);
  auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Receiver != nullptr) return nullptr;
  if (declOut != nullptr) *declOut = decl;
  return arrow;
}

namespace {

// Whether the expression at the place is the operand of `&`.
bool addressTaken(const ParentLink* place) {
  const auto* u = ast::As<ast::UnaryExpr>(place->parent);
  return u != nullptr && u->Op == token::Kind::Amp;
}

// The places whose values the flow check compares with what they expect.
bool flowChecked(Role r) {
  switch (r) {
    case Role::DeclValue: case Role::StructLitField: case Role::Return: case Role::AssignValue:
    case Role::CallArg: case Role::UnaryOperand: case Role::BinaryOperand: case Role::FieldDefault:
    case Role::ArrayElem: case Role::CatchDefault:
      return true;
    default:
      return false;
  }
}

}  // namespace

void PostSolveChecks::Pre(ast::Node* n, ast::Expr* x) {
  // One dispatch on the node's kind for the checks of declarations and
  // statements, and one for those of expressions.
  switch (n->kind()) {
    case ast::NodeKind::ValueDecl:
      // The walk goes through one top-level function at a time.
      if (auto* d = ast::Cast<ast::ValueDecl>(n); ast::Is<ast::ArrowExpr>(d->Value) &&
                                                  a_.topDeclOfArrow(ast::Cast<ast::ArrowExpr>(d->Value)) == d) {
        topDecl_ = d;
      }
      checkWrittenType(ast::Cast<ast::ValueDecl>(n)->Type);
      // What a type alias names (`type Num = i32 | bool`) is a written type
      // too; a function's body is none.
      if (auto* d = ast::Cast<ast::ValueDecl>(n); d->Kind == ast::DeclKind::DeclType) checkWrittenType(d->Value);
      if (auto* d = ast::Cast<ast::ValueDecl>(n); d->Type != nullptr && poolHasOpaque()) {
        auto t = a_.ResolvedType(d->Type);
        if (t && *t != 0 && containsOpaque(*t)) {
          a_.ctx().Diag(COpaqueByValue{d->Type->NodeSpan(), intern::Format(a_.ctx().Pool, *t)});
        }
      }
      break;
    case ast::NodeKind::CFnDecl: {
      auto* f = ast::Cast<ast::CFnDecl>(n);
      for (const ast::Param* p : f->Params) cfnParams_.insert(p->NodeID());
      checkCFnDeclSignature(f);
      checkWrittenType(f->Return);
      break;
    }
    case ast::NodeKind::CStructDecl: {
      auto* s = ast::Cast<ast::CStructDecl>(n);
      checkCFieldDefaults("c_struct", s->Name, s->Fields);
      break;
    }
    case ast::NodeKind::CUnionDecl: {
      auto* u = ast::Cast<ast::CUnionDecl>(n);
      checkCFieldDefaults("c_union", u->Name, u->Fields);
      break;
    }
    case ast::NodeKind::Param:
      checkOpaqueParam(ast::Cast<ast::Param>(n));
      checkWrittenType(ast::Cast<ast::Param>(n)->Type);
      break;
    case ast::NodeKind::Field:
      checkWrittenType(ast::Cast<ast::Field>(n)->Type);
      break;
    case ast::NodeKind::Variant:
      for (ast::Type* t : ast::Cast<ast::Variant>(n)->Payload) checkWrittenType(t);
      break;
    case ast::NodeKind::InterfaceMethod:
      checkWrittenType(ast::Cast<ast::InterfaceMethod>(n)->Return);
      break;
    case ast::NodeKind::ArrayLit:
      checkWrittenType(ast::Cast<ast::ArrayLit>(n)->ElemType);
      break;
    case ast::NodeKind::StructLit:
      checkWrittenType(ast::Cast<ast::StructLit>(n)->Type);
      break;
    // A name measured is a type or a value, a function's included; the type
    // syntax around a name makes the name a type.
    case ast::NodeKind::SizeOfExpr:
      if (auto* op = ast::Cast<ast::SizeOfExpr>(n)->Operand; ast::Is<ast::Ident>(op)) {
        checkRuntimeType(ast::Cast<ast::Ident>(op));
      } else {
        checkWrittenType(op);
      }
      break;
    case ast::NodeKind::AlignExpr:
      if (auto* op = ast::Cast<ast::AlignExpr>(n)->Operand; ast::Is<ast::Ident>(op)) {
        checkRuntimeType(ast::Cast<ast::Ident>(op));
      } else {
        checkWrittenType(op);
      }
      break;
    case ast::NodeKind::ForInStmt:
      checkNotIterable(ast::Cast<ast::ForInStmt>(n));
      break;
    case ast::NodeKind::SwitchStmt:
      checkTypeArmNames(ast::Cast<ast::SwitchStmt>(n));
      break;
    case ast::NodeKind::CallExpr: {
      auto* c = ast::Cast<ast::CallExpr>(n);
      checkEnumConstructor(c);
      // A conversion `T(x)` makes a value of the type it names.
      if (auto* id = ast::As<ast::Ident>(c->Callee)) checkRuntimeType(id);
      break;
    }
    case ast::NodeKind::ArrowExpr:
      checkWrittenType(ast::Cast<ast::ArrowExpr>(n)->Return);
      break;
    case ast::NodeKind::IfStmt:
      if (auto* s = ast::Cast<ast::IfStmt>(n); s->Pattern == nullptr) checkCondition(s->Cond);
      break;
    case ast::NodeKind::ForStmt:
      checkCondition(ast::Cast<ast::ForStmt>(n)->Cond);
      break;
    case ast::NodeKind::BreakStmt:
      checkBreakValue(ast::Cast<ast::BreakStmt>(n)->Value);
      break;
    default:
      break;
  }
  if (x == nullptr) return;
  placed_ = x;
  place_ = a_.parentOf(x);
  // Most places are settled by now (the value's own type, or none): the
  // flow check is called only for the others.
  if (place_ != nullptr && !place_->settled && flowChecked(place_->role)) recordFlowCoercion(x);
  // No value holds an opaque C type while the pool has none.
  bool opaque = poolHasOpaque();
  if (opaque) checkOpaqueValue(x);
  switch (n->kind()) {
    case ast::NodeKind::IndexExpr: {
      auto* ix = ast::Cast<ast::IndexExpr>(n);
      noteOpenEnd(ix);
      checkNotIndexable(ix);
      if (opaque) checkOpaquePointerArithmetic(ix);
      break;
    }
    case ast::NodeKind::FieldExpr:
      checkFieldNotFound(ast::Cast<ast::FieldExpr>(n));
      // A member of a type (`T.max`, a variant, a method of the type) is
      // found in the type the subject names at compile time.
      if (auto* id = ast::As<ast::Ident>(ast::Cast<ast::FieldExpr>(n)->Subject)) checkRuntimeType(id);
      // A variant's address is refused as that of any value stored nowhere.
      if (place_ != nullptr && place_->role != Role::Callee && !addressTaken(place_)) checkVariantArity(x, x, 0);
      break;
    case ast::NodeKind::UnaryExpr:
      checkCannotDeref(ast::Cast<ast::UnaryExpr>(n));
      break;
    case ast::NodeKind::StructExpr:
      checkStructDeclDefaults(ast::Cast<ast::StructExpr>(n));
      break;
    case ast::NodeKind::BinaryExpr:
      if (opaque) checkOpaquePointerArithmetic(ast::Cast<ast::BinaryExpr>(n));
      break;
    case ast::NodeKind::IntLit:
      checkIntLitOverflow(ast::Cast<ast::IntLit>(n));
      break;
    case ast::NodeKind::Ident:
      checkBareVariant(ast::Cast<ast::Ident>(n));
      break;
    case ast::NodeKind::ArrayType:
      checkArrayLength(ast::Cast<ast::ArrayType>(n));
      checkWrittenType(x, true);
      break;
    // A type written as a value (`con P = *con T`) is made at compile time
    // from the types it names.
    case ast::NodeKind::PointerType:
    case ast::NodeKind::ArrayPointerType:
    case ast::NodeKind::CPointerType:
    case ast::NodeKind::OptionalType:
    case ast::NodeKind::ErrorUnionType:
    case ast::NodeKind::UnionType:
    case ast::NodeKind::TupleType:
    case ast::NodeKind::FnTypeExpr:
      checkWrittenType(x, true);
      break;
    case ast::NodeKind::CallExpr: {
      auto* c = ast::Cast<ast::CallExpr>(n);
      checkArity(c);
      checkVariantArity(c, c->Callee, c->Args.size());
      checkUnknownMethod(c);
      checkNotCallable(c);
      checkKnownArgs(c);
      checkKnownArgTypes(c);
      checkOverloadArgs(c);
      break;
    }
    case ast::NodeKind::StructLit:
      checkStructLitFields(ast::Cast<ast::StructLit>(n));
      break;
    default:
      break;
  }
}

// A name written where a type is expected must name one. A function's name
// does not, nor does an enum variant's (which name resolution leaves to the
// constructor it may be): left alone, the place would take any value. The
// names inside type syntax (`[*con]T`, `?T`, `[4]T`, `A | B`, a function
// type's result) stand in type position too; a function type's parameters
// are judged as the parameters they are. Array lengths are judged on the way.
void PostSolveChecks::checkWrittenType(ast::Expr* type, bool valuePlace) {
  if (type == nullptr) return;
  using NK = ast::NodeKind;
  switch (type->kind()) {
    case NK::PointerType:
      return checkWrittenType(ast::Cast<ast::PointerType>(type)->Element, valuePlace);
    case NK::ArrayPointerType:
      return checkWrittenType(ast::Cast<ast::ArrayPointerType>(type)->Element, valuePlace);
    case NK::CPointerType:
      return checkWrittenType(ast::Cast<ast::CPointerType>(type)->Element, valuePlace);
    case NK::OptionalType:
      return checkWrittenType(ast::Cast<ast::OptionalType>(type)->Element, valuePlace);
    case NK::ArrayType: {
      // A binding's written type is not walked: its lengths are judged here.
      auto* array = ast::Cast<ast::ArrayType>(type);
      if (!valuePlace) checkArrayLength(array);
      return checkWrittenType(array->Element, valuePlace);
    }
    case NK::ErrorUnionType: {
      auto* eu = ast::Cast<ast::ErrorUnionType>(type);
      checkWrittenType(eu->ErrorSet, valuePlace);
      return checkWrittenType(eu->Success, valuePlace);
    }
    case NK::UnionType:
      for (ast::Type* m : ast::Cast<ast::UnionType>(type)->Members) checkWrittenType(m, valuePlace);
      return;
    case NK::TupleType:
      for (ast::Type* e : ast::Cast<ast::TupleType>(type)->Elems) checkWrittenType(e, valuePlace);
      return;
    case NK::FnTypeExpr:
      return checkWrittenType(ast::Cast<ast::FnTypeExpr>(type)->Return, valuePlace);
    case NK::CallExpr: {
      // A generic type applied (`?T` and `E!T` are such calls too): the
      // arguments of its type parameters are written types. In a value
      // place the call is walked, and its arguments judged as arguments.
      if (valuePlace) return;
      auto* c = ast::Cast<ast::CallExpr>(type);
      for (size_t i = 0; i < c->Args.size(); i++) {
        if (typeParamArg(c, i)) checkWrittenType(c->Args[i]);
      }
      return;
    }
    default:
      break;
  }
  auto* id = ast::As<ast::Ident>(type);
  if (id == nullptr || id->Name == "_") return;
  // A name is reached from its written type and from the call it is an
  // argument of: it is reported once.
  if (reported_.contains(id->NodeID())) return;
  if (checkRuntimeType(id) || valuePlace) return;
  Symbol* sym = a_.ctx().Symbols.Of.Get(id);
  if (sym == nullptr) {
    auto t = a_.ResolvedType(type);
    if (t && *t != 0) return;
    reported_.insert(id->NodeID());
    a_.ctx().Diag(NotAssignable{id->Span, "type", id->Name, "type", 0, ""});
    return;
  }
  ast::ValueDecl* decl = a_.declForSym(sym);
  if (decl == nullptr || !ast::Is<ast::ArrowExpr>(decl->Value)) return;
  auto t = a_.ResolvedType(type);
  if (t && *t != 0) return;
  auto fn = typeOf(id);
  std::string from = fn ? intern::Format(a_.ctx().Pool, *fn) : "fn " + id->Name;
  reported_.insert(id->NodeID());
  a_.ctx().Diag(NotAssignable{id->Span, "type", from, "type", 0, ""});
}

// The `type` parameter a name holds when its type is known only at run
// time: a parameter of type `type` that is not `known` (the call passes the
// type as a value), or a local binding of one or of a type made from one
// (`con P = T | bool`).
const ast::Param* PostSolveChecks::runtimeTypeParam(const ast::Ident* id, int depth) {
  return id != nullptr ? runtimeTypeParamOf(a_.ctx().Symbols.Of.Get(id), depth) : nullptr;
}

const ast::Param* PostSolveChecks::runtimeTypeParamOf(const Symbol* sym, int depth) {
  if (sym == nullptr) return nullptr;
  if (sym->Kind == SymbolKind::SymParam) {
    const auto* p = ast::As<ast::Param>(sym->Decl);
    if (p == nullptr || p->Known || p->Implicit || p->IsType || p->Type == nullptr) return nullptr;
    auto t = a_.ResolvedType(p->Type);
    return t && *t == a_.prim(PrimKind::Type) ? p : nullptr;
  }
  if (sym->Kind != SymbolKind::SymLocal) return nullptr;
  const auto* decl = ast::As<ast::ValueDecl>(sym->Decl);
  return decl != nullptr ? runtimeTypeParamIn(decl->Value, depth + 1) : nullptr;
}

// The first name in a type written as a value that holds its type only at
// run time. A binding of a binding is followed a few steps only.
const ast::Param* PostSolveChecks::runtimeTypeParamIn(ast::Expr* x, int depth) {
  if (x == nullptr || depth > 8) return nullptr;
  using NK = ast::NodeKind;
  auto any = [&](const auto& parts) -> const ast::Param* {
    for (ast::Expr* part : parts) {
      if (const ast::Param* p = runtimeTypeParamIn(part, depth + 1)) return p;
    }
    return nullptr;
  };
  switch (x->kind()) {
    case NK::Ident:
      return runtimeTypeParam(ast::Cast<ast::Ident>(x), depth);
    case NK::BinaryExpr: {
      // `A | B` of types is a union type.
      auto* b = ast::Cast<ast::BinaryExpr>(x);
      if (b->Op != token::Kind::Pipe) return nullptr;
      return any(std::array<ast::Expr*, 2>{b->LHS, b->RHS});
    }
    case NK::PointerType:
      return runtimeTypeParamIn(ast::Cast<ast::PointerType>(x)->Element, depth + 1);
    case NK::ArrayPointerType:
      return runtimeTypeParamIn(ast::Cast<ast::ArrayPointerType>(x)->Element, depth + 1);
    case NK::CPointerType:
      return runtimeTypeParamIn(ast::Cast<ast::CPointerType>(x)->Element, depth + 1);
    case NK::OptionalType:
      return runtimeTypeParamIn(ast::Cast<ast::OptionalType>(x)->Element, depth + 1);
    case NK::ArrayType:
      return runtimeTypeParamIn(ast::Cast<ast::ArrayType>(x)->Element, depth + 1);
    case NK::ErrorUnionType: {
      auto* eu = ast::Cast<ast::ErrorUnionType>(x);
      return any(std::array<ast::Expr*, 2>{eu->ErrorSet, eu->Success});
    }
    case NK::UnionType:
      return any(ast::Cast<ast::UnionType>(x)->Members);
    case NK::TupleType:
      return any(ast::Cast<ast::TupleType>(x)->Elems);
    case NK::CallExpr: {
      // A generic type applied (`?T` is one): its type arguments.
      auto* c = ast::Cast<ast::CallExpr>(x);
      for (size_t i = 0; i < c->Args.size(); i++) {
        if (!typeParamArg(c, i)) continue;
        if (const ast::Param* p = runtimeTypeParamIn(c->Args[i], depth + 1)) return p;
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// An arm of `switch typeof v` names the member type it matches, at compile
// time: a name that holds its type only at run time would be taken for a
// new name and match nothing.
void PostSolveChecks::checkTypeArmNames(ast::SwitchStmt* s) {
  auto* of = ast::As<ast::TypeOfExpr>(s->Subject);
  if (of == nullptr || of->Operand == nullptr) return;
  Scope* scope = a_.ctx().Symbols.CastScopeAt.Get(s->Subject);
  if (scope == nullptr) return;
  for (ast::Arm* arm : s->Arms) {
    std::vector<ast::Pattern*> patterns{arm->Pattern};
    patterns.insert(patterns.end(), arm->Alts.begin(), arm->Alts.end());
    for (ast::Pattern* pattern : patterns) {
      auto* name = ast::As<ast::NamePattern>(pattern);
      if (name == nullptr) continue;
      const ast::Param* p = runtimeTypeParamOf(scope->Lookup(name->Name), 0);
      if (p != nullptr) a_.ctx().DiagAt(name, RuntimeTypeParam{name->Span, p->Name});
    }
  }
}

// A name that holds a type only at run time, where a type known at compile
// time is needed (a written type, a conversion, `sizeof`): no code can be
// made for it. Answers whether the name is such a one.
bool PostSolveChecks::checkRuntimeType(ast::Ident* id) {
  const ast::Param* p = runtimeTypeParam(id);
  if (p == nullptr) return false;
  if (reported_.insert(id->NodeID()).second) a_.ctx().DiagAt(id, RuntimeTypeParam{id->Span, p->Name});
  return true;
}

// A valued break hands its value to the value block it leaves, whose type
// may come from the block's tail alone: the value must be assignable to it,
// or the block's slot would be written with a value of another width.
void PostSolveChecks::checkBreakValue(ast::Expr* value) {
  if (value == nullptr) return;
  const ParentLink* link = a_.parentOf(value);
  if (link == nullptr || link->role != Role::Yield) return;
  auto* block = ast::As<ast::Block>(link->parent);
  if (block == nullptr || !block->ValueBlock) return;
  auto from = typeOf(value);
  auto to = typeOf(block);
  if (!from || !to || *from == 0 || *to == 0 || *from == *to) return;
  // A literal takes the block's type where it fits; the literal checks judge it.
  if (ast::Is<ast::IntLit>(value) || ast::Is<ast::FloatLit>(value) || ast::Is<ast::CharLit>(value)) return;
  if (a_.assignable(*from, *to) || intern::IsNoValue(a_.ctx().Pool, *to)) return;
  emitNotAssignable(value, *from, *to);
}

// An array's length counts its elements: a known negative one counts none
// and would size the array from a negative number.
void PostSolveChecks::checkArrayLength(ast::ArrayType* type) {
  if (type->Length == nullptr) return;
  auto t = a_.ResolvedType(type);
  if (!t || *t == 0) return;
  const auto* arr = a_.ctx().Pool.GetIf<intern::ArrayType>(*t);
  // A run-time length keeps its expression; only a known one is judged.
  if (arr == nullptr || arr->Len >= 0 || arr->LenExpr != nullptr) return;
  if (!reported_.insert(type->Length->NodeID()).second) return;
  a_.ctx().DiagAt(type->Length, NegativeArrayLength{type->Length->NodeSpan(), arr->Len});
}

// A condition is a boolean: the code generators test it as one.
void PostSolveChecks::checkCondition(ast::Expr* cond) {
  if (cond == nullptr) return;
  auto t = typeOf(cond);
  if (!t) {
    if (topDecl_ != nullptr) a_.noteInstanceCondition(topDecl_, cond);
    return;
  }
  // A local binding named like a builtin type reads as the type here.
  if (*t == a_.prim(PrimKind::Type) || a_.assignable(*t, a_.prim(PrimKind::Bool))) return;
  a_.ctx().Diag(NotAssignable{cond->NodeSpan(), "condition", displayType(*t), "bool", 0, ""});
}

// ---- C declarations and opaque C types ----

void PostSolveChecks::checkCFnDeclSignature(ast::CFnDecl* decl) {
  Context& ctx = a_.ctx();
  auto check = [&](ast::Type* type, const std::string& where) {
    if (type == nullptr) return;
    auto t = a_.ResolvedType(type);
    if (t && *t != 0 && byValueAggregate(ctx.Pool, *t)) {
      ctx.Diag(CByValueAggregate{type->NodeSpan(), decl->Name, where, intern::Format(ctx.Pool, *t)});
    }
  };
  for (ast::Param* p : decl->Params) {
    if (p->Known) ctx.Diag(CFnKnownParam{p->Span, decl->Name, p->Name});
    check(p->Type, "param " + p->Name);
  }
  check(decl->Return, "return");
}

void PostSolveChecks::checkCFieldDefaults(std::string_view kind, const std::string& name,
                                          const std::vector<ast::Field*>& fields) {
  for (const ast::Field* f : fields) {
    if (f->Default != nullptr) a_.ctx().Diag(CFieldDefault{f->Default->NodeSpan(), std::string(kind), name, f->Name});
  }
}

void PostSolveChecks::checkOpaqueParam(ast::Param* p) {
  if (p->Type == nullptr || !poolHasOpaque() || cfnParams_.contains(p->NodeID())) return;
  auto t = a_.ResolvedType(p->Type);
  if (t && *t != 0 && containsOpaque(*t)) {
    a_.ctx().Diag(COpaqueByValue{p->Type->NodeSpan(), intern::Format(a_.ctx().Pool, *t)});
  }
}

namespace {
// The expression's type is a C pointer to an opaque C type.
bool opaqueElemCPtr(const intern::Pool& pool, std::optional<uint32_t> t) {
  const auto* p = t ? pool.GetIf<intern::CPointerType>(*t) : nullptr;
  return p != nullptr && p->Elem != 0 && pool.GetIf<intern::COpaqueType>(p->Elem) != nullptr;
}
}  // namespace

void PostSolveChecks::checkOpaqueValue(ast::Expr* x) {
  if (ast::Is<ast::Block>(x) || !poolHasOpaque()) return;
  auto t = typeOf(x);
  if (!t || !containsOpaque(*t)) return;
  if (auto* ix = ast::As<ast::IndexExpr>(x); ix != nullptr && opaqueElemCPtr(a_.ctx().Pool, typeOf(ix->Subject))) {
    return;
  }
  a_.ctx().Diag(COpaqueByValue{x->NodeSpan(), intern::Format(a_.ctx().Pool, *t)});
}

void PostSolveChecks::checkOpaquePointerArithmetic(ast::Expr* x) {
  // Only a pointer to an opaque C type is judged here.
  if (!poolHasOpaque()) return;
  const intern::Pool& pool = a_.ctx().Pool;
  ast::Expr* candidate = nullptr;
  if (auto* ix = ast::As<ast::IndexExpr>(x)) {
    candidate = ix->Subject;
  } else if (auto* b = ast::As<ast::BinaryExpr>(x)) {
    if (b->Op != token::Kind::Plus && b->Op != token::Kind::Minus) return;
    if (opaqueElemCPtr(pool, typeOf(b->LHS))) {
      candidate = b->LHS;
    } else if (opaqueElemCPtr(pool, typeOf(b->RHS))) {
      candidate = b->RHS;
    }
  }
  if (candidate == nullptr) return;
  auto t = typeOf(candidate);
  if (!opaqueElemCPtr(pool, t)) return;
  Index elem = pool.GetIf<intern::CPointerType>(*t)->Elem;
  a_.ctx().Diag(COpaquePointerArithmetic{x->NodeSpan(), intern::Format(pool, elem)});
}

// ---- Member access, indexing, dereference and calls of values ----

// Whether the source text at `span`, in the file of `node`, is `text`: a
// node the user wrote rather than one the compiler made.
bool PostSolveChecks::writtenAs(const ast::Node* node, token::Span span, std::string_view text) {
  std::string_view written = WrittenText(a_.ctx(), node, span);
  return !written.empty() && written == text;
}

void PostSolveChecks::checkFieldNotFound(ast::FieldExpr* f) {
  if (f->Name.rfind('@', 0) == 0) return;
  if (const ParentLink* link = parentOf(f); link != nullptr && link->role == Role::Callee) return;
  Context& ctx = a_.ctx();
  const intern::Pool& pool = ctx.Pool;
  if (auto v = a_.Value(f->Subject); v && *v != 0) {
    const intern::Value& value = pool.Get(*v);
    if (const auto* e = std::get_if<intern::EnumType>(&value)) {
      if (e->Origin.Mode != intern::OriginMode::Nominal) return;
      for (const auto& variant : e->Variants) {
        if (variant.Name == f->Name) return;
      }
      DiagBase base(f->NameSpan);
      if (auto note = TypeDeclNote(&ctx, *v, "enum defined here")) base = base.WithRelated({*note});
      ctx.Diag(UnknownVariant{base, f->Name, displayType(*v)});
      return;
    }
    if (!intern::IsValueEntry(value)) return;
  }
  if (typeOf(f)) return;
  auto st = typeOf(f->Subject);
  if (!st) return;
  Index t = *st;
  if (const auto* p = pool.GetIf<intern::PointerType>(t); p != nullptr && p->Elem != 0) t = p->Elem;
  const intern::Value& tv = pool.Get(t);
  bool missing = false;
  if (std::holds_alternative<intern::ArrayPointerType>(tv)) {
    missing = f->Name != "ptr" && f->Name != "len";
  } else if (const auto* s = std::get_if<intern::StructType>(&tv)) {
    if (s->Fields.empty()) return;
    missing = true;
    for (const auto& field : s->Fields) missing = missing && field.Name != f->Name;
  } else if (const auto* p = std::get_if<intern::PrimitiveType>(&tv)) {
    missing = p->Kind != PrimKind::Type;
  } else if (const auto* e = std::get_if<intern::EnumType>(&tv)) {
    missing = !e->Variants.empty();
  } else if (std::holds_alternative<intern::ArrayType>(tv)) {
    // A fixed array has no members; its length is part of its type. The
    // open end of `a[i..]` reads `len` of the same subject, and lowering
    // takes it from the array's type.
    missing = !openEnds_.contains(f->NodeID());
  } else if (const auto* tuple = std::get_if<intern::TupleType>(&tv)) {
    const std::string& name = f->Name;
    bool digits = !name.empty() && name.size() < 19 &&
                  name.find_first_not_of("0123456789") == std::string::npos;
    missing = !digits || std::stoull(name) >= pool.SeqGet(tuple->Elems).size();
  }
  if (!missing) return;
  DiagBase base(f->NameSpan);
  if (auto note = TypeDeclNote(&ctx, t, "type defined here")) base = base.WithRelated({*note});
  ctx.Diag(FieldNotFound{base, f->Name, displayType(t)});
}

void PostSolveChecks::noteOpenEnd(ast::IndexExpr* x) {
  auto* range = ast::As<ast::RangeExpr>(x->Index);
  auto* end = range == nullptr ? nullptr : ast::As<ast::FieldExpr>(range->RHS);
  if (end != nullptr && end->Subject == x->Subject && end->Name == "len") openEnds_.insert(end->NodeID());
}

void PostSolveChecks::checkNotIndexable(ast::IndexExpr* x) {
  checkIndexType(x);
  if (typeOf(x)) {
    checkKnownIndexOOB(x);
    return;
  }
  auto st = typeOf(x->Subject);
  if (!st) return;
  const intern::Pool& pool = a_.ctx().Pool;
  const intern::Value& v = pool.Get(*st);
  bool report = false;
  if (const auto* s = std::get_if<intern::StructType>(&v)) {
    if (s->Origin.Mode == intern::OriginMode::Instance && s->Fields.empty()) return;
    report = !a_.flow().typeNamedHasMethod(TypeSourceName(pool, *st), "@index");
  } else if (std::holds_alternative<intern::TupleType>(v)) {
    report = true;
  } else if (const auto* p = std::get_if<intern::PrimitiveType>(&v)) {
    report = p->Kind != PrimKind::Type;
  }
  if (report) a_.ctx().Diag(NotIndexable{x->Span, displayType(*st)});
}

// The built-in indexable types take an integer index, or a range to slice:
// any other value would be read as an offset by its bytes.
void PostSolveChecks::checkIndexType(ast::IndexExpr* x) {
  auto st = typeOf(x->Subject);
  auto it = typeOf(x->Index);
  if (!st || !it || *it == 0) return;
  const intern::Pool& pool = a_.ctx().Pool;
  const intern::Value& sv = pool.Get(*st);
  if (!std::holds_alternative<intern::ArrayType>(sv) && !std::holds_alternative<intern::CPointerType>(sv) &&
      !std::holds_alternative<intern::ArrayPointerType>(sv) && !std::holds_alternative<intern::PointerType>(sv)) {
    return;
  }
  if (const auto* p = pool.GetIf<intern::PrimitiveType>(*it); p != nullptr && intern::IsIntegerPrim(p->Kind)) return;
  if (a_.isRangeType(*it)) return;
  a_.ctx().Diag(IndexNotInteger{x->Index->Span, displayType(*it)});
}

void PostSolveChecks::checkKnownIndexOOB(ast::IndexExpr* x) {
  const intern::Pool& pool = a_.ctx().Pool;
  auto st = typeOf(x->Subject);
  const auto* array = st ? pool.GetIf<intern::ArrayType>(*st) : nullptr;
  if (array == nullptr || array->Len < 0) return;
  // A negated constant (`xs[-1]`) has no value of its own recorded: the
  // value of its operand, negated, is the index.
  ast::Expr* index = x->Index;
  bool negated = false;
  if (auto* u = ast::As<ast::UnaryExpr>(index); u != nullptr && u->Op == token::Kind::Minus && !a_.Value(u)) {
    index = u->Operand;
    negated = true;
  }
  auto v = a_.Value(index);
  if (!v || *v == 0) return;
  const auto* iv = pool.GetIf<intern::IntValue>(*v);
  if (iv == nullptr) return;
  std::optional<uint64_t> bits = intern::IntBits(pool, *iv, 0);
  if (!bits) return;
  auto n = static_cast<int64_t>(*bits);
  if (negated) n = static_cast<int64_t>(0 - *bits);
  if (n >= 0 && n < array->Len) return;
  a_.ctx().Diag(IndexOutOfRange{x->Span, n, array->Len, displayType(*st)});
}

void PostSolveChecks::checkCannotDeref(ast::UnaryExpr* u) {
  if (u->Op != token::Kind::Star) return;
  auto t = typeOf(u->Operand);
  if (!t) return;
  // Only a pointer is read through. The typing gives `*` of a slice its
  // element type, but a slice (a string included) holds a pointer and a
  // length, not an address to read: it is refused here with the rest, as
  // are optionals, results, interfaces and every other value.
  const intern::Value& v = a_.ctx().Pool.Get(*t);
  if (std::holds_alternative<intern::PointerType>(v) || std::holds_alternative<intern::CPointerType>(v)) return;
  if (const auto* p = std::get_if<intern::PrimitiveType>(&v); p != nullptr && p->Kind == PrimKind::Type) return;
  a_.ctx().Diag(CannotDeref{u->Span, displayType(*t)});
}

void PostSolveChecks::checkNotCallable(ast::CallExpr* c) {
  auto* id = ast::As<ast::Ident>(c->Callee);
  if (id == nullptr || typeOf(c)) return;
  Symbol* sym = a_.ctx().Symbols.Of.Get(id);
  ast::ValueDecl* decl = sym == nullptr ? nullptr : a_.declForSym(sym);
  if (decl == nullptr) return;
  const ast::Expr* value = decl->Value;
  if (ast::Is<ast::EnumExpr>(value) || ast::Is<ast::InterfaceExpr>(value) || ast::Is<ast::StructExpr>(value) ||
      ast::Is<ast::ArrowExpr>(value) || ast::Is<ast::FnTypeExpr>(value)) {
    return;
  }
  auto t = typeOf(id);
  if (!t || a_.ctx().Pool.GetIf<intern::ClosureType>(*t) != nullptr) return;
  DiagBase base(id->Span);
  if (auto note = DeclNameNote(&a_.ctx(), decl, "declared here")) base = base.WithRelated({*note});
  a_.ctx().Diag(NotCallable{base, TypeSourceName(a_.ctx().Pool, *t)});
}

// A bare name bound to no declaration is called as a variant constructor,
// whose enum only the surrounding code can give. An expected type still
// unresolved is the report of whatever left it unresolved.
void PostSolveChecks::checkEnumConstructor(ast::CallExpr* c) {
  auto* id = ast::As<ast::Ident>(c->Callee);
  if (id == nullptr || a_.TypeOf(c)) return;
  Symbol* sym = a_.ctx().Symbols.Of.Get(id);
  if (sym != nullptr && (sym->Decl != nullptr || sym->Kind == SymbolKind::SymIntrinsic)) return;
  Expectation e = a_.expectedType(c, 0);
  if (e.expected && (!e.available || e.type == 0)) return;
  a_.ctx().Diag(CannotInferType{c->Span, "enum constructor"});
}

// The same for a variant written without payload (`None`, `Red`): a name
// bound to no declaration whose enum the surrounding code does not give. A
// constructor's callee is the call's to report.
void PostSolveChecks::checkBareVariant(ast::Ident* id) {
  if (id->Name == "_" || typeOf(id) || a_.ctx().Symbols.Of.Get(id) != nullptr) return;
  // Names in patterns and types stand in no value place; a variant's
  // address is refused as that of any value stored nowhere.
  if (place_ == nullptr || place_->role == Role::Callee || addressTaken(place_)) return;
  Expectation e = a_.expectedType(id, 0);
  if (e.expected && (!e.available || e.type == 0)) return;
  // Where an enum is expected, the surrounding code does name it: the name
  // is a variant of that enum that needs its payload, or none of its
  // variants (`Red` where `?Color` is expected names no variant of the
  // optional).
  if (const auto* en = e.expected ? pool_.GetIf<intern::EnumType>(e.type) : nullptr) {
    for (const auto& v : en->Variants) {
      if (v.Name != id->Name) continue;
      if (!v.Payload.empty()) {
        a_.ctx().Diag(ArityMismatch{id->Span, id->Name, static_cast<int64_t>(v.Payload.size()), 0});
      }
      return;
    }
    a_.ctx().Diag(UnknownVariant{id->Span, id->Name, intern::Format(pool_, e.type)});
    return;
  }
  a_.ctx().Diag(CannotInferType{id->Span, "enum variant"});
}

// A variant holds the payload its declaration lists, made from a call's
// arguments: called with another number of them, or read from its enum as a
// value (`Color.Blue` of `Blue(i64)`, which holds none), it has nothing to
// build its payload from; a bare name is judged with the other bare names.
// `value` is the variant's value (the call, or the name), `variant` its name
// as written, bare (`Blue`) or through its enum (`Color.Blue`).
void PostSolveChecks::checkVariantArity(ast::Expr* value, ast::Expr* variant, size_t got) {
  std::string_view name;
  if (auto* id = ast::As<ast::Ident>(variant)) {
    if (value == variant || id->Name == "_" || a_.ctx().Symbols.Of.Get(id) != nullptr) return;
    name = id->Name;
  } else if (auto* f = ast::As<ast::FieldExpr>(variant)) {
    // Only a variant read from its enum type: a field of a value is none.
    auto subject = typeOf(f->Subject);
    if (!subject || *subject != a_.prim(PrimKind::Type)) return;
    name = f->Name;
  } else {
    return;
  }
  auto t = typeOf(value);
  const auto* en = t ? pool_.GetIf<intern::EnumType>(*t) : nullptr;
  if (en == nullptr) return;
  for (const auto& v : en->Variants) {
    if (v.Name != name) continue;
    if (v.Payload.size() != got) {
      a_.ctx().Diag(ArityMismatch{value->NodeSpan(), std::string(name), static_cast<int64_t>(v.Payload.size()),
                                  static_cast<int64_t>(got)});
    }
    return;
  }
}

// A method call on a struct or enum value whose type has no method of that
// name; pointers and arrays are left to their own rules, and a field that
// holds a function is called, not looked up.
void PostSolveChecks::checkUnknownMethod(ast::CallExpr* c) {
  auto* f = ast::As<ast::FieldExpr>(c->Callee);
  // The `@`-method calls that stand for operators, indexing and catches are
  // judged by their own rules; one the user wrote (`e.@errmsg()`) is a
  // method call like any other.
  if (f == nullptr || (f->Name.starts_with("@") && !writtenAs(f, f->NameSpan, f->Name))) return;
  const intern::Pool& pool = a_.ctx().Pool;
  if (auto t = typeOf(f);
      t && (pool.GetIf<intern::FnType>(*t) != nullptr || pool.GetIf<intern::ClosureType>(*t) != nullptr)) {
    return;
  }
  Analyzer::Receiver r = a_.dispatchReceiver(f->Subject, 0);
  if (!r.ok || r.type == 0) return;
  const intern::Value& v = pool.Get(r.type);
  if (const auto* e = std::get_if<intern::EnumType>(&v)) {
    if (e->Origin.Mode != intern::OriginMode::Nominal) return;
    for (const auto& variant : e->Variants) {
      if (variant.Name == f->Name) return;
    }
  } else if (const auto* iface = std::get_if<intern::InterfaceType>(&v)) {
    // An interface value has the methods of its table, and those declared on
    // its own interface; one found by neither would be looked up in a table
    // that has no such slot.
    for (const auto& m : iface->Methods) {
      if (m.Name == f->Name) return;
    }
  } else if (!std::holds_alternative<intern::StructType>(v) &&
             !(r.mode == 2 && std::holds_alternative<intern::PrimitiveType>(v))) {
    // A static call on a primitive type (`i32.m()`, or a hole of a
    // template holding a type) has no other rule to answer it.
    return;
  }
  if (!a_.methodCandidates(f, r.type, f->Name, c->Args.size(), r.mode, 0).empty()) return;
  a_.emitUnknownMethod(f->NameSpan, f->Name, r.type, f, c->Args.size(), r.mode, 0);
}

// ---- For-in loops ----

void PostSolveChecks::checkNotIterable(ast::ForInStmt* l) {
  if (l->Iter == nullptr || ast::Is<ast::RangeExpr>(l->Iter)) return;
  auto t = typeOf(l->Iter);
  if (!t || forInProtocolOK(l, *t)) return;
  a_.ctx().Diag(NotIterable{l->Iter->Span, displayType(*t)});
}

// Built-in sequences iterate as they are; any other type needs `@index` of
// one argument and `len()`, found as methods or through the calls the
// solver put in the loop's place.
bool PostSolveChecks::forInProtocolOK(ast::ForInStmt* l, uint32_t t) {
  if (a_.builtinIterable(t)) return true;
  Context& ctx = a_.ctx();
  if (a_.resolveMethod(l, t, "@index", 1) == nullptr) {
    auto it = ctx.ForInCallSubst.find(l);
    if (it == ctx.ForInCallSubst.end() || !typeOf(it->second)) return false;
  }
  if (a_.resolveMethod(l, t, "len", 0) != nullptr) return true;
  auto it = ctx.ForInLenSubst.find(l);
  return it != ctx.ForInLenSubst.end() && typeOf(it->second).has_value();
}

// ---- Calls of functions ----

void PostSolveChecks::checkArity(ast::CallExpr* c) {
  Context& ctx = a_.ctx();
  auto got = static_cast<int64_t>(c->Args.size());
  // The callee may be declared in another file (an imported function, a
  // standard-library package): the note points into that file.
  auto withNote = [&](token::Span span, const ast::Node* decl, token::Span at) {
    DiagBase base(span);
    if (at.Start < at.End) base = base.WithRelated({NoteIn(ctx.FileOfNode(decl), at, "function defined here")});
    return base;
  };
  if (auto* f = ast::As<ast::FieldExpr>(c->Callee)) {
    Symbol* sym = ctx.Symbols.Of.Get(f);
    if (sym == nullptr || (sym->Kind != SymbolKind::SymCFn && sym->Kind != SymbolKind::SymCFnBody)) return;
    const auto* decl = ast::As<ast::CFnDecl>(sym->Decl);
    if (decl == nullptr) return;
    auto expected = static_cast<int64_t>(decl->Params.size());
    if (expected != got) ctx.Diag(ArityMismatch{withNote(c->Span, decl, decl->Span), decl->Name, expected, got});
    return;
  }
  ast::ValueDecl* decl = nullptr;
  ast::ArrowExpr* arrow = freeCallee(c, &decl);
  if (arrow == nullptr) {
    if (!checkOverloadArity(c)) checkFnValueArity(c);
    return;
  }
  if (arityMatches(arrow, c->Args.size())) return;
  ctx.Diag(ArityMismatch{withNote(c->Span, decl, decl->NameSpan), ast::Cast<ast::Ident>(c->Callee)->Name,
                         static_cast<int64_t>(arrow->Params.size()), got});
}

// A call of an overloaded free function that no overload takes with that
// many arguments: the report names the count of the overload nearest to the
// call's and lists every overload. Answers whether the callee is such a name.
bool PostSolveChecks::checkOverloadArity(ast::CallExpr* c) {
  auto* id = ast::As<ast::Ident>(c->Callee);
  const std::vector<ast::ValueDecl*>* fns = id == nullptr ? nullptr : a_.freeFnDecls(id->Name);
  if (fns == nullptr || fns->size() < 2) return false;
  // A local binding of the same name hides the free functions.
  Symbol* sym = a_.ctx().Symbols.Of.Get(id);
  ast::ValueDecl* bound = sym == nullptr ? nullptr : a_.declForSym(sym);
  auto* boundArrow = bound == nullptr ? nullptr : ast::As<ast::ArrowExpr>(bound->Value);
  if (boundArrow == nullptr || boundArrow->Receiver != nullptr || a_.topDeclOfArrow(boundArrow) == nullptr) {
    return false;
  }
  if (!a_.freeFnCandidates(id->Name, c->Args.size()).empty()) return true;
  auto got = static_cast<int64_t>(c->Args.size());
  int64_t nearest = -1;
  std::vector<RelatedLocation> notes;
  for (const ast::ValueDecl* decl : *fns) {
    auto n = static_cast<int64_t>(ast::Cast<ast::ArrowExpr>(decl->Value)->Params.size());
    if (nearest < 0 || std::abs(n - got) < std::abs(nearest - got)) nearest = n;
    if (auto note = DeclNameNote(&a_.ctx(), decl, "candidate overload")) notes.push_back(*note);
  }
  a_.ctx().Diag(ArityMismatch{DiagBase(c->Span).WithRelated(notes), id->Name, nearest, got});
  return true;
}

// A call of a function value (a parameter, a binding or any expression of a
// function or closure type) takes exactly the parameters of its signature.
void PostSolveChecks::checkFnValueArity(ast::CallExpr* c) {
  auto t = typeOf(c->Callee);
  if (!t || *t == 0) return;
  const intern::Pool& pool = a_.ctx().Pool;
  Index sig = *t;
  if (const auto* closure = pool.GetIf<intern::ClosureType>(sig)) sig = closure->Sig;
  const auto* fn = pool.GetIf<intern::FnType>(sig);
  if (fn == nullptr) return;
  // A named function or method is judged by its declaration, not its type.
  if (auto* id = ast::As<ast::Ident>(c->Callee)) {
    Symbol* sym = a_.ctx().Symbols.Of.Get(id);
    ast::ValueDecl* decl = sym == nullptr ? nullptr : a_.declForSym(sym);
    if (decl != nullptr && ast::Is<ast::ArrowExpr>(decl->Value)) return;
  } else if (!ast::Is<ast::CallExpr>(c->Callee) && !ast::Is<ast::IndexExpr>(c->Callee)) {
    return;
  }
  auto expected = static_cast<int64_t>(pool.SeqGet(fn->Params).size());
  auto got = static_cast<int64_t>(c->Args.size());
  if (expected == got) return;
  std::string name = "function value";
  if (auto* id = ast::As<ast::Ident>(c->Callee)) name = id->Name;
  a_.ctx().Diag(ArityMismatch{DiagBase(c->Span), name, expected, got});
}

// A call of an overloaded free function that no overload fits has no
// target, and its arguments expect nothing, so the flow check passes them
// over: an argument that no overload of the call's arity takes is reported
// here against the types those overloads take at its position.
void PostSolveChecks::checkOverloadArgs(ast::CallExpr* c) {
  auto* id = ast::As<ast::Ident>(c->Callee);
  Context& ctx = a_.ctx();
  if (id == nullptr || !overloaded(id->Name) || ctx.CallTargets.contains(c)) return;
  std::vector<ast::ArrowExpr*> candidates = a_.freeFnCandidates(id->Name, c->Args.size());
  for (size_t i = 0; i < c->Args.size() && !candidates.empty(); i++) {
    ast::Expr* arg = c->Args[i];
    auto t = typeOf(arg);
    if (!t || reported_.contains(arg->NodeID())) continue;
    std::vector<Index> wanted;
    bool taken = false;
    for (const ast::ArrowExpr* arrow : candidates) {
      // Known parameters shift the positions; such a candidate is not judged.
      const ast::Param* p = arrow->Params.size() == c->Args.size() ? arrow->Params[i] : nullptr;
      auto want = p != nullptr && !p->Known && p->Type != nullptr ? a_.ResolvedType(p->Type) : std::nullopt;
      if (!want || *want == 0 || *want == *t || a_.assignable(*t, *want)) {
        taken = true;
        break;
      }
      if (std::find(wanted.begin(), wanted.end(), *want) == wanted.end()) wanted.push_back(*want);
    }
    if (taken) continue;
    std::string text;
    for (Index w : wanted) text += (text.empty() ? "" : " or ") + intern::Format(ctx.Pool, w);
    reported_.insert(arg->NodeID());
    ctx.Diag(NotAssignable{arg->NodeSpan(), "arg", intern::Format(ctx.Pool, *t), text, static_cast<int64_t>(i), ""});
  }
}

void PostSolveChecks::checkKnownArgs(ast::CallExpr* c) {
  ast::ArrowExpr* arrow = freeCallee(c);
  if (arrow == nullptr || arrow->Params.size() != c->Args.size()) return;
  for (size_t i = 0; i < arrow->Params.size(); i++) {
    const ast::Param* p = arrow->Params[i];
    auto* id = ast::As<ast::Ident>(c->Args[i]);
    if (!p->Known || id == nullptr) continue;
    Symbol* sym = a_.ctx().Symbols.Of.Get(id);
    if (sym == nullptr || sym->Decl == nullptr) continue;
    const auto* param = ast::As<ast::Param>(sym->Decl);
    const auto* decl = ast::As<ast::ValueDecl>(sym->Decl);
    if ((param != nullptr && !param->Known) || (decl != nullptr && decl->Kind == ast::DeclKind::DeclMut)) {
      a_.ctx().Diag(NonKnownArgToKnownParam{c->Args[i]->NodeSpan(), p->Name});
    }
  }
}

// Whether argument i of a call of a free function goes to a `known`
// parameter of type `type`.
bool PostSolveChecks::typeParamArg(ast::CallExpr* c, size_t i) {
  ast::ArrowExpr* arrow = freeCallee(c);
  if (arrow == nullptr || arrow->Params.size() != c->Args.size() || i >= arrow->Params.size()) return false;
  const ast::Param* p = arrow->Params[i];
  if (!p->Known || p->Type == nullptr) return false;
  auto resolved = a_.ResolvedType(p->Type);
  const intern::PrimitiveType* prim = resolved && *resolved != 0 ? primOf(a_.ctx().Pool, *resolved) : nullptr;
  return prim != nullptr && prim->Kind == PrimKind::Type;
}

void PostSolveChecks::checkKnownArgTypes(ast::CallExpr* c) {
  ast::ArrowExpr* arrow = freeCallee(c);
  if (arrow == nullptr || arrow->Params.size() != c->Args.size()) return;
  Context& ctx = a_.ctx();
  const intern::Pool& pool = ctx.Pool;
  for (size_t i = 0; i < arrow->Params.size(); i++) {
    const ast::Param* p = arrow->Params[i];
    ast::Expr* arg = c->Args[i];
    if (!p->Known || p->Type == nullptr) continue;
    auto resolved = a_.ResolvedType(p->Type);
    if (!resolved || *resolved == 0) continue;
    Index want = *resolved;
    const intern::PrimitiveType* prim = primOf(pool, want);
    auto report = [&](std::string got) {
      ctx.Diag(KnownArgTypeMismatch{arg->NodeSpan(), p->Name, intern::Format(pool, want), std::move(got)});
    };
    if (prim != nullptr && prim->Kind == PrimKind::Type) {
      checkWrittenType(arg);
      if (ast::Is<ast::FloatLit>(arg)) report("f32");
      if (ast::Is<ast::StringLit>(arg)) report("[*]u8");
      if (ast::Is<ast::IntLit>(arg)) report("i32");
      if (ast::Is<ast::BoolLit>(arg)) report("bool");
      continue;
    }
    // A literal takes the parameter's integer type when its value fits,
    // whatever type it got without an expectation.
    if (prim != nullptr && intern::IsIntKind(prim->Kind)) {
      if (auto n = signedLiteral(arg); n && fitsInteger(prim->Kind, *n, a_.wordSize())) continue;
    }
    auto it = ctx.NodeType.find(arg->NodeID());
    if (it == ctx.NodeType.end() || it->second == 0 || a_.assignable(it->second, want)) continue;
    report(intern::Format(pool, it->second));
  }
}

// ---- Struct literals and field defaults ----

void PostSolveChecks::checkStructLitFields(ast::StructLit* lit) {
  if (lit->Type == nullptr) return;
  Context& ctx = a_.ctx();
  auto t = typeOf(lit);
  if (!t) {
    // A function with known parameters types its literals in each instance,
    // where they are judged; any other has the one type it has here.
    if (topDecl_ != nullptr) a_.noteInstanceStructLit(topDecl_, lit);
    if (topDecl_ == nullptr || !typedPerInstance(topDecl_)) checkStructLitHole(lit);
    return;
  }
  const auto* s = ctx.Pool.GetIf<intern::StructType>(*t);
  if (s == nullptr || s->Origin.Mode == intern::OriginMode::Structural || s->Fields.empty()) return;
  // The type's name is made only for a report: most literals have none.
  auto type = [&] { return TypeSourceName(ctx.Pool, *t); };
  auto note = [&](token::Span span) {
    DiagBase base(span);
    if (auto n = TypeDeclNote(&ctx, *t, "type defined here")) base = base.WithRelated({*n});
    return base;
  };
  for (const ast::StructLitField& f : lit->Fields) {
    bool known = false;
    for (const auto& field : s->Fields) known = known || field.Name == f.Name;
    if (!known) ctx.Diag(FieldNotFound{note(f.NameSpan), f.Name, type()});
  }
  // A literal names a few fields: they are searched in place.
  auto given = [&](std::string_view name) {
    return std::any_of(lit->Fields.begin(), lit->Fields.end(),
                       [name](const ast::StructLitField& f) { return f.Name == name; });
  };
  auto defaults = ctx.FieldDefaults.find(*t);
  for (const auto& field : s->Fields) {
    if (given(field.Name)) continue;
    // An omitted field with a default is filled by the write-back.
    if (defaults != ctx.FieldDefaults.end() && defaults->second.contains(field.Name)) continue;
    ctx.Diag(MissingField{note(lit->Span), field.Name, type()});
  }
}

bool PostSolveChecks::typedPerInstance(const ast::ValueDecl* fn) {
  const auto* arrow = ast::As<ast::ArrowExpr>(fn->Value);
  if (arrow == nullptr) return false;
  if (!arrow->RecvTypeParams.empty()) return true;
  return std::any_of(arrow->Params.begin(), arrow->Params.end(), [](const ast::Param* p) { return p->Known; });
}

// A literal of a generic struct whose type argument is left to inference
// (`Box(_){ item: 3 }`): nothing infers the argument of a literal's written
// type, so the literal has no type and no code could build it. (A literal
// written `_{ … }` takes the type its place expects, and is judged with the
// other placeholders.)
void PostSolveChecks::checkStructLitHole(ast::StructLit* lit) {
  std::vector<ast::Ident*> holes = returnTypeHoles(lit->Type);
  if (!holes.empty()) a_.emitInferHole(holes.front(), "struct literal");
}

void PostSolveChecks::checkStructDeclDefaults(ast::StructExpr* s) {
  for (ast::Field* f : s->Fields) {
    if (f->Default == nullptr || f->Type == nullptr) continue;
    auto t = a_.ResolvedType(f->Type);
    if (t && *t != 0) checkFieldDefault(f->Default, *t, f->Name);
  }
}

void PostSolveChecks::checkFieldDefault(ast::Expr* value, uint32_t fieldType, const std::string& name) {
  auto d = typeOf(value);
  if (!d || *d == fieldType || a_.assignable(*d, fieldType)) return;
  const ParentLink* link = parentOf(value);
  if (link != nullptr && link->role == Role::FieldDefault) {
    emitNotAssignable(value, *d, fieldType);
    return;
  }
  if (!reported_.insert(value->NodeID()).second) return;
  const intern::Pool& pool = a_.ctx().Pool;
  a_.ctx().Diag(NotAssignable{value->NodeSpan(), "field", intern::Format(pool, *d), intern::Format(pool, fieldType), 0,
                              name});
}

// ---- Integer literals ----

void PostSolveChecks::checkIntLitOverflow(ast::IntLit* n) {
  Context& ctx = a_.ctx();
  // The write-back has just stamped the literal with the type it read, when
  // it read one; the table is searched only otherwise.
  const intern::PrimitiveType* prim = nullptr;
  if (n == knownExpr_) {
    prim = primOf(ctx.Pool, knownType_);
  } else if (auto it = ctx.NodeType.find(n->NodeID()); it != ctx.NodeType.end()) {
    prim = primOf(ctx.Pool, it->second);
  }
  if (prim == nullptr || !prim->CName.empty()) return;
  std::optional<uint64_t> limit = literalLimit(prim->Kind, ctx.targetLayout().WordSize);
  if (!limit) return;
  const ParentLink* link = parentOf(n);
  const auto* unary = link != nullptr && link->role == Role::UnaryOperand ? ast::As<ast::UnaryExpr>(link->parent) : nullptr;
  bool negated = unary != nullptr && unary->Op == token::Kind::Minus;
  // The report names the literal as written, its minus sign included.
  auto report = [&] {
    ctx.Diag(IntLitOverflow{n->Span, negated ? "-" + n->Value : n->Value, std::string(intern::PrimName(prim->Kind))});
  };
  // An unsigned type holds no negated literal, -0 included: a minus sign
  // in an unsigned place is a mistake whatever follows it.
  if (intern::UnsignedIntKind(prim->Kind)) {
    if (negated) {
      report();
      return;
    }
  } else if (negated) {
    *limit += 1;
  }
  if (std::optional<uint64_t> plain = token::ParsePlainDecimal(n->Value)) {
    if (*plain > *limit) report();
    return;
  }
  // Literals are decimal unless they carry a 0b, 0o or 0x prefix; a leading
  // zero is a digit like any other.
  support::Result<uint64_t> value = token::ParseIntLitBits(n->Value, true);
  if (!value.ok() || *value > *limit) report();
}

}  // namespace ryn::transform::solver

// ---- Values that do not fit where they flow ----

namespace ryn::transform::solver {

namespace {

enum class LitKind { None, String, Int, Bool };

LitKind litKind(const intern::Pool& pool, Index v) {
  const intern::Value& value = pool.Get(v);
  if (std::holds_alternative<intern::StringValue>(value)) return LitKind::String;
  if (std::holds_alternative<intern::IntValue>(value)) return LitKind::Int;
  if (std::holds_alternative<intern::BoolValue>(value)) return LitKind::Bool;
  return LitKind::None;
}

}  // namespace

// A value's literal members: the value alone, or a union of literals of one
// kind.
std::optional<std::vector<Index>> singletonMembers(const intern::Pool& pool, Index t) {
  if (litKind(pool, t) != LitKind::None) return std::vector<Index>{t};
  const auto* u = pool.GetIf<intern::UnionType>(t);
  if (u == nullptr) return std::nullopt;
  std::span<const Index> members = pool.SeqGet(u->Members);
  if (members.empty()) return std::nullopt;
  LitKind kind = litKind(pool, members[0]);
  if (kind == LitKind::None) return std::nullopt;
  for (Index m : members) {
    if (litKind(pool, m) != kind) return std::nullopt;
  }
  return std::vector<Index>(members.begin(), members.end());
}

// A union mixing integer and string literals.
std::optional<std::vector<Index>> mixedSingletonMembers(const intern::Pool& pool, Index t) {
  const auto* u = pool.GetIf<intern::UnionType>(t);
  if (u == nullptr || intern::SingletonUnion(pool, *u)) return std::nullopt;
  std::span<const Index> members = pool.SeqGet(u->Members);
  if (members.empty()) return std::nullopt;
  for (Index m : members) {
    LitKind kind = litKind(pool, m);
    if (kind != LitKind::Int && kind != LitKind::String) return std::nullopt;
  }
  return std::vector<Index>(members.begin(), members.end());
}

namespace {
bool contains(const std::vector<Index>& list, Index v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
bool isOperand(const ParentLink* link) {
  return link != nullptr && (link->role == Role::UnaryOperand || link->role == Role::BinaryOperand);
}
}  // namespace

bool PostSolveChecks::callArgUnionWraps(ast::Expr* x, uint32_t t) {
  const ParentLink* link = parentOf(x);
  auto* call = link != nullptr && link->role == Role::CallArg ? ast::As<ast::CallExpr>(link->parent) : nullptr;
  if (call == nullptr) return false;
  Context& ctx = a_.ctx();
  auto target = ctx.CallTargets.find(call);
  if (target == ctx.CallTargets.end() || target->second == nullptr || target->second->ParamTypes.empty()) return false;
  const MonomorphInstance* inst = target->second;
  int64_t i = link->index;
  const auto* arrow = inst->Decl != nullptr ? ast::As<ast::ArrowExpr>(inst->Decl->Value) : nullptr;
  if (ast::Is<ast::Ident>(call->Callee) && arrow != nullptr) {
    i += static_cast<int64_t>(arrow->Params.size()) - static_cast<int64_t>(call->Args.size());
  }
  if (i < 0 || i >= static_cast<int64_t>(inst->ParamTypes.size())) return false;
  Index p = inst->ParamTypes[static_cast<size_t>(i)];
  const intern::Pool& pool = ctx.Pool;
  return p != 0 && p != t && pool.GetIf<intern::UnionType>(p) != nullptr &&
         pool.GetIf<intern::UnionType>(t) == nullptr && a_.assignable(t, p);
}

void PostSolveChecks::recordFlowCoercion(ast::Expr* x) {
  // Only a value in one of these places is reported; the others are not
  // asked for their expected type at all.
  const ParentLink* place = parentOf(x);
  // No place, or one whose expectation is settled (the value's own type, or
  // none): nothing to compare.
  if (place == nullptr || place->settled) return;
  switch (place->role) {
    case Role::DeclValue: case Role::StructLitField: case Role::Return: case Role::AssignValue:
    case Role::CallArg: case Role::UnaryOperand: case Role::BinaryOperand: case Role::FieldDefault:
    case Role::ArrayElem: break;
    case Role::CatchDefault: {
      // A plain default value takes the payload's place; a handler function
      // or a handler block is judged by what it returns.
      auto* c = ast::As<ast::CatchExpr>(place->parent);
      if (c == nullptr || c->Form != ast::CatchForm::CDefault) return;
      auto dt = typeOf(x);
      if (!dt) return;
      Index sig = *dt;
      if (const auto* closure = pool_.GetIf<intern::ClosureType>(sig)) sig = closure->Sig;
      if (const auto* fn = pool_.GetIf<intern::FnType>(sig)) {
        // A handler function's result stands in for the payload: it must
        // fit there as a default value would.
        auto ct = typeOf(c);
        if (ct && fn->Ret != 0 && fn->Ret != *ct && !intern::IsNoValue(pool_, fn->Ret) &&
            !a_.assignable(fn->Ret, *ct)) {
          emitNotAssignable(x, fn->Ret, *ct);
        }
        return;
      }
      break;
    }
    default: return;
  }
  // Nor is a value whose place expects nothing whatever the types.
  if (a_.expectsNothing(place)) return;
  auto t = typeOf(x);
  if (!t || callArgUnionWraps(x, *t)) return;
  Expectation want = a_.expectedType(x, 0);
  if (!want.expected || !want.available || want.type == 0) return;
  Index e = want.type;
  if (*t == e) return;
  Context& ctx = a_.ctx();
  const intern::Pool& pool = ctx.Pool;
  if (pool.GetIf<intern::COpaqueType>(*t) != nullptr) return;
  const ParentLink* link = parentOf(x);
  auto known = a_.Value(x);
  bool knownIn = false;
  if (const auto* iface = pool.GetIf<intern::InterfaceType>(e)) {
    if (pool.GetIf<intern::PointerType>(*t) == nullptr || !a_.flow().satisfiesInterfaceType(*t, *iface) ||
        a_.implementationMismatched(*t, e)) {
      emitNotAssignable(x, *t, e);
    }
    return;
  }
  if (auto bounds = RangeValueBounds(pool, ctx.WellKnown.Range, e)) {
    if (isOperand(link) && a_.assignable(*t, a_.prim(PrimKind::I32))) return;
    if (known && *known != 0) {
      if (const auto* iv = pool.GetIf<intern::IntValue>(*known)) {
        support::Result<uint64_t> bits = token::ParseIntLitBits(iv->Lit, false);
        auto n = bits.ok() ? static_cast<int64_t>(*bits) : 0;
        if (bits.ok() && bounds->Low <= n && n < bounds->High) return;
      }
    }
    emitNotAssignable(x, *t, e);
    return;
  }
  if (auto mixed = mixedSingletonMembers(pool, e)) {
    if (!(known && contains(*mixed, *known))) emitNotAssignable(x, *t, e);
    return;
  }
  if (auto members = singletonMembers(pool, e)) {
    if (isOperand(link) && !members->empty()) {
      Index first = (*members)[0];
      if (const auto* iv = pool.GetIf<intern::IntValue>(first); iv != nullptr && a_.assignable(*t, iv->Type)) return;
      if (pool.GetIf<intern::BoolValue>(first) != nullptr && a_.assignable(*t, a_.prim(PrimKind::Bool))) return;
    }
    knownIn = known && contains(*members, *known);
    if (knownIn || contains(*members, *t)) return;
    if (auto own = singletonMembers(pool, *t)) {
      bool all = true;
      for (Index m : *own) all = all && contains(*members, m);
      if (all) return;
    }
    emitNotAssignable(x, *t, e);
    return;
  }
  const intern::Value& ev = pool.Get(e);
  if (std::holds_alternative<intern::UnionType>(ev) && a_.assignable(*t, e)) return;
  const intern::OriginKey* origin = nullptr;
  if (const auto* s = std::get_if<intern::StructType>(&ev)) origin = &s->Origin;
  if (const auto* en = std::get_if<intern::EnumType>(&ev)) origin = &en->Origin;
  if (origin != nullptr && origin->Mode == intern::OriginMode::Instance && a_.flow().genericWidenApplies(*t, e)) return;
  if (std::holds_alternative<intern::StructType>(ev) && pool.GetIf<intern::StructType>(*t) != nullptr &&
      a_.flow().shapeCompatibleSeen(*t, e, nullptr)) {
    return;
  }
  if (a_.assignable(*t, e)) return;
  // An array element is widened to the element type when no bits are lost.
  if (link->role == Role::ArrayElem && ctx.IntegerWidens(*t, e)) return;
  emitNotAssignable(x, *t, e);
}

bool PostSolveChecks::isCLandIntToPointer(uint32_t from, uint32_t to, const ast::Expr* x) {
  Context& ctx = a_.ctx();
  const intern::Pool& pool = ctx.Pool;
  const intern::PrimitiveType* prim = primOf(pool, from);
  if (prim == nullptr || !intern::IsIntKind(prim->Kind)) return false;
  if (pool.GetIf<intern::PointerType>(to) == nullptr && pool.GetIf<intern::CPointerType>(to) == nullptr) return false;
  const ParentLink* link = parentOf(x);
  if (link == nullptr) return false;
  const ast::Node* written = nullptr;
  if (link->role == Role::DeclValue) {
    if (const auto* d = ast::As<ast::ValueDecl>(link->parent)) written = d->Type;
  } else if (link->role == Role::Return) {
    if (const auto* arrow = ast::As<ast::ArrowExpr>(link->parent)) written = arrow->Return;
  }
  const ast::Node* elem = nullptr;
  if (const auto* p = ast::As<ast::PointerType>(written)) elem = p->Element;
  if (const auto* p = ast::As<ast::CPointerType>(written)) elem = p->Element;
  const auto* member = ast::As<ast::FieldExpr>(elem);
  const auto* ns = member == nullptr ? nullptr : ast::As<ast::Ident>(member->Subject);
  Symbol* sym = ns == nullptr ? nullptr : ctx.Symbols.Of.Get(ns);
  return sym != nullptr && sym->Kind == SymbolKind::SymCNamespace;
}

std::optional<RelatedLocation> PostSolveChecks::expectedTypeNote(const ast::Expr* x) {
  const ParentLink* link = parentOf(x);
  if (link == nullptr) return std::nullopt;
  Context& ctx = a_.ctx();
  // The declaration that writes the type (`owner`) may lie in another file,
  // an imported one or a standard-library package: the note points there.
  auto at = [&](const ast::Node* owner, const ast::Node* type) -> std::optional<RelatedLocation> {
    if (type == nullptr) return std::nullopt;
    if (const auto* id = ast::As<ast::Ident>(type); id != nullptr && id->Name == "_") return std::nullopt;
    return NoteIn(ctx.FileOfNode(owner), type->NodeSpan(), "expected type declared here");
  };
  switch (link->role) {
    case Role::DeclValue:
      if (const auto* d = ast::As<ast::ValueDecl>(link->parent)) return at(d, d->Type);
      return std::nullopt;
    case Role::Return:
      if (const auto* arrow = ast::As<ast::ArrowExpr>(link->parent)) return at(arrow, arrow->Return);
      return std::nullopt;
    case Role::AssignValue: {
      const auto* assign = ast::As<ast::AssignStmt>(link->parent);
      const auto* id = assign == nullptr ? nullptr : ast::As<ast::Ident>(assign->LHS);
      Symbol* sym = id == nullptr ? nullptr : ctx.Symbols.Of.Get(id);
      ast::ValueDecl* decl = sym == nullptr ? nullptr : a_.declForSym(sym);
      return decl == nullptr ? std::nullopt : at(decl, decl->Type);
    }
    case Role::CallArg: {
      auto* call = ast::As<ast::CallExpr>(link->parent);
      if (call == nullptr) return std::nullopt;
      auto i = static_cast<size_t>(link->index);
      if (auto* f = ast::As<ast::FieldExpr>(call->Callee)) {
        Symbol* sym = ctx.Symbols.Of.Get(f);
        const auto* decl = sym == nullptr ? nullptr : ast::As<ast::CFnDecl>(sym->Decl);
        if (decl != nullptr && i < decl->Params.size() && decl->Params[i]->Type != nullptr) {
          return at(decl, decl->Params[i]->Type);
        }
        return std::nullopt;
      }
      auto* id = ast::As<ast::Ident>(call->Callee);
      if (id == nullptr || overloaded(id->Name)) return std::nullopt;
      Symbol* sym = ctx.Symbols.Of.Get(id);
      ast::ValueDecl* decl = sym == nullptr ? nullptr : a_.declForSym(sym);
      const auto* arrow = decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(decl->Value);
      if (arrow == nullptr || i >= arrow->Params.size()) return std::nullopt;
      return at(decl, arrow->Params[i]->Type);
    }
    case Role::FieldDefault: {
      const auto* s = ast::As<ast::StructExpr>(link->parent);
      auto i = static_cast<size_t>(link->index);
      if (s == nullptr || i >= s->Fields.size()) return std::nullopt;
      return at(s, s->Fields[i]->Type);
    }
    default: return std::nullopt;
  }
}

void PostSolveChecks::emitNotAssignable(ast::Expr* x, uint32_t from, uint32_t to) {
  const ParentLink* link = parentOf(x);
  if (link == nullptr || isCLandIntToPointer(from, to, x)) return;
  NotAssignable d;
  switch (link->role) {
    case Role::DeclValue: d.Context = "init"; break;
    case Role::StructLitField:
      d.Context = "field";
      d.FieldName = std::string(link->name());
      break;
    case Role::Return: d.Context = "return"; break;
    case Role::AssignValue: d.Context = "assign"; break;
    case Role::CallArg:
      d.Context = "arg";
      d.ArgIndex = link->index;
      break;
    case Role::UnaryOperand:
    case Role::BinaryOperand: d.Context = "operand"; break;
    // An element is stored at the literal's element type: one that does not
    // fit would be cut or reinterpreted when the array is built.
    case Role::ArrayElem: d.Context = "elem"; break;
    case Role::CatchDefault: d.Context = "catch"; break;
    case Role::Yield: d.Context = "break"; break;
    case Role::FieldDefault: {
      d.Context = "field";
      const auto* s = ast::As<ast::StructExpr>(link->parent);
      if (s != nullptr && link->index >= 0 && static_cast<size_t>(link->index) < s->Fields.size()) {
        d.FieldName = s->Fields[static_cast<size_t>(link->index)]->Name;
      }
      break;
    }
    default: return;
  }
  if (!reported_.insert(x->NodeID()).second) return;
  const intern::Pool& pool = a_.ctx().Pool;
  d.From = intern::Format(pool, from);
  d.To = intern::Format(pool, to);
  DiagBase base(x->NodeSpan());
  if (auto note = expectedTypeNote(x)) base = base.WithRelated({*note});
  static_cast<DiagBase&>(d) = base;
  a_.ctx().Diag(std::move(d));
}

}  // namespace ryn::transform::solver

namespace ryn::transform::solver {

void Analyzer::checkInstanceConditions() {
  if (instanceConds_.empty()) return;
  // The conditions by the function declaration around them.
  absl::flat_hash_map<const ast::ValueDecl*, std::vector<ast::Expr*>> byDecl;
  for (const auto& [decl, cond] : instanceConds_) byDecl[decl].push_back(cond);
  absl::flat_hash_set<ast::Expr*> reported;
  Index boolean = prim(PrimKind::Bool);
  for (const auto& [key, inst] : ctx_.Monomorphs) {
    if (inst == nullptr) continue;
    auto it = byDecl.find(inst->Decl);
    if (it == byDecl.end()) continue;
    for (ast::Expr* cond : it->second) {
      const Index* t = inst->Overlays.NodeType.Find(cond->NodeID());
      if (t == nullptr || *t == 0 || assignable(*t, boolean) || !reported.insert(cond).second) continue;
      std::string name = TypeSourceName(ctx_.Pool, *t);
      ctx_.DiagAt(cond, NotAssignable{cond->NodeSpan(), "condition", name.empty() ? intern::Format(ctx_.Pool, *t) : name,
                                      "bool", 0, ""});
    }
  }
}


// A struct literal whose type depends on a function's known parameters
// (`Box(N){ v: … }`) is typed in each instance only: there each written
// field must hold a value its field's type takes, or the field would be
// built from a value of another size.
void Analyzer::checkInstanceStructLits() {
  if (instanceLits_.empty()) return;
  absl::flat_hash_map<const ast::ValueDecl*, std::vector<ast::StructLit*>> byDecl;
  for (const auto& [decl, lit] : instanceLits_) byDecl[decl].push_back(lit);
  absl::flat_hash_set<const ast::Expr*> reported;
  // The instances in the order they were made: the first that refuses a
  // value is the one reported.
  for (const auto& [key, inst] : ctx_.Monomorphs) {
    if (inst == nullptr) continue;
    auto it = byDecl.find(inst->Decl);
    if (it == byDecl.end()) continue;
    for (ast::StructLit* lit : it->second) {
      const Index* t = inst->Overlays.NodeType.Find(lit->NodeID());
      // A literal this instance analysed (its written type has a type) but
      // could not type leaves a type argument to inference: that is
      // reported at the argument. One in code the instance folded away
      // has nothing recorded.
      if ((t == nullptr || *t == 0) && inst->Overlays.NodeType.Find(lit->Type->NodeID()) != nullptr) {
        std::vector<ast::Ident*> holes = returnTypeHoles(lit->Type);
        if (!holes.empty()) emitInferHole(holes.front(), "struct literal");
        continue;
      }
      const auto* s = t != nullptr && *t != 0 ? ctx_.Pool.GetIf<intern::StructType>(*t) : nullptr;
      if (s == nullptr) continue;
      for (const ast::StructLitField& f : lit->Fields) {
        if (f.Value == nullptr) continue;
        const Index* v = inst->Overlays.NodeType.Find(f.Value->NodeID());
        if (v == nullptr || *v == 0) continue;
        for (const auto& field : s->Fields) {
          if (field.Name != f.Name || field.Type == 0 || assignable(*v, field.Type)) continue;
          if (!reported.insert(f.Value).second) continue;
          NotAssignable d{f.Value->NodeSpan(), "field", intern::Format(ctx_.Pool, *v),
                          intern::Format(ctx_.Pool, field.Type), 0, ""};
          d.FieldName = f.Name;
          ctx_.DiagAt(f.Value, std::move(d));
        }
      }
    }
  }
}

// A method declared on an interface is chosen for a concrete receiver by the
// names of the interface's methods; a receiver whose methods of those names
// take other parameters or give another result has no table to call
// through, and the call is refused where the receiver stands.
void Analyzer::checkInterfaceReceivers() {
  absl::flat_hash_set<const ast::Expr*> reported;
  for (const UnservedReceiver& r : unservedReceivers_) {
    if (!reported.insert(r.receiver).second) continue;
    RelatedLocation note =
        NoteIn(ctx_.FileOfNode(r.declaredType), r.declaredType->NodeSpan(), "expected type declared here");
    NotAssignable d{DiagBase(r.receiver->NodeSpan()).WithRelated({note}), "receiver",
                    intern::Format(ctx_.Pool, r.concrete), intern::Format(ctx_.Pool, r.iface), 0, ""};
    ctx_.DiagAt(r.receiver, std::move(d));
  }
}

}  // namespace ryn::transform::solver
