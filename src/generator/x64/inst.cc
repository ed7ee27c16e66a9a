#include "generator/x64/inst.h"

#include <array>

namespace ryn::generator::x64 {

namespace {

constexpr std::array<std::string_view, kMachOpKinds> kKindNames = {
#define RYN_X64_MACH_NAME(name, text) text,
    RYN_X64_MACH_KINDS(RYN_X64_MACH_NAME)
#undef RYN_X64_MACH_NAME
};

}  // namespace

std::string String(MachOpKind kind) {
  auto n = static_cast<int64_t>(kind);
  if (n < 0 || n >= kMachOpKinds) return "MachOpKind(" + std::to_string(n) + ")";
  return std::string(kKindNames[static_cast<size_t>(n)]);
}

}  // namespace ryn::generator::x64
