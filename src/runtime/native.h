// The native engine: each module is translated to C (runtime/engine/
// translate.h), compiled by the system C compiler into a shared object,
// loaded into the process and called through its glue. Host functions are
// the same C++ callbacks the interpreter calls, over the module's memory.
//
// Compiled modules are kept in a private cache under the user's cache
// directory ($XDG_CACHE_HOME, else ~/.cache; then ryn/native), named by a
// SHA-256 of the module bytes, the translator and glue versions, the
// compiler's identity and flags and the C runtime's source. Loading a shared
// object runs its code, so an entry is used only when it and its directory
// belong to the user and nobody else can write them, and only when its
// checksum matches; an entry that fails either check is rebuilt, and a cache
// that cannot be trusted is not used at all (each module is then built in a
// private temporary directory).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/engine.h"
#include "support/error.h"

namespace ryn::runtime::native {

// What compiling needs: the C compiler, the C runtime's source, and their
// identity for the cache key.
struct Toolchain {
  std::string compiler;        // an absolute path
  std::string runtime_source;  // wasm-rt-impl.c
  std::vector<std::string> flags;
  std::string identity;
};

// The toolchain of this machine, looked up once; none when a part is
// missing.
const std::optional<Toolchain>& FindToolchain();

// The cache directory as configured by the environment; "" when neither
// XDG_CACHE_HOME nor HOME gives one.
std::string CacheDirectory();

std::unique_ptr<engine::Engine> NewEngine(const Toolchain& toolchain);

}  // namespace ryn::runtime::native
