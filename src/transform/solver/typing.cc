// The type query: the type of every expression kind, with untyped literals
// taking the type their position expects; and the expectation of a position,
// read off the node's parent link.
#include "support/fatal.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

using Tok = token::Kind;

std::optional<OpMethod> binaryOpDesugar(token::Kind op) {
  switch (op) {
    case Tok::Plus: return OpMethod{"@add"};
    case Tok::Minus: return OpMethod{"@sub"};
    case Tok::Star: return OpMethod{"@mul"};
    case Tok::Slash: return OpMethod{"@div"};
    case Tok::Percent: return OpMethod{"@rem"};
    case Tok::Eq: return OpMethod{"@eq"};
    case Tok::NotEq: return OpMethod{"@eq", false, true};
    case Tok::Lt: return OpMethod{"@lt"};
    case Tok::Gt: return OpMethod{"@lt", true, false};
    case Tok::LtEq: return OpMethod{"@le"};
    case Tok::GtEq: return OpMethod{"@le", true, false};
    case Tok::Pipe: return OpMethod{"@bor"};
    case Tok::Amp: return OpMethod{"@band"};
    case Tok::Caret: return OpMethod{"@bxor"};
    case Tok::Shl: return OpMethod{"@shl"};
    case Tok::Shr: return OpMethod{"@shr"};
    default: return std::nullopt;
  }
}

namespace {
bool arithmeticOrBitOp(Tok op) {
  switch (op) {
    case Tok::Plus: case Tok::Minus: case Tok::Star: case Tok::Slash: case Tok::Percent:
    case Tok::Pipe: case Tok::Amp: case Tok::Caret: case Tok::Shl: case Tok::Shr:
      return true;
    default:
      return false;
  }
}

// Asked of nearly every operand: a name or a call, the common case, is
// answered by its kind alone.
bool untyped(const ast::Expr* e, bool floats) {
  while (e != nullptr) {
    switch (e->kind()) {
      case ast::NodeKind::IntLit:
        return true;
      case ast::NodeKind::FloatLit:
        return floats;
      case ast::NodeKind::UnaryExpr: {
        const auto* u = ast::Cast<ast::UnaryExpr>(e);
        if (u->Op != Tok::Minus) return false;
        e = u->Operand;
        break;
      }
      case ast::NodeKind::BinaryExpr: {
        const auto* b = ast::Cast<ast::BinaryExpr>(e);
        return arithmeticOrBitOp(b->Op) && untyped(b->LHS, floats) && untyped(b->RHS, floats);
      }
      default:
        return false;
    }
  }
  return false;
}

// The other operand of a binary operand's parent: the link's index is 0 on
// the left.
ast::Expr* siblingOf(const ParentLink* link, const ast::BinaryExpr* b) { return link->index == 0 ? b->RHS : b->LHS; }

bool isComparison(Tok op) {
  return op == Tok::Eq || op == Tok::NotEq || op == Tok::Lt || op == Tok::Gt || op == Tok::LtEq ||
         op == Tok::GtEq;
}

// Built-in operand types: the operator is the language's own.
bool builtinOperandType(const intern::Value& v) {
  return std::holds_alternative<intern::PrimitiveType>(v) || std::holds_alternative<intern::PointerType>(v) ||
         std::holds_alternative<intern::ArrayPointerType>(v) || std::holds_alternative<intern::CPointerType>(v);
}
}  // namespace

bool isUntypedNumericExpr(const ast::Expr* e) { return untyped(e, true); }

bool bareVariantExpr(const Context& ctx, const ast::Expr* e) {
  if (const auto* c = ast::As<ast::CallExpr>(e)) e = c->Callee;
  const auto* id = ast::As<ast::Ident>(e);
  return id != nullptr && id->Name != "_" && symbolOf(ctx, id) == nullptr;
}
bool isUntypedIntExpr(const ast::Expr* e) { return untyped(e, false); }

