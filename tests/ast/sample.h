// Hand-built trees shared by the syntax-tree tests.
#pragma once

#include <string>

#include "ast/ast.h"

namespace ryn::ast::testing {

// Makes nodes with distinct spans, so copies of spans can be told apart.
class Builder {
 public:
  // Only a reference is kept, so the arena must outlive the builder.
  explicit Builder(Arena& arena) : arena_(arena) {}

  template <class K>
  K* New() {
    // The first node gets {1, 2}, the second {3, 4} and so on. No two of these spans overlap, so
    // one copied from the wrong node shows up.
    K* node = arena_.New<K>();
    node->Span = {next_, next_ + 1};
    next_ += 2;
    return node;
  }

  Ident* Name(std::string name) {
    Ident* ident = New<Ident>();
    ident->Name = std::move(name);
    return ident;
  }

  IntLit* Int(std::string text) {
    IntLit* lit = New<IntLit>();
    lit->Value = std::move(text);
    return lit;
  }

  // Arguments are built before the call, so a callee made inline has a lower span than the call
  // around it.
  CallExpr* Call(Expr* callee, std::vector<Expr*> args = {}) {
    CallExpr* call = New<CallExpr>();
    call->Callee = callee;
    call->Args = std::move(args);
    return call;
  }

  // A file that reaches every field category: decorators, an embedded
  // for-in binding, plain records, texts, token kinds, enumerations, a
  // 32-bit integer and spans.
  File* Sample() {
    File* file = New<File>();

    ImportDecl* import = New<ImportDecl>();
    import->Bindings = {{.Span = {100, 105}, .Name = "print"},
                        {.Span = {107, 113}, .Name = "x", .Local = "y"}};
    import->Path = "std/io";
    import->PathSpan = {120, 128};

    FnDecl* fn = New<FnDecl>();
    fn->Exported = true;
    fn->Name = "main";
    fn->NameSpan = {200, 204};
    fn->Doc = "entry";
    fn->Decorators = {Call(Name("inline"))};
    Param* param = New<Param>();
    param->Name = "n";
    param->Type = Name("i32");
    fn->Params = {param};
    fn->Return = Name("i32");

    ValueDecl* constant = New<ValueDecl>();
    constant->Kind = DeclKind::DeclCon;
    constant->Name = "c";
    CharLit* ch = New<CharLit>();
    // This value does not fit in 16 bits, so a copy or dump that narrowed it would be noticed.
    ch->Value = 0x1F600;
    constant->Value = ch;

    ForInStmt* loop = New<ForInStmt>();
    // The binding is part of the loop and never passes through New, so its span has to be set by
    // hand.
    loop->Binding.Span = {300, 301};
    loop->Binding.Mut = true;
    loop->Binding.Name = "v";
    RangeExpr* range = New<RangeExpr>();
    range->LHS = Int("0");
    range->RHS = Name("n");
    loop->Iter = range;
    Block* loopBody = New<Block>();
    AssignStmt* assign = New<AssignStmt>();
    assign->LHS = Name("s");
    UnaryExpr* negate = New<UnaryExpr>();
    negate->Op = token::Kind::Minus;
    negate->Operand = Name("v");
    assign->RHS = negate;
    assign->Op = token::Kind::Plus;
    loopBody->Stmts = {assign};
    loop->Body = loopBody;

    StructLit* lit = New<StructLit>();
    lit->Type = Name("P");
    TemplateLit* text = New<TemplateLit>();
    // The chunks surround the holes: a, then the value of v, then b, which makes one chunk more
    // than there are holes.
    text->Chunks = {"a", "b"};
    text->Holes = {Name("v")};
    lit->Fields = {{.Span = {400, 410}, .Name = "x", .NameSpan = {400, 401}, .Value = text}};
    ExprStmt* exprStmt = New<ExprStmt>();
    exprStmt->Expr = lit;

    ReturnStmt* ret = New<ReturnStmt>();
    CatchExpr* handle = New<CatchExpr>();
    handle->Subject = Call(Name("f"));
    handle->Form = CatchForm::CDefault;
    handle->Default = Int("0");
    ret->Value = handle;

    Block* body = New<Block>();
    // Tests reach into this list by index: the loop must stay at 1 and the struct literal's
    // statement at 2.
    body->Stmts = {constant, loop, exprStmt, ret};
    fn->Body = body;

    // The function's index, 1, is relied on by tests as well.
    file->Decls = {import, fn};
    return file;
  }

 private:
  Arena& arena_;
  // Start of the next span. On a fresh builder Sample makes thirty nodes and leaves this at 61,
  // below the spans it sets by hand, which begin at 100.
  int64_t next_ = 1;
};

}  // namespace ryn::ast::testing
