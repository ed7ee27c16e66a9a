#include "support/arena.h"
#include "support/large.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ryn::support {
namespace {

bool alignedTo(const void* p, size_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

TEST(BlockAllocator, AlignsEveryRequest) {
  BlockAllocator blocks;
  for (size_t align : {1, 2, 4, 8, 16, 32, 64, 128, 4096}) {
    for (size_t size : {1, 3, 24, 100}) {
      void* p = blocks.Allocate(size, align);
      EXPECT_TRUE(alignedTo(p, align)) << "size " << size << " align " << align;
    }
  }
}

TEST(BlockAllocator, SmallRequestsShareBlocksAndNeverOverlap) {
  BlockAllocator blocks;
  struct Record {
    unsigned char* at;
    size_t size;
    unsigned char fill;
  };
  std::vector<Record> records;
  size_t total = 0;
  for (int i = 0; i < 100000; i++) {
    size_t size = 1 + static_cast<size_t>(i) % 61;
    auto* at = static_cast<unsigned char*>(blocks.Allocate(size, size_t{1} << (i % 4)));
    auto fill = static_cast<unsigned char>(i);
    std::memset(at, fill, size);
    records.push_back({at, size, fill});
    total += size;
  }
  // Each record keeps what was written to it: no later request reused it.
  for (const Record& r : records) {
    for (size_t i = 0; i < r.size; i++) ASSERT_EQ(r.at[i], r.fill);
  }
  // Padding aside, blocks are filled before a new one is taken.
  EXPECT_LE(blocks.BlockCount(), 2 * total / BlockAllocator::kBlockBytes + 1);
}

TEST(BlockAllocator, LargeRequestGetsItsOwnBlockAndKeepsTheCurrentOne) {
  BlockAllocator blocks;
  auto* before = static_cast<std::byte*>(blocks.Allocate(16, 8));
  size_t large = 3 * BlockAllocator::kBlockBytes + 5;
  auto* big = static_cast<std::byte*>(blocks.Allocate(large, 64));
  EXPECT_TRUE(alignedTo(big, 64));
  std::memset(big, 0xab, large);  // the whole request is writable
  EXPECT_EQ(blocks.BlockCount(), 2u);
  // The next small request still comes from the first block.
  auto* after = static_cast<std::byte*>(blocks.Allocate(16, 8));
  EXPECT_EQ(after, before + 16);
  EXPECT_EQ(blocks.BlockCount(), 2u);
}

TEST(BlockAllocator, MoveHandsOverTheBlocksAndLeavesAnEmptyAllocator) {
  BlockAllocator from;
  auto* p = static_cast<int*>(from.Allocate(sizeof(int), alignof(int)));
  *p = 42;
  BlockAllocator to(std::move(from));
  EXPECT_EQ(to.BlockCount(), 1u);
  EXPECT_EQ(from.BlockCount(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(*p, 42);
  // The moved-from allocator takes a block of its own rather than writing
  // into the one it gave away.
  auto* q = static_cast<int*>(from.Allocate(sizeof(int), alignof(int)));
  *q = 7;
  EXPECT_EQ(*p, 42);
  EXPECT_EQ(from.BlockCount(), 1u);
  from = std::move(to);
  EXPECT_EQ(from.BlockCount(), 1u);
  EXPECT_EQ(*p, 42);
  from.Release();
  EXPECT_EQ(from.BlockCount(), 0u);
}

TEST(BlockAllocator, BlocksGrowSoALargeCompilationTakesFew) {
  BlockAllocator blocks;
  // 48 MiB of records in 64 KiB, 64 KiB, 128 KiB, ... 8 MiB, 8 MiB, ... blocks:
  // 16 MiB in the first nine, then blocks of the largest size.
  constexpr size_t kRecord = 4000;
  std::vector<unsigned char*> records;
  for (size_t total = 0; total < (size_t{48} << 20); total += kRecord) {
    auto* at = static_cast<unsigned char*>(blocks.Allocate(kRecord, 4096));
    ASSERT_TRUE(alignedTo(at, 4096));
    std::memset(at, static_cast<int>(records.size() % 251), kRecord);
    records.push_back(at);
  }
  EXPECT_LE(blocks.BlockCount(), 16u);
  for (size_t i = 0; i < records.size(); i++) {
    ASSERT_EQ(records[i][0], i % 251);
    ASSERT_EQ(records[i][kRecord - 1], i % 251);
  }
  // A request larger than a quarter of the largest block is still served
  // whole, in a block of its own.
  size_t huge = 3 * BlockAllocator::kLargestBlockBytes;
  auto* big = static_cast<unsigned char*>(blocks.Allocate(huge, 64));
  std::memset(big, 0x5a, huge);
  EXPECT_EQ(records.back()[0], (records.size() - 1) % 251);
  blocks.Release();
  EXPECT_EQ(blocks.BlockCount(), 0u);
}

TEST(LargeAllocator, VectorsKeepTheirElementsAcrossSmallAndLargeStores) {
  // Growth moves the elements from operator new's memory to mapped stores
  // and between mapped stores of different sizes.
  std::vector<uint64_t, LargeAllocator<uint64_t>> values;
  for (uint64_t i = 0; i < (uint64_t{3} << 20); i++) values.push_back(i * 7);
  for (uint64_t i = 0; i < values.size(); i += 4093) ASSERT_EQ(values[i], i * 7);
  EXPECT_EQ(values.back(), ((uint64_t{3} << 20) - 1) * 7);
  values.resize(100);
  values.shrink_to_fit();  // back to operator new's memory
  EXPECT_EQ(values[99], 99u * 7);
}

TEST(DenseTable, GrowsAcrossSmallAndLargeStoresKeepingEntriesAndZeroingNewOnes) {
  // Slots are made in about index order, then far ahead; the room moves from
  // operator new's memory to a mapped store and is remapped as it grows.
  DenseTable<uint32_t> table;
  for (uint32_t i = 0; i < (uint32_t{3} << 20); i += 3) {
    table.GrowToCover(i);
    ASSERT_EQ(table[i], 0u);
    table[i] = i + 1;
  }
  size_t far = (size_t{9} << 20) + 5;
  table.GrowToCover(far);
  ASSERT_GT(table.size(), far);
  for (uint32_t i = 0; i < (uint32_t{3} << 20); i++) ASSERT_EQ(table[i], i % 3 == 0 ? i + 1 : 0u) << i;
  for (size_t i = size_t{3} << 20; i <= far; i += 4093) ASSERT_EQ(table[i], 0u);

  DenseTable<uint64_t> list;
  for (uint64_t i = 0; i < (uint64_t{1} << 20); i++) list.push_back(i * 7);
  DenseTable<uint64_t> moved = std::move(list);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(moved.size(), uint64_t{1} << 20);
  for (uint64_t i = 0; i < moved.size(); i += 4093) ASSERT_EQ(moved[i], i * 7);
  EXPECT_EQ(*(moved.end() - 1), ((uint64_t{1} << 20) - 1) * 7);
}

TEST(ReleaseUnusedLargePages, StoresReadTheSameAndGrowOnAfterwards) {
  // The table ends in a run of zero entries inside its last large page, then
  // one entry set in the middle of a page of zeros; the arena's last block,
  // a mapped one, has room left after its last record.
  DenseTable<uint32_t> table;
  auto expected = [](size_t i) -> uint32_t {
    if (i >= 500000 && i < 520000) return 0;
    if (i == 600000) return 7;
    return i < 550000 || i >= 700000 ? static_cast<uint32_t>(i + 1) : 0;
  };
  for (size_t i = 0; i <= 600000; i++) {
    table.GrowToCover(i);
    table[i] = expected(i);
  }
  BlockAllocator arena;
  std::vector<uint64_t*> records;
  for (uint64_t i = 0; i < 100000; i++) {
    auto* r = static_cast<uint64_t*>(arena.Allocate(48, alignof(uint64_t)));
    *r = i + 1;
    records.push_back(r);
  }

  ReleaseUnusedLargePages();
  for (size_t i = 0; i < table.size(); i++) ASSERT_EQ(table[i], i <= 600000 ? expected(i) : 0u) << i;
  for (uint64_t i = 0; i < records.size(); i++) ASSERT_EQ(*records[i], i + 1) << i;

  for (size_t i = 600001; i < 1000000; i++) {
    table.GrowToCover(i);
    table[i] = expected(i);
  }
  for (uint64_t i = 0; i < 100000; i++) {
    auto* r = static_cast<uint64_t*>(arena.Allocate(48, alignof(uint64_t)));
    *r = i + 100001;
    records.push_back(r);
  }
  ReleaseUnusedLargePages();
  for (size_t i = 0; i < 1000000; i++) ASSERT_EQ(table[i], expected(i)) << i;
  for (uint64_t i = 0; i < records.size(); i++) ASSERT_EQ(*records[i], i + 1) << i;
}

}  // namespace
}  // namespace ryn::support
