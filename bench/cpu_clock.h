// The CPU time of the calling thread as a std::chrono clock. Benchmarks time
// with it: on a shared machine the wall clock also counts the time other
// processes hold the core, which swings from run to run.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace ryn::bench {

struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CpuClock>;
  static constexpr bool is_steady = true;

  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec));
  }
};

}  // namespace ryn::bench
