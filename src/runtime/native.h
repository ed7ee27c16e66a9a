// The native engine: each module is translated to C (runtime/engine/
// translate.h), compiled by the system C compiler into a shared object,
// loaded into the process and called through its glue. Host functions are
// the same C++ callbacks the interpreter calls, over the module's memory.
//
// Compiled modules are kept in a private cache under the user's cache
// directory ($XDG_CACHE_HOME, else ~/.cache; then ryn/native), named by a
// SHA-256 of the module bytes, the translator and glue versions, the
// compiler's identity and flags and the C runtime's source. Loading a shared
// object runs its code, so the cache is used only when nobody else can
// change the way to it: it is entered from "/" one directory at a time,
// and every directory on the way must be the user's or the superuser's and
// writable by nobody else (or sticky, like /tmp); the cache itself and each
// entry must be the user's alone, and an entry's checksum must match. An
// entry that fails is rebuilt, and a cache that cannot be trusted is not
// used at all (each module is then built in a private temporary
// directory). What is loaded is the file opened and checked, through its
// descriptor, never a path looked up again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/engine/engine.h"
#include "runtime/sandbox.h"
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

// The directory at the absolute `path`, open (O_PATH), entered from "/" one
// component at a time with no link followed by the kernel: a link the user
// or the superuser made is read and its target entered by the same rules.
// Every directory on the way must be trusted as above, the last one the
// user's alone; the last `creatable` components of `path` are made (mode
// 0700) when missing. An invalid descriptor when any of it fails.
UniqueFd OpenTrustedDirectory(std::string_view path, size_t creatable);

std::unique_ptr<engine::Engine> NewEngine(const Toolchain& toolchain);

}  // namespace ryn::runtime::native
