// The programs a package declares: the `entries` block of its manifest (bin
// name to entry file) and its `export` file, checked against the files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "parser/parser.h"
#include "support/fs.h"

namespace ryn::driver {

// One problem with a manifest entry.
struct EntryDiag {
  // "entryFileMissing", "entryFileNoMain", or "entryBadName" for a bin name
  // that is not one plain path element (it names an output file).
  std::string OpName;
  std::string Msg;
  std::string Path;  // the entry's file path as written in the manifest
};

// An entry file as the discovery parsed it. The discovery must parse every
// entry to see whether it declares `main`; a compilation handed this takes
// the tree instead of parsing the same text again.
struct ParsedEntry {
  std::string Src;
  std::unique_ptr<ast::Arena> Arena;  // null once a compilation took the tree
  parser::ParseResult Parsed;
};

struct Entries {
  // Bin name to entry path as written, for entries whose file exists and
  // declares `main`.
  std::map<std::string, std::string> Bins;
  // The export file when the manifest names one that exists, else "".
  std::string Export;
  std::vector<EntryDiag> Problems;
  // The parse of each entry in Bins, by bin name.
  std::map<std::string, std::shared_ptr<ParsedEntry>> Parsed;
};

// Reads "<dir>/package.rynpac" of `fsys` and checks its entries and export.
// A manifest that is missing or cannot be read or decoded declares nothing.
Entries DiscoverEntries(const support::FS& fsys, const std::string& dir);

}  // namespace ryn::driver
