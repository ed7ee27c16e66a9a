/*
 * Checks that the ordered map and set iterate in insertion order, not key order, and that pointers
 * to map values survive growth and the erasing of other entries. The first test fills the
 * containers, the second removes entries singly and by predicate. Lookups return a pointer to the
 * value, or null when the key is absent.
 */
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
    // The first 7 brings the size to 2 and is added; the second arrives at size 4 and must be
    // refused.
    EXPECT_EQ(added, k != 7 || map.size() == 2) << k;
  }
  // A thousand more entries force the map to grow, which would move values kept in one plain
  // array.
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

TEST(Ordered, EraseKeepsTheOrderAndAddressesOfTheRest) {
  OrderedMap<int, std::string> map;
  for (int k : {5, 1, 9, 3, 7}) map.emplace(k, std::to_string(k));
  std::string* nine = map.find(9);
  auto keys = [&] {
    std::vector<int> out;
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  };
  EXPECT_TRUE(map.erase(5));   // the first
  EXPECT_TRUE(map.erase(7));   // the last
  EXPECT_FALSE(map.erase(5));  // already gone
  EXPECT_FALSE(map.erase(42));
  EXPECT_EQ(keys(), (std::vector<int>{1, 9, 3}));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find(9), nine);
  EXPECT_EQ(map.find(5), nullptr);
  EXPECT_FALSE(map.contains(7));

  // An erased key comes back at the end.
  map[5] = "again";
  EXPECT_EQ(keys(), (std::vector<int>{1, 9, 3, 5}));
  // Removes 1 and 3 but not 5, and returns the number removed.
  EXPECT_EQ(map.erase_if([](int k, const std::string&) { return k < 5; }), 2u);
  EXPECT_EQ(keys(), (std::vector<int>{9, 5}));
  EXPECT_EQ(map.erase_if([](int, const std::string&) { return true; }), 2u);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
}

}  // namespace
}  // namespace ryn::transform
