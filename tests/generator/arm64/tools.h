// Running the outside AArch64 tools the back end's tests judge by;
// ../../tools.h finds them.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace ryn::generator::arm64::testing {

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

}  // namespace ryn::generator::arm64::testing
