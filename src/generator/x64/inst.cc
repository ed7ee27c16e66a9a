#include "generator/x64/inst.h"

#include <array>
#include <mutex>

#include "absl/container/node_hash_set.h"

namespace ryn::generator::x64 {

namespace {

constexpr std::array<std::string_view, kMachOpKinds> kKindNames = {
#define RYN_X64_MACH_NAME(name, text) text,
    RYN_X64_MACH_KINDS(RYN_X64_MACH_NAME)
#undef RYN_X64_MACH_NAME
};

}  // namespace

const std::string MachSymbol::kEmpty;

MachSymbol::MachSymbol(std::string_view name) {
  if (name.empty()) return;
  // Selection on several threads names symbols at once; a node set keeps
  // each text where it was first stored.
  static std::mutex mu;
  static absl::node_hash_set<std::string>* names = new absl::node_hash_set<std::string>();
  std::lock_guard<std::mutex> lock(mu);
  text_ = &*names->emplace(name).first;
}

std::string String(MachOpKind kind) {
  auto n = static_cast<int64_t>(kind);
  if (n < 0 || n >= kMachOpKinds) return "MachOpKind(" + std::to_string(n) + ")";
  return std::string(kKindNames[static_cast<size_t>(n)]);
}

}  // namespace ryn::generator::x64
