#include "transform/elaborate/fn_desugar.h"

#include <utility>

#include "ast/identity.h"

namespace ryn::transform::elaborate {

namespace {

// An arrow function bound by a declaration takes the declaration's name,
// unless it already has one.
void nameArrow(ast::ValueDecl* d) {
  if (auto* arrow = ast::As<ast::ArrowExpr>(d->Value); arrow && arrow->DeclName.empty()) {
    arrow->DeclName = d->Name;
    arrow->DeclNameSpan = d->NameSpan;
  }
}

// Converts the function declarations met anywhere in a file. The traversal
// reads a node's children after the node is handed over, so what rewrite
// replaces is reached in its new form. It needs no exit from a node, so it
// runs over the stamping order rather than the visitor walk.
class fnDeclRewriter {
 public:
  explicit fnDeclRewriter(ast::Arena& arena) : arena_(arena) {}

  void rewrite(ast::Node* node) {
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
      case ast::NodeKind::ValueDecl:
        nameArrow(ast::Cast<ast::ValueDecl>(node));
        break;
      default:
        break;
    }
  }

 private:
  ast::Arena& arena_;
};

}  // namespace

ast::ValueDecl* desugarFnDecl(ast::Arena& arena, ast::FnDecl* fn) {
  auto* arrow = arena.New<ast::ArrowExpr>();
  int64_t end = fn->Body != nullptr ? fn->Body->Span.End : fn->Span.End;
  arrow->Span = token::Span{fn->Span.Start, end};
  arrow->Receiver = fn->Receiver;
  // The declaration is replaced and never read again: its lists and texts
  // move over instead of being copied.
  arrow->Params = std::move(fn->Params);
  arrow->Return = fn->Return;
  arrow->Body = fn->Body;
  arrow->DeclName = fn->Name;
  arrow->DeclNameSpan = fn->NameSpan;
  arrow->FnSyntax = true;

  auto* decl = arena.New<ast::ValueDecl>();
  decl->Exported = fn->Exported;
  decl->Span = fn->Span;
  decl->Kind = ast::DeclKind::DeclType;
  decl->Name = std::move(fn->Name);
  decl->NameSpan = fn->NameSpan;
  decl->Doc = std::move(fn->Doc);
  decl->NameExpr = fn->NameExpr;
  decl->Value = arrow;
  decl->Decorators = std::move(fn->Decorators);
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
  ast::EachNode(file, [&](ast::Node* node) { rewriter.rewrite(node); });
}

bool numberAndDesugarFnDecls(ast::Arena& arena, ast::File* file, ast::IDGen& ids) {
  if (file == nullptr) return false;
  // The numbering must see the tree as parsed, so the lists that change are
  // only noted during the walk and rewritten after it. A function
  // declaration's children keep their order in its replacement, so the
  // noted lists come in the order in which the rewriting walk would meet
  // them, and the new nodes are made in the same order. Naming an arrow
  // function changes no list and is done at once.
  std::vector<ast::Node*> lists;
  bool plain = true;
  ast::EachNode(file, [&](ast::Node* node) {
    if (node->Identity.ID == 0) node->Identity.ID = ids.Next();
    switch (node->kind()) {
      case ast::NodeKind::IfDecl:
      case ast::NodeKind::ForDecl:
        lists.push_back(node);
        plain = false;
        break;
      case ast::NodeKind::ComputedName:
        plain = false;
        break;
      case ast::NodeKind::FnDecl:
        plain &= ast::Cast<ast::FnDecl>(node)->NameExpr == nullptr;
        break;
      case ast::NodeKind::Field:
        plain &= ast::Cast<ast::Field>(node)->NameExpr == nullptr;
        break;
      case ast::NodeKind::Variant:
        plain &= ast::Cast<ast::Variant>(node)->NameExpr == nullptr;
        break;
      case ast::NodeKind::FieldExpr:
        plain &= ast::Cast<ast::FieldExpr>(node)->NameExpr == nullptr;
        break;
      case ast::NodeKind::StructLit:
        for (const ast::StructLitField& field : ast::Cast<ast::StructLit>(node)->Fields) {
          plain &= field.NameExpr == nullptr;
        }
        break;
      case ast::NodeKind::Block:
        for (ast::Stmt* stmt : ast::Cast<ast::Block>(node)->Stmts) {
          if (ast::Is<ast::FnDecl>(stmt)) {
            lists.push_back(node);
            break;
          }
        }
        break;
      case ast::NodeKind::ValueDecl:
        plain &= ast::Cast<ast::ValueDecl>(node)->NameExpr == nullptr;
        nameArrow(ast::Cast<ast::ValueDecl>(node));
        break;
      default:
        break;
    }
  });
  rewriteDecls(arena, file->Decls);
  fnDeclRewriter rewriter(arena);
  for (ast::Node* node : lists) rewriter.rewrite(node);
  return plain;
}

}  // namespace ryn::transform::elaborate
