// libFuzzer target over the syntax front end: lexing, parsing and the JSON
// dump of whatever tree comes out must never crash, hang or trip a
// sanitizer, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ast/ast.h"
#include "ast/asttest/marshal.h"
#include "parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  ryn::ast::Arena arena;
  ryn::parser::ParseResult result = ryn::parser::Parse(arena, src);
  for (const auto& d : result.Diagnostics) {
    if (d.Span.Start < 0 || d.Span.End < d.Span.Start ||
        d.Span.End > static_cast<int64_t>(size)) {
      __builtin_trap();
    }
  }
  auto json = ryn::ast::asttest::MarshalWith(result.File, {.IncludeSpans = true});
  if (!json.ok()) __builtin_trap();
  return 0;
}
