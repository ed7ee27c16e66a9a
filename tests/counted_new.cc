#include "counted_new.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

size_t held = 0;
size_t peak = 0;
size_t allocated = 0;
size_t allocations = 0;
// Each block starts with its size, so delete knows what to take off.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t bytes) noexcept {
  auto* at = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (at == nullptr) return nullptr;
  std::memcpy(at, &bytes, sizeof bytes);
  held += bytes;
  allocated += bytes;
  allocations++;
  peak = std::max(peak, held);
  return at + kHeader;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  auto* at = static_cast<unsigned char*>(p) - kHeader;
  size_t bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  held -= bytes;
  std::free(at);
}

}  // namespace

namespace ryn::counted {
size_t HeldBytes() { return held; }
size_t PeakBytes() { return peak; }
void StartPeak() { peak = held; }
size_t AllocatedBytes() { return allocated; }
size_t Allocations() { return allocations; }
}  // namespace ryn::counted

// Every form a caller may reach, the nothrow and array ones too: a form left
// out would be served by the library's or a sanitizer's own allocator,
// whose blocks have no size in front for the delete here to read.
void* operator new(size_t bytes) {
  if (void* p = Allocate(bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
