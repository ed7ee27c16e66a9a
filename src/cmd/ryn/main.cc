#include <cstdio>
#include <string>
#include <vector>

#include "cmd/ryn/commands.h"
#include "runtime/compiled.h"
#include "support/heap.h"

int main(int argc, char** argv) {
  // A job that compiles a module for the next run, started by an earlier
  // run of ryn.
  if (ryn::runtime::compiled::ServeBackgroundJob(argc, argv)) return 0;
  ryn::support::AdviseLargePages();
  std::vector<std::string> args(argv, argv + argc);
  int status = ryn::cmd::Main(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
