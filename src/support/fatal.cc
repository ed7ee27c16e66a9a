/*
 * Flushes stdout first, so output already written is not lost when abort skips stdio's cleanup,
 * then names the failure on stderr.
 */
#include "support/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace ryn::support {

void Fatal(std::string_view component, std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(component.size()), component.data(),
               static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace ryn::support
