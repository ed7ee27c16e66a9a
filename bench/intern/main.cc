// Interning throughput: how many entries per second the pool takes when most
// requests hit entries that already exist, as in the solver, and when every
// request adds a new one, per second of CPU time.
//
//   bench_intern [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/cpu_clock.h"
#include "transform/intern/pool.h"

namespace intern = ryn::transform::intern;

namespace {

using Clock = ryn::bench::CpuClock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds a family of types over the primitives: pointers, tuples, function
// types and structural structs, `width` of each shape per round.
uint64_t InternShapes(intern::Pool& pool, int width, int round) {
  uint64_t checksum = 0;
  std::vector<intern::Index> prims;
  for (int k = 1; k <= 18; k++) {
    prims.push_back(pool.Intern(intern::PrimitiveType{static_cast<intern::PrimKind>(k), ""}));
  }
  for (int i = 0; i < width; i++) {
    intern::Index a = prims[i % prims.size()];
    intern::Index b = prims[(i / prims.size()) % prims.size()];
    intern::Index ptr = pool.Intern(intern::PointerType{a, (i & 1) != 0});
    intern::SeqIndex pair = pool.SeqIntern({a, b, ptr});
    intern::Index tuple = pool.Intern(intern::TupleType{pair});
    intern::Index fn = pool.Intern(intern::FnType{pair, tuple});
    intern::StructType s{{intern::OriginMode::Structural}, {}};
    s.Fields.push_back({"f" + std::to_string(i), true, fn});
    s.Fields.push_back({"g", false, ptr});
    intern::Index st = pool.Intern(std::move(s));
    intern::Index lit = pool.Intern(intern::IntValue{a, std::to_string(i + round * width)});
    checksum += ptr + tuple + fn + st + lit;
  }
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  constexpr int kWidth = 20000;
  constexpr int kPerShape = 5;  // entries interned per step of InternShapes

  intern::Pool pool;
  uint64_t checksum = InternShapes(pool, kWidth, 0);

  // Hits: the same shapes again; only the integer literals are new.
  auto start = Clock::now();
  for (int r = 1; r <= rounds; r++) checksum += InternShapes(pool, kWidth, r);
  double hit_seconds = Seconds(start);
  double requests = double(rounds) * kWidth * kPerShape;

  // Misses: every request a new entry.
  intern::Pool fresh;
  start = Clock::now();
  for (int64_t i = 0; i < int64_t(rounds) * kWidth; i++) {
    checksum += fresh.Intern(intern::ArrayType{i, 1, nullptr});
  }
  double miss_seconds = Seconds(start);

  std::printf("intern (mostly hits): %.0f entries/s (%d entries in pool)\n",
              requests / hit_seconds, pool.Len());
  std::printf("intern (all new):     %.0f entries/s (%d entries in pool)\n",
              double(rounds) * kWidth / miss_seconds, fresh.Len());
  std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}
