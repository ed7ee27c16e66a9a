// The package manifest "package.rynpac": a YAML file at the root of a project
// or library package naming the package, its version, the language version,
// its dependencies, its programs and two opt-ins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/fs.h"

namespace ryn::manifest {

// Decoded and kept; nothing reads it yet.
struct SourceConfig {
  std::string Root;                  // "root"
  std::vector<std::string> Include;  // "include"
  std::vector<std::string> Exclude;  // "exclude"
};

// Keys are decoded by name; an absent key leaves its field empty and keys not
// listed here are ignored.
struct Manifest {
  std::string Name;                            // "name", "@core" for standard-library packages
  std::string Version;                         // "version"
  std::string Lang;                            // "lang": selects the standard library's version
  std::map<std::string, std::string> Deps;     // "deps": dependency name to version
  bool HasBuiltInsField = false;               // "hasBuiltIns"
  bool HasInlineMarkersField = false;          // "hasInlineMarkers"
  std::map<std::string, std::string> Entries;  // "entries": program name to entry file
  std::optional<SourceConfig> Source;          // "source"
  std::string Export;                          // "export": the export file

  // Whether the package may mark declarations `markBuiltIn` / `markInline`:
  // packages of the implicit opt-in set always may.
  bool HasBuiltIns() const;
  bool HasInlineMarkers() const;
};

// The opt-in questions for a package that may have no manifest (false then).
bool HasBuiltIns(const Manifest* m);
bool HasInlineMarkers(const Manifest* m);

// Reads and decodes the manifest at `path` of `fsys`. A missing file is no
// error and gives no manifest; a file that cannot be read gives
// "read manifest <path>: <cause>", one that cannot be decoded
// "parse manifest <path>: <cause>".
support::Result<std::optional<Manifest>> Load(const support::FS& fsys, std::string_view path);

}  // namespace ryn::manifest
