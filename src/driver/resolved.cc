/*
 * Reduces resolved diagnostics to flat records and writes those as JSON by hand. DiagnosticRecords
 * turns severity numbers into words, and MarshalDiagnostics then escapes each string and joins the
 * records in their given order.
 */
#include "driver/resolved.h"

#include <fmt/format.h>

#include "support/json.h"

namespace ryn::driver {

std::string_view SeverityWord(int severity) {
  // Zero and any unlisted number, such as 7, fall to "error".
  switch (severity) {
    case 1: return "warning";
    case 2: return "info";
    case 3: return "hint";
    default: return "error";
  }
}

driver::Range RangeOf(const token::LineMap& lines, token::Span span) {
  token::LineRange r = lines.Range(span);
  return {{r.StartLine, r.StartColumn}, {r.EndLine, r.EndColumn}};
}

std::vector<Diagnostic> DiagnosticRecords(const std::vector<ResolvedDiag>& diags) {
  std::vector<Diagnostic> out;
  out.reserve(diags.size());
  for (const ResolvedDiag& d : diags) {
    out.push_back({d.Path, d.Op, std::string(SeverityWord(d.Severity)), d.Message, d.Range});
  }
  return out;
}

std::string MarshalDiagnostics(const std::vector<Diagnostic>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    const Diagnostic& d = records[i];
    // The comma goes before every record but the first, so an empty list gives "[]".
    if (i > 0) out += ',';
    out += "{\"path\":";
    support::AppendJSONString(out, d.Path);
    out += ",\"op\":";
    support::AppendJSONString(out, d.Op);
    out += ",\"severity\":";
    support::AppendJSONString(out, d.Severity);
    out += ",\"message\":";
    support::AppendJSONString(out, d.Message);
    // Doubled braces print as single ones; the last three close `end`, `range` and the record.
    out += fmt::format(
        ",\"range\":{{\"start\":{{\"line\":{},\"col\":{}}},\"end\":{{\"line\":{},\"col\":{}}}}}}}",
        d.Range.Start.Line, d.Range.Start.Col, d.Range.End.Line, d.Range.End.Col);
  }
  out += ']';
  return out;
}

}  // namespace ryn::driver
