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

// The path of an executable named `name` on $PATH. Entries that are empty or
// relative are skipped, so that the current directory never supplies a
// compiler. A name with a "/" is checked as given. "" when nothing matches.
std::string LookPath(std::string_view name);

// A private directory (mode 0700) in the system's temporary directory, made
// with mkdtemp for one operation and removed with everything in it when the
// object goes away, whichever way the operation ends.
class TempDir {
 public:
  static support::Result<TempDir> Make();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }

  // Creates an empty file in the directory from a name pattern whose last "*"
  // becomes a random text (appended when there is no "*"); returns its path.
  support::Result<std::string> CreateFile(std::string_view pattern) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The "%v" text of an errno value ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace ryn::driver
