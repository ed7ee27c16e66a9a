// The "@errmsg" and "@errstack" methods of main's error types, which the
// error exports call to report an error main returns.
#include "generator/module/module.h"
#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "transform/context.h"

namespace ryn::generator::wasm {

namespace {

// The declaration a struct or enum type was made from.
const ast::ValueDecl* declOf(const intern::Pool& pool, Index type) {
  const intern::OriginKey* origin = nullptr;
  if (auto* s = pool.GetIf<intern::StructType>(type)) origin = &s->Origin;
  if (auto* e = pool.GetIf<intern::EnumType>(type)) origin = &e->Origin;
  if (origin == nullptr) return nullptr;
  if (origin->Mode == intern::OriginMode::Nominal) return origin->DeclSite;
  if (origin->Mode == intern::OriginMode::Instance) return origin->Callee;
  return nullptr;
}

// The name a receiver's type is written with, through one pointer: `T`,
// `*T` or `T(args)`.
std::string_view receiverTypeName(const ast::Node* type) {
  if (auto* p = ast::As<ast::PointerType>(type)) type = p->Element;
  if (auto* id = ast::As<ast::Ident>(type)) return id->Name;
  if (auto* call = ast::As<ast::CallExpr>(type)) {
    if (auto* id = ast::As<ast::Ident>(call->Callee)) return id->Name;
  }
  return {};
}

// The emitted name of the method `name` declared on the type, or "".
std::string methodOf(transform::Context& ctx, const module::RuntimeModule& rm, Index type,
                     std::string_view name) {
  const ast::ValueDecl* owner = declOf(ctx.Pool, type);
  if (owner == nullptr) return "";
  for (ast::File* file : ctx.Files) {
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      auto* arrow = decl != nullptr && decl->Name == name ? ast::As<ast::ArrowExpr>(decl->Value) : nullptr;
      if (arrow == nullptr || arrow->Receiver == nullptr) continue;
      if (receiverTypeName(arrow->Receiver->Type) != owner->Name) continue;
      return rm.NameOf(decl, type, ctx.Pool.SeqIntern({}), &ctx.Pool);
    }
  }
  return "";
}

}  // namespace

void findErrorMethods(transform::Context& ctx, const module::RuntimeModule& rm, Program& p, Index type) {
  ErrorReport report;
  report.ErrMsg = methodOf(ctx, rm, type, "@errmsg");
  report.ErrStack = methodOf(ctx, rm, type, "@errstack");
  if (!report.ErrMsg.empty() || !report.ErrStack.empty()) p.ErrorReports[type] = std::move(report);
}

}  // namespace ryn::generator::wasm
