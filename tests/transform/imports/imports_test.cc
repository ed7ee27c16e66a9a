// The imports pass over projects held in memory: a project tree, a search
// root with a small "@core" and a second package "@io", and what the pass
// makes of them: the files in load order with their logical paths, the
// packages, the imports, and every diagnostic.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "gtest/gtest.h"
#include "install/install.h"
#include "lexer/lexer.h"
#include "manifest/manifest.h"
#include "parser/parser.h"
#include "support/fs.h"
#include "token/line_map.h"
#include "transform/context.h"
#include "transform/imports/imports.h"
#include "transform/imports/paths.h"

namespace ryn::transform::imports {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

// The fake search root: "@core" whose prelude imports a file of its own,
// "@io" with a manifest, an entry that imports a file of its own, and an
// escaping import; "@broken" without package.ryn.
std::shared_ptr<install::Map> SearchRoot(const std::string& coreVersion = "0.0.1") {
  // The version goes on every package key below, not just the one for "@core": asking for "0.2.0"
  // gives "@core-0.2.0" and "@io-0.2.0", and nothing is installed at any other version.
  auto root = std::make_shared<install::Map>();
  root->Add("@core-" + coreVersion,
            std::make_shared<support::MemFS>(Files{
                {"prelude.ryn", "import { helper } from \"./core_util\"\nexport fn prelude() {}\n"},
                {"core_util.ryn", "export fn helper() {}\n"},
                {"package.ryn", "export fn fromCore() {}\n"},
            }));
  // Loading "@io" brings one diagnostic with it: "../../outside" taken from lib/ leads to
  // ../outside.ryn, above the package's own root. The manifest turns on one opt-in and leaves the
  // other unset, so a test can tell the two apart.
  root->Add("@io-" + coreVersion,
            std::make_shared<support::MemFS>(Files{
                {"package.rynpac", "name: \"@io\"\nhasBuiltIns: true\n"},
                {"package.ryn", "import { inner } from \"./lib/inner\"\nexport fn print() {}\n"},
                {"lib/inner.ryn", "import { x } from \"../../outside\"\nexport fn inner() {}\n"},
            }));
  // The package itself opens and the failure comes a step later, when package.ryn is read, so it
  // gets another diagnostic than a package that is not installed.
  root->Add("@broken-" + coreVersion, std::make_shared<support::MemFS>(Files{{"other.ryn", ""}}));
  // An empty file is enough: the Members case imports a name from "@c" that this file does not
  // export, and expects no complaint.
  root->Add("@c-" + coreVersion, std::make_shared<support::MemFS>(Files{{"package.ryn", ""}}));
  return root;
}

// A package table whose every package fails to open for a reason other
// than not being installed.
class BrokenTable final : public install::PackageFS {
 public:
  support::Result<std::shared_ptr<const support::FS>> Open(std::string_view, std::string_view) const override {
    return support::Error::New("permission denied");
  }
};

// One run of the pass, finished when the constructor returns; the helpers below then turn file
// pointers and spans into strings to compare. The arena is declared before the context because
// members are destroyed in reverse order: the context points to files parsed into the arena, so it
// has to go first.
struct Loaded {
  ast::Arena arena;
  std::unique_ptr<Context> ctx;
  support::Error err;

  // `files` is the project tree (none: no tree at all), `entry` the entry's
  // path in it; `stdlib` the search root (may be null).
  Loaded(std::optional<Files> files, const std::string& entry, std::shared_ptr<const install::PackageFS> stdlib,
      std::vector<std::string> extra = {}) {
    // Stays null when no project is given, and the context is then built without a tree, as in the
    // NoProjectTree case.
    std::shared_ptr<const support::FS> fsys;
    std::string text;
    if (files) {
      auto mem = std::make_shared<support::MemFS>(*files);
      // An entry that is absent from the tree becomes empty text, so a failed read is not
      // dereferenced.
      text = mem->ReadFile(entry).ok() ? *mem->ReadFile(entry) : "";
      fsys = mem;
    }
    Init(fsys, entry, text, std::move(stdlib), std::move(extra));
  }

