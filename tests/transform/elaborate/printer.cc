/*
 * Turns a syntax tree back into compact text by walking it recursively. Expression-like nodes come
 * back as strings, while declarations and statements append finished lines to the printer's
 * buffer. Where a statement has to appear inside an expression or on the line of another
 * statement, a second printer with its own buffer renders it, and the caller joins or trims the
 * result. The two functions at the end start the walk: one prints the declarations of a whole
 * file, the other a single node in expression form.
 */
#include "printer.h"

#include "fmt/format.h"
#include "support/quote.h"

namespace ryn::testing {

namespace {

// Spells the operators of unary, binary and compound assignment nodes; a kind without a case here
// falls back to the token's own name.
std::string_view opText(token::Kind kind) {
  using token::Kind;
  switch (kind) {
    case Kind::Plus: return "+";
    case Kind::Minus: return "-";
    case Kind::Star: return "*";
    case Kind::Slash: return "/";
    case Kind::Percent: return "%";
    case Kind::Eq: return "==";
    case Kind::NotEq: return "!=";
    case Kind::Lt: return "<";
    case Kind::Gt: return ">";
    case Kind::LtEq: return "<=";
    case Kind::GtEq: return ">=";
    case Kind::Bang: return "!";
    case Kind::Pipe: return "|";
    case Kind::Amp: return "&";
    case Kind::Caret: return "^";
    case Kind::Shl: return "<<";
    case Kind::Shr: return ">>";
    case Kind::AmpAmp: return "&&";
    case Kind::PipePipe: return "||";
    case Kind::Assign: return "=";
    default: return token::String(kind);
  }
}

// Only line() writes to the buffer. The functions that return a string leave it alone, so they can
// be called in the middle of building a line without disturbing the order of the output.
class printer {
 public:
  std::string out;

  // The closing newline is relied on elsewhere: inlineBlock splits at it, and the one-line forms
  // of defer, else and switch arms cut it off.
  void line(int depth, const std::string& text) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += text;
    out += '\n';
  }

