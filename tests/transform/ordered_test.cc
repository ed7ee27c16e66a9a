#include "transform/ordered.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ryn::transform {
namespace {

TEST(Ordered, MapsIterateInInsertionOrderAndKeepAddresses) {
  OrderedMap<int, std::string> map;
  std::vector<int> keys = {42, 7, 1000, -3, 7};
  std::string* first = nullptr;
  for (int k : keys) {
    auto [entry, added] = map.emplace(k, std::to_string(k));
    if (k == 42) first = &entry->second;
    EXPECT_EQ(added, k != 7 || map.size() == 2) << k;
  }
  for (int k = 0; k < 1000; k++) map[k + 2000] = "x";
  EXPECT_EQ(first, map.find(42));
  std::vector<int> order;
  for (const auto& [k, v] : map) {
    if (k < 2000) order.push_back(k);
  }
  EXPECT_EQ(order, (std::vector<int>{42, 7, 1000, -3}));
  EXPECT_EQ(*map.find(7), "7");
  EXPECT_EQ(map.find(8), nullptr);
  EXPECT_TRUE(map.contains(-3));

  OrderedSet<int> set;
  EXPECT_TRUE(set.insert(3));
  EXPECT_TRUE(set.insert(1));
  EXPECT_FALSE(set.insert(3));
  EXPECT_EQ(std::vector<int>(set.begin(), set.end()), (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace ryn::transform
