// Type syntax. Every type node is also an expression node, so literals,
// ranges of integers, type applications and member accesses are types too.
#include "parser/literal.h"
#include "parser/parser_internal.h"

namespace ryn::parser {

// Decides from one token whether a type follows a `!` or the `]` of a bracket. The set is narrower
// than what parsePrefixType accepts: literals, `true`, `false` and `error` are missing, so `[n]`
// before a string literal ends as a computed name.
bool startsType(Kind kind) {
  switch (kind) {
    case Kind::Ident: case Kind::Fn: case Kind::Struct: case Kind::Enum: case Kind::Interface:
    case Kind::Type: case Kind::Known: case Kind::CStruct: case Kind::CEnum: case Kind::CUnion:
    case Kind::Typeof: case Kind::LParen: case Kind::LBracket: case Kind::Star:
    case Kind::Question:
      return true;
    default:
      return false;
  }
}

// type = errorUnionType { "|" errorUnionType }
//   A | B | C
//   i32
ast::Type* Parser::parseType() {
  ast::Type* first = parseErrorUnionType();
  // A lone member is returned unwrapped, so a UnionType holds at least two. `A | B | C` becomes
  // one flat node with three members, not nested pairs.
  if (!at(Kind::Pipe)) return first;
  std::vector<ast::Type*> members{first};
  while (at(Kind::Pipe)) {
    advance();
    members.push_back(parseErrorUnionType());
  }
  auto* node = make<ast::UnionType>(Span{first->Span.Start, members.back()->Span.End});
  node->Members = std::move(members);
  return node;
}

// errorUnionType = "!" [ "!" errorUnionType | postfixType ]
//                | postfixType { "!" [ postfixType ] }
//   IoError!Buffer
//   !T
ast::Type* Parser::parseErrorUnionType() {
  // Each further `!` of a run like `!!!T` recurses into this method, so depth is checked before a
  // token is consumed.
  DepthGuard guard(*this);
  if (tooDeep()) return make<ast::BadType>(skipTooDeep());
  if (at(Kind::Bang)) {
    Token b = advance();
    ast::Type* success = nullptr;
    if (at(Kind::Bang)) {
      // `!!T` nests: the inner call yields a union with Success T, and that node becomes the
      // Success of the outer one.
      success = parseErrorUnionType();
    } else if (startsType(peek().Kind)) {
      // Only one postfix type is taken after a leading `!`, so in `!A!B` the second `!` is left to
      // the caller.
      success = parsePostfixType(parsePrefixType());
    } else {
      return make<ast::ErrorUnionType>(b.Span);
    }
    auto* node = make<ast::ErrorUnionType>(Span{b.Span.Start, success->Span.End});
    node->Success = success;
    return node;
  }
  ast::Type* left = parsePostfixType(parsePrefixType());
  ChainGuard chain(*this);
  // Groups to the left: `A!B!C` ends with ErrorSet `A!B` and Success C. The loop does not recurse,
  // yet each pass nests the tree one level deeper, hence a count of links beside the depth guard.
  while (at(Kind::Bang)) {
    if (chain.link()) return make<ast::BadType>(Span{left->Span.Start, skipTooDeep(true).End});
    advance();
    if (startsType(peek().Kind)) {
      ast::Type* right = parsePostfixType(parsePrefixType());
      auto* node = make<ast::ErrorUnionType>(Span{left->Span.Start, right->Span.End});
      node->ErrorSet = left;
      node->Success = right;
      left = node;
    } else {
      // `A!` with no type behind it sets ErrorSet and leaves Success unset. The span is that of
      // `A` and leaves out the `!`.
      auto* node = make<ast::ErrorUnionType>(left->Span);
      node->ErrorSet = left;
      left = node;
    }
  }
  return left;
}

// postfixType = primaryType { "(" [ expr { "," expr } [ "," ] ] ")" | "." Ident }
//   List(i32)
//   io.Reader
ast::Type* Parser::parsePostfixType(ast::Type* base) {
  ChainGuard chain(*this);
  for (;;) {
    // A link is counted only when a suffix follows, so a plain name costs none. Each suffix wraps
    // what came before: `io.List(i32)` is a CallExpr whose Callee is the FieldExpr on `io`.
    if ((at(Kind::LParen) || at(Kind::Dot)) && chain.link()) {
      return make<ast::BadType>(Span{base->Span.Start, skipTooDeep(true).End});
    }
    if (at(Kind::LParen)) {
      advance();
      std::vector<ast::Expr*> args;
      // The test for `)` after a consumed comma is what admits a trailing comma and an empty list.
      // The end-of-file test ends the loop on an unclosed list.
      while (!at(Kind::RParen) && !at(Kind::EOF_)) {
        args.push_back(parseExpr());
        if (!at(Kind::Comma)) break;
        advance();
      }
      Token r = expect(Kind::RParen);
      auto* call = make<ast::CallExpr>(Span{base->Span.Start, r.Span.End});
      call->Callee = base;
      call->Args = std::move(args);
      base = call;
    } else if (at(Kind::Dot)) {
      advance();
      Token name = expect(Kind::Ident);
      auto* field = make<ast::FieldExpr>(Span{base->Span.Start, name.Span.End});
      field->Subject = base;
      field->Name = std::string(name.Lexeme);
      // Span covers all of `io.Reader`, NameSpan just `Reader`.
      field->NameSpan = name.Span;
      base = field;
    } else {
      return base;
    }
  }
}

// prefixType = Ident | Int [ (".." | "...") Int ] | String | Char | "true" | "false"
//            | "type" | "error" | fnType | structBody | enumBody | interfaceBody
//            | "known" atom | "typeof" atom | ("c_struct" | "c_enum" | "c_union") "(" type ")"
//            | pointerType | "?" postfixType | tupleOrParenType | bracketType
//   *con u8
//   ?Node
ast::Type* Parser::parsePrefixType() {
  DepthGuard guard(*this);
  if (tooDeep()) return make<ast::BadType>(skipTooDeep());
  const Token& t = peek();
  switch (t.Kind) {
    case Kind::Ident:
      return parseIdent();
    case Kind::Int: {
      ast::IntLit* lit = parseIntLit();
      // An integer with no range operator behind it is itself the type. `0..9` gives Inclusive
      // false, `0...9` gives true.
      if (!at(Kind::DotDot) && !at(Kind::DotDotDot)) return lit;
      Token op = advance();
      Token r = expect(Kind::Int);
      auto* upper = make<ast::IntLit>(r.Span);
      upper->Value = std::string(r.Lexeme);
      auto* range = make<ast::RangeExpr>(Span{lit->Span.Start, r.Span.End});
      range->LHS = lit;
      range->RHS = upper;
      range->Inclusive = op.Kind == Kind::DotDotDot;
      return range;
    }
    case Kind::String:
      return parseStringLit();
    case Kind::Char:
      return parseCharLit();
    case Kind::Fn:
      return parseFnType();
    case Kind::Struct:
      // The keyword is consumed while the argument is evaluated, so the body parser begins after
      // it and gets the keyword's start offset.
      return parseStructExprBody(advance().Span.Start);
    case Kind::Enum:
      return parseEnumExprBody(advance().Span.Start);
    case Kind::Interface:
      return parseInterfaceExprBody(advance().Span.Start);
    case Kind::Type:
    case Kind::Error:
      return parseIdent();  // the keyword's text is its name
    case Kind::Known: {
      Token k = advance();
      ast::Expr* operand = parsePostfix(parseAtom());
      auto* node = make<ast::KnownExpr>(Span{k.Span.Start, operand->Span.End});
      node->Operand = operand;
      return node;
    }
    case Kind::Typeof: {
      Token k = advance();
      ast::Expr* operand = parsePostfix(parseAtom());
      auto* node = make<ast::TypeOfExpr>(Span{k.Span.Start, operand->Span.End});
      node->Operand = operand;
      return node;
    }
    case Kind::True:
    case Kind::False: {
      Token b = advance();
      auto* node = make<ast::BoolLit>(b.Span);
      node->Value = b.Kind == Kind::True;
      return node;
    }
    case Kind::CStruct:
    case Kind::CEnum:
    case Kind::CUnion: {
      Token k = advance();
      // Without a parenthesis only the keyword is consumed; whatever follows stays for the caller.
      if (!at(Kind::LParen)) {
        diag(k.Span, "`" + std::string(k.Lexeme) +
                         "` is a declaration keyword; in type position write `" +
                         std::string(k.Lexeme) + "(T)` to derive a C twin");
        return make<ast::BadType>(k.Span);
      }
      expect(Kind::LParen);
      ast::Type* operand = parseType();
      Token r = expect(Kind::RParen);
      auto* node = make<ast::CTwinType>(Span{k.Span.Start, r.Span.End});
      node->Which = k.Kind;
      node->Operand = operand;
      return node;
    }
    case Kind::LParen:
      return parseTupleOrParenType();
    case Kind::LBracket:
      return parseBracketType();
    case Kind::Star:
      return parsePointerType();
    case Kind::Question: {
      Token q = advance();
      // `?` binds tighter than `!` but looser than suffixes: `?A!B` is an error union whose
      // ErrorSet is `?A`, while `?List(i32)` makes the whole application optional.
      ast::Type* element = parsePostfixType(parsePrefixType());
      auto* node = make<ast::OptionalType>(Span{q.Span.Start, element->Span.End});
      node->Element = element;
      return node;
    }
    default: {
      // The unexpected token is consumed, and the caller gets a BadType with its span rather than
      // null, because callers read the span of the result unchecked.
      Token bad = advance();
      diag(bad.Span, "expected type, got " + std::string(token::String(bad.Kind)));
      return make<ast::BadType>(bad.Span);
    }
  }
}

// pointerType = "*" { "*" } ( "c_ptr" | "con" | "mut" ) postfixType
//   **con T
//   *c_ptr FILE
ast::Type* Parser::parsePointerType() {
  Token first = advance();
  int levels = 1;
  int64_t starEnd = first.Span.End;
  while (at(Kind::Star)) {
    starEnd = advance().Span.End;
    ++levels;
  }
  if (at(Kind::CPtr)) {
    advance();
    ast::Type* inner = parsePostfixType(parsePrefixType());
    // One node per star, built from the inside out. For `**c_ptr T`, levels is 2 and the result is
    // a pointer to a pointer to T, both nodes starting at the first star.
    for (int i = 0; i < levels; ++i) {
      auto* node = make<ast::CPointerType>(Span{first.Span.Start, inner->Span.End});
      node->Element = inner;
      inner = node;
    }
    return inner;
  }
  bool isConst = false;
  if (at(Kind::Con)) {
    advance();
    isConst = true;
  } else if (at(Kind::Mut)) {
    advance();
  } else {
    // Parsing goes on after the diagnostic with isConst false, so `*T` yields the same node as
    // `*mut T`.
    diag(Span{first.Span.Start, starEnd},
         "pointer type needs a mutability qualifier: write `*mut T` (writable) or `*con T` "
         "(read-only)");
  }
  ast::Type* inner = parsePostfixType(parsePrefixType());
  int64_t end = inner->Span.End;
  // The one qualifier applies at every level: in `**con T` both pointers are Const.
  for (int i = 0; i < levels; ++i) {
    auto* node = make<ast::PointerType>(Span{first.Span.Start, end});
    node->Element = inner;
    node->Const = isConst;
    inner = node;
  }
  return inner;
}

// tupleOrParenType = "(" [ type { "," type } [ "," ] ] ")"
//   (i32, bool)
//   ()
ast::Type* Parser::parseTupleOrParenType() {
  Token open = expect(Kind::LParen);
  std::vector<ast::Type*> elems;
  while (!at(Kind::RParen) && !at(Kind::EOF_)) {
    elems.push_back(parseType());
    if (!at(Kind::Comma)) break;
    advance();
  }
  Token close = expect(Kind::RParen);
  // Parentheses around one type only group: `(T)` and `(T,)` both return T with its own span. `()`
  // goes on to an empty TupleType.
  if (elems.size() == 1) return elems.front();
  auto* node = make<ast::TupleType>(Span{open.Span.Start, close.Span.End});
  node->Elems = std::move(elems);
  return node;
}

// bracketType = "[" "*" ( "con" | "mut" ) "]" elem
//             | "[" ( "_" | expr ) "]" elem
//             | "[" expr "]"                       (a computed name)
//   [*con]u8
//   [4]u8
ast::Type* Parser::parseBracketTypeWithOpts(bool allowPostfix) {
  // With allowPostfix false the element stops before a suffix: in `[4]T(x)` the element is T and
  // `(x)` is left to the caller.
  auto element = [&]() -> ast::Type* {
    return allowPostfix ? parsePostfixType(parsePrefixType()) : parsePrefixType();
  };
  Token open = expect(Kind::LBracket);
  if (at(Kind::Star)) {
    int64_t starEnd = advance().Span.End;
    bool isConst = false;
    if (at(Kind::Con)) {
      advance();
      isConst = true;
    } else if (at(Kind::Mut)) {
      advance();
    } else {
      diag(Span{open.Span.Start, starEnd},
           "array pointer type needs a mutability qualifier: write `[*mut]T` (writable) or "
           "`[*con]T` (read-only)");
    }
    expect(Kind::RBracket);
    ast::Type* elem = element();
    auto* node = make<ast::ArrayPointerType>(Span{open.Span.Start, elem->Span.End});
    node->Element = elem;
    node->Const = isConst;
    return node;
  }
  ast::Expr* length = nullptr;
  // `_` leaves length null, which also rules out the computed name below, so an element type must
  // follow.
  if (at(Kind::Ident) && peek().Lexeme == "_") {
    advance();
  } else {
    length = parseExpr();
  }
  Token close = expect(Kind::RBracket);
  // The token after `]` settles the form: `[4]u8` is an array, while `[n]` before a comma is a
  // ComputedName with Operand `n`.
  if (length != nullptr && !startsType(peek().Kind)) {
    auto* node = make<ast::ComputedName>(Span{open.Span.Start, close.Span.End});
    node->Operand = length;
    return node;
  }
  ast::Type* elem = element();
  auto* node = make<ast::ArrayType>(Span{open.Span.Start, elem->Span.End});
  node->Length = length;
  node->Element = elem;
  return node;
}

}  // namespace ryn::parser
