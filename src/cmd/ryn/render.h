// Diagnostics for people (text with a source excerpt, a gutter, carets and
// optional colours) and for tools (a JSON list).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "driver/diags.h"
#include "driver/resolved.h"
#include "token/line_map.h"

namespace ryn::cmd {

// Whether text written to `out` is coloured: NO_COLOR (non-empty) turns it
// off, RYN_FORCE_COLOR (non-empty, not "0") or CLICOLOR_FORCE=1 on,
// TERM=dumb off; otherwise only a terminal gets colour.
bool colorEnabled(std::FILE* out);

// Prints one diagnostic with the path, source and line map to show it with
// (`lines` may be null: then no excerpt is printed).
void renderResolved(std::FILE* out, std::string_view path, std::string_view src,
                    const token::LineMap* lines, bool color, const driver::ResolvedDiag& diag);

// At most this many diagnostics are printed as text; a last note says how
// many more there are. (The JSON form lists all that were kept: a
// compilation keeps at most lexer::kMaxDiagnostics.)
inline constexpr int kMaxRenderedDiagnostics = 100;

// Prints resolved diagnostics, up to kMaxRenderedDiagnostics; those without
// a source of their own are shown against the fallback path and source.
// `dropped` more were counted but not kept. Returns how many there are,
// printed or not.
int renderResolvedList(std::FILE* out, const std::vector<driver::ResolvedDiag>& diags,
                       std::string_view fallbackPath, std::string_view fallbackSrc,
                       size_t dropped = 0);

// Resolves and prints diagnostics (the syntax errors already at their
// front), and counts the `dropped` ones the parser did not keep; returns how
// many there are, printed or not.
int renderDiagnostics(std::FILE* out, const transform::Context& ctx, std::string_view fallbackPath,
                      std::string_view fallbackSrc, const driver::DiagList& diags,
                      size_t dropped = 0);

// The JSON array of `check --json`, without a trailing newline.
std::string diagnosticsJSON(const transform::Context& ctx,
                            const std::vector<parser::Diagnostic>& parseDiags,
                            const driver::DiagList& diags);

// The summary line of `check`: "ok: <path>" or "error: aborting due to ...".
void writeDiagSummary(std::FILE* out, int count, std::string_view path);

}  // namespace ryn::cmd
