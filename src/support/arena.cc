#include "support/arena.h"

#include <utility>

namespace ryn::support {

namespace {
// Past this, a request would waste too much of a fresh block's room, or of
// the current block's rest if it took a fresh block's place.
constexpr size_t kOwnBlockBytes = BlockAllocator::kBlockBytes / 4;

uintptr_t alignUp(uintptr_t at, size_t align) { return (at + align - 1) & ~(uintptr_t{align} - 1); }
}  // namespace

BlockAllocator::BlockAllocator(BlockAllocator&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      next_(std::exchange(other.next_, nullptr)),
      end_(std::exchange(other.end_, nullptr)) {
  other.blocks_.clear();
}

BlockAllocator& BlockAllocator::operator=(BlockAllocator&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  next_ = std::exchange(other.next_, nullptr);
  end_ = std::exchange(other.end_, nullptr);
  other.blocks_.clear();
  return *this;
}

void BlockAllocator::Release() {
  blocks_.clear();
  next_ = end_ = nullptr;
}

void* BlockAllocator::grow(size_t size, size_t align) {
  // new[] gives memory aligned for any fundamental type; a larger alignment
  // needs room to move the start up to it.
  size_t slack = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? align - 1 : 0;
  if (size + slack > kOwnBlockBytes) {
    // The current block stays current, so the rest of its room is not lost.
    blocks_.emplace_back(new std::byte[size + slack]);
    return reinterpret_cast<void*>(alignUp(reinterpret_cast<uintptr_t>(blocks_.back().get()), align));
  }
  blocks_.emplace_back(new std::byte[kBlockBytes]);
  next_ = blocks_.back().get();
  end_ = next_ + kBlockBytes;
  uintptr_t aligned = alignUp(reinterpret_cast<uintptr_t>(next_), align);
  next_ = reinterpret_cast<std::byte*>(aligned + size);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace ryn::support
