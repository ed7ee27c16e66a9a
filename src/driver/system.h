// What the driver and the commands need of the operating system: environment
// variables, file status and contents, the executable search path, the
// program's own path, and private temporary directories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/process.h"

namespace ryn::driver {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> LookupEnv(const char* name);
// The value of an environment variable, "" when it is not set.
std::string Getenv(const char* name);

// The user's home directory ($HOME), or "" when unknown.
std::string HomeDir();

// The absolute path of the running executable, or "" when unknown.
std::string ExecutablePath();

enum class FileKind { Missing, Regular, Directory, CharDevice, Other };

// The kind of the file at `path`, following symlinks; Missing when its status
// cannot be read.
FileKind StatKind(const std::string& path);
bool IsDir(const std::string& path);
bool Exists(const std::string& path);

// The names in a directory, sorted in byte order, without "." and "..".
struct DirEntry {
  std::string Name;
  bool IsDir = false;
};
support::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

support::Result<std::string> ReadFile(const std::string& path);
// Creates or truncates `path` with the given permission bits and writes `data`.
support::Error WriteFile(const std::string& path, std::string_view data, unsigned mode);
// Creates every missing directory of `path` with permission bits 0755.
support::Error MkdirAll(const std::string& path);

// The search path, private temporary directories and errno texts are shared
// with the code generators' linking steps.
using support::LookPath;
using support::TempDir;
using support::ErrnoText;

}  // namespace ryn::driver
