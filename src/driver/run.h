// Running compiled programs: WebAssembly modules inside our runtime, native
// executables as waited-for child processes. This is the host side of the
// contract every back end shares: the exit status taken from the result of
// `main`, and the "error: " and "panic: " reports with their call-frame
// lines, read from the records a WebAssembly program leaves in its memory.
//
// A status is what the process should exit with: 0 to 255 in the ordinary
// case, 1 for a host-side failure, 101 for a panic, -1 for a native program
// ended by a signal (which the operating system turns into 255), or a guest's
// 32-bit result passed on as it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"

namespace ryn::driver {

// The standard streams of a run. The host writes its own messages and the
// "error: " / "panic: " reports to Stderr too, so that they interleave with
// the program's own writes in order.
struct RunStreams {
  runtime::InputStream Stdin = runtime::InputStream::Fd(0);
  runtime::OutputStream Stdout = runtime::OutputStream::Fd(1);
  runtime::OutputStream Stderr = runtime::OutputStream::Fd(2);
};

// Writes `text` to a stream the way a guest write would reach it.
void WriteStream(const runtime::OutputStream& stream, std::string_view text);

// A run whose standard output was collected.
struct Captured {
  std::string Output;
  int Status = 0;
};

// C-library modules by the import-module name the program links them under.
using CLibModules = std::map<std::string, std::string>;

// Runs a program module with the working directory mounted as "." and the
// C libraries instantiated beside it under their names. `args` are the
// program's arguments after its name.
int RunWasmStreamed(std::string_view module, const CLibModules& clibs, const std::string& name,
                    const std::vector<std::string>& args, const RunStreams& streams = {});

// Runs a program module with its standard output collected: no directory,
// no C library, its name as the only argument. Only the erased-main
// protocol reports on `err`; other failures are the status alone.
Captured RunWasmCaptured(std::string_view module, const std::string& name,
                         const runtime::OutputStream& err = runtime::OutputStream::Fd(2));

// The erased-main protocol, for a `main` that returns an error union and so
// takes the address of a 16-byte result buffer carved from "__heap_top".
int RunErasedMain(const runtime::Instance& instance, const runtime::Function& main,
                  const runtime::OutputStream& err);

struct PanicReport {
  bool Panicking = false;
  std::string Message;
  std::string Frames;  // FormatErrStack of the record's trace
};
// Whether the guest is panicking, and its panic record.
PanicReport ReadPanic(const runtime::Instance& instance);

// The "  at path:line:col" lines of a trace record, innermost frame first,
// at most 32. Reads outside the memory give zeros and empty texts.
std::string FormatErrStack(const std::optional<runtime::Memory>& memory, uint32_t record);

// Runs an executable at `path` (under `prefix`, an emulator command, when
// not empty) with the program's arguments and waits for it. A command that
// cannot be started prints "ryn run: exec: ..." and gives 1.
int RunNativeStreamed(const std::string& path, const std::vector<std::string>& prefix,
                      const std::vector<std::string>& args, const RunStreams& streams = {});

// Writes the executable's bytes to a temporary file, runs it (under
// `prefix` when not empty) with its standard output collected, and removes
// the file. Every failure of the host is status 1 without a message.
Captured RunNativeCaptured(std::string_view executable, const std::vector<std::string>& prefix,
                           const runtime::OutputStream& err = runtime::OutputStream::Fd(2));

// The words after the flags of `run`: an optional bin, then the program's
// arguments. A first word "--" (the second one written, the flag parser
// having dropped the first) means no bin; a "--" right after the bin is
// dropped; any later word, flags included, belongs to the program.
struct RunWords {
  std::string Bin;
  std::vector<std::string> Args;
};
RunWords SplitRunWords(const std::vector<std::string>& words);

// A monotonic clock in nanoseconds, for the timing line.
int64_t MonotonicNanos();

// The line of `run --timings`: a record separator byte, then
// "RYN_TIMINGS compile_ns=%d run_ns=%d\n".
std::string TimingsLine(int64_t compileNanos, int64_t runNanos);

}  // namespace ryn::driver
