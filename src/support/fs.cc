/*
 * Answers reads and status queries from two kinds of tree, a directory on disk and a map in
 * memory, with shared path rules and error causes. Each query first passes ValidPath, then either
 * opens the path beneath the root and works on the descriptor, or searches the map. PathError
 * turns errno values into errors, so the in-memory tree passes it the codes a disk would give. The
 * descriptor helpers report failure as a negative number with errno set, and errno must survive
 * until PathError is called.
 */
#include "support/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/not_regular.h"

namespace ryn::support {

// One static instance serves the whole program because Is matches by instance: another error made
// from the same text would not be recognised by IsNotExist.
const Error& ErrNotExist() {
  static const Error err = Error::New("file does not exist");
  return err;
}

const Error& ErrInvalidPath() {
  static const Error err = Error::New("invalid argument");
  return err;
}

bool IsNotExist(const Error& err) { return err && err.Is(ErrNotExist()); }

const Error& ErrNotRegular() {
  static const Error err = Error::New("not a regular file");
  return err;
}

bool IsNotRegular(const Error& err) { return err && err.Is(ErrNotRegular()); }

const Error& ErrEscape() {
  static const Error err = Error::New("path escapes from parent");
  return err;
}

bool IsEscape(const Error& err) { return err && err.Is(ErrEscape()); }

// A NUL is refused because the path later becomes a C string, which would end there and name
// another file. A trailing slash fails too: for "a/" the second round starts at the end of the
// text and finds an empty element.
bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ENOTDIR counts as missing: if "a" is a file, "a/b" does not exist. openat2 gives EXDEV when a
// step would leave the root, and ELOOP is how the kernel turns down a link it was told not to
// follow.
Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string context = std::string(op) + " " + std::string(path);
  if (errnum == ENOENT || errnum == ENOTDIR) return Error::Wrap(context, ErrNotExist());
  if (errnum == EXDEV || errnum == ELOOP) return Error::Wrap(context, ErrEscape());
  return Error::New(context + ": " + std::strerror(errnum));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  // Negative when the open failed; the destructor then has nothing to close. Copying is deleted
  // because two owners would close the same number twice.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Holds only the root's name and opens it anew for each query, so no descriptor stays open between
// calls.
class DirTree final : public FS {
 public:
  explicit DirTree(std::string root) : root_(std::move(root)) {}

  Result<std::string> ReadFile(std::string_view path) const override {
    if (!ValidPath(path)) return Error::Wrap("open " + std::string(path), ErrInvalidPath());
    // Opening a FIFO for reading waits for a writer, and a device may never
    // end: open without waiting, and read only regular files.
    Fd file(OpenBeneath(path, O_RDONLY | O_NONBLOCK));
    if (file.fd < 0) return PathError("open", path, errno);
    struct stat st;
    // The status comes from the open descriptor, not from the path, so the checks below apply to
    // the very file that is read even if the path is replaced meanwhile.
    if (::fstat(file.fd, &st) != 0) return PathError("read", path, errno);
    // Opening a directory read-only succeeds, so it has to be caught here.
    if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::Wrap("open " + std::string(path), ErrNotRegular());
    std::string out;
    // Room for the whole file at once: a source of megabytes would
    // otherwise be copied as it grows and keep twice its size of room.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    // Reads until end of file instead of trusting st_size, which is only a hint for the reserve:
    // the file may change while it is read, and some special file systems report a size of 0.
    while (true) {
      ssize_t n = ::read(file.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path, errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Result<FileInfo> Stat(std::string_view path) const override {
    if (!ValidPath(path)) return Error::Wrap("stat " + std::string(path), ErrInvalidPath());
    // O_PATH only locates the file: it needs no read permission on it and does not wait on a FIFO.
    Fd file(OpenBeneath(path, O_PATH));
    if (file.fd < 0) return PathError("stat", path, errno);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) return PathError("stat", path, errno);
    return FileInfo{BaseName(path), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
  }

 private:
  // Opens `path` below the root without leaving it: the kernel refuses ".."
  // steps and symbolic links that would lead above the root. Kernels without
  // openat2 get a walk that refuses every symbolic link below the root.
  int OpenBeneath(std::string_view path, int flags) const {
    // Links in the root's own name are followed as usual; only the steps below it are confined.
    Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return -1;
    std::string rel(path);
    struct open_how how;
    // The kernel checks every field of this struct and refuses a nonzero mode when no file is
    // being created, so no field may hold leftover bytes.
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, root.fd, rel.c_str(), &how, sizeof how));
    // Only a missing system call leads to the walk. Any other failure, a refused escape included,
    // is final and keeps its errno.
    if (fd >= 0 || errno != ENOSYS) return fd;
    return OpenWithoutLinks(root.fd, rel, flags);
  }

  // Opens one element at a time: for "a/b/c", "a" and "b" as directories, then "c" with the
  // caller's flags. ValidPath has already ruled out "..", so not following links is enough to stay
  // below the root.
  static int OpenWithoutLinks(int root, const std::string& rel, int flags) {
    if (rel == ".") return ::openat(root, ".", flags | O_CLOEXEC);
    // The walk closes each directory as it moves on, so it starts from a descriptor of its own;
    // the caller still owns and closes `root`.
    int dir = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (dir >= 0) {
      size_t slash = rel.find('/', start);
      std::string elem = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      int next = slash == std::string::npos
                     ? ::openat(dir, elem.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                     : ::openat(dir, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Closing may change errno, which the caller needs from the openat above.
      int saved = errno;
      ::close(dir);
      errno = saved;
      if (slash == std::string::npos) return next;
      dir = next;
      start = slash + 1;
    }
    return -1;
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<const FS> DirFS(std::string root) { return std::make_shared<DirTree>(std::move(root)); }

Result<std::string> MemFS::ReadFile(std::string_view path) const {
  if (!ValidPath(path)) return Error::Wrap("open " + std::string(path), ErrInvalidPath());
  auto it = files_.find(path);
  if (it != files_.end()) return it->second;
  // No file has this name; Stat tells a directory, implied by files below it, from a path that is
  // missing.
  Result<FileInfo> info = Stat(path);
  if (info.ok()) return PathError("read", path, EISDIR);
  return PathError("open", path, ENOENT);
}

Result<FileInfo> MemFS::Stat(std::string_view path) const {
  if (!ValidPath(path)) return Error::Wrap("stat " + std::string(path), ErrInvalidPath());
  if (path == ".") return FileInfo{".", true, 0};
  auto it = files_.find(path);
  if (it != files_.end()) return FileInfo{BaseName(path), false, static_cast<int64_t>(it->second.size())};
  // The slash keeps "ab/c" from making "a" a directory. Keys are sorted, so if any begins with
  // "a/", the first key not less than "a/" does, and one comparison settles it.
  std::string prefix = std::string(path) + "/";
  auto below = files_.lower_bound(prefix);
  if (below != files_.end() && below->first.compare(0, prefix.size(), prefix) == 0) {
    return FileInfo{BaseName(path), true, 0};
  }
  return PathError("stat", path, ENOENT);
}

}  // namespace ryn::support
