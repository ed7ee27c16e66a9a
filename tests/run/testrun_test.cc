// The test runner: discovery, the synthesised `main`, the event lines and the
// report, down to whole-run goldens fed with real test-program modules.
#include "driver/testrun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/run.h"
#include "fixtures.h"
#include "parser/parser.h"

namespace ryn::driver {
namespace {

// The output of a test program is a list of tab-separated events: D opens a group at a depth, and
// T reports a test with its depth, name and status, followed by a line and column when it failed.
// The group gets no line of its own in the report. It shows in the indent of its tests, 2 * depth
// + 1 spaces (three at depth 1), and in the path of a failure.
TEST(RenderTestFile, GroupsPassesAndFailures) {
  std::string report;
  std::vector<TestFailure> failures;
  TestTally tally = RenderTestFile(report, "math.tests.ryn",
                                   "D\t0\tmath\nT\t1\tadds\tP\nT\t1\tdivides\tF\t12\t5\n", failures);
  EXPECT_EQ(tally.Passed, 1);
  EXPECT_EQ(tally.Failed, 1);
  EXPECT_EQ(report,
            " ❯ math.tests.ryn (2 tests | 1 failed)\n"
            "   ✓ adds\n"
            "   × divides\n");
  // An assertion rather than an expectation, because the lines below index the first element.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].File, "math.tests.ryn");
  EXPECT_EQ(failures[0].Path, "math > divides");
  EXPECT_EQ(failures[0].Line, 12);
  EXPECT_EQ(failures[0].Col, 5);
}

// Each case feeds raw output to the renderer and checks the report, the tally and the failures
// together. To trace the padding case: a group at depth 2 with nothing above it leaves two unnamed
// groups before "deep", and joining the names with " > " gives " >  > deep > t". In the case after
// it, the test at depth 0 takes no groups, so its path is "u" although "a" and "b" were opened
// earlier.
TEST(RenderTestFile, EventLineEdgeCases) {
  struct Case {
    std::string name;
    std::string output;
    std::string lines;  // the report after the file line
    int64_t passed;
    int64_t failed;
    // In the order the failures were reported; comparing the whole list also checks their number.
    std::vector<std::string> failurePaths;
    int64_t line = 0;  // of the last failure
    int64_t col = 0;
  } cases[] = {
      {"failed status without a position passes", "T\t0\tx\tF\t3\n", " ✓ x\n", 1, 0, {}},
      {"short lines are dropped", "D\t0\nT\t0\tx\n\n\nT\t0\ty\tP\n", " ✓ y\n", 1, 0, {}},
      {"other output is echoed in place",
       "hello\tworld\nDx\t0\tg\nT\t0\tt\tP\nd\t0\tg\n",
       "hello\tworld\nDx\t0\tg\n ✓ t\nd\t0\tg\n", 1, 0, {}},
      {"a depth that is not a number reads as 0", "T\tzz\tx\tP\n", " ✓ x\n", 1, 0, {}},
      {"positions that are not numbers read as 0", "T\t2\tx\tF\tab\t-2\textra\n", "     × x\n",
       0, 1, {"x"}, 0, -2},
      {"negative and huge depths are ordinary output",
       "T\t-1\tx\tP\nD\t99999999999999999999999\tg\nT\t5000\tx\tF\t1\t1\n",
       "T\t-1\tx\tP\nD\t99999999999999999999999\tg\nT\t5000\tx\tF\t1\t1\n", 0, 0, {}},
      {"a group resets the deeper ones", "D\t0\ta\nD\t1\tb\nD\t0\tc\nT\t1\tt\tF\t1\t2\n",
       "   × t\n", 0, 1, {"c > t"}, 1, 2},
      {"a group deeper than the stack pads it", "D\t2\tdeep\nT\t3\tt\tF\t4\t5\n",
       "       × t\n", 0, 1, {" >  > deep > t"}, 4, 5},
      {"the failure path takes only the groups above the test",
       "D\t0\ta\nD\t1\tb\nT\t1\tt\tF\t1\t1\nT\t0\tu\tF\t2\t2\n", "   × t\n × u\n", 0, 2,
       {"a > t", "u"}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report;
    std::vector<TestFailure> failures;
    TestTally tally = RenderTestFile(report, "f", c.output, failures);
    EXPECT_EQ(tally.Passed, c.passed);
    EXPECT_EQ(tally.Failed, c.failed);
    // The mark in the file line depends on the failures alone, so a file whose output holds no
    // test events still gets the tick. Dropped and echoed lines do not enter the count.
    std::string header = fmt::format(" {} f ({})\n", c.failed == 0 ? "✓" : "❯",
                                     CountLabel(c.passed + c.failed, c.failed));
    EXPECT_EQ(report, header + c.lines);
    std::vector<std::string> paths;
    for (const TestFailure& f : failures) paths.push_back(f.Path);
    EXPECT_EQ(paths, c.failurePaths);
    // Cases without a failure have no position to compare.
    if (!failures.empty()) {
      EXPECT_EQ(failures.back().Line, c.line);
      EXPECT_EQ(failures.back().Col, c.col);
    }
  }
}

// The limit is inclusive: a test at exactly kMaxTestDepth is still an event, indented by 2 *
// kMaxTestDepth + 1 spaces. The table above has the other side, where a depth of 5000 is echoed as
// ordinary output.
TEST(RenderTestFile, DepthAtTheLimitIsAnEvent) {
  std::string report;
  std::vector<TestFailure> failures;
  RenderTestFile(report, "f", fmt::format("T\t{}\tdeep\tP\n", kMaxTestDepth), failures);
  EXPECT_EQ(report, " ✓ f (1 test)\n" + std::string(2 * kMaxTestDepth + 1, ' ') + "✓ deep\n");
}

TEST(TestReportText, Labels) {
  EXPECT_EQ(CountLabel(0, 0), "0 tests");
  EXPECT_EQ(CountLabel(1, 0), "1 test");
  EXPECT_EQ(CountLabel(1, 1), "1 test | 1 failed");
  EXPECT_EQ(CountLabel(3, 2), "3 tests | 2 failed");
  // The arguments are failed, passed and total. A part that is zero is left out, and with a total
  // of zero the label says so in words.
  EXPECT_EQ(TallyLabel(1, 2, 3), "1 failed | 2 passed (3)");
  EXPECT_EQ(TallyLabel(0, 3, 3), "3 passed (3)");
  EXPECT_EQ(TallyLabel(2, 0, 2), "2 failed (2)");
  EXPECT_EQ(TallyLabel(0, 0, 0), "no tests (0)");

  // A banner is padded to 52 columns: "Failed Tests 1" is 14 characters, 16 with its two spaces,
  // which leaves 18 rules on each side. The rule character takes three bytes in UTF-8, so dropping
  // one rule means cutting three bytes, and the width has to be counted in characters, not in
  // bytes.
  std::string rule18;
  for (int i = 0; i < 18; ++i) rule18 += "⎯";
  EXPECT_EQ(Banner("Failed Tests 1"), rule18 + " Failed Tests 1 " + rule18);
  // An odd pad puts the extra rule on the right.
  EXPECT_EQ(Banner("Failed Tests 10"), rule18.substr(3) + " Failed Tests 10 " + rule18);
  // A title too long for the width still gets one rule on each side.
  EXPECT_EQ(Banner(std::string(60, 'x')), "⎯ " + std::string(60, 'x') + " ⎯");

  // The first three numbers count files and the last two count tests. A run without tests keeps
  // its Tests line.
  EXPECT_EQ(TotalsReport(1, 2, 3, 0, 3),
            "\n Test Files  1 failed | 2 passed (3)\n      Tests  3 passed (3)\n");
  EXPECT_EQ(TotalsReport(0, 1, 1, 0, 0), "\n Test Files  1 passed (1)\n      Tests  no tests (0)\n");
  // Without failures there is no section at all, not even a banner.
  EXPECT_EQ(FailedTestsReport({}), "");
}

// A process's exit status keeps only its low eight bits, so 256 failures passed on as they are
// would read as 0, a success.
TEST(TestReportText, ExitStatusIsCappedBelow256) {
  EXPECT_EQ(TestExitStatus(0), 0);
  EXPECT_EQ(TestExitStatus(3), 3);
  EXPECT_EQ(TestExitStatus(255), 255);
  EXPECT_EQ(TestExitStatus(256), 255);
  EXPECT_EQ(TestExitStatus(1000), 255);
}

// A test program: an erased `main` that prints `output` and returns Ok(code),
// or traps after printing when `trap` is set.
std::string testProgram(std::string_view output, int code, bool trap = false) {
  // The text is placed at 1024 and has to end below 8192, where the exported heap top starts. The
  // length given to the print call is in bytes, which matters for text outside ASCII. The trap
  // comes after the print, so the output is already out when the program dies. The code is stored
  // at offset 4 of the result the caller passes in.
  std::string wat = fmt::format(R"((module
  {}
  (memory (export "memory") 1)
  (global (export "__heap_top") (mut i32) (i32.const 8192))
  (func (export "main") (param $r i32)
    (call $print (i32.const 1) (i32.const 1024) (i32.const {}))
    {}
    (i32.store offset=4 (local.get $r) (i32.const {})))
  (func (export "__errmsg") (param i32) (result i32) (i32.const 0))
  {}))",
                                runtest::PrintHelper(), output.size(), trap ? "unreachable" : "",
                                code, runtest::DataText(1024, output));
  return runtest::Assemble(wat);
}

// One run holds each outcome a file can have here: passing with extra output, failing, trapping
// after passing tests, not compiling, and running without tests.
TEST(TestReport, WholeRunGolden) {
  struct File {
    std::string path;
    std::string module;  // empty: the file did not compile
  } files[] = {
      {"a.tests.ryn", testProgram("D\t0\tmath\nT\t1\tadds\tP\nnote from a\nT\t1\tsubs\tP\n", 0)},
      {"b.tests.ryn", testProgram("T\t0\tdivides\tF\t12\t5\n", 1)},
      {"c.tests.ryn", testProgram("T\t0\tone\tP\nT\t0\ttwo\tP\n", 0, /*trap=*/true)},
      {"d.tests.ryn", ""},
      {"e.tests.ryn", testProgram("", 0)},
  };
  // One report object takes in the files in turn and keeps the totals and the failures, which the
  // summary and the exit status are made from.
  TestReport report;
  std::string out;
  std::string err;
  for (const File& f : files) {
    if (f.module.empty()) {
      out += report.Uncompiled(f.path);
      continue;
    }
    // The error stream is shared by the runs and kept apart from the captured output, so a trap's
    // message does not mix with the report.
    Captured run = RunWasmCaptured(f.module, f.path, runtime::OutputStream::Buffer(&err));
    out += report.Ran(f.path, run.Output, run.Status);
  }
  // Asked for last, since it covers the files added before it.
  out += report.Summary();
  // The trapped file keeps its tick and its two passed tests, as the file line is made from the
  // events, but it counts as a failed file because it exited with 1 and reported no failure. So b,
  // c and d make 3 failed files, and the tests are 2 + 1 + 2 + 0 = 5, of which one failed.
  EXPECT_EQ(out,
            " ✓ a.tests.ryn (2 tests)\n"
            "   ✓ adds\n"
            "note from a\n"
            "   ✓ subs\n"
            " ❯ b.tests.ryn (1 test | 1 failed)\n"
            " × divides\n"
            " ✓ c.tests.ryn (2 tests)\n"
            " ✓ one\n"
            " ✓ two\n"
            "   × run aborted: exit 1 with 0 failure events — the program likely trapped "
            "mid-run\n"
            " × d.tests.ryn (unable to compile)\n"
            " ✓ e.tests.ryn (0 tests)\n"
            "\n" +
                Banner("Failed Tests 1") +
                "\n"
                "\n"
                " FAIL  b.tests.ryn > divides\n"
                " ❯ b.tests.ryn:12:5\n"
                "\n"
                " Test Files  3 failed | 2 passed (5)\n"
                "      Tests  1 failed | 4 passed (5)\n");
  // The aborted and the uncompiled file count here although neither has a failure event.
  EXPECT_EQ(report.ExitStatus(), 3);
  EXPECT_TRUE(err.starts_with("ryn run: main: ")) << err;
}

// A file with failure events fails even with status 0, and a status of 255 beside them adds no
// "run aborted" line.
TEST(TestReport, FailuresDecideWhateverTheStatus) {
  TestReport report;
  report.Ran("x.tests.ryn", "T\t0\tt\tF\t1\t1\n", 0);
  std::string out = report.Ran("y.tests.ryn", "T\t0\tt\tF\t1\t1\n", 255);
  EXPECT_EQ(out, " ❯ y.tests.ryn (1 test | 1 failed)\n × t\n");
  EXPECT_EQ(report.ExitStatus(), 2);
}

// The root is a directory inside the scratch directory, so a test can put a link beside the tree
// without it becoming part of the tree. The root is not made in advance: either the first touched
// file creates it or the test does.
class DiscoverTestsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.Join("root"); }
  void touch(const std::string& rel) {
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    runtest::WriteBytes(p.string(), "");
  }
  runtest::ScratchDir dir_;
  std::string root_;
};

