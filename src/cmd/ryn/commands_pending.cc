/*
 * Defines three commands that ignore their arguments and return status 1 without printing
 * anything.
 */
#include <cstdio>

#include "cmd/ryn/commands.h"

namespace ryn::cmd {

int cmdBuild(const std::vector<std::string>&) { return 1; }
int cmdCheck(const std::vector<std::string>&) { return 1; }
int cmdAST(const std::vector<std::string>&) { return 1; }

}  // namespace ryn::cmd
