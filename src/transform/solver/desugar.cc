// Desugaring of one solved frame: indexing, index assignment, for-in over a
// user type, binary operators and compound assignments become calls of
// @-methods, and catch expressions become two-armed switches. The tree is
// never changed: the synthesized nodes live in the overlay maps keyed by the
// node they stand for, share the operand nodes, carry the replaced node's
// span and take their identities from the operand's file. Decisions are
// taken on the types the previous drain solved; a type not solved yet does
// not qualify.
#include <string>

#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// The operator of a compound assignment arrives as its plain binary kind: `a += b` comes in as
// Plus and gives @compAdd. A kind without an entry gives nullopt, which both callers take as
// leaving the assignment alone.
std::optional<std::string_view> compoundMethod(token::Kind op) {
  using Tok = token::Kind;
  switch (op) {
    case Tok::Plus: return "@compAdd";
    case Tok::Minus: return "@compSub";
    case Tok::Star: return "@compMul";
    case Tok::Slash: return "@compDiv";
    case Tok::Percent: return "@compMod";
    case Tok::Pipe: return "@compBor";
    case Tok::Amp: return "@compBand";
    case Tok::Caret: return "@compBxor";
    case Tok::Shl: return "@compShl";
    case Tok::Shr: return "@compShr";
    default: return std::nullopt;
  }
}

// synthBinaryEdges asks this before it looks up a method, so an operator whose receiver is a
// pointer of one of these three kinds is never rewritten.
bool isPointerLike(const intern::Pool& pool, Index t) {
  return pool.GetIf<intern::PointerType>(t) != nullptr || pool.GetIf<intern::ArrayPointerType>(t) != nullptr ||
         pool.GetIf<intern::CPointerType>(t) != nullptr;
}

// The type of an already solved query, without demanding anything new.
std::optional<Index> solvedType(Analyzer& a, ast::Expr* e, int64_t env) {
  Answer t = a.needType(e, env);
  // Index 0 counts as unsolved even when the answer is ok, so a caller that gets a value can pass
  // it straight to the pool.
  if (!t.ok || t.value == 0) return std::nullopt;
  return t.value;
}

}  // namespace

// Spelling of an operator for the OperatorNotImplemented diagnostic. A kind outside the list gives
// an empty string, not an error.
std::string_view operatorSourceSym(token::Kind op) {
  using Tok = token::Kind;
  switch (op) {
    case Tok::Plus: return "+";
    case Tok::Minus: return "-";
    case Tok::Star: return "*";
    case Tok::Slash: return "/";
    case Tok::Percent: return "%";
    case Tok::Eq: return "==";
    case Tok::NotEq: return "!=";
    case Tok::Lt: return "<";
    case Tok::Gt: return ">";
    case Tok::LtEq: return "<=";
    case Tok::GtEq: return ">=";
    case Tok::Pipe: return "|";
    case Tok::Amp: return "&";
    case Tok::Caret: return "^";
    case Tok::Shl: return "<<";
    case Tok::Shr: return ">>";
    default: return "";
  }
}

// Tells the types on which an operator can only work through a method. synthBinaryEdges reports a
// missing method for these alone; for other types it leaves the expression as it stands.
bool operatorNeedsMethod(const intern::Pool& pool, Index t) {
  const intern::Value& v = pool.Get(t);
  if (std::holds_alternative<intern::ArrayType>(v) || std::holds_alternative<intern::StructType>(v) ||
      std::holds_alternative<intern::ClosureType>(v) || std::holds_alternative<intern::EnumType>(v) ||
      std::holds_alternative<intern::InterfaceType>(v)) {
    return true;
  }
  // A union is exempt when SingletonUnion accepts it; every other union needs the method.
  if (const auto* u = std::get_if<intern::UnionType>(&v)) return !intern::SingletonUnion(pool, *u);
  return false;
}

