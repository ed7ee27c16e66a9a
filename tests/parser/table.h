// One row of a parser table test: a snippet, its compact tree and its
// diagnostics (see test_util.h).
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "test_util.h"

namespace ryn::parser::testing {

struct Case {
  std::string_view src;
  std::string_view tree;
  std::string_view diags = "";
  bool spans = false;
};

using ParseFn = Snippet (*)(std::string_view, bool);

inline void RunTable(ParseFn parse, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    Snippet got = parse(c.src, c.spans);
    EXPECT_EQ(got.Tree, c.tree);
    EXPECT_EQ(got.Diags, c.diags);
  }
}

}  // namespace ryn::parser::testing
