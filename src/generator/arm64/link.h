// The AArch64 tool chain: the cross C compiler that links an object into a
// static executable, and the emulator that runs it on the host.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace ryn::generator::arm64 {

// The path of "aarch64-linux-gnu-gcc" on the search path, or "".
std::string FindCC();

// Writes the object to a temporary file (in a private directory, removed on
// every way out) and links it with the C sources into a static executable.
support::Error LinkWithCSources(const std::string& cc, const std::string& object,
                                const std::vector<std::string>& sources,
                                const std::string& outPath);
support::Error Link(const std::string& cc, const std::string& object, const std::string& outPath);

// The words put before an executable to run it: "qemu-aarch64" when it is on
// the search path, else none.
std::vector<std::string> RunPrefix();

}  // namespace ryn::generator::arm64