// Types that a for-in loop walks without calling methods. synthForInEdges makes no calls for
// these, so a type added here also loses its @index and len substitutes.
bool Analyzer::builtinIterable(Index t) {
  if (isRangeType(t)) return true;
  const intern::Value& v = ctx_.Pool.Get(t);
  if (std::holds_alternative<intern::ArrayType>(v) || std::holds_alternative<intern::ArrayPointerType>(v)) return true;
  if (const auto* st = std::get_if<intern::StructType>(&v)) {
    // A slice is known by its shape, not by a name: exactly two fields, "ptr" first and "len"
    // second, with a C pointer as the type of the first. A struct with a third field, or with the
    // two swapped, counts as a user type.
    return st->Fields.size() == 2 && st->Fields[0].Name == "ptr" && st->Fields[1].Name == "len" &&
           ctx_.Pool.GetIf<intern::CPointerType>(st->Fields[0].Type) != nullptr;
  }
  return false;
}

// Generic means bound through the receiver or through a non-empty argument list. A null instance
// is not generic, and Args is tested against 0 before the sequence is read.
bool instanceIsGeneric(const intern::Pool& pool, const MonomorphInstance* inst) {
  return inst != nullptr && (!inst->RecvBindings.empty() || (inst->Args != 0 && !pool.SeqGet(inst->Args).empty()));
}

// Files a replacement where its frame will look for it. An instance gets it in its own overlay;
// the context gets it too unless the instance is generic. Two instances of one generic body share
// the tree node but may need different replacements, so a shared entry would let the later one
// overwrite the earlier.
template <typename K, typename V>
void Analyzer::storeSubst(MonomorphInstance* inst, std::optional<absl::flat_hash_map<K*, V*>> Overlays::*member, K* key,
                          V* value) {
  if (inst != nullptr) {
    auto& m = inst->Overlays.*member;
    // The map is optional and comes into being with its first entry, so an empty optional means
    // nothing was replaced.
    if (!m) m.emplace();
    (*m)[key] = value;
  }
  if (inst == nullptr || !instanceIsGeneric(ctx_.Pool, inst)) {
    auto& m = ctx_.*member;
    if (!m) m.emplace();
    (*m)[key] = value;
  }
}

// Builds `recv.method(args)` around the existing operand nodes, without copying them. The receiver
// therefore needs an identity already, as the new nodes are anchored to it.
ast::CallExpr* Analyzer::synthCall(token::Span span, ast::Expr* recv, std::string_view method,
                                   std::vector<ast::Expr*> args) {
  auto* field = ctx_.Syntax.New<ast::FieldExpr>();
  field->Span = span;
  field->Subject = recv;
  field->Name = std::string(method);
  field->NameSpan = span;
  auto* call = ctx_.Syntax.New<ast::CallExpr>();
  call->Span = span;
  call->Callee = field;
  call->Args = std::move(args);
  // Done last, when the callee and the arguments already hang from the call.
  ctx_.AssignIDsAnchored(call, recv);
  return call;
}

// True when the expression denotes a type and not a runtime value. The syntactic test comes first,
// then a known value that is itself a type, and last an expression whose own type is the primitive
// Type, which covers a type whose value is not known.
bool Analyzer::exprIsTypeValue(ast::Expr* expr, int64_t env) {
  if (ast::Is<ast::TypeOfExpr>(expr)) return true;
  if (Answer v = need(expr, env); v.ok && v.value != 0 && !isValueKind(v.value)) return true;
  Answer t = needType(expr, env);
  return t.ok && t.value == prim(intern::PrimKind::Type);
}

