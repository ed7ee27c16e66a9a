// The executable's commands. Each takes the words after its command word and
// returns the process exit status: 0 success, 1 a program failed, 2 a usage,
// selection, target or option error (nothing was compiled).
#pragma once

#include <string>
#include <vector>

#include "generator/target.h"
#include "support/error.h"

namespace ryn::cmd {

// The usage text, printed byte for byte.
extern const char kUsage[];

// Dispatches on the command word; returns the exit status.
int Main(const std::vector<std::string>& args);

int cmdBuild(const std::vector<std::string>& args);
int cmdRun(const std::vector<std::string>& args);
int cmdCheck(const std::vector<std::string>& args);
int cmdTest(const std::vector<std::string>& args);
int cmdAST(const std::vector<std::string>& args);

// Writes the source map of an assembly listing as one compact JSON array.
support::Error writeAsmMap(const std::string& path, const std::vector<generator::AsmSourceHit>& hits);

}  // namespace ryn::cmd
