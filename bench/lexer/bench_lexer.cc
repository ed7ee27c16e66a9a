// Lexing throughput on a large generated source text.
//
//   bench_lexer [lines]   (default 200000)
//
// Prints the size of the text, the number of tokens and the best of a few
// runs as lines/s and MB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/cpu_clock.h"
#include "lexer/lexer.h"

namespace {

// Ryn-looking code: declarations, control flow, literals of every kind,
// templates, comments and a few non-ASCII names, repeated with varying names
// until `lines` lines are written.
std::string Generate(int lines) {
  static const char* const kBlock[] = {
      "/// Sums the values of a slice, skipping the negative ones.",
      "fn sum_positive_{n}(values: []i64, limit: i64) i64 {",
      "  mut total: i64 = 0",
      "  for v in values {",
      "    if v < 0 { continue }",
      "    total += v * 2 + 0x1F - 0b1010 % 7",
      "    if total >= limit && limit != 0 { break }",
      "  }",
      "  return total",
      "}",
      "",
      "con Point_{n} = struct { x: f64, y: f64, label: []u8 }",
      "con scale_{n} = 1.25  // a plain comment",
      "",
      "fn describe_{n}(p: Point_{n}) []u8 {",
      "  /* block comment with * and / inside */",
      "  con größe = p.x * p.x + p.y * p.y",
      "  return $\"point {x: ${p.x}, y: ${p.y}} size ${größe} ${\"\\t\"}\"",
      "}",
      "",
      "fn classify_{n}(c: u8) Kind_{n}!Error {",
      "  switch c {",
      "    'a', 'b', '\\n' => return .Letter",
      "    '\\u{1F600}' => return .Face",
      "    else => return error.Unknown",
      "  }",
      "}",
      "",
      "#outer_{n}: for i in 0..100 { if i << 2 >= 10 { break #outer_{n} } }",
      "",
  };
  std::string out;
  int written = 0;
  for (int n = 0; written < lines; n++) {
    for (const char* line : kBlock) {
      if (written == lines) break;
      std::string text = line;
      for (size_t at; (at = text.find("{n}")) != std::string::npos;) {
        text.replace(at, 3, std::to_string(n));
      }
      out += text;
      out += '\n';
      written++;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  if (lines <= 0) {
    std::fprintf(stderr, "usage: bench_lexer [lines]\n");
    return 2;
  }
  std::string text = Generate(lines);
  double best = 1e30;
  size_t tokens = 0, diagnostics = 0;
  for (int run = 0; run < 5; run++) {
    auto start = ryn::bench::CpuClock::now();
    auto result = ryn::lexer::Lex(text);
    auto stop = ryn::bench::CpuClock::now();
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
    tokens = result.Tokens.size();
    diagnostics = result.Diagnostics.size();
  }
  double megabytes = static_cast<double>(text.size()) / 1e6;
  std::printf("lexed %d lines, %.2f MB, %zu tokens, %zu diagnostics\n", lines, megabytes, tokens,
              diagnostics);
  std::printf("best of 5 (CPU time): %.3f s, %.0f lines/s, %.1f MB/s\n", best, lines / best,
              megabytes / best);
  return 0;
}
