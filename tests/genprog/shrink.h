// Cuts a failing generated program down while it keeps failing.
#pragma once

#include <functional>

#include "program.h"

namespace ryn::genprog {

// The smallest program found from `failing` by repeated edits for which
// `stillFails` holds, trying at most `attempts` candidates.
Program Shrink(const Program& failing, const std::function<bool(const Program&)>& stillFails, int attempts);

}  // namespace ryn::genprog