namespace {
// The kinds whose typing needs room of its own (a list of element types, a
// report), out of line: the others are tail calls, reached without saving
// registers.
[[gnu::noinline]] Step typeOfRareExpr(Analyzer& an, ast::Expr* expr, int64_t env) {
  using NK = ast::NodeKind;
  switch (expr->kind()) {
    case NK::StringLit:
      return an.finish(an.ctx().Pool.Intern(intern::ArrayPointerType{an.prim(intern::PrimKind::U8), true}));
    case NK::TupleExpr: {
      std::vector<Index> elems;
      for (ast::Expr* e : ast::Cast<ast::TupleExpr>(expr)->Elems) {
        Answer a = an.needType(e, env);
        if (!a.ok) return a.step;
        elems.push_back(a.value);
      }
      return an.finish(an.ctx().Pool.Intern(intern::TupleType{an.ctx().Pool.SeqIntern(elems)}));
    }
    case NK::ShapeOfExpr: {
      auto* s = ast::Cast<ast::ShapeOfExpr>(expr);
      struct Binder {
        static bool has(const ast::Pattern* p) {
          if (p == nullptr) return false;
          if (ast::Is<ast::BindPattern>(p)) return true;
          if (const auto* st = ast::As<ast::StructPattern>(p)) {
            for (const auto& f : st->Fields) {
              if (has(f.Binder)) return true;
            }
          }
          if (const auto* t = ast::As<ast::TuplePattern>(p)) {
            for (const auto* e : t->Elems) {
              if (has(e)) return true;
            }
          }
          if (const auto* c = ast::As<ast::CallPattern>(p)) {
            for (const auto* e : c->Args) {
              if (has(e)) return true;
            }
          }
          return false;
        }
      };
      if (Binder::has(s->Pattern)) {
        an.ctx().DiagAt(s, ShapeOfBinder{DiagBase(s->Pattern->Span)});
        return Step::Poisoned();
      }
      Answer a = an.needType(s->Subject, env);
      if (!a.ok) return a.step;
      return an.finish(an.prim(intern::PrimKind::Bool));
    }
    default:
      return Step::Poisoned();
  }
}
}  // namespace

Step Analyzer::typeOfExpr(ast::Expr* expr, int64_t env) {
  if (expr == nullptr) return Step::Poisoned();
  using NK = ast::NodeKind;
  switch (expr->kind()) {
    case NK::IntLit:
      return typeOfLiteral(expr, env, false);
    case NK::FloatLit:
      return typeOfLiteral(expr, env, true);
    case NK::CharLit:
      return finish(prim(intern::PrimKind::Char));
    case NK::BoolLit:
      return finish(prim(intern::PrimKind::Bool));
    case NK::StringLit:
    case NK::TupleExpr:
    case NK::ShapeOfExpr:
      return typeOfRareExpr(*this, expr, env);
    case NK::ArrayLit: {
      auto* lit = ast::Cast<ast::ArrayLit>(expr);
      return typeOfComposite(expr, lit->ElemType, lit->Elems.size(), env);
    }
    case NK::StructLit: {
      auto* lit = ast::Cast<ast::StructLit>(expr);
      return typeOfComposite(expr, isHoleIdent(lit->Type) ? nullptr : lit->Type, 0, env);
    }
    case NK::UnaryExpr:
      return typeOfUnary(ast::Cast<ast::UnaryExpr>(expr), env);
    case NK::BinaryExpr:
      return typeOfBinary(ast::Cast<ast::BinaryExpr>(expr), env);
    case NK::KnownExpr:
      return typeOfKnown(ast::Cast<ast::KnownExpr>(expr), env);
    case NK::SizeOfExpr:
    case NK::AlignExpr:
      return finish(prim(intern::PrimKind::I32));
    case NK::TypeOfExpr:
    case NK::PointerType:
    case NK::ArrayPointerType:
    case NK::CPointerType:
    case NK::ArrayType:
    case NK::TupleType:
    case NK::UnionType:
    case NK::OptionalType:
      return finish(prim(intern::PrimKind::Type));
    case NK::Ident:
      return typeOfIdent(ast::Cast<ast::Ident>(expr), env);
    case NK::ArrowExpr:
      return typeOfArrow(ast::Cast<ast::ArrowExpr>(expr), env);
    case NK::CatchExpr:
      return typeOfCatch(ast::Cast<ast::CatchExpr>(expr), env);
    case NK::RangeExpr:
      return rangeType(env);
    case NK::FieldExpr:
      return typeOfField(ast::Cast<ast::FieldExpr>(expr), env);
    case NK::IndexExpr:
      return typeOfIndex(ast::Cast<ast::IndexExpr>(expr), env);
    case NK::CallExpr:
      return typeOfCall(ast::Cast<ast::CallExpr>(expr), env);
    case NK::Block: {
      auto* b = ast::Cast<ast::Block>(expr);
      return b->ValueBlock ? typeOfValueBlock(b, env) : typeOfBlock(b->Stmts, env);
    }
    case NK::IfStmt:
      return typeOfIfExpr(ast::Cast<ast::IfStmt>(expr), env);
    case NK::SwitchStmt:
      return typeOfSwitchExpr(ast::Cast<ast::SwitchStmt>(expr), env);
    default:
      return Step::Poisoned();
  }
}

