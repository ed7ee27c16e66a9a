// Expressions between the range level and the atoms: the ten binary
// precedence levels, `shapeof` tests, the error-union operator, the prefix
// operators, and the prefix type forms that may stand where an expression is
// expected. A binary operator continues an expression only on the line where
// its left operand ends.
#include <initializer_list>

#include "parser/parser_internal.h"

namespace ryn::parser {

namespace {

bool oneOf(Kind kind, std::initializer_list<Kind> kinds) {
  for (Kind k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

// One left-associative binary level: operands from `next`, operators from
// `ops`, each operator on the line where its left operand ends.
#define RYN_BINARY_LEVEL(NEXT, ...)                                                 \
  ast::Expr* left = NEXT();                                                         \
  while (!newlineAhead() && oneOf(peek().Kind, {__VA_ARGS__})) {                    \
    Token op = advance();                                                           \
    ast::Expr* right = NEXT();                                                      \
    auto* node = make<ast::BinaryExpr>(Span{left->Span.Start, right->Span.End});    \
    node->Op = op.Kind;                                                             \
    node->LHS = left;                                                               \
    node->RHS = right;                                                              \
    left = node;                                                                    \
  }                                                                                 \
  return left;

// cond = expr, with struct literals switched off
//   if p == P { … }
ast::Expr* Parser::parseCondExpr() {
  bool saved = allowStructLit_;
  allowStructLit_ = false;
  ast::Expr* e = parseExpr();
  allowStructLit_ = saved;
  return e;
}

// logicalOr = logicalAnd { "||" logicalAnd }
//   done || failed
ast::Expr* Parser::parseLogicalOr() { RYN_BINARY_LEVEL(parseLogicalAnd, Kind::PipePipe) }

// logicalAnd = bitOr { "&&" bitOr }
//   a > 0 && b > 0
ast::Expr* Parser::parseLogicalAnd() { RYN_BINARY_LEVEL(parseBitOr, Kind::AmpAmp) }

// bitOr = bitXor { "|" bitXor }
//   flags | mask
ast::Expr* Parser::parseBitOr() { RYN_BINARY_LEVEL(parseBitXor, Kind::Pipe) }

// bitXor = bitAnd { "^" bitAnd }
//   a ^ b
ast::Expr* Parser::parseBitXor() { RYN_BINARY_LEVEL(parseBitAnd, Kind::Caret) }

// bitAnd = equality { "&" equality }
//   x & 0xFF
ast::Expr* Parser::parseBitAnd() { RYN_BINARY_LEVEL(parseEquality, Kind::Amp) }

// equality = shapeOf | comparison { ( "==" | "!=" ) comparison }
//   a == b
//   Some(x) shapeof v
ast::Expr* Parser::parseEquality() {
  if (shapeofAhead()) return parseShapeOfExpr();
  RYN_BINARY_LEVEL(parseComparison, Kind::Eq, Kind::NotEq)
}

// comparison = shift { ( "<" | ">" | "<=" | ">=" ) shift }
//   i < n
ast::Expr* Parser::parseComparison() {
  RYN_BINARY_LEVEL(parseShift, Kind::Lt, Kind::Gt, Kind::LtEq, Kind::GtEq)
}

// shift = additive { ( "<<" | ">>" ) additive }
//   1 << bits
ast::Expr* Parser::parseShift() { RYN_BINARY_LEVEL(parseAdditive, Kind::Shl, Kind::Shr) }

// additive = multiplicative { ( "+" | "-" ) multiplicative }
//   a + b - c
ast::Expr* Parser::parseAdditive() { RYN_BINARY_LEVEL(parseMultiplicative, Kind::Plus, Kind::Minus) }

// multiplicative = errorUnion { ( "*" | "/" | "%" ) errorUnion }
//   w * h
ast::Expr* Parser::parseMultiplicative() {
  RYN_BINARY_LEVEL(parseErrorUnion, Kind::Star, Kind::Slash, Kind::Percent)
}

#undef RYN_BINARY_LEVEL

// shapeOf = ifPattern "shapeof" comparison
//   Some(x) shapeof v
ast::Expr* Parser::parseShapeOfExpr() {
  ast::Pattern* pattern = parseIfPattern();
  expect(Kind::Shapeof);
  ast::Expr* subject = parseComparison();
  auto* node = make<ast::ShapeOfExpr>(Span{pattern->Span.Start, subject->Span.End});
  node->Pattern = pattern;
  node->Subject = subject;
  return node;
}

bool Parser::shapeofAhead() const {
  int depth = 0;
  for (size_t i = nextSignificant(pos_); i < toks_.size(); ++i) {
    Kind k = toks_[i].Kind;
    if (k == Kind::Shapeof && depth == 0) return true;
    if (depth == 0) {
      switch (k) {
        case Kind::EOF_: case Kind::Newline: case Kind::Semicolon: case Kind::Comma:
        case Kind::Assign: case Kind::Eq: case Kind::NotEq: case Kind::Pipe: case Kind::Amp:
        case Kind::Caret: case Kind::AmpAmp: case Kind::PipePipe: case Kind::Return:
        case Kind::If: case Kind::Else: case Kind::For: case Kind::Break: case Kind::Continue:
        case Kind::Switch: case Kind::Defer: case Kind::Catch:
          return false;
        default:
          break;
      }
    }
    switch (k) {
      case Kind::LParen:
      case Kind::LBracket:
        ++depth;
        break;
      case Kind::RParen:
      case Kind::RBracket:
      case Kind::RBrace:
        if (--depth < 0) return false;
        break;
      case Kind::LBrace: {
        if (depth > 0) {
          ++depth;
          break;
        }
        int braces = 0;
        for (; i < toks_.size(); ++i) {
          if (toks_[i].Kind == Kind::LBrace) ++braces;
          if (toks_[i].Kind == Kind::RBrace && --braces == 0) break;
        }
        if (i >= toks_.size()) return false;
        size_t next = nextSignificant(i + 1);
        return next < toks_.size() && toks_[next].Kind == Kind::Shapeof;
      }
      default:
        break;
    }
  }
  return false;
}

// errorUnion = unary { "!" [ unary ] }          (left operand of the Type category)
//   IoError!Buffer
//   E!
ast::Expr* Parser::parseErrorUnion() {
  ast::Expr* left = parseUnary();
  while (!newlineAhead() && at(Kind::Bang)) {
    auto* errorSet = ast::As<ast::Type>(left);
    if (errorSet == nullptr) return left;
    advance();
    if (!errorUnionSuccessAhead()) {
      auto* node = make<ast::ErrorUnionType>(errorSet->Span);
      node->ErrorSet = errorSet;
      left = node;
      continue;
    }
    ast::Expr* success = parseUnary();
    auto* successType = ast::As<ast::Type>(success);
    if (successType == nullptr) {
      diag(success->Span, "error-union success must be a type");
      return badExpr(Span{errorSet->Span.Start, success->Span.End});
    }
    auto* node = make<ast::ErrorUnionType>(Span{errorSet->Span.Start, successType->Span.End});
    node->ErrorSet = errorSet;
    node->Success = successType;
    left = node;
  }
  return left;
}

bool Parser::errorUnionSuccessAhead() const {
  if (newlineAhead()) return false;
  switch (peek().Kind) {
    case Kind::EOF_: case Kind::RParen: case Kind::RBrace: case Kind::RBracket: case Kind::Comma:
      return false;
    default:
      return true;
  }
}

// unary = ( "-" | "!" | "&" | "*" | "try" ) unary
//       | "*" ( "c_ptr" | [ "con" | "mut" ] ) typeNoCall postfix
//       | "?" typeNoCall postfix
//       | postfix
//   -x.len
//   *mut Node(x)
ast::Expr* Parser::parseUnary() {
  DepthGuard guard(*this);
  if (tooDeep()) return badExpr(skipTooDeep());
  const Token& t = peek();
  switch (t.Kind) {
    case Kind::Minus:
    case Kind::Bang:
    case Kind::Amp: {
      Token op = advance();
      ast::Expr* operand = parseUnary();
      auto* node = make<ast::UnaryExpr>(Span{op.Span.Start, operand->Span.End});
      node->Op = op.Kind;
      node->Operand = operand;
      return node;
    }
    case Kind::Try: {
      Token op = advance();
      ast::Expr* operand = parseUnary();
      auto* node = make<ast::CatchExpr>(Span{op.Span.Start, operand->Span.End});
      node->Subject = operand;
      node->Form = ast::CatchForm::CPropagate;
      return node;
    }
    case Kind::Star: {
      if (!starStartsType()) {
        Token op = advance();
        ast::Expr* operand = parseUnary();
        auto* node = make<ast::UnaryExpr>(Span{op.Span.Start, operand->Span.End});
        node->Op = Kind::Star;
        node->Operand = operand;
        return node;
      }
      Token star = advance();
      if (at(Kind::CPtr)) {
        advance();
        ast::Type* element = parseTypeExprNoCall();
        auto* node = make<ast::CPointerType>(Span{star.Span.Start, element->Span.End});
        node->Element = element;
        return parsePostfix(node);
      }
      bool isConst = false;
      if (at(Kind::Con)) {
        advance();
        isConst = true;
      } else if (at(Kind::Mut)) {
        advance();
      }
      ast::Type* element = parseTypeExprNoCall();
      auto* node = make<ast::PointerType>(Span{star.Span.Start, element->Span.End});
      node->Element = element;
      node->Const = isConst;
      return parsePostfix(node);
    }
    case Kind::Question: {
      Token q = advance();
      ast::Type* element = parseTypeExprNoCall();
      auto* node = make<ast::OptionalType>(Span{q.Span.Start, element->Span.End});
      node->Element = element;
      return parsePostfix(node);
    }
    default:
      return parsePostfix(parseAtom());
  }
}

bool Parser::starStartsType() const {
  switch (peek2().Kind) {
    case Kind::Con: case Kind::Mut: case Kind::Struct: case Kind::Enum: case Kind::Interface:
    case Kind::CPtr: case Kind::LBracket:
      return true;
    default:
      return false;
  }
}

// typeNoCall = Ident { "." Ident } | bracketType | "*" ( "c_ptr" | [ "con" | "mut" ] ) typeNoCall
//            | prefixType postfixType
//   pkg.Node
//   [4]u8
ast::Type* Parser::parseTypeExprNoCall() {
  DepthGuard guard(*this);
  if (tooDeep()) return make<ast::BadType>(skipTooDeep());
  if (at(Kind::Ident)) {
    Token n = advance();
    auto* ident = make<ast::Ident>(n.Span);
    ident->Name = std::string(n.Lexeme);
    ast::Type* type = ident;
    while (at(Kind::Dot) && peek2().Kind == Kind::Ident) {
      advance();
      Token name = advance();
      auto* field = make<ast::FieldExpr>(Span{type->Span.Start, name.Span.End});
      field->Subject = type;
      field->Name = std::string(name.Lexeme);
      field->NameSpan = name.Span;
      type = field;
    }
    return type;
  }
  if (at(Kind::LBracket)) return parseBracketTypeWithOpts(false);
  if (at(Kind::Star)) {
    Token star = advance();
    if (at(Kind::CPtr)) {
      advance();
      ast::Type* element = parseTypeExprNoCall();
      auto* node = make<ast::CPointerType>(Span{star.Span.Start, element->Span.End});
      node->Element = element;
      return node;
    }
    bool isConst = false;
    if (at(Kind::Con)) {
      advance();
      isConst = true;
    } else if (at(Kind::Mut)) {
      advance();
    }
    ast::Type* element = parseTypeExprNoCall();
    auto* node = make<ast::PointerType>(Span{star.Span.Start, element->Span.End});
    node->Element = element;
    node->Const = isConst;
    return node;
  }
  return parsePostfixType(parsePrefixType());
}

}  // namespace ryn::parser
