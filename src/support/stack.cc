/*
 * Finds how far down a recursive walk may go on the calling thread, and runs work on a larger
 * stack. The floor is cached per thread, so a thread made by RunOnFreshStack looks up its own.
 */
#include "support/stack.h"

#include <pthread.h>

#include <algorithm>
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
  // An 8 MiB stack keeps 7.75 MiB above the floor. One of 512 KiB or less gives 0, and no address
  // is below that, so NearStackEnd stays false.
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 2 * kStackReserve) {
    floor = reinterpret_cast<uintptr_t>(low) + kStackReserve;
  }
  pthread_attr_destroy(&attr);
  return floor;
}

}  // namespace

namespace detail {

constinit thread_local uintptr_t stackFloor = kFloorUnknown;

// Finding the stack reads the process's memory map: once per thread.
uintptr_t FindStackFloor() {
  stackFloor = findStackFloor();
  return stackFloor;
}

}  // namespace detail

bool RunOnFreshStack(void (*work)(void*), void* arg, size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  struct Call {
    void (*work)(void*);
    void* arg;
  } call{work, arg};
  auto run = [](void* c) -> void* {
    static_cast<Call*>(c)->work(static_cast<Call*>(c)->arg);
    return nullptr;
  };
  pthread_t thread;
  bool made = pthread_attr_setstacksize(&attr, std::max(bytes, kFreshStackBytes)) == 0 &&
              pthread_create(&thread, &attr, run, &call) == 0;
  pthread_attr_destroy(&attr);
  // The join also keeps `call`, a local of this frame, alive while the thread uses it.
  if (made) pthread_join(thread, nullptr);
  return made;
}

}  // namespace ryn::support
