/*
 * Checks how errors chain and print, and how Result carries either a value or an error. The
 * wrapping tests build chains from New, then compare the joined text with what Is finds inside
 * them.
 */
#include "support/error.h"

#include <gtest/gtest.h>

namespace ryn::support {
namespace {

TEST(Error, WrapRendersOuterColonInner) {
  Error none;
  EXPECT_TRUE(none.ok());
  // Wrapping an ok error gives an ok error, so no context is added where nothing failed.
  EXPECT_FALSE(Error::Wrap("ctx", none));
  Error inner = Error::New("file not found");
  Error outer = Error::Wrap("imports", Error::Wrap("read a.ryn", inner));
  EXPECT_EQ(outer.Text(), "imports: read a.ryn: file not found");
  EXPECT_EQ(outer.Message(), "imports");
  EXPECT_TRUE(outer.Is(inner));
  // Is searches from an error down through its causes, not up to its wrappers.
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_EQ(outer.Cause().Text(), "read a.ryn: file not found");
}

TEST(Error, WrapAfterPutsTheCauseFirst) {
  Error sentinel = Error::New("package not installed");
  Error err = Error::Wrap("imports", Error::WrapAfter(sentinel, "io-0.0.2"));
  EXPECT_EQ(err.Text(), "imports: package not installed: io-0.0.2");
  EXPECT_TRUE(err.Is(sentinel));
  EXPECT_FALSE(Error::WrapAfter(Error(), "x"));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error::New("no");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
}  // namespace ryn::support
