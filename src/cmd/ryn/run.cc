// `ryn run`: compile each selected program and execute it.
#include <cstdio>

#include "cmd/ryn/commands.h"

namespace ryn::cmd {

int cmdRun(const std::vector<std::string>&) {
  std::fputs("ryn run: not implemented yet\n", stderr);
  return 1;
}

}  // namespace ryn::cmd
