// Program selection: the bins that the nearest package manifest declares, or
// one source file named by path; and the output paths of `build`.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/entries.h"
#include "support/error.h"

namespace ryn::cmd {

// One program a command works on.
struct programUnit {
  std::string Name;   // the bin name, or the file's base name without extension
  std::string Entry;  // absolute for a bin; as typed (or cwd-relative) for a path
  // The entry discovery's parse of a bin's entry file, handed to its
  // compilation; null for a file named by path outside the bins.
  std::shared_ptr<driver::ParsedEntry> Parsed;
};

// The nearest directory at or above `dir` holding a non-directory entry named
// "package.rynpac".
std::optional<std::string> findPackageRoot(const std::string& dir);

struct PackageBins {
  std::string Root;
  std::map<std::string, std::string> Bins;
  std::vector<driver::EntryDiag> Problems;
  std::map<std::string, std::shared_ptr<driver::ParsedEntry>> Parsed;  // by bin name
};
std::optional<PackageBins> loadPackageBins(const std::string& dir);

// The selection of build, run, check and ast: `arg` is the word after the
// flags ("" when absent): a bin name, or a path ending in ".ryn".
support::Result<std::vector<programUnit>> resolvePrograms(const std::string& arg);
support::Result<std::vector<programUnit>> resolveRynPath(const std::string& path,
                                                         const std::string& cwd);

std::vector<programUnit> allUnits(const PackageBins& pkg);
std::string joinBinNames(const std::map<std::string, std::string>& bins);
void printEntryDiags(const std::vector<driver::EntryDiag>& problems);

// The output file of one bin: out/<target>/<bin> without -o; -o itself for a
// single program; <-o>/<target>/<bin> when several are built.
std::string resolveOutputPath(const std::string& out, const std::string& bin, bool many,
                              const std::string& targetName);
// Creates the directory that will hold `path` (mode 0755).
support::Error ensureParentDir(const std::string& path);

}  // namespace ryn::cmd
