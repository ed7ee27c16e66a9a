#include "transform/markers/markers.h"

#include "manifest/manifest.h"
#include "transform/builtins/builtins.h"
#include "transform/context.h"
#include "visitor/visitor.h"

namespace ryn::transform::markers {

namespace {

class collector final : public visitor::Visitor {
 public:
  collector(Context& ctx, ast::File* file) : ctx_(ctx), file_(file) {
    // A project file takes the project manifest's opt-ins and has no
    // package name.
    if (auto pkg = ctx.FilePackage.find(file); pkg != ctx.FilePackage.end()) {
      pkgName_ = pkg->second.Name;
      builtIns_ = pkg->second.HasBuiltIns;
      inline_ = pkg->second.HasInlineMarkers;
    } else {
      const manifest::Manifest* m = ctx.Manifest.get();
      builtIns_ = manifest::HasBuiltIns(m);
      inline_ = manifest::HasInlineMarkers(m);
    }
  }

  bool Pre(ast::Node* node) override {
    auto* decl = ast::As<ast::ValueDecl>(node);
    if (decl == nullptr || decl->Decorators.empty() || decl->Name.empty()) return true;
    if (ast::CallExpr* mark = builtins::findDecorator(decl, "markBuiltIn")) recordBuiltIn(decl, mark);
    if (ast::CallExpr* mark = builtins::findDecorator(decl, "markInline")) recordInline(decl, mark);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  void recordBuiltIn(ast::ValueDecl* decl, ast::CallExpr* mark) {
    if (!builtIns_) {
      report(mark, MarkBuiltInWithoutManifestOptIn{DiagBase(mark->Span), pkgName_});
      return;
    }
    ctx_.BuiltInNames.insert(decl->Name);
    auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
    if (arrow != nullptr && arrow->Receiver != nullptr && arrow->Receiver->Type != nullptr &&
        ctx_.BuiltinScope != nullptr) {
      ctx_.BuiltinScope->DefineMethod(decl->Name, decl);
    }
  }

  void recordInline(ast::ValueDecl* decl, ast::CallExpr* mark) {
    if (!inline_) {
      report(mark, MarkInlineWithoutManifestOptIn{DiagBase(mark->Span), pkgName_});
      return;
    }
    ctx_.InlineNames.insert(decl->Name);
  }

  // In the decorator's file; a decorator without identity lies in the file
  // being walked.
  template <typename K>
  void report(ast::CallExpr* mark, K diag) {
    ctx_.WithFile(file_, [&] { ctx_.DiagAt(mark, std::move(diag)); });
  }

  Context& ctx_;
  ast::File* file_;
  std::string pkgName_;
  bool builtIns_ = false;
  bool inline_ = false;
};

}  // namespace

namespace {

// Decorators are written after `:<` and come only from parsing the file's
// own text (clones of its nodes included), so a file whose text has no `:<`
// has none to look for. A file without a recorded text is walked.
bool mayHaveDecorators(const Context& ctx, ast::File* file) {
  auto src = ctx.Sources.find(file);
  return src == ctx.Sources.end() || src->second.find(":<") != std::string::npos;
}

}  // namespace

void walk(Context& ctx, ast::File* file) {
  if (!mayHaveDecorators(ctx, file)) return;
  collector c(ctx, file);
  visitor::Walk(c, file);
}

void Run(Context& ctx) {
  std::vector<ast::File*> files = ctx.Files;
  for (ast::File* file : files) walk(ctx, file);
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("markers", [](Context& ctx) {
    Run(ctx);
    return support::Error();
  });
}

}  // namespace ryn::transform::markers
