// Parse throughput on a generated large file: prints lines per second and
// bytes per second of lexing plus parsing, best of several runs.
//   bench_parser [functions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ast/ast.h"
#include "bench/cpu_clock.h"
#include "parser/parser.h"

namespace {

// One function of typical shape per index, with declarations, loops,
// switches, calls, struct literals and templates.
std::string GenerateSource(int functions) {
  std::string src = "import { print } from \"std/io\"\n\nstruct Point {\n    x: i32,\n    y: i32,\n}\n\n";
  for (int i = 0; i < functions; ++i) {
    std::string n = std::to_string(i);
    src += "/// Function " + n + ".\n";
    src += "fn work" + n + "(xs: [_]i32, p: *con Point, limit: i32) E!i32 {\n";
    src += "    mut total: i32 = 0\n";
    src += "    for x in xs {\n";
    src += "        if x > limit { break }\n";
    src += "        total += x * 2 + (p.x - p.y) % 7\n";
    src += "    }\n";
    src += "    con q = Point { x: total, y: " + n + " }\n";
    src += "    switch q.x {\n";
    src += "        0: return 0,\n";
    src += "        1, 2, 3: print($\"small ${q.x}\"),\n";
    src += "        _: { total = helper(q, total) catch 0 },\n";
    src += "    }\n";
    src += "    con f = (a: i32) i32 => a << 1\n";
    src += "    return f(total)\n";
    src += "}\n\n";
  }
  return src;
}

}  // namespace

int main(int argc, char** argv) {
  int functions = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string src = GenerateSource(functions);
  long lines = 0;
  for (char c : src) lines += c == '\n';

  double best = 1e300;
  size_t diagnostics = 0;
  for (int run = 0; run < 5; ++run) {
    ryn::ast::Arena arena;
    auto start = ryn::bench::CpuClock::now();
    ryn::parser::ParseResult r = ryn::parser::Parse(arena, src);
    std::chrono::duration<double> took = ryn::bench::CpuClock::now() - start;
    diagnostics = r.Diagnostics.size();
    if (took.count() < best) best = took.count();
  }
  std::printf("parser: %ld lines, %zu bytes, %zu diagnostics\n", lines, src.size(), diagnostics);
  std::printf("parser: best (CPU time) %.3f s, %.0f lines/s, %.1f MB/s\n", best, lines / best,
              src.size() / best / 1e6);
  return diagnostics == 0 ? 0 : 1;
}