// Byte order puts "." before capitals and capitals before small letters, hence .tests.ryn, B, a,
// dir, sub, whatever the order of creation or the locale.
TEST_F(DiscoverTestsTest, WalksTheTreeInByteOrder) {
  touch("sub/b.tests.ryn");
  touch("a.tests.ryn");
  // A name that is nothing but the suffix counts as a test file.
  touch(".tests.ryn");
  touch("x.ryn");
  touch("s.tests.ry");
  // A directory with a test file's name is walked like another and is not listed itself.
  touch("dir.tests.ryn/c.tests.ryn");
  touch("B.tests.ryn");
  // A link back to the root is neither followed nor a test file.
  std::filesystem::create_directory_symlink(root_, root_ + "/loop");
  auto found = DiscoverTests(root_);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(*found, (std::vector<std::string>{
                        root_ + "/.tests.ryn", root_ + "/B.tests.ryn", root_ + "/a.tests.ryn",
                        root_ + "/dir.tests.ryn/c.tests.ryn", root_ + "/sub/b.tests.ryn"}));

  auto single = DiscoverTests(root_ + "/sub/b.tests.ryn");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, std::vector<std::string>{root_ + "/sub/b.tests.ryn"});

  // A link given as the directory is followed.
  std::filesystem::create_directory_symlink(root_ + "/sub", dir_.Join("link"));
  auto linked = DiscoverTests(dir_.Join("link"));
  ASSERT_TRUE(linked.ok());
  // The paths start with the link as it was given, not with the directory it leads to.
  EXPECT_EQ(*linked, std::vector<std::string>{dir_.Join("link") + "/b.tests.ryn"});

  // A file that is not a test file gives an empty list, not an error.
  auto notTest = DiscoverTests(root_ + "/x.ryn");
  ASSERT_TRUE(notTest.ok());
  EXPECT_TRUE(notTest->empty());
}

