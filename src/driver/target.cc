#include "driver/target.h"

#include "support/quote.h"

namespace ryn::driver {

namespace {

// name, OS, architecture; the order is the order of the "known" list.
#define RYN_TARGETS(X)                          \
  X("wasm", "wasm", "wasm32")                   \
  X("x86-64-linux", "linux", "x86-64")          \
  X("arm64-linux", "linux", "arm64")            \
  X("x86-32-linux", "linux", "x86-32")          \
  X("arm32-linux", "linux", "arm32")            \
  X("risc-v-64-linux", "linux", "risc-v-64")    \
  X("x86-64", "none", "x86-64")                 \
  X("x86-32", "none", "x86-32")                 \
  X("arm64", "none", "arm64")                   \
  X("arm32", "none", "arm32")                   \
  X("risc-v-64", "none", "risc-v-64")

struct TargetRow {
  std::string_view name, os, arch;
};

constexpr TargetRow kTargets[] = {
#define RYN_TARGET_ROW(name, os, arch) {name, os, arch},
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
    if (row.name == name) return TargetPlatform{std::string(row.os), std::string(row.arch)};
  }
  return support::Error::New("unsupported target " + support::Quote(name) +
                             " (known: " + KnownTargetNames() + ")");
}

}  // namespace ryn::driver
