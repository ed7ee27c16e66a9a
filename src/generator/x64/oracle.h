// The layout oracle of the x86-64 target: the shared LP64 one.
#pragma once

#include "generator/layout/lp64/oracle.h"

namespace ryn::generator::x64 {

using Oracle = layout::lp64::Oracle;

}  // namespace ryn::generator::x64