TEST_F(DiscoverTestsTest, EmptyAndMissingDirectories) {
  std::filesystem::create_directories(root_);
  auto empty = DiscoverTests(root_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Unlike an empty directory, a missing one is an error, so a mistyped path does not pass for a
  // run without tests.
  auto missing = DiscoverTests(root_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "lstat " + root_ + "/nope: no such file or directory");
}

// ---- the synthesised main ----

struct Parsed {
  // The tree's nodes are made in this arena, so it is kept together with the pointer into it and
  // has to outlive each use of the file.
  ast::Arena arena;
  ast::File* file = nullptr;
};

std::unique_ptr<Parsed> parse(std::string_view src) {
  auto parsed = std::make_unique<Parsed>();
  parser::ParseResult result = parser::Parse(parsed->arena, src);
  // The message is evaluated only when the expectation fails, so the first diagnostic is not read
  // from an empty list.
  EXPECT_TRUE(result.Diagnostics.empty()) << result.Diagnostics.front().Message;
  parsed->file = result.File;
  return parsed;
}

const ast::Ident* identOf(const ast::Node* node) { return ast::As<ast::Ident>(node); }

// Checks `return Ok(u8(<arg>))` and returns <arg>.
const ast::Expr* okArgument(const ast::Stmt* stmt) {
  // The layers are taken off from the outside in: the return, the Ok call, the u8 call. A null
  // result means that the statement has another shape.
  auto* ret = ast::As<ast::ReturnStmt>(stmt);
  if (ret == nullptr) return nullptr;
  auto* ok = ast::As<ast::CallExpr>(ret->Value);
  if (ok == nullptr || identOf(ok->Callee)->Name != "Ok" || ok->Args.size() != 1) return nullptr;
  auto* u8 = ast::As<ast::CallExpr>(ok->Args[0]);
  if (u8 == nullptr || identOf(u8->Callee)->Name != "u8" || u8->Args.size() != 1) return nullptr;
  return u8->Args[0];
}

// The top-level calls move into a main that reads, in source form: test(...), group(...), con f =
// failures(), if (f > 255) { return Ok(u8(255)) }, return Ok(u8(f)). The other declarations stay
// in their order, and main goes last.
TEST(SynthesizeTestMain, BuildsMainFromTheTopLevelCalls) {
  auto p = parse(
      "import { expect } from \"@testing\"\n"
      "fn helper() {}\n"
      "test(\"adds\", () => {})\n"
      "group(\"g\", () => {})\n");
  ast::File* file = p->file;
  ASSERT_EQ(file->Decls.size(), 4u);
  auto* import = ast::As<ast::ImportDecl>(file->Decls[0]);
  ast::Decl* helper = file->Decls[1];
  // The calls are fetched before the rewrite, because their declarations leave the file while the
  // call nodes themselves are used again in main.
  auto* firstCall = ast::As<ast::CallDecl>(file->Decls[2])->Call;
  auto* secondCall = ast::As<ast::CallDecl>(file->Decls[3])->Call;

  SynthesizeTestMain(p->arena, file);

  // Four declarations, less the two calls, plus main.
  ASSERT_EQ(file->Decls.size(), 3u);
  EXPECT_EQ(file->Decls[0], import);
  EXPECT_EQ(file->Decls[1], helper);
  ASSERT_EQ(import->Bindings.size(), 2u);
  EXPECT_EQ(import->Bindings[1].Name, "failures");
  EXPECT_EQ(import->Bindings[1].Local, "");
  // The added name has no text of its own in the source, so it takes the span of the import it
  // joins.
  EXPECT_EQ(import->Bindings[1].Span, import->Span);

  auto* main = ast::As<ast::ValueDecl>(file->Decls[2]);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->Name, "main");
  EXPECT_EQ(main->Kind, ast::DeclKind::DeclType);
  auto* arrow = ast::As<ast::ArrowExpr>(main->Value);
  ASSERT_NE(arrow, nullptr);
  EXPECT_TRUE(arrow->Params.empty());
  EXPECT_EQ(arrow->Receiver, nullptr);
  // The return type is what `!u8` in source gives: an error union that names no error set.
  auto* result = ast::As<ast::ErrorUnionType>(arrow->Return);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->ErrorSet, nullptr);
  EXPECT_EQ(identOf(result->Success)->Name, "u8");

  auto* body = ast::As<ast::Block>(arrow->Body);
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->Stmts.size(), 5u);
  auto* first = ast::As<ast::ExprStmt>(body->Stmts[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Expr, firstCall);
  // The statement keeps the position of the call it wraps, not that of the whole file.
  EXPECT_EQ(first->Span, firstCall->Span);
  EXPECT_EQ(ast::As<ast::ExprStmt>(body->Stmts[1])->Expr, secondCall);

  auto* count = ast::As<ast::ValueDecl>(body->Stmts[2]);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->Kind, ast::DeclKind::DeclCon);
  EXPECT_EQ(count->Name, "f");
  auto* failuresCall = ast::As<ast::CallExpr>(count->Value);
  ASSERT_NE(failuresCall, nullptr);
  EXPECT_EQ(identOf(failuresCall->Callee)->Name, "failures");
  EXPECT_TRUE(failuresCall->Args.empty());

  // A u8 ends at 255, so larger counts are caught before the conversion: 256 failures return 255,
  // and the plain conversion in the last statement sees 255 at most.
  auto* capped = ast::As<ast::IfStmt>(body->Stmts[3]);
  ASSERT_NE(capped, nullptr);
  EXPECT_EQ(capped->Else, nullptr);
  EXPECT_EQ(capped->Pattern, nullptr);
  auto* cond = ast::As<ast::BinaryExpr>(capped->Cond);
  ASSERT_NE(cond, nullptr);
  EXPECT_EQ(cond->Op, token::Kind::Gt);
  EXPECT_EQ(identOf(cond->LHS)->Name, "f");
  EXPECT_EQ(ast::As<ast::IntLit>(cond->RHS)->Value, "255");
  ASSERT_EQ(capped->Then->Stmts.size(), 1u);
  auto* cappedValue = ast::As<ast::IntLit>(okArgument(capped->Then->Stmts[0]));
  ASSERT_NE(cappedValue, nullptr);
  EXPECT_EQ(cappedValue->Value, "255");

  auto* last = identOf(okArgument(body->Stmts[4]));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Name, "f");
  // Nodes without source text of their own carry the span of the file.
  EXPECT_EQ(main->Span, file->Span);
  EXPECT_EQ(cond->Span, file->Span);
}

