/*
 * Turns the word after the flags into the list of programs to work on, and works out where a
 * build's output goes. `resolvePrograms` sends a word ending in ".ryn" to `resolveRynPath` and
 * looks other words up among the bins of the package around the current directory. Both paths load
 * the package through `loadPackageBins`, which climbs to the manifest with `findPackageRoot`, and
 * both print the manifest's problems before they judge the selection. A successful selection holds
 * at least one unit.
 */
#include "cmd/ryn/select.h"

#include <fmt/format.h>

#include "driver/system.h"
#include "support/fs.h"
#include "support/path.h"
#include "support/quote.h"

namespace ryn::cmd {

// Climbs one directory at a time: from /a/b/c with a manifest in /a it tests /a/b/c, /a/b and then
// /a. The path is made absolute first because the climb works on the path's text, and a relative
// one would run out of parents too early.
std::optional<std::string> findPackageRoot(const std::string& dir) {
  auto abs = support::AbsPath(dir);
  if (!abs) return std::nullopt;
  std::string current = *abs;
  for (;;) {
    driver::FileKind kind = driver::StatKind(support::JoinPath(current, "package.rynpac"));
    // A directory that bears the manifest's name does not count, and the climb goes on above it.
    if (kind != driver::FileKind::Missing && kind != driver::FileKind::Directory) return current;
    std::string parent = support::DirPath(current);
    // The topmost directory is its own parent; without this test the loop would not end.
    if (parent == current) return std::nullopt;
    current = parent;
  }
}

// Returns nothing only when no manifest is found. A manifest that yields no bins still gives a
// value, so callers test `Bins` separately.
std::optional<PackageBins> loadPackageBins(const std::string& dir) {
  std::optional<std::string> root = findPackageRoot(dir);
  if (!root) return std::nullopt;
  driver::Entries entries = driver::DiscoverEntries(*support::DirFS(*root), ".");
  return PackageBins{*root, std::move(entries.Bins), std::move(entries.Problems),
                     std::move(entries.Parsed)};
}

namespace {

// Joining with the root makes the entry independent of the current directory. The parse is shared
// with `pkg`, not copied, and `CompileProgram` empties it when it takes the tree, so it serves one
// compilation.
programUnit binUnit(const PackageBins& pkg, const std::string& name, const std::string& path) {
  auto parsed = pkg.Parsed.find(name);
  return {name, support::JoinPath(pkg.Root, path),
          parsed == pkg.Parsed.end() ? nullptr : parsed->second};
}

}  // namespace

std::vector<programUnit> allUnits(const PackageBins& pkg) {
  std::vector<programUnit> units;
  for (const auto& [name, path] : pkg.Bins) units.push_back(binUnit(pkg, name, path));
  return units;
}

std::string joinBinNames(const std::map<std::string, std::string>& bins) {
  std::string out;
  for (const auto& entry : bins) {
    if (!out.empty()) out += ", ";
    out += entry.first;
  }
  return out;
}

void printEntryDiags(const std::vector<driver::EntryDiag>& problems) {
  for (const driver::EntryDiag& p : problems) fmt::print(stderr, "ryn: {}: {}\n", p.OpName, p.Msg);
}

// The ".ryn" test comes first, so a bin whose own name ends that way cannot be chosen by name.
support::Result<std::vector<programUnit>> resolvePrograms(const std::string& arg) {
  auto cwd = support::CurrentDir();
  if (!cwd) return cwd.error();
  if (arg.size() >= 4 && arg.ends_with(".ryn")) return resolveRynPath(arg, *cwd);
  std::optional<PackageBins> pkg = loadPackageBins(*cwd);
  if (pkg) printEntryDiags(pkg->Problems);
  if (!pkg) {
    return support::Error::New(
        "no package.rynpac found (pass a .ryn path, or run inside a package)");
  }
  if (pkg->Bins.empty()) {
    return support::Error::New(
        "package.rynpac declares no entries (pass a .ryn path, or add an entries block)");
  }
  if (arg.empty()) return allUnits(*pkg);
  if (auto it = pkg->Bins.find(arg); it != pkg->Bins.end()) {
    return std::vector<programUnit>{binUnit(*pkg, arg, it->second)};
  }
  return support::Error::New("no bin " + support::Quote(arg) + " in package.rynpac entries (have: " +
                             joinBinNames(pkg->Bins) + ")");
}

// Inside a package that declares bins, the file must be one of them. With no package, or one
// without bins, the file stands alone and has no earlier parse to hand on.
support::Result<std::vector<programUnit>> resolveRynPath(const std::string& path,
                                                         const std::string& cwd) {
  std::string abs =
      support::IsAbsPath(path) ? support::CleanPath(path) : support::JoinPath(cwd, path);
  // The search starts at the file's directory, not at `cwd`, so a path into another package is
  // checked against that package's bins.
  std::optional<PackageBins> pkg = loadPackageBins(support::DirPath(abs));
  if (pkg) printEntryDiags(pkg->Problems);
  if (pkg && !pkg->Bins.empty()) {
    auto rel = support::RelPath(pkg->Root, abs);
    if (!rel) return rel.error();
    // Bin paths are compared as text with the root-relative path. If two bins share one file, the
    // first by name is taken.
    for (const auto& [name, tablePath] : pkg->Bins) {
      if (tablePath == *rel) {
        return std::vector<programUnit>{binUnit(*pkg, name, tablePath)};
      }
    }
    return support::Error::New(path + " is not a declared entry in package.rynpac (have: " +
                               joinBinNames(pkg->Bins) + ")");
  }
  std::string base = support::BasePath(path);
  std::string name = base.substr(0, base.size() - support::ExtPath(base).size());
  std::string entry = path;
  // With cwd /w, the path /w/a/x.ryn becomes a/x.ryn, while /v/x.ryn would need ".." and stays as
  // typed.
  if (auto rel = support::RelPath(cwd, abs); rel && !rel->starts_with("..")) entry = *rel;
  return std::vector<programUnit>{{name, entry, nullptr}};
}

std::string resolveOutputPath(const std::string& out, const std::string& bin, bool many,
                              const std::string& targetName) {
  if (out.empty()) return support::JoinPath("out", targetName, bin);
  if (!many) return out;
  return support::JoinPath(out, targetName, bin);
}

support::Error ensureParentDir(const std::string& path) {
  std::string dir = support::DirPath(path);
  if (dir.empty() || dir == ".") return {};
  return driver::MkdirAll(dir);
}

}  // namespace ryn::cmd
