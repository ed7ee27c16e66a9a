// The "resolve" pass: binds every name of every file to a Symbol, records the
// scopes in which later passes look names up again, describes closures and
// their captures, places the flow-narrowed copies of symbols, gathers the
// methods that imports make visible and checks decorators. It reports user
// errors as diagnostics and never changes the syntax tree.
#pragma once

#include <memory>
#include <string>

#include "ast/ast.h"
#include "pipeline/pipeline.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::resolve {

// The pass body: the C namespace and its declarations, then every file of
// the context in order.
void Run(Context& ctx);

// The "resolve" pass of the pipeline; it never fails.
std::shared_ptr<const pipeline::Pass<Context>> Pass();

// A readable account of what the pass bound in one file, for tests: one line
// per resolved identifier (and `c.X` member) in walk order,
//   "<line>:<col> <name> -> <kind> <declaring place>[ <narrowing>]",
// then one line per closure with its owner and captures, then the
// declarations whose address is taken. Places in other files carry the
// file's logical path.
std::string DumpResolution(Context& ctx, ast::File* file);

}  // namespace ryn::transform::resolve
