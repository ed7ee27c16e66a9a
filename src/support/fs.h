// Read-only file trees addressed by "/"-separated relative paths. The manifest
// reader, the imports pass and the driver read projects and packages through
// them, so a path taken from a source file or a manifest can never reach
// outside the tree it was given: absolute paths, "." and ".." elements and
// empty elements are refused, and a symbolic link may not lead out of the root.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace ryn::support {

struct FileInfo {
  std::string Name;  // the last path element ("." for the root)
  bool IsDir = false;
  int64_t Size = 0;
};

// The cause of every failure for a path that does not exist ("file does not
// exist"); test with `IsNotExist`.
const Error& ErrNotExist();
// The cause of every failure for a path that is not a valid relative path
// ("invalid argument").
const Error& ErrInvalidPath();

bool IsNotExist(const Error& err);

// The cause of every failure for a path whose ".." steps or symbolic links
// would lead out of the tree ("path escapes from parent"); test with
// `IsEscape`.
const Error& ErrEscape();

bool IsEscape(const Error& err);

// True for "." and for non-empty "/"-separated paths none of whose elements
// is empty, "." or "..", and which hold no NUL byte: "a/b.ryn", not "/a",
// "a//b", "./a", "a/../b" or "a/".
bool ValidPath(std::string_view path);

class FS {
 public:
  virtual ~FS() = default;
  // The whole content of the file at `path`. Failures read "open a/b: …" or
  // "read a/b: is a directory"; a missing file wraps ErrNotExist.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
  // The status of `path`, following symbolic links inside the tree.
  virtual Result<FileInfo> Stat(std::string_view path) const = 0;
};

// The tree of the directory `root` on disk.
std::shared_ptr<const FS> DirFS(std::string root);

// A tree held in memory: file paths to contents; a directory exists wherever
// some file lies below it, and "." always does.
class MemFS final : public FS {
 public:
  MemFS() = default;
  explicit MemFS(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}

  void Add(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }

  Result<std::string> ReadFile(std::string_view path) const override;
  Result<FileInfo> Stat(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace ryn::support
