// Shared by the runtime tests: fixtures assembled from WebAssembly text,
// outside processes, temporary directories, and a guest run in our runtime.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ryn::runtime::testing {

// True when something, even a dangling symbolic link, is at `path`.
bool Exists(const std::string& path);

struct ProcessResult {
  int status = -1;  // exit code; -1 when it could not run or died of a signal
  std::string out;
  std::string err;
};
ProcessResult RunProcess(const std::vector<std::string>& argv);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct Assembled {
  std::string path;   // the .wasm file
  std::string bytes;
};
// Assembles testdata/<name>.wat, with the shared helpers spliced in where it
// says ";; @helpers", into `dir`. Empty bytes (and a test failure) on error.
Assembled Assemble(std::string_view name, const TempDir& dir);
// Assembles WebAssembly text given inline.
Assembled AssembleText(std::string_view name, std::string text, const TempDir& dir);

// Compiles testdata/c/<name>.c against the C library for WASI into `dir`.
// Empty bytes (and a test failure) on error.
Assembled CompileC(std::string_view name, const TempDir& dir);
// The contents of testdata/<name>.
std::string TestdataFile(std::string_view name);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);

struct GuestResult {
  int status = 0;      // exit code, main's result, or -1 on failure
  std::string error;   // the failure's text
  std::string out;
  std::string err;
};
struct GuestOptions {
  std::vector<std::string> args{"prog"};
  std::vector<std::string> environment;
  std::string mount;  // empty: none
  std::string input;  // standard input
  std::vector<std::pair<std::string, std::string>> libraries;  // name, bytes
};
// Runs a module the way `run` does: libraries first under their names, then
// the module with "_start" as its start function; with no "_start" and an
// exported "main", its i32 result is the status.
GuestResult RunGuest(const std::string& bytes, const GuestOptions& options);

// The same module under node's WASI, for comparison.
ProcessResult RunUnderNode(const Assembled& module, const GuestOptions& options,
                           const std::vector<std::pair<std::string, std::string>>& library_paths);

}  // namespace ryn::runtime::testing
