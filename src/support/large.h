// Memory for the big stores of a compilation, in 2 MB pages where the system
// allows them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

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

// The room AllocateLarge gives for a request of `bytes`: a mapped store runs
// to the end of its last large page.
size_t LargeRoom(size_t bytes);
// Makes the store at `at`, of `oldBytes` as asked of AllocateLarge (0 for
// none), hold `newBytes`, keeping its first `usedBytes`. A mapped store is
// moved by remapping its pages, so growing it neither copies nor faults in
// again what it holds.
void* ResizeLarge(void* at, size_t oldBytes, size_t newBytes, size_t usedBytes);

// Gives back the pages of zeros at the end of what each mapped store holds in
// memory. A store is filled from its start, and its first write past a large
// page's start brings in the whole large page: at a compilation's peak, most
// of the last one of each store may still be unused. A page of zeros reads
// the same once given back, and a store growing into it again takes it back
// in small pages.
void ReleaseUnusedLargePages();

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

namespace detail {
template <class Table>
[[gnu::noinline]] void GrowToCover(Table& table, size_t index) {
  constexpr size_t kAhead = 4096 / sizeof(typename Table::value_type);
  if (index >= table.capacity()) table.reserve(std::max({index + 1, table.capacity() * 2, kAhead}));
  table.resize(std::min(table.capacity(), std::max(index + 1, table.size() + kAhead)));
}
}  // namespace detail

// Makes `table[index]` exist in a dense table indexed by node number,
// zeroing a page of slots ahead at a time: numbers come in about walk order,
// so growing to exactly `index + 1` would grow the table at almost every
// node. Room still doubles, and slots past the room are never touched. Most
// calls find the slot there: they cost no call.
template <class Table>
void GrowToCover(Table& table, size_t index) {
  if (index >= table.size()) detail::GrowToCover(table, index);
}

// A dense table of trivially copyable entries indexed by node number, on
// AllocateLarge: its room doubles by remapping, not by copying, so a table
// of a large file is faulted in once, at its final size.
template <class T>
class DenseTable {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;

  DenseTable() = default;
  DenseTable(const DenseTable&) = delete;
  DenseTable& operator=(const DenseTable&) = delete;
  DenseTable(DenseTable&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        room_(std::exchange(other.room_, 0)) {}
  DenseTable& operator=(DenseTable&& other) noexcept {
    if (this != &other) {
      FreeLarge(data_, room_ * sizeof(T));
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      room_ = std::exchange(other.room_, 0);
    }
    return *this;
  }
  ~DenseTable() { FreeLarge(data_, room_ * sizeof(T)); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void push_back(T value) {
    if (size_ == room_) grow(size_ + 1);
    data_[size_++] = value;
  }

  // Makes `(*this)[index]` exist, zeroing a page of entries ahead at a time:
  // numbers come in about walk order, so growing to exactly `index + 1`
  // would grow the table at almost every node.
  void GrowToCover(size_t index) {
    if (index < size_) return;
    if (index >= room_) grow(index + 1);
    constexpr size_t kAhead = std::max<size_t>(1, 4096 / sizeof(T));
    size_t n = std::min(room_, std::max(index + 1, size_ + kAhead));
    std::fill(data_ + size_, data_ + n, T{});
    size_ = n;
  }

 private:
  void grow(size_t atLeast) {
    size_t want = std::max({atLeast, room_ * 2, 4096 / sizeof(T) + 1});
    if (want > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    data_ = static_cast<T*>(ResizeLarge(data_, room_ * sizeof(T), want * sizeof(T), size_ * sizeof(T)));
    room_ = LargeRoom(want * sizeof(T)) / sizeof(T);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
};

}  // namespace ryn::support
