// The run-time contract between a WebAssembly module and the host that runs
// it: the exports the host looks up, the call-site record and the panic
// record it reads out of linear memory, and the exit status of a panic. The
// generator writes code against these numbers and the driver's runner reads
// them back; a module carries its own panic and frame code, so the host
// links nothing of ours into it.
#pragma once

#include <cstdint>
#include <string_view>

#include "generator/native/runtime.h"

namespace ryn::generator::wasm {

// The exports the host reads besides `main`.
inline constexpr std::string_view kStartExport = "_start";          // the WASI entry: calls a plain main
inline constexpr std::string_view kPanickingExport = "__panicking";  // global: 1 while a panic is pending
inline constexpr std::string_view kPanicRecordExport = "__panic_rec";  // function: the panic record's address
inline constexpr std::string_view kHeapTopExport = "__heap_top";     // global: the heap's bump pointer
// Functions of a main returning an error: its message, and its trace, from
// the address of the error payload.
inline constexpr std::string_view kErrorMessageExport = "__errmsg";
inline constexpr std::string_view kErrorTraceExport = "__errstack";

// The call-site record, little-endian 32-bit words: where a call that may
// panic or reads frames was made. The frame region holds them oldest first.
struct FrameRecord {
  static constexpr uint32_t kSize = 16;
  static constexpr uint32_t kPath = 0;        // address of the file path's bytes, 0 when unknown
  static constexpr uint32_t kPathLength = 4;  // its length in bytes
  static constexpr uint32_t kLine = 8;        // 1-based line, 0 when unknown
  static constexpr uint32_t kColumn = 12;     // 1-based byte column, 0 when unknown
};
// The call-frame region: 4,096 records.
inline constexpr uint32_t kFrameRegionSize = 65536;
static_assert(kFrameRegionSize / FrameRecord::kSize == native::kFrameRecordCapacity);

// The panic record: message address and length, the innermost call-site
// records (oldest first), their count. The message buffer follows it.
struct PanicRecord {
  static constexpr uint32_t kMessage = 0;
  static constexpr uint32_t kMessageLength = 4;
  static constexpr uint32_t kFrames = 8;
  static constexpr uint32_t kMaxFrames = 32;
  static constexpr uint32_t kFrameCount = kFrames + kMaxFrames * FrameRecord::kSize;
  static constexpr uint32_t kSize = kFrameCount + 4;
};
static_assert(PanicRecord::kSize == 524);
inline constexpr uint32_t kPanicMessageMax = native::kPanicMessageMax;

// The result record the host reserves at the heap's top for a main that
// returns an error: a word that is 0 on success, then the payload.
inline constexpr uint32_t kResultRecordSize = 16;

// The exit status of a run whose panic reached the end of main, as on the
// native targets.
inline constexpr int kPanicStatus = native::kExitPanic;

}  // namespace ryn::generator::wasm