void Analyzer::synthIndexEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst) {
  // The replacements go into one overlay only: the instance's if there is one, generic or not,
  // else the context's. This differs from storeSubst, which may write both.
  Overlays& ov = inst != nullptr ? inst->Overlays : static_cast<Overlays&>(ctx_);
  // An unsolved subject is not user indexed, so it is skipped. Arrays, C pointers and array
  // pointers keep their built-in indexing.
  auto userIndexed = [&](ast::Expr* subject) {
    auto t = solvedType(*this, subject, env);
    if (!t) return false;
    const intern::Value& v = ctx_.Pool.Get(*t);
    return !std::holds_alternative<intern::ArrayType>(v) && !std::holds_alternative<intern::CPointerType>(v) &&
           !std::holds_alternative<intern::ArrayPointerType>(v);
  };
  for (ast::IndexExpr* ix : scan.idxReads) {
    if (!userIndexed(ix->Subject)) continue;
    // `x[i]` becomes `x.@index(i)`; when the index has a range type, `x[r]` becomes `x.@slice(r)`.
    std::string_view method = "@index";
    if (auto it = solvedType(*this, ix->Index, env); it && isRangeType(*it)) method = "@slice";
    ast::CallExpr* call = synthCall(ix->Span, ix->Subject, method, {ix->Index});
    ov.IndexCallSubst[ix] = call;
    seedType(call, env);
    registerInstance(call, env);
  }
  for (ast::AssignStmt* as : scan.idxWrites) {
    // The cast has no fallback, so the scanner may list an assignment here only if its left side
    // is an index expression.
    auto* ix = ast::Cast<ast::IndexExpr>(as->LHS);
    if (!userIndexed(ix->Subject)) continue;
    // The call stands for the whole statement, not for the index expression: `x[i] = v` becomes
    // `x.@setIndex(i, v)`, hence the key and the span of the assignment.
    ast::CallExpr* call = synthCall(as->Span, ix->Subject, "@setIndex", {ix->Index, as->RHS});
    ov.IndexSetSubst[as] = call;
    seedType(call, env);
    registerInstance(call, env);
  }
}

// Each operator either becomes a method call, stays built in, or is reported. The checks run in
// that order of need: type operands and pointers drop out first, then the method is looked up, and
// only a failed lookup can lead to the diagnostic.
void Analyzer::synthBinaryEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst) {
  bool generic = instanceIsGeneric(ctx_.Pool, inst);
  for (ast::BinaryExpr* b : scan.binaries) {
    auto op = binaryOpDesugar(b->Op);
    if (!op) continue;
    if (b->Op == token::Kind::Eq || b->Op == token::Kind::NotEq) {
      // One type operand is enough to keep `==` and `!=` built in, while `|` below needs a type on
      // both sides.
      if (exprIsTypeValue(b->LHS, env) || exprIsTypeValue(b->RHS, env)) continue;
    } else if (b->Op == token::Kind::Pipe) {
      if (exprIsTypeValue(b->LHS, env) && exprIsTypeValue(b->RHS, env)) continue;
    }
    // With swap set the right operand is the receiver, so `a op b` becomes `b.method(a)`. The type
    // check, the method lookup and any diagnostic then concern the right operand's type.
    ast::Expr* recv = op->swap ? b->RHS : b->LHS;
    ast::Expr* arg = op->swap ? b->LHS : b->RHS;
    auto t = solvedType(*this, recv, env);
    if (!t || isPointerLike(ctx_.Pool, *t)) continue;
    if (instanceResolveMethod(*t, op->name, 1) != nullptr) {
      ast::CallExpr* call = synthCall(b->Span, recv, op->name, {arg});
      ast::Expr* sub = call;
      // An operator served by the opposite method wraps the call in `!`. The wrapper replaces the
      // binary expression, but the inner call is what gets registered as an instance, since it is
      // the node that has a callee. Both need a type, so both are seeded.
      if (op->negate) {
        auto* neg = ctx_.Syntax.New<ast::UnaryExpr>();
        neg->Span = b->Span;
        neg->Op = token::Kind::Bang;
        neg->Operand = call;
        ctx_.AssignIDsAnchored(neg, call);
        sub = neg;
      }
      storeSubst(inst, &Overlays::BinaryCallSubst, b, sub);
      seedType(sub, env);
      registerInstance(call, env);
      seedType(call, env);
      continue;
    }
    // Enums that EquatableEnum accepts can be compared without a method, so its absence is no
    // error.
    if ((b->Op == token::Kind::Eq || b->Op == token::Kind::NotEq) && intern::EquatableEnum(ctx_.Pool, *t)) continue;
    // A missing method is reported from here only inside a generic instance, where the operand
    // type depends on the instantiation.
    if (!generic || !operatorNeedsMethod(ctx_.Pool, *t)) continue;
    // The right side of `a op= b`: when the compound method serves the
    // assignment, this binary expression never runs and needs no method.
    if (compoundReplaces(b, env)) continue;
    std::vector<RelatedLocation> notes;
    if (auto note = TypeDeclNote(&ctx_, *t, "type defined here")) notes.push_back(*note);
    OperatorNotImplemented d{DiagBase(b->Span).WithRelated(notes)};
    d.Sym = std::string(operatorSourceSym(b->Op));
    d.Method = std::string(op->name);
    d.Type = intern::Format(ctx_.Pool, *t);
    ctx_.Diag(std::move(d));
  }
}

