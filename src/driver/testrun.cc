// Test discovery, the synthesised test `main`, and the test report.
#include "driver/testrun.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "driver/system.h"
#include "support/path.h"

namespace ryn::driver {

namespace {

constexpr std::string_view kTestSuffix = ".tests.ryn";
constexpr std::string_view kPassMark = "✓";
constexpr std::string_view kFailMark = "×";
constexpr std::string_view kFileFailMark = "❯";
constexpr std::string_view kRule = "⎯";

bool isTestFileName(std::string_view name) {
  // A file named exactly ".tests.ryn" counts as well.
  return name.size() >= kTestSuffix.size() && name.ends_with(kTestSuffix);
}

// Collects the test files below `dir` (a directory), depth first in name
// order. Entries are classified without following symbolic links, so a link
// cycle cannot make the walk endless.
support::Error walkTests(const std::string& dir, std::vector<std::string>& out) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return support::Error::New("open " + dir + ": " + ErrnoText(errno));
  std::vector<std::pair<std::string, bool>> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be zero before each call, hence the second reset at the bottom of the loop, after work that
  // may have changed it.
  errno = 0;
  while (dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (entry->d_type == DT_DIR) {
      isDir = true;
    } else if (entry->d_type == DT_UNKNOWN) {
      // Some filesystems do not fill in the entry type, so the kind is asked for separately. lstat
      // keeps a link from being taken for the directory it points to.
      struct stat st {};
      std::string path = support::JoinPath(dir, name);
      if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        ::closedir(handle);
        return support::Error::New("lstat " + path + ": " + ErrnoText(err));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), isDir);
    errno = 0;
  }
  // Taken before closedir, which may change errno. The directory is closed before the recursion
  // below, so the walk holds one open handle at a time however deep the tree is.
  int readErr = errno;
  ::closedir(handle);
  if (readErr != 0) return support::Error::New("readdir " + dir + ": " + ErrnoText(readErr));
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    std::string path = support::JoinPath(dir, name);
    // A directory is entered even if its own name ends in the test suffix; it is never listed as a
    // test file. A link is not a directory here and is judged by its name alone.
    if (isDir) {
      if (support::Error err = walkTests(path, out)) return err;
    } else if (isTestFileName(name)) {
      out.push_back(std::move(path));
    }
  }
  return {};
}

// A decimal integer as the event lines write it: an optional sign and
// digits. Anything else is not a number; digits beyond 64 bits are a number
// too large to hold.
struct Decimal {
  enum Kind { NotANumber, Number, OutOfRange } kind = NotANumber;
  int64_t value = 0;
};

Decimal parseDecimal(std::string_view text) {
  Decimal out;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return out;
  uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one: the largest magnitude is
  // 9223372036854775808 with a minus sign and 9223372036854775807 without.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return out;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests whether magnitude * 10 + digit would pass the limit without computing it. With
    // magnitude 922337203685477580 and no minus sign, a digit 7 still fits, since (limit - 7) / 10
    // equals the magnitude, while for 8 the quotient is one less and the number overflows.
    if (overflow || magnitude > (limit - digit) / 10) {
      // The scan goes on after an overflow because a later character that is not a digit still
      // makes the text NotANumber rather than OutOfRange.
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    out.kind = Decimal::OutOfRange;
    return out;
  }
  out.kind = Decimal::Number;
  // The negation is done on the unsigned value, so a magnitude of 2^63 becomes the smallest
  // int64_t without signed overflow.
  out.value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return out;
}

// A line or column: 0 unless it is a representable decimal integer.
int64_t positionField(std::string_view text) {
  // A bad position does not reject the event: the failure is still recorded, with 0 in that place.
  Decimal d = parseDecimal(text);
  return d.kind == Decimal::Number ? d.value : 0;
}

// The depth of an event, or none when the line claims a depth no report can
// show (negative, or beyond kMaxTestDepth); such a line is ordinary output.
std::optional<int64_t> depthField(std::string_view text) {
  Decimal d = parseDecimal(text);
  // Text that is not a number at all counts as depth 0, so the event is kept at the top level.
  if (d.kind == Decimal::NotANumber) return 0;
  if (d.kind == Decimal::OutOfRange || d.value < 0 || d.value > kMaxTestDepth) return std::nullopt;
  return d.value;
}

// Cuts a line at its tabs and keeps empty fields. The result holds at least one field, even for an
// empty line, so callers may read the first without a check.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

