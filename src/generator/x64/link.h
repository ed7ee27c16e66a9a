// Linking with the host's C compiler: the object's `main` is the C entry
// point and its code calls the C library, so the C compiler links the object
// (with any C sources of the program) into an executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace ryn::generator::x64 {

// The first of "cc", "gcc" and "clang" on the search path; "" when none.
std::string FindCC();

// Writes the object into a private temporary directory, runs
// `cc <object> <sources...> -o <output>`, and removes the directory on every
// way out. A failing compiler gives "<cc> [<args>]: <cause>\n<its output>".
support::Error LinkWithCSources(const std::string& cc, std::string_view object,
                                const std::vector<std::string>& sources, const std::string& output);
support::Error Link(const std::string& cc, std::string_view object, const std::string& output);

}  // namespace ryn::generator::x64
