// `ryn test`: compile and run every *.tests.ryn file under a directory.
#include <cstdio>

#include "cmd/ryn/commands.h"

namespace ryn::cmd {

int cmdTest(const std::vector<std::string>&) {
  std::fputs("ryn test: not implemented yet\n", stderr);
  return 1;
}

}  // namespace ryn::cmd
