#include "transform/elaborate/fn_desugar.h"

#include "visitor/visitor.h"

namespace ryn::transform::elaborate {

namespace {

// Converts the function declarations met anywhere in a file. The walker reads
// a node's children after Pre returns, so what Pre replaces is walked in its
// new form.
class fnDeclRewriter final : public visitor::Visitor {
 public:
  explicit fnDeclRewriter(ast::Arena& arena) : arena_(arena) {}

  bool Pre(ast::Node* node) override {
    switch (node->kind()) {
      case ast::NodeKind::IfDecl: {
        auto* d = ast::Cast<ast::IfDecl>(node);
        rewriteDecls(arena_, d->Then);
        rewriteDecls(arena_, d->Else);
        break;
      }
      case ast::NodeKind::ForDecl:
        rewriteDecls(arena_, ast::Cast<ast::ForDecl>(node)->Body);
        break;
      case ast::NodeKind::Block:
        for (ast::Stmt*& stmt : ast::Cast<ast::Block>(node)->Stmts) {
          if (auto* fn = ast::As<ast::FnDecl>(stmt)) stmt = desugarFnDecl(arena_, fn);
        }
        break;
      case ast::NodeKind::ValueDecl: {
        auto* d = ast::Cast<ast::ValueDecl>(node);
        if (auto* arrow = ast::As<ast::ArrowExpr>(d->Value); arrow && arrow->DeclName.empty()) {
          arrow->DeclName = d->Name;
          arrow->DeclNameSpan = d->NameSpan;
        }
        break;
      }
      default:
        break;
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  ast::Arena& arena_;
};

}  // namespace

ast::ValueDecl* desugarFnDecl(ast::Arena& arena, ast::FnDecl* fn) {
  auto* arrow = arena.New<ast::ArrowExpr>();
  int64_t end = fn->Body != nullptr ? fn->Body->Span.End : fn->Span.End;
  arrow->Span = token::Span{fn->Span.Start, end};
  arrow->Receiver = fn->Receiver;
  arrow->Params = fn->Params;
  arrow->Return = fn->Return;
  arrow->Body = fn->Body;
  arrow->DeclName = fn->Name;
  arrow->DeclNameSpan = fn->NameSpan;
  arrow->FnSyntax = true;

  auto* decl = arena.New<ast::ValueDecl>();
  decl->Exported = fn->Exported;
  decl->Span = fn->Span;
  decl->Kind = ast::DeclKind::DeclType;
  decl->Name = fn->Name;
  decl->NameSpan = fn->NameSpan;
  decl->Doc = fn->Doc;
  decl->NameExpr = fn->NameExpr;
  decl->Value = arrow;
  decl->Decorators = fn->Decorators;
  return decl;
}

void rewriteDecls(ast::Arena& arena, std::vector<ast::Decl*>& decls) {
  for (ast::Decl*& decl : decls) {
    if (auto* fn = ast::As<ast::FnDecl>(decl)) decl = desugarFnDecl(arena, fn);
  }
}

void desugarFnDecls(ast::Arena& arena, ast::File* file) {
  if (file == nullptr) return;
  rewriteDecls(arena, file->Decls);
  fnDeclRewriter rewriter(arena);
  visitor::Walk(rewriter, file);
}

}  // namespace ryn::transform::elaborate
