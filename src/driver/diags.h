// Diagnostics placed in their files: each gets its file's path, its line and
// column range and its source; repeats at one start are dropped and the rest
// sorted by path, line and column.
#pragma once

#include <memory>
#include <vector>

#include "driver/resolved.h"
#include "parser/parser.h"
#include "transform/context.h"
#include "transform/diag.h"

namespace ryn::driver {

using DiagList = std::vector<std::shared_ptr<transform::Diagnostic>>;

// The syntax errors (as ParseError diagnostics of the entry file) followed by
// `diags`.
DiagList WithParseErrors(const transform::Context& ctx,
                         const std::vector<parser::Diagnostic>& parseDiags, const DiagList& diags);

std::vector<ResolvedDiag> ResolveDiags(const transform::Context& ctx,
                                       const std::vector<parser::Diagnostic>& parseDiags,
                                       const DiagList& diags);
std::vector<Diagnostic> ResolveDiagsJSON(const transform::Context& ctx,
                                         const std::vector<parser::Diagnostic>& parseDiags,
                                         const DiagList& diags);

}  // namespace ryn::driver
