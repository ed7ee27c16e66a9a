// The names of compilation targets and the OS and architecture each stands for.
#pragma once

#include <string>
#include <string_view>

#include "generator/target.h"
#include "support/error.h"

namespace ryn::driver {

struct TargetPlatform {
  std::string OS;
  std::string Arch;
  // The code generator of the target; null when there is none yet.
  const generator::Target* Backend = nullptr;
};

// The OS and architecture of a target name ("" means "wasm"). Only names the
// targets; which of them can be compiled is the commands' decision.
support::Result<TargetPlatform> ResolveTarget(std::string_view name);

// The code generator whose layout serves an architecture: the first target
// of that architecture with a back end, else the WebAssembly one.
const generator::Target& BackendForArch(std::string_view arch);

struct ProgramSteps;
// How the output of a back end of the table is written and run.
const ProgramSteps& StepsOf(const generator::Target& backend);

}  // namespace ryn::driver
