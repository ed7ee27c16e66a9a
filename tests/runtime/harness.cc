/*
 * Turns test fixtures into wasm modules and runs them, in this process through Runtime or in a
 * node child. Assemble loads a fixture and hands it to AssembleText, which, like CompileC, runs
 * its tool through RunProcess and writes into the caller's TempDir. That directory must therefore
 * outlive any use of the returned path, while the returned bytes stand alone. A failing tool
 * records a non-fatal test failure and leaves the bytes empty; RunGuest instead reports failures
 * in its result.
 */
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/runtime.h"

extern char** environ;

namespace ryn::runtime::testing {

namespace {

std::string Testdata(std::string_view name) {
  return std::string(RYN_SOURCE_DIR) + "/tests/runtime/testdata/" + std::string(name);
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it needs this
  // writable buffer.
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/ryn-runtime-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not empty.
  // FTW_PHYS keeps the walk from following symbolic links, so a link a guest made is removed and
  // its target is left alone.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

ProcessResult RunProcess(const std::vector<std::string>& argv) {
  TempDir scratch;
  // Output goes to files rather than pipes, so a child that writes a lot cannot block while the
  // parent sits in waitpid.
  std::string out_path = scratch.Join("out"), err_path = scratch.Join("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn; the null pushed after them ends the
  // list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ProcessResult result;
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A child killed by a signal fails WIFEXITED and keeps the initial -1, but its output so far is
  // still read.
  if (waited == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // Must happen before returning, when scratch deletes both files.
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

Assembled Assemble(std::string_view name, const TempDir& dir) {
  return AssembleText(name, ReadFile(Testdata(std::string(name) + ".wat")), dir);
}

Assembled AssembleText(std::string_view name, std::string text, const TempDir& dir) {
  const std::string marker = ";; @helpers";
  // Replaces the first marker only; text without one is assembled as it is.
  if (size_t at = text.find(marker); at != std::string::npos) {
    text.replace(at, marker.size(), ReadFile(Testdata("helpers.wat")));
  }
  std::string wat = dir.Join(std::string(name) + ".wat");
  Assembled result{dir.Join(std::string(name) + ".wasm"), ""};
  WriteFile(wat, text);
  ProcessResult p = RunProcess({"wat2wasm", wat, "-o", result.path});
  EXPECT_EQ(p.status, 0) << "wat2wasm " << name << ": " << p.err;
  if (p.status == 0) result.bytes = ReadFile(result.path);
  return result;
}

Assembled CompileC(std::string_view name, const TempDir& dir) {
  Assembled result{dir.Join(std::string(name) + ".wasm"), ""};
  ProcessResult p = RunProcess({"clang", "--target=wasm32-wasi", "-O1", "-Wall", "-Werror", "-o", result.path,
                                Testdata("c/" + std::string(name) + ".c")});
  EXPECT_EQ(p.status, 0) << "clang " << name << " (the C library for WASI comes with scripts/setup): " << p.err;
  if (p.status == 0) result.bytes = ReadFile(result.path);
  return result;
}

std::string TestdataFile(std::string_view name) { return ReadFile(Testdata(name)); }

GuestResult RunGuest(const std::string& bytes, const GuestOptions& options) {
  GuestResult result;
  Runtime runtime;
  if (auto err = runtime.InstantiateWasi()) {
    result.status = -1;
    result.error = err.Text();
    return result;
  }
  // Instantiated in the order given, so a library can import from those before it. One that exits,
  // even with code 0, ends the run with status -1.
  for (const auto& [name, lib] : options.libraries) {
    ModuleConfig config;
    config.name = name;
    config.start_functions = {"_start"};
    auto made = runtime.Instantiate(lib, config);
    if (!made.ok()) {
      result.status = -1;
      result.error = made.failed() ? made.error().Text() : "library exited";
      return result;
    }
  }
  ModuleConfig config;
  config.start_functions = {"_start"};
  config.args = options.args;
  config.environment = options.environment;
  size_t consumed = 0;
  config.standard_input = InputStream::Callback([&](char* buffer, size_t capacity) {
    // Copies at most what is left: with 12 bytes of input and a capacity of 8, successive calls
    // return 8, 4, then 0.
    size_t n = options.input.copy(buffer, capacity, consumed);
    consumed += n;
    return n;
  });
  config.standard_output = OutputStream::Buffer(&result.out);
  config.standard_error = OutputStream::Buffer(&result.err);
  if (!options.mount.empty()) config.mount = Mount{options.mount};
  auto made = runtime.Instantiate(bytes, config);
  if (made.exited()) {
    result.status = static_cast<int>(made.exit_code());
    return result;
  }
  if (made.failed()) {
    result.status = -1;
    result.error = made.error().Text();
    return result;
  }
  Instance* instance = made.value();
  // Instantiate has already run "_start", which returned without exiting, so the status stays 0
  // and "main" is not called.
  if (instance->ExportedFunction("_start")) return result;
  if (auto main = instance->ExportedFunction("main")) {
    auto called = main->Call({});
    if (called.exited()) {
      result.status = static_cast<int>(called.exit_code());
    } else if (called.failed()) {
      result.status = -1;
      result.error = called.error().Text();
    } else if (!called.value().empty()) {
      result.status = called.value()[0].AsI32();
    }
  }
  return result;
}

// Takes libraries as files from library_paths, not from options.libraries. options.input is not
// passed on either: RunProcess gives node /dev/null as standard input.
ProcessResult RunUnderNode(const Assembled& module, const GuestOptions& options,
                           const std::vector<std::pair<std::string, std::string>>& library_paths) {
  std::vector<std::string> argv = {"node", "--no-warnings", Testdata("node_wasi.mjs"), module.path,
                                   options.mount.empty() ? "-" : options.mount};
  for (const auto& [name, path] : library_paths) {
    argv.push_back("--lib");
    argv.push_back(name + "=" + path);
  }
  for (const auto& e : options.environment) {
    argv.push_back("--env");
    argv.push_back(e);
  }
  argv.push_back("--");
  for (const auto& a : options.args) argv.push_back(a);
  return RunProcess(argv);
}

}  // namespace ryn::runtime::testing
