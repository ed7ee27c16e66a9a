// Owns the records of one compilation that other records point to (symbols,
// scopes, closure descriptions, instances, witness tables, LIR functions).
// They never move and live as long as the arena, that is the context.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace ryn::transform {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    T* raw = object.get();
    objects_.push_back(std::move(object));
    return raw;
  }

  size_t size() const { return objects_.size(); }

 private:
  std::vector<std::shared_ptr<void>> objects_;
};

}  // namespace ryn::transform
