/*
 * Keeps one table of compilation targets and answers three lookups on it: by target name, by
 * architecture, and by back end. The table is generated from a macro list, and each lookup is a
 * linear scan that takes the first match, so row order decides both the error text and which back
 * end serves an architecture. Names without a back end stay in the table, so they resolve but
 * cannot supply a generator.
 */
#include "driver/target.h"

#include "driver/program.h"
#include "support/fatal.h"
#include "support/quote.h"

namespace ryn::driver {

namespace {

// name, OS, architecture, back end, how its output is written and run; the
// order is the order of the "known" list.
#define RYN_TARGETS(X)                                                                       \
  X("wasm", "wasm", "wasm32", &generator::wasm::kTarget, &kModuleSteps)                      \
  X("x86-64-linux", "linux", "x86-64", &generator::x64::kTarget, &kExecutableSteps)          \
  X("arm64-linux", "linux", "arm64", &generator::arm64::kTarget, &kExecutableSteps)          \
  X("x86-32-linux", "linux", "x86-32", nullptr, nullptr)                                     \
  X("arm32-linux", "linux", "arm32", nullptr, nullptr)                                       \
  X("risc-v-64-linux", "linux", "risc-v-64", nullptr, nullptr)                               \
  X("x86-64", "none", "x86-64", nullptr, nullptr)                                            \
  X("x86-32", "none", "x86-32", nullptr, nullptr)                                            \
  X("arm64", "none", "arm64", nullptr, nullptr)                                              \
  X("arm32", "none", "arm32", nullptr, nullptr)                                              \
  X("risc-v-64", "none", "risc-v-64", nullptr, nullptr)

// In each row `backend` and `steps` are either both set or both null. The string views point at
// literals, which live as long as the program.
struct TargetRow {
  std::string_view name, os, arch;
  const generator::Target* backend;
  const ProgramSteps* steps;
};

const TargetRow kTargets[] = {
#define RYN_TARGET_ROW(name, os, arch, backend, steps) {name, os, arch, backend, steps},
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
    // "arm64" matches the Linux row, and the bare arm64 row has no back end to offer. "x86-32"
    // matches only rows without one and so falls through to WebAssembly.
    if (row.arch == arch && row.backend != nullptr) return *row.backend;
  }
  return generator::wasm::kTarget;
}

const ProgramSteps& StepsOf(const generator::Target& backend) {
  for (const TargetRow& row : kTargets) {
    // Back ends are compared by address, so the caller must pass the table's own object; a copy
    // would not be found.
    if (row.backend == &backend && row.steps != nullptr) return *row.steps;
  }
  // Nothing is returned after this call, so the function relies on Fatal not returning.
  support::Fatal("driver", "no program steps for target " + std::string(backend.Name));
}

}  // namespace ryn::driver
