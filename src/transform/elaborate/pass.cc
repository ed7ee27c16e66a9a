/*
 * Drives the syntax rewrites as two passes whose bodies report no error. Run goes in stages:
 * file-scope declarations are pruned in every file under one shared budget, the includes are
 * rebuilt, and only then does each file get its own elaborator, built from that file's functions.
 */
#include "transform/elaborate/pass.h"

#include "transform/context.h"
#include "transform/elaborate/elaborator.h"
#include "transform/elaborate/file_scope.h"
#include "transform/elaborate/fn_desugar.h"

namespace ryn::transform::elaborate {

void RunFnDesugar(Context& ctx) {
  // The loop walks a copy, so a change to ctx.Files meanwhile cannot invalidate it.
  std::vector<ast::File*> files = ctx.Files;
  for (ast::File* file : files) {
    if (ctx.FnDesugared.contains(file)) continue;
    ctx.WithFile(file, [&] { desugarFnDecls(ctx.Syntax, file); });
  }
}

std::shared_ptr<const pipeline::Pass<Context>> FnDesugarPass() {
  return pipeline::NewPass<Context>("fn-desugar", [](Context& ctx) {
    RunFnDesugar(ctx);
    return support::Error();
  });
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("elaborate", [](Context& ctx) {
    Run(ctx);
    return support::Error();
  });
}

void Run(Context& ctx) {
  std::vector<ast::File*> files = ctx.Files;
  UnrollBudget budget;
  for (ast::File* file : files) {
    ctx.WithFile(file, [&] { pruneIfDecls(ctx, file, budget); });
  }
  rebuildFileIncludes(ctx);
  for (ast::File* file : files) {
    elaborator e(ctx, file, collectFns(file));
    ctx.WithFile(file, [&] {
      for (ast::Decl* decl : file->Decls) {
        e.synthesizeReceiverParams(decl);
        e.synthesizeImplicitParams(decl);
      }
      // Separate loops: every declaration has its synthesized parameters before the first type
      // argument is inserted.
      for (ast::Decl* decl : file->Decls) e.insertImplicitTypeArgs(decl);
      for (ast::Decl* decl : file->Decls) e.walkDecl(decl);
    });
  }
}

}  // namespace ryn::transform::elaborate
