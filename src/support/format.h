// Text built from a format string checked when the program runs rather than
// when it compiles. fmt's compile-time check instantiates a parser for every
// distinct format string, which made the instruction encoders, with one
// string per instruction form, among the slowest files to compile; their
// strings are fixed and exercised by their tests, so the check buys nothing
// there.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace ryn::support {

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

}  // namespace ryn::support
