// Blocks and statements, and the entry through which the rest of the grammar
// reads a complete expression (the range level).
#include "parser/parser_internal.h"

namespace ryn::parser {

bool expressionStarter(Kind kind) {
  switch (kind) {
    case Kind::Ident: case Kind::Int: case Kind::Float: case Kind::String: case Kind::Fn:
    case Kind::If: case Kind::Switch: case Kind::Struct: case Kind::Enum: case Kind::Interface:
    case Kind::Type: case Kind::Try: case Kind::Known: case Kind::True: case Kind::False:
    case Kind::Typeof: case Kind::Sizeof: case Kind::Alignof: case Kind::LParen:
    case Kind::LBracket: case Kind::Minus: case Kind::Star: case Kind::Question: case Kind::Bang:
    case Kind::Amp:
      return true;
    default:
      return false;
  }
}

std::pair<Kind, bool> compoundAssignOp(Kind kind) {
  Kind op = token::CompoundBinaryOp(kind);
  return {op, op != Kind::Illegal};
}

namespace {

std::string labelName(std::string_view lexeme) {
  if (lexeme.starts_with("#")) lexeme.remove_prefix(1);
  return std::string(lexeme);
}

}  // namespace

// block = "{" { stmt } "}"
//   { x = 1; y = 2 }
//   { return a + b }
ast::Block* Parser::parseBlock() {
  Token open = expect(Kind::LBrace);
  ListStack<ast::Stmt*>& stmts = lists<ast::Stmt*>();
  size_t mark = stmts.mark();
  while (!at(Kind::RBrace) && !at(Kind::EOF_)) {
    size_t start = pos_;
    if (ast::Stmt* s = parseStmt()) stmts.push(s);
    recoverIfStuck(start);
  }
  Token close = expect(Kind::RBrace);
  auto* block = make<ast::Block>(Span{open.Span.Start, close.Span.End});
  block->Stmts = stmts.take(mark);
  return block;
}

// stmt = labelled | varDecl | fnDecl | structDecl | enumDecl | typeAlias | errorDecl
//      | return | if | for | break | continue | switch | defer | recover | panic
//      | block | decorators stmt | expr [ ( "=" | compoundOp ) expr ]
//   mut total = 0
//   total += x
ast::Stmt* Parser::parseStmt() {
  DepthGuard guard(*this);
  if (tooDeep()) {
    if (at(Kind::RBrace) || at(Kind::EOF_)) return nullptr;
    Span span = skipTooDeep();
    auto* stmt = make<ast::ExprStmt>(span);
    stmt->Expr = badExpr(span);
    return stmt;
  }
  return parseStmtInner();
}

// The statement itself, once the nesting limit has been checked.
//   #outer for x in xs { … }
//   total += x
ast::Stmt* Parser::parseStmtInner() {
  // A label before anything but a loop or a block is dropped; what follows
  // is read as the statement.
  while (at(Kind::Label) && peek2().Kind != Kind::LBrace && peek2().Kind != Kind::For) {
    Token label = advance();
    diag(label.Span, "a `#label` must be followed by a `for` loop or a `{ \u2026 }` block");
  }
  const Token& t = peek();
  switch (t.Kind) {
    case Kind::RBrace:
    case Kind::EOF_:
      return nullptr;
    case Kind::Label: {
      Token label = advance();
      if (at(Kind::LBrace)) {
        ast::Block* body = parseBlock();
        auto* stmt = make<ast::BlockStmt>(Span{label.Span.Start, body->Span.End});
        stmt->Label = labelName(label.Lexeme);
        stmt->Body = body;
        return stmt;
      }
      ast::Stmt* loop = parseForStmt();
      if (auto* f = ast::As<ast::ForStmt>(loop)) {
        f->Label = labelName(label.Lexeme);
        f->Span.Start = label.Span.Start;
      } else if (auto* fi = ast::As<ast::ForInStmt>(loop)) {
        fi->Label = labelName(label.Lexeme);
        fi->Span.Start = label.Span.Start;
      }
      return loop;
    }
    case Kind::Con:
    case Kind::Mut:
      return parseVarDecl(false, 0);
    case Kind::Fn:
      return parseFnDecl(false, 0);
    case Kind::Struct:
      if (peek2().Kind == Kind::Ident) return parseStructDecl(false, 0);
      break;
    case Kind::Enum:
      if (peek2().Kind == Kind::Ident) return parseEnumDecl(false, 0);
      break;
    case Kind::Type:
      if (peek2().Kind == Kind::Ident && peek3Kind() == Kind::Assign) {
        return parseTypeAliasDecl(false, 0);
      }
      break;
    case Kind::Error:
      if (peek2().Kind == Kind::Ident) return parseErrorDecl(false, 0);
      break;
    case Kind::Return:
      return parseReturnStmt();
    case Kind::If:
      return parseIfStmt();
    case Kind::For:
      return parseForStmt();
    case Kind::Break:
    case Kind::Continue:
      return parseBreakOrContinue();
    case Kind::Switch:
      return parseSwitchStmt();
    case Kind::Defer:
      return parseDeferStmt();
    case Kind::Recover:
      return parseRecoverStmt();
    case Kind::Panic:
      return parsePanicStmt();
    case Kind::LBrace: {
      ast::Block* body = parseBlock();
      auto* stmt = make<ast::BlockStmt>(body->Span);
      stmt->Body = body;
      return stmt;
    }
    case Kind::ColonLt: {
      std::vector<ast::CallExpr*> decorators = parseDecorators();
      ast::Stmt* s = parseStmt();
      attachDecorators(s, std::move(decorators));
      return s;
    }
    default:
      break;
  }
  if (!expressionStarter(peek().Kind)) {
    Token bad = advance();
    diag(bad.Span, "unexpected " + std::string(token::String(bad.Kind)) + " at statement start");
    auto* stmt = make<ast::ExprStmt>(bad.Span);
    stmt->Expr = badExpr(bad.Span);
    return stmt;
  }
  ast::Expr* e = parseExpr();
  Kind op = Kind::Illegal;
  if (at(Kind::Assign)) {
    op = Kind::Assign;
  } else if (auto [base, ok] = compoundAssignOp(peek().Kind); ok) {
    op = base;
  }
  if (op != Kind::Illegal) {
    advance();
    ast::Expr* value = parseExpr();
    auto* stmt = make<ast::AssignStmt>(Span{e->Span.Start, value->Span.End});
    stmt->LHS = e;
    stmt->RHS = value;
    stmt->Op = op;
    return stmt;
  }
  auto* stmt = make<ast::ExprStmt>(e->Span);
  stmt->Expr = e;
  return stmt;
}

// break = "break" [ Label ] [ expr ]      (each on the keyword's line)
// continue = "continue" [ Label ]
//   break #outer
//   break -1
ast::Stmt* Parser::parseBreakOrContinue() {
  Token k = advance();
  Span span = k.Span;
  std::string label;
  if (at(Kind::Label) && !newlineAhead()) {
    Token l = advance();
    label = labelName(l.Lexeme);
    span.End = l.Span.End;
  }
  if (k.Kind == Kind::Continue) {
    auto* stmt = make<ast::ContinueStmt>(span);
    stmt->Label = std::move(label);
    return stmt;
  }
  auto* stmt = make<ast::BreakStmt>(span);
  stmt->Label = std::move(label);
  if (!newlineAhead() && expressionStarter(peek().Kind)) {
    stmt->Value = parseExpr();
    stmt->Span.End = stmt->Value->Span.End;
  }
  return stmt;
}

// return = "return" [ expr ]
//   return a + b
ast::ReturnStmt* Parser::parseReturnStmt() {
  Token k = expect(Kind::Return);
  auto* stmt = make<ast::ReturnStmt>(k.Span);
  if (expressionStarter(peek().Kind)) {
    stmt->Value = parseExpr();
    stmt->Span.End = stmt->Value->Span.End;
  }
  return stmt;
}

// deferBody = block | expr
//   { close(f) }
//   close(f)
ast::Stmt* Parser::parseDeferOrRecoverBody() {
  if (at(Kind::LBrace)) return parseBlock();
  ast::Expr* e = parseExpr();
  auto* stmt = make<ast::ExprStmt>(e->Span);
  stmt->Expr = e;
  return stmt;
}

// defer = "defer" deferBody
//   defer close(f)
ast::DeferStmt* Parser::parseDeferStmt() {
  Token k = expect(Kind::Defer);
  ast::Stmt* body = parseDeferOrRecoverBody();
  auto* stmt = make<ast::DeferStmt>(Span{k.Span.Start, body->Span.End});
  stmt->Body = body;
  return stmt;
}

// panic = "panic" expr
//   panic("unreachable")
ast::PanicStmt* Parser::parsePanicStmt() {
  Token k = expect(Kind::Panic);
  ast::Expr* message = parseExpr();
  auto* stmt = make<ast::PanicStmt>(Span{k.Span.Start, message->Span.End});
  stmt->Message = message;
  return stmt;
}

// recover = "recover" "(" Ident ")" deferBody
//   recover(reason) { log(reason) }
ast::RecoverStmt* Parser::parseRecoverStmt() {
  Token r = expect(Kind::Recover);
  std::string binding;
  Span bindSpan{0, 0};
  if (at(Kind::LParen) && peek2().Kind == Kind::Ident && peek3Kind() == Kind::RParen) {
    advance();
    Token name = advance();
    advance();
    binding = std::string(name.Lexeme);
    bindSpan = name.Span;
  } else {
    diag(r.Span, "recover requires a `(reason)` binder: `recover(reason) { \u2026 }`");
  }
  if (!at(Kind::LBrace)) diag(r.Span, "recover requires a `{ \u2026 }` block body");
  ast::Stmt* body = parseDeferOrRecoverBody();
  auto* stmt = make<ast::RecoverStmt>(Span{r.Span.Start, body->Span.End});
  stmt->Binding = std::move(binding);
  stmt->BindSpan = bindSpan;
  stmt->Body = body;
  return stmt;
}

// for = "for" block | "for" Ident "in" cond block | "for" cond block
//   for i in 0..n { sum += i }
//   for x < 10 { x += 1 }
ast::Stmt* Parser::parseForStmt() {
  Token f = expect(Kind::For);
  if (at(Kind::LBrace)) {
    ast::Block* body = parseBlock();
    auto* loop = make<ast::ForStmt>(Span{f.Span.Start, body->Span.End});
    loop->Body = body;
    return loop;
  }
  if (at(Kind::Ident) && peek2().Kind == Kind::In) {
    Token name = advance();
    expect(Kind::In);
    ast::Expr* iter = parseCondExpr();
    ast::Block* body = parseBlock();
    auto* loop = make<ast::ForInStmt>(Span{f.Span.Start, body->Span.End});
    loop->Binding.Span = name.Span;
    loop->Binding.Name = std::string(name.Lexeme);
    loop->Binding.NameSpan = name.Span;
    loop->Iter = iter;
    loop->Body = body;
    return loop;
  }
  ast::Expr* cond = parseCondExpr();
  ast::Block* body = parseBlock();
  auto* loop = make<ast::ForStmt>(Span{f.Span.Start, body->Span.End});
  loop->Cond = cond;
  loop->Body = body;
  return loop;
}

// if = "if" ( cond | ifPattern "=" cond [ cond ] ) block [ "else" ( if | block ) ]
//   if ok { a() } else if other { b() } else { c() }
//   if Some(v) = opt; v > 0 { use(v) }
ast::IfStmt* Parser::parseIfStmt() {
  // The arms of an `else if` chain are siblings, not nesting levels: they
  // are read in a loop, and each arm's span runs to the end of the chain.
  // The arms are linked through their Else; only the first and the last
  // are kept.
  ast::IfStmt* first = nullptr;
  ast::IfStmt* last = nullptr;
  for (;;) {
    Token i = expect(Kind::If);
    auto* stmt = make<ast::IfStmt>(Span{i.Span.Start, i.Span.Start});
    if (last != nullptr) last->Else = stmt;
    if (first == nullptr) first = stmt;
    last = stmt;
    if (ifBindingAhead()) {
      stmt->Pattern = parseIfPattern();
      expect(Kind::Assign);
      stmt->Subject = parseCondExpr();
      if (!at(Kind::LBrace)) stmt->Cond = parseCondExpr();
    } else {
      stmt->Cond = parseCondExpr();
    }
    stmt->Then = parseBlock();
    stmt->Span.End = stmt->Then->Span.End;
    if (!at(Kind::Else)) break;
    advance();
    if (at(Kind::If)) continue;
    stmt->Else = parseBlock();
    stmt->Span.End = stmt->Else->Span.End;
    break;
  }
  for (ast::IfStmt* arm = first; arm != last; arm = ast::Cast<ast::IfStmt>(arm->Else)) {
    arm->Span.End = last->Span.End;
  }
  return first;
}

// Whether the head of an `if` is a pattern test `pattern = subject`: an "="
// at bracket depth 0, or right after the first brace group at depth 0
// (`if Point{x, y} = p {`). The "=" inside a body block is never reached.
bool Parser::ifBindingAhead() const {
  int depth = 0;
  for (size_t i = pos_; i < toks_.size(); ++i) {
    switch (toks_[i].Kind) {
      case Kind::EOF_:
        return false;
      case Kind::LParen:
      case Kind::LBracket:
        ++depth;
        break;
      case Kind::RParen:
      case Kind::RBracket:
      case Kind::RBrace:
        --depth;
        break;
      case Kind::LBrace: {
        if (depth > 0) {
          ++depth;
          break;
        }
        if (depth < 0) break;
        int braces = 0;
        for (; i < toks_.size(); ++i) {
          if (toks_[i].Kind == Kind::LBrace) ++braces;
          if (toks_[i].Kind == Kind::RBrace && --braces == 0) break;
        }
        if (i >= toks_.size()) return false;
        size_t next = i + 1;
        return next < toks_.size() && toks_[next].Kind == Kind::Assign;
      }
      case Kind::Assign:
        if (depth == 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// range = ( ".." | "..." ) [ logicalOr ] | logicalOr [ ( ".." | "..." ) [ logicalOr ] ]
//   0..n
//   ..end
ast::Expr* Parser::parseRange() {
  if (at(Kind::DotDot) || at(Kind::DotDotDot)) {
    Token op = advance();
    auto* range = make<ast::RangeExpr>(op.Span);
    range->Inclusive = op.Kind == Kind::DotDotDot;
    if (!atExprEnd()) {
      range->RHS = parseLogicalOr();
      range->Span.End = range->RHS->Span.End;
    }
    return range;
  }
  ast::Expr* left = parseLogicalOr();
  if (newlineAhead()) return left;
  if (!at(Kind::DotDot) && !at(Kind::DotDotDot)) return left;
  Token op = advance();
  auto* range = make<ast::RangeExpr>(Span{left->Span.Start, op.Span.End});
  range->LHS = left;
  range->Inclusive = op.Kind == Kind::DotDotDot;
  if (!atExprEnd()) {
    range->RHS = parseLogicalOr();
    range->Span.End = range->RHS->Span.End;
  }
  return range;
}

bool Parser::atExprEnd() const {
  if (newlineAhead()) return true;
  switch (peek().Kind) {
    case Kind::EOF_: case Kind::RParen: case Kind::RBrace: case Kind::RBracket: case Kind::Comma:
      return true;
    default:
      return false;
  }
}

}  // namespace ryn::parser
