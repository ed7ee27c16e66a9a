/*
 * Grows the program's file list from what the context already holds until each import that can be
 * resolved is linked to a parsed file in `ctx.Imports`. Run drives one loader: the manifest is
 * found first, since the project root and language version come from it, then the entry, extra
 * files, prelude and remaining imports follow. resolveImport picks a route by the form of the
 * import path, and the routes that load a new file meet in addFile, which parses, records and
 * registers it. `byPath_`, keyed by logical path, lets a second import of a file reuse its tree,
 * which also ends import cycles. Import problems go to `ctx.Diag`; only manifest and registration
 * errors are returned.
 */
#include "transform/imports/imports.h"

#include "manifest/manifest.h"
#include "support/fs.h"
#include "support/path.h"
#include "transform/context.h"
#include "transform/elaborate/fn_desugar.h"
#include "transform/imports/paths.h"
#include "transform/lir/intrinsics.h"

namespace ryn::transform::imports {

namespace {

constexpr std::string_view kTargetMembers[] = {"targetOS", "targetArch"};

bool exists(const support::FS& fsys, std::string_view path) { return fsys.Stat(path).ok(); }

// A cleaned relative path that stays inside the tree it is resolved in.
bool insideTree(std::string_view path) {
  return !path.starts_with("/") && UnderRoot(".", path);
}

// Looks at top-level declarations only and does not enter file-scope `if` branches, unlike
// collectExportedNames. The result only shapes the message for an unknown member; it makes no name
// importable.
void cNamespaceMembers(const std::vector<ast::Decl*>& decls, absl::flat_hash_set<std::string>& names) {
  for (ast::Decl* decl : decls) {
    if (auto* s = ast::As<ast::CStructDecl>(decl)) names.insert(s->Name);
    if (auto* f = ast::As<ast::CFnDecl>(decl)) names.insert(f->Name);
  }
}

// Whether the import's file is there; when not, the import is reported as
// escaping the tree (the file system refused to leave it) or as missing.
bool foundOrReported(Context& ctx, const support::FS& fsys, const std::string& resolved,
                     const ast::ImportDecl* decl) {
  auto status = fsys.Stat(resolved);
  if (status.ok()) return true;
  if (support::IsEscape(status.error())) {
    ctx.Diag(ImportEscapesRoot{DiagBase(decl->PathSpan), decl->Path, resolved});
  } else {
    ctx.Diag(ImportFileNotFound{DiagBase(decl->PathSpan), decl->Path, resolved});
  }
  return false;
}

}  // namespace

std::string langVersion(const Context& ctx) {
  if (ctx.Manifest && !ctx.Manifest->Lang.empty()) return ctx.Manifest->Lang;
  return "0.0.1";
}

// An entry without a recorded path is not registered, but its includes and imports are still
// handled. If registering the entry fails, nothing more is loaded. A later registration failure
// does not stop loading; it stays in `l.err` and is returned at the end.
support::Error Run(Context& ctx) {
  loader l(ctx);
  if (support::Error err = l.discoverProjectRoot()) return err;
  if (ctx.Entry != nullptr) {
    auto path = ctx.FilePaths.find(ctx.Entry);
    if (path != ctx.FilePaths.end() && !path->second.empty()) l.registerFile(ctx.Entry, path->second);
  }
  if (!l.err) {
    l.loadExtraFiles();
    // The entry was parsed before this pass and does not go through the import routes, which
    // record includes for the files they load, so its headers are collected here.
    if (ctx.Entry != nullptr) recordIncludes(ctx, ctx.Entry);
    l.loadCorePrelude();
    l.loadAll();
  }
  return l.err;
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("imports", Run);
}

loader::loader(Context& ctx) : ctx_(ctx) {
  for (ast::File* file : ctx.Files) {
    auto path = ctx.FilePaths.find(file);
    // try_emplace keeps the first file when two share a path. Seeding the map with files already
    // in the context lets an import that leads back to the entry link to the existing tree instead
    // of parsing it again.
    if (path != ctx.FilePaths.end()) byPath_.try_emplace(path->second, file);
  }
}

std::string loader::pathOf(ast::File* file) const {
  auto it = ctx_.FilePaths.find(file);
  return it == ctx_.FilePaths.end() ? std::string() : it->second;
}

ast::File* loader::fileAt(const std::string& path) const {
  auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : it->second;
}

// Climbs from the entry's directory and stops at the nearest manifest. For "app/src/main.ryn" it
// tries "app/src/package.rynpac", then "app/package.rynpac"; a hit on the second makes "app" the
// root. Finding none is no error: Root and Manifest stay as they were. A manifest that exists but
// fails to load ends the pass.
support::Error loader::discoverProjectRoot() {
  if (ctx_.Fsys == nullptr) return {};
  std::string entryPath;
  if (auto it = ctx_.FilePaths.find(ctx_.Entry); it != ctx_.FilePaths.end()) entryPath = it->second;
  std::string dir = support::DirPath(entryPath);
  while (true) {
    std::string candidate = JoinPath(dir, "package.rynpac");
    if (exists(*ctx_.Fsys, candidate)) {
      auto loaded = manifest::Load(*ctx_.Fsys, candidate);
      if (!loaded.ok()) return loaded.error();
      // A load can succeed without yielding a manifest. Manifest is then null, yet the directory
      // still becomes the root.
      ctx_.Manifest = *loaded ? std::make_shared<const manifest::Manifest>(std::move(**loaded))
                              : nullptr;
      ctx_.Root = dir.empty() ? "." : dir;
      return {};
    }
    if (dir == "." || dir.empty()) return {};
    std::string parent = support::DirPath(dir);
    // The parent of a topmost directory such as "/" is itself; without this test the climb would
    // never end for an absolute path.
    if (parent == dir) return {};
    dir = parent;
  }
}

void loader::registerFile(ast::File* file, const std::string& path) {
  // The first error sticks: files added afterwards are still parsed and listed, but are neither
  // registered nor desugared.
  if (err) return;
  if (support::Error e = ctx_.RegisterFileID(file, path)) {
    err = e;
    return;
  }
  // Numbering walks the whole tree; desugaring the function declarations
  // in the same walk spares the fn-desugar pass a walk of its own.
  if (elaborate::numberAndDesugarFnDecls(ctx_.Syntax, file, ctx_.fileGenFor(file))) ctx_.PlainNamed.insert(file);
  ctx_.FnDesugared.insert(file);
}

// `path` is the logical key the file is stored under, while `shownPath` is what syntax errors
// display. A null `pkg` marks a project file. The file is returned even when it has syntax errors
// or its registration failed, so callers can link the import either way.
ast::File* loader::addFile(const std::string& path, std::string text, const std::string& shownPath,
                           ast::File* importer, token::Span importSpan, const FilePackageRef* pkg) {
  parser::ParseResult parsed = parser::Parse(ctx_.Syntax, text);
  ast::File* file = parsed.File;
  emitImportedParseErrors(file, shownPath, parsed.Diagnostics, importer, importSpan);
  ctx_.DroppedDiagnostics += parsed.DroppedDiagnostics;
  ctx_.Files.push_back(file);
  ctx_.FilePaths[file] = path;
  // The text is moved away here, so parsing has to come before this.
  ctx_.Sources[file] = std::move(text);
  if (pkg != nullptr) ctx_.FilePackage[file] = *pkg;
  byPath_.try_emplace(path, file);
  registerFile(file, path);
  return file;
}

// Extra files are project sources that no import names. One that cannot be
// read or parsed is reported like an imported file, so that a broken file
// does not silently drop out of the program.
void loader::loadExtraFiles() {
  if (ctx_.Fsys == nullptr || ctx_.ExtraFiles.empty()) return;
  // Starts with the paths already in the program, so an entry that is also listed as an extra file
  // is not loaded twice. Failed paths are added too, so a path listed twice is reported once.
  absl::flat_hash_set<std::string> seen;
  for (const auto& [file, path] : ctx_.FilePaths) seen.insert(path);
  for (const std::string& path : ctx_.ExtraFiles) {
    if (seen.contains(path) || !path.ends_with(".ryn")) continue;
    auto text = ctx_.Fsys->ReadFile(path);
    if (!text.ok()) {
      if (support::IsNotExist(text.error())) {
        ctx_.Diag(ImportFileNotFound{DiagBase(), path, path});
      } else {
        ctx_.Diag(UnresolvedImport{DiagBase(), path});
      }
      seen.insert(path);
      continue;
    }
    addFile(path, std::move(*text), path, nullptr, token::Span{}, nullptr);
    seen.insert(path);
  }
}

void recordIncludes(Context& ctx, ast::File* file) {
  std::vector<std::string> headers;
  for (ast::Decl* decl : file->Decls) {
    if (auto* inc = ast::As<ast::CIncludeDecl>(decl)) headers.push_back(inc->Header);
  }
  if (!headers.empty()) ctx.FileIncludes[file] = std::move(headers);
}

// A missing "@core" package is tolerated silently and leaves the program without a prelude. Any
// other failure to open it, or a package lacking prelude.ryn, is reported as malformed.
void loader::loadCorePrelude() {
  if (ctx_.Stdlib == nullptr) return;
  std::string version = langVersion(ctx_);
  auto opened = ctx_.Stdlib->Open("@core", version);
  if (!opened.ok()) {
    if (opened.error().Is(install::ErrNotInstalled())) return;
    ctx_.Diag(MalformedPackage{DiagBase(), "@core", "@core", version, opened.error().Text()});
    return;
  }
  std::shared_ptr<const support::FS> fsys = *opened;
  auto text = fsys->ReadFile("prelude.ryn");
  if (!text.ok()) {
    ctx_.Diag(MalformedPackage{DiagBase(), "@core", "@core", version,
                               "missing prelude.ryn: " + text.error().Text()});
    return;
  }
  FilePackageRef pkg{fsys, "core", version, false, false};
  populatePackagePermissions(pkg, "@core");
  ast::File* prelude =
      addFile("core:" + version + ":prelude.ryn", std::move(*text), "@core", nullptr, {}, &pkg);
  ctx_.CoreFile = prelude;
  recordIncludes(ctx_, prelude);
  ctx_.WithFile(prelude, [&] { loadImportsIn(prelude, prelude->Decls); });
}

// Files appended while the list is walked are visited too, in order.
void loader::loadAll() {
  // Walks by index and reads the size again each round, because addFile appends to this vector and
  // may reallocate it, which would invalidate iterators.
  for (size_t i = 0; i < ctx_.Files.size(); ++i) {
    ast::File* file = ctx_.Files[i];
    ctx_.WithFile(file, [&] { loadImportsIn(file, file->Decls); });
  }
}

// Imports in both branches of a file-scope `if` are loaded, since no condition is evaluated here.
void loader::loadImportsIn(ast::File* file, const std::vector<ast::Decl*>& decls) {
  for (ast::Decl* decl : decls) {
    if (auto* imp = ast::As<ast::ImportDecl>(decl)) {
      resolveImport(file, imp);
    } else if (auto* ifDecl = ast::As<ast::IfDecl>(decl)) {
      loadImportsIn(file, ifDecl->Then);
      loadImportsIn(file, ifDecl->Else);
    }
  }
}

void loader::resolveImport(ast::File* file, ast::ImportDecl* decl) {
  const std::string& path = decl->Path;
  // "@target" and "@intrinsics" have no source file, so only their member names are checked and no
  // entry is made in `ctx.Imports`. Both tests must precede the general "@" case, which would look
  // them up as standard-library packages.
  if (path == "@target") {
    checkTargetImportMembers(decl);
    return;
  }
  if (path == "@intrinsics") {
    checkIntrinsicsImportMembers(decl);
    return;
  }
  if (path.starts_with("./") || path.starts_with("../")) {
    resolveRelative(file, decl);
  } else if (path.starts_with("@")) {
    resolveStdlib(file, decl);
  } else {
    resolveBare(file, decl);
  }
  // An import that failed to resolve has no entry and was already reported, so its members are not
  // checked as well.
  if (auto it = ctx_.Imports.find(decl); it != ctx_.Imports.end()) checkImportMembers(decl, it->second);
}

// A relative import of a project file. The path is confined to the project
// root lexically, and to the project's file tree by the tree itself, which
// refuses ".." steps and symbolic links that lead out of it; both kinds of
// escape are reported as such. Without a manifest the tree's root is the
// bound.
void loader::resolveRelative(ast::File* file, ast::ImportDecl* decl) {
  if (auto pkg = ctx_.FilePackage.find(file); pkg != ctx_.FilePackage.end()) {
    // Copied on purpose: addFile inserts into FilePackage, and a flat_hash_map may move its
    // entries when it grows, leaving a reference into it dangling.
    FilePackageRef ref = pkg->second;
    resolveRelativeInPackage(file, decl, ref);
    return;
  }
  if (ctx_.Fsys == nullptr) {
    ctx_.Diag(UnresolvedImport{DiagBase(decl->PathSpan), decl->Path});
    return;
  }
  // The path is taken relative to the importing file: "../lib/io.ryn" in "src/main.ryn" becomes
  // "lib/io.ryn". With "src" as the project root that is an escape; with "." it is allowed.
  std::string resolved =
      EnsureRynExt(support::CleanPath(support::JoinPath(support::DirPath(pathOf(file)), decl->Path)));
  bool inside = insideTree(resolved) && (ctx_.Root.empty() || UnderRoot(ctx_.Root, resolved));
  if (!inside) {
    ctx_.Diag(ImportEscapesRoot{DiagBase(decl->PathSpan), decl->Path, resolved});
    return;
  }
  if (!foundOrReported(ctx_, *ctx_.Fsys, resolved, decl)) return;
  // The file is in `byPath_` before its own imports are followed, so when a imports b and b
  // imports a, the second import ends here.
  if (ast::File* loaded = fileAt(resolved)) {
    ctx_.Imports[decl] = loaded;
    return;
  }
  auto text = ctx_.Fsys->ReadFile(resolved);
  if (!text.ok()) {
    ctx_.Diag(UnresolvedImport{DiagBase(decl->PathSpan), decl->Path});
    return;
  }
  ast::File* loaded = addFile(resolved, std::move(*text), decl->Path, file, decl->PathSpan, nullptr);
  ctx_.Imports[decl] = loaded;
  recordIncludes(ctx_, loaded);
}

// Works on paths inside the package's own file system and puts the prefix back for the key. In
// "core:0.0.1:prelude.ryn", "./fmt.ryn" is read as "fmt.ryn" and stored as "core:0.0.1:fmt.ryn".
// The package's root is the bound here, not the project's.
void loader::resolveRelativeInPackage(ast::File* file, ast::ImportDecl* decl, const FilePackageRef& pkg) {
  std::string prefix = pkg.Name + ":" + pkg.Version + ":";
  std::string inner = pathOf(file);
  if (inner.starts_with(prefix)) inner = inner.substr(prefix.size());
  std::string resolved =
      EnsureRynExt(support::CleanPath(support::JoinPath(support::DirPath(inner), decl->Path)));
  if (!insideTree(resolved)) {
    ctx_.Diag(ImportEscapesRoot{DiagBase(decl->PathSpan), decl->Path, resolved});
    return;
  }
  if (!foundOrReported(ctx_, *pkg.FS, resolved, decl)) return;
  std::string logical = prefix + resolved;
  if (ast::File* loaded = fileAt(logical)) {
    ctx_.Imports[decl] = loaded;
    return;
  }
  auto text = pkg.FS->ReadFile(resolved);
  if (!text.ok()) {
    ctx_.Diag(UnresolvedImport{DiagBase(decl->PathSpan), decl->Path});
    return;
  }
  // Passing `pkg` on gives the new file the same package, version and opt-ins, so its own relative
  // imports stay in the package too.
  ast::File* loaded = addFile(logical, std::move(*text), decl->Path, file, decl->PathSpan, &pkg);
  ctx_.Imports[decl] = loaded;
  recordIncludes(ctx_, loaded);
}

void loader::resolveStdlib(ast::File* file, ast::ImportDecl* decl) {
  if (ctx_.Stdlib == nullptr) {
    ctx_.Diag(UnresolvedImport{DiagBase(decl->PathSpan), decl->Path});
    return;
  }
  // The leading "@" is dropped for the lookup: "@io" opens "io" in the manifest's language
  // version.
  loadFromPackageFS(file, decl, *ctx_.Stdlib, decl->Path.substr(1), langVersion(ctx_));
}

// A bare name must be a key of the manifest's dependencies, whose value is the version to open. An
// unlisted name, or a project without a manifest, gives UnknownDependency; a listed one with no
// package table gives UnresolvedImport.
void loader::resolveBare(ast::File* file, ast::ImportDecl* decl) {
  if (ctx_.Manifest) {
    auto dep = ctx_.Manifest->Deps.find(decl->Path);
    if (dep != ctx_.Manifest->Deps.end()) {
      if (ctx_.Deps != nullptr) {
        loadFromPackageFS(file, decl, *ctx_.Deps, decl->Path, dep->second);
      } else {
        ctx_.Diag(UnresolvedImport{DiagBase(decl->PathSpan), decl->Path});
      }
      return;
    }
  }
  ctx_.Diag(UnknownDependency{DiagBase(decl->PathSpan), decl->Path});
}

// Names and versions go to the package table as keys only: a package is
// found among the installed directories by name, never by a path built from
// what the source or a manifest says.
void loader::loadFromPackageFS(ast::File* file, ast::ImportDecl* decl, const install::PackageFS& packages,
                               const std::string& name, const std::string& version) {
  auto opened = packages.Open(name, version);
  if (!opened.ok()) {
    if (opened.error().Is(install::ErrNotInstalled())) {
      ctx_.Diag(MissingPackage{DiagBase(decl->PathSpan), decl->Path, name, version});
    } else {
      ctx_.Diag(MalformedPackage{DiagBase(decl->PathSpan), decl->Path, name, version,
                                 opened.error().Text()});
    }
    return;
  }
  // The version is part of the key, so two versions of one package stay separate files, while
  // repeated imports of the same version share one tree.
  std::string logical = name + ":" + version + ":package.ryn";
  if (ast::File* loaded = fileAt(logical)) {
    ctx_.Imports[decl] = loaded;
    return;
  }
  std::shared_ptr<const support::FS> fsys = *opened;
  auto text = fsys->ReadFile("package.ryn");
  if (!text.ok()) {
    ctx_.Diag(MalformedPackage{DiagBase(decl->PathSpan), decl->Path, name, version,
                               "missing package.ryn: " + text.error().Text()});
    return;
  }
  FilePackageRef pkg{fsys, name, version, false, false};
  // Must run before addFile, which stores a copy of `pkg` for the file; opt-ins set later would
  // not reach it.
  populatePackagePermissions(pkg, decl->Path);
  ast::File* loaded = addFile(logical, std::move(*text), decl->Path, file, decl->PathSpan, &pkg);
  ctx_.Imports[decl] = loaded;
  recordIncludes(ctx_, loaded);
}

void populatePackagePermissions(FilePackageRef& pkg, const std::string& name) {
  manifest::Manifest m;
  m.Name = name;
  if (pkg.FS != nullptr) {
    auto loaded = manifest::Load(*pkg.FS, "package.rynpac");
    // A manifest that is absent or fails to load is not reported here; `m` then carries just the
    // given name, and the opt-ins follow from that.
    if (loaded.ok() && loaded->has_value()) m = **loaded;
  }
  pkg.HasBuiltIns = m.HasBuiltIns();
  pkg.HasInlineMarkers = m.HasInlineMarkers();
}

void collectExportedNames(const std::vector<ast::Decl*>& decls, absl::flat_hash_set<std::string>& names) {
  for (ast::Decl* decl : decls) {
    if (auto* list = ast::As<ast::ExportListDecl>(decl)) {
      // Listed names count as they stand, without a check that the file declares them.
      for (const ast::ExportName& name : list->Names) names.insert(name.Name);
    } else if (auto* fn = ast::As<ast::FnDecl>(decl)) {
      if (fn->Exported) names.insert(fn->Name);
    } else if (auto* vd = ast::As<ast::ValueDecl>(decl)) {
      if (vd->Exported) names.insert(vd->Name);
    } else if (auto* ifDecl = ast::As<ast::IfDecl>(decl)) {
      collectExportedNames(ifDecl->Then, names);
      collectExportedNames(ifDecl->Else, names);
    }
  }
}

void loader::reportUnknownMember(ast::ImportDecl* decl, const ast::ImportBinding& binding, bool inC) {
  DiagBase base(binding.Span);
  // The note pointing at the import path is attached only when its span is not empty.
  if (decl->PathSpan.Start < decl->PathSpan.End) base = base.WithRelated({Note(decl->PathSpan, "import path")});
  ctx_.Diag(UnknownImportMember{base, decl->Path, binding.Name, inC});
}

void loader::checkImportMembers(ast::ImportDecl* decl, ast::File* imported) {
  absl::flat_hash_set<std::string> exported;
  collectExportedNames(imported->Decls, exported);
  absl::flat_hash_set<std::string> cMembers;
  cNamespaceMembers(imported->Decls, cMembers);
  for (const ast::ImportBinding& binding : decl->Bindings) {
    // `c` from "@c" is accepted even though the file need not export that name.
    if (binding.Name == "c" && decl->Path == "@c") continue;
    if (exported.contains(binding.Name)) continue;
    // The flag tells the diagnostic that the name does exist in the file, as a C struct or
    // function, but is not exported.
    reportUnknownMember(decl, binding, cMembers.contains(binding.Name));
  }
}

void loader::checkTargetImportMembers(ast::ImportDecl* decl) {
  for (const ast::ImportBinding& binding : decl->Bindings) {
    bool known = false;
    for (std::string_view member : kTargetMembers) known = known || member == binding.Name;
    if (!known) reportUnknownMember(decl, binding, false);
  }
}

void loader::checkIntrinsicsImportMembers(ast::ImportDecl* decl) {
  for (const ast::ImportBinding& binding : decl->Bindings) {
    if (!lir::IntrinsicNamed(binding.Name)) reportUnknownMember(decl, binding, false);
  }
}

void loader::emitImportedParseErrors(ast::File* imported, const std::string& path,
                                     const std::vector<parser::Diagnostic>& errors, ast::File* importer,
                                     token::Span importSpan) {
  for (const parser::Diagnostic& error : errors) {
    DiagBase base(error.Span);
    // Extra files and the prelude come with no importer and an empty span, so their errors carry
    // no "imported here" note.
    if (importer != nullptr && importSpan.Start < importSpan.End) {
      base = base.WithRelated({NoteIn(importer, importSpan, "imported here")});
    }
    // The error's span refers to the imported file's text, so that file is made current while
    // reporting; otherwise the diagnostic would fall to whichever file is being walked.
    ctx_.WithFile(imported, [&] { ctx_.Diag(ImportedFileParseError{base, path, error.Message}); });
  }
}

}  // namespace ryn::transform::imports
