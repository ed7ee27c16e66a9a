/*
 * Finds an outside tool, gives it scratch files, runs it and collects what it prints. RunCombined
 * does no search of its own, so a bare tool name has to go through LookPath first. Files made by
 * TempDir::CreateFile last only as long as the TempDir, which must therefore outlive the tools
 * that use them. Making files and running tools report failure through Error, while LookPath
 * returns an empty string.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/path.h"

extern char** environ;

namespace ryn::support {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Messages read lower-case like the rest of ours ("no such file or directory").
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

Error OpFailed(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

// A directory can have execute bits too, hence the regular-file test. Any one of the three bits is
// enough: 0700 passes, 0644 does not.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    return IsExecutableFile(std::string(name)) ? std::string(name) : "";
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    // The last entry has no colon after it, so substr takes the whole rest. "/usr/bin::bin:/bin"
    // tries /usr/bin, skips "" and "bin", then tries /bin.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = JoinPath(dir, name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return "";
}

Result<TempDir> TempDir::Make() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env ? env : "";
  if (base.empty() || !IsAbsPath(base)) base = "/tmp";
  std::string pattern = JoinPath(base, "ryn-XXXXXX");
  // mkdtemp writes the random name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return OpFailed("mkdtemp", pattern, errno);
  return TempDir(std::string(buf.data()));
}

// A moved-from string may keep its text; clearing it stops the old object's destructor from
// deleting the directory the new one owns.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // With an error_code, a file system error is dropped instead of thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Result<std::string> TempDir::CreateFile(std::string_view pattern) const {
  std::string prefix(pattern), suffix;
  size_t star = pattern.rfind('*');
  if (star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  if (prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos) {
    return Error::New("pattern contains path separator");
  }
  std::string name = JoinPath(path_, prefix + "XXXXXX" + suffix);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // "out-*.c" becomes "out-XXXXXX.c"; the suffix length, 2 here, tells mkstemps where the X's end.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return OpFailed("open", name, errno);
  ::close(fd);
  return std::string(buf.data());
}

Error RunCombined(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  if (argv.empty()) return Error::New("fork/exec: no program");
  int ends[2];
  // Close-on-exec keeps the two original pipe ends out of the tool; the copies dup2 makes on 1 and
  // 2 stay open in it.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::New("pipe: " + ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of reporting it through errno.
  int spawnErr = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawnErr != 0) {
    ::close(ends[0]);
    return Error::New("fork/exec " + argv[0] + ": " + ErrnoText(spawnErr));
  }
  char buf[4096];
  // Drain the pipe before waiting: a tool that fills it would block, and waitpid would never
  // return. End of file comes only when all write ends are closed, including the parent's, closed
  // above.
  for (;;) {
    ssize_t n = ::read(ends[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::New("wait: " + ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + std::to_string(WTERMSIG(status)));
  return Error::New("exit status unknown");
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OpFailed("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can change errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return OpFailed("write", path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return OpFailed("close", path, errno);
  return {};
}

std::string ArgListText(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t k = 0; k < words.size(); k++) {
    if (k > 0) out += " ";
    out += words[k];
  }
  return out + "]";
}

}  // namespace ryn::support
