#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define RYN_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define RYN_UNDER_VALGRIND() false
#endif

#include "cmd/ryn/commands.h"

namespace {

// A large compilation touches hundreds of megabytes once each, and faulting
// them in as 4 KiB pages costs a tenth of its time and more in misses of the
// address cache. glibc's malloc asks the kernel for huge pages when one of
// its tunables says so, and tunables are read only when a process starts: so
// the compiler starts itself once more with that tunable, unless the user
// sets tunables of their own, and then takes it out of its environment again
// so that the programs and tools it runs see the user's environment. Nothing
// of this under a sanitizer (which has its own allocator) or valgrind (which
// would not follow the restart).
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kRestarted = "RYN_RESTARTED_WITH_HUGE_PAGES";

void restartWithHugePages(char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (std::getenv(kRestarted) != nullptr) {
    unsetenv(kRestarted);
    unsetenv(kTunables);
    return;
  }
  if (std::getenv(kTunables) != nullptr || RYN_UNDER_VALGRIND()) return;
  if (setenv(kTunables, "glibc.malloc.hugetlb=1", 1) != 0 || setenv(kRestarted, "1", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // No restart: go on as started.
  unsetenv(kRestarted);
  unsetenv(kTunables);
#else
  (void)argv;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  restartWithHugePages(argv);
  std::vector<std::string> args(argv, argv + argc);
  int status = ryn::cmd::Main(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
