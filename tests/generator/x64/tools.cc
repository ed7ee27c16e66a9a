/*
 * Writes a byte vector to a file in binary mode, replacing what the file held before.
 */
#include "tools.h"

#include <fstream>

namespace ryn::generator::x64::testing {

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ryn::generator::x64::testing
