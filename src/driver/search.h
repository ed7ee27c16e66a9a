// The two package search roots: the standard-library root (the first
// candidate that holds an "@core-<version>" directory) and the
// installed-packages directory (the first candidate that is a directory).
#pragma once

#include <string>
#include <vector>

namespace ryn::driver {

// Candidates for the standard-library root, in order, each made absolute:
// the override, $RYN_STDLIB_PATH, $RYN_PACKAGES, $XDG_DATA_HOME/ryn (or
// ~/.local/share/ryn), each $XDG_DATA_DIRS entry joined with "ryn" (default
// /usr/local/share and /usr/share), /usr/share/ryn, then the development
// fallbacks. Repeats are kept.
std::vector<std::string> StdlibCandidates(const std::string& override_);

// Candidates for the installed-packages directory: $RYN_PACKAGES_PATH,
// $XDG_STATE_HOME/ryn (or ~/.local/state/ryn), then the development fallbacks.
std::vector<std::string> PackagesCandidates();

// Whether `dir` holds a subdirectory whose name begins with "@core-".
bool HasCorePackage(const std::string& dir);

// The chosen directories, "" when no candidate qualifies.
std::string ResolveStdlibDir(const std::string& override_);
std::string ResolvePackagesDir();

}  // namespace ryn::driver
