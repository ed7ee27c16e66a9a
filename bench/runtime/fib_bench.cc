// Runs recursive Fibonacci in the WebAssembly runtime and as native code and
// prints both times and their ratio: how much slower the interpreter is.
//   bench_runtime [n]   (default 27)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/runtime.h"

// Loads the module at RYN_FIB_WASM, times one call of its exported fib, then times native_fib with
// the same argument. The two results must agree before any time is printed. A failed
// instantiation, a failed call or a mismatch is reported on stderr and ends the run with status 1.
extern "C" uint32_t native_fib(uint32_t n);

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ryn::runtime;
  // volatile forces a real read at each use, so the compiler cannot work out the native call for a
  // known 27.
  volatile uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 27;

  std::ifstream in(RYN_FIB_WASM, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  Runtime runtime;
  auto made = runtime.Instantiate(bytes.str(), {});
  // Not ok can also mean that the guest exited, so error() is read only when failed() is true.
  if (!made.ok()) {
    std::fprintf(stderr, "bench_runtime: instantiate %s: %s\n", RYN_FIB_WASM,
                 made.failed() ? made.error().Text().c_str() : "exited");
    return 1;
  }
  auto fib = made.value()->ExportedFunction("fib");

  auto start = std::chrono::steady_clock::now();
  auto result = fib->Call({Value::I32(static_cast<int32_t>(n))});
  double wasm_seconds = Seconds(start);
  if (!result.ok()) {
    std::fprintf(stderr, "bench_runtime: fib: %s\n", result.failed() ? result.error().Text().c_str() : "exited");
    return 1;
  }

  start = std::chrono::steady_clock::now();
  uint32_t native = native_fib(n);
  double native_seconds = Seconds(start);

  uint32_t guest = result.value()[0].AsU32();
  if (guest != native) {
    std::fprintf(stderr, "bench_runtime: results differ: wasm %u, native %u\n", guest, native);
    return 1;
  }
  std::printf("fib(%u) = %u\n", static_cast<uint32_t>(n), guest);
  // A native time of zero prints a ratio of 0.0 instead of dividing by it.
  std::printf("runtime: %.3f s\nnative:  %.6f s\nratio:   %.1fx\n", wasm_seconds, native_seconds,
              native_seconds > 0 ? wasm_seconds / native_seconds : 0.0);
  return 0;
}