// The new import goes in front, which moves the helper to index 1 and leaves main last.
TEST(SynthesizeTestMain, ImportsFailuresWhenMissing) {
  auto p = parse("fn helper() {}\ntest(\"x\", () => {})\n");
  SynthesizeTestMain(p->arena, p->file);
  ASSERT_EQ(p->file->Decls.size(), 3u);
  auto* import = ast::As<ast::ImportDecl>(p->file->Decls[0]);
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->Path, "@testing");
  EXPECT_EQ(import->Span, p->file->Span);
  ASSERT_EQ(import->Bindings.size(), 1u);
  EXPECT_EQ(import->Bindings[0].Name, "failures");
  EXPECT_EQ(import->Bindings[0].Span, p->file->Span);
  EXPECT_TRUE(ast::Is<ast::FnDecl>(p->file->Decls[1]));
  EXPECT_EQ(ast::DeclName(ast::As<ast::ValueDecl>(p->file->Decls[2])), "main");

  // An import that already binds `failures` is left as it is.
  auto q = parse("import { failures } from \"@testing\"\ntest()\n");
  SynthesizeTestMain(q->arena, q->file);
  ASSERT_EQ(q->file->Decls.size(), 2u);
  EXPECT_EQ(ast::As<ast::ImportDecl>(q->file->Decls[0])->Bindings.size(), 1u);
}

// A main of either form, function or constant, keeps the file as it is, and so does a file with no
// top-level call.
TEST(SynthesizeTestMain, LeavesFilesWithMainOrWithoutCallsAlone) {
  for (std::string_view src : {
           "fn main() !u8 { return Ok(0) }\ntest()\n",
           "test()\ncon main = 3\n",
           "fn helper() {}\n",
       }) {
    SCOPED_TRACE(src);
    auto p = parse(src);
    // A copy of the list of pointers, so the comparison below notices a node that was replaced,
    // moved or dropped.
    std::vector<ast::Decl*> before = p->file->Decls;
    SynthesizeTestMain(p->arena, p->file);
    EXPECT_EQ(p->file->Decls, before);
  }
}

}  // namespace
}  // namespace ryn::driver
