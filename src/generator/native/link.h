// Linking a native object with a C compiler: the object's `main` is the C
// entry point and its code calls the C library, so the C compiler links the
// object (with any C sources of the program) into an executable. Each native
// target names its compiler and its flags; the step itself is this one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace ryn::generator::native {

// Writes the object into a private temporary directory, runs
// `cc <flags...> <object> <sources...> -o <output>`, and removes the
// directory on every way out. A failing compiler gives
// "<cc> [<args>]: <cause>\n<its output>".
support::Error LinkObject(const std::string& cc, const std::vector<std::string>& flags, std::string_view object,
                          const std::vector<std::string>& sources, const std::string& output);

}  // namespace ryn::generator::native
