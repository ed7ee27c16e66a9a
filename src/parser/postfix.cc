// Postfix forms (member access, indexing, calls, catch, struct literals) and
// the two readings of an opening parenthesis: arrow function parameters, or
// a parenthesised or tuple expression.
#include "parser/comma_list.h"
#include "parser/parser_internal.h"

namespace ryn::parser {

namespace {

// An empty string is rejected, so a missing half of a split number never passes as a member name.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Tokens that may continue a return type between ")" and "=>".
bool typeTokenContinues(Kind kind) {
  switch (kind) {
    case Kind::Ident: case Kind::Fn: case Kind::Struct: case Kind::Enum: case Kind::Interface:
    case Kind::Type: case Kind::Known: case Kind::CPtr: case Kind::Typeof: case Kind::Dot:
    case Kind::Star: case Kind::Question: case Kind::Bang:
      return true;
    default:
      return false;
  }
}

}  // namespace

// postfix = atom { "." member | "[" expr "]" | "(" args ")" | "catch" handler | structLitBody }
//   list.items[i].name
//   parse(text) catch 0
ast::Expr* Parser::parsePostfix(ast::Expr* operand) {
  // One guard spans the whole loop: each postfix form wraps the previous operand, so `a.b(c)[d]`
  // deepens the tree without deepening the recursion here.
  ChainGuard chain(*this);
  for (;;) {
    // Tested before every link, so a `(` or `[` after the break begins something new instead of
    // extending the operand.
    if (newlineAhead()) return operand;
    Kind next = peek().Kind;
    // This condition has to match the cases of the switch below, so that the limit counts just the
    // tokens that really extend the chain. A new postfix form needs adding in both places.
    bool continues = next == Kind::Catch || next == Kind::LParen || next == Kind::LBracket ||
                     next == Kind::Dot ||
                     (next == Kind::LBrace && allowStructLit_ &&
                      (ast::Is<ast::Ident>(operand) || ast::Is<ast::CallExpr>(operand)));
    if (continues && chain.link()) {
      // Past the limit the operand built so far is replaced by one bad expression, which runs from
      // the operand's start to the end of the skipped tokens.
      return badExpr(Span{operand->Span.Start, skipTooDeep(true).End});
    }
    switch (next) {
      case Kind::Catch:
        operand = parseCatchExpr(operand);
        break;
      case Kind::LParen:
        operand = parseCallExpr(operand);
        break;
      case Kind::LBracket:
        operand = parseIndexExpr(operand);
        break;
      case Kind::Dot:
        operand = parseFieldExpr(operand);
        break;
      case Kind::LBrace:
        // A brace opens a literal only after a bare name or a call, as in `Point {` or `Pair(A, B)
        // {`. Otherwise it stays unread for the caller, which may need it as the start of a block.
        if (!allowStructLit_ || !(ast::Is<ast::Ident>(operand) || ast::Is<ast::CallExpr>(operand))) {
          return operand;
        }
        operand = parseStructLit(operand);
        break;
      default:
        return operand;
    }
  }
}

// member = Ident | Int | Float | "[" expr "]"
//   p.x
//   t.0.1
ast::Expr* Parser::parseFieldExpr(ast::Expr* subject) {
  expect(Kind::Dot);
  int64_t start = subject->Span.Start;
  // A computed member fills NameExpr and leaves Name unset; its NameSpan includes both brackets.
  if (at(Kind::LBracket)) {
    Token l = advance();
    ast::Expr* name = parseExpr();
    Token r = expect(Kind::RBracket);
    auto* field = make<ast::FieldExpr>(Span{start, r.Span.End});
    field->Subject = subject;
    field->NameExpr = name;
    field->NameSpan = Span{l.Span.Start, r.Span.End};
    return field;
  }
  if (at(Kind::Int)) {
    Token n = advance();
    auto* field = make<ast::FieldExpr>(Span{start, n.Span.End});
    field->Subject = subject;
    field->Name = std::string(n.Lexeme);
    field->NameSpan = n.Span;
    return field;
  }
  if (at(Kind::Float)) {
    // "t.0.1" lexes as t, ".", "0.1": two numbered members in one token.
    const Token& f = peek();
    size_t dot = f.Lexeme.find('.');
    std::string_view first = f.Lexeme.substr(0, dot);
    std::string_view second =
        dot == std::string_view::npos ? std::string_view() : f.Lexeme.substr(dot + 1);
    // Both halves must be plain digits: `0.1e5` and `1.` fail here and end at the identifier check
    // below. With `t` at offset 0, the token `0.1` covers 2 to 5 and firstEnd is 3, so the inner
    // field spans 0 to 3 and the outer 0 to 5, with its name at 4 to 5.
    if (allDigits(first) && allDigits(second)) {
      Token n = advance();
      int64_t firstEnd = n.Span.Start + static_cast<int64_t>(first.size());
      auto* inner = make<ast::FieldExpr>(Span{start, firstEnd});
      inner->Subject = subject;
      inner->Name = std::string(first);
      inner->NameSpan = Span{n.Span.Start, firstEnd};
      auto* outer = make<ast::FieldExpr>(Span{start, n.Span.End});
      outer->Subject = inner;
      outer->Name = std::string(second);
      outer->NameSpan = Span{firstEnd + 1, n.Span.End};
      return outer;
    }
  }
  Token n = expect(Kind::Ident);
  auto* field = make<ast::FieldExpr>(Span{start, n.Span.End});
  field->Subject = subject;
  field->Name = std::string(n.Lexeme);
  field->NameSpan = n.Span;
  return field;
}

// index = "[" expr "]"
//   a[1..n]
ast::Expr* Parser::parseIndexExpr(ast::Expr* subject) {
  expect(Kind::LBracket);
  ast::Expr* index = parseExpr();
  Token r = expect(Kind::RBracket);
  auto* node = make<ast::IndexExpr>(Span{subject->Span.Start, r.Span.End});
  node->Subject = subject;
  node->Index = index;
  return node;
}

// call = "(" [ expr { "," expr } [ "," ] ] ")"
//   f(a, b,)
//   Optional(T)
ast::Expr* Parser::parseCallExpr(ast::Expr* callee) {
  expect(Kind::LParen);
  // The list is shared with calls nested in the arguments, so the mark separates this call's
  // entries from those of the calls around it. In `f(a, g(b))`, `g` marks after `a` and takes only
  // `b`, then `g(b)` is pushed beside `a`.
  ListStack<ast::Expr*>& args = lists<ast::Expr*>();
  size_t mark = args.mark();
  while (!at(Kind::RParen) && !at(Kind::EOF_)) {
    ast::Expr* arg = parseExpr();
    args.push(arg);
    // Without a comma the list ends, and expect then deals with whatever stands in place of `)`.
    // After a trailing comma the loop test sees `)` and stops.
    if (!at(Kind::Comma)) break;
    advance();
  }
  Token r = expect(Kind::RParen);
  auto* node = make<ast::CallExpr>(Span{callee->Span.Start, r.Span.End});
  node->Callee = callee;
  node->Args = args.take(mark);
  return node;
}

// catch = "catch" ( block | expr )
//   read(f) catch { return 0 }
//   parse(s) catch -1
ast::Expr* Parser::parseCatchExpr(ast::Expr* subject) {
  expect(Kind::Catch);
  auto* node = make<ast::CatchExpr>(subject->Span);
  node->Subject = subject;
  // A brace right after `catch` is read as a block, never as an expression.
  if (at(Kind::LBrace)) {
    node->Default = parseBlock();
    node->Form = ast::CatchForm::CBlock;
  } else {
    // The default is a full expression, so it takes in the operators that follow: `parse(s) catch
    // 0 + 1` has the default `0 + 1`.
    node->Default = parseExpr();
    node->Form = ast::CatchForm::CDefault;
  }
  node->Span.End = node->Default->Span.End;
  return node;
}

// structLit = type "{" [ field { "," field } [ "," ] ] "}"
// field = declName ":" expr
//   Point { x: 1, y: 2 }
//   Pair(A, B) { a: 1, b: 2 }
ast::StructLit* Parser::parseStructLit(ast::Expr* type) {
  // parseCommaList reads both braces itself and hands back the closing one, which ends the
  // literal's span.
  auto [fields, close] = parseCommaList<ast::StructLitField>(
      "struct literal fields", "struct literal", "\",\"", true, [this] {
        int64_t start = peek().Span.Start;
        DeclName name = parseDeclName();
        expect(Kind::Colon);
        ast::StructLitField field;
        field.Name = std::move(name.Name);
        field.NameSpan = name.NameSpan;
        field.NameExpr = name.NameExpr;
        field.Value = parseExpr();
        field.Span = Span{start, field.Value->Span.End};
        return field;
      });
  auto* node = make<ast::StructLit>(Span{type->Span.Start, close.Span.End});
  // The cast relies on parsePostfix passing only an Ident or a CallExpr.
  node->Type = ast::Cast<ast::Type>(type);
  node->Fields = std::move(fields);
  return node;
}

// Whether the "(" at the cursor opens arrow parameters: "()" followed by an
// optional return type and "=>", or a first parameter written `name:` or
// `known name:`. `(x, y)` is always a tuple.
bool Parser::looksLikeArrowParams() const {
  // Works on token indices alone and leaves the cursor where it was, so either reading can still
  // start at the `(`.
  size_t open = pos_;
  size_t first = open + 1;
  if (first >= toks_.size()) return false;
  Kind k = toks_[first].Kind;
  if (k == Kind::RParen) return emptyParenArrowAhead(first + 1);
  size_t name = first;
  // `known` shifts the name by one token; the colon test below then applies to both spellings.
  if (k == Kind::Known) {
    name = first + 1;
    if (name >= toks_.size()) return false;
    k = toks_[name].Kind;
  }
  if (k != Kind::Ident) return false;
  size_t next = name + 1;
  return next < toks_.size() && toks_[next].Kind == Kind::Colon;
}

// After "()": whether only return-type tokens stand before a "=>".
bool Parser::emptyParenArrowAhead(size_t index) const {
  // Scans that start at different places can cross the same tokens, so each exit goes through
  // settle to keep its answer for later ones.
  LookaheadMemo memo(emptyParenArrowMemo_, toks_.size());
  int depth = 0;
  for (size_t i = index; i < toks_.size(); i = i + 1) {
    // An answer can be reused only at depth 0, where the rest of this scan equals one started at
    // that token. Inside brackets the depth would differ.
    if (depth == 0) {
      if (int8_t known = memo.reach(i); known >= 0) return memo.settle(known != 0);
    }
    Kind k = toks_[i].Kind;
    if (k == Kind::FatArrow && depth == 0) return memo.settle(true);
    // Bracketed contents are skipped unchecked: in `() Map(K, V) => e` the comma is passed over,
    // though at depth 0 it would end the scan.
    if (k == Kind::LParen || k == Kind::LBracket) {
      ++depth;
      continue;
    }
    if (k == Kind::RParen || k == Kind::RBracket) {
      // A closer at depth 0 belongs to an enclosing bracket, so the arrow cannot lie beyond it.
      if (depth == 0) return memo.settle(false);
      --depth;
      continue;
    }
    if (depth == 0 && !typeTokenContinues(k)) return memo.settle(false);
  }
  // The tokens ran out, for instance inside an unclosed bracket, before an arrow was found.
  return memo.settle(false);
}

// arrow = paramList [ type ] "=>" expr
//   (x: i32) i32 => x * 2
//   () => { work() }
ast::ArrowExpr* Parser::parseArrowExpr() {
  int64_t start = peek().Span.Start;
  // The end is provisional until the body has been read.
  auto* arrow = make<ast::ArrowExpr>(Span{start, start});
  arrow->Params = parseParamList();
  if (!at(Kind::FatArrow)) arrow->Return = parseType();
  expect(Kind::FatArrow);
  arrow->Body = parseExpr();
  arrow->Span.End = arrow->Body->Span.End;
  return arrow;
}

// parenOrTuple = "(" [ expr { "," expr } [ "," ] ] ")"
//   (a + b)
//   (x, y)
ast::Expr* Parser::parseParenOrTupleExpr() {
  Token open = expect(Kind::LParen);
  std::vector<ast::Expr*> elems;
  while (!at(Kind::RParen) && !at(Kind::EOF_)) {
    elems.push_back(parseExpr());
    if (!at(Kind::Comma)) break;
    advance();
  }
  Token close = expect(Kind::RParen);
  // A single element is returned as it is, keeping its own span without the parentheses, and
  // `(x,)` gives plain `x` too. `()` falls through to an empty tuple.
  if (elems.size() == 1) return elems.front();
  auto* tuple = make<ast::TupleExpr>(Span{open.Span.Start, close.Span.End});
  tuple->Elems = std::move(elems);
  return tuple;
}

}  // namespace ryn::parser
