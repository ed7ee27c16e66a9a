/*
 * Wraps system calls and the standard filesystem library for the driver. Operations on contents
 * and directories return an error value, and those built here name the operation, the path and the
 * system's reason. The plain queries instead fold a failure into an empty result, false or
 * FileKind::Missing. No state is kept between calls.
 */
#include "driver/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/path.h"

namespace ryn::driver {

namespace {

support::Error PathError(std::string_view op, const std::string& path, int err) {
  return support::Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

}  // namespace

std::optional<std::string> LookupEnv(const char* name) {
  // The text is copied out because a later change to the environment may invalidate the pointer
  // getenv returns.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const char* name) { return LookupEnv(name).value_or(""); }

std::string HomeDir() { return Getenv("HOME"); }

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
}

FileKind StatKind(const std::string& path) {
  struct stat st;
  // Every failure of stat ends here, so a dangling link or a directory that may not be searched
  // looks the same as an absent file.
  if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  if (S_ISCHR(st.st_mode)) return FileKind::CharDevice;
  return FileKind::Other;
}

bool IsDir(const std::string& path) { return StatKind(path) == FileKind::Directory; }
bool Exists(const std::string& path) { return StatKind(path) != FileKind::Missing; }

support::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return support::Error::New("open " + path + ": " + ErrnoText(ec.value()));
  std::vector<DirEntry> out;
  // A failing increment turns the iterator into the end iterator, which stops the loop; `ec` is
  // therefore checked after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one entry that cannot be examined from failing the whole
    // listing; it is recorded as not a directory.
    std::error_code kindErr;
    bool dir = it->is_directory(kindErr);
    out.push_back({it->path().filename().string(), dir && !kindErr});
  }
  if (ec) return support::Error::New("readdir " + path + ": " + ErrnoText(ec.value()));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

support::Result<std::string> ReadFile(const std::string& path) {
  // Opening a FIFO for reading waits for a writer, and a device may never
  // end: open without waiting, and read only regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return PathError("read", path, err);
  }
  // Opening a directory read-only succeeds, so directories have to be turned away here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return support::Error::New("open " + path + ": " +
                               (S_ISDIR(st.st_mode) ? ErrnoText(EISDIR) : "not a regular file"));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

support::Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return support::WriteFile(path, data, mode);
}

support::Error MkdirAll(const std::string& path) {
  std::string clean = support::CleanPath(path);
  std::string prefix = support::IsAbsPath(clean) ? "/" : "";
  std::string_view rest = clean;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty()) continue;
    // For "/x/y" the prefix starts as "/", so the first element gives "/x" without a second slash,
    // and the next gives "/x/y".
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += elem;
    // EEXIST is also reported when a plain file has the name; the IsDir check that follows tells
    // the two apart.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", prefix, errno);
    if (!IsDir(prefix)) return PathError("mkdir", prefix, ENOTDIR);
  }
  return {};
}

}  // namespace ryn::driver
