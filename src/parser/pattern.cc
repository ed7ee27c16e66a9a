// Switch statements, their arms, and patterns: the arm patterns, the pattern
// tests of `if` and `shapeof`, and the parts of composite patterns that
// arms, tests and destructuring declarations share.
#include "parser/comma_list.h"
#include "parser/parser_internal.h"

namespace ryn::parser {

// switch = "switch" cond "{" [ arm { "," arm } [ "," ] ] "}"
//   switch shape { Circle(r): area(r), _: 0 }
ast::SwitchStmt* Parser::parseSwitchStmt() {
  Token s = advance();
  auto* node = make<ast::SwitchStmt>(s.Span);
  node->Subject = parseCondExpr();
  auto [arms, close] = parseCommaList<ast::Arm*>("switch arms", "switch", "\",\"", true,
                                                 [this] { return parseArm(); });
  node->Arms = std::move(arms);
  node->Span.End = close.Span.End;
  return node;
}

// arm = pattern { "," pattern } ":" ( block | break | continue | return | expr )
//   1, 2: small
//   Some(x): { use(x) }
ast::Arm* Parser::parseArm() {
  ast::Pattern* first = parsePattern();
  auto* arm = make<ast::Arm>(first->Span);
  arm->Pattern = first;
  while (at(Kind::Comma)) {
    advance();
    arm->Alts.push_back(parsePattern());
  }
  expect(Kind::Colon);
  ast::Stmt* body = nullptr;
  if (at(Kind::LBrace)) {
    body = parseBlock();
  } else if (at(Kind::Break) || at(Kind::Continue) || at(Kind::Return)) {
    body = parseStmt();
  } else {
    ast::Expr* e = parseExpr();
    auto* stmt = make<ast::ExprStmt>(e->Span);
    stmt->Expr = e;
    body = stmt;
  }
  arm->Body = body;
  arm->Span.End = body->Span.End;
  return arm;
}

// A placeholder for a pattern nested past the limit.
ast::Pattern* Parser::tooDeepPattern() {
  Span span = skipTooDeep();
  auto* pattern = make<ast::LiteralPattern>(span);
  pattern->Value = badExpr(span);
  return pattern;
}

// pattern = "_" | "any" | structPattern | callPattern | type | tupleType | expr
//   Some(x)
//   0..10
ast::Pattern* Parser::parsePattern() {
  DepthGuard guard(*this);
  if (tooDeep()) return tooDeepPattern();
  const Token& t = peek();
  if (t.Kind == Kind::Ident && t.Lexeme == "_") {
    return make<ast::WildcardPattern>(advance().Span);
  }
  if (t.Kind == Kind::Ident && t.Lexeme == "any") {
    auto* wildcard = make<ast::WildcardPattern>(advance().Span);
    wildcard->Any = true;
    return wildcard;
  }
  if (t.Kind == Kind::Ident && identLBraceAhead()) return parseStructPattern();
  if (t.Kind == Kind::LBracket || t.Kind == Kind::Star || t.Kind == Kind::Question) {
    ast::Type* type = parseType();
    auto* pattern = make<ast::TypePattern>(type->Span);
    pattern->Type = type;
    return pattern;
  }
  if (t.Kind == Kind::Ident && callPatternAhead()) return parseCallPattern();
  if (t.Kind == Kind::LParen) {
    if (ast::TypePattern* pattern = tryTupleTypePattern()) return pattern;
  }
  return classifyPattern(parseExpr());
}

// ifPattern = "_" [ ":" type ] | structPattern | callPattern | Ident [ ":" type ]
//           | type | comparison
//   Some(v)
//   x: i32
ast::Pattern* Parser::parseIfPattern() { return parseBinderLike(true); }

// binderArg = "_" [ ":" type ] | structPattern | callPattern | Ident [ ":" type ]
//           | type | expr
//   n: i32
//   Point{x, y}
ast::Pattern* Parser::parseBinderArg() { return parseBinderLike(false); }

// The shared body of parseBinderArg and parseIfPattern: a pattern test takes
// a bare name as a NamePattern, any call-like name as a call pattern, and a
// comparison-level literal.
//   x: i32
ast::Pattern* Parser::parseBinderLike(bool ifTest) {
  DepthGuard guard(*this);
  if (tooDeep()) return tooDeepPattern();
  const Token& t = peek();
  if (t.Kind == Kind::Ident && t.Lexeme == "_") {
    Token underscore = advance();
    if (!at(Kind::Colon)) return make<ast::WildcardPattern>(underscore.Span);
    advance();
    ast::Type* type = parseType();
    auto* wildcard = make<ast::WildcardPattern>(Span{underscore.Span.Start, type->Span.End});
    wildcard->Type = type;
    return wildcard;
  }
  if (t.Kind == Kind::Ident && identLBraceAhead()) return parseStructPattern();
  if (t.Kind == Kind::Ident && (ifTest ? identLParenAhead() : callPatternAhead())) {
    return parseCallPattern();
  }
  if (t.Kind == Kind::Ident) {
    Token name = advance();
    if (!at(Kind::Colon)) {
      if (ifTest) {
        auto* pattern = make<ast::NamePattern>(name.Span);
        pattern->Name = std::string(name.Lexeme);
        return pattern;
      }
      auto* bind = make<ast::BindPattern>(name.Span);
      bind->Name = std::string(name.Lexeme);
      return bind;
    }
    advance();
    ast::Type* type = parseType();
    auto* bind = make<ast::BindPattern>(Span{name.Span.Start, type->Span.End});
    bind->Name = std::string(name.Lexeme);
    bind->Type = type;
    return bind;
  }
  if (t.Kind == Kind::LBracket || t.Kind == Kind::Star || t.Kind == Kind::Question) {
    ast::Type* type = parseType();
    auto* pattern = make<ast::TypePattern>(type->Span);
    pattern->Type = type;
    return pattern;
  }
  ast::Expr* value = ifTest ? parseComparison() : parseExpr();
  auto* literal = make<ast::LiteralPattern>(value->Span);
  literal->Value = value;
  return literal;
}

// binderArgs = { binderArg [ "," ] }        (up to the closing ")")
//   a, _: i32, Point{x}
// Commas between the arguments of call and tuple patterns are optional.
std::vector<ast::Pattern*> Parser::parseBinderArgs() {
  std::vector<ast::Pattern*> args;
  while (!at(Kind::RParen) && !at(Kind::EOF_)) {
    args.push_back(parseBinderArg());
    if (at(Kind::Comma)) advance();
  }
  return args;
}

// callPattern = Ident "(" { binderArg [ "," ] } ")"
//   Some(x)
//   Pair(a, _: i32)
ast::CallPattern* Parser::parseCallPattern() {
  Token name = expect(Kind::Ident);
  expect(Kind::LParen);
  std::vector<ast::Pattern*> args = parseBinderArgs();
  Token close = expect(Kind::RParen);
  auto* pattern = make<ast::CallPattern>(Span{name.Span.Start, close.Span.End});
  pattern->Name = std::string(name.Lexeme);
  pattern->Args = std::move(args);
  return pattern;
}

// tuplePattern = "(" { binderArg [ "," ] } ")"
//   (a, b)
ast::TuplePattern* Parser::parseTuplePattern() {
  Token open = expect(Kind::LParen);
  std::vector<ast::Pattern*> elems = parseBinderArgs();
  Token close = expect(Kind::RParen);
  auto* pattern = make<ast::TuplePattern>(Span{open.Span.Start, close.Span.End});
  pattern->Elems = std::move(elems);
  return pattern;
}

// structPattern = Ident "{" { Ident [ ":" binderArg ] [ "," ] } "}"
//   Point{x, y: 0}
ast::StructPattern* Parser::parseStructPattern() {
  Token name = expect(Kind::Ident);
  expect(Kind::LBrace);
  std::vector<ast::StructPatternField> fields;
  while (!at(Kind::RBrace) && !at(Kind::EOF_)) {
    size_t start = pos_;
    Token f = expect(Kind::Ident);
    ast::StructPatternField field;
    field.Field = std::string(f.Lexeme);
    field.FieldSpan = f.Span;
    if (at(Kind::Colon)) {
      advance();
      field.Binder = parseBinderArg();
    } else {
      auto* bind = make<ast::BindPattern>(f.Span);
      bind->Name = field.Field;
      field.Binder = bind;
    }
    fields.push_back(std::move(field));
    if (at(Kind::Comma)) advance();
    recoverIfStuck(start);
  }
  Token close = expect(Kind::RBrace);
  auto* pattern = make<ast::StructPattern>(Span{name.Span.Start, close.Span.End});
  pattern->Name = std::string(name.Lexeme);
  pattern->Fields = std::move(fields);
  return pattern;
}

// tupleTypePattern = tupleType                (followed by ")", "}", "," or ":")
//   (i32, bool):
//   ():
// The one backtracking point of the parser: a parenthesised list that parses
// cleanly as a tuple type and is followed by the end of a pattern is a type
// pattern; otherwise the cursor and the diagnostics are put back.
//
// A failed trial is remembered by its first token and the struct-literal
// switch, the only state its outcome depends on below the nesting limit, and
// is not run again: the expression parse after a failure re-reads the same
// tokens, and a trial nested inside them (a switch in a field default or a
// type argument) would otherwise run once more per enclosing trial, doubling
// the work per level.
ast::TypePattern* Parser::tryTupleTypePattern() {
  size_t savedPos = pos_;
  size_t savedDiags = diagCount();
  size_t first = pos_;
  uint8_t bit = allowStructLit_ ? 2 : 1;
  if (first < failedTupleTrials_.size() && (failedTupleTrials_[first] & bit) != 0) return nullptr;
  ast::Type* type = parseTupleOrParenType();
  if (ast::Is<ast::TupleType>(type) && diagCount() == savedDiags &&
      (at(Kind::RParen) || at(Kind::RBrace) || at(Kind::Comma) || at(Kind::Colon))) {
    auto* pattern = make<ast::TypePattern>(type->Span);
    pattern->Type = type;
    return pattern;
  }
  pos_ = savedPos;
  truncateDiags(savedDiags);
  if (failedTupleTrials_.empty()) failedTupleTrials_.resize(toks_.size() + 1);
  failedTupleTrials_[first] |= bit;
  return nullptr;
}

// The pattern an already parsed arm expression denotes: `_`, a bare name, a
// call of a plain name with patterns as arguments, or a literal value.
ast::Pattern* Parser::classifyPattern(ast::Expr* expr) {
  if (auto* ident = ast::As<ast::Ident>(expr)) {
    if (ident->Name == "_") return make<ast::WildcardPattern>(ident->Span);
    auto* pattern = make<ast::NamePattern>(ident->Span);
    pattern->Name = ident->Name;
    return pattern;
  }
  if (auto* call = ast::As<ast::CallExpr>(expr)) {
    if (auto* callee = ast::As<ast::Ident>(call->Callee)) {
      auto* pattern = make<ast::CallPattern>(call->Span);
      pattern->Name = callee->Name;
      for (ast::Expr* arg : call->Args) pattern->Args.push_back(classifyPattern(arg));
      return pattern;
    }
  }
  auto* literal = make<ast::LiteralPattern>(expr->Span);
  literal->Value = expr;
  return literal;
}

bool Parser::identLParenAhead() const {
  size_t i = pos_;
  if (i >= toks_.size() || toks_[i].Kind != Kind::Ident) return false;
  size_t j = i + 1;
  return j < toks_.size() && toks_[j].Kind == Kind::LParen;
}

bool Parser::identLBraceAhead() const {
  size_t i = pos_;
  if (i >= toks_.size() || toks_[i].Kind != Kind::Ident) return false;
  size_t j = i + 1;
  return j < toks_.size() && toks_[j].Kind == Kind::LBrace;
}

// Name "(" … ")" followed by the end of a pattern (")", "}", "," or ":"):
// `Some(x):` is a call pattern, `Some(x) + 1:` an expression.
bool Parser::callPatternAhead() const {
  if (!identLParenAhead()) return false;
  size_t i = pos_ + 1;
  int depth = 0;
  for (; i < toks_.size(); ++i) {
    if (toks_[i].Kind == Kind::LParen) ++depth;
    if (toks_[i].Kind == Kind::RParen && --depth == 0) break;
  }
  if (i >= toks_.size()) return false;
  size_t next = i + 1;
  if (next >= toks_.size()) return false;
  switch (toks_[next].Kind) {
    case Kind::RParen: case Kind::RBrace: case Kind::Comma: case Kind::Colon:
      return true;
    default:
      return false;
  }
}

}  // namespace ryn::parser
