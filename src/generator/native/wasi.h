// The native side of the system interface: "@io" writes through the
// interface's fd_write, imported from the C include "wasi", which the C
// library does not have. A native back end serves it with a function of its
// own module over the C library's write, in the interface's contract:
// fd_write(fd, iovs, count, written) writes each buffer in turn, adds the
// bytes written up in *written (a u32) and returns 0, or kWasiIoError when a
// write fails. The program's buffers are {address, u32 length} records laid
// out by the native layout.
#pragma once

#include <cstdint>
#include <string_view>

#include "transform/lir/module.h"

namespace ryn::generator::native {

inline constexpr std::string_view kWasiLibrary = "wasi";
inline constexpr std::string_view kWasiFdWrite = "fd_write";
// The module-local function that serves the import on both native targets,
// under a name no C function and no Ryn function has.
inline constexpr std::string_view kWasiFdWriteSymbol = "wasi.fd_write";
// The C library's function the native fd_write calls, by its C symbol.
inline constexpr std::string_view kCWrite = "write";
// One buffer record: its address, then its u32 length, 16 bytes apart.
inline constexpr int32_t kIovecSize = 16;
inline constexpr int32_t kIovecLength = 8;
// The interface's error number of an I/O error.
inline constexpr int32_t kWasiIoError = 29;

// Whether the program imports `name` from the system interface.
inline bool WasiImport(const transform::lir::Module& program, std::string_view name) {
  for (const transform::lir::CImport& import : program.Imports) {
    if (import.Library == kWasiLibrary && import.Name == name) return true;
  }
  return false;
}

}  // namespace ryn::generator::native
