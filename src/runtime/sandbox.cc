#include "runtime/sandbox.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ryn::runtime {

namespace {

// How many symbolic links one resolution may follow, as Linux allows.
constexpr int kMaxLinks = 40;

// The components of a path, empty ones (from "//" or a trailing "/")
// dropped. The caller has refused absolute paths.
std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsSymlink(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Replaces the link `name` in `dir` by its target's components at the front
// of `pending`.
int SpliceLink(int dir, const std::string& name, int* links, std::deque<std::string>* pending) {
  if (++*links > kMaxLinks) return ELOOP;
  std::string target(4096, '\0');
  ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;
  target.resize(n);
  if (target.empty()) return ENOENT;
  if (target.front() == '/') return kEscapeAttempt;
  std::deque<std::string> parts = Components(target);
  if (parts.empty()) parts.push_back(".");
  pending->insert(pending->begin(), parts.begin(), parts.end());
  return 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

int ResolveBeneath(int root, std::string_view path, bool follow_last, PathBeneath* out) {
  if (path.empty()) return ENOENT;
  if (path.front() == '/') return kEscapeAttempt;
  if (path.find('\0') != std::string_view::npos) return EINVAL;

  std::deque<std::string> pending = Components(path);
  if (pending.empty()) pending.push_back(".");
  // The directories entered below the root; ".." pops one.
  std::vector<UniqueFd> entered;
  auto top = [&] { return entered.empty() ? root : entered.back().get(); };
  int links = 0;
  std::string last;  // empty: the directory reached, "."

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    bool is_last = pending.empty();
    if (name == "." || name == "..") {
      if (name == "..") {
        if (entered.empty()) return kEscapeAttempt;
        entered.pop_back();
      }
      if (is_last) last.clear();  // the directory itself
      continue;
    }
    if (is_last) {
      if (follow_last && IsSymlink(top(), name)) {
        if (int err = SpliceLink(top(), name, &links, &pending)) return err;
        continue;
      }
      last = std::move(name);
      continue;
    }
    int fd = openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      entered.emplace_back(fd);
      continue;
    }
    int err = errno;
    // O_NOFOLLOW refuses a link; follow it here, inside the root.
    if ((err == ENOTDIR || err == ELOOP) && IsSymlink(top(), name)) {
      if (int e = SpliceLink(top(), name, &links, &pending)) return e;
      continue;
    }
    return err;
  }

  out->name = last.empty() ? "." : std::move(last);
  out->must_be_directory = path.back() == '/';
  out->depth = entered.size();
  if (entered.empty()) {
    out->owned_parent = UniqueFd();
    out->parent = root;
  } else {
    out->owned_parent = std::move(entered.back());
    out->parent = out->owned_parent.get();
  }
  return 0;
}

}  // namespace ryn::runtime
