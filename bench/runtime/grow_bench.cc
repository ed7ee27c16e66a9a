// Grows a guest's memory one page at a time in the WebAssembly runtime, and
// a vector of bytes the same way in host code, and prints both times,
// their ratio and the process's peak resident memory after each.
//   bench_memory_grow [pages]   (default 16384: 1 GiB)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/runtime.h"
#include "support/process.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ryn::runtime;
  uint32_t pages = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 16384;

  // The compiled engine's compiled module goes to a cache of this run only.
  auto cache = ryn::support::TempDir::Make();
  if (!cache) {
    std::fprintf(stderr, "bench_memory_grow: %s\n", cache.error().Text().c_str());
    return 1;
  }
  setenv("XDG_CACHE_HOME", cache->Path().c_str(), 1);

  std::ifstream in(RYN_GROW_WASM, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  double wasm_seconds = 0;
  {
    Runtime runtime;
    auto made = runtime.Instantiate(bytes.str(), {});
    if (!made.ok()) {
      std::fprintf(stderr, "bench_memory_grow: instantiate %s: %s\n", RYN_GROW_WASM,
                   made.failed() ? made.error().Text().c_str() : "exited");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto grown = made.value()->ExportedFunction("grow")->Call({Value::I32(static_cast<int32_t>(pages))});
    wasm_seconds = Seconds(start);
    if (!grown.ok()) {
      std::fprintf(stderr, "bench_memory_grow: grow: %s\n", grown.failed() ? grown.error().Text().c_str() : "exited");
      return 1;
    }
    std::printf("runtime: %u pages, %.3f s, peak %ld MiB\n", grown.value()[0].AsU32(), wasm_seconds, PeakMiB());
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> memory(65536);
  for (uint32_t page = 1; page <= pages; page++) {
    memory.resize(uint64_t{page + 1} * 65536);
    memory[uint64_t{page} * 65536] = static_cast<uint8_t>(page);
  }
  double host_seconds = Seconds(start);
  std::printf("host vector:  %zu pages, %.3f s, peak %ld MiB\n", memory.size() / 65536, host_seconds, PeakMiB());
  std::printf("ratio:   %.1fx\n", host_seconds > 0 ? wasm_seconds / host_seconds : 0.0);
  return 0;
}