std::string repeat(std::string_view piece, int64_t times) {
  std::string out;
  for (int64_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- the synthesised `main` ----

template <class K>
K* make(ast::Arena& arena, token::Span span) {
  // The node belongs to the arena, so the raw pointers that link the synthesised tree need no
  // freeing of their own.
  K* node = arena.New<K>();
  node->Span = span;
  return node;
}

ast::Ident* ident(ast::Arena& arena, token::Span span, std::string name) {
  auto* node = make<ast::Ident>(arena, span);
  node->Name = std::move(name);
  return node;
}

ast::IntLit* intLit(ast::Arena& arena, token::Span span, std::string value) {
  auto* node = make<ast::IntLit>(arena, span);
  node->Value = std::move(value);
  return node;
}

ast::CallExpr* call(ast::Arena& arena, token::Span span, std::string callee,
                    std::vector<ast::Expr*> args) {
  auto* node = make<ast::CallExpr>(arena, span);
  node->Callee = ident(arena, span, std::move(callee));
  node->Args = std::move(args);
  return node;
}

// return Ok(u8(value))
ast::ReturnStmt* returnOk(ast::Arena& arena, token::Span span, ast::Expr* value) {
  auto* node = make<ast::ReturnStmt>(arena, span);
  node->Value = call(arena, span, "Ok", {call(arena, span, "u8", {value})});
  return node;
}

// True when the file binds the name `failures` to the function of that name
// of "@testing" through this import.
bool importsFailures(const ast::ImportDecl& import) {
  return std::any_of(import.Bindings.begin(), import.Bindings.end(),
                     [](const ast::ImportBinding& b) {
                       // Both names are compared because an import may rename: binding `failures`
                       // under another local name would leave the call in the synthesised main
                       // unresolved.
                       return b.Name == "failures" && ast::LocalName(b) == "failures";
                     });
}

}  // namespace

support::Result<std::vector<std::string>> DiscoverTests(const std::string& dir) {
  std::vector<std::string> out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return support::Error::New("lstat " + dir + ": " + ErrnoText(errno));
  }
  // A link named on the command line is followed; links met below it are not.
  struct stat target {};
  // When the target cannot be read, as with a dangling link, `st` keeps describing the link, which
  // is then judged by its name like a plain file.
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &target) == 0) st = target;
  if (!S_ISDIR(st.st_mode)) {
    // A file without the test suffix gives an empty list, not an error.
    if (isTestFileName(support::BasePath(dir))) out.push_back(dir);
    return out;
  }
  if (support::Error err = walkTests(dir, out)) return err;
  // The walk orders names within a directory, which is not the order of whole paths. It yields
  // "a/x.tests.ryn" before "a.tests.ryn", because "a" sorts first, but '.' sorts before '/', so
  // this sort swaps them.
  std::sort(out.begin(), out.end());
  return out;
}

