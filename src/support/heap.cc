#include "support/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ryn::support {

void AdviseLargePages() {
#if !defined(__SANITIZE_ADDRESS__) && defined(MADV_HUGEPAGE) && defined(M_TOP_PAD)
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  static uintptr_t start = 0, advised = 0;
  if (start == 0) {
    // Room ahead of the heap's top, kept when memory is freed, so that the
    // steps between two calls mostly stay inside the advised part.
    mallopt(M_TOP_PAD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    void* top = sbrk(0);
    if (top == reinterpret_cast<void*>(-1)) return;
    start = (reinterpret_cast<uintptr_t>(top) + kLarge - 1) & ~(kLarge - 1);
    advised = start;
  }
  void* now = sbrk(0);
  if (now == reinterpret_cast<void*>(-1)) return;
  uintptr_t top = reinterpret_cast<uintptr_t>(now) & ~(kLarge - 1);
  if (top <= advised) return;
  madvise(reinterpret_cast<void*>(advised), top - advised, MADV_HUGEPAGE);
  advised = top;
#endif
}

}  // namespace ryn::support
