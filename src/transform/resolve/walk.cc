// The resolver's walk through expressions, type expressions, statements and
// switch arms: every identifier use is bound to its symbol, nested scopes are
// opened and recorded, closures get their ClosureInfo and captures, and the
// names of patterns are bound.
#include <string>

#include "transform/nesting.h"
#include "transform/resolve/resolver.h"

namespace ryn::transform::resolve {

namespace {

// Bindings that exist at run time and so can be captured by a closure.
// Known parameters are compile-time values and are never captured.
bool isRuntimeBinding(const Symbol* symbol) {
  // Globals, hoisted declarations, imports and C names fall to the default case: uses of them
  // inside a closure add nothing to its captures.
  switch (symbol->Kind) {
    case SymbolKind::SymLocal:
    case SymbolKind::SymLoopVar:
      return true;
    case SymbolKind::SymParam: {
      auto* param = ast::As<ast::Param>(symbol->Decl);
      // A parameter symbol declared by some other kind of node has no Known flag to read, so it
      // counts as a runtime value.
      return param == nullptr || !param->Known;
    }
    default:
      return false;
  }
}

// The scope, from `from` outwards, whose own symbols hold this very symbol.
Scope* owningScope(Scope* from, std::string_view name, const Symbol* symbol) {
  // Symbols are compared by address, not by name, because a narrowed copy shares its name and Decl
  // with the symbol it was made from. For a copy, this returns the narrowing scope, not the scope
  // of the original declaration.
  for (Scope* s = from; s != nullptr; s = s->Parent) {
    if (s->LookupLocal(name) == symbol) return s;
  }
  return nullptr;
}

// True when `ancestor` lies on the chain that starts at the parent of `scope`.
bool isStrictAncestor(const Scope* ancestor, const Scope* scope) {
  // Starting at the parent keeps a scope from being its own ancestor. recordCaptures relies on
  // this: a closure's own parameters live in the boundary scope itself and must not count as
  // captures.
  for (const Scope* s = scope->Parent; s != nullptr; s = s->Parent) {
    if (s == ancestor) return true;
  }
  return false;
}

}  // namespace

ast::Expr* typeSwitchOperand(ast::Expr* subject) {
  // Lets `switch x` and `switch typeof x` narrow the same binding, since callers cast the result
  // to an identifier. A `typeof` without an operand stands for itself.
  if (auto* t = ast::As<ast::TypeOfExpr>(subject); t != nullptr && t->Operand != nullptr) {
    return t->Operand;
  }
  return subject;
}

std::vector<ast::Pattern*> armPatterns(const ast::Arm* arm) {
  std::vector<ast::Pattern*> out;
  out.push_back(arm->Pattern);
  out.insert(out.end(), arm->Alts.begin(), arm->Alts.end());
  return out;
}

// Works in mutual recursion with collectBinder: this function opens up composite patterns,
// collectBinder defines the names at the leaves. A tuple pattern holding the name `a` and a call
// pattern around `b` defines `a`, then `b`. Type, literal and wildcard patterns define nothing.
void collectPatternBindings(ast::Pattern* pattern, Scope* scope, SymbolMaker maker) {
  if (auto* call = ast::As<ast::CallPattern>(pattern)) {
    for (auto* arg : call->Args) collectBinder(arg, scope, maker);
  } else if (auto* tuple = ast::As<ast::TuplePattern>(pattern)) {
    for (auto* elem : tuple->Elems) collectBinder(elem, scope, maker);
  } else if (auto* st = ast::As<ast::StructPattern>(pattern)) {
    for (auto& field : st->Fields) collectBinder(field.Binder, scope, maker);
  } else if (ast::Is<ast::NamePattern>(pattern) || ast::Is<ast::BindPattern>(pattern)) {
    collectBinder(pattern, scope, maker);
  }
}

void collectBinder(ast::Pattern* pattern, Scope* scope, SymbolMaker maker) {
  if (auto* name = ast::As<ast::NamePattern>(pattern)) {
    // The symbol's Decl is the pattern node, not the declaration or parameter around it.
    // immutableBinding in narrow.cc therefore finds neither a Param nor a ValueDecl, and a test on
    // such a name does not narrow the statements after it.
    scope->Define(name->Name, maker(SymbolKind::SymLocal, name->Name, name));
  } else if (auto* bind = ast::As<ast::BindPattern>(pattern)) {
    scope->Define(bind->Name, maker(SymbolKind::SymLocal, bind->Name, bind));
  } else if (ast::Is<ast::CallPattern>(pattern) || ast::Is<ast::TuplePattern>(pattern) ||
             ast::Is<ast::StructPattern>(pattern)) {
    collectPatternBindings(pattern, scope, maker);
  }
}

void resolver::bindPattern(ast::Pattern* pattern) {
  // SymbolMaker is a non-owning reference to this lambda, which lives just until the call returns;
  // the collectors may call it but must not keep it.
  collectPatternBindings(pattern, current_, [this](SymbolKind k, std::string_view n, ast::Node* d) {
    return sym(k, n, d);
  });
}

void resolver::walkExpr(ast::Node* node) {
  // Optional parts of the tree, such as a missing type, default or result, are passed in
  // unchecked, so null has to be accepted here.
  if (node == nullptr) return;
  NestingGuard level(ctx_, nesting_, node->Span);
  // Past the depth limit the node and everything below it stay unresolved: no symbols, scopes or
  // captures are recorded for them. The guard has to come before the other work on the node.
  if (level.tooDeep()) return;
  // Recorded before the switch, so an arrow function or a block is entered with the scope around
  // it, not the one it opens. An `if` or `switch` that is reached directly through walkStmt gets
  // no entry of its own.
  ctx_.Symbols.CastScopeAt.Set(node, current_);
  switch (node->kind()) {
    case ast::NodeKind::Ident:
      resolveIdent(ast::Cast<ast::Ident>(node));
      break;
    case ast::NodeKind::FieldExpr:
      resolveField(ast::Cast<ast::FieldExpr>(node));
      break;
    case ast::NodeKind::ArrowExpr:
      walkArrow(ast::Cast<ast::ArrowExpr>(node));
      break;
    case ast::NodeKind::Block:
      walkBlock(ast::Cast<ast::Block>(node));
      break;
    case ast::NodeKind::IfStmt:
    case ast::NodeKind::SwitchStmt:
      walkStmt(ast::Cast<ast::Stmt>(node));
      break;
    case ast::NodeKind::UnaryExpr: {
      auto* u = ast::Cast<ast::UnaryExpr>(node);
      // The operand goes first because the lookup in Symbols.Of below finds only what resolveIdent
      // has already stored.
      walkExpr(u->Operand);
      if (u->Op != token::Kind::Amp) break;
      // Only `&x` on a bare name marks a declaration; the operand of `&x.f` is a field expression
      // and does not match. The symbol may be null, as for a name that was reported undefined.
      // Narrowed copies share their Decl, so taking the address of a copy marks the original
      // declaration.
      auto* ident = ast::As<ast::Ident>(u->Operand);
      if (ident == nullptr) break;
      Symbol* symbol = ctx_.Symbols.Of.Get(ident);
      if (symbol == nullptr) break;
      if (auto* decl = ast::As<ast::ValueDecl>(symbol->Decl)) ctx_.AddressTaken.insert(decl);
      break;
    }
    case ast::NodeKind::BinaryExpr: {
      auto* b = ast::Cast<ast::BinaryExpr>(node);
      walkExpr(b->LHS);
      walkExpr(b->RHS);
      break;
    }
    case ast::NodeKind::RangeExpr: {
      auto* r = ast::Cast<ast::RangeExpr>(node);
      walkExpr(r->LHS);
      walkExpr(r->RHS);
      break;
    }
    case ast::NodeKind::IndexExpr: {
      auto* i = ast::Cast<ast::IndexExpr>(node);
      walkExpr(i->Subject);
      walkExpr(i->Index);
      break;
    }
    case ast::NodeKind::CallExpr: {
      auto* c = ast::Cast<ast::CallExpr>(node);
      walkExpr(c->Callee);
      for (auto* arg : c->Args) walkExpr(arg);
      break;
    }
    case ast::NodeKind::CatchExpr: {
      auto* c = ast::Cast<ast::CatchExpr>(node);
      walkExpr(c->Subject);
      walkExpr(c->Default);
      break;
    }
    case ast::NodeKind::ShapeOfExpr: {
      auto* s = ast::Cast<ast::ShapeOfExpr>(node);
      walkExpr(s->Subject);
      // The pattern gets its own walk, because walkExpr has no cases for patterns.
      walkShapeOfPattern(s->Pattern);
      break;
    }
    case ast::NodeKind::ComputedName: {
      auto* c = ast::Cast<ast::ComputedName>(node);
      ctx_.Symbols.ScopeAt.Set(node, current_);
      walkExpr(c->Operand);
      break;
    }
    case ast::NodeKind::SizeOfExpr:
      walkExpr(ast::Cast<ast::SizeOfExpr>(node)->Operand);
      break;
    case ast::NodeKind::AlignExpr:
      walkExpr(ast::Cast<ast::AlignExpr>(node)->Operand);
      break;
    case ast::NodeKind::TypeOfExpr:
      walkExpr(ast::Cast<ast::TypeOfExpr>(node)->Operand);
      break;
    case ast::NodeKind::KnownExpr:
      walkExpr(ast::Cast<ast::KnownExpr>(node)->Operand);
      break;
    case ast::NodeKind::TupleExpr:
      for (auto* e : ast::Cast<ast::TupleExpr>(node)->Elems) walkExpr(e);
      break;
    case ast::NodeKind::TupleType:
      for (auto* e : ast::Cast<ast::TupleType>(node)->Elems) walkExpr(e);
      break;
    case ast::NodeKind::ArrayLit: {
      auto* a = ast::Cast<ast::ArrayLit>(node);
      walkExpr(a->ElemType);
      for (auto* e : a->Elems) walkExpr(e);
      break;
    }
    case ast::NodeKind::StructLit: {
      auto* s = ast::Cast<ast::StructLit>(node);
      walkExpr(s->Type);
      for (auto& field : s->Fields) walkExpr(field.Value);
      break;
    }
    case ast::NodeKind::StructExpr:
      for (auto* field : ast::Cast<ast::StructExpr>(node)->Fields) {
        walkExpr(field->Type);
        walkExpr(field->Default);
      }
      break;
    case ast::NodeKind::EnumExpr:
      for (auto* variant : ast::Cast<ast::EnumExpr>(node)->Variants) {
        // Noted when the walk reaches the enum. A variant used before that point is still found,
        // through the file-by-file search in VariantNames::contains.
        variantNames_.met(variant->Name);
        for (auto* t : variant->Payload) walkExpr(t);
      }
      break;
    case ast::NodeKind::ErrorExpr:
      for (auto* member : ast::Cast<ast::ErrorExpr>(node)->Members) variantNames_.met(member->Name);
      break;
    case ast::NodeKind::InterfaceExpr:
      // Parameter names of a method signature stay unbound.
      for (auto* method : ast::Cast<ast::InterfaceExpr>(node)->Methods) {
        for (auto* param : method->Params) walkExpr(param->Type);
        walkExpr(method->Return);
      }
      break;
    case ast::NodeKind::FnTypeExpr: {
      auto* f = ast::Cast<ast::FnTypeExpr>(node);
      // As with interface methods, only the types are walked; the names of the receiver and
      // parameters of a function type are bound nowhere.
      if (f->Receiver != nullptr) walkExpr(f->Receiver->Type);
      for (auto* param : f->Params) walkExpr(param->Type);
      walkExpr(f->Return);
      break;
    }
    case ast::NodeKind::OptionalType:
      walkExpr(ast::Cast<ast::OptionalType>(node)->Element);
      break;
    case ast::NodeKind::PointerType:
      walkExpr(ast::Cast<ast::PointerType>(node)->Element);
      break;
    case ast::NodeKind::ArrayPointerType:
      walkExpr(ast::Cast<ast::ArrayPointerType>(node)->Element);
      break;
    case ast::NodeKind::CPointerType:
      walkExpr(ast::Cast<ast::CPointerType>(node)->Element);
      break;
    case ast::NodeKind::CTwinType:
      walkExpr(ast::Cast<ast::CTwinType>(node)->Operand);
      break;
    case ast::NodeKind::ArrayType: {
      auto* a = ast::Cast<ast::ArrayType>(node);
      walkExpr(a->Length);
      walkExpr(a->Element);
      break;
    }
    case ast::NodeKind::ErrorUnionType: {
      auto* e = ast::Cast<ast::ErrorUnionType>(node);
      walkExpr(e->ErrorSet);
      walkExpr(e->Success);
      break;
    }
    case ast::NodeKind::UnionType:
      for (auto* m : ast::Cast<ast::UnionType>(node)->Members) walkExpr(m);
      break;
    default:
      // Literals, templates, error sets and placeholders bind nothing.
      break;
  }
}

void resolver::resolveIdent(ast::Ident* ident) {
  // No symbol and no diagnostic for `_` here. walkStmt itself reports `_` as the target of an
  // assignment, so walking that target afterwards does not report it twice.
  if (ident->Name == "_") return;
  // Names that elaboration synthesized for sugar are pinned: no user
  // declaration can shadow them.
  if (ast::NodeID id = ident->NodeID(); id != 0) {
    // Both sets are empty unless elaboration pinned something: most
    // identifiers skip hashing their identity twice.
    if (!ctx_.PinnedBuiltinRefs.empty() && ctx_.PinnedBuiltinRefs.contains(id)) {
      // Looked up in the builtin scope directly, past every scope a user can declare into. If the
      // name is not there, the identifier goes on to the checks below.
      if (Symbol* builtin = ctx_.BuiltinScope->LookupLocal(ident->Name)) {
        ctx_.Symbols.Of.Set(ident, builtin);
        return;
      }
    }
    if (auto it = ctx_.PinnedWellKnownRefs.empty() ? ctx_.PinnedWellKnownRefs.end()
                                                   : ctx_.PinnedWellKnownRefs.find(id);
        it != ctx_.PinnedWellKnownRefs.end()) {
      const std::string& ref = it->second;
      // A pinned well-known reference ends in this branch either way: it is bound to the
      // declaration in the slot, or reported when there is no slot or the slot is empty. Falling
      // through to the ordinary lookup could bind it to an unrelated user declaration of the same
      // name.
      ast::ValueDecl** field = ctx_.WellKnown.Ref(ref);
      if (field != nullptr && *field != nullptr) {
        // Each such reference gets a fresh symbol, so two references to one well-known declaration
        // have different Symbol pointers and can be matched only by Decl.
        ctx_.Symbols.Of.Set(ident, sym(SymbolKind::SymDecl, ident->Name, *field));
      } else {
        ctx_.Diag(MissingWellKnown{DiagBase(ident->Span), ref});
      }
      return;
    }
  }
  // The answer depends on how far the walk has come. A block's type and function declarations are
  // defined up front, but `con` and `mut` bindings only once their own declaration has been
  // walked, so a use above `con x` finds an outer `x` or nothing.
  if (Symbol* found = current_->Lookup(ident->Name)) {
    ctx_.Symbols.Of.Set(ident, found);
    // Outside closures, which most code is, there is nothing to capture.
    if (!frames_.empty()) recordCaptures(ident, found);
    return;
  }
  // The identifier is left without an entry in Symbols.Of, so readers of that table must expect
  // null for it.
  if (variantNames_.contains(ident->Name)) return;
  ctx_.Diag(UndefinedName{DiagBase(ident->Span), ident->Name});
}

void resolver::resolveField(ast::FieldExpr* field) {
  auto* subject = ast::As<ast::Ident>(field->Subject);
  if (subject != nullptr && subject->Name == "c") {
    // The name alone does not decide: a parameter or local called `c` shadows the namespace, and
    // its field access then takes the ordinary path at the end.
    Symbol* c = current_->Lookup("c");
    if (c != nullptr && c->Kind == SymbolKind::SymCNamespace) {
      // For `c.X` both the subject and the whole field expression get a symbol here, without going
      // through walkExpr. An unknown member is reported under its full name, `c.X`, at the place
      // of the member.
      ctx_.Symbols.Of.Set(subject, c);
      if (ctx_.CNamespace == nullptr) return;
      if (Symbol* member = ctx_.CNamespace->Lookup(field->Name)) {
        ctx_.Symbols.Of.Set(field, member);
      } else {
        ctx_.Diag(UndefinedName{DiagBase(field->NameSpan), "c." + field->Name});
      }
      return;
    }
  }
  // Member names are the solver's: only the subject is resolved here.
  ctx_.Symbols.ScopeAt.Set(field, current_);
  walkExpr(field->Subject);
}

// Binds the parameters in a scope of their own, then walks types, result and body below it. For a
// closure it also keeps a frame on frames_ during the walk, which is how recordCaptures learns
// which closures surround a use.
void resolver::walkArrow(ast::ArrowExpr* arrow) {
  Scope* saved = current_;
  Scope* scope = ctx_.NewScope(current_);
  ctx_.Symbols.Scopes.Set(arrow, scope);
  bool pushed = false;
  // walkValueDecl enters a file-scope function in fileLevelFns_ before it walks the value, and
  // this test depends on that order. A function declared inside a block is not in the set and is
  // treated as a closure.
  if (!fileLevelFns_.contains(arrow)) {
    ClosureInfo* info = ctx_.RecordClosure(arrow);
    // The owner is the top-level declaration even for a closure nested in another closure.
    ctx_.SetClosureOwner(arrow, currentTop_);
    // Pushed before the parameter types are walked, so an outer runtime binding used in a type, as
    // in `typeof y`, is recorded as a capture too.
    frames_.push_back({info, scope});
    pushed = true;
  }
  current_ = scope;
  // The table is sized once for all the names bound here rather than grown
  // name by name.
  size_t names = (arrow->Receiver != nullptr) + arrow->RecvTypeParams.size() + arrow->Params.size();
  // Only a size hint: a receiver and two parameters reserve 3 slots, and a parameter with a
  // pattern counts as one however many names it binds.
  if (names > 1) scope->Reserve(names);
  // Every parameter is bound before any type is walked, so a type may name
  // a parameter written later in the list.
  if (arrow->Receiver != nullptr && !arrow->Receiver->IsType) {
    scope->Define(arrow->Receiver->Name,
                  sym(SymbolKind::SymParam, arrow->Receiver->Name, arrow->Receiver));
  }
  for (auto* param : arrow->RecvTypeParams) {
    scope->Define(param->Name, sym(SymbolKind::SymParam, param->Name, param));
  }
  for (auto* param : arrow->Params) {
    if (param->Pattern != nullptr) {
      // bindPattern defines into current_, which therefore has to be the arrow's scope by now.
      // These names become SymLocal symbols, not SymParam.
      bindPattern(param->Pattern);
    } else {
      scope->Define(param->Name, sym(SymbolKind::SymParam, param->Name, param));
    }
  }
  if (arrow->Receiver != nullptr) walkExpr(arrow->Receiver->Type);
  for (auto* param : arrow->RecvTypeParams) walkExpr(param->Type);
  for (auto* param : arrow->Params) walkExpr(param->Type);
  walkExpr(arrow->Return);
  // A block body opens its own scope below the parameters, so a local there may shadow a
  // parameter.
  walkExpr(arrow->Body);
  current_ = saved;
  if (pushed) frames_.pop_back();
}

void resolver::walkBlock(ast::Block* block) {
  Scope* saved = current_;
  openScope(block);
  checkDuplicateStmts(block->Stmts);
  // Local type and function declarations are visible in the whole block.
  size_t decls = 0;
  for (auto* stmt : block->Stmts) {
    auto* decl = ast::As<ast::ValueDecl>(stmt);
    if (decl == nullptr) continue;
    ++decls;
    if (decl->Kind == ast::DeclKind::DeclType) {
      // Defined before any statement is walked, so that functions in a block can call each other
      // whatever their order.
      current_->Define(decl->Name, sym(SymbolKind::SymDecl, decl->Name, decl));
    }
  }
  // Each declaration binds a name here as the walk reaches it: the table is
  // sized for them at once rather than grown name by name.
  if (decls > 1) current_->Reserve(decls);
  // Narrowing may open further scopes for the rest of the list; a `con` that follows a narrowing
  // test is defined in such a scope, not in the block's own.
  walkStmtsWithTailNarrowing(block->Stmts);
  current_ = saved;
}

void resolver::walkStmt(ast::Stmt* stmt) {
  if (stmt == nullptr) return;
  switch (stmt->kind()) {
    case ast::NodeKind::ValueDecl:
      walkValueDecl(ast::Cast<ast::ValueDecl>(stmt));
      break;
    case ast::NodeKind::ExprStmt:
      walkExpr(ast::Cast<ast::ExprStmt>(stmt)->Expr);
      break;
    case ast::NodeKind::AssignStmt: {
      auto* a = ast::Cast<ast::AssignStmt>(stmt);
      // `_` is a placeholder, not a variable: there is nothing to assign
      // to (a value is dropped with `con _ = value`).
      if (auto* id = ast::As<ast::Ident>(a->LHS); id != nullptr && id->Name == "_") {
        ctx_.Diag(UndefinedName{DiagBase(id->Span), id->Name});
      }
      walkExpr(a->LHS);
      walkExpr(a->RHS);
      break;
    }
    case ast::NodeKind::ReturnStmt:
      walkExpr(ast::Cast<ast::ReturnStmt>(stmt)->Value);
      break;
    case ast::NodeKind::BreakStmt:
      walkExpr(ast::Cast<ast::BreakStmt>(stmt)->Value);
      break;
    case ast::NodeKind::PanicStmt:
      walkExpr(ast::Cast<ast::PanicStmt>(stmt)->Message);
      break;
    case ast::NodeKind::DeferStmt:
      walkStmt(ast::Cast<ast::DeferStmt>(stmt)->Body);
      break;
    case ast::NodeKind::Block:
      // Blocks go back through walkExpr, which counts their depth and records their surrounding
      // scope before walkBlock runs.
      walkExpr(stmt);
      break;
    case ast::NodeKind::BlockStmt:
      walkExpr(ast::Cast<ast::BlockStmt>(stmt)->Body);
      break;
    case ast::NodeKind::ForStmt: {
      auto* f = ast::Cast<ast::ForStmt>(stmt);
      walkExpr(f->Cond);
      walkExpr(f->Body);
      break;
    }
    case ast::NodeKind::ForInStmt:
      walkForIn(ast::Cast<ast::ForInStmt>(stmt));
      break;
    case ast::NodeKind::RecoverStmt:
      walkRecover(ast::Cast<ast::RecoverStmt>(stmt));
      break;
    case ast::NodeKind::SwitchStmt: {
      auto* s = ast::Cast<ast::SwitchStmt>(stmt);
      // Resolving the subject here, in the scope around the switch, also records its capture when
      // the switch stands in a closure. Uses in the arms may resolve to copies defined inside the
      // closure, which add no capture themselves.
      walkExpr(s->Subject);
      for (auto* arm : s->Arms) walkArm(arm, s->Subject);
      break;
    }
    case ast::NodeKind::IfStmt:
      walkIf(ast::Cast<ast::IfStmt>(stmt));
      break;
    default:
      break;
  }
}

// Handles the `if` statements that get no narrowed copies in their branches;
// walkStmtsWithTailNarrowing sends comparisons on an immutable binding to walkNarrowedIf instead.
void resolver::walkIf(ast::IfStmt* stmt) {
  // The arms of an else-if chain are siblings: walked in a loop, so a long
  // chain does not deepen the recursion.
  for (;;) {
    if (stmt->Pattern == nullptr) {
      walkExpr(stmt->Cond);
      walkExpr(stmt->Then);
    } else {
      // Walked before the scope opens, so the subject cannot see the names its own pattern binds.
      // The condition and the `then` part can see them; the scope is restored before the else,
      // which cannot.
      walkExpr(stmt->Subject);
      Scope* saved = current_;
      openScope(stmt);
      bindPattern(stmt->Pattern);
      walkExpr(stmt->Cond);
      walkExpr(stmt->Then);
      current_ = saved;
    }
    auto* next = ast::As<ast::IfStmt>(stmt->Else);
    if (next == nullptr) break;
    stmt = next;
  }
  // Reached with the final else, or with null when there is none. For `if`, `else if`, `else` the
  // loop runs twice and this call walks the last block.
  walkStmt(stmt->Else);
}

void resolver::walkForIn(ast::ForInStmt* stmt) {
  Scope* saved = current_;
  // The scope is made now but entered only after the iterated expression is walked, so in a loop
  // over `x` that also names its variable `x`, the iterated `x` is the outer one. openScope would
  // enter it too early.
  Scope* scope = ctx_.NewScope(current_);
  ctx_.Symbols.Scopes.Set(stmt, scope);
  walkExpr(stmt->Iter);
  current_ = scope;
  ast::Binding& binding = stmt->Binding;
  walkExpr(binding.Type);
  // Defined after the binding's type is walked, so the type cannot refer to the loop variable.
  // Decl points into the statement node itself.
  scope->Define(binding.Name, sym(SymbolKind::SymLoopVar, binding.Name, &binding));
  walkExpr(stmt->Body);
  current_ = saved;
}

void resolver::walkRecover(ast::RecoverStmt* stmt) {
  if (stmt->Binding.empty()) {
    walkStmt(stmt->Body);
    return;
  }
  Scope* saved = current_;
  openScope(stmt);
  // This symbol has no declaring node; code that reads Decl must allow for null.
  current_->Define(stmt->Binding, sym(SymbolKind::SymRecover, stmt->Binding, nullptr));
  walkStmt(stmt->Body);
  current_ = saved;
}

// Resolves the types and literals inside the pattern at any depth but defines none of its names:
// for a bind pattern, just the type is walked.
void resolver::walkShapeOfPattern(ast::Pattern* pattern) {
  if (pattern == nullptr) return;
  switch (pattern->kind()) {
    case ast::NodeKind::TuplePattern:
      for (auto* e : ast::Cast<ast::TuplePattern>(pattern)->Elems) walkShapeOfPattern(e);
      break;
    case ast::NodeKind::CallPattern:
      for (auto* a : ast::Cast<ast::CallPattern>(pattern)->Args) walkShapeOfPattern(a);
      break;
    case ast::NodeKind::StructPattern:
      for (auto& f : ast::Cast<ast::StructPattern>(pattern)->Fields) walkShapeOfPattern(f.Binder);
      break;
    case ast::NodeKind::TypePattern:
      walkExpr(ast::Cast<ast::TypePattern>(pattern)->Type);
      break;
    case ast::NodeKind::BindPattern:
      walkExpr(ast::Cast<ast::BindPattern>(pattern)->Type);
      break;
    case ast::NodeKind::WildcardPattern:
      walkExpr(ast::Cast<ast::WildcardPattern>(pattern)->Type);
      break;
    case ast::NodeKind::LiteralPattern:
      walkExpr(ast::Cast<ast::LiteralPattern>(pattern)->Value);
      break;
    default:
      break;
  }
}

void resolver::recordCaptures(ast::Ident* ident, Symbol* symbol) {
  if (frames_.empty() || !isRuntimeBinding(symbol)) return;
  // The search starts at the use. A copy narrowed inside a closure is owned within that closure's
  // boundary and so is no capture of it; the test that made the copy has already resolved, and
  // captured, the outer symbol.
  Scope* defining = owningScope(current_, ident->Name, symbol);
  if (defining == nullptr) return;
  // Each closure between the definition and the use needs the binding. With closure B inside
  // closure A, a local defined outside A and used in B is added to both; one defined in A's body
  // is added to B alone, as its scope lies below A's boundary.
  for (const closureFrame& frame : frames_) {
    if (!isStrictAncestor(defining, frame.boundary)) continue;
    // The check for a captured `mut` runs only if AddCapture returns true, so a capture it turns
    // down raises no diagnostic. A reported capture stays recorded.
    if (!frame.info->AddCapture(ident->Name, symbol->Decl, symbol, ident->Span)) continue;
    auto* decl = ast::As<ast::ValueDecl>(symbol->Decl);
    if (decl == nullptr || decl->Kind != ast::DeclKind::DeclMut) continue;
    DiagBase base(ident->Span);
    if (auto note = BindingNote(&ctx_, decl, "mutable binding declared here")) {
      base = base.WithRelated({*note});
    }
    ctx_.Diag(CapturedMutable{base, ident->Name});
  }
}

void resolver::walkArm(ast::Arm* arm, ast::Expr* subject) {
  auto* subjectIdent = ast::As<ast::Ident>(typeSwitchOperand(subject));
  Symbol* subjectSym = subjectIdent != nullptr ? current_->Lookup(subjectIdent->Name) : nullptr;
  Scope* saved = current_;
  openScope(arm);
  // The arm's types and literals are resolved before the copy is defined, so a mention of the
  // subject in them means the binding as it was before this arm.
  for (auto* pattern : armPatterns(arm)) {
    if (auto* t = ast::As<ast::TypePattern>(pattern)) {
      walkExpr(t->Type);
    } else if (auto* l = ast::As<ast::LiteralPattern>(pattern)) {
      walkExpr(l->Value);
    }
  }
  // A copy records a single pattern, so an arm with alternatives gets none: with one pattern and
  // one alternative, the body keeps using the outer symbol. Arms with call, tuple or struct
  // patterns are left out as well.
  if (subjectSym != nullptr && arm->Alts.empty() &&
      (ast::Is<ast::NamePattern>(arm->Pattern) || ast::Is<ast::TypePattern>(arm->Pattern))) {
    Symbol* copy = sym(subjectSym->Kind, subjectSym->Name, subjectSym->Decl);
    // The subject identifier was resolved before the arms were walked, so its entry in Symbols.Of
    // leads from the copy back to the symbol being narrowed.
    copy->NarrowSubject = subjectIdent;
    copy->NarrowPattern = arm->Pattern;
    current_->Define(subjectIdent->Name, copy);
  }
  // Only the main pattern binds names; alternatives define nothing. A name pattern does both jobs:
  // it narrows the subject above and defines its own name here.
  bindPattern(arm->Pattern);
  walkStmt(arm->Body);
  current_ = saved;
}

}  // namespace ryn::transform::resolve