  // Takes a ready file system, such as a directory on disk. The entry must be readable, since the
  // result is dereferenced without a check.
  Loaded(std::shared_ptr<const support::FS> fsys, const std::string& entry,
      std::shared_ptr<const install::PackageFS> stdlib) {
    Init(fsys, entry, *fsys->ReadFile(entry), std::move(stdlib), {});
  }

  // Sets up what the pass starts from. Run receives nothing but the context, so the tree, path,
  // text, search root and extra files must all be in it before the call. Only the file is taken
  // from the parse result; syntax errors of the entry are not passed on here.
  void Init(std::shared_ptr<const support::FS> fsys, const std::string& entry, const std::string& text,
            std::shared_ptr<const install::PackageFS> stdlib, std::vector<std::string> extra) {
    parser::ParseResult parsed = parser::Parse(arena, text);
    ctx = NewContext(parsed.File, fsys);
    ctx->FilePaths[parsed.File] = entry;
    // place() fetches this text with at() to turn an offset into a line and column, so a file that
    // a diagnostic points into needs its source recorded as well as its path.
    ctx->Sources[parsed.File] = text;
    ctx->Stdlib = std::move(stdlib);
    ctx->ExtraFiles = std::move(extra);
    err = imports::Run(*ctx);
  }

  std::string path(ast::File* file) const {
    auto it = ctx->FilePaths.find(file);
    return it == ctx->FilePaths.end() ? "?" : it->second;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (ast::File* f : ctx->Files) out.push_back(path(f));
    return out;
  }

  // Only the start of the span is shown for a known file. In `import { a } from "../x"` the
  // opening quote is the 19th character, hence the 1:19 in many expectations. Without a file there
  // is no text to count lines in, so the raw offsets are printed, as in "?:0-0".
  std::string place(ast::File* file, token::Span span) const {
    if (file == nullptr) return fmt::format("?:{}-{}", span.Start, span.End);
    auto pos = token::NewLineMap(ctx->Sources.at(file)).Position(span.Start);
    return fmt::format("{}:{}:{}", path(file), pos.Line, pos.Column);
  }