Step Analyzer::typeOfLiteral(ast::Expr* lit, int64_t env, bool isFloat) {
  Index fallback = prim(isFloat ? intern::PrimKind::F64 : intern::PrimKind::I32);
  Expectation e = expectedType(lit, env);
  if (!e.expected) return finish(fallback);
  if (!e.available) {
    if (e.step.status == Status::Blocked) return e.step;
    return finish(fallback);
  }
  if (e.type != 0) {
    if (const auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(e.type)) {
      auto k = static_cast<uint8_t>(p->Kind);
      if ((!isFloat && k >= 1 && k <= 10) || (isFloat && (k == 11 || k == 12))) {
        Step s = finish(e.type);
        if (env == 0 && s.hasResult) settleExpectation(lit);
        return s;
      }
    }
  }
  return finish(fallback);
}

void Analyzer::settleExpectation(const ast::Node* node) {
  // The expectation was final and became the node's own type: the
  // reachability walk and the flow checks, which would ask the same
  // question at environment 0 and find the same answer, need not ask it.
  // A yielded node asks from the top of its climb and is left to them.
  const ParentLink* link = parentOf(node);
  if (link != nullptr && link->role != Role::Yield) const_cast<ParentLink*>(link)->settled = true;
}

Step Analyzer::typeOfComposite(ast::Expr* expr, ast::Type* written, size_t count, int64_t env) {
  if (written != nullptr) {
    auto* array = ast::As<ast::ArrayType>(written);
    if (array != nullptr && isHoleIdent(array->Length) && ast::Is<ast::ArrayLit>(expr)) {
      Answer elem = needResolveType(array->Element, env);
      if (!elem.ok) return elem.step;
      return finish(ctx_.Pool.Intern(intern::ArrayType{static_cast<int64_t>(count), elem.value, nullptr}));
    }
    Answer t = needResolveType(written, env);
    if (!t.ok) return t.step;
    return finish(t.value);
  }
  Expectation e = expectedType(expr, env);
  if (!e.expected) return Step::Poisoned();
  if (!e.available) return e.step;
  if (e.type == 0) return Step::Poisoned();
  return finish(e.type);
}

Step Analyzer::typeOfUnary(ast::UnaryExpr* unary, int64_t env) {
  switch (unary->Op) {
    case Tok::Star: {
      Answer t = needType(unary->Operand, env);
      if (!t.ok) return t.step;
      const intern::Value& v = ctx_.Pool.Get(t.value);
      if (const auto* p = std::get_if<intern::PointerType>(&v)) return finish(p->Elem);
      if (const auto* p = std::get_if<intern::ArrayPointerType>(&v)) return finish(p->Elem);
      if (const auto* p = std::get_if<intern::CPointerType>(&v)) return finish(p->Elem);
      return Step::Poisoned();
    }
    case Tok::Bang:
      return finish(prim(intern::PrimKind::Bool));
    case Tok::Amp: {
      Answer t = needType(unary->Operand, env);
      if (!t.ok) return t.step;
      bool writable = placeWritable(unary->Operand, env);
      return finish(ctx_.Pool.Intern(intern::PointerType{t.value, !writable}));
    }
    default: {
      Answer t = needType(unary->Operand, env);
      if (!t.ok) return t.step;
      return finish(t.value);
    }
  }
}

