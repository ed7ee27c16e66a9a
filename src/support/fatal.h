// Broken internal invariants stop the program with the component's name in
// front of the message ("intern: Get on out-of-range Index").
#pragma once

#include <string_view>

namespace ryn::support {

[[noreturn]] void Fatal(std::string_view component, std::string_view message);

}  // namespace ryn::support
