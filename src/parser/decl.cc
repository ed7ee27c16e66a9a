// Declarations: the dispatch at file scope, export, decorators, call
// declarations, declared names, parameters and receivers, functions, value
// and type declarations with their bodies, function types and array literal
// bodies.
#include "parser/comma_list.h"
#include "parser/parser_internal.h"

namespace ryn::parser {

namespace {

constexpr std::string_view kDecoratorTarget =
    "a decorator must be followed by a `fn`, `type`, `struct`, `enum`, `con`, or `mut` "
    "declaration";

}  // namespace

// decl = { decorator } [ "export" ] ( fnDecl | varDecl | typeDecl | cDecl | importDecl
//        | exportList | ifDecl | forDecl | callDecl )
//   export fn main() {}
//   print("hello")
ast::Decl* Parser::parseDecl() {
  DepthGuard guard(*this);
  if (tooDeep()) {
    // Null is the sign for the end of the input and has to come out even when the nesting is too
    // deep; otherwise a BadDecl would be made with nothing left to skip.
    if (at(Kind::EOF_)) return nullptr;
    return make<ast::BadDecl>(skipTooDeep());
  }
  if (at(Kind::ColonLt)) {
    // parseDecorators takes the whole run of decorators, so the inner call starts at something
    // other than `:<`. It also reads `export`, which therefore stands after the decorators.
    std::vector<ast::CallExpr*> decorators = parseDecorators();
    ast::Decl* d = parseDecl();
    attachDecorators(d, std::move(decorators));
    return d;
  }
  bool exported = false;
  int64_t exportStart = 0;
  if (at(Kind::Export)) {
    // The offset is kept because the declaration parsers start at their own keyword and need it to
    // let the span begin at `export`.
    exportStart = advance().Span.Start;
    exported = true;
    // `export {` opens a list of names and not a declaration, so it is told apart before the
    // dispatch on the keyword.
    if (at(Kind::LBrace)) return parseExportListDecl(exportStart);
  }
  // Reports and lets parsing go on, so the declaration itself is still read. It has to run before
  // the keyword is consumed, as the span ends where the keyword starts: in `export if` it covers
  // offsets 0 to 7.
  auto notExportable = [&](std::string_view keyword) {
    if (exported) {
      diag(Span{exportStart, peek().Span.Start},
           "`export` cannot prefix `" + std::string(keyword) + "`");
    }
  };
  switch (peek().Kind) {
    case Kind::EOF_:
      return nullptr;
    case Kind::Ident: {
      // Saved before the expression is read, so that the error and the BadDecl point at the first
      // token and not at a whole expression that may run over many lines.
      Span s = peek().Span;
      ast::Expr* e = parseExpr();
      // A call can be recognized only once the whole expression is read: `a.b(1)` begins like any
      // other use of a name.
      if (auto* call = ast::As<ast::CallExpr>(e)) {
        auto* d = make<ast::CallDecl>(call->Span);
        d->Call = call;
        return d;
      }
      diag(s, "expected declaration at top level");
      return make<ast::BadDecl>(s);
    }
    case Kind::Con:
    case Kind::Mut:
      return parseVarDecl(exported, exportStart);
    case Kind::Fn:
      return parseFnDecl(exported, exportStart);
    case Kind::If:
      notExportable("if");
      return parseIfDecl();
    case Kind::For:
      notExportable("for");
      return parseForDecl();
    case Kind::Struct:
      return parseStructDecl(exported, exportStart);
    case Kind::Enum:
      return parseEnumDecl(exported, exportStart);
    case Kind::Interface:
      return parseInterfaceDecl(exported, exportStart);
    case Kind::Type:
      return parseTypeAliasDecl(exported, exportStart);
    case Kind::Import:
      notExportable("import");
      return parseImportDecl();
    case Kind::CFn:
      return parseCFnDecl();
    case Kind::CStruct:
      return parseCStructDecl();
    case Kind::CEnum:
      return parseCEnumDecl();
    case Kind::CUnion:
      return parseCUnionDecl();
    case Kind::CInclude:
      return parseCIncludeDecl();
    case Kind::Error:
      return parseErrorDecl(exported, exportStart);
    default: {
      // The token is consumed so that a caller asking for one declaration after another moves
      // forward.
      Token t = advance();
      diag(t.Span, "unexpected " + std::string(token::String(t.Kind)) + " at top level");
      return make<ast::BadDecl>(t.Span);
    }
  }
}

// decorators = { ":<" call ( newline | ";" ) }
//   :<markInline()
//   :<export_as("f")
std::vector<ast::CallExpr*> Parser::parseDecorators() {
  std::vector<ast::CallExpr*> decorators;
  while (at(Kind::ColonLt)) {
    Token c = advance();
    // Read as a full expression and checked afterwards; one that is not a call is reported and
    // left out, and the loop goes on with the next decorator.
    ast::Expr* e = parseExpr();
    if (auto* call = ast::As<ast::CallExpr>(e)) {
      // The missing line end is reported, but the decorator is still kept and attached.
      if (!newlineAhead() && !at(Kind::EOF_)) {
        diag(call->Span, "a decorator is its own statement; end it with a newline or `;`");
      }
      decorators.push_back(call);
    } else {
      diag(Span{c.Span.Start, e->Span.End},
           "`:<` must be followed by a decorator call, e.g. `:<markInline()`");
    }
  }
  return decorators;
}

void Parser::attachDecorators(ast::Node* decl, std::vector<ast::CallExpr*> decorators) {
  if (decorators.empty()) return;
  // Stays null for a declaration that has no decorator list. ValueDecl covers more than `con` and
  // `mut`: type aliases, structs, enums, errors and interfaces are built as ValueDecls too.
  std::vector<ast::CallExpr*>* target = nullptr;
  if (auto* fn = ast::As<ast::FnDecl>(decl)) {
    target = &fn->Decorators;
  } else if (auto* value = ast::As<ast::ValueDecl>(decl)) {
    target = &value->Decorators;
  }
  if (target == nullptr) {
    // One error for the whole run, placed on the last decorator, the one nearest to the
    // declaration.
    diag(decorators.back()->Span, std::string(kDecoratorTarget));
    return;
  }
  target->insert(target->end(), decorators.begin(), decorators.end());
}

// declName = Ident | "[" expr "]"
//   area
//   [name ++ "_get"]
DeclName Parser::parseDeclName() {
  DeclName name;
  if (at(Kind::LBracket)) {
    Token l = advance();
    // A computed name fills NameExpr and leaves Name without text, so code that uses Name must
    // allow for this. The span takes in both brackets.
    name.NameExpr = parseExpr();
    Token r = expect(Kind::RBracket);
    name.NameSpan = Span{l.Span.Start, r.Span.End};
    return name;
  }
  Token t = expect(Kind::Ident);
  name.Name = std::string(t.Lexeme);
  name.NameSpan = t.Span;
  return name;
}

// paramList = "(" [ param { "," param } [ "," ] ] ")"
//   (a: i32, b: i32 = 2, known n: uw,)
std::vector<ast::Param*> Parser::parseParamList() {
  expect(Kind::LParen);
  // The parameters collect on a stack shared with other lists of the same element type. The mark
  // remembers where this list begins, and take(mark) at the end hands back what was pushed since.
  ListStack<ast::Param*>& params = lists<ast::Param*>();
  size_t mark = params.mark();
  while (!at(Kind::RParen) && !at(Kind::EOF_)) {
    // Read into a local before the push: a default value may hold another parameter list, which
    // must have taken its own entries off the stack first.
    ast::Param* param = parseParam();
    params.push(param);
    // Without a comma the list has to end, and the expect below reports whatever stands there
    // instead of `)`. After a trailing comma the loop condition sees the `)` and stops.
    if (!at(Kind::Comma)) break;
    advance();
  }
  expect(Kind::RParen);
  return params.take(mark);
}

// param = [ "known" ] Ident ":" type [ "=" expr ]
//       | ( callPattern | structPattern ) [ ":" type ] [ "=" expr ]
//   known T: type
//   Point{x, y}: Point
ast::Param* Parser::parseParam() {
  int64_t start = peek().Span.Start;
  // The span starts out empty; its end moves on with each part read, so it finishes at the type
  // or, if there is one, at the default value.
  auto* param = make<ast::Param>(Span{start, start});
  bool known = false;
  // Tested first, so a parameter marked `known` takes the plain named form below and cannot be a
  // pattern.
  if (at(Kind::Known)) {
    advance();
    known = true;
  } else if (identLParenAhead() || identLBraceAhead()) {
    // The token after the identifier picks the pattern: `Point{` starts a struct pattern, `Point(`
    // a call pattern. The casts give both arms of the conditional one type.
    ast::Pattern* pattern = identLBraceAhead() ? static_cast<ast::Pattern*>(parseStructPattern())
                                               : static_cast<ast::Pattern*>(parseCallPattern());
    param->Pattern = pattern;
    param->Span.End = pattern->Span.End;
    // A pattern may go without a type, whereas the named form below requires the colon and the
    // type.
    if (at(Kind::Colon)) {
      advance();
      param->Type = parseType();
      param->Span.End = param->Type->Span.End;
    }
    if (at(Kind::Assign)) {
      advance();
      param->Default = parseExpr();
      param->Span.End = param->Default->Span.End;
    }
    return param;
  }
  Token n = expect(Kind::Ident);
  expect(Kind::Colon);
  param->Type = parseType();
  param->Span.End = param->Type->Span.End;
  if (at(Kind::Assign)) {
    advance();
    param->Default = parseExpr();
    param->Span.End = param->Default->Span.End;
  }
  param->Known = known;
  param->Name = std::string(n.Lexeme);
  param->NameSpan = n.Span;
  return param;
}

// receiver = "(" Ident ":" type ")" | "(" type ")"
//   (self: *con Point)
//   (Point)
ast::Param* Parser::parseReceiver() {
  Token l = expect(Kind::LParen);
  // Two tokens tell the forms apart: `(self: P)` has a colon after the identifier, `(Point)` does
  // not and is read as a bare type.
  if (at(Kind::Ident) && peek2().Kind == Kind::Colon) {
    ast::Param* receiver = parseParam();
    Token r = expect(Kind::RParen);
    // parseParam gave the span of what stands inside; the receiver's span includes its
    // parentheses, as in the form below.
    receiver->Span = Span{l.Span.Start, r.Span.End};
    return receiver;
  }
  ast::Type* type = parseType();
  Token r = expect(Kind::RParen);
  auto* receiver = make<ast::Param>(Span{l.Span.Start, r.Span.End});
  // Marks a receiver that names a type and no value; its Name stays empty.
  receiver->IsType = true;
  receiver->Type = type;
  return receiver;
}

// fnDecl = "fn" [ receiver ] declName paramList [ type ] block
//   fn (self: P) area() f64 { return self.w * self.h }
//   fn main() { run() }
ast::FnDecl* Parser::parseFnDecl(bool exported, int64_t exportStart) {
  Token f = expect(Kind::Fn);
  auto* fn = make<ast::FnDecl>(Span{});
  fn->Exported = exported;
  // The parameter list comes after the name, so a `(` directly after `fn` can only open a
  // receiver.
  if (at(Kind::LParen)) fn->Receiver = parseReceiver();
  DeclName name = parseDeclName();
  fn->Name = std::move(name.Name);
  fn->NameSpan = name.NameSpan;
  fn->NameExpr = name.NameExpr;
  fn->Params = parseParamList();
  // A `{` here is the body, and Return is then left unset. Anything else is read as the return
  // type.
  if (!at(Kind::LBrace)) fn->Return = parseType();
  ast::Block* body = parseBlock();
  fn->Body = body;
  // Set last, because the end is known only after the body. An exported function starts at
  // `export` and not at `fn`.
  fn->Span = Span{exported ? exportStart : f.Span.Start, body->Span.End};
  return fn;
}

// varDecl = ( "con" | "mut" ) ( declName | tuplePattern | callPattern | structPattern )
//           [ ":" type ] "=" expr
//   mut x: i32 = 0
//   con (a, b) = pair
ast::ValueDecl* Parser::parseVarDecl(bool exported, int64_t exportStart) {
  // Either keyword may stand here, so it is taken without a check; the caller must have seen `con`
  // or `mut`.
  Token k = advance();
  auto* decl = make<ast::ValueDecl>(Span{});
  decl->Exported = exported;
  decl->Kind = k.Kind == Kind::Mut ? ast::DeclKind::DeclMut : ast::DeclKind::DeclCon;
  // The patterns are tried before the plain name because `Point{x, y}` and `Point(a)` also begin
  // with an identifier. A declaration with a pattern leaves Name and NameExpr unset.
  if (at(Kind::LParen)) {
    decl->Pattern = parseTuplePattern();
  } else if (identLBraceAhead()) {
    decl->Pattern = parseStructPattern();
  } else if (identLParenAhead()) {
    decl->Pattern = parseCallPattern();
  } else {
    DeclName name = parseDeclName();
    decl->Name = std::move(name.Name);
    decl->NameSpan = name.NameSpan;
    decl->NameExpr = name.NameExpr;
  }
  if (at(Kind::Colon)) {
    advance();
    decl->Type = parseType();
  }
  // The value is required for both keywords: `mut x: i32` alone gets an error here.
  expect(Kind::Assign);
  decl->Value = parseExpr();
  decl->Span = Span{exported ? exportStart : k.Span.Start, decl->Value->Span.End};
  return decl;
}

// typeAlias = "type" Ident "=" type
//   type Id = u32
ast::ValueDecl* Parser::parseTypeAliasDecl(bool exported, int64_t exportStart) {
  Token t = expect(Kind::Type);
  Token n = expect(Kind::Ident);
  expect(Kind::Assign);
  ast::Type* type = parseType();
  auto* decl = make<ast::ValueDecl>(Span{exported ? exportStart : t.Span.Start, type->Span.End});
  decl->Exported = exported;
  decl->Kind = ast::DeclKind::DeclType;
  decl->Name = std::string(n.Lexeme);
  decl->NameSpan = n.Span;
  // The aliased type goes into the same field as the value of a `con` or `mut`; readers tell them
  // apart by Kind.
  decl->Value = type;
  return decl;
}

namespace {

// The shared last step for struct, enum, error and interface declarations. `start` is passed apart
// from the body because the two can differ: in `export struct P {}` the body's span starts at
// `struct`, offset 7, and the declaration's at 0.
ast::ValueDecl* typeDecl(ast::ValueDecl* decl, bool exported, int64_t start, DeclName name,
                         ast::Expr* body) {
  decl->Exported = exported;
  decl->Kind = ast::DeclKind::DeclType;
  decl->Name = std::move(name.Name);
  decl->NameSpan = name.NameSpan;
  decl->NameExpr = name.NameExpr;
  decl->Value = body;
  decl->Span = Span{start, body->Span.End};
  return decl;
}

}  // namespace

// structDecl = "struct" declName structBody
//   struct Point { x: i32, y: i32 }
ast::ValueDecl* Parser::parseStructDecl(bool exported, int64_t exportStart) {
  Token k = expect(Kind::Struct);
  DeclName name = parseDeclName();
  if (at(Kind::LParen)) {
    diag(peek().Span, "structs cannot take type parameters; use `fn " + name.Name +
                          "(known T: type) { return struct {...} }` instead");
    // The parameters are read and thrown away, so that the parser stands at the `{` and the body
    // can still be parsed as usual.
    parseParamList();
  }
  // The keyword's offset goes in as the start, so the body node spans the keyword and the name as
  // well as the braces.
  ast::StructExpr* body = parseStructExprBody(k.Span.Start);
  return typeDecl(make<ast::ValueDecl>(Span{}), exported, exported ? exportStart : k.Span.Start,
                  std::move(name), body);
}

// enumDecl = "enum" declName enumBody
//   enum Shape { Circle(f64), Empty }
ast::ValueDecl* Parser::parseEnumDecl(bool exported, int64_t exportStart) {
  Token k = expect(Kind::Enum);
  DeclName name = parseDeclName();
  ast::EnumExpr* body = parseEnumExprBody(k.Span.Start);
  return typeDecl(make<ast::ValueDecl>(Span{}), exported, exported ? exportStart : k.Span.Start,
                  std::move(name), body);
}

// errorDecl = "error" declName ( expr | "{" { variant expr [ "," ] } "}" )
//   error NotFound "not found"
//   error Io { Closed "closed", Denied "denied" }
ast::ValueDecl* Parser::parseErrorDecl(bool exported, int64_t exportStart) {
  Token k = expect(Kind::Error);
  DeclName name = parseDeclName();
  // The name is lent here before it is moved into the declaration below; the form with a single
  // message copies it into its one member.
  ast::ErrorExpr* body = parseErrorExprBody(k.Span.Start, name.Name, name.NameSpan);
  return typeDecl(make<ast::ValueDecl>(Span{}), exported, exported ? exportStart : k.Span.Start,
                  std::move(name), body);
}

// interfaceDecl = "interface" declName interfaceBody
//   interface Shape { fn area() f64, fn name() str }
ast::ValueDecl* Parser::parseInterfaceDecl(bool exported, int64_t exportStart) {
  Token k = expect(Kind::Interface);
  DeclName name = parseDeclName();
  ast::InterfaceExpr* body = parseInterfaceExprBody(k.Span.Start);
  return typeDecl(make<ast::ValueDecl>(Span{}), exported, exported ? exportStart : k.Span.Start,
                  std::move(name), body);
}

// structBody = "{" [ field { "," field } [ "," ] ] "}"
//   { x: i32, pub y: i32 = 1 }
ast::StructExpr* Parser::parseStructExprBody(int64_t start) {
  // `true` asks for recoverIfStuck after each field, so a token that cannot begin a field does not
  // hold the loop in place. The separator is passed with its quotes because it appears in messages
  // as it stands.
  auto [fields, close] = parseCommaList<ast::Field*>("struct fields", "struct", "\",\"", true,
                                                    [this] { return parseField(); });
  auto* node = make<ast::StructExpr>(Span{start, close.Span.End});
  node->Fields = std::move(fields);
  return node;
}

// field = [ "pub" ] declName ":" type [ "=" expr ]
//   pub y: i32 = 1
ast::Field* Parser::parseField() {
  int64_t start = peek().Span.Start;
  auto* field = make<ast::Field>(Span{start, start});
  if (at(Kind::Pub)) {
    advance();
    field->Public = true;
  }
  // May be a computed name, hence the three name fields copied at the end.
  DeclName name = parseDeclName();
  expect(Kind::Colon);
  field->Type = parseType();
  field->Span.End = field->Type->Span.End;
  if (at(Kind::Assign)) {
    advance();
    field->Default = parseExpr();
    field->Span.End = field->Default->Span.End;
  }
  field->Name = std::move(name.Name);
  field->NameSpan = name.NameSpan;
  field->NameExpr = name.NameExpr;
  return field;
}

// enumBody = "{" [ variant { "," variant } [ "," ] ] "}"
//   { Circle(f64), Rect(f64, f64), Empty }
ast::EnumExpr* Parser::parseEnumExprBody(int64_t start) {
  auto [variants, close] = parseCommaList<ast::Variant*>("enum variants", "enum", "\",\"", true,
                                                        [this] { return parseVariant(); });
  auto* node = make<ast::EnumExpr>(Span{start, close.Span.End});
  node->Variants = std::move(variants);
  return node;
}

// variant = declName [ "(" [ type { "," type } [ "," ] ] ")" ]
//   Rect(f64, f64)
ast::Variant* Parser::parseVariant() {
  DeclName name = parseDeclName();
  // Without a payload the variant's span is that of its name; with one it stretches to the `)`.
  // For `Rect(f64, f64)` at offset 0 it grows from 0-4 to 0-14.
  auto* variant = make<ast::Variant>(name.NameSpan);
  if (at(Kind::LParen)) {
    advance();
    // Empty parentheses are accepted and give an empty Payload, as if they were not there, though
    // the span still includes them.
    while (!at(Kind::RParen) && !at(Kind::EOF_)) {
      variant->Payload.push_back(parseType());
      if (!at(Kind::Comma)) break;
      advance();
    }
    Token r = expect(Kind::RParen);
    variant->Span.End = r.Span.End;
  }
  variant->Name = std::move(name.Name);
  variant->NameSpan = name.NameSpan;
  variant->NameExpr = name.NameExpr;
  return variant;
}

// errorBody = expr | "{" { variant expr [ "," ] } "}"
//   "not found"
//   { Closed "closed" Denied "denied" }
ast::ErrorExpr* Parser::parseErrorExprBody(int64_t start, const std::string& name,
                                           Span nameSpan) {
  auto* node = make<ast::ErrorExpr>(Span{});
  if (at(Kind::LBrace)) {
    expect(Kind::LBrace);
    while (!at(Kind::RBrace) && !at(Kind::EOF_)) {
      // Members and Messages run in parallel: the message at index i belongs to the member at
      // index i, so the two pushes must stay paired.
      node->Members.push_back(parseVariant());
      node->Messages.push_back(parseExpr());
      // The comma is optional, which is why this list does not go through parseCommaList with its
      // rules on separators and layout.
      if (at(Kind::Comma)) advance();
    }
    Token r = expect(Kind::RBrace);
    node->Span = Span{start, r.Span.End};
    return node;
  }
  ast::Expr* message = parseExpr();
  // A lone message is wrapped as one member that bears the declaration's own name, so `error
  // NotFound "not found"` has the same lists as the braced form. Single keeps the difference.
  auto* member = make<ast::Variant>(nameSpan);
  member->Name = name;
  member->NameSpan = nameSpan;
  node->Members.push_back(member);
  node->Messages.push_back(message);
  node->Single = true;
  node->Span = Span{start, message->Span.End};
  return node;
}

// interfaceBody = "{" [ method { "," method } [ "," ] ] "}"
//   { fn area() f64, fn scale(by: f64) }
ast::InterfaceExpr* Parser::parseInterfaceExprBody(int64_t start) {
  auto [methods, close] = parseCommaList<ast::InterfaceMethod*>(
      "interface methods", "interface", "','", false, [this] { return parseInterfaceMethod(); });
  auto* node = make<ast::InterfaceExpr>(Span{start, close.Span.End});
  node->Methods = std::move(methods);
  return node;
}

// method = "fn" Ident "(" [ param { "," param } [ "," ] ] ")" [ type ]
//   fn area() f64
ast::InterfaceMethod* Parser::parseInterfaceMethod() {
  Token f = expect(Kind::Fn);
  auto* method = make<ast::InterfaceMethod>(f.Span);
  Token n = expect(Kind::Ident);
  expect(Kind::LParen);
  while (!at(Kind::RParen) && !at(Kind::EOF_)) {
    method->Params.push_back(parseParam());
    if (!at(Kind::Comma)) break;
    advance();
  }
  Token r = expect(Kind::RParen);
  int64_t end = r.Span.End;
  // A method without a return type is recognized by the `,` or `}` after it; anything else is read
  // as a type. The span then ends at that type instead of at the `)`.
  if (!at(Kind::Comma) && !at(Kind::RBrace)) {
    method->Return = parseType();
    end = method->Return->Span.End;
  }
  method->Name = std::string(n.Lexeme);
  method->NameSpan = n.Span;
  method->Span = Span{f.Span.Start, end};
  return method;
}

// fnType = "fn" "(" [ fnTypeParam { "," fnTypeParam } [ "," ] ] ")" [ type ]
//   fn(i32, known n: uw) bool
//   fn() !E
ast::FnTypeExpr* Parser::parseFnType() {
  Token f = expect(Kind::Fn);
  // `end` starts as the offset just past the `)` and is moved on when a return type follows.
  auto [params, end] = parseFnTypeParamList();
  auto* node = make<ast::FnTypeExpr>(Span{});
  node->Params = std::move(params);
  // A function type can stand in many places, so what follows it may belong to the surrounding
  // code. The return type is read only when the next token can begin one; `!` is tested besides,
  // for forms like `fn() !E`.
  if (startsType(peek().Kind) || at(Kind::Bang)) {
    node->Return = parseType();
    end = node->Return->Span.End;
  }
  node->Span = Span{f.Span.Start, end};
  return node;
}

// fnTypeParamList = "(" [ fnTypeParam { "," fnTypeParam } [ "," ] ] ")"
//   (i32, known n: uw)
std::pair<std::vector<ast::Param*>, int64_t> Parser::parseFnTypeParamList() {
  expect(Kind::LParen);
  std::vector<ast::Param*> params;
  while (!at(Kind::RParen) && !at(Kind::EOF_)) {
    params.push_back(parseFnTypeParam());
    if (!at(Kind::Comma)) break;
    advance();
  }
  Token r = expect(Kind::RParen);
  // The end of the `)` goes back with the parameters because the list itself has no node to carry
  // a span.
  return {std::move(params), r.Span.End};
}

// fnTypeParam = [ "known" ] [ Ident ":" ] type
//   known n: uw
//   i32
ast::Param* Parser::parseFnTypeParam() {
  int64_t start = peek().Span.Start;
  auto* param = make<ast::Param>(Span{start, start});
  if (at(Kind::Known)) {
    advance();
    param->Known = true;
  }
  // The colon decides: in `n: uw` the identifier is a name, in a lone `Point` it is the type
  // itself. An unnamed parameter keeps an empty Name.
  if (at(Kind::Ident) && peek2().Kind == Kind::Colon) {
    Token n = expect(Kind::Ident);
    expect(Kind::Colon);
    param->Name = std::string(n.Lexeme);
    param->NameSpan = n.Span;
  }
  param->Type = parseType();
  param->Span.End = param->Type->Span.End;
  return param;
}

// fnExpr = fnType
//   fn(i32) bool
// A named or bodied `fn` where a value is expected is reported once and
// skipped as a whole.
ast::Expr* Parser::parseFnExpr() {
  constexpr std::string_view kArrowSyntax =
      "function values use arrow syntax `() T => \u2026`, not `fn \u2026 { }`";
  Token t = peek();
  // `fn` with a name after it is a whole declaration where a value is expected. It is parsed as
  // such just to find where it ends.
  if (peek2().Kind == Kind::Ident) {
    diag(t.Span, std::string(kArrowSyntax));
    // Counted after the error above, so that one stays while those from the skipped declaration
    // go. With 3 errors before, kept is 4; if the declaration adds 2, the count drops from 6 back
    // to 4.
    size_t kept = diagCount();
    // Not exported, so the 0 is not used and the span begins at `fn`.
    ast::FnDecl* skipped = parseFnDecl(false, 0);
    truncateDiags(kept);
    return badExpr(skipped->Span);
  }
  ast::FnTypeExpr* fnType = parseFnType();
  // Without a body this is a plain function type, which is valid as an expression.
  if (!at(Kind::LBrace)) return fnType;
  diag(fnType->Span, std::string(kArrowSyntax));
  // Read to move past it and to learn where it ends; the block itself does not get into the tree.
  ast::Block* body = parseBlock();
  return badExpr(Span{fnType->Span.Start, body->Span.End});
}

// arrayLitBody = "[" [ expr { "," expr } [ "," ] ] "]"
//   _[1, 2, 3,]
//   [3]i32[1, 2, 3]
ast::ArrayLit* Parser::parseArrayLitBody(int64_t start, ast::Type* elemType) {
  // The caller has already consumed what stands before this bracket and passes its start: the `_`
  // of `_[1, 2]` or the first `[` of `[3]i32[1, 2, 3]`.
  expect(Kind::LBracket);
  auto* node = make<ast::ArrayLit>(Span{});
  node->ElemType = elemType;
  while (!at(Kind::RBracket) && !at(Kind::EOF_)) {
    node->Elems.push_back(parseExpr());
    // No comma means the list is over, and expect reports anything other than `]`. The number of
    // elements is not compared with the written length here.
    if (!at(Kind::Comma)) break;
    advance();
  }
  Token r = expect(Kind::RBracket);
  node->Span = Span{start, r.Span.End};
  return node;
}

}  // namespace ryn::parser
