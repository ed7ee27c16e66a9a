#include <cstdio>
#include <string>
#include <vector>

#include "cmd/ryn/commands.h"
#include "support/heap.h"

int main(int argc, char** argv) {
  ryn::support::AdviseLargePages();
  std::vector<std::string> args(argv, argv + argc);
  int status = ryn::cmd::Main(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
