#include "support/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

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
    // The heap starts small; grow it by the room now, so that it is advised
    // before the first of its pages is touched: a page touched first in 4 KB
    // stays in 4 KB. A block of 64 KB comes from the heap, not from a
    // mapping of its own, and the few the first heap holds are soon spent.
    void* blocks[8];
    int held = 0;
    while (held < 8 && sbrk(0) == top) blocks[held++] = malloc(64 << 10);
    for (int i = 0; i < held; i++) free(blocks[i]);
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
