// Every test process keeps the compiled engine's modules in a private
// temporary directory of its own, removed when the process ends, so that no
// test writes to the user's cache.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct TempCache {
  TempCache() {
    char pattern[] = "/tmp/ryn-test-cache-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    owner = getpid();
    setenv("XDG_CACHE_HOME", pattern, 1);
  }
  // Only the process that made it removes it: a death test's forked child
  // exits through here too, while its parent goes on using the directory.
  ~TempCache() {
    std::error_code ignored;
    if (!dir.empty() && getpid() == owner) std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  pid_t owner = 0;
};

TempCache cache;

}  // namespace
