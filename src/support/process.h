// What every outside-tool step needs of the operating system: the executable
// search path, a private temporary directory per operation, and running a
// tool to completion with its output collected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace ryn::support {

// The "%v" text of an errno value ("no such file or directory").
std::string ErrnoText(int err);

// The path of an executable named `name` on $PATH. Entries that are empty or
// relative are skipped, so that the current directory never supplies a
// compiler. A name with a "/" is checked as given. "" when nothing matches.
std::string LookPath(std::string_view name);

// A private directory (mode 0700) in the system's temporary directory, made
// with mkdtemp for one operation and removed with everything in it when the
// object goes away, whichever way the operation ends.
class TempDir {
 public:
  static Result<TempDir> Make();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }

  // Creates an empty file in the directory from a name pattern whose last "*"
  // becomes a random text (appended when there is no "*"); returns its path.
  Result<std::string> CreateFile(std::string_view pattern) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes `data` to `path`, creating it with `mode` or truncating it. The error
// names the step and the path ("write <path>: <errno text>").
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// A tool's argument list as error messages show it: "[a b c]".
std::string ArgListText(const std::vector<std::string>& words);

// Runs argv[0] (a path) with the arguments, standard input from /dev/null,
// and waits for it. `output` receives its standard output and standard error
// interleaved as written. The error says why it could not start ("fork/exec
// <path>: <errno text>") or how it ended ("exit status N", "signal: N").
Error RunCombined(const std::vector<std::string>& argv, std::string& output);

}  // namespace ryn::support
