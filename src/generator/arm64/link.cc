#include "generator/arm64/link.h"

#include "generator/native/link.h"
#include "support/process.h"

namespace ryn::generator::arm64 {
std::string FindCC() { return support::LookPath("aarch64-linux-gnu-gcc"); }

// The cross compiler's C library is linked in whole: the emulator runs the
// executable without the target's dynamic loader.
support::Error LinkWithCSources(const std::string& cc, const std::string& object,
                                const std::vector<std::string>& sources,
                                const std::string& outPath) {
  return native::LinkObject(cc, {"-static"}, object, sources, outPath);
}

support::Error Link(const std::string& cc, const std::string& object, const std::string& outPath) {
  return LinkWithCSources(cc, object, {}, outPath);
}

std::vector<std::string> RunPrefix() {
  std::string qemu = support::LookPath("qemu-aarch64");
  if (qemu.empty()) return {};
  return {qemu};
}

}  // namespace ryn::generator::arm64
