// Owns the records of one compilation that other records point to (symbols,
// scopes, closure descriptions, instances, witness tables, LIR functions).
// They never move and live as long as the arena, that is the context.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/arena.h"

namespace ryn::transform {

// Records are placed one after another in the allocator's blocks rather than
// each in an allocation of its own: a large program makes hundreds of
// thousands of them. They are destroyed in the order they were made.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Destructor& d : destructors_) d.Destroy(d.Record);
  }

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    T* record = new (blocks_.Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      destructors_.push_back({record, [](void* p) { static_cast<T*>(p)->~T(); }});
    }
    count_++;
    return record;
  }

  size_t size() const { return count_; }

 private:
  struct Destructor {
    void* Record;
    void (*Destroy)(void*);
  };

  support::BlockAllocator blocks_;
  std::vector<Destructor> destructors_;  // in making order
  size_t count_ = 0;
};

}  // namespace ryn::transform