  std::vector<std::string> diags() const {
    std::vector<std::string> out;
    for (const auto& d : ctx->Diagnostics) {
      std::string line = fmt::format("{}: {}", place(d->DiagFile(), d->DiagSpan()), d->Message());
      // Each note follows the message in brackets. A note that names no file is placed in the file
      // of its diagnostic.
      for (const auto& note : d->Related()) {
        line += fmt::format(" [{}: {}]", place(note.File ? note.File : d->DiagFile(), note.Span), note.Message);
      }
      out.push_back(line);
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST(Imports, FilesInLoadOrderWithLogicalPaths) {
  // The extra list repeats the entry and extra.ryn and names a file without the .ryn ending; the
  // expected list has each source once and no notes.txt. The third import spells out the extension
  // and renames the member, yet must lead to the same file as the first.
  Loaded r(Files{
            {"package.rynpac", "name: app\n"},
            {"app/main.ryn",
             "import { util } from \"./util\"\nimport { print } from \"@io\"\nimport { util: again } from \"./util.ryn\"\n"},
            {"app/util.ryn", "import { print } from \"@io\"\nexport fn util() {}\n"},
            {"extra.ryn", "export fn extra() {}\n"},
        },
        "app/main.ryn", SearchRoot(), {"extra.ryn", "app/main.ryn", "notes.txt", "extra.ryn"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.ctx->Root, ".");
  ASSERT_NE(r.ctx->Manifest, nullptr);
  EXPECT_EQ(r.ctx->Manifest->Name, "app");
  // The order is the entry, the extra files, the prelude with the file it imports, and then what
  // the entry imports. Checks further down pick files by position, so a change here must be
  // carried over to the indexes 4, 5 and 6.
  EXPECT_EQ(r.files(), (Strings{"app/main.ryn", "extra.ryn", "core:0.0.1:prelude.ryn", "core:0.0.1:core_util.ryn",
                                "app/util.ryn", "io:0.0.1:package.ryn", "io:0.0.1:lib/inner.ryn"}));
  // One escaping import inside the package, reported in its own file.
  EXPECT_EQ(r.diags(), (Strings{"io:0.0.1:lib/inner.ryn:1:19: import \"../../outside\" escapes the package root "
                                "(resolved to ../outside.ryn)"}));

  // Every file is registered and stamped; the prelude is the core file.
  for (ast::File* f : r.ctx->Files) {
    EXPECT_TRUE(r.ctx->FileIDs.contains(f)) << r.path(f);
    EXPECT_NE(f->NodeID(), 0u) << r.path(f);
  }
  EXPECT_EQ(r.path(r.ctx->CoreFile), "core:0.0.1:prelude.ryn");

  // Packages: the project's files have none; files of one package share it.
  ast::File* io = r.ctx->Files[5];
  ast::File* inner = r.ctx->Files[6];
  EXPECT_FALSE(r.ctx->FilePackage.contains(r.ctx->Entry));
  EXPECT_EQ(r.ctx->FilePackage.at(io).Name, "io");
  // Sharing is checked by identity: both files must refer to the same file system object.
  EXPECT_EQ(r.ctx->FilePackage.at(io).FS, r.ctx->FilePackage.at(inner).FS);
  EXPECT_TRUE(r.ctx->FilePackage.at(io).HasBuiltIns);
  // The manifest of "@io" sets only hasBuiltIns, so having a manifest must not switch on both
  // opt-ins.
  EXPECT_FALSE(r.ctx->FilePackage.at(io).HasInlineMarkers);
  // "@core" without a manifest has both opt-ins.
  EXPECT_TRUE(r.ctx->FilePackage.at(r.ctx->CoreFile).HasBuiltIns);
  EXPECT_TRUE(r.ctx->FilePackage.at(r.ctx->CoreFile).HasInlineMarkers);

  // Both imports of ./util name one file; two files importing "@io" too.
  auto* first = ast::Cast<ast::ImportDecl>(r.ctx->Entry->Decls[0]);
  auto* third = ast::Cast<ast::ImportDecl>(r.ctx->Entry->Decls[2]);
  EXPECT_EQ(r.ctx->Imports.at(first), r.ctx->Imports.at(third));
  ast::File* util = r.ctx->Files[4];
  EXPECT_EQ(r.ctx->Imports.at(ast::Cast<ast::ImportDecl>(util->Decls[0])), io);
}

TEST(Imports, LanguageVersionSelectsTheStandardLibrary) {
  // The "lang" version selects the core and "@io" alike. This search root holds only 0.2.0, so the
  // 0.0.1 that the other tests get without a "lang" line would find nothing.
  Loaded r(Files{{"package.rynpac", "lang: 0.2.0\n"}, {"main.ryn", "import { print } from \"@io\"\n"}}, "main.ryn",
        SearchRoot("0.2.0"));
  EXPECT_EQ(r.files(), (Strings{"main.ryn", "core:0.2.0:prelude.ryn", "core:0.2.0:core_util.ryn",
                                "io:0.2.0:package.ryn", "io:0.2.0:lib/inner.ryn"}));
}

TEST(Imports, WithoutTheCoreVersionThereIsNoPrelude) {
  // The search root holds only 0.0.1. A core that is not installed is left out without a
  // diagnostic, unlike one that opens but lacks prelude.ryn, which PreludeProblems expects to be
  // reported.
  Loaded r(Files{{"package.rynpac", "lang: 9.9.9\n"}, {"main.ryn", ""}}, "main.ryn", SearchRoot());
  EXPECT_EQ(r.files(), (Strings{"main.ryn"}));
  EXPECT_EQ(r.ctx->CoreFile, nullptr);
  EXPECT_TRUE(r.diags().empty());
}

TEST(Imports, ManifestErrorsEndThePass) {
  Loaded r(Files{{"package.rynpac", "name: [unclosed\n"}, {"main.ryn", "import { a } from \"./a\"\n"}}, "main.ryn",
        SearchRoot());
  ASSERT_TRUE(r.err);
  // Only the prefix is compared, because the rest is the manifest parser's own wording.
  EXPECT_TRUE(r.err.Text().starts_with("parse manifest package.rynpac: ")) << r.err.Text();
  // With just the entry listed, neither the prelude nor "./a" was loaded: the pass stopped at the
  // manifest.
  EXPECT_EQ(r.files(), (Strings{"main.ryn"}));
}

// One entry per case: the project, the entry path, and the diagnostics.
struct DiagCase {
  // Becomes part of the test name, so GoogleTest requires it to be unique and made of letters,
  // digits and underscores.
  std::string name;
  std::optional<Files> project;
  std::string entry;
  // Compared whole and in order, so a missing, additional or reordered diagnostic fails the case.
  Strings want;
  bool withStdlib = true;
  Strings extra = {};
};

class ImportDiagTest : public ::testing::TestWithParam<DiagCase> {};

TEST_P(ImportDiagTest, Reports) {
  const DiagCase& c = GetParam();
  Loaded r(c.project, c.entry, c.withStdlib ? SearchRoot() : nullptr, c.extra);
  // Problems in the sources are diagnostics and leave the error unset, even when an import cannot
  // be resolved.
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.diags(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportDiagTest,
    ::testing::Values(
        DiagCase{"EscapeWithManifest",
                 Files{{"package.rynpac", ""}, {"main.ryn", "import { a } from \"../x\"\n"}},
                 "main.ryn",
                 {"main.ryn:1:19: import \"../x\" escapes the package root (resolved to ../x.ryn)"}},
        DiagCase{"EscapeFromSubdirectoryRoot",
                 Files{{"proj/package.rynpac", ""}, {"proj/src/main.ryn", "import { a } from \"../../lib/a\"\n"},
                       {"lib/a.ryn", "export fn a() {}\n"}},
                 "proj/src/main.ryn",
                 {"proj/src/main.ryn:1:19: import \"../../lib/a\" escapes the package root (resolved to lib/a.ryn)"}},
        // Without a manifest the project tree itself is the bound.
        DiagCase{"EscapeWithoutManifest",
                 Files{{"main.ryn", "import { a } from \"../../etc/a\"\n"}},
                 "main.ryn",
                 {"main.ryn:1:19: import \"../../etc/a\" escapes the package root (resolved to ../../etc/a.ryn)"}},
        DiagCase{"NotFound",
                 Files{{"app/main.ryn", "import { a } from \"./a/../b\"\n"}},
                 "app/main.ryn",
                 {"app/main.ryn:1:19: imported file \"./a/../b\" not found (looked for app/b.ryn)"}},
        DiagCase{"NoProjectTree", std::nullopt, "main.ryn", {}},
        DiagCase{"NoStandardLibrary",
                 Files{{"main.ryn", "import { print } from \"@io\"\n"}},
                 "main.ryn",
                 {"main.ryn:1:23: cannot resolve import \"@io\""},
                 false},
        DiagCase{"BareNotListed",
                 Files{{"package.rynpac", "deps:\n  other: 1.0.0\n"}, {"main.ryn", "import { a } from \"mylib\"\n"}},
                 "main.ryn",
                 {"main.ryn:1:19: unknown dependency \"mylib\""}},
        DiagCase{"BareListedWithoutDependencies",
                 Files{{"package.rynpac", "deps:\n  mylib: 1.0.0\n"}, {"main.ryn", "import { a } from \"mylib\"\n"}},
                 "main.ryn",
                 {"main.ryn:1:19: cannot resolve import \"mylib\""}},
        DiagCase{"MissingPackage",
                 Files{{"main.ryn", "import { a } from \"@nope/../../etc\"\n"}},
                 "main.ryn",
                 {"main.ryn:1:19: package \"@nope/../../etc\" (nope/../../etc@0.0.1) not found"}},
        DiagCase{"PackageWithoutPackageFile",
                 Files{{"main.ryn", "import { a } from \"@broken\"\n"}},
                 "main.ryn",
                 {"main.ryn:1:19: malformed package \"@broken\" (broken@0.0.1): missing package.ryn: open package.ryn: "
                  "file does not exist"}},
        DiagCase{"ParseErrorsOfAnImportedFile",
                 Files{{"main.ryn", "\nimport { a } from \"./bad\"\n"}, {"bad.ryn", "export fn a() {}\n}\n)\n"}},
                 "main.ryn",
                 {"bad.ryn:2:1: parse error in imported file \"./bad\": unexpected RBrace at top level "
                  "[main.ryn:2:19: imported here]",
                  "bad.ryn:3:1: parse error in imported file \"./bad\": unexpected RParen at top level "
                  "[main.ryn:2:19: imported here]"}},
        DiagCase{"Members",
                 Files{{"main.ryn",
                        "import { a, hidden, cf, c } from \"./lib\"\n"
                        "import { c } from \"@c\"\n"
                        "import { targetOS, targetCPU } from \"@target\"\n"
                        "import { sizeOf, peek } from \"@intrinsics\"\n"},
                       {"lib.ryn", "export fn a() {}\nfn hidden() {}\nc_fn cf(x: i32) i32\n"}},
                 "main.ryn",
                 {"main.ryn:1:13: \"./lib\" has no exported member \"hidden\" [main.ryn:1:34: import path]",
                  "main.ryn:1:21: the C namespace of \"./lib\" has no member \"cf\" [main.ryn:1:34: import path]",
                  "main.ryn:1:25: \"./lib\" has no exported member \"c\" [main.ryn:1:34: import path]",
                  "main.ryn:3:20: \"@target\" has no exported member \"targetCPU\" [main.ryn:3:37: import path]",
                  "main.ryn:4:18: \"@intrinsics\" has no exported member \"peek\" [main.ryn:4:30: import path]"}},
        // Both branches of a file-scope `if` are loaded; a `for` body is not.
        DiagCase{"ConditionalImports",
                 Files{{"main.ryn",
                        "if true {\n} else {\n  import { a } from \"./gone\"\n}\n"
                        "for i in 0..2 {\n  import { b } from \"./never\"\n}\n"}},
                 "main.ryn",
                 {"main.ryn:3:21: imported file \"./gone\" not found (looked for gone.ryn)"}},
        // Extra files that cannot be read or parsed are reported, not dropped.
        DiagCase{"BrokenExtraFiles",
                 Files{{"main.ryn", ""}, {"broken.ryn", "}\n"}},
                 "main.ryn",
                 {"?:0-0: imported file \"absent.ryn\" not found (looked for absent.ryn)",
                  "broken.ryn:1:1: parse error in imported file \"broken.ryn\": unexpected RBrace at top level"},
                 true,
                 {"absent.ryn", "broken.ryn"}}),
    [](const ::testing::TestParamInfo<DiagCase>& info) { return info.param.name; });

// The errors of an imported file past the limit are counted, as are the
// entry's.
TEST(Imports, ParseErrorsPastTheLimitAreCounted) {
  // Each of the 3000 parentheses is one error at top level. The import lists no members, so no
  // member diagnostic can disturb the count.
  Loaded r(Files{{"main.ryn", "import { } from \"./bad\"\n"}, {"bad.ryn", std::string(3000, ')')}},
           "main.ryn", SearchRoot());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.ctx->Diagnostics.size(), lexer::kMaxDiagnostics);
  // Kept and dropped together must account for every error: with a limit of N, N are stored and
  // 3000 - N are only counted.
  EXPECT_EQ(r.ctx->Diagnostics.size() + r.ctx->DroppedDiagnostics, 3000u);
}

TEST(Imports, PreludeProblems) {
  // The package is installed and has a package.ryn, so only the prelude is lacking. No import
  // statement asked for it, which is why the diagnostic has no file and reads "?:0-0".
  auto noPrelude = std::make_shared<install::Map>();
  noPrelude->Add("@core-0.0.1", std::make_shared<support::MemFS>(Files{{"package.ryn", ""}}));
  Loaded missing(Files{{"main.ryn", ""}}, "main.ryn", noPrelude);
  EXPECT_EQ(missing.diags(), (Strings{"?:0-0: malformed package \"@core\" (@core@0.0.1): missing prelude.ryn: "
                                      "open prelude.ryn: file does not exist"}));

  // A failure to open other than "not installed" must be reported with its cause, not treated as
  // an absent core.
  Loaded broken(Files{{"main.ryn", ""}}, "main.ryn", std::make_shared<BrokenTable>());
  EXPECT_EQ(broken.diags(), (Strings{"?:0-0: malformed package \"@core\" (@core@0.0.1): permission denied"}));

  auto badSyntax = std::make_shared<install::Map>();
  // This error has a file to point into, the prelude itself. It carries no "imported here" note,
  // as no import led to it.
  badSyntax->Add("@core-0.0.1", std::make_shared<support::MemFS>(Files{{"prelude.ryn", "}\n"}}));
  Loaded parse(Files{{"main.ryn", ""}}, "main.ryn", badSyntax);
  EXPECT_EQ(parse.diags(), (Strings{"core:0.0.1:prelude.ryn:1:1: parse error in imported file \"@core\": "
                                    "unexpected RBrace at top level"}));
}

// A symbolic link inside the project that leads out of the tree is an
// escape, however innocent the import path looks.
TEST(Imports, SymbolicLinkOutOfTheTreeIsAnEscape) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time apart; the removal after it
  // clears what an earlier process with the same id may have left behind.
  fs::path base = fs::temp_directory_path() / fmt::format("ryn-imports-{}", ::getpid());
  fs::remove_all(base);
  fs::create_directories(base / "project");
  fs::create_directories(base / "secret");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the pass reads it.
  std::ofstream(base / "secret" / "key.ryn") << "export fn key() {}\n";
  std::ofstream(base / "project" / "main.ryn") << "import { key } from \"./linked/key\"\n";
  // By its text, linked/key.ryn stays under the root; only following the link shows that it leads
  // to the sibling directory.
  fs::create_directory_symlink(base / "secret", base / "project" / "linked");
  Loaded r(support::DirFS((base / "project").string()), "main.ryn", nullptr);
  EXPECT_EQ(r.diags(), (Strings{"main.ryn:1:21: import \"./linked/key\" escapes the package root (resolved to "
                                "linked/key.ryn)"}));
  // The target must not be loaded either. With no search root there is no prelude, so the entry
  // stands alone.
  EXPECT_EQ(r.files(), (Strings{"main.ryn"}));
  // Reached even when a check above fails, because EXPECT, unlike ASSERT, lets the test go on.
  fs::remove_all(base);
}

TEST(Paths, ExtensionAndRoot) {
  EXPECT_EQ(EnsureRynExt("a.ryn"), "a.ryn");
  EXPECT_EQ(EnsureRynExt("a"), "a.ryn");
  EXPECT_TRUE(UnderRoot(".", "a/b"));
  EXPECT_FALSE(UnderRoot(".", ".."));
  EXPECT_FALSE(UnderRoot(".", "../a"));
  EXPECT_TRUE(UnderRoot("proj", "proj/a"));
  // The root is matched by whole path components: "project/a" starts with the letters "proj" but
  // is in another directory.
  EXPECT_FALSE(UnderRoot("proj", "project/a"));
}

}  // namespace
}  // namespace ryn::transform::imports
