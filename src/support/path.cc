/*
 * Works on slash-separated paths as text; only CurrentDir asks the system, and AbsPath calls it
 * for relative input. CleanPath gives the normal form that joining returns and that RelPath needs
 * to compare paths element by element. Symbolic links are not looked up, so "a/../b" becomes "b"
 * even where "a" is a link.
 */
#include "support/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ryn::support {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the named element before it, is kept when a relative path has none left,
      // and is dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string JoinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps an empty first one from turning the result into an absolute
    // path.
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // CleanPath would turn this into ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) { return JoinAll({a, b}); }
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinAll({a, b, c});
}
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return JoinAll({a, b, c, d});
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> CurrentDir() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error::New(std::string("getwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto cwd = CurrentDir();
  if (!cwd) return cwd.error();
  return JoinPath(*cwd, path);
}

Result<std::string> RelPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = CleanPath(basePath);
  std::string target = CleanPath(targetPath);
  if (target == base) return std::string(".");
  // With no elements of its own, the current directory is a prefix of any relative target.
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Error::New("Rel: can't make " + std::string(targetPath) + " relative to " +
                               std::string(basePath));
  };
  if (IsAbsPath(base) != IsAbsPath(target)) return cannot();
  size_t bl = base.size(), tl = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Steps past the common elements. The cleaned paths differ, so some round must find a mismatch;
  // b0 and t0 then mark where the rest of each begins.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory that this ".." left is unknown, so no path can lead back into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // One ".." for each element left in the base: from "a/b/c" to "a/d", "b/c" remains with one
  // slash, giving "../../d".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += target.substr(t0);
    }
    return out;
  }
  return target.substr(t0);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/a" yield "/" rather than an empty text; CleanPath drops it elsewhere.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string ExtPath(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // A dot in a directory name is no extension: "a.b/c" gives an empty text.
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace ryn::support