// Tells whether synthCompoundEdges will bypass this binary expression. It must be the direct right
// side of an assignment whose operator is not plain `=`, and the left side's type must have the
// compound method. For `a += b` held with `a + b` on the right, that means @compAdd on the type of
// `a`. Keep the method test the same as in synthCompoundEdges, or the diagnostic and the rewrite
// will disagree.
bool Analyzer::compoundReplaces(ast::BinaryExpr* b, int64_t env) {
  const ParentLink* link = parentOf(b);
  if (link == nullptr || link->role != Role::AssignValue) return false;
  auto* as = ast::As<ast::AssignStmt>(link->parent);
  if (as == nullptr || as->RHS != b || as->Op == token::Kind::Assign || as->Op == token::Kind{}) return false;
  auto method = compoundMethod(as->Op);
  if (!method) return false;
  auto t = solvedType(*this, as->LHS, env);
  return t && instanceResolveMethod(*t, *method, 1) != nullptr;
}

void Analyzer::synthCompoundEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst) {
  for (ast::AssignStmt* as : scan.compounds) {
    auto method = compoundMethod(as->Op);
    if (!method) continue;
    auto t = solvedType(*this, as->LHS, env);
    // Without the method the assignment keeps its binary right side, and synthBinaryEdges decides
    // about that one.
    if (!t || instanceResolveMethod(*t, *method, 1) == nullptr) continue;
    ast::Expr* arg = as->RHS;
    // With `a + b` on the right side, only `b` is passed, giving `a.@compAdd(b)`; passing the
    // whole expression would apply the operator twice. The bypassed node is recorded as dead in
    // the context, whichever instance is being solved.
    if (auto* b = ast::As<ast::BinaryExpr>(as->RHS)) {
      arg = b->RHS;
      if (!ctx_.CompoundDeadBinaries) ctx_.CompoundDeadBinaries.emplace();
      ctx_.CompoundDeadBinaries->insert(b);
    }
    ast::CallExpr* call = synthCall(as->Span, as->LHS, *method, {arg});
    storeSubst(inst, &Overlays::CompoundCallSubst, as, call);
    seedType(call, env);
    registerInstance(call, env);
  }
}