// Turns the file's top-level calls into the body of a generated `main` that runs them in source
// order and returns the failure count. The file is left untouched if it already declares a `main`
// or has no top-level call. The first loop therefore only collects, and changes begin once both
// cases are ruled out.
void SynthesizeTestMain(ast::Arena& arena, ast::File* file) {
  std::vector<ast::CallExpr*> tests;
  std::vector<ast::Decl*> kept;
  for (ast::Decl* decl : file->Decls) {
    if (auto* fn = ast::As<ast::FnDecl>(decl); fn != nullptr && fn->Name == "main") return;
    if (auto* value = ast::As<ast::ValueDecl>(decl); value != nullptr && value->Name == "main") {
      return;
    }
    if (auto* top = ast::As<ast::CallDecl>(decl); top != nullptr && top->Call != nullptr) {
      // The call leaves the declarations here and reappears as a statement in `main`, so each test
      // runs once.
      tests.push_back(top->Call);
      continue;
    }
    kept.push_back(decl);
  }
  if (tests.empty()) return;

  const token::Span span = file->Span;
  ast::ImportDecl* created = nullptr;
  auto testing = std::find_if(file->Decls.begin(), file->Decls.end(), [](ast::Decl* decl) {
    auto* import = ast::As<ast::ImportDecl>(decl);
    return import != nullptr && import->Path == "@testing";
  });
  if (testing != file->Decls.end()) {
    auto* import = ast::As<ast::ImportDecl>(*testing);
    // An existing import is extended in place rather than doubled. Its pointer is already in
    // `kept`, so the new binding survives the rebuild of the declaration list.
    if (!importsFailures(*import)) {
      import->Bindings.push_back(ast::ImportBinding{.Span = import->Span, .Name = "failures"});
    }
  } else {
    created = make<ast::ImportDecl>(arena, span);
    created->Path = "@testing";
    created->PathSpan = span;
    created->Bindings.push_back(ast::ImportBinding{.Span = span, .Name = "failures"});
  }

  auto* body = make<ast::Block>(arena, span);
  for (ast::CallExpr* test : tests) {
    auto* stmt = make<ast::ExprStmt>(arena, test->Span);
    // The original call node is reused with its own span, so positions still refer to the test's
    // source; the surrounding nodes carry the span of the file.
    stmt->Expr = test;
    body->Stmts.push_back(stmt);
  }
  // con f = failures()
  auto* count = make<ast::ValueDecl>(arena, span);
  count->Kind = ast::DeclKind::DeclCon;
  count->Name = "f";
  count->NameSpan = span;
  count->Value = call(arena, span, "failures", {});
  body->Stmts.push_back(count);
  // if f > 255 { return Ok(u8(255)) }
  auto* capped = make<ast::IfStmt>(arena, span);
  // The cap is needed because the result is a u8: 300 failures return 255, where u8(300) would not
  // fit.
  auto* tooMany = make<ast::BinaryExpr>(arena, span);
  tooMany->Op = token::Kind::Gt;
  tooMany->LHS = ident(arena, span, "f");
  tooMany->RHS = intLit(arena, span, "255");
  capped->Cond = tooMany;
  capped->Then = make<ast::Block>(arena, span);
  capped->Then->Stmts.push_back(returnOk(arena, span, intLit(arena, span, "255")));
  body->Stmts.push_back(capped);
  // return Ok(u8(f))
  body->Stmts.push_back(returnOk(arena, span, ident(arena, span, "f")));

  // main :: () !u8 => { ... }
  auto* result = make<ast::ErrorUnionType>(arena, span);
  result->Success = ident(arena, span, "u8");
  auto* arrow = make<ast::ArrowExpr>(arena, span);
  arrow->Return = result;
  arrow->Body = body;
  auto* main = make<ast::ValueDecl>(arena, span);
  main->Kind = ast::DeclKind::DeclType;
  main->Name = "main";
  main->NameSpan = span;
  main->Value = arrow;

  // A new import goes first, the kept declarations follow in their old order, and `main` comes
  // last.
  std::vector<ast::Decl*> decls;
  if (created != nullptr) decls.push_back(created);
  decls.insert(decls.end(), kept.begin(), kept.end());
  decls.push_back(main);
  file->Decls = std::move(decls);
}

TestTally RenderTestFile(std::string& report, const std::string& path, std::string_view output,
                         std::vector<TestFailure>& failures) {
  TestTally tally;
  std::vector<std::string> groups;
  std::vector<std::string> lines;
  while (!output.empty()) {
    size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    if (line.empty()) continue;

    std::vector<std::string_view> fields = splitFields(line);
    const bool group = fields[0] == "D";
    const bool test = fields[0] == "T";
    if (!group && !test) {
      lines.emplace_back(line);
      continue;
    }
    // An event too short to carry its required fields is dropped and does not appear in the
    // report.
    if ((group && fields.size() < 3) || (test && fields.size() < 4)) continue;
    std::optional<int64_t> depth = depthField(fields[1]);
    // This check also bounds the group list and the indentation below, both of which are sized
    // from a depth the program printed.
    if (!depth) {
      lines.emplace_back(line);
      continue;
    }
    const size_t d = static_cast<size_t>(*depth);
    std::string name(fields[2]);
    if (group) {
      // Resizing does two jobs: it forgets deeper groups left from an earlier sibling, and it
      // fills any skipped level with an empty name so that index `d` exists.
      groups.resize(d + 1);
      groups[d] = std::move(name);
      continue;
    }
    // Two spaces a level plus one, so a test at depth 1 is indented by three.
    std::string indent(2 * d + 1, ' ');
    if (fields[3] == "F" && fields.size() >= 6) {
      lines.push_back(fmt::format("{}{} {}", indent, kFailMark, name));
      std::string failurePath;
      // A test at depth d sits under groups 0 to d - 1. The bound on the list size covers a test
      // that claims a depth for which no group was announced.
      for (size_t i = 0; i < std::min(d, groups.size()); ++i) failurePath += groups[i] + " > ";
      failurePath += name;
      failures.push_back(
          {path, std::move(failurePath), positionField(fields[4]), positionField(fields[5])});
      ++tally.Failed;
    } else {
      lines.push_back(fmt::format("{}{} {}", indent, kPassMark, name));
      ++tally.Passed;
    }
  }

  // The heading needs the final counts, which is why the lines were held back until the whole
  // output was read.
  fmt::format_to(std::back_inserter(report), " {} {} ({})\n",
                 tally.Failed == 0 ? kPassMark : kFileFailMark, path,
                 CountLabel(tally.Passed + tally.Failed, tally.Failed));
  for (const std::string& line : lines) {
    report += line;
    report += '\n';
  }
  return tally;
}

