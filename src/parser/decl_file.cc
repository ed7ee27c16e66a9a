// File-scope declarations beyond values and functions: the C namespace,
// imports and export lists, and compile-time `if` and `for` over groups of
// declarations.
#include "parser/comma_list.h"
#include "parser/literal.h"
#include "parser/parser_internal.h"

namespace ryn::parser {

// cInclude = "c_include" String
//   c_include "stdio.h"
ast::CIncludeDecl* Parser::parseCIncludeDecl() {
  Token k = expect(Kind::CInclude);
  if (at(Kind::String)) {
    Token s = advance();
    auto* decl = make<ast::CIncludeDecl>(Span{k.Span.Start, s.Span.End});
    decl->Header = unquoteString(s.Lexeme);
    return decl;
  }
  const Token& t = peek();
  diag(t.Span, "expected string literal after `c_include`, got " +
                   std::string(token::String(t.Kind)));
  return make<ast::CIncludeDecl>(k.Span);
}

// cStruct = "c_struct" Ident [ "{" [ field { "," field } [ "," ] ] "}" ]
//   c_struct FILE
//   c_struct P { x: i32, y: i32 }
ast::CStructDecl* Parser::parseCStructDecl() {
  Token k = expect(Kind::CStruct);
  Token n = expect(Kind::Ident);
  auto* decl = make<ast::CStructDecl>(Span{k.Span.Start, n.Span.End});
  decl->Name = std::string(n.Lexeme);
  decl->NameSpan = n.Span;
  if (!at(Kind::LBrace)) {
    decl->Opaque = true;
    return decl;
  }
  auto [fields, close] = parseCommaList<ast::Field*>("c_struct fields", "c_struct", "\",\"", true,
                                                    [this] { return parseField(); });
  decl->Fields = std::move(fields);
  decl->Span.End = close.Span.End;
  return decl;
}

// cEnum = "c_enum" Ident "{" [ enumerator { "," enumerator } [ "," ] ] "}"
// enumerator = Ident [ "=" unary ]
//   c_enum Color { Red = 1, Green = -2, Blue }
ast::CEnumDecl* Parser::parseCEnumDecl() {
  Token k = expect(Kind::CEnum);
  Token n = expect(Kind::Ident);
  auto [variants, close] = parseCommaList<ast::CEnumVariant*>(
      "c_enum enumerators", "c_enum", "\",\"", true, [this] {
        Token i = expect(Kind::Ident);
        auto* variant = make<ast::CEnumVariant>(i.Span);
        variant->Name = std::string(i.Lexeme);
        variant->NameSpan = i.Span;
        if (at(Kind::Assign)) {
          advance();
          variant->Value = parseUnary();
          variant->Span.End = variant->Value->Span.End;
        }
        return variant;
      });
  auto* decl = make<ast::CEnumDecl>(Span{k.Span.Start, close.Span.End});
  decl->Name = std::string(n.Lexeme);
  decl->NameSpan = n.Span;
  decl->Variants = std::move(variants);
  return decl;
}

// cUnion = "c_union" Ident "{" [ field { "," field } [ "," ] ] "}"
//   c_union Value { i: i64, f: f64 }
ast::CUnionDecl* Parser::parseCUnionDecl() {
  Token k = expect(Kind::CUnion);
  Token n = expect(Kind::Ident);
  auto [fields, close] = parseCommaList<ast::Field*>("c_union fields", "c_union", "\",\"", true,
                                                    [this] { return parseField(); });
  auto* decl = make<ast::CUnionDecl>(Span{k.Span.Start, close.Span.End});
  decl->Name = std::string(n.Lexeme);
  decl->NameSpan = n.Span;
  decl->Fields = std::move(fields);
  return decl;
}

// cFn = "c_fn" Ident paramList [ type ] [ block ]
//   c_fn puts(s: *con u8) i32
//   c_fn twice(x: i32) i32 { return x * 2 }
ast::CFnDecl* Parser::parseCFnDecl() {
  Token k = expect(Kind::CFn);
  Token n = expect(Kind::Ident);
  auto* decl = make<ast::CFnDecl>(Span{k.Span.Start, n.Span.End});
  decl->Name = std::string(n.Lexeme);
  decl->NameSpan = n.Span;
  decl->Params = parseParamList();
  if (!at(Kind::LBrace) && !atTopLevelEnd()) {
    decl->Return = parseType();
    decl->Span.End = decl->Return->Span.End;
  }
  if (at(Kind::LBrace)) {
    decl->Body = parseBlock();
    decl->Span.End = decl->Body->Span.End;
  }
  return decl;
}

// After a `c_fn` parameter list a line end followed by the start of another
// top-level declaration means that no result type follows.
bool Parser::atTopLevelEnd() const {
  if (at(Kind::EOF_)) return true;
  if (!newlineAhead()) return false;
  switch (peek().Kind) {
    case Kind::EOF_: case Kind::RBrace: case Kind::Con: case Kind::Mut: case Kind::Fn:
    case Kind::Struct: case Kind::Enum: case Kind::Interface: case Kind::Type:
    case Kind::Import: case Kind::Export: case Kind::CFn: case Kind::CStruct:
    case Kind::CEnum: case Kind::CUnion: case Kind::CInclude:
      return true;
    default:
      return false;
  }
}

// importDecl = "import" String
//            | "import" "{" [ binding { "," binding } [ "," ] ] "}" "from" String
// binding = Ident [ ":" Ident ]
//   import "std/io"
//   import { read, write: put } from "std/io"
ast::ImportDecl* Parser::parseImportDecl() {
  Token k = expect(Kind::Import);
  if (at(Kind::String)) {
    Token s = advance();
    auto* decl = make<ast::ImportDecl>(Span{k.Span.Start, s.Span.End});
    decl->Path = unquoteString(s.Lexeme);
    decl->PathSpan = s.Span;
    return decl;
  }
  expect(Kind::LBrace);
  std::vector<ast::ImportBinding> bindings;
  while (!at(Kind::RBrace) && !at(Kind::EOF_)) {
    if (!at(Kind::Ident)) {
      Token t = advance();
      diag(t.Span, "expected identifier in import bindings, got " +
                       std::string(token::String(t.Kind)));
      continue;
    }
    Token n = advance();
    ast::ImportBinding binding;
    binding.Span = n.Span;
    binding.Name = std::string(n.Lexeme);
    if (at(Kind::Colon)) {
      advance();
      if (at(Kind::Ident)) {
        Token l = advance();
        binding.Local = std::string(l.Lexeme);
        binding.Span.End = l.Span.End;
      } else {
        const Token& t = peek();
        diag(t.Span, "expected local name after ':' in import binding, got " +
                         std::string(token::String(t.Kind)));
      }
    }
    bindings.push_back(binding);
    if (at(Kind::Dot)) {
      Token dot = advance();
      diag(dot.Span, "import binding cannot be dotted; import " + binding.Name + " and use " +
                         binding.Name + ".member");
      if (at(Kind::Ident)) advance();
    }
    if (!at(Kind::Comma)) break;
    advance();
  }
  expect(Kind::RBrace);
  expect(Kind::From);
  Token s = expect(Kind::String);
  auto* decl = make<ast::ImportDecl>(Span{k.Span.Start, s.Span.End});
  decl->Bindings = std::move(bindings);
  decl->Path = unquoteString(s.Lexeme);
  decl->PathSpan = s.Span;
  return decl;
}

// exportList = "export" "{" [ Ident { "," Ident } [ "," ] ] "}"
//   export { a, b }
ast::ExportListDecl* Parser::parseExportListDecl(int64_t start) {
  expect(Kind::LBrace);
  std::vector<ast::ExportName> names;
  while (!at(Kind::RBrace) && !at(Kind::EOF_)) {
    if (!at(Kind::Ident)) {
      Token t = advance();
      diag(t.Span, "expected identifier in export list, got " +
                       std::string(token::String(t.Kind)));
      continue;
    }
    Token t = advance();
    ast::ExportName name;
    name.Span = t.Span;
    name.Name = std::string(t.Lexeme);
    names.push_back(std::move(name));
    if (!at(Kind::Comma)) break;
    advance();
  }
  Token r = expect(Kind::RBrace);
  auto* decl = make<ast::ExportListDecl>(Span{start, r.Span.End});
  decl->Names = std::move(names);
  return decl;
}

// ifDecl = "if" cond declBlock [ "else" ( ifDecl | declBlock ) ]
//   if os == "linux" { c_include "unistd.h" } else { c_include "io.h" }
ast::IfDecl* Parser::parseIfDecl() {
  // As with statements, `else if` arms are siblings read in a loop; each
  // arm's span runs to the end of the chain.
  std::vector<ast::IfDecl*> arms;
  int64_t end = 0;
  for (;;) {
    Token i = expect(Kind::If);
    auto* decl = make<ast::IfDecl>(Span{i.Span.Start, i.Span.Start});
    if (!arms.empty()) arms.back()->Else.push_back(decl);
    arms.push_back(decl);
    decl->Cond = parseCondExpr();
    decl->Then = parseDeclBlock();
    end = decl->Then.empty() ? peek().Span.Start : decl->Then.back()->Span.End;
    if (!at(Kind::Else)) break;
    advance();
    if (at(Kind::If)) continue;
    decl->Else = parseDeclBlock();
    if (!decl->Else.empty()) end = decl->Else.back()->Span.End;
    break;
  }
  for (ast::IfDecl* arm : arms) arm->Span.End = end;
  return arms.front();
}

// forDecl = "for" Ident "in" cond declBlock
//   for T in types { struct [name] { v: T } }
ast::ForDecl* Parser::parseForDecl() {
  Token f = expect(Kind::For);
  Token v = expect(Kind::Ident);
  expect(Kind::In);
  auto* decl = make<ast::ForDecl>(Span{});
  decl->VarName = std::string(v.Lexeme);
  decl->VarSpan = v.Span;
  decl->Iter = parseCondExpr();
  decl->Body = parseDeclBlock();
  int64_t end = decl->Body.empty() ? peek().Span.Start : decl->Body.back()->Span.End;
  decl->Span = Span{f.Span.Start, end};
  return decl;
}

// declBlock = "{" { decl } "}"
//   { fn a() {} fn b() {} }
std::vector<ast::Decl*> Parser::parseDeclBlock() {
  expect(Kind::LBrace);
  std::vector<ast::Decl*> decls;
  while (!at(Kind::RBrace) && !at(Kind::EOF_)) {
    if (ast::Decl* d = parseDecl()) decls.push_back(d);
  }
  expect(Kind::RBrace);
  return decls;
}

}  // namespace ryn::parser
