/*
 * Checks the exact bytes of the JSON output: first the escaping of single strings, then a whole
 * list of diagnostics turned into records and marshalled.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include "driver/resolved.h"

namespace ryn::driver {
namespace {

TEST(JSON, StringEscapes) {
  // Angle brackets, the ampersand and U+2028 and U+2029 are escaped although JSON does not require
  // it, while other valid UTF-8 passes through unchanged. The invalid byte 0xff becomes the escape
  // of the replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\t\r\b\f\x01", R"("\n\t\r\b\f\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff!", R"("bad\ufffd!")"},
      {"é→", "\"é→\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    support::AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JSON, DiagnosticList) {
  EXPECT_EQ(MarshalDiagnostics({}), "[]");
  ResolvedDiag d;
  d.Path = "src/main.ryn";
  d.Op = "parseError";
  d.Severity = 1;
  d.Message = "expected <expr>";
  d.Range = {{3, 4}, {3, 9}};
  // The same diagnostic twice shows the separator, and that this step removes no duplicates.
  // Severity 1 is written as "warning".
  EXPECT_EQ(MarshalDiagnostics(DiagnosticRecords({d, d})),
            R"([{"path":"src/main.ryn","op":"parseError","severity":"warning",)"
            R"("message":"expected \u003cexpr\u003e","range":{"start":{"line":3,"col":4},)"
            R"("end":{"line":3,"col":9}}},{"path":"src/main.ryn","op":"parseError",)"
            R"("severity":"warning","message":"expected \u003cexpr\u003e","range":)"
            R"({"start":{"line":3,"col":4},"end":{"line":3,"col":9}}}])");
}

}  // namespace
}  // namespace ryn::driver