std::string CountLabel(int64_t tests, int64_t failed) {
  std::string out = fmt::format("{} {}", tests, tests == 1 ? "test" : "tests");
  if (failed >= 1) out += fmt::format(" | {} failed", failed);
  return out;
}

std::string TallyLabel(int64_t failed, int64_t passed, int64_t total) {
  // Zero counts are left out: 1 failed and 2 passed of 3 give "1 failed | 2 passed (3)", and
  // nothing at all gives "no tests (0)".
  std::vector<std::string> parts;
  if (failed > 0) parts.push_back(fmt::format("{} failed", failed));
  if (passed > 0) parts.push_back(fmt::format("{} passed", passed));
  if (parts.empty()) parts.push_back("no tests");
  return fmt::format("{} ({})", fmt::join(parts, " | "), total);
}

std::string Banner(std::string_view title) {
  // Aims at 50 columns of rule and title, not counting the two spaces, with at least one rule mark
  // on each side. A 15-byte title leaves 35 marks, 17 on the left and 18 on the right. The title's
  // length is in bytes, so the width holds for ASCII titles.
  int64_t pad = std::max<int64_t>(50 - static_cast<int64_t>(title.size()), 2);
  return fmt::format("{} {} {}", repeat(kRule, pad / 2), title, repeat(kRule, pad - pad / 2));
}

std::string FailedTestsReport(const std::vector<TestFailure>& failures) {
  if (failures.empty()) return "";
  std::string out = "\n" + Banner(fmt::format("Failed Tests {}", failures.size())) + "\n";
  for (const TestFailure& failure : failures) {
    fmt::format_to(std::back_inserter(out), "\n FAIL  {} > {}\n {} {}:{}:{}\n", failure.File,
                   failure.Path, kFileFailMark, failure.File, failure.Line, failure.Col);
  }
  return out;
}

std::string TotalsReport(int64_t filesFailed, int64_t filesPassed, int64_t files,
                         int64_t testsFailed, int64_t testsPassed) {
  // Both labels are right-aligned to ten characters, the length of "Test Files", so the two
  // tallies line up.
  return fmt::format("\n {:>10}  {}\n {:>10}  {}\n", "Test Files",
                     TallyLabel(filesFailed, filesPassed, files), "Tests",
                     TallyLabel(testsFailed, testsPassed, testsFailed + testsPassed));
}

std::string UnableToCompileLine(const std::string& path) {
  return fmt::format(" {} {} (unable to compile)\n", kFailMark, path);
}

std::string RunAbortedLine(int status) {
  // The count is a constant 0 because TestReport::Ran uses this line only when no failure event
  // was seen.
  return fmt::format(
      "   {} run aborted: exit {} with {} failure events — the program likely trapped mid-run\n",
      kFailMark, status, 0);
}

int TestExitStatus(int64_t filesFailed) {
  // Without the cap, 256 failed files would reach the shell as status 0, since only the low eight
  // bits of an exit status survive.
  return static_cast<int>(std::clamp<int64_t>(filesFailed, 0, 255));
}

std::string TestReport::Uncompiled(const std::string& path) {
  // The file counts as failed but adds nothing to the test tallies, as none of its tests ran.
  ++filesFailed_;
  return UnableToCompileLine(path);
}

std::string TestReport::Ran(const std::string& path, std::string_view output, int status) {
  std::string report;
  TestTally tally = RenderTestFile(report, path, output, failures_);
  testsPassed_ += tally.Passed;
  testsFailed_ += tally.Failed;
  // Failure events are looked at before the status, since a synthesised `main` returns its failure
  // count and so exits nonzero in that case too. A nonzero status with no failure event means the
  // run ended some other way, and the file fails even if tests passed before that.
  if (tally.Failed > 0) {
    ++filesFailed_;
  } else if (status != 0) {
    report += RunAbortedLine(status);
    ++filesFailed_;
  } else {
    ++filesPassed_;
  }
  return report;
}

std::string TestReport::Summary() const {
  // The file total is the sum of the two counters, which holds because Uncompiled and Ran each
  // raise exactly one of them per call.
  return FailedTestsReport(failures_) +
         TotalsReport(filesFailed_, filesPassed_, filesFailed_ + filesPassed_, testsFailed_,
                      testsPassed_);
}

}  // namespace ryn::driver
