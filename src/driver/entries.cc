/*
 * Turns a package's manifest into the programs it can build. DiscoverEntries loads the manifest,
 * drops bin names unusable as file names, and has CheckEntryFile read and parse each remaining
 * entry file to look for `main`. An accepted entry lands in Bins and Parsed under one key; a
 * rejected one becomes a record in Problems and the loop goes on, so one bad entry does not hide
 * the others. The export file is checked last, and only for being readable.
 */
#include "driver/entries.h"

#include "ast/ast.h"
#include "manifest/manifest.h"
#include "parser/parser.h"
#include "support/not_regular.h"
#include "support/path.h"
#include "support/quote.h"

namespace ryn::driver {

namespace {

// NotRegular differs from Missing only in the message; both are reported under the same op name.
enum class EntryFile { Missing, NotRegular, NoMain, HasMain };

// Whether the file exists and declares `main` as a function; syntax errors
// do not matter, only the declarations as parsed. The parse is left in
// `out` for the compilation.
EntryFile CheckEntryFile(const support::FS& fsys, const std::string& path, ParsedEntry& out) {
  auto src = fsys.ReadFile(path);
  if (!src) return support::IsNotRegular(src.error()) ? EntryFile::NotRegular : EntryFile::Missing;
  // The text and the arena are stored in `out` before parsing, because the tree's nodes live in
  // that arena and must outlast this call.
  out.Src = std::move(*src);
  out.Arena = std::make_unique<ast::Arena>();
  out.Parsed = parser::Parse(*out.Arena, out.Src);
  for (ast::Decl* decl : out.Parsed.File->Decls) {
    if (auto* fn = ast::As<ast::FnDecl>(decl); fn != nullptr && fn->Name == "main") {
      return EntryFile::HasMain;
    }
    // A `main` bound to an arrow expression counts as a function too; one bound to another kind of
    // value does not.
    if (auto* value = ast::As<ast::ValueDecl>(decl);
        value != nullptr && value->Name == "main" && ast::Is<ast::ArrowExpr>(value->Value)) {
      return EntryFile::HasMain;
    }
  }
  return EntryFile::NoMain;
}

// A bin name becomes a file name under "out/<target>/", so it must be one
// plain path element.
bool PlainBinName(const std::string& name) {
  // The explicit length 2 keeps the NUL byte in the search set; without it the string would end
  // after "/". So "a/b" is refused while "a.b" passes.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

Entries DiscoverEntries(const support::FS& fsys, const std::string& dir) {
  Entries out;
  auto loaded = manifest::Load(fsys, support::JoinPath(dir, "package.rynpac"));
  if (!loaded || !loaded->has_value()) return out;
  const manifest::Manifest& m = **loaded;
  for (const auto& [bin, path] : m.Entries) {
    if (!PlainBinName(bin)) {
      out.Problems.push_back(
          {"entryBadName", "entry " + support::Quote(bin) + " is not a plain file name", path});
      continue;
    }
    // Each entry gets its own parse record, which is dropped with this pointer unless the file has
    // a `main`.
    auto parsed = std::make_shared<ParsedEntry>();
    switch (CheckEntryFile(fsys, support::JoinPath(dir, path), *parsed)) {
      case EntryFile::Missing:
        out.Problems.push_back({"entryFileMissing",
                                "entry " + support::Quote(bin) + " points at " +
                                    support::Quote(path) + ", which does not exist",
                                path});
        break;
      case EntryFile::NotRegular:
        // A named pipe or a device is there but is no source file.
        out.Problems.push_back({"entryFileMissing",
                                "entry " + support::Quote(bin) + " points at " +
                                    support::Quote(path) + ", which is not a regular file",
                                path});
        break;
      case EntryFile::NoMain:
        out.Problems.push_back({"entryFileNoMain",
                                "entry " + support::Quote(bin) +
                                    " points at a file that has no main: " + support::Quote(path),
                                path});
        break;
      case EntryFile::HasMain:
        out.Bins[bin] = path;
        out.Parsed[bin] = std::move(parsed);
        break;
    }
  }
  // Having no export is normal and adds no problem.
  if (m.Export.empty()) return out;
  auto exported = fsys.ReadFile(support::JoinPath(dir, m.Export));
  if (exported) {
    out.Export = m.Export;
  } else {
    bool special = support::IsNotRegular(exported.error());
    out.Problems.push_back({"entryFileMissing",
                            "export points at " + support::Quote(m.Export) +
                                (special ? ", which is not a regular file" : ", which does not exist"),
                            m.Export});
  }
  return out;
}

}  // namespace ryn::driver