void Analyzer::synthForInEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst) {
  // The same rule as in storeSubst, written out again because the two for-in maps are plain maps
  // and not optionals.
  bool both = inst == nullptr || !instanceIsGeneric(ctx_.Pool, inst);
  auto store = [&](auto member, ast::ForInStmt* f, ast::CallExpr* call) {
    if (inst != nullptr) (inst->Overlays.*member)[f] = call;
    if (both) (ctx_.*member)[f] = call;
    registerInstance(call, env);
    seedType(call, env);
  };
  for (ast::ForInStmt* f : scan.forIns) {
    auto t = solvedType(*this, f->Iter, env);
    if (!t || builtinIterable(*t)) continue;
    // The element call is built with a literal 0 as index, so that solving it gives the element
    // type; the literal takes the span of the loop.
    auto* zero = ctx_.Syntax.New<ast::IntLit>();
    zero->Span = f->Span;
    zero->Value = "0";
    store(&Overlays::ForInCallSubst, f, synthCall(f->Span, f->Iter, "@index", {zero}));
    // A len method is optional here: without one the loop gets its @index call and no length
    // entry.
    if (instanceResolveMethod(*t, "len", 0) != nullptr) {
      store(&Overlays::ForInLenSubst, f, synthCall(f->Span, f->Iter, "len", {}));
    }
  }
}

// ---- Catch expressions ----

bool Analyzer::catchDefaultIsHandler(ast::Expr* def, int64_t env) {
  if (def == nullptr) return false;
  auto t = solvedType(*this, def, env);
  // A default whose type has a signature is called with the failure; any other default is itself
  // the result. An unsolved type counts as a plain value.
  return t && sigOf(ctx_.Pool, *t) != nullptr;
}

