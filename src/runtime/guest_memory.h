// Bounds-checked access to a guest's linear memory from host functions.
// Guest pointers and lengths are never trusted: every range is checked in
// 64-bit arithmetic, so no sum of guest numbers can wrap around.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace ryn::runtime {

class GuestMemory {
 public:
  GuestMemory(uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  uint64_t size() const { return size_; }

  // True when [offset, offset + length) lies inside the memory.
  bool Contains(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // The accessors below expect a range that Contains accepted.
  uint8_t* At(uint64_t offset) const { return data_ + offset; }
  std::string_view Bytes(uint64_t offset, uint64_t length) const {
    return {reinterpret_cast<const char*>(data_ + offset), static_cast<size_t>(length)};
  }
  uint8_t LoadU8(uint64_t offset) const { return data_[offset]; }
  uint16_t LoadU16(uint64_t offset) const { return Load<uint16_t>(offset); }
  uint32_t LoadU32(uint64_t offset) const { return Load<uint32_t>(offset); }
  uint64_t LoadU64(uint64_t offset) const { return Load<uint64_t>(offset); }
  void StoreU8(uint64_t offset, uint8_t v) const { data_[offset] = v; }
  void StoreU16(uint64_t offset, uint16_t v) const { Store(offset, v); }
  void StoreU32(uint64_t offset, uint32_t v) const { Store(offset, v); }
  void StoreU64(uint64_t offset, uint64_t v) const { Store(offset, v); }
  void StoreBytes(uint64_t offset, std::string_view bytes) const {
    if (!bytes.empty()) std::memcpy(data_ + offset, bytes.data(), bytes.size());
  }

 private:
  // WebAssembly memory is little-endian, like the only host we build for.
  template <typename T>
  T Load(uint64_t offset) const {
    T v;
    std::memcpy(&v, data_ + offset, sizeof v);
    return v;
  }
  template <typename T>
  void Store(uint64_t offset, T v) const {
    std::memcpy(data_ + offset, &v, sizeof v);
  }

  uint8_t* data_;
  uint64_t size_;
};

}  // namespace ryn::runtime
