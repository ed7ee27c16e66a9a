// Expressions between the range level and the atoms: the ten binary
// precedence levels, `shapeof` tests, the error-union operator, the prefix
// operators, and the prefix type forms that may stand where an expression is
// expected. A binary operator continues an expression only on the line where
// its left operand ends.
#include "parser/parser_internal.h"

namespace ryn::parser {

namespace {

// The binary precedence levels, loosest first.
enum Level : int {
  kLogicalOr = 1,
  kLogicalAnd,
  kBitOr,
  kBitXor,
  kBitAnd,
  kEquality,
  kComparison,
  kShift,
  kAdditive,
  kMultiplicative,
  kTighterThanBinary,
};

// The level of a binary operator token, or 0 for any other token.
int binaryLevel(Kind kind) {
  switch (kind) {
    case Kind::PipePipe: return kLogicalOr;
    case Kind::AmpAmp: return kLogicalAnd;
    case Kind::Pipe: return kBitOr;
    case Kind::Caret: return kBitXor;
    case Kind::Amp: return kBitAnd;
    case Kind::Eq: case Kind::NotEq: return kEquality;
    case Kind::Lt: case Kind::Gt: case Kind::LtEq: case Kind::GtEq: return kComparison;
    case Kind::Shl: case Kind::Shr: return kShift;
    case Kind::Plus: case Kind::Minus: return kAdditive;
    case Kind::Star: case Kind::Slash: case Kind::Percent: return kMultiplicative;
    default: return 0;
  }
}

}  // namespace

// cond = expr, with struct literals switched off
//   if p == P { … }
ast::Expr* Parser::parseCondExpr() {
  bool saved = allowStructLit_;
  allowStructLit_ = false;
  ast::Expr* e = parseExpr();
  allowStructLit_ = saved;
  return e;
}

// The ten left-associative binary levels, read by precedence climbing: one
// frame per operand instead of one per level keeps deep nesting cheap. Each
// operator continues the expression only on the line where its left operand
// ends. An operand that starts at the equality level or looser may be a
// `shapeof` test, which takes the place of the whole equality level: no
// equality or tighter operator follows it.
//   binary(n) = operand { op(level >= n) binary(level + 1) }
//   a + b * c - d
//   a & b == c
ast::Expr* Parser::parseBinary(int minLevel) {
  ast::Expr* left = nullptr;
  int maxLevel = kMultiplicative;
  if (minLevel <= kEquality && shapeofAhead()) {
    left = parseShapeOfExpr();
    maxLevel = kEquality - 1;
  } else {
    left = parseErrorUnion();
  }
  ChainGuard chain(*this);
  while (!newlineAhead()) {
    int level = binaryLevel(peek().Kind);
    if (level == 0 || level < minLevel || level > maxLevel) break;
    if (chain.link()) return badExpr(Span{left->Span.Start, skipTooDeep(true).End});
    Token op = advance();
    ast::Expr* right = parseBinary(level + 1);
    auto* node = make<ast::BinaryExpr>(Span{left->Span.Start, right->Span.End});
    node->Op = op.Kind;
    node->LHS = left;
    node->RHS = right;
    left = node;
  }
  return left;
}

// logicalOr = logicalAnd { "||" logicalAnd }
//   done || failed
ast::Expr* Parser::parseLogicalOr() { return parseBinary(kLogicalOr); }

// comparison = shift { ( "<" | ">" | "<=" | ">=" ) shift }
//   i < n
ast::Expr* Parser::parseComparison() { return parseBinary(kComparison); }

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

// Whether the operand at the cursor is the pattern of a `shapeof` test: the
// keyword follows at bracket depth 0 before anything that ends the operand
// (a line end, a comma, a looser operator, a statement keyword).
bool Parser::shapeofAhead() const {
  // Every true answer comes from a "shapeof" token at or past the cursor.
  if (pos_ >= shapeofEnd_) return false;
  LookaheadMemo memo(shapeofMemo_, toks_.size());
  int depth = 0;
  for (size_t i = pos_; i < toks_.size(); ++i) {
    Kind k = toks_[i].Kind;
    if (depth == 0) {
      // A line end before the first token is not the scan's to see.
      if (i != pos_ && toks_[i].LineBefore != 0) return memo.settle(false);
      if (int8_t known = memo.reach(i); known >= 0) return memo.settle(known != 0);
    }
    if (k == Kind::Shapeof && depth == 0) return memo.settle(true);
    if (depth == 0) {
      switch (k) {
        case Kind::EOF_: case Kind::Comma:
        case Kind::Assign: case Kind::Eq: case Kind::NotEq: case Kind::Pipe: case Kind::Amp:
        case Kind::Caret: case Kind::AmpAmp: case Kind::PipePipe: case Kind::Return:
        case Kind::If: case Kind::Else: case Kind::For: case Kind::Break: case Kind::Continue:
        case Kind::Switch: case Kind::Defer: case Kind::Catch:
          return memo.settle(false);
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
        if (--depth < 0) return memo.settle(false);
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
        if (i >= toks_.size()) return memo.settle(false);
        size_t next = i + 1;
        return memo.settle(next < toks_.size() && toks_[next].Kind == Kind::Shapeof);
      }
      default:
        break;
    }
  }
  return memo.settle(false);
}

// errorUnion = unary { "!" [ unary ] }          (left operand of the Type category)
//   IoError!Buffer
//   E!
ast::Expr* Parser::parseErrorUnion() {
  ast::Expr* left = parseUnary();
  ChainGuard chain(*this);
  while (!newlineAhead() && at(Kind::Bang)) {
    auto* errorSet = ast::As<ast::Type>(left);
    if (errorSet == nullptr) return left;
    if (chain.link()) return badExpr(Span{left->Span.Start, skipTooDeep(true).End});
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
    ast::Type* type = parseIdent();
    ChainGuard chain(*this);
    while (at(Kind::Dot) && peek2().Kind == Kind::Ident) {
      if (chain.link()) return make<ast::BadType>(Span{type->Span.Start, skipTooDeep(true).End});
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
