// Which top-level values a program's code reaches, so that a back end gives
// storage to exactly those.
#pragma once

#include <string>

#include "absl/container/flat_hash_set.h"

namespace ryn::transform::lir {

struct Module;

// The global names the functions read or write, and those whose address
// initialises such a global.
absl::flat_hash_set<std::string> UsedGlobals(const Module& program);

}  // namespace ryn::transform::lir