// Builds the switch that stands for a catch, with the success arm first. It returns a result
// without ok when the subject is unsolved, is not a wrapper enum or has an unfit shape, and the
// caller then leaves the catch alone. The arrow is the function a propagated failure returns from.
Analyzer::CatchDesugar Analyzer::desugarCatch(ast::CatchExpr* c, int64_t env, ast::ArrowExpr* arrow) {
  CatchDesugar none;
  auto subjectType = solvedType(*this, c->Subject, env);
  if (!subjectType) return none;
  const auto* et = ctx_.Pool.GetIf<intern::EnumType>(*subjectType);
  if (et == nullptr) return none;
  // The variants may not be filled in yet. Draining can add to the pool, so the enum is fetched
  // again instead of using the earlier pointer.
  if (auto [step, done] = needContent(*subjectType); !done) {
    drainSolver();
    et = ctx_.Pool.GetIf<intern::EnumType>(*subjectType);
    if (et == nullptr) return none;
  }
  // Only instances of the well-known Optional and Result qualify. For other enums success stays
  // null, even if they have a variant named Ok, and the check after the loop gives up.
  bool wrapper = et->Origin.Mode == intern::OriginMode::Instance && et->Origin.Callee != nullptr &&
                 (et->Origin.Callee == ctx_.WellKnown.Optional || et->Origin.Callee == ctx_.WellKnown.Result);
  const intern::VariantEntry* success = nullptr;
  const intern::VariantEntry* failure = nullptr;
  for (const auto& v : et->Variants) {
    if (wrapper && (v.Name == "Some" || v.Name == "Ok")) {
      success = &v;
    } else {
      failure = &v;
    }
  }
  if (success == nullptr || success->Payload.size() != 1 || failure == nullptr) return none;
  size_t n = failure->Payload.size();
  // The catch's identity makes the names distinct: for node 42 they are `$q42v` and `$q42e`, so
  // nested catches do not capture each other's binders. The frame dump parses this form.
  std::string valueName = "$q" + std::to_string(c->NodeID()) + "v";
  std::string errName = "$q" + std::to_string(c->NodeID()) + "e";
  token::Span span = c->Span;
  auto ident = [&](std::string name) {
    auto* id = ctx_.Syntax.New<ast::Ident>();
    id->Span = span;
    id->Name = std::move(name);
    return id;
  };
  auto bind = [&](std::string name) {
    auto* b = ctx_.Syntax.New<ast::BindPattern>();
    b->Span = span;
    b->Name = std::move(name);
    return b;
  };
  auto exprStmt = [&](ast::Expr* e) {
    auto* s = ctx_.Syntax.New<ast::ExprStmt>();
    s->Span = span;
    s->Expr = e;
    return s;
  };

  // Success: Some($v) / Ok($v) yields the payload.
  auto* valueBind = bind(valueName);
  auto* okPat = ctx_.Syntax.New<ast::CallPattern>();
  okPat->Span = span;
  okPat->Name = success->Name;
  okPat->Args = {valueBind};
  auto* valueUse = ident(valueName);
  auto* okArm = ctx_.Syntax.New<ast::Arm>();
  okArm->Span = span;
  okArm->Pattern = okPat;
  okArm->Body = exprStmt(valueUse);

  ast::BindPattern* errBind = nullptr;
  ast::Ident* errUse = nullptr;
  ast::Expr* returned = nullptr;
  ast::CallExpr* handlerCall = nullptr;
  ast::Stmt* failBody = nullptr;
  switch (c->Form) {
    // The failure is built anew from its variant name instead of returning the subject, so that it
    // can take its type from the enclosing function's return. With one payload this is `return
    // Name($q42e)`, without payload `return Name`.
    case ast::CatchForm::CPropagate: {
      auto* ret = ctx_.Syntax.New<ast::ReturnStmt>();
      ret->Span = span;
      if (n == 1) {
        errBind = bind(errName);
        errUse = ident(errName);
        auto* rewrap = ctx_.Syntax.New<ast::CallExpr>();
        rewrap->Span = span;
        rewrap->Callee = ident(failure->Name);
        rewrap->Args = {errUse};
        returned = rewrap;
      } else {
        returned = ident(failure->Name);
      }
      ret->Value = returned;
      auto* block = ctx_.Syntax.New<ast::Block>();
      block->Span = span;
      block->Stmts = {ret};
      failBody = block;
      break;
    }
    case ast::CatchForm::CDefault:
      if (catchDefaultIsHandler(c->Default, env)) {
        handlerCall = ctx_.Syntax.New<ast::CallExpr>();
        handlerCall->Span = span;
        handlerCall->Callee = c->Default;
        // A handler for a failure without payload is called with no arguments.
        if (n != 0) {
          errBind = bind(errName);
          errUse = ident(errName);
          handlerCall->Args = {errUse};
        }
        ctx_.AssignIDsAnchored(handlerCall, c);
        failBody = exprStmt(handlerCall);
      } else {
        failBody = exprStmt(c->Default);
      }
      break;
    case ast::CatchForm::CBlock:
      // The user's own block becomes the arm body as it is. No error binder is made, so a payload
      // is matched by a wildcard below.
      if (!ast::Is<ast::Block>(c->Default)) return none;
      failBody = ast::Cast<ast::Block>(c->Default);
      break;
    default:
      return none;
  }
  ast::Pattern* failPat = nullptr;
  // The pattern has to fit the payload: a bare name when there is none, else a call pattern
  // holding the binder, or `_` when the body does not use the error.
  if (n == 0) {
    auto* np = ctx_.Syntax.New<ast::NamePattern>();
    np->Span = span;
    np->Name = failure->Name;
    failPat = np;
  } else {
    auto* cp = ctx_.Syntax.New<ast::CallPattern>();
    cp->Span = span;
    cp->Name = failure->Name;
    if (errBind != nullptr) {
      cp->Args = {errBind};
    } else {
      auto* w = ctx_.Syntax.New<ast::WildcardPattern>();
      w->Span = span;
      cp->Args = {w};
    }
    failPat = cp;
  }
  auto* failArm = ctx_.Syntax.New<ast::Arm>();
  failArm->Span = span;
  failArm->Pattern = failPat;
  failArm->Body = failBody;

  auto* sw = ctx_.Syntax.New<ast::SwitchStmt>();
  sw->Span = span;
  sw->Subject = c->Subject;
  sw->Arms = {okArm, failArm};
  // Identities must exist before the steps below, which key the binder and parent tables by node
  // identity.
  ctx_.AssignIDsAnchored(sw, c);

  // Does by hand what name resolution does for written code: it records that the binder's value is
  // the subject seen through one variant, and gives the pattern and its use the same local symbol.
  auto binder = [&](ast::BindPattern* b, ast::Ident* use, const std::string& variant) {
    MatchBindInfo info;
    info.subject = c->Subject;
    PatStep step;
    step.variant = variant;
    info.path.push_back(step);
    matchBind_[b->NodeID()] = std::move(info);
    Symbol* sym = ctx_.NewSymbol(Symbol{});
    sym->Name = b->Name;
    sym->Kind = SymbolKind::SymLocal;
    sym->Decl = b;
    ctx_.Symbols.Of[b] = sym;
    if (use != nullptr) ctx_.Symbols.Of[use] = sym;
  };
  binder(valueBind, valueUse, success->Name);
  if (errBind != nullptr) binder(errBind, errUse, failure->Name);

  // Copied before the slot is made: making it may grow the table the link
  // points into.
  if (const ParentLink* link = parentOf(c)) {
    ParentLink copy = *link;
    // The switch takes the catch's place under its parent, but the settled state was reached for
    // the catch, so the switch starts without it.
    copy.settled = false;
    parent_.Slot(sw->NodeID()) = copy;
  }
  // Ties the returned expression to the enclosing function as its return value, and the error name
  // to the rebuilt variant as argument 0. With no arrow there is no function to tie to, so neither
  // link is made.
  if (c->Form == ast::CatchForm::CPropagate && arrow != nullptr) {
    ParentLink ret;
    ret.role = Role::Return;
    ret.parent = arrow;
    parent_.Slot(returned->NodeID()) = ret;
    if (auto* rewrap = ast::As<ast::CallExpr>(returned); rewrap != nullptr && errUse != nullptr) {
      ParentLink arg;
      arg.role = Role::CallArg;
      arg.parent = rewrap;
      arg.index = 0;
      parent_.Slot(errUse->NodeID()) = arg;
    }
  }
  CatchDesugar out;
  out.sw = sw;
  out.extra = c->Form == ast::CatchForm::CPropagate && n == 1 ? errUse : nullptr;
  out.ok = true;
  return out;
}