  template <class T>
  std::string list(const std::vector<T*>& items, std::string_view sep = ", ") {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) s += sep;
      s += expr(items[i]);
    }
    return s;
  }

  std::string params(const std::vector<ast::Param*>& ps) {
    std::string s;
    for (size_t i = 0; i < ps.size(); ++i) {
      if (i > 0) s += ", ";
      s += param(ps[i]);
    }
    return s;
  }

  // Prefixes come first, then either the type alone, when the parameter is marked as a type, or
  // the name with its optional type and default. An example of the long form is `known n: i32 =
  // 1`. The pointer must not be null; the caller that has an optional receiver tests it first.
  std::string param(const ast::Param* p) {
    std::string s;
    if (p->Implicit) s += "implicit ";
    if (p->Known) s += "known ";
    if (p->IsType) return s + expr(p->Type);
    s += p->Name;
    if (p->Type != nullptr) s += ": " + expr(p->Type);
    if (p->Default != nullptr) s += " = " + expr(p->Default);
    return s;
  }

  // A block in expression position, on one line: { a; b }.
  std::string inlineBlock(const ast::Block* b) {
    // A separate printer collects the statements, because the text of the enclosing line is still
    // being built and has not reached this printer's buffer.
    printer inner;
    for (const ast::Stmt* s : b->Stmts) inner.stmt(0, s);
    std::string body = inner.out;
    std::string s = "{";
    size_t start = 0;
    bool first = true;
    // Each statement ends in a newline, so find() has a match on each round. For the body "a\nb\n"
    // the first round adds " a", the second "; b", and the result is `{ a; b }`. An empty block
    // skips the loop and gives `{ }`.
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      s += first ? " " : "; ";
      s += body.substr(start, end - start);
      first = false;
      start = end + 1;
    }
    return s + " }";
  }

  // A null node prints as `<nil>`, which makes an unexpectedly absent child show up in a test's
  // output. Where absence is a normal form, as with range ends, array lengths or return types, the
  // case tests the pointer first and prints something else.
  std::string expr(const ast::Node* n) {
    if (n == nullptr) return "<nil>";
    switch (n->kind()) {
      case ast::NodeKind::Ident: return ast::Cast<ast::Ident>(n)->Name;
      case ast::NodeKind::IntLit: return ast::Cast<ast::IntLit>(n)->Value;
      case ast::NodeKind::FloatLit: return ast::Cast<ast::FloatLit>(n)->Value;
      case ast::NodeKind::StringLit: return support::Quote(ast::Cast<ast::StringLit>(n)->Value);
      case ast::NodeKind::BoolLit: return ast::Cast<ast::BoolLit>(n)->Value ? "true" : "false";
      case ast::NodeKind::CharLit: return fmt::format("'{}'", ast::Cast<ast::CharLit>(n)->Value);
      case ast::NodeKind::CallExpr: {
        auto* c = ast::Cast<ast::CallExpr>(n);
        return expr(c->Callee) + "(" + list(c->Args) + ")";
      }
      case ast::NodeKind::FieldExpr: {
        auto* f = ast::Cast<ast::FieldExpr>(n);
        // A computed field name takes precedence over the plain one: `p.[x]` when NameExpr is set,
        // `p.x` otherwise.
        return expr(f->Subject) + "." + (f->NameExpr ? "[" + expr(f->NameExpr) + "]" : f->Name);
      }
      case ast::NodeKind::IndexExpr: {
        auto* i = ast::Cast<ast::IndexExpr>(n);
        return expr(i->Subject) + "[" + expr(i->Index) + "]";
      }
      case ast::NodeKind::RangeExpr: {
        auto* r = ast::Cast<ast::RangeExpr>(n);
        // Either end may be left out, so `..`, `1..` and `..5` are all possible results.
        return (r->LHS ? expr(r->LHS) : "") + (r->Inclusive ? "..." : "..") +
               (r->RHS ? expr(r->RHS) : "");
      }
      case ast::NodeKind::UnaryExpr: {
        auto* u = ast::Cast<ast::UnaryExpr>(n);
        return std::string(opText(u->Op)) + expr(u->Operand);
      }
      case ast::NodeKind::BinaryExpr: {
        auto* b = ast::Cast<ast::BinaryExpr>(n);
        // The parentheses are always written, so the text shows how the tree is grouped: a sum
        // whose right side is a product prints as `(a + (b * c))`.
        return "(" + expr(b->LHS) + " " + std::string(opText(b->Op)) + " " + expr(b->RHS) + ")";
      }
      case ast::NodeKind::CatchExpr: {
        auto* c = ast::Cast<ast::CatchExpr>(n);
        // The propagating form has no default to show and prints as `try x`; other forms print the
        // default after `catch`.
        if (c->Form == ast::CatchForm::CPropagate) return "try " + expr(c->Subject);
        return expr(c->Subject) + " catch " + expr(c->Default);
      }
      case ast::NodeKind::TupleExpr:
        return "(" + list(ast::Cast<ast::TupleExpr>(n)->Elems) + ")";
      case ast::NodeKind::StructLit: {
        auto* s = ast::Cast<ast::StructLit>(n);
        // This local out hides the member of the same name, so building the literal does not touch
        // the printer's buffer.
        std::string out = expr(s->Type) + "{";
        for (size_t i = 0; i < s->Fields.size(); ++i) {
          out += (i > 0 ? ", " : "") + s->Fields[i].Name + ": " + expr(s->Fields[i].Value);
        }
        return out + "}";
      }
      case ast::NodeKind::ArrayLit: {
        auto* a = ast::Cast<ast::ArrayLit>(n);
        // An array literal without an element type shows `_` in its place, which keeps it distinct
        // from an index expression on a type.
        return (a->ElemType ? expr(a->ElemType) : "_") + "[" + list(a->Elems) + "]";
      }
      case ast::NodeKind::ArrowExpr: {
        // The parts are joined in source order: receiver, the receiver's type parameters,
        // parameters, return type, body. Receiver, type parameters and return type vanish when
        // absent, leaving for example `(x: i32) => x`.
        auto* a = ast::Cast<ast::ArrowExpr>(n);
        std::string s;
        if (a->Receiver != nullptr) s += "(" + param(a->Receiver) + ") ";
        if (!a->RecvTypeParams.empty()) s += "<" + params(a->RecvTypeParams) + "> ";
        s += "(" + params(a->Params) + ")";
        if (a->Return != nullptr) s += " " + expr(a->Return);
        return s + " => " + expr(a->Body);
      }
      case ast::NodeKind::Block: return inlineBlock(ast::Cast<ast::Block>(n));
      case ast::NodeKind::KnownExpr: return "known " + expr(ast::Cast<ast::KnownExpr>(n)->Operand);
      case ast::NodeKind::TypeOfExpr: return "typeof " + expr(ast::Cast<ast::TypeOfExpr>(n)->Operand);
      case ast::NodeKind::ComputedName: return "[" + expr(ast::Cast<ast::ComputedName>(n)->Operand) + "]";
      case ast::NodeKind::PointerType: {
        auto* p = ast::Cast<ast::PointerType>(n);
        return std::string(p->Const ? "*con " : "*") + expr(p->Element);
      }
      case ast::NodeKind::ArrayPointerType: {
        auto* p = ast::Cast<ast::ArrayPointerType>(n);
        return std::string(p->Const ? "[*]con " : "[*]") + expr(p->Element);
      }
      case ast::NodeKind::ArrayType: {
        auto* a = ast::Cast<ast::ArrayType>(n);
        return "[" + (a->Length ? expr(a->Length) : "") + "]" + expr(a->Element);
      }
      case ast::NodeKind::OptionalType: return "?" + expr(ast::Cast<ast::OptionalType>(n)->Element);
      case ast::NodeKind::ErrorUnionType: {
        auto* e = ast::Cast<ast::ErrorUnionType>(n);
        // Both sides are optional: `!i32` has no error set and `E!` has no success type.
        return (e->ErrorSet ? expr(e->ErrorSet) : "") + "!" + (e->Success ? expr(e->Success) : "");
      }
      case ast::NodeKind::TupleType: return "(" + list(ast::Cast<ast::TupleType>(n)->Elems) + ")";
      case ast::NodeKind::UnionType: return list(ast::Cast<ast::UnionType>(n)->Members, " | ");
      case ast::NodeKind::StructExpr: {
        std::string s = "struct {";
        const auto& fields = ast::Cast<ast::StructExpr>(n)->Fields;
        for (size_t i = 0; i < fields.size(); ++i) {
          // The first field is preceded by a space and later ones by a comma, so an empty struct
          // closes as `struct { }`. The enum case below follows the same scheme.
          s += (i > 0 ? ", " : " ") + fields[i]->Name + ": " + expr(fields[i]->Type);
        }
        return s + " }";
      }
      case ast::NodeKind::EnumExpr: {
        std::string s = "enum {";
        const auto& variants = ast::Cast<ast::EnumExpr>(n)->Variants;
        for (size_t i = 0; i < variants.size(); ++i) {
          s += (i > 0 ? ", " : " ") + variants[i]->Name;
          // A variant without a payload gets no parentheses, so `A` and `A(i32)` stay apart.
          if (!variants[i]->Payload.empty()) s += "(" + list(variants[i]->Payload) + ")";
        }
        return s + " }";
      }
      default: return fmt::format("<{}>", ast::KindName(n->kind()));
    }
  }

  void decl(int depth, const ast::Node* d) {
    if (auto* v = ast::As<ast::ValueDecl>(d)) {
      // Decorators go on lines of their own ahead of the declaration, at the same depth.
      for (const ast::CallExpr* dec : v->Decorators) line(depth, ":<" + expr(dec));
      // Any kind other than the two tested here is printed as `type`.
      std::string kind = v->Kind == ast::DeclKind::DeclCon   ? "con"
                         : v->Kind == ast::DeclKind::DeclMut ? "mut"
                                                             : "type";
      std::string s = std::string(v->Exported ? "export " : "") + kind + " " +
                      (v->NameExpr ? "[" + expr(v->NameExpr) + "]" : v->Name);
      if (v->Type != nullptr) s += ": " + expr(v->Type);
      if (v->Value != nullptr) s += " = " + expr(v->Value);
      line(depth, s);
      return;
    }
    if (auto* i = ast::As<ast::ImportDecl>(d)) {
      std::string s = "import {";
      for (size_t k = 0; k < i->Bindings.size(); ++k) {
        s += (k > 0 ? ", " : " ") + i->Bindings[k].Name;
        // The local name is written only when the binding has one: `{ a: b }` against `{ a }`.
        if (!i->Bindings[k].Local.empty()) s += ": " + i->Bindings[k].Local;
      }
      line(depth, s + " } from " + support::Quote(i->Path));
      return;
    }
    if (auto* c = ast::As<ast::CIncludeDecl>(d)) {
      line(depth, "c_include " + support::Quote(c->Header));
      return;
    }
    if (auto* c = ast::As<ast::CallDecl>(d)) {
      line(depth, expr(c->Call));
      return;
    }
    line(depth, fmt::format("<{}>", ast::KindName(d->kind())));
  }

  void stmt(int depth, const ast::Stmt* s) {
    // A missing statement adds no line, unlike a missing expression, which prints as `<nil>`.
    if (s == nullptr) return;
    switch (s->kind()) {
      case ast::NodeKind::ValueDecl: decl(depth, s); return;
      case ast::NodeKind::ExprStmt: line(depth, expr(ast::Cast<ast::ExprStmt>(s)->Expr)); return;
      case ast::NodeKind::ReturnStmt: {
        auto* r = ast::Cast<ast::ReturnStmt>(s);
        line(depth, r->Value ? "return " + expr(r->Value) : "return");
        return;
      }
      case ast::NodeKind::AssignStmt: {
        auto* a = ast::Cast<ast::AssignStmt>(s);
        // For a compound assignment Op holds the plain operator, so Plus gives "+" and then "+=".
        std::string op = a->Op == token::Kind::Assign ? "=" : std::string(opText(a->Op)) + "=";
        line(depth, expr(a->LHS) + " " + op + " " + expr(a->RHS));
        return;
      }
      case ast::NodeKind::DeferStmt: {
        printer inner;
        inner.stmt(0, ast::Cast<ast::DeferStmt>(s)->Body);
        // Only the final newline is cut. If the body is null the buffer is empty and size() - 1
        // wraps to the largest size_t, for which substr still returns an empty string.
        line(depth, "defer " + inner.out.substr(0, inner.out.size() - 1));
        return;
      }
      case ast::NodeKind::Block: line(depth, expr(s)); return;
      case ast::NodeKind::IfStmt: {
        auto* i = ast::Cast<ast::IfStmt>(s);
        // A pattern test shows its subject; the pattern itself is not printed.
        std::string test = i->Subject != nullptr ? "<pattern> = " + expr(i->Subject) : expr(i->Cond);
        std::string text = "if " + test + " " + expr(i->Then);
        if (i->Else != nullptr) {
          // The else branch may be a block or another statement, so it goes through stmt; a nested
          // if then reads `else if ...` on the same line.
          printer inner;
          inner.stmt(0, i->Else);
          text += " else " + inner.out.substr(0, inner.out.size() - 1);
        }
        line(depth, text);
        return;
      }
      case ast::NodeKind::SwitchStmt: {
        auto* sw = ast::Cast<ast::SwitchStmt>(s);
        std::string text = "switch " + expr(sw->Subject) + " {";
        for (const ast::Arm* arm : sw->Arms) {
          printer inner;
          inner.stmt(0, arm->Body);
          // Each arm ends in a comma, the last one included: two arms give `switch x { 1: a, _: b,
          // }`.
          text += " " + pattern(arm->Pattern) + ": " + inner.out.substr(0, inner.out.size() - 1) + ",";
        }
        line(depth, text + " }");
        return;
      }
      default: line(depth, fmt::format("<{}>", ast::KindName(s->kind())));
    }
  }

  std::string pattern(const ast::Pattern* p) {
    if (auto* lit = ast::As<ast::LiteralPattern>(p)) return expr(lit->Value);
    if (ast::Is<ast::WildcardPattern>(p)) return "_";
    return p == nullptr ? "<nil>" : fmt::format("<{}>", ast::KindName(p->kind()));
  }
};

}  // namespace

std::string PrintFile(const ast::File* file) {
  printer p;
  for (const ast::Decl* d : file->Decls) p.decl(0, d);
  return p.out;
}

// The result has no trailing newline. Apart from blocks, statements and declarations have no form
// in expr and come out as their kind name in angle brackets.
std::string PrintNode(const ast::Node* node) {
  printer p;
  return p.expr(node);
}

}  // namespace ryn::testing
