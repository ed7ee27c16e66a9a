/*
 * Checks how a package map resolves a name and version: a lookup must hand back the very file
 * system that was added, or fail with an error recognisable both by its text and by its kind.
 */
#include "install/install.h"

#include <gtest/gtest.h>

namespace ryn::install {
namespace {

TEST(Install, OpensByNameAndVersionWithOrWithoutTheAt) {
  auto io = std::make_shared<support::MemFS>(std::map<std::string, std::string, std::less<>>{{"io.ryn", "x"}});
  auto util = std::make_shared<support::MemFS>();
  Map packages;
  packages.Add("@io-0.0.1", io);
  packages.Add("util-1.0", util);

  auto at = packages.Open("@io", "0.0.1");
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->get(), io.get());
  auto bare = packages.Open("io", "0.0.1");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->get(), io.get());
  EXPECT_TRUE(packages.Open("util", "1.0").ok());
  // The "@" is forgiven one way only: "@io-0.0.1" answers to "io", but "util-1.0" does not answer
  // to "@util".
  EXPECT_FALSE(packages.Open("@util", "1.0").ok());

  const PackageFS& by_interface = packages;
  auto missing = by_interface.Open("io", "0.0.2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "package not installed: io-0.0.2");
  EXPECT_TRUE(missing.error().Is(ErrNotInstalled()));
}

}  // namespace
}  // namespace ryn::install
