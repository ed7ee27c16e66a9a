// `ryn ast`: print a syntax tree as JSON, either the parse tree of a file or
// the tree as the analysis passes left it.
#include <cstdio>

#include <fmt/format.h>

#include "ast/asttest/marshal.h"
#include "cmd/ryn/commands.h"
#include "cmd/ryn/compile.h"
#include "cmd/ryn/select.h"
#include "driver/system.h"
#include "parser/parser.h"
#include "support/fs.h"
#include "support/path.h"
#include "support/quote.h"

namespace ryn::cmd {

namespace {

// Writes the tree's JSON on standard output; 0, or 1 after a message.
int printTree(const ast::Node* tree, bool spans) {
  // A marshalling failure arrives as an error value, so nothing has reached standard output when
  // the message is printed.
  auto json = ast::asttest::MarshalWith(tree, {.IncludeSpans = spans});
  if (!json) {
    fmt::print(stderr, "ryn ast: marshal: {}\n", json.error().Text());
    return 1;
  }
  // Written by length, not as a C string, and nothing is added after the JSON.
  std::fwrite(json->data(), 1, json->size(), stdout);
  return 0;
}

// The package root above the working directory, or the working directory.
support::Result<std::string> baseDir() {
  // Fails only when the working directory can't be read. Having no package root is not an error,
  // because the working directory then serves as the base.
  auto cwd = support::CurrentDir();
  if (!cwd) return cwd.error();
  if (auto root = findPackageRoot(*cwd)) return *root;
  return *cwd;
}

// Parses the text, ignoring syntax errors, and prints the tree.
int printParseTree(const support::Result<std::string>& src, bool spans) {
  // Takes the read's result instead of the text, so that both callers share one report for a file
  // that can't be read.
  if (!src) {
    fmt::print(stderr, "ryn ast: {}\n", src.error().Text());
    return 1;
  }
  // The parser builds the tree in this arena, so it must stay alive until printTree has returned.
  ast::Arena arena;
  parser::ParseResult parsed = parser::Parse(arena, *src);
  // Only a null File counts as failure here. Whatever else the parse result carries is not looked
  // at, so a file with syntax errors still prints the tree the parser produced.
  if (parsed.File == nullptr) {
    std::fputs("ryn ast: no AST for file\n", stderr);
    return 1;
  }
  return printTree(parsed.File, spans);
}

}  // namespace

// Reads the path as given through driver::ReadFile, with no package root involved. cmdAST uses it
// for the entry of a selected program, while a --file value goes through dumpParseFileAST.
int dumpParsePathAST(const std::string& path, bool spans) {
  return printParseTree(driver::ReadFile(path), spans);
}

// The file is read through the tree rooted at the package root, so the path
// cannot reach outside it.
int dumpParseFileAST(const std::string& path, bool spans) {
  auto base = baseDir();
  if (!base) {
    fmt::print(stderr, "ryn ast: {}\n", base.error().Text());
    return 1;
  }
  return printParseTree(support::DirFS(*base)->ReadFile(path), spans);
}

// Compiles the file as an entry that needs no main and prints its tree after analysis. Only
// out.Err stops it: diagnostics kept in the compilation are neither printed nor counted, so a file
// with errors can still give a tree and status 0.
int dumpFileAST(const std::string& path, const TargetTriple& target, bool spans,
                const std::string& packages) {
  auto base = baseDir();
  if (!base) {
    fmt::print(stderr, "ryn ast: {}\n", base.error().Text());
    return 1;
  }
  auto fsys = support::DirFS(*base);
  // Checked before compiling, so a missing file is reported under the path the user gave.
  if (auto info = fsys->Stat(path); !info) {
    fmt::print(stderr, "ryn ast: {}: {}\n", path, info.error().Text());
    return 1;
  }
  driver::CompileRequest request;
  request.FS = fsys;
  request.EntryPath = path;
  request.Kind = transform::EntryKind::EntryNoMain;
  request.OS = target.OS;
  request.Arch = target.Arch;
  request.PackagesOverride = packages;
  driver::CompileOutcome out = driver::CompileProgram(request);
  if (out.Err) {
    fmt::print(stderr, "ryn ast: {}\n", out.Err.Text());
    return 1;
  }
  // Looks the file up by the same root-relative path that was the request's EntryPath. Compiled is
  // tested first because it is dereferenced to reach the context.
  const ast::File* tree = out.Compiled ? driver::FileAtPath(*out.Compiled->Ctx, path) : nullptr;
  if (tree == nullptr) {
    std::fputs("ryn ast: no AST for file\n", stderr);
    return 1;
  }
  return printTree(tree, spans);
}

namespace {

// The --file value: a package-relative ".ryn" path.
int dumpFileFlag(const std::string& file, const TargetTriple& target, bool spans,
                 bool preElaborate, const std::string& packages) {
  // The prefix tests need the cleaned path, since a path may climb out of the package only after
  // its inner parts are resolved. The leading slash is tested on the raw value. For example,
  // "../x.ryn" and "/x.ryn" both give status 2, and a bare ".." passes this test but fails the
  // suffix test below.
  std::string clean = support::CleanPath(file);
  if (clean == "." || clean.starts_with("../") || file.starts_with("/")) {
    fmt::print(stderr, "ryn ast: --file must be a package-relative .ryn path, got {}\n",
               support::Quote(file));
    return 2;
  }
  if (!clean.ends_with(".ryn")) {
    fmt::print(stderr, "ryn ast: --file must end in .ryn, got {}\n", support::Quote(clean));
    return 2;
  }
  // The parse tree doesn't depend on target or packages, so both are dropped on this route.
  if (preElaborate) return dumpParseFileAST(clean, spans);
  return dumpFileAST(clean, target, spans, packages);
}

}  // namespace

int cmdAST(const std::vector<std::string>& args) {
  FlagSet flags("ast", stderr);
  std::string* targetFlag = flags.String("target", "", "target name (default: wasm)");
  std::string* osFlag = flags.String("os", "", "target OS (default: matches target)");
  std::string* packages =
      flags.String("packages", "", "package search root (default: env or auto)");
  bool* spans = flags.Bool("spans", false, "include source spans in the output");
  bool* preElaborate = flags.Bool("pre-elaborate", false,
                                  "dump the parse tree before elaborate (and fn-desugar)");
  std::string* file = flags.String(
      "file", "", "package-relative .ryn to dump (library analysis; no bin required)");
  auto usage = [] {
    std::fputs(
        "usage: ryn ast [bin] [--file path] [--spans] [--pre-elaborate] [--packages …]\n",
        stderr);
  };
  flags.SetUsage(usage);
  if (flags.Parse(args)) return 2;
  const std::vector<std::string>& words = flags.Args();
  if (words.size() > 1) {
    fmt::print(stderr,
               "ryn ast: unexpected arguments after the bin: {} (flags go before the bin name)\n",
               support::FormatList({words.begin() + 1, words.end()}));
    usage();
    return 2;
  }
  auto target = resolveTarget(*targetFlag, *osFlag);
  if (!target) {
    fmt::print(stderr, "ryn ast: {}\n", target.error().Text());
    return 2;
  }
  // Leaves before programs are resolved, so --file works in a package without any bin, and a bin
  // word given beside it has no effect.
  if (!file->empty()) return dumpFileFlag(*file, *target, *spans, *preElaborate, *packages);

  auto units = resolvePrograms(words.empty() ? "" : words[0]);
  if (!units) {
    fmt::print(stderr, "ryn ast: {}\n", units.error().Text());
    return 2;
  }
  bool failed = false;
  // Each unit is tried even after an earlier one failed, because |= evaluates its right side
  // regardless. With three units of which the second fails, the third is still printed and the
  // status is 1.
  for (const programUnit& unit : *units) {
    // The header goes to standard error, which keeps standard output to the JSON alone.
    if (units->size() > 1) fmt::print(stderr, "=== {} ===\n", unit.Name);
    if (*preElaborate) {
      failed |= dumpParsePathAST(unit.Entry, *spans) != 0;
      continue;
    }
    // With emit false the front end doesn't add its missing-main diagnostic. Diagnostics in front
    // are not shown here, and only front.Err makes the unit fail.
    FrontendOutcome front = runFrontend(unit.Entry, *target, false, *packages, unit.Parsed);
    if (front.Err) {
      fmt::print(stderr, "ryn ast: {}\n", front.Err.Text());
      failed = true;
      continue;
    }
    // Without Err, front holds the compilation, so Ctx() is not null. The tree belongs to that
    // compilation and has to be printed before front goes out of scope.
    failed |= printTree(front.Ctx()->Entry, *spans) != 0;
  }
  return failed ? 1 : 0;
}

}  // namespace ryn::cmd