// Desugars the frame's catches one by one and solves each before the next, so a later catch can
// build on types an earlier one settled. It returns the error names used in propagated failures.
std::vector<ast::Expr*> Analyzer::synthCatchEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst,
                                                  ast::ArrowExpr* frameArrow) {
  if (!ctx_.CatchSubst) ctx_.CatchSubst.emplace();
  std::vector<ast::Expr*> extra;
  for (ast::CatchExpr* c : scan.catches) {
    ast::ArrowExpr* arrow = frameArrow;
    // A catch listed in catchArrow_ returns from that arrow and not from the frame's own.
    if (auto it = catchArrow_.find(c); it != catchArrow_.end()) arrow = it->second;
    CatchDesugar d = desugarCatch(c, env, arrow);
    if (!d.ok) continue;
    storeSubst(inst, &Overlays::CatchSubst, c, static_cast<ast::Expr*>(d.sw));
    // Only the arm bodies are walked; the patterns and the shared subject are not collected.
    ExprCollector coll(nullptr);
    for (ast::Arm* arm : d.sw->Arms) visitor::Walk(coll, arm->Body);
    seedType(d.sw, env);
    for (ast::Expr* e : coll.exprs) seedType(e, env);
    // The seeded queries have no answers until the solver is drained, so the types are copied into
    // the overlay only afterwards.
    drainSolver();
    Overlays& ov = inst != nullptr ? inst->Overlays : static_cast<Overlays&>(ctx_);
    for (ast::Expr* e : coll.exprs) {
      if (auto t = overlayType(e, env)) ov.NodeType[e->NodeID()] = *t;
    }
    if (auto t = overlayType(d.sw, env)) ov.NodeType[d.sw->NodeID()] = *t;
    if (d.extra != nullptr) extra.push_back(d.extra);
  }
  return extra;
}

}  // namespace ryn::transform::solver
