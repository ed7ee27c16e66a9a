// Atoms: literals, names, keyword-led forms, blocks and labelled blocks,
// bracketed forms and template literals.
#include "parser/literal.h"
#include "parser/parser_internal.h"

namespace ryn::parser {

namespace {

// The kinds after "[e]" that make it an array type rather than a computed name.
bool startsExprTypeCast(Kind kind) {
  // Looks at the kind alone and consumes nothing. An identifier is enough, so `[n]u8` is an array
  // type, while `[name](` stays a computed name.
  switch (kind) {
    case Kind::Ident: case Kind::Fn: case Kind::Struct: case Kind::Enum: case Kind::Interface:
    case Kind::LBracket: case Kind::Star: case Kind::Question:
      return true;
    default:
      return false;
  }
}

// The decoded text of one template token, without the delimiters its kind
// carries.
std::string templateChunk(std::string_view lexeme, Kind kind) {
  // A kind outside the four leaves both delimiters empty, and nothing is cut. The TemplateHead
  // `$"sum: ${` loses `$"` and `${` and leaves `sum: `.
  std::string_view open, close;
  switch (kind) {
    case Kind::TemplateFull: open = "$\""; close = "\""; break;
    case Kind::TemplateHead: open = "$\""; close = "${"; break;
    case Kind::TemplateMiddle: open = "}"; close = "${"; break;
    case Kind::TemplateTail: open = "}"; close = "\""; break;
    default: break;
  }
  // Each delimiter is checked before it is cut, since a literal that was not ended properly still
  // becomes a token and may lack its closing part.
  if (!open.empty() && lexeme.starts_with(open)) lexeme.remove_prefix(open.size());
  if (!close.empty() && lexeme.ends_with(close)) lexeme.remove_suffix(close.size());
  return unquoteInner(lexeme, true);
}

}  // namespace

// atom = Ident | Int | Float | String | Char | "true" | "false" | "type" | "error"
//      | "_" arrayLitBody | template | label block | block | fnExpr | if | switch
//      | ( "struct" | "enum" | "interface" ) body
//      | ( "known" | "typeof" | "sizeof" | "alignof" ) atom postfix
//      | "(" … ")" | "[" … "]"
//   sizeof(T)
//   #found { break #found true }
ast::Expr* Parser::parseAtom() {
  const Token& t = peek();
  switch (t.Kind) {
    case Kind::Ident: {
      // A `_` that is not directly followed by `[` is an ordinary identifier. The null element
      // type tells that none was written before the literal.
      if (t.Lexeme == "_" && peek2().Kind == Kind::LBracket) {
        Token underscore = advance();
        return parseArrayLitBody(underscore.Span.Start, nullptr);
      }
      return parseIdent();
    }
    case Kind::Int:
      return parseIntLit();
    case Kind::Float: {
      Token n = advance();
      auto* node = make<ast::FloatLit>(n.Span);
      node->Value = std::string(n.Lexeme);
      return node;
    }
    case Kind::String:
      return parseStringLit();
    case Kind::Char:
      return parseCharLit();
    case Kind::Label:
      return parseLabelledBlock();
    case Kind::TemplateFull:
    case Kind::TemplateHead:
      return parseTemplateLit();
    case Kind::Fn:
      return parseFnExpr();
    case Kind::If:
      return parseIfStmt();
    case Kind::Switch:
      return parseSwitchStmt();
    case Kind::Struct:
      // The argument consumes the keyword; the body parser needs just its start offset, so that
      // the node's span covers the keyword too.
      return parseStructExprBody(advance().Span.Start);
    case Kind::Enum:
      return parseEnumExprBody(advance().Span.Start);
    case Kind::Interface:
      return parseInterfaceExprBody(advance().Span.Start);
    case Kind::Type:
    case Kind::Error:
      return parseIdent();  // the keyword's text is its name
    case Kind::Known:
    case Kind::Typeof:
    case Kind::Sizeof:
    case Kind::Alignof: {
      Token k = advance();
      // parseAtom calls itself directly below, so a run such as `typeof typeof x` recurses once
      // per keyword. The guard has to exist before tooDeep() is asked, so that this level is under
      // it.
      DepthGuard guard(*this);
      // The operand takes its postfix forms with it: `typeof a.b` covers `a.b`. Binary operators
      // are not read here and are left to the caller.
      ast::Expr* operand = tooDeep() ? badExpr(skipTooDeep()) : parsePostfix(parseAtom());
      Span span{k.Span.Start, operand->Span.End};
      switch (k.Kind) {
        case Kind::Known: {
          auto* node = make<ast::KnownExpr>(span);
          node->Operand = operand;
          return node;
        }
        case Kind::Typeof: {
          auto* node = make<ast::TypeOfExpr>(span);
          node->Operand = operand;
          return node;
        }
        case Kind::Sizeof: {
          auto* node = make<ast::SizeOfExpr>(span);
          node->Operand = operand;
          return node;
        }
        // The outer case admits four kinds, so what remains here is Alignof.
        default: {
          auto* node = make<ast::AlignExpr>(span);
          node->Operand = operand;
          return node;
        }
      }
    }
    case Kind::True:
    case Kind::False: {
      Token b = advance();
      auto* node = make<ast::BoolLit>(b.Span);
      node->Value = b.Kind == Kind::True;
      return node;
    }
    case Kind::LParen:
      // Arrow parameters and a parenthesized expression both begin with `(`, so the choice is made
      // by looking ahead before anything is consumed.
      if (looksLikeArrowParams()) return parseArrowExpr();
      return parseParenOrTupleExpr();
    case Kind::LBrace: {
      ast::Block* block = parseBlock();
      // parseBlock is shared with function bodies; the flag marks a block that stands where an
      // expression is expected.
      block->ValueBlock = true;
      return block;
    }
    case Kind::LBracket:
      // `[` with `*` right after it goes to the type parser. Any other `[` goes to
      // parseBracketExpr, which reads the inner expression first and decides afterwards what it
      // was.
      if (peek2().Kind == Kind::Star) return parsePostfix(parseBracketTypeWithOpts(false));
      return parseBracketExpr();
    default: {
      // Copied because the token is still needed after advance(). Consuming it keeps a caller's
      // loop moving; EOF is left in place so that loops which stop at it still see it.
      Token bad = t;
      if (bad.Kind != Kind::EOF_) advance();
      diag(bad.Span, "expected expression, got " + std::string(token::String(bad.Kind)));
      return badExpr(bad.Span);
    }
  }
}

// ident | int | string | char: one token, unquoted where it is quoted.
//   count   42   "hi\n"   'x'
ast::Ident* Parser::parseIdent() {
  // Takes the current token whatever its kind, so the caller must have checked it. This is how the
  // keywords `type` and `error` become names.
  Token t = advance();
  auto* node = make<ast::Ident>(t.Span);
  node->Name = std::string(t.Lexeme);
  return node;
}

ast::IntLit* Parser::parseIntLit() {
  Token t = advance();
  auto* node = make<ast::IntLit>(t.Span);
  // The digits are kept as written; no number is computed here, so a value too large for its type
  // is not noticed at this point.
  node->Value = std::string(t.Lexeme);
  return node;
}

ast::StringLit* Parser::parseStringLit() {
  Token t = advance();
  auto* node = make<ast::StringLit>(t.Span);
  node->Value = unquoteString(t.Lexeme);
  return node;
}

ast::CharLit* Parser::parseCharLit() {
  Token t = advance();
  auto* node = make<ast::CharLit>(t.Span);
  node->Value = unquoteChar(t.Lexeme);
  return node;
}

// labelledBlock = Label block
//   #found { break #found true }
ast::Expr* Parser::parseLabelledBlock() {
  if (peek2().Kind != Kind::LBrace) {
    // Just the label is consumed; the token after it is left for the caller to go on with.
    Token label = advance();
    diag(label.Span, "a label in expression position must be followed by a `{ \u2026 }` block");
    return badExpr(label.Span);
  }
  Token label = advance();
  ast::Block* block = parseBlock();
  block->ValueBlock = true;
  std::string_view name = label.Lexeme;
  // The label is stored without its mark: `#found` becomes "found".
  if (name.starts_with("#")) name.remove_prefix(1);
  block->Label = std::string(name);
  // The block's own span begins at its brace; moving the start back takes in the label. With the
  // label at offset 10 and the brace at 17, the span starts at 10.
  block->Span.Start = label.Span.Start;
  return block;
}

// bracketExpr = "[" expr "]" ( elemType { "." Ident } [ arrayLitBody ] | )
//   [4]u8[1, 2, 3, 4]
//   [name]
ast::Expr* Parser::parseBracketExpr() {
  Token open = advance();
  ast::Expr* inner = parseExpr();
  Token close = expect(Kind::RBracket);
  // What follows `]` settles the meaning of the brackets, which is why the inner part was read as
  // a plain expression: it serves as the name here and as the array length below.
  if (!startsExprTypeCast(peek().Kind)) {
    auto* name = make<ast::ComputedName>(Span{open.Span.Start, close.Span.End});
    name->Operand = inner;
    return parsePostfix(name);
  }
  ast::Type* element = parsePrefixType();
  // Each dot wraps what was read so far, so the element `a.b.c` becomes the field c of the field b
  // of a.
  while (at(Kind::Dot)) {
    advance();
    Token n = expect(Kind::Ident);
    auto* field = make<ast::FieldExpr>(Span{element->Span.Start, n.Span.End});
    field->Subject = element;
    field->Name = std::string(n.Lexeme);
    field->NameSpan = n.Span;
    element = field;
  }
  auto* array = make<ast::ArrayType>(Span{open.Span.Start, element->Span.End});
  array->Length = inner;
  array->Element = element;
  // A `[` on the next line does not belong to this type; without the newline test it would be
  // taken for the elements of an array literal.
  if (newlineAhead() || !at(Kind::LBracket)) return parsePostfix(array);
  return parsePostfix(parseArrayLitBody(open.Span.Start, array));
}

// template = TemplateFull | TemplateHead expr { TemplateMiddle expr } TemplateTail
//   $"sum: ${a + b}"
ast::Expr* Parser::parseTemplateLit() {
  Token first = advance();
  auto* node = make<ast::TemplateLit>(first.Span);
  // Chunks and holes alternate, starting with a chunk. A complete template has one chunk more than
  // holes: `$"a${x}b"` gives the chunks "a" and "b" and one hole.
  node->Chunks.push_back(templateChunk(first.Lexeme, first.Kind));
  if (first.Kind == Kind::TemplateFull) return node;
  for (;;) {
    ast::Expr* hole = parseExpr();
    node->Holes.push_back(hole);
    const Token& next = peek();
    if (next.Kind != Kind::TemplateMiddle && next.Kind != Kind::TemplateTail) {
      diag(next.Span,
           "unterminated `$\"\u2026\"` template literal: expected `}` to close the interpolation");
      // The unexpected token is not consumed. Such a node ends with its last hole and has as many
      // chunks as holes, so readers must not count on a closing chunk.
      node->Span.End = hole->Span.End;
      return node;
    }
    Token piece = advance();
    node->Chunks.push_back(templateChunk(piece.Lexeme, piece.Kind));
    node->Span.End = piece.Span.End;
    if (piece.Kind == Kind::TemplateTail) return node;
  }
}

}  // namespace ryn::parser
