// The outside tools the tests judge generated code by: wabt, node, the
// binutils, the C compilers and linkers, qemu-aarch64. scripts/setup
// installs every one, so a test that needs a tool that is missing fails and
// names it: a test skipped for a missing tool would pass having judged
// nothing.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/process.h"

namespace ryn::testtools {

// The tool's path on the search path; "" when it is missing.
inline std::string Find(std::string_view name) { return support::LookPath(name); }

// The failure for a missing tool.
inline std::string Missing(std::string_view name) {
  return std::string(name) + " is not installed (scripts/setup installs it)";
}

}  // namespace ryn::testtools

// Declares `var`, the path of the tool `name`; a missing tool fails the test.
// For a test body, a fixture's SetUp or a function returning void.
#define RYN_NEED_TOOL(var, name)                  \
  std::string var = ::ryn::testtools::Find(name); \
  if (var.empty()) FAIL() << ::ryn::testtools::Missing(name)

// Fails the test unless every tool named is on the search path.
#define RYN_NEED_TOOLS(...)                                      \
  for (std::string_view ryn_tool_ : {__VA_ARGS__})               \
    if (::ryn::testtools::Find(ryn_tool_).empty()) FAIL() << ::ryn::testtools::Missing(ryn_tool_)
