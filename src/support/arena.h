// Memory for the records of a compilation, handed out one after another in
// large blocks and freed all together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ryn::support {

// A compilation makes millions of small records that all live until its end;
// one call to the system allocator each would cost more than making them,
// and a header each would waste memory. Records are placed one after another
// in blocks: the first of 64 KiB, so a small program stays small, then each
// as large as all before it together, up to 8 MiB, so a large one takes few
// blocks, and those of 2 MiB or more in large pages. A request of more than a
// quarter of the next block gets a block of its own.
// The allocator runs no destructors: the arenas built on it keep their own
// lists of what needs one.
class BlockAllocator {
 public:
  static constexpr size_t kBlockBytes = size_t{64} << 10;
  static constexpr size_t kLargestBlockBytes = size_t{8} << 20;

  BlockAllocator() = default;
  BlockAllocator(const BlockAllocator&) = delete;
  BlockAllocator& operator=(const BlockAllocator&) = delete;
  // The blocks change owner; the moved-from allocator is empty and usable.
  BlockAllocator(BlockAllocator&& other) noexcept;
  BlockAllocator& operator=(BlockAllocator&& other) noexcept;
  ~BlockAllocator() { Release(); }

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

  struct Block {
    std::byte* at;
    size_t bytes;
  };
  std::byte* takeBlock(size_t bytes);

  std::vector<Block> blocks_;
  size_t shared_ = 0;  // the bytes of all blocks made to be shared
  std::byte* next_ = nullptr;  // the free part of the current block
  std::byte* end_ = nullptr;
};

}  // namespace ryn::support
