// Memory for the records of a compilation, handed out one after another in
// large blocks and freed all together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ryn::support {

// A compilation makes millions of small records that all live until its end;
// one call to the system allocator each would cost more than making them,
// and a header each would waste memory. Records are placed one after another
// in 64 KiB blocks; a request of more than a quarter block gets a block of
// its own.
// The allocator runs no destructors: the arenas built on it keep their own
// lists of what needs one.
class BlockAllocator {
 public:
  static constexpr size_t kBlockBytes = size_t{64} << 10;

  BlockAllocator() = default;
  BlockAllocator(const BlockAllocator&) = delete;
  BlockAllocator& operator=(const BlockAllocator&) = delete;
  // The blocks change owner; the moved-from allocator is empty and usable.
  BlockAllocator(BlockAllocator&& other) noexcept;
  BlockAllocator& operator=(BlockAllocator&& other) noexcept;
  ~BlockAllocator() = default;

  // Room for `size` bytes at a multiple of `align`, a power of two. The
  // memory is uninitialised and stays where it is until Release.
  void* Allocate(size_t size, size_t align) {
    auto at = reinterpret_cast<uintptr_t>(next_);
    uintptr_t aligned = (at + align - 1) & ~(uintptr_t{align} - 1);
    if (next_ != nullptr && aligned + size <= reinterpret_cast<uintptr_t>(end_)) {
      next_ = reinterpret_cast<std::byte*>(aligned + size);
      return reinterpret_cast<void*>(aligned);
    }
    return grow(size, align);
  }

  // Frees every block; what was allocated must no longer be used.
  void Release();

  size_t BlockCount() const { return blocks_.size(); }

 private:
  void* grow(size_t size, size_t align);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;  // the free part of the current block
  std::byte* end_ = nullptr;
};

}  // namespace ryn::support
