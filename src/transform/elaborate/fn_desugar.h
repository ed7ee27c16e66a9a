// fn-desugar: every function declaration becomes a value declaration of kind
// DeclType whose value is an arrow function, so that later passes know one
// shape of function. The same walk names every arrow function that a value
// declaration binds.
#pragma once

#include <vector>

#include "ast/ast.h"
#include "ast/identity.h"

namespace ryn::transform::elaborate {

// The value declaration that replaces one function declaration. The arrow
// function and the declaration are new (identity 0); result, body and
// receiver are shared with the function declaration, and its parameter and
// decorator lists, name and documentation move over, leaving it spent.
ast::ValueDecl* desugarFnDecl(ast::Arena& arena, ast::FnDecl* fn);

// Replaces, in place, every function declaration of the list by its value
// declaration; other elements keep their positions.
void rewriteDecls(ast::Arena& arena, std::vector<ast::Decl*>& decls);

// Rewrites one file in place: its top-level list, then, at any depth, the
// bodies of compile-time `if` and `for` declarations and every block.
void desugarFnDecls(ast::Arena& arena, ast::File* file);

// Numbers the nodes of a freshly parsed file as ast::AssignIDs does, then
// rewrites it as desugarFnDecls does: one walk instead of two, with the same
// identities and the same tree. True when every name of the file is
// written out: the walk met no computed name (of a declaration, a field, a
// variant, a member access or a struct-literal field, or in a type or an
// expression) and no compile-time `if` or `for` declaration.
bool numberAndDesugarFnDecls(ast::Arena& arena, ast::File* file, ast::IDGen& ids);

}  // namespace ryn::transform::elaborate
