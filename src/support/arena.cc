#include "support/arena.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "support/large.h"

namespace ryn::support {

namespace {
uintptr_t alignUp(uintptr_t at, size_t align) { return (at + align - 1) & ~(uintptr_t{align} - 1); }
}  // namespace

BlockAllocator::BlockAllocator(BlockAllocator&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      shared_(std::exchange(other.shared_, 0)),
      next_(std::exchange(other.next_, nullptr)),
      end_(std::exchange(other.end_, nullptr)) {
  other.blocks_.clear();
}

BlockAllocator& BlockAllocator::operator=(BlockAllocator&& other) noexcept {
  if (this == &other) return *this;
  Release();
  blocks_ = std::move(other.blocks_);
  shared_ = std::exchange(other.shared_, 0);
  next_ = std::exchange(other.next_, nullptr);
  end_ = std::exchange(other.end_, nullptr);
  other.blocks_.clear();
  return *this;
}

void BlockAllocator::Release() {
  for (const Block& b : blocks_) FreeLarge(b.at, b.bytes);
  blocks_.clear();
  shared_ = 0;
  next_ = end_ = nullptr;
}

std::byte* BlockAllocator::takeBlock(size_t bytes) {
  blocks_.reserve(blocks_.size() + 1);  // so the push below cannot lose the block
  auto* at = static_cast<std::byte*>(AllocateLarge(bytes));
  blocks_.push_back(Block{at, bytes});
  return at;
}

void* BlockAllocator::grow(size_t size, size_t align) {
  size_t fresh = std::clamp(std::bit_floor(shared_), kBlockBytes, kLargestBlockBytes);
  // Operator new gives memory aligned for any fundamental type, and a mapped
  // block starts at a large page; a larger alignment needs room to move the
  // start up to it.
  size_t slack = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? align - 1 : 0;
  if (size + slack > fresh / 4) {
    // Past a quarter of a fresh block, a request would waste too much of its
    // room, or of the current block's rest if it took a fresh block's place:
    // it gets a block of its own and the current block stays current.
    std::byte* own = takeBlock(size + slack);
    return reinterpret_cast<void*>(alignUp(reinterpret_cast<uintptr_t>(own), align));
  }
  next_ = takeBlock(fresh);
  end_ = next_ + fresh;
  shared_ += fresh;
  uintptr_t aligned = alignUp(reinterpret_cast<uintptr_t>(next_), align);
  next_ = reinterpret_cast<std::byte*>(aligned + size);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace ryn::support
