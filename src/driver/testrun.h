// The test runner's own pieces: finding test files, turning a test file into
// a program with a synthesised `main`, and the report made from the event
// lines a test program prints on its standard output:
//
//   D <tab> depth <tab> group name                       opens a group
//   T <tab> depth <tab> name <tab> status <tab> line <tab> column
//                                                        one finished test
//
// A test failed when its status is "F" and the line carries its position.
// Everything else the program prints is echoed in the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "support/error.h"

namespace ryn::driver {

// One failed test, in the order the failures were read.
struct TestFailure {
  std::string File;  // the test file's path as discovered
  std::string Path;  // enclosing groups and the test, joined by " > "
  int64_t Line = 0;
  int64_t Col = 0;
};

struct TestTally {
  int64_t Passed = 0;
  int64_t Failed = 0;
};

// The deepest group nesting an event line may claim. The depth comes from
// the test program, so a line claiming more (or a negative depth) is treated
// as ordinary output instead of sizing the group stack and the indentation.
inline constexpr int64_t kMaxTestDepth = 1000;

// The "*.tests.ryn" files under `dir` (or `dir` itself when it is one), in
// byte order. Symbolic links are not followed into directories.
support::Result<std::vector<std::string>> DiscoverTests(const std::string& dir);

// Gives a test file without its own `main` a `main` that makes its top-level
// calls and returns Ok with the number of failed tests, capped at 255,
// importing `failures` from "@testing" when the file does not.
void SynthesizeTestMain(ast::Arena& arena, ast::File* file);

// Reads a test program's output and appends the file's report to `report`
// and its failed tests to `failures`.
TestTally RenderTestFile(std::string& report, const std::string& path, std::string_view output,
                         std::vector<TestFailure>& failures);

// "3 tests", "1 test", "2 tests | 1 failed".
std::string CountLabel(int64_t tests, int64_t failed);
// "1 failed | 2 passed (3)", "no tests (0)".
std::string TallyLabel(int64_t failed, int64_t passed, int64_t total);
// A title centred in a rule of "⎯" about fifty bytes wide.
std::string Banner(std::string_view title);

// The list of failed tests under its banner; empty when there is none.
std::string FailedTestsReport(const std::vector<TestFailure>& failures);
// The two total lines, after an empty line.
std::string TotalsReport(int64_t filesFailed, int64_t filesPassed, int64_t files,
                         int64_t testsFailed, int64_t testsPassed);

// The report line of a file that did not compile.
std::string UnableToCompileLine(const std::string& path);
// The line after the report of a file whose program ended with a non-zero
// status without reporting a failed test.
std::string RunAbortedLine(int status);

// The exit status of `test`: the number of failed files, kept below 256 so
// that the operating system does not wrap a multiple of 256 to success.
int TestExitStatus(int64_t filesFailed);

// The running totals of one `test` command. Each step returns the report
// text it adds, for the caller to print at once.
class TestReport {
 public:
  // A file that did not compile.
  std::string Uncompiled(const std::string& path);
  // A file whose program ran with this captured output and status. It
  // passed when no test failed and the status is 0.
  std::string Ran(const std::string& path, std::string_view output, int status);
  // The list of failed tests and the totals.
  std::string Summary() const;
  int ExitStatus() const { return TestExitStatus(filesFailed_); }

 private:
  int64_t filesFailed_ = 0;
  int64_t filesPassed_ = 0;
  int64_t testsFailed_ = 0;
  int64_t testsPassed_ = 0;
  std::vector<TestFailure> failures_;
};

}  // namespace ryn::driver
