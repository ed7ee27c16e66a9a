/*
 * Fills the builtin scope and the well-known slots of the Context from decorators on library
 * declarations. Run makes the scope if it is absent, links the well-known types, then gives each
 * loaded file a hoister. The hoister turns marked declarations into symbols and searches the files
 * of the same package for their methods, matching them by receiver type name.
 */
#include "transform/builtins/builtins.h"

#include "transform/context.h"

namespace ryn::transform::builtins {

// Only a callee that is a plain identifier can match. The whole call is returned so that the
// caller can read its arguments.
ast::CallExpr* findDecorator(const ast::ValueDecl* decl, std::string_view name) {
  for (ast::CallExpr* decorator : decl->Decorators) {
    auto* callee = ast::As<ast::Ident>(decorator->Callee);
    if (callee != nullptr && callee->Name == name) return decorator;
  }
  return nullptr;
}

// One pointer is stripped before the name is looked for, so a pointer to `T(U)` gives `T` while a
// pointer to a pointer gives an empty name.
std::string_view receiverTypeName(const ast::ArrowExpr* method) {
  if (method->Receiver == nullptr || method->Receiver->Type == nullptr) return {};
  const ast::Type* type = method->Receiver->Type;
  if (const auto* ptr = ast::As<ast::PointerType>(type)) type = ptr->Element;
  if (const auto* ident = ast::As<ast::Ident>(type)) return ident->Name;
  if (const auto* applied = ast::As<ast::CallExpr>(type)) {
    if (const auto* callee = ast::As<ast::Ident>(applied->Callee)) return callee->Name;
  }
  return {};
}

void Run(Context& ctx) {
  if (ctx.BuiltinScope == nullptr) ctx.BuiltinScope = NewBuiltinScope(ctx.Objects, ctx.Pool);
  captureWellKnown(ctx);
  std::vector<ast::File*> files = ctx.Files;
  for (ast::File* file : files) hoister(ctx, file).run();
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("builtins", [](Context& ctx) {
    Run(ctx);
    return support::Error();
  });
}

void captureWellKnown(Context& ctx) {
  for (ast::File* file : ctx.Files) {
    for (ast::Decl* decl : file->Decls) {
      auto* vd = ast::As<ast::ValueDecl>(decl);
      if (vd == nullptr || vd->Name.empty()) continue;
      ast::CallExpr* mark = findDecorator(vd, "markWellKnown");
      // The mark counts only with exactly one argument, a plain identifier: `markWellKnown(Range)`
      // stores this declaration in ctx.WellKnown.Range.
      if (mark == nullptr || mark->Args.size() != 1) continue;
      auto* ref = ast::As<ast::Ident>(mark->Args[0]);
      if (ref == nullptr) continue;
      // Unknown names are reported by the resolve pass.
      if (ast::ValueDecl** slot = ctx.WellKnown.Ref(ref->Name)) *slot = vd;
    }
  }
}

void hoister::run() {
  auto pkg = ctx_.FilePackage.find(file_);
  // The project's own files have no package entry, so their marks hoist nothing.
  if (pkg == ctx_.FilePackage.end() || !pkg->second.HasBuiltIns) return;
  for (ast::Decl* decl : file_->Decls) {
    auto* vd = ast::As<ast::ValueDecl>(decl);
    if (vd == nullptr || vd->Name.empty() || findDecorator(vd, "markBuiltIn") == nullptr) continue;
    // A marked method is not hoisted by itself; the markers pass lists it.
    auto* arrow = ast::As<ast::ArrowExpr>(vd->Value);
    if (arrow == nullptr || arrow->Receiver == nullptr) hoistDecl(vd);
  }
}

// Adds the declaration to the builtin scope (unless the name is taken, by a
// primitive type or an earlier declaration) and gathers the exported methods
// declared on it anywhere in the same package.
void hoister::hoistDecl(ast::ValueDecl* decl) {
  Scope* scope = ctx_.BuiltinScope;
  // A taken name only skips the new symbol; the methods below are gathered either way.
  if (scope->LookupLocal(decl->Name) == nullptr) {
    scope->Define(decl->Name, ctx_.NewSymbol(Symbol{.Name = decl->Name, .Kind = SymbolKind::SymDecl, .Decl = decl}));
  }
  // at() relies on run() having found this file's package entry first.
  const FilePackageRef& home = ctx_.FilePackage.at(file_);
  for (ast::File* file : ctx_.Files) {
    auto pkg = ctx_.FilePackage.find(file);
    // Name and version must both agree, which keeps the methods of two versions of one package
    // apart.
    if (pkg == ctx_.FilePackage.end() || pkg->second.Name != home.Name ||
        pkg->second.Version != home.Version) {
      continue;
    }
    for (ast::Decl* d : file->Decls) {
      auto* method = ast::As<ast::ValueDecl>(d);
      if (method == nullptr || !method->Exported || method->Kind != ast::DeclKind::DeclType) continue;
      auto* arrow = ast::As<ast::ArrowExpr>(method->Value);
      if (arrow == nullptr || arrow->Receiver == nullptr || arrow->Receiver->Type == nullptr) continue;
      if (receiverTypeName(arrow) == decl->Name) scope->DefineMethod(method->Name, method);
    }
  }
}

}  // namespace ryn::transform::builtins
