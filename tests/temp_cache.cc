// Every test process keeps the native engine's compiled modules in a private
// temporary directory of its own, removed when the process ends, so that no
// test writes to the user's cache.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct TempCache {
  TempCache() {
    char pattern[] = "/tmp/ryn-test-cache-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    setenv("XDG_CACHE_HOME", pattern, 1);
  }
  ~TempCache() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
};

TempCache cache;

}  // namespace
