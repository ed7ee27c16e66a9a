/*
 * Builds the inputs that the run tests execute. The WAT and C helpers take the same path: write
 * the source to a scratch directory, run the outside tool through the shell with its messages sent
 * to a file there, and read the product back as bytes. The data helpers rest on one another,
 * TraceRecord on DataWords and that on DataText, and give WAT text to paste inside a module.
 */
#include "fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ryn::runtest {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ryn-runtest-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Assemble(std::string_view wat) {
  ScratchDir dir;
  WriteBytes(dir.Join("m.wat"), wat);
  std::string command = fmt::format("wat2wasm {} -o {} 2>{}", dir.Join("m.wat"),
                                    dir.Join("m.wasm"), dir.Join("err"));
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "wat2wasm: " << ReadBytes(dir.Join("err")) << "\n" << wat;
    return "";
  }
  return ReadBytes(dir.Join("m.wasm"));
}

std::string CompileC(const ScratchDir& dir, std::string_view source) {
  WriteBytes(dir.Join("prog.c"), source);
  std::string command = fmt::format("gcc -O0 -o {} {} 2>{}", dir.Join("prog"),
                                    dir.Join("prog.c"), dir.Join("gcc.err"));
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "gcc: " << ReadBytes(dir.Join("gcc.err"));
    return "";
  }
  return ReadBytes(dir.Join("prog"));
}

namespace {
std::string escaped(std::string_view bytes) {
  std::string out;
  // Writing each byte as two hex digits, A as \41, means that quotes and NUL bytes need no case of
  // their own.
  for (unsigned char c : bytes) out += fmt::format("\\{:02x}", c);
  return out;
}
}  // namespace

std::string DataText(uint32_t address, std::string_view text) {
  return fmt::format("(data (i32.const {}) \"{}\")\n", address, escaped(text));
}

std::string DataWords(uint32_t address, const std::vector<uint32_t>& words) {
  std::string bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
  }
  return DataText(address, bytes);
}

std::string TraceRecord(uint32_t address, const std::vector<Frame>& frames, uint32_t count) {
  std::vector<uint32_t> words;
  // A frame takes four words, 16 bytes, so at most 32 of them fit before the count at offset 512.
  for (const Frame& f : frames) words.insert(words.end(), {f.path, f.length, f.line, f.column});
  return DataWords(address, words) + DataWords(address + 512, {count});
}

std::string_view PrintHelper() {
  // The iovec fills addresses 0 to 7 and fd_write stores its count at 8, so a module must keep its
  // own data off the first 12 bytes. The import has to stand before the module's own definitions.
  return R"(
  (import "wasi_snapshot_preview1" "fd_write"
    (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (func $print (param $fd i32) (param $addr i32) (param $len i32)
    (i32.store (i32.const 0) (local.get $addr))
    (i32.store (i32.const 4) (local.get $len))
    (drop (call $fd_write (local.get $fd) (i32.const 0) (i32.const 1) (i32.const 8))))
)";
}

}  // namespace ryn::runtest
