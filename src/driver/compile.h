// One compilation: read and parse the entry file, make the compilation
// context for a target, find the package search roots and run the passes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "driver/entries.h"
#include "install/install.h"
#include "parser/parser.h"
#include "support/error.h"
#include "support/fs.h"
#include "transform/context.h"

namespace ryn::driver {

// A change to the parsed entry file before the context is made (the test
// runner adds a synthesised `main` this way).
using EntryHook = std::function<void(ast::Arena& arena, ast::File* file)>;

// What one compilation produced.
struct Result {
  std::unique_ptr<ast::Arena> Arena;  // the entry file's nodes; outlives Ctx
  std::unique_ptr<transform::Context> Ctx;
  std::vector<parser::Diagnostic> ParseDiags;
  // How many more diagnostics were counted but not kept.
  size_t DroppedDiagnostics = 0;
  // The context's diagnostics after the last pass that ran; the syntax
  // errors are among them already.
  std::vector<std::shared_ptr<transform::Diagnostic>> Diags;
  // The steps the compile-time solver took: its tables are gone by the
  // end of the compilation.
  int64_t SolverSteps = 0;
};

struct CompileRequest {
  std::shared_ptr<const support::FS> FS;  // the compile root
  std::string EntryPath;                  // relative to the compile root
  transform::EntryKind Kind = transform::EntryKind::EntryProgram;
  std::vector<std::string> ExtraFiles;
  bool Emit = false;  // run "lower" after the analysis passes
  std::string OS;
  std::string Arch;
  std::string PackagesOverride;
  std::vector<EntryHook> Hooks;
  // The entry as the entry discovery parsed it, or null. The compilation
  // takes its tree when the file still holds the parsed text, and parses the
  // file itself otherwise.
  std::shared_ptr<ParsedEntry> Parsed;
};

// Both can be present: a failing pass returns its error with the result.
struct CompileOutcome {
  std::unique_ptr<driver::Result> Compiled;
  support::Error Err;
};

CompileOutcome CompileProgram(const CompileRequest& request);

// The package table (for the context's Stdlib).
struct Packages {
  std::shared_ptr<install::Map> Table;
};
// From the first standard-library root holding "@core-…" and the first
// installed-packages directory; fails without a standard library.
support::Result<Packages> LoadPackages(const std::string& override_);
// From two given directories ("" for none); the standard library wins over
// an installed package of the same name.
support::Result<Packages> LoadPackagesAt(const std::string& stdlibDir,
                                         const std::string& packagesDir);

// The file of the compilation whose logical path is `path`, else the entry;
// null when there is none.
const ast::File* FileAtPath(const transform::Context& ctx, const std::string& path);

}  // namespace ryn::driver
