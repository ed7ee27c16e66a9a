#include "support/large.h"

#include <sys/mman.h>

#include <algorithm>

#include <cstdint>
#include <cstring>

namespace ryn::support {

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(MADV_HUGEPAGE)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif

size_t mappedBytes(size_t bytes) { return (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1); }

}  // namespace

void* AllocateLarge(size_t bytes) {
  if (!kMapLarge || bytes < kLargePageBytes) return ::operator new(bytes);
  size_t size = mappedBytes(bytes);
  // A large page must start at a multiple of its size: map one more and give
  // back the parts before and after the aligned run.
  size_t span = size + kLargePageBytes;
  void* map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(map);
  uintptr_t aligned = (start + kLargePageBytes - 1) & ~(uintptr_t{kLargePageBytes} - 1);
  if (aligned > start) munmap(map, aligned - start);
  if (uintptr_t end = start + span, used = aligned + size; end > used) {
    munmap(reinterpret_cast<void*>(used), end - used);
  }
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void FreeLarge(void* at, size_t bytes) noexcept {
  if (at == nullptr) return;
  if (!kMapLarge || bytes < kLargePageBytes) {
    ::operator delete(at);
    return;
  }
  munmap(at, mappedBytes(bytes));
}

size_t LargeRoom(size_t bytes) {
  if (!kMapLarge || bytes < kLargePageBytes) return bytes;
  return mappedBytes(bytes);
}

void* ResizeLarge(void* at, size_t oldBytes, size_t newBytes, size_t usedBytes) {
  if (at == nullptr || oldBytes == 0) return AllocateLarge(newBytes);
  if (kMapLarge && oldBytes >= kLargePageBytes && newBytes >= kLargePageBytes) {
    size_t oldSize = mappedBytes(oldBytes), newSize = mappedBytes(newBytes);
    if (newSize == oldSize) return at;
    if (newSize > oldSize) {
      // In place when the addresses after the store are free; otherwise its
      // pages move to the start of a new aligned store, whole large pages
      // staying whole.
      if (mremap(at, oldSize, newSize, 0) != MAP_FAILED) {
        madvise(static_cast<char*>(at) + oldSize, newSize - oldSize, MADV_HUGEPAGE);
        return at;
      }
      void* to = AllocateLarge(newBytes);
      if (mremap(at, oldSize, oldSize, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED) return to;
      std::memcpy(to, at, usedBytes);
      FreeLarge(at, oldBytes);
      return to;
    }
  }
  void* to = AllocateLarge(newBytes);
  std::memcpy(to, at, std::min(usedBytes, newBytes));
  FreeLarge(at, oldBytes);
  return to;
}

}  // namespace ryn::support
