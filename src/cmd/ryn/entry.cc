/*
 * Passes the words after the command name to that command's function and returns its status
 * unchanged. Requested help goes to stdout with status 0; a missing or unknown command prints the
 * usage on stderr and returns 2.
 */
#include <cstdio>

#include <fmt/format.h>

#include "cmd/ryn/commands.h"
#include "support/quote.h"

namespace ryn::cmd {

int Main(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& command = args[1];
  // For `ryn build a b` this is {a, b}.
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "-h" || command == "help" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "build") return cmdBuild(rest);
  if (command == "run") return cmdRun(rest);
  if (command == "check") return cmdCheck(rest);
  if (command == "test") return cmdTest(rest);
  if (command == "ast") return cmdAST(rest);
  fmt::print(stderr, "ryn: unknown command {}\n\n", support::Quote(command));
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace ryn::cmd
