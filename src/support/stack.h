// How close the calling thread is to the end of its stack. Recursive walks
// over syntax trees watch it beside their level count, so that builds with
// large frames (the sanitizers) or a small thread stack stop cleanly instead
// of overflowing.
#pragma once

#include <cstdint>

namespace ryn::support {

// The lowest frame address a recursive walk may reach on this thread, with
// room left below it for reporting and unwinding; 0 when the thread's stack
// cannot be found.
uintptr_t StackFloor();

// True when the caller's frame lies below the floor.
inline bool NearStackEnd() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < StackFloor();
}

}  // namespace ryn::support
