// How close the calling thread is to the end of its stack. Recursive walks
// over syntax trees watch it beside their level count, so that builds with
// large frames (the sanitizers) or a small thread stack stop cleanly instead
// of overflowing; a walk that must not stop goes on on a fresh stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryn::support {

namespace detail {
// The floor of the calling thread once it was looked for; kFloorUnknown
// before. Read inline, since walks ask for it at every node.
inline constexpr uintptr_t kFloorUnknown = ~uintptr_t{0};
extern constinit thread_local uintptr_t stackFloor;
uintptr_t FindStackFloor();
}  // namespace detail

// The lowest frame address a recursive walk may reach on this thread, with
// room left below it for reporting and unwinding; 0 when the thread's stack
// cannot be found.
inline uintptr_t StackFloor() {
  uintptr_t floor = detail::stackFloor;
  return floor != detail::kFloorUnknown ? floor : detail::FindStackFloor();
}

// True when the caller's frame lies below the floor.
inline bool NearStackEnd() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < StackFloor();
}

// The stack of the thread RunOnFreshStack makes: address space only, pages
// are used as the walk reaches them.
inline constexpr size_t kFreshStackBytes = size_t{64} << 20;

// Runs work(arg) on a new thread with a stack of `bytes` (kFreshStackBytes
// when fewer) and waits for it to end; false when no thread could be made
// (work did not run).
bool RunOnFreshStack(void (*work)(void*), void* arg, size_t bytes = kFreshStackBytes);

template <class Work>
bool RunOnFreshStack(Work& work, size_t bytes = kFreshStackBytes) {
  return RunOnFreshStack([](void* w) { (*static_cast<Work*>(w))(); }, &work, bytes);
}

}  // namespace ryn::support
