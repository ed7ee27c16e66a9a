/*
 * Builds ordered lists of directories from an override, environment variables, fixed paths and
 * development layouts, then walks a list until one directory passes a test. The list builders do
 * not check that a candidate exists; the two Resolve functions do, so a missing directory is
 * simply passed over. Position in a list is its priority. An empty string stands for "no
 * directory" both among the inputs, where AddCandidate drops it, and in the results.
 */
#include "driver/search.h"

#include "driver/system.h"
#include "support/path.h"

namespace ryn::driver {

namespace {

// Adds `dir` made absolute; an empty text, or one that cannot be made
// absolute, adds nothing.
void AddCandidate(std::vector<std::string>& out, const std::string& dir) {
  if (dir.empty()) return;
  auto abs = support::AbsPath(dir);
  if (!abs) return;
  out.push_back(*abs);
}

// $variable joined with leaf, or ~/homeRelative/leaf; "" without a home.
std::string XdgChild(const char* variable, const char* homeRelative, const char* leaf) {
  std::string value = Getenv(variable);
  if (!value.empty()) return support::JoinPath(value, leaf);
  std::string home = HomeDir();
  if (home.empty()) return "";
  return support::JoinPath(home, homeRelative, leaf);
}

std::vector<std::string> XdgDataDirs() {
  std::string value = Getenv("XDG_DATA_DIRS");
  if (value.empty()) return {"/usr/local/share", "/usr/share"};
  std::vector<std::string> dirs;
  size_t start = 0;
  for (;;) {
    size_t colon = value.find(':', start);
    // On the last entry `colon` is npos, and substr clamps the oversized count to the rest of the
    // text. For "/a:/b" the loop adds "/a" from start 0, then "/b" from start 3.
    dirs.push_back(value.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

// Directories beside a development build: the binary's ../share/ryn and
// ../packages, then ./packages and ../packages of the current directory.
void AddDevFallbacks(std::vector<std::string>& out) {
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    std::string dir = support::DirPath(exe);
    AddCandidate(out, support::JoinPath(dir, "..", "share", "ryn"));
    AddCandidate(out, support::JoinPath(dir, "..", "packages"));
  }
  if (auto cwd = support::CurrentDir()) {
    AddCandidate(out, support::JoinPath(*cwd, "packages"));
    AddCandidate(out, support::JoinPath(*cwd, "..", "packages"));
  }
}

}  // namespace

std::vector<std::string> StdlibCandidates(const std::string& override_) {
  std::vector<std::string> out;
  AddCandidate(out, override_);
  AddCandidate(out, Getenv("RYN_STDLIB_PATH"));
  AddCandidate(out, Getenv("RYN_PACKAGES"));
  AddCandidate(out, XdgChild("XDG_DATA_HOME", ".local/share", "ryn"));
  for (const std::string& dir : XdgDataDirs()) AddCandidate(out, support::JoinPath(dir, "ryn"));
  // Still reached when XDG_DATA_DIRS is set to a list that leaves /usr/share out.
  AddCandidate(out, "/usr/share/ryn");
  AddDevFallbacks(out);
  return out;
}

std::vector<std::string> PackagesCandidates() {
  std::vector<std::string> out;
  AddCandidate(out, Getenv("RYN_PACKAGES_PATH"));
  AddCandidate(out, XdgChild("XDG_STATE_HOME", ".local/state", "ryn"));
  AddDevFallbacks(out);
  return out;
}

bool HasCorePackage(const std::string& dir) {
  auto entries = ReadDir(dir);
  if (!entries) return false;
  for (const DirEntry& e : *entries) {
    // IsDir follows symbolic links, so a link to a package directory counts too.
    if (e.IsDir && e.Name.starts_with("@core-")) return true;
  }
  return false;
}

std::string ResolveStdlibDir(const std::string& override_) {
  for (const std::string& dir : StdlibCandidates(override_)) {
    // An override without a core package raises no error here; the search goes on to the next
    // candidate.
    if (HasCorePackage(dir)) return dir;
  }
  return "";
}

std::string ResolvePackagesDir() {
  for (const std::string& dir : PackagesCandidates()) {
    if (IsDir(dir)) return dir;
  }
  return "";
}

}  // namespace ryn::driver
