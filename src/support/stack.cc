#include "support/stack.h"

#include <pthread.h>

#include <cstddef>

namespace ryn::support {

namespace {

// Room left on the stack below the deepest walking frame.
constexpr uintptr_t kStackReserve = 256 * 1024;

uintptr_t findStackFloor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  uintptr_t floor = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 2 * kStackReserve) {
    floor = reinterpret_cast<uintptr_t>(low) + kStackReserve;
  }
  pthread_attr_destroy(&attr);
  return floor;
}

}  // namespace

uintptr_t StackFloor() {
  // Finding the stack reads the process's memory map: once per thread.
  thread_local const uintptr_t floor = findStackFloor();
  return floor;
}

}  // namespace ryn::support
