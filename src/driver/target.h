// The names of compilation targets and the OS and architecture each stands for.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace ryn::driver {

struct TargetPlatform {
  std::string OS;
  std::string Arch;
};

// The OS and architecture of a target name ("" means "wasm"). Only names the
// targets; which of them can be compiled is the commands' decision.
support::Result<TargetPlatform> ResolveTarget(std::string_view name);

}  // namespace ryn::driver