Analyzer::OperatorMethod Analyzer::operatorMethod(ast::BinaryExpr* binary, int64_t env) {
  OperatorMethod out;
  auto op = binaryOpDesugar(binary->Op);
  if (!op) return out;
  out.swap = op->swap;
  Answer t = needType(op->swap ? binary->RHS : binary->LHS, env);
  if (!t.ok || t.value == 0) return out;
  out.subject = t.value;
  if (builtinOperandType(ctx_.Pool.Get(t.value))) return out;
  out.method = resolveMethod(nullptr, t.value, op->name, 1);
  return out;
}

Step Analyzer::typeOfBinary(ast::BinaryExpr* binary, int64_t env) {
  if (isComparison(binary->Op) || binary->Op == Tok::AmpAmp || binary->Op == Tok::PipePipe) {
    return finish(prim(intern::PrimKind::Bool));
  }
  // A user type's operator method decides the type by its written return.
  OperatorMethod om = operatorMethod(binary, env);
  if (om.method != nullptr && om.method->Return != nullptr) {
    Answer r = needResolveType(om.method->Return, methodReceiverEnv(om.method, om.subject));
    if (!r.ok) return r.step;
    return finish(r.value);
  }
  Answer left = needType(binary->LHS, env);
  if (!left.ok) return left.step;
  return finish(left.value);
}

Step Analyzer::typeOfKnown(ast::KnownExpr* known, int64_t env) {
  Answer v = needKnown(known->Operand, env);
  if (v.ok) {
    Index t = typeOfValue(v.value);
    if (t != 0) return finish(t);
    Answer ty = needType(known->Operand, env);
    if (!ty.ok) return ty.step;
    return finish(ty.value);
  }
  if (v.step.status == Status::Poisoned && known->Operand != nullptr) {
    switch (v.step.cause) {
      case Cause::Budget:
        reportBudget(known->Operand);
        break;
      case Cause::Unsupported:
      case Cause::Speculative:  // only attempts nothing needs known give up so
        break;
      case Cause::None:
        ctx_.DiagAt(known, KnownNotComptime{DiagBase(known->Operand->Span)});
        break;
    }
  }
  return v.step;
}

// ---- Expected types ----

Expectation Analyzer::expectedType(const ast::Node* node, int64_t env) {
  return expectedTypeAt(parentOf(node), env);
}

bool Analyzer::expectsNothing(const ParentLink* link) const {
  // The answers of expectedTypeAt that depend on the tree alone: an operand
  // beside an untyped number passes its parent's expectation on, or none;
  // whatever the answers it would ask for, it then gives no type.
  while (true) {
    if (link == nullptr) return true;
    switch (link->role) {
      case Role::DeclValue: {
        const auto* decl = ast::As<ast::ValueDecl>(link->parent);
        return decl != nullptr && (decl->Type == nullptr || isHoleIdent(decl->Type));
      }
      case Role::UnaryOperand: {
        const auto* u = ast::As<ast::UnaryExpr>(link->parent);
        if (u == nullptr || u->Op == Tok::Bang) return false;
        if (u->Op == Tok::Star || u->Op == Tok::Amp) return true;
        link = parentOf(u);
        break;
      }
      case Role::BinaryOperand: {
        const auto* b = ast::As<ast::BinaryExpr>(link->parent);
        if (b == nullptr) return false;
        ast::Expr* sibling = siblingOf(link, b);
        if (!isUntypedNumericExpr(sibling)) {
          // The receiver of an operator method other than a comparison
          // takes no type from the other operand unless it is an untyped
          // number itself. The operators with a method besides the
          // comparisons are the arithmetic and bit operators, none of
          // which swaps its operands: the receiver is on the left.
          if (!arithmeticOrBitOp(b->Op)) return false;
          ast::Expr* self = b->LHS == sibling ? b->RHS : b->LHS;
          return b->LHS == self && !isUntypedNumericExpr(self);
        }
        if (!arithmeticOrBitOp(b->Op)) return true;
        link = parentOf(b);
        break;
      }
      case Role::CatchSubject:
      case Role::Callee:
        return true;
      default:
        return false;
    }
  }
}

