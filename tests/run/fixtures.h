// Shared by the tests of program execution and the test runner: WebAssembly
// modules assembled from text with wat2wasm, static data written as WAT data
// segments, and C programs compiled with gcc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ryn::runtest {

// A fresh directory removed with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, std::string_view bytes);

// The binary module of a WebAssembly text; fails the test (and returns "")
// when wat2wasm rejects it.
std::string Assemble(std::string_view wat);

// The executable gcc makes of a C source; "" (and a failed test) on error.
std::string CompileC(const ScratchDir& dir, std::string_view source);

// A data segment at `address` holding the bytes of `text`.
std::string DataText(uint32_t address, std::string_view text);
// A data segment at `address` holding 32-bit little-endian words.
std::string DataWords(uint32_t address, const std::vector<uint32_t>& words);

// One frame slot of a trace record: path address, path length, line, column.
struct Frame {
  uint32_t path;
  uint32_t length;
  uint32_t line;
  uint32_t column;
};
// The data segments of a trace record at `address`: the frames in slots 0,
// 1, ..., and `count` at offset 512.
std::string TraceRecord(uint32_t address, const std::vector<Frame>& frames, uint32_t count);

// The WASI import of fd_write and a function $print (fd, address, length)
// that writes through an iovec at address 0.
std::string_view PrintHelper();

}  // namespace ryn::runtest
