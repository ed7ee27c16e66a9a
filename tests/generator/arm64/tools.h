// The outside AArch64 tools the back end's tests judge by. A test that needs
// one that is missing skips visibly.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace ryn::generator::arm64::testing {

inline std::string Tool(const char* name) { return support::LookPath(name); }

// A finished command: its interleaved output, its failure, its exit status.
struct Ran {
  std::string Output;
  support::Error Err;
  int ExitCode = 0;
};

inline Ran Run(const std::vector<std::string>& argv) {
  Ran ran;
  ran.Err = support::RunCombined(argv, ran.Output);
  if (ran.Err) {
    std::string text = ran.Err.Text();
    const std::string prefix = "exit status ";
    ran.ExitCode = text.rfind(prefix, 0) == 0 ? std::stoi(text.substr(prefix.size())) : -1;
  }
  return ran;
}

#define RYN_REQUIRE_TOOL(var, name)                                 \
  std::string var = ::ryn::generator::arm64::testing::Tool(name);   \
  if (var.empty()) GTEST_SKIP() << name << " is not on the search path"

}  // namespace ryn::generator::arm64::testing
