// The run-time contract every native program keeps, whichever machine it
// runs on: the process-wide data symbols its object defines (zero at load),
// the call-site record behind traces, the panic record, the defer stack of a
// function, the exit statuses of `main`, and the fixed panic messages, which
// the WebAssembly runtime surface prints in the same words. A native back end
// emits code against these numbers; nothing in a native program links a
// run-time library of ours.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ryn::generator::native {

// The data symbols, by name and size in bytes.
inline constexpr std::string_view kArgc = "__argc";  // argument count given to the C `main`
inline constexpr std::string_view kArgv = "__argv";  // argument vector given to the C `main`
inline constexpr std::string_view kPanicking = "__panicking";  // 1 while a panic is pending
inline constexpr std::string_view kPanicRecord = "__panic_record";
inline constexpr std::string_view kFrameRegion = "__frame_region";  // the call-site records
inline constexpr std::string_view kFrameSp = "__frame_sp";          // the next free record
inline constexpr std::string_view kFrameDepth = "__frame_depth";    // live records
inline constexpr std::string_view kFrameBaseBlock = "__frame_base_block";  // region address, region size

struct DataSymbol {
  std::string_view Name;
  uint64_t Size = 0;
};

inline constexpr uint64_t kPanicRecordSize = 1024;

// The call-site record, little-endian: where a call that may panic or reads
// frames was made. The frame region holds them oldest first; the panic
// record keeps a copy of the innermost ones.
struct FrameRecord {
  static constexpr uint64_t kSize = 24;
  static constexpr uint64_t kPath = 0;        // 8: address of the file path's bytes, 0 when unknown
  static constexpr uint64_t kPathLength = 8;  // 8: its length in bytes
  static constexpr uint64_t kLine = 16;       // 4: 1-based line, 0 when unknown
  static constexpr uint64_t kColumn = 20;     // 4: 1-based byte column, 0 when unknown
};
// The records the frame region holds: as many as WebAssembly's region of
// 64 KiB holds of its 16-byte records, so that a recursion the records stop
// stops at the same depth, with the same output, on every target.
inline constexpr uint64_t kFrameRecordCapacity = 4096;
inline constexpr uint64_t kFrameRegionSize = kFrameRecordCapacity * FrameRecord::kSize;

// Every program has the argument symbols, which `main` fills at entry.
inline constexpr DataSymbol kArgSymbols[] = {{kArgc, 8}, {kArgv, 8}};
// A program that can panic has the panic flag and record.
inline constexpr DataSymbol kPanicSymbols[] = {{kPanicking, 4}, {kPanicRecord, kPanicRecordSize}};
// A program that can panic or reads its own call chain has the frame stack.
inline constexpr DataSymbol kFrameSymbols[] = {
    {kFrameRegion, kFrameRegionSize}, {kFrameSp, 8}, {kFrameDepth, 4}, {kFrameBaseBlock, 16}};

// The panic record, little-endian. The message is not copied: the record
// points at its bytes.
struct PanicRecord {
  static constexpr uint64_t kMessage = 0;        // 8: address of the message's bytes
  static constexpr uint64_t kMessageLength = 8;  // 8: its length
  static constexpr uint64_t kFrames = 16;        // the innermost call-site records, oldest first
  static constexpr uint64_t kMaxFrames = 32;
  static constexpr uint64_t kFrameCount = kFrames + kMaxFrames * FrameRecord::kSize;  // 4: records saved
};
static_assert(PanicRecord::kFrameCount + 4 <= kPanicRecordSize);

// The message a panic is raised with is copied at the raise (the frame that
// holds it may be given back while the panic unwinds) into a buffer of this
// many bytes, on every target alike. A longer one is cut back to a character
// boundary so that the bytes kept and kPanicMessageCut fit the buffer.
inline constexpr uint64_t kPanicMessageMax = 256;
inline constexpr std::string_view kPanicMessageCut = "\xE2\x80\xA6";  // "…"

// The module-local function every panic calls with the message's address
// and length: it copies the message and the innermost call-site records
// into the panic record and sets the panic flag.
inline constexpr std::string_view kPanicBegin = "panic.begin";
// The module-local buffer the message is copied into.
inline constexpr std::string_view kPanicMessage = "panic.message";
// The module-local words a program that can panic keeps beside the contract:
// the stack's lowest address a frame may reach and the bytes aggregate
// locals may still take (both set by `main`), and the bytes heap boxes have
// taken so far.
inline constexpr std::string_view kStackLimitSymbol = "stack.limit";
inline constexpr std::string_view kAggregateBudgetSymbol = "stack.aggregates";

// An interface holds its data by address: a value is copied into a heap
// box from the C library's allocator, called by its C symbol; a null result
// panics kOutOfMemory. A box in the frame would dangle once the interface
// outlives the function.
inline constexpr std::string_view kBoxAllocator = "malloc";
// The bytes all boxes of a run may take together (each rounded up to 8):
// what the WebAssembly target's 32-bit memory leaves its heap at best (4 GiB
// less the 65 KiB below its heap base and the host's 16-byte result
// record), so that a program runs out of memory where it does there
// although malloc, under the kernel's overcommit, would hand out far more.
inline constexpr uint64_t kBoxHeapLimit = (uint64_t{1} << 32) - 66560 - 16;
// The module-local 8-byte counter of the bytes boxes have taken so far.
inline constexpr std::string_view kBoxHeapUsedSymbol = "heap.boxes";

// The module-local data of a program that can panic, in the order both
// native objects lay it out.
inline constexpr DataSymbol kPanicStateSymbols[] = {
    {kPanicMessage, kPanicMessageMax}, {kStackLimitSymbol, 8}, {kAggregateBudgetSymbol, 8}, {kBoxHeapUsedSymbol, 8}};

// The defer stack of a function: one 4-byte site id per registered defer.
// A function that registers in a loop has room for this many ids, and the
// next registration panics; one that does not has one entry per site.
inline constexpr uint64_t kDeferIdSize = 4;
inline constexpr uint64_t kLoopDeferCapacity = 64;

// The C library's start-up code calls the C function `main`, which the
// object defines as the entry: it sets the process up once, calls the
// program's `main` under this name (so that `main` may call itself like any
// other function) and turns its result into the exit status.
inline constexpr std::string_view kCEntry = "main";
inline constexpr std::string_view kProgramMainSymbol = "ryn.main";
// The symbol a function of the program is emitted under: its own name, but
// for the program's `main`.
inline std::string_view FunctionSymbol(std::string_view name) {
  return name == kCEntry ? kProgramMainSymbol : name;
}

// Exit statuses of the process beside the success payload of `main`.
inline constexpr int kExitError = 1;   // `main` returned an error, reported on standard error
inline constexpr int kExitPanic = 101;  // a panic reached the end of `main`

// The report lines written to standard error.
inline constexpr std::string_view kErrorPrefix = "error: ";
inline constexpr std::string_view kPanicPrefix = "panic: ";

// The messages of the panics the generated code raises itself.
inline constexpr std::string_view kStackOverflow = "stack overflow";
inline constexpr std::string_view kDivideByZero = "integer divide by zero";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kDeferStackOverflow = "defer stack overflow";

}  // namespace ryn::generator::native
