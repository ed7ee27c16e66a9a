// SHA-256, for keys that name content (a compiled module in the cache) and
// for checking that stored bytes are the ones written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ryn::support {

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view bytes);
  std::array<uint8_t, 32> Finish();
  // The digest of `bytes` at once.
  static std::array<uint8_t, 32> Of(std::string_view bytes);
  static std::string Hex(const std::array<uint8_t, 32>& digest);

 private:
  void Block(const uint8_t* block);
  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t used_ = 0;
  uint64_t length_ = 0;
};

}  // namespace ryn::support
