// The "builtins" pass: library packages tie some of their declarations to
// the compiler with decorators. This pass creates the builtin scope, finds
// the declarations marked `markWellKnown` (the language's well-known types),
// and hoists the declarations a package marks `markBuiltIn` into the builtin
// scope together with their methods.
#pragma once

#include <memory>

#include "ast/ast.h"
#include "pipeline/pipeline.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::builtins {

// The "builtins" pass of the pipeline; it never fails.
std::shared_ptr<const pipeline::Pass<Context>> Pass();

// The body of the pass.
void Run(Context& ctx);

// Links every `markWellKnown(Name)` declaration of every file; the last one
// in file and declaration order wins.
void captureWellKnown(Context& ctx);

// Hoists one file's `markBuiltIn` declarations, when its package opts in.
class hoister {
 public:
  hoister(Context& ctx, ast::File* file) : ctx_(ctx), file_(file) {}
  void run();
  void hoistDecl(ast::ValueDecl* decl);

 private:
  Context& ctx_;
  ast::File* file_;
};

// The first decorator of the declaration named `name`, or null.
ast::CallExpr* findDecorator(const ast::ValueDecl* decl, std::string_view name);

// The name of the type a method's receiver is declared on, looking through
// one pointer: `T` for `T`, `*T` or `T(U)`; empty for any other type.
std::string_view receiverTypeName(const ast::ArrowExpr* method);

}  // namespace ryn::transform::builtins
