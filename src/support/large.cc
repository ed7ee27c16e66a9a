#include "support/large.h"

#include <sys/mman.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace ryn::support {

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(MADV_HUGEPAGE)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif

size_t mappedBytes(size_t bytes) { return (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1); }

constexpr size_t kSmallPageBytes = 4096;

// The mapped stores, so that the unused room at the end of each can be
// given back.
struct Mapped {
  std::byte* at;
  size_t bytes;
};
std::mutex mappedLock;
std::vector<Mapped>& mappedStores() {
  static auto* stores = new std::vector<Mapped>;
  return *stores;
}

// Records the store at `at` as `bytes` long, whether new or grown in place.
void remember(void* at, size_t bytes) {
  std::lock_guard hold(mappedLock);
  for (Mapped& store : mappedStores()) {
    if (store.at == at) {
      store.bytes = bytes;
      return;
    }
  }
  mappedStores().push_back(Mapped{static_cast<std::byte*>(at), bytes});
}

void forget(void* at) {
  std::lock_guard hold(mappedLock);
  auto& stores = mappedStores();
  for (size_t i = stores.size(); i-- > 0;) {
    if (stores[i].at == at) {
      stores[i] = stores.back();
      stores.pop_back();
      return;
    }
  }
}

bool allZero(const std::byte* page) {
  static const std::byte zeros[kSmallPageBytes] = {};
  return std::memcmp(page, zeros, kSmallPageBytes) == 0;
}

// Gives back the pages of zeros at the end of the part of `store` in memory:
// a store is filled from its start, and the first write past a large page's
// start brings in the whole large page, most of which may never be used.
// A page of zeros reads the same after it is given back.
void releaseZeroTail(const Mapped& store, std::vector<unsigned char>& resident) {
  size_t pages = store.bytes / kSmallPageBytes;
  resident.resize(pages);
  if (mincore(store.at, store.bytes, resident.data()) != 0) return;
  size_t last = pages;
  while (last > 0 && (resident[last - 1] & 1) == 0) last--;
  if (last == 0) return;
  // Only the last large page in memory is looked at: the room before it was
  // filled before the store grew past it.
  size_t floor = (last - 1) / (kLargePageBytes / kSmallPageBytes) * (kLargePageBytes / kSmallPageBytes);
  size_t from = last;
  while (from > floor && (resident[from - 1] & 1) != 0 && allZero(store.at + (from - 1) * kSmallPageBytes)) from--;
  if (from == last) return;
  madvise(store.at + from * kSmallPageBytes, (last - from) * kSmallPageBytes, MADV_DONTNEED);
}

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
  remember(reinterpret_cast<void*>(aligned), size);
  return reinterpret_cast<void*>(aligned);
}

void FreeLarge(void* at, size_t bytes) noexcept {
  if (at == nullptr) return;
  if (!kMapLarge || bytes < kLargePageBytes) {
    ::operator delete(at);
    return;
  }
  forget(at);
  munmap(at, mappedBytes(bytes));
}

void ReleaseUnusedLargePages() {
  if (!kMapLarge) return;
  std::lock_guard hold(mappedLock);
  std::vector<unsigned char> resident;
  for (const Mapped& store : mappedStores()) releaseZeroTail(store, resident);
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
        remember(at, newSize);
        madvise(static_cast<char*>(at) + oldSize, newSize - oldSize, MADV_HUGEPAGE);
        return at;
      }
      void* to = AllocateLarge(newBytes);
      if (mremap(at, oldSize, oldSize, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED) {
        forget(at);
        return to;
      }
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