Expectation Analyzer::expectedTypeAt(const ParentLink* link, int64_t env) {
  if (link == nullptr) return Expectation::None();
  auto bad = [&]() -> Expectation { support::Fatal("solver", "parent link of an unexpected kind"); };
  switch (link->role) {
    case Role::DeclValue: {
      auto* decl = ast::As<ast::ValueDecl>(link->parent);
      if (decl == nullptr) bad();
      if (decl->Type == nullptr || isHoleIdent(decl->Type)) return Expectation::None();
      // An initialiser typed to infer the annotation's holes expects nothing
      // from it.
      if (inHoleInference(env) && annotationHasHoles(decl->Type)) return Expectation::None();
      Answer t = needResolveType(decl->Type, env);
      return t.ok ? Expectation::Type(t.value) : passOn(t);
    }
    case Role::StructLitType:
      return expectedType(link->parent, env);
    case Role::StructLitField: {
      auto* lit = ast::As<ast::StructLit>(link->parent);
      if (lit == nullptr) bad();
      if (lit->Type == nullptr) return Expectation::None();
      Answer t = needResolveType(lit->Type, env);
      if (!t.ok) return passOn(t);
      auto [cs, done] = needContent(t.value);
      if (!done) return Expectation::Pending(cs);
      // A C union's literal names one member, which types its value as a
      // struct's field does.
      const std::vector<intern::FieldEntry>* fields = nullptr;
      if (const auto* st = ctx_.Pool.GetIf<intern::StructType>(t.value)) fields = &st->Fields;
      if (const auto* cu = ctx_.Pool.GetIf<intern::CUnionType>(t.value)) fields = &cu->Fields;
      if (fields == nullptr) return Expectation::None();
      for (const auto& f : *fields) {
        if (f.Name == link->name()) return Expectation::Type(f.Type);
      }
      return Expectation::None();
    }
    case Role::Return: {
      auto* arrow = ast::As<ast::ArrowExpr>(link->parent);
      if (arrow == nullptr) bad();
      if (arrow->Return == nullptr || isHoleIdent(arrow->Return)) return Expectation::None();
      // So does a returned value typed to infer the return type's holes.
      if (inHoleInference(env) && annotationHasHoles(arrow->Return)) return Expectation::None();
      Answer t = needResolveType(arrow->Return, env);
      return t.ok ? Expectation::Type(t.value) : passOn(t);
    }
    case Role::AssignValue: {
      auto* s = ast::As<ast::AssignStmt>(link->parent);
      if (s == nullptr) bad();
      Answer t = needType(s->LHS, env);
      return t.ok ? Expectation::Type(t.value) : passOn(t);
    }
    case Role::CallArg:
      if (!ast::Is<ast::CallExpr>(link->parent)) bad();
      return callArgExpectation(*link, env);
    case Role::UnaryOperand: {
      auto* u = ast::As<ast::UnaryExpr>(link->parent);
      if (u == nullptr) bad();
      if (u->Op == Tok::Star || u->Op == Tok::Amp) return Expectation::None();
      if (u->Op == Tok::Bang) return Expectation::Type(prim(intern::PrimKind::Bool));
      return expectedType(u, env);
    }
    case Role::BinaryOperand: {
      auto* b = ast::As<ast::BinaryExpr>(link->parent);
      if (b == nullptr) bad();
      if (ctx_.CompoundDeadBinaries && ctx_.CompoundDeadBinaries->contains(b)) return Expectation::None();
      ast::Expr* sibling = siblingOf(link, b);
      ast::Expr* self = b->LHS == sibling ? b->RHS : b->LHS;
      if (isUntypedNumericExpr(sibling)) {
        return arithmeticOrBitOp(b->Op) ? expectedType(b, env) : Expectation::None();
      }
      // Two bare variants compared (`Red == Red`) would each wait for the
      // other's enum: the left one expects nothing, so no enum is found for
      // either, and the left one is reported as a variant no code names.
      if (self == b->LHS && isComparison(b->Op) && bareVariantExpr(ctx_, self) && bareVariantExpr(ctx_, sibling)) {
        return Expectation::None();
      }
      Answer s = needType(sibling, env);
      if (!s.ok) return passOn(s);
      Index t = s.value;
      const intern::Value& tv = ctx_.Pool.Get(t);
      if (isComparison(b->Op)) {
        if (const auto* p = std::get_if<intern::PointerType>(&tv)) {
          return Expectation::Type(p->Const ? t : ctx_.Pool.Intern(intern::PointerType{p->Elem, true}));
        }
        if (const auto* p = std::get_if<intern::ArrayPointerType>(&tv)) {
          return Expectation::Type(p->Const ? t : ctx_.Pool.Intern(intern::ArrayPointerType{p->Elem, true}));
        }
      }
      if ((b->Op == Tok::Plus || b->Op == Tok::Minus) && std::holds_alternative<intern::CPointerType>(tv)) {
        return Expectation::None();
      }
      // The operators with a method: the arithmetic and bit operators and
      // the comparisons, of which `>` and `>=` swap their operands.
      if (arithmeticOrBitOp(b->Op) || isComparison(b->Op)) {
        bool swap = b->Op == Tok::Gt || b->Op == Tok::GtEq;
        ast::Expr* receiverSide = swap ? b->RHS : b->LHS;
        if (receiverSide == sibling) {
          // The operator method's one parameter names the type; while that
          // type is not known the operand expects nothing rather than wait.
          // One more than the type keeps every key apart from an empty memo.
          uint64_t opKey = (uint64_t{t} + 1) << 8 | static_cast<uint8_t>(b->Op);
          OperatorMemo& memo = operatorMemo_[(opKey * 0x9E3779B97F4A7C15u) >> 59];
          if (memo.key != opKey) {
            auto [known, added] = operatorMethods_.try_emplace(opKey, nullptr);
            if (added) known->second = resolveMethod(nullptr, t, binaryOpDesugar(b->Op)->name, 1);
            memo = OperatorMemo{opKey, known->second};
          }
          ast::ArrowExpr* m = memo.method;
          if (m == nullptr || m->Params.size() != 1 || m->Params[0]->Type == nullptr) return Expectation::Type(t);
          Answer p = needResolveType(m->Params[0]->Type, methodReceiverEnv(m, t));
          return p.ok ? Expectation::Type(p.value) : Expectation::None();
        }
        return isUntypedNumericExpr(self) ? Expectation::Type(t) : Expectation::None();
      }
      return Expectation::Type(t);
    }
    case Role::ArrayElem: {
      Answer t = needType(ast::Cast<ast::Expr>(link->parent), env);
      if (!t.ok) return passOn(t);
      if (const auto* at = ctx_.Pool.GetIf<intern::ArrayType>(t.value)) return Expectation::Type(at->Elem);
      return Expectation::None();
    }
    case Role::FieldDefault: {
      auto* st = ast::As<ast::StructExpr>(link->parent);
      if (st == nullptr) bad();
      ast::Field* f = st->Fields[static_cast<size_t>(link->index)];
      if (f->Type == nullptr) return Expectation::None();
      Answer t = needResolveType(f->Type, env);
      return t.ok ? Expectation::Type(t.value) : passOn(t);
    }
    case Role::Yield:
      return expectedType(link->parent, env);
    case Role::TupleElem: {
      Expectation e = expectedType(link->parent, env);
      if (!e.expected || !e.available) return e;
      auto [cs, done] = needContent(e.type);
      if (!done) return Expectation::Pending(cs);
      if (const auto* tt = ctx_.Pool.GetIf<intern::TupleType>(e.type)) {
        auto elems = ctx_.Pool.SeqGet(tt->Elems);
        if (static_cast<size_t>(link->index) < elems.size()) return Expectation::Type(elems[link->index]);
      }
      return Expectation::None();
    }
    case Role::CatchDefault: {
      // A default stands in for the success payload, which is the catch's
      // own type; the default plays no part in that type.
      Answer t = needType(ast::Cast<ast::Expr>(link->parent), env);
      return t.ok ? Expectation::Type(t.value) : passOn(t);
    }
    case Role::CatchSubject:
    case Role::Callee:
      return Expectation::None();
  }
  return Expectation::None();
}

}  // namespace ryn::transform::solver
