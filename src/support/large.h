// Memory for the big stores of a compilation, in 2 MB pages where the system
// allows them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>

namespace ryn::support {

// A store of 2 MB or more is mapped on its own and advised for 2 MB pages:
// a large check touches hundreds of megabytes once each, and in 4 KB pages
// faulting them in and missing the TLB on them takes a large share of its
// time. Smaller requests go to operator new, so small programs stay small.
// Under a sanitizer every request goes to operator new, whose allocator
// watches it.
constexpr size_t kLargePageBytes = size_t{2} << 20;

void* AllocateLarge(size_t bytes);
// `bytes` is what was asked of AllocateLarge for `at`.
void FreeLarge(void* at, size_t bytes) noexcept;

// A standard allocator over AllocateLarge, for the vectors sized from node
// counts.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* at, size_t n) noexcept { FreeLarge(at, n * sizeof(T)); }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// Makes `table[index]` exist in a dense table indexed by node number,
// zeroing a page of slots ahead at a time: numbers come in about walk order,
// so growing to exactly `index + 1` would grow the table at almost every
// node. Room still doubles, and slots past the room are never touched.
template <class Table>
void GrowToCover(Table& table, size_t index) {
  if (index < table.size()) return;
  constexpr size_t kAhead = 4096 / sizeof(typename Table::value_type);
  if (index >= table.capacity()) table.reserve(std::max({index + 1, table.capacity() * 2, kAhead}));
  table.resize(std::min(table.capacity(), std::max(index + 1, table.size() + kAhead)));
}

}  // namespace ryn::support
