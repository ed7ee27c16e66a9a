#include "driver/target.h"

#include "support/quote.h"

namespace ryn::driver {

namespace {

// name, OS, architecture, back end; the order is the order of the "known"
// list.
#define RYN_TARGETS(X)                                                     \
  X("wasm", "wasm", "wasm32", &generator::wasm::kTarget)                   \
  X("x86-64-linux", "linux", "x86-64", &generator::x64::kTarget)           \
  X("arm64-linux", "linux", "arm64", &generator::arm64::kTarget)           \
  X("x86-32-linux", "linux", "x86-32", nullptr)                            \
  X("arm32-linux", "linux", "arm32", nullptr)                              \
  X("risc-v-64-linux", "linux", "risc-v-64", nullptr)                      \
  X("x86-64", "none", "x86-64", nullptr)                                   \
  X("x86-32", "none", "x86-32", nullptr)                                   \
  X("arm64", "none", "arm64", nullptr)                                     \
  X("arm32", "none", "arm32", nullptr)                                     \
  X("risc-v-64", "none", "risc-v-64", nullptr)

struct TargetRow {
  std::string_view name, os, arch;
  const generator::Target* backend;
};

constexpr TargetRow kTargets[] = {
#define RYN_TARGET_ROW(name, os, arch, backend) {name, os, arch, backend},
    RYN_TARGETS(RYN_TARGET_ROW)
#undef RYN_TARGET_ROW
};

std::string KnownTargetNames() {
  std::string out;
  for (const TargetRow& row : kTargets) {
    if (!out.empty()) out += ", ";
    out += row.name;
  }
  return out;
}

}  // namespace

support::Result<TargetPlatform> ResolveTarget(std::string_view name) {
  if (name.empty()) name = "wasm";
  for (const TargetRow& row : kTargets) {
    if (row.name == name) {
      return TargetPlatform{std::string(row.os), std::string(row.arch), row.backend};
    }
  }
  return support::Error::New("unsupported target " + support::Quote(name) +
                             " (known: " + KnownTargetNames() + ")");
}

const generator::Target& BackendForArch(std::string_view arch) {
  for (const TargetRow& row : kTargets) {
    if (row.arch == arch && row.backend != nullptr) return *row.backend;
  }
  return generator::wasm::kTarget;
}

}  // namespace ryn::driver
