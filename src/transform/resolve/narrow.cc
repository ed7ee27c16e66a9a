// Flow narrowing: where a test on a binding governs code (a switch arm, the
// branches of an `if` comparing it with a literal or a type, the statements
// after such a test), that code resolves the binding to a narrowed copy of
// its symbol, defined in a scope of its own. The copy records the test; the
// solver gives it its meaning.
#include "transform/resolve/resolver.h"

namespace ryn::transform::resolve {

namespace {

ast::Ident* typeOfOperandIdent(ast::Expr* expr) {
  auto* t = ast::As<ast::TypeOfExpr>(expr);
  return t != nullptr ? ast::As<ast::Ident>(t->Operand) : nullptr;
}

// Only bindings that cannot change narrow the statements after a test.
bool immutableBinding(const Symbol* symbol) {
  if (ast::Is<ast::Param>(symbol->Decl)) return true;
  auto* decl = ast::As<ast::ValueDecl>(symbol->Decl);
  return decl != nullptr && decl->Kind == ast::DeclKind::DeclCon;
}

}  // namespace

ast::Ident* tailNarrowTrigger(ast::Stmt* stmt) {
  if (auto* sw = ast::As<ast::SwitchStmt>(stmt)) {
    return ast::As<ast::Ident>(typeSwitchOperand(sw->Subject));
  }
  auto* ifs = ast::As<ast::IfStmt>(stmt);
  if (ifs == nullptr) return nullptr;
  if (ifs->Pattern == nullptr) {
    auto* cond = ast::As<ast::BinaryExpr>(ifs->Cond);
    if (cond == nullptr || (cond->Op != token::Kind::Eq && cond->Op != token::Kind::NotEq)) {
      return nullptr;
    }
    bool lhsIdent = ast::Is<ast::Ident>(cond->LHS);
    ast::Expr* a = lhsIdent ? cond->LHS : cond->RHS;
    ast::Expr* b = lhsIdent ? cond->RHS : cond->LHS;
    if (auto* ident = typeOfOperandIdent(a)) return ident;
    if (auto* ident = typeOfOperandIdent(b)) return ident;
    if (ast::Is<ast::Ident>(a) && (ast::Is<ast::StringLit>(b) || ast::Is<ast::IntLit>(b))) {
      return ast::As<ast::Ident>(a);
    }
    return nullptr;
  }
  if (ifs->Else != nullptr) return nullptr;
  auto* subject = ast::As<ast::Ident>(ifs->Subject);
  if (subject == nullptr) return nullptr;
  if (ast::Is<ast::WildcardPattern>(ifs->Pattern)) return subject;
  auto* bind = ast::As<ast::BindPattern>(ifs->Pattern);
  return bind != nullptr && bind->Type != nullptr ? subject : nullptr;
}

void resolver::walkStmtsWithTailNarrowing(std::span<ast::Stmt* const> stmts) {
  Scope* entry = current_;
  for (size_t i = 0; i < stmts.size(); ++i) {
    ast::Stmt* stmt = stmts[i];
    ast::Ident* subject = tailNarrowTrigger(stmt);
    Symbol* narrowed = subject != nullptr ? current_->Lookup(subject->Name) : nullptr;
    if (narrowed == nullptr || !immutableBinding(narrowed)) {
      walkStmt(stmt);
      continue;
    }
    auto* ifs = ast::As<ast::IfStmt>(stmt);
    if (ifs != nullptr && ifs->Pattern == nullptr) {
      walkNarrowedIf(ifs, subject, narrowed);
    } else {
      walkStmt(stmt);
    }
    if (i + 1 == stmts.size()) break;
    // With an else, the code after the `if` is reached either way: no fact.
    if (ifs != nullptr && ifs->Else != nullptr) continue;
    // The statements after the trigger see a copy; a later trigger on the
    // same binding narrows that copy in turn.
    openScope(stmt);
    Symbol* after = sym(narrowed->Kind, narrowed->Name, narrowed->Decl);
    after->NarrowSubject = subject;
    after->NarrowAfter = stmt;
    current_->Define(subject->Name, after);
  }
  current_ = entry;
}

void resolver::walkNarrowedIf(ast::IfStmt* stmt, ast::Ident* subject, Symbol* narrowed) {
  // An else-if arm that narrows again is walked by the same loop, in the
  // scope of the else before it, so a long chain does not deepen the
  // recursion.
  Scope* saved = current_;
  for (;;) {
    walkExpr(stmt->Cond);
    Scope* arm = current_;
    openScope(stmt->Then);
    Symbol* then = sym(narrowed->Kind, narrowed->Name, narrowed->Decl);
    then->NarrowSubject = subject;
    then->NarrowAfter = stmt;
    then->NarrowPositive = true;
    current_->Define(subject->Name, then);
    walkExpr(stmt->Then);
    current_ = arm;
    if (stmt->Else == nullptr) break;
    openScope(stmt->Else);
    Symbol* otherwise = sym(narrowed->Kind, narrowed->Name, narrowed->Decl);
    otherwise->NarrowSubject = subject;
    otherwise->NarrowAfter = stmt;
    otherwise->NarrowElse = true;
    current_->Define(subject->Name, otherwise);
    if (ast::Is<ast::Block>(stmt->Else)) {
      walkStmt(stmt->Else);
      break;
    }
    // The else is one statement, read as walkStmtsWithTailNarrowing reads a
    // list of one.
    ast::Stmt* next = stmt->Else;
    ast::Ident* nextSubject = tailNarrowTrigger(next);
    Symbol* nextNarrowed = nextSubject != nullptr ? current_->Lookup(nextSubject->Name) : nullptr;
    auto* ifs = ast::As<ast::IfStmt>(next);
    if (nextNarrowed == nullptr || !immutableBinding(nextNarrowed) || ifs == nullptr ||
        ifs->Pattern != nullptr) {
      walkStmt(next);
      break;
    }
    stmt = ifs;
    subject = nextSubject;
    narrowed = nextNarrowed;
  }
  current_ = saved;
}

}  // namespace ryn::transform::resolve
