// Diagnostics placed in their files: path, 1-based line and byte column, and
// the source they point into. Made by ResolveDiags, read by the renderers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "token/line_map.h"
#include "token/token.h"

namespace ryn::driver {

struct Position {
  int64_t Line = 0;
  int64_t Col = 0;
};

struct Range {
  Position Start;
  Position End;
};

// A file's whole source, shared by every diagnostic placed in that file:
// thousands of diagnostics in one file hold one copy of its text, not one
// each.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT: a text converts implicitly
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT
  bool empty() const { return view().empty(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> text_;
};

struct ResolvedRelated {
  std::string Path;
  std::string Message;
  token::Span Span;
  driver::Range Range;
  SharedText Src;
  std::shared_ptr<const token::LineMap> LineMap;  // absent when unknown
};

struct ResolvedDiag {
  std::string Path;
  std::string Op;
  int Severity = 0;  // 0 error, 1 warning, 2 info, 3 hint
  std::string Message;
  token::Span Span;
  driver::Range Range;
  std::vector<ResolvedRelated> Related;
  SharedText Src;
  std::shared_ptr<const token::LineMap> LineMap;  // absent when unknown
};

// The JSON record of one diagnostic (related locations, spans and sources
// are left out).
struct Diagnostic {
  std::string Path;
  std::string Op;
  std::string Severity;  // "error", "warning", "info" or "hint"
  std::string Message;
  driver::Range Range;
};

// One record per resolved diagnostic, in order.
std::vector<Diagnostic> DiagnosticRecords(const std::vector<ResolvedDiag>& diags);

// The records as one compact JSON array with the keys path, op, severity,
// message and range; no newline follows.
std::string MarshalDiagnostics(const std::vector<Diagnostic>& records);

// "warning" for 1, "info" for 2, "hint" for 3, "error" for anything else.
std::string_view SeverityWord(int severity);

// The range of a span in a line map.
driver::Range RangeOf(const token::LineMap& lines, token::Span span);

}  // namespace ryn::driver
