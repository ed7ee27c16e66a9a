// Guest paths resolved beneath a directory the guest holds, so that no path
// (absolute, "..", or a symbolic link pointing anywhere) reaches outside it.
// Directories are entered one component at a time with O_NOFOLLOW, ".." is
// applied to our own stack of entered directories and never handed to the
// kernel, and symbolic links are read and their targets resolved by the same
// rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ryn::runtime {

// A host file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The answer of a resolution that tried to leave its root.
inline constexpr int kEscapeAttempt = -1;

// Where a resolved path ends: the directory that holds its last component
// (the root itself, or a directory below it owned here) and that component,
// which is one name without "/" and never "..": "." stands for the
// directory itself.
struct PathBeneath {
  UniqueFd owned_parent;
  int parent = -1;
  std::string name;
  // The path ended in "/": it names a directory, or nothing yet.
  bool must_be_directory = false;
  // How many directories `parent` lies below the root.
  size_t depth = 0;
};

// Resolves `path` beneath the directory `root`. The last component is
// followed when it is a symbolic link only with `follow_last`; every other
// link is followed, inside the root. A trailing "/" is kept as
// `must_be_directory` for the caller to check against what it acts on. Returns 0, a host errno value, or
// kEscapeAttempt for an absolute path or one that climbs out of the root.
int ResolveBeneath(int root, std::string_view path, bool follow_last, PathBeneath* out);

}  // namespace ryn::runtime
