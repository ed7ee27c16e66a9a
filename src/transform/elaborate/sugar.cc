// The syntax sugar that survives parsing, rewritten in place into plain
// syntax so that name resolution and the solver see only core forms:
//
//   ?T          Optional(T)          E!T, !T, E!   Result(E, T), Result(_, T), Result(E, ())
//   s[a..]      s[a..s.len]          x += 1        x += x + 1
//   $"a${b}"    a block building a Template value
//   f(1)        f(1, <default of f's second parameter>) for the file's own f

#include "ast/clone.h"
#include "transform/context.h"
#include "transform/nesting.h"
#include "transform/elaborate/elaborator.h"

namespace ryn::transform::elaborate {

template <class K>
K* elaborator::make(token::Span span) {
  K* node = ctx.Syntax.template New<K>();
  node->Span = span;
  return node;
}

ast::Ident* elaborator::builtinRef(token::Span span, std::string name) {
  auto* ref = make<ast::Ident>(span);
  ref->Name = std::move(name);
  ref->Identity.ID = ctx.NextID();
  ctx.PinnedBuiltinRefs.insert(ref->Identity.ID);
  return ref;
}

ast::Ident* elaborator::wellKnownRef(token::Span span, std::string name) {
  auto* ref = make<ast::Ident>(span);
  ref->Name = name;
  ref->Identity.ID = ctx.NextID();
  ctx.PinnedWellKnownRefs[ref->Identity.ID] = std::move(name);
  return ref;
}

void elaborator::walkDecl(ast::Decl* decl) {
  if (decl == nullptr) return;
  switch (decl->kind()) {
    case ast::NodeKind::ValueDecl: {
      auto* vd = ast::Cast<ast::ValueDecl>(decl);
      if (vd->Type != nullptr) vd->Type = elabType(vd->Type);
      if (vd->Value == nullptr) return;
      switch (vd->Value->kind()) {
        case ast::NodeKind::InterfaceExpr:
        case ast::NodeKind::StructExpr:
        case ast::NodeKind::EnumExpr:
          elabMemberTypes(vd->Value);
          return;
        case ast::NodeKind::ArrowExpr:
          walkArrow(ast::Cast<ast::ArrowExpr>(vd->Value));
          return;
        default:
          vd->Value = elabExpr(vd->Value);
          return;
      }
    }
    case ast::NodeKind::CStructDecl:
      for (ast::Field* field : ast::Cast<ast::CStructDecl>(decl)->Fields) {
        field->Type = elabType(field->Type);
      }
      return;
    case ast::NodeKind::CUnionDecl:
      for (ast::Field* field : ast::Cast<ast::CUnionDecl>(decl)->Fields) {
        field->Type = elabType(field->Type);
      }
      return;
    case ast::NodeKind::CFnDecl: {
      auto* fn = ast::Cast<ast::CFnDecl>(decl);
      for (ast::Param* param : fn->Params) param->Type = elabType(param->Type);
      fn->Return = elabType(fn->Return);
      return;
    }
    default:
      return;
  }
}

// The member types of a struct, enum or interface type body; field defaults
// are not visited.
void elaborator::elabMemberTypes(ast::Expr* typeBody) {
  switch (typeBody->kind()) {
    case ast::NodeKind::InterfaceExpr:
      for (ast::InterfaceMethod* method : ast::Cast<ast::InterfaceExpr>(typeBody)->Methods) {
        for (ast::Param* param : method->Params) param->Type = elabType(param->Type);
        method->Return = elabType(method->Return);
      }
      return;
    case ast::NodeKind::StructExpr:
      for (ast::Field* field : ast::Cast<ast::StructExpr>(typeBody)->Fields) {
        field->Type = elabType(field->Type);
      }
      return;
    case ast::NodeKind::EnumExpr:
      for (ast::Variant* variant : ast::Cast<ast::EnumExpr>(typeBody)->Variants) {
        for (ast::Type*& payload : variant->Payload) payload = elabType(payload);
      }
      return;
    default:
      return;
  }
}

// Parameter defaults and receiver type parameters are not visited.
void elaborator::walkArrow(ast::ArrowExpr* arrow) {
  arrow->Return = elabType(arrow->Return);
  if (arrow->Receiver != nullptr) arrow->Receiver->Type = elabType(arrow->Receiver->Type);
  for (ast::Param* param : arrow->Params) param->Type = elabType(param->Type);
  if (auto* block = ast::As<ast::Block>(arrow->Body)) {
    walkBlock(block);
  } else {
    arrow->Body = elabExpr(arrow->Body);
  }
}

void elaborator::walkBlock(ast::Block* block) {
  for (ast::Stmt*& stmt : block->Stmts) stmt = walkStmt(stmt);
}

ast::Stmt* elaborator::walkStmt(ast::Stmt* stmt) {
  if (stmt == nullptr) return nullptr;
  switch (stmt->kind()) {
    case ast::NodeKind::ExprStmt: {
      auto* s = ast::Cast<ast::ExprStmt>(stmt);
      s->Expr = elabExpr(s->Expr);
      break;
    }
    case ast::NodeKind::ReturnStmt: {
      auto* s = ast::Cast<ast::ReturnStmt>(stmt);
      s->Value = elabExpr(s->Value);
      break;
    }
    case ast::NodeKind::PanicStmt: {
      auto* s = ast::Cast<ast::PanicStmt>(stmt);
      s->Message = elabExpr(s->Message);
      break;
    }
    case ast::NodeKind::AssignStmt:
      elabAssign(ast::Cast<ast::AssignStmt>(stmt));
      break;
    case ast::NodeKind::ValueDecl:
      walkDecl(ast::Cast<ast::ValueDecl>(stmt));
      break;
    case ast::NodeKind::DeferStmt: {
      auto* s = ast::Cast<ast::DeferStmt>(stmt);
      s->Body = walkStmt(s->Body);
      break;
    }
    case ast::NodeKind::RecoverStmt: {
      auto* s = ast::Cast<ast::RecoverStmt>(stmt);
      s->Body = walkStmt(s->Body);
      break;
    }
    case ast::NodeKind::Block:
      walkBlock(ast::Cast<ast::Block>(stmt));
      break;
    case ast::NodeKind::BlockStmt:
      if (auto* body = ast::Cast<ast::BlockStmt>(stmt)->Body) walkBlock(body);
      break;
    case ast::NodeKind::ForStmt: {
      auto* s = ast::Cast<ast::ForStmt>(stmt);
      s->Cond = elabExpr(s->Cond);
      if (s->Body != nullptr) walkBlock(s->Body);
      break;
    }
    case ast::NodeKind::ForInStmt: {
      auto* s = ast::Cast<ast::ForInStmt>(stmt);
      s->Iter = elabExpr(s->Iter);
      if (s->Body != nullptr) walkBlock(s->Body);
      break;
    }
    case ast::NodeKind::IfStmt: {
      // The arms of an else-if chain are siblings: walked in a loop, so a
      // long chain does not deepen the recursion.
      auto* s = ast::Cast<ast::IfStmt>(stmt);
      for (;;) {
        // The subject of a pattern test is an expression like the condition:
        // an open-ended slice there needs its bounds filled too.
        s->Subject = elabExpr(s->Subject);
        s->Cond = elabExpr(s->Cond);
        if (s->Then != nullptr) walkBlock(s->Then);
        auto* next = ast::As<ast::IfStmt>(s->Else);
        if (next == nullptr) break;
        s = next;
      }
      s->Else = walkStmt(s->Else);
      break;
    }
    case ast::NodeKind::SwitchStmt: {
      auto* s = ast::Cast<ast::SwitchStmt>(stmt);
      s->Subject = elabExpr(s->Subject);
      for (ast::Arm* arm : s->Arms) {
        if (auto* tp = ast::As<ast::TypePattern>(arm->Pattern)) tp->Type = elabType(tp->Type);
        for (ast::Pattern* alt : arm->Alts) {
          if (auto* tp = ast::As<ast::TypePattern>(alt)) tp->Type = elabType(tp->Type);
        }
        arm->Body = walkStmt(arm->Body);
      }
      break;
    }
    default:
      break;
  }
  return stmt;
}

void elaborator::elabIfExprParts(ast::IfStmt* stmt) {
  for (;;) {
    stmt->Subject = elabExpr(stmt->Subject);
    stmt->Cond = elabExpr(stmt->Cond);
    if (stmt->Then != nullptr) walkBlock(stmt->Then);
    auto* elseIf = ast::As<ast::IfStmt>(stmt->Else);
    if (elseIf == nullptr) break;
    stmt = elseIf;
  }
  if (auto* elseBlock = ast::As<ast::Block>(stmt->Else)) walkBlock(elseBlock);
}

ast::Expr* elaborator::elabExpr(ast::Expr* expr) {
  if (expr == nullptr) return nullptr;
  NestingGuard level(ctx, nesting, expr->Span);
  if (level.tooDeep()) return expr;
  switch (expr->kind()) {
    case ast::NodeKind::TemplateLit:
      return desugarTemplate(ast::Cast<ast::TemplateLit>(expr));
    case ast::NodeKind::IndexExpr: {
      auto* e = ast::Cast<ast::IndexExpr>(expr);
      e->Subject = elabExpr(e->Subject);
      e->Index = elabExpr(e->Index);
      if (auto* range = ast::As<ast::RangeExpr>(e->Index)) return elabRangeIndex(e, range);
      return e;
    }
    case ast::NodeKind::CallExpr:
      elabCall(ast::Cast<ast::CallExpr>(expr));
      return expr;
    case ast::NodeKind::UnaryExpr: {
      auto* e = ast::Cast<ast::UnaryExpr>(expr);
      e->Operand = elabExpr(e->Operand);
      return e;
    }
    case ast::NodeKind::BinaryExpr: {
      auto* e = ast::Cast<ast::BinaryExpr>(expr);
      e->LHS = elabExpr(e->LHS);
      e->RHS = elabExpr(e->RHS);
      return e;
    }
    case ast::NodeKind::RangeExpr: {
      auto* e = ast::Cast<ast::RangeExpr>(expr);
      e->LHS = elabExpr(e->LHS);
      e->RHS = elabExpr(e->RHS);
      return e;
    }
    case ast::NodeKind::FieldExpr: {
      auto* e = ast::Cast<ast::FieldExpr>(expr);
      e->Subject = elabExpr(e->Subject);
      return e;
    }
    case ast::NodeKind::TypeOfExpr: {
      auto* e = ast::Cast<ast::TypeOfExpr>(expr);
      e->Operand = elabExpr(e->Operand);
      return e;
    }
    case ast::NodeKind::KnownExpr: {
      auto* e = ast::Cast<ast::KnownExpr>(expr);
      e->Operand = elabExpr(e->Operand);
      return e;
    }
    case ast::NodeKind::CatchExpr: {
      auto* e = ast::Cast<ast::CatchExpr>(expr);
      e->Subject = elabExpr(e->Subject);
      e->Default = elabExpr(e->Default);
      return e;
    }
    case ast::NodeKind::TupleExpr:
      for (ast::Expr*& elem : ast::Cast<ast::TupleExpr>(expr)->Elems) elem = elabExpr(elem);
      return expr;
    case ast::NodeKind::ArrayLit: {
      auto* e = ast::Cast<ast::ArrayLit>(expr);
      e->ElemType = elabType(e->ElemType);
      for (ast::Expr*& elem : e->Elems) elem = elabExpr(elem);
      return e;
    }
    case ast::NodeKind::StructLit:
      for (ast::StructLitField& field : ast::Cast<ast::StructLit>(expr)->Fields) {
        field.Value = elabExpr(field.Value);
      }
      return expr;
    case ast::NodeKind::Block:
      walkBlock(ast::Cast<ast::Block>(expr));
      return expr;
    case ast::NodeKind::IfStmt:
      elabIfExprParts(ast::Cast<ast::IfStmt>(expr));
      return expr;
    case ast::NodeKind::SwitchStmt:
      // A switch used as a value: its arms are statements like any other.
      walkStmt(ast::Cast<ast::SwitchStmt>(expr));
      return expr;
    case ast::NodeKind::ArrowExpr:
      walkArrow(ast::Cast<ast::ArrowExpr>(expr));
      return expr;
    case ast::NodeKind::InterfaceExpr:
    case ast::NodeKind::StructExpr:
    case ast::NodeKind::EnumExpr:
      elabMemberTypes(expr);
      return expr;
    case ast::NodeKind::OptionalType:
    case ast::NodeKind::ErrorUnionType:
    case ast::NodeKind::PointerType:
    case ast::NodeKind::ArrayPointerType:
    case ast::NodeKind::CPointerType:
    case ast::NodeKind::ArrayType:
    case ast::NodeKind::TupleType:
    case ast::NodeKind::UnionType:
      return elabType(ast::Cast<ast::Type>(expr));
    default:
      return expr;
  }
}

ast::Type* elaborator::elabType(ast::Type* type) {
  if (type == nullptr) return nullptr;
  switch (type->kind()) {
    case ast::NodeKind::OptionalType: {
      auto* opt = ast::Cast<ast::OptionalType>(type);
      // A malformed element has no rewrite; the node stays for later passes.
      if (opt->Element == nullptr) return type;
      ast::Type* elem = elabType(opt->Element);
      ast::Ident* ref = builtinRef(opt->Span, "Optional");
      auto* call = make<ast::CallExpr>(opt->Span);
      call->Callee = ref;
      call->Args = {elem};
      ctx.SugarSpans[ref->Identity.ID] = SugarInfo{SugarKind::Optional, opt->Span, false, call};
      return call;
    }
    case ast::NodeKind::ErrorUnionType: {
      auto* eu = ast::Cast<ast::ErrorUnionType>(type);
      ast::Type* errorSet = eu->ErrorSet;
      if (errorSet == nullptr) {
        auto* hole = make<ast::Ident>(eu->Span);
        hole->Name = "_";
        errorSet = hole;
      }
      errorSet = elabType(errorSet);
      ast::Type* success = eu->Success;
      if (success == nullptr) success = make<ast::TupleType>(eu->Span);
      success = elabType(success);
      ast::Ident* ref = builtinRef(eu->Span, "Result");
      auto* call = make<ast::CallExpr>(eu->Span);
      call->Callee = ref;
      call->Args = {errorSet, success};
      ctx.SugarSpans[ref->Identity.ID] =
          SugarInfo{SugarKind::ErrorUnion, eu->Span, eu->ErrorSet != nullptr, call};
      return call;
    }
    case ast::NodeKind::PointerType: {
      auto* t = ast::Cast<ast::PointerType>(type);
      t->Element = elabType(t->Element);
      return t;
    }
    case ast::NodeKind::ArrayPointerType: {
      auto* t = ast::Cast<ast::ArrayPointerType>(type);
      t->Element = elabType(t->Element);
      return t;
    }
    case ast::NodeKind::ArrayType: {
      auto* t = ast::Cast<ast::ArrayType>(type);
      t->Element = elabType(t->Element);
      return t;
    }
    case ast::NodeKind::TupleType:
      for (ast::Type*& elem : ast::Cast<ast::TupleType>(type)->Elems) elem = elabType(elem);
      return type;
    case ast::NodeKind::UnionType:
      for (ast::Type*& member : ast::Cast<ast::UnionType>(type)->Members) member = elabType(member);
      return type;
    case ast::NodeKind::FnTypeExpr: {
      auto* t = ast::Cast<ast::FnTypeExpr>(type);
      if (t->Receiver != nullptr) t->Receiver->Type = elabType(t->Receiver->Type);
      for (ast::Param* param : t->Params) param->Type = elabType(param->Type);
      t->Return = elabType(t->Return);
      return t;
    }
    case ast::NodeKind::CTwinType: {
      auto* t = ast::Cast<ast::CTwinType>(type);
      t->Operand = elabType(t->Operand);
      return t;
    }
    case ast::NodeKind::CallExpr:
      // A generic type applied to arguments: its type arguments.
      for (ast::Expr*& arg : ast::Cast<ast::CallExpr>(type)->Args) {
        if (auto* argType = ast::As<ast::Type>(arg)) arg = elabType(argType);
      }
      return type;
    default:
      return type;
  }
}

const FnList* elaborator::sameNameFns(const std::string& name) const {
  auto it = fns.find(name);
  return it == fns.end() ? nullptr : &it->second;
}

// Missing trailing arguments of a call of one of the file's own top-level
// functions come from the parameter defaults, up to the first parameter
// without one, resolved in the caller's scope. Each call site gets its own
// copy of a default, so that every use has its own node, parent, type and
// resolution. With several functions of the name, the defaults come from
// the one function whose remaining parameters all have defaults; when that
// is not exactly one function, the call is left as written.
void elaborator::elabCall(ast::CallExpr* call) {
  call->Callee = elabExpr(call->Callee);
  if (auto* callee = ast::As<ast::Ident>(call->Callee)) {
    ast::ArrowExpr* chosen = nullptr;
    if (const auto* candidates = sameNameFns(callee->Name); candidates != nullptr && candidates->size() == 1) {
      chosen = candidates->front();
    } else if (candidates != nullptr) {
      int fitting = 0;
      for (ast::ArrowExpr* arrow : *candidates) {
        const std::vector<ast::Param*>& params = arrow->Params;
        if (params.size() <= call->Args.size()) continue;
        bool fits = true;
        for (size_t i = call->Args.size(); i < params.size(); ++i) fits = fits && params[i]->Default != nullptr;
        if (!fits) continue;
        chosen = arrow;
        ++fitting;
      }
      if (fitting != 1) chosen = nullptr;
    }
    if (chosen != nullptr) {
      for (size_t i = call->Args.size(); i < chosen->Params.size(); ++i) {
        if (chosen->Params[i]->Default == nullptr) break;
        call->Args.push_back(ast::Clone(ctx.Syntax, chosen->Params[i]->Default));
      }
    }
  }
  for (ast::Expr*& arg : call->Args) arg = elabExpr(arg);
}

ast::Expr* elaborator::elabRangeIndex(ast::IndexExpr* index, ast::RangeExpr* range) {
  token::Span subjectSpan = index->Subject != nullptr ? index->Subject->Span : index->Span;
  if (range->LHS == nullptr) {
    auto* zero = make<ast::IntLit>(subjectSpan);
    zero->Value = "0";
    range->LHS = zero;
  }
  if (range->RHS == nullptr) {
    auto* len = make<ast::FieldExpr>(subjectSpan);
    len->Subject = index->Subject;
    len->Name = "len";
    len->NameSpan = subjectSpan;
    range->RHS = len;
    range->Inclusive = false;
  }
  return index;
}

// A compound assignment keeps its operator; its right side becomes the whole
// operation over a copy of the left side: `a[i] -= f()` is `a[i] -= a[i] - f()`.
void elaborator::elabAssign(ast::AssignStmt* stmt) {
  stmt->LHS = elabExpr(stmt->LHS);
  if (ast::Compound(*stmt)) {
    auto* op = make<ast::BinaryExpr>(stmt->Span);
    op->Op = stmt->Op;
    // The target is mostly a name, which has no children: its copy is made
    // at once, as the deep copy would make it, without the copy's worklist.
    if (auto* name = ast::As<ast::Ident>(stmt->LHS)) {
      auto* copy = ctx.Syntax.Copy(*name);
      copy->Identity = {};
      op->LHS = copy;
    } else {
      op->LHS = ast::Clone(ctx.Syntax, stmt->LHS);
    }
    op->RHS = stmt->RHS;
    stmt->RHS = op;
  }
  stmt->RHS = elabExpr(stmt->RHS);
}

}  // namespace ryn::transform::elaborate
