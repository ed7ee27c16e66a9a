// Template literals become a value block that evaluates every hole once, in
// order, and yields a `Template` whose `render` writes the chunks and holes
// to a `Writer`. For a literal at offset 0 with the chunks "n=" and "!"
// around the hole n:
//
//   {
//     con __tpl0h0 = n
//     Template{ render: (w: Writer) error!i32 => {
//       mut __tplT = 0
//       __tplT = __tplT + <propagate> w.write("n=")
//       __tplT = __tplT + <propagate> __tpl0h0.intoString(w)
//       __tplT = __tplT + <propagate> w.write("!")
//       return Ok(__tplT)
//     } }
//   }
//
// where <propagate> ends render with the write's error.

#include <algorithm>

#include "fmt/format.h"
#include "transform/context.h"
#include "transform/elaborate/elaborator.h"

namespace ryn::transform::elaborate {

namespace {

// Every node built for a template lies at one span: the literal's, or one
// hole's.
class builder {
 public:
  builder(ast::Arena& arena, token::Span span) : arena_(arena), span_(span) {}

  template <class K>
  K* node() {
    K* n = arena_.New<K>();
    n->Span = span_;
    return n;
  }

  ast::Ident* ident(std::string name) {
    auto* id = node<ast::Ident>();
    id->Name = std::move(name);
    return id;
  }

  // `__tplT = __tplT + try <subject>.<member>(<arg>)`
  ast::AssignStmt* accumulate(ast::Expr* subject, std::string member, ast::Expr* arg) {
    auto* callee = node<ast::FieldExpr>();
    callee->Subject = subject;
    callee->Name = std::move(member);
    callee->NameSpan = span_;
    auto* call = node<ast::CallExpr>();
    call->Callee = callee;
    call->Args = {arg};
    auto* propagate = node<ast::CatchExpr>();
    propagate->Subject = call;
    propagate->Form = ast::CatchForm::CPropagate;
    auto* sum = node<ast::BinaryExpr>();
    sum->Op = token::Kind::Plus;
    sum->LHS = ident("__tplT");
    sum->RHS = propagate;
    auto* assign = node<ast::AssignStmt>();
    assign->Op = token::Kind::Assign;
    assign->LHS = ident("__tplT");
    assign->RHS = sum;
    return assign;
  }

 private:
  ast::Arena& arena_;
  token::Span span_;
};

}  // namespace

ast::Expr* elaborator::desugarTemplate(ast::TemplateLit* tpl) {
  ast::Arena& arena = ctx.Syntax;
  const token::Span span = tpl->Span;
  builder at(arena, span);

  // The hole bindings, named after the literal's offset so that two
  // templates of one file never share one.
  std::vector<ast::Stmt*> stmts;
  std::vector<std::string> holeNames;
  for (size_t i = 0; i < tpl->Holes.size(); ++i) {
    ast::Expr* hole = tpl->Holes[i];
    token::Span holeSpan = hole != nullptr ? hole->Span : span;
    auto* binding = arena.New<ast::ValueDecl>();
    binding->Span = holeSpan;
    binding->NameSpan = holeSpan;
    binding->Kind = ast::DeclKind::DeclCon;
    binding->Name = fmt::format("__tpl{}h{}", span.Start, i);
    binding->Value = hole;
    holeNames.push_back(binding->Name);
    stmts.push_back(binding);
  }

  // The body of render.
  std::vector<ast::Stmt*> body;
  auto* total = at.node<ast::ValueDecl>();
  total->Kind = ast::DeclKind::DeclMut;
  total->Name = "__tplT";
  total->NameSpan = span;
  auto* zero = at.node<ast::IntLit>();
  zero->Value = "0";
  total->Value = zero;
  body.push_back(total);
  size_t steps = std::max(tpl->Chunks.size(), tpl->Holes.size());
  for (size_t j = 0; j < steps; ++j) {
    if (j < tpl->Chunks.size() && !tpl->Chunks[j].empty()) {
      auto* chunk = at.node<ast::StringLit>();
      chunk->Value = tpl->Chunks[j];
      body.push_back(at.accumulate(at.ident("w"), "write", chunk));
    }
    if (j < tpl->Holes.size()) {
      token::Span holeSpan = tpl->Holes[j] != nullptr ? tpl->Holes[j]->Span : span;
      builder atHole(arena, holeSpan);
      body.push_back(atHole.accumulate(atHole.ident(holeNames[j]), "intoString", atHole.ident("w")));
    }
  }
  auto* ok = at.node<ast::CallExpr>();
  ok->Callee = at.ident("Ok");
  ok->Args = {at.ident("__tplT")};
  auto* ret = at.node<ast::ReturnStmt>();
  ret->Value = ok;
  body.push_back(ret);

  // render: (w: Writer) error!i32 => { ... }. The references are made in
  // this order, which fixes the order of their identities.
  auto* writer = at.node<ast::Param>();
  writer->Name = "w";
  writer->Type = wellKnownRef(span, "Writer");
  auto* result = at.node<ast::ErrorUnionType>();
  result->ErrorSet = builtinRef(span, "error");
  result->Success = builtinRef(span, "i32");
  auto* renderBody = at.node<ast::Block>();
  renderBody->Stmts = std::move(body);
  auto* render = at.node<ast::ArrowExpr>();
  render->Params = {writer};
  render->Return = result;
  render->Body = renderBody;

  auto* value = at.node<ast::StructLit>();
  value->Type = wellKnownRef(span, "Template");
  ast::StructLitField field;
  field.Span = span;
  field.Name = "render";
  field.NameSpan = span;
  field.Value = render;
  value->Fields.push_back(std::move(field));
  auto* yield = at.node<ast::ExprStmt>();
  yield->Expr = value;
  stmts.push_back(yield);

  auto* block = at.node<ast::Block>();
  block->ValueBlock = true;
  block->Stmts = std::move(stmts);
  return elabExpr(block);
}

}  // namespace ryn::transform::elaborate
