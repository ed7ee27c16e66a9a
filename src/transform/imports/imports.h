// The "imports" pass: turns the one parsed entry file into the whole set of
// source files of a compilation. It finds the project root and manifest,
// registers the entry, loads the extra files, the "@core" prelude and,
// transitively, every file an import declaration names, whether in the
// project, in the standard library or in a dependency. Import problems become
// diagnostics; the pass fails only when the project manifest cannot be loaded
// or a file cannot be registered.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "ast/ast.h"
#include "install/install.h"
#include "parser/parser.h"
#include "pipeline/pipeline.h"
#include "support/error.h"
#include "transform/records.h"

namespace ryn::transform {
class Context;
}

namespace ryn::transform::imports {

// The "imports" pass of the pipeline.
std::shared_ptr<const pipeline::Pass<Context>> Pass();

// The body of the pass.
support::Error Run(Context& ctx);

// The pass's working record, made afresh for each run.
class loader {
 public:
  explicit loader(Context& ctx);

  support::Error discoverProjectRoot();
  void registerFile(ast::File* file, const std::string& path);
  void loadExtraFiles();
  void loadCorePrelude();
  void loadAll();

  void loadImportsIn(ast::File* file, const std::vector<ast::Decl*>& decls);
  void resolveImport(ast::File* file, ast::ImportDecl* decl);
  void resolveRelative(ast::File* file, ast::ImportDecl* decl);
  void resolveRelativeInPackage(ast::File* file, ast::ImportDecl* decl, const FilePackageRef& pkg);
  void resolveStdlib(ast::File* file, ast::ImportDecl* decl);
  void resolveBare(ast::File* file, ast::ImportDecl* decl);
  void loadFromPackageFS(ast::File* file, ast::ImportDecl* decl, const install::PackageFS& packages,
                         const std::string& name, const std::string& version);

  void checkImportMembers(ast::ImportDecl* decl, ast::File* imported);
  void checkTargetImportMembers(ast::ImportDecl* decl);
  void checkIntrinsicsImportMembers(ast::ImportDecl* decl);

  void emitImportedParseErrors(ast::File* imported, const std::string& path,
                               const std::vector<parser::Diagnostic>& errors, ast::File* importer,
                               token::Span importSpan);

  // The first file registration error; empty when there is none.
  support::Error err;

 private:
  // Parses `text` and adds the file to the context under `path`, stamping
  // it; the syntax errors are reported as those of an imported file.
  ast::File* addFile(const std::string& path, std::string text, const std::string& shownPath,
                     ast::File* importer, token::Span importSpan, const FilePackageRef* pkg);
  ast::File* fileAt(const std::string& path) const;
  // The file's logical path; empty when it has none.
  std::string pathOf(ast::File* file) const;
  void reportUnknownMember(ast::ImportDecl* decl, const ast::ImportBinding& binding, bool inC);

  Context& ctx_;
  // Logical path to the first file loaded under it.
  absl::flat_hash_map<std::string, ast::File*> byPath_;
};

// Records the header of every top-level `c_include` of the file, in order,
// when there is at least one.
void recordIncludes(Context& ctx, ast::File* file);

// The names a file exports: those of its export lists and of its exported
// function and value declarations; both branches of a file-scope `if` count.
void collectExportedNames(const std::vector<ast::Decl*>& decls,
                          absl::flat_hash_set<std::string>& names);

// Sets the opt-ins of a package from its own manifest; a package without a
// readable manifest is judged by the name it was opened under.
void populatePackagePermissions(FilePackageRef& pkg, const std::string& name);

// The manifest's language version, "0.0.1" without one: every
// standard-library package, "@core" included, is opened in it.
std::string langVersion(const Context& ctx);

}  // namespace ryn::transform::imports
