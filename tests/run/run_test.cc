// The host side of the program protocol, driven with hand-written modules:
// exit statuses through "_start", proc_exit, a plain and an erased `main`;
// error and panic reports with their frame lines; standard streams and
// arguments; C libraries linked by name; native programs as child processes.
#include "../tools.h"
#include "driver/run.h"

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace ryn::driver {
namespace {

using runtest::Assemble;
using runtest::DataText;
using runtest::DataWords;
using runtest::Frame;
using runtest::TraceRecord;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome runStreamed(std::string_view module, const std::vector<std::string>& args = {},
                    const CLibModules& clibs = {}) {
  Outcome outcome{};
  // The streams write into the strings inside outcome, so outcome is declared first and outlives
  // them.
  RunStreams streams;
  // A guest that reads standard input meets its end at once instead of waiting for the terminal.
  streams.Stdin = runtime::InputStream::Empty();
  streams.Stdout = runtime::OutputStream::Buffer(&outcome.out);
  streams.Stderr = runtime::OutputStream::Buffer(&outcome.err);
  outcome.status = RunWasmStreamed(module, clibs, "prog", args, streams);
  return outcome;
}

// A module whose `main` returns an error union: it takes the result buffer
// $r, "__errmsg" answers the header at 64, which points at `message` at 96.
std::string erasedModule(std::string_view body, std::string_view extra = "",
                         std::string_view message = "boom") {
  // The result buffer has its tag at offset 0, zero for Ok, and its payload at offset 4. Memory
  // starts out zeroed, so a body that leaves the tag alone returns Ok. The header at 64 is two
  // words, the address 96 and the message length, and the heap starts at 8192, well above both.
  // The text in extra goes last and may bring data segments, globals or functions, but no imports.
  return fmt::format(R"((module
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (global $heap (export "__heap_top") (mut i32) (i32.const 8192))
  (func (export "main") (param $r i32) {})
  (func (export "__errmsg") (param i32) (result i32) (i32.const 64))
  {}{}{}))",
                     body, DataWords(64, {96, static_cast<uint32_t>(message.size())}),
                     DataText(96, message), extra);
}

// main stores an error tag into its result buffer.
constexpr std::string_view kReturnError = "(i32.store (local.get $r) (i32.const 1))";

// The exports decide the protocol: _start, a plain main whose i32 is the status, or a main beside
// __errmsg that fills a result buffer. A main with a parameter but without __errmsg is run as a
// plain one and fails.
TEST(RunWasm, ExitStatusFollowsTheEntryProtocol) {
  // The flag is a constant 1, so the run ends with 101 although _start returns normally. The
  // record address is 0, so only the start of the report is checked.
  const std::string panicSurface = R"(
  (memory 1)
  (global (export "__panicking") i32 (i32.const 1))
  (func (export "__panic_rec") (result i32) (i32.const 0)))";
  // A plain result is passed on whole, so -3 stays -3, while an erased one keeps its low byte:
  // 0x107 is 263 and gives 7. In the carving case main subtracts its buffer address, 8192, from
  // the raised __heap_top, 8208, and returns the 16 bytes set aside for the buffer.
  struct Case {
    std::string name;
    std::string wat;
    int status;
    std::string errPrefix;
  } cases[] = {
      {"start returns", R"((module (func (export "_start"))))", 0, ""},
      {"start exits", R"((module
        (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
        (func (export "_start") (call $exit (i32.const 7)))))",
       7, ""},
      {"start reports a set panic flag",
       "(module (func (export \"_start\"))" + panicSurface + ")", 101, "panic: "},
      {"start traps", R"((module (func (export "_start") unreachable)))", 1, "ryn run: _start: "},
      {"no main", "(module)", 0, ""},
      {"plain main result is signed",
       R"((module (func (export "main") (result i32) (i32.const -3))))", -3, ""},
      {"plain main without result", R"((module (func (export "main"))))", 0, ""},
      {"plain main with a parameter", R"((module (func (export "main") (param i32))))", 1,
       "ryn run: main: "},
      {"plain main traps", R"((module (func (export "main") (result i32) unreachable)))", 1,
       "ryn run: main: "},
      {"plain main exits", R"((module
        (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
        (func (export "main") (result i32) (call $exit (i32.const 9)) (i32.const 0))))",
       9, ""},
      {"erased main Ok keeps the low byte",
       erasedModule("(i32.store offset=4 (local.get $r) (i32.const 0x107))"), 7, ""},
      {"erased main buffer is carved from __heap_top",
       erasedModule(
           "(i32.store offset=4 (local.get $r) (i32.sub (global.get $heap) (local.get $r)))"),
       16, ""},
      {"erased main exits", erasedModule("(call $exit (i32.const 3))"), 3, ""},
      {"erased main traps", erasedModule("unreachable"), 1, "ryn run: main: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string module = Assemble(c.wat);
    // A rejected text has already failed the test inside Assemble; stopping here keeps the empty
    // result from being run as a module.
    ASSERT_FALSE(module.empty());
    Outcome got = runStreamed(module);
    EXPECT_EQ(got.status, c.status);
    // An empty prefix stands for a silent run: nothing at all may reach standard error.
    if (c.errPrefix.empty()) {
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_TRUE(got.err.starts_with(c.errPrefix)) << got.err;
      EXPECT_TRUE(got.err.ends_with("\n")) << got.err;
    }
  }
}

TEST(RunWasm, UndecodableModuleFailsInstantiation) {
  Outcome got = runStreamed("not a module");
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("ryn run: instantiate: ")) << got.err;
}

// The result buffer is taken from __heap_top, and the raised value has to be stored back. A
// missing global and a read-only one are therefore both refused, each with its own message.
TEST(RunWasm, ErasedMainWithoutUsableHeapTop) {
  std::string missing = Assemble(R"((module
    (memory 1)
    (func (export "main") (param i32))
    (func (export "__errmsg") (param i32) (result i32) (i32.const 0))))");
  Outcome got = runStreamed(missing);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "ryn run: erased main: no __heap_top global\n");

  std::string immutable = Assemble(R"((module
    (memory 1)
    (global (export "__heap_top") i32 (i32.const 64))
    (func (export "main") (param i32))
    (func (export "__errmsg") (param i32) (result i32) (i32.const 0))))");
  got = runStreamed(immutable);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "ryn run: erased main: __heap_top is not mutable\n");
}

TEST(RunWasm, ErrorReportWithFramesInnermostFirst) {
  // Each path is 9 bytes long, which is the length given in its frame.
  std::string paths = DataText(200, "src/a.ryn") + DataText(220, "src/b.ryn");
  // The outer frame, a.ryn, sits in slot 0 and the inner one, b.ryn, in slot 1. The report runs
  // from the last filled slot down, so b.ryn is printed first.
  std::string trace = TraceRecord(1024, {{200, 9, 2, 1}, {220, 9, 7, 3}}, 2);
  // The buffer is at the old heap top, 8192, so its payload is at 8196. For any other argument the
  // function answers 0, no trace, and the frames expected below would be missing.
  std::string errstack = R"((func (export "__errstack") (param $e i32) (result i32)
    ;; the host passes the payload address: the buffer plus 4
    (if (result i32) (i32.eq (local.get $e) (i32.const 8196))
      (then (i32.const 1024)) (else (i32.const 0)))))";
  Outcome got = runStreamed(Assemble(erasedModule(kReturnError, paths + trace + errstack)));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error: boom\n  at src/b.ryn:7:3\n  at src/a.ryn:2:1\n");
}

TEST(RunWasm, ErrorReportEdgeCases) {
  // No trace (0), a failing "__errstack", and an "__errmsg" that traps.
  std::string noTrace = R"((func (export "__errstack") (param i32) (result i32) (i32.const 0)))";
  Outcome got = runStreamed(Assemble(erasedModule(kReturnError, noTrace)));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error: boom\n");

  // A trap while fetching the trace costs only the frames; the message and the status stay as they
  // were.
  std::string trapping = R"((func (export "__errstack") (param i32) (result i32) unreachable))";
  got = runStreamed(Assemble(erasedModule(kReturnError, trapping)));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error: boom\n");

  // Here the message itself cannot be fetched, so the host reports the trap in its own name
  // instead of printing an error line.
  std::string badErrmsg = R"((module
    (memory 1)
    (global (export "__heap_top") (mut i32) (i32.const 64))
    (func (export "main") (param $r i32) (i32.store (local.get $r) (i32.const 1)))
    (func (export "__errmsg") (param i32) (result i32) unreachable)))";
  got = runStreamed(Assemble(badErrmsg));
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("ryn run: errmsg: ")) << got.err;

  // A header pointing outside the memory gives an empty message, not a fault.
  std::string wild = R"((module
    (memory 1)
    (global (export "__heap_top") (mut i32) (i32.const 64))
    (func (export "main") (param $r i32) (i32.store (local.get $r) (i32.const 1)))
    (func (export "__errmsg") (param i32) (result i32) (i32.const 65528))
    (data (i32.const 65528) "\f0\ff\ff\ff\05\00\00\00")))";
  // The header fills the last 8 bytes of the 64 KiB memory, from 65528, and so can be read. It
  // names address 0xfffffff0 and length 5, both little-endian, which lies far past the end.
  got = runStreamed(Assemble(wild));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error: \n");
}

TEST(RunWasm, FrameCountOver32PrintsThe32Slots) {
  std::vector<Frame> frames;
  std::string expected = "error: boom\n";
  // Slot i holds line i + 1 and column 2i + 1, so the first frame printed is 32:63 and the last is
  // 1:1. The frames share one path at 300.
  for (uint32_t i = 0; i < 32; ++i) frames.push_back({300, 5, i + 1, 2 * i + 1});
  // The comparison uses the value from before the decrement, so the body sees 31 down to 0 and the
  // unsigned counter is not used after it wraps.
  for (uint32_t i = 32; i-- > 0;) expected += fmt::format("  at f.ryn:{}:{}\n", i + 1, 2 * i + 1);
  // The count says 40, but a slot 32 would begin at offset 512, on top of the count itself, so the
  // host has to stop at 32.
  std::string extra = DataText(300, "f.ryn") + TraceRecord(1024, frames, 40) +
                      R"((func (export "__errstack") (param i32) (result i32) (i32.const 1024)))";
  Outcome got = runStreamed(Assemble(erasedModule(kReturnError, extra)));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, expected);
}

TEST(RunWasm, PanicReports) {
  // The panic record at 2048: message address and length, then the trace.
  std::string record = DataText(400, "index out of range") + DataText(440, "m.ryn") +
                       DataWords(2048, {400, 18}) + TraceRecord(2056, {{440, 5, 3, 9}}, 1);
  // The address returned here is that of the two message words. They take 8 bytes, so the trace
  // starts at 2056 and its count lies at 2568.
  std::string surface = R"(
  (global (export "__panicking") (mut i32) (i32.const 0))
  (func (export "__panic_rec") (result i32) (i32.const 2048)))";
  // Globals are numbered in the order they appear. The heap top in erasedModule is number 0, so
  // the flag added through extra is number 1.
  std::string panics = "(global.set 1 (i32.const 1))";
  Outcome got = runStreamed(Assemble(erasedModule(panics, record + surface)));
  EXPECT_EQ(got.status, 101);
  EXPECT_EQ(got.err, "panic: index out of range\n  at m.ryn:3:9\n");

  // A panicking guest without a panic record.
  std::string flagOnly = R"((global (export "__panicking") (mut i32) (i32.const 0)))";
  got = runStreamed(Assemble(erasedModule(panics, flagOnly)));
  EXPECT_EQ(got.status, 101);
  EXPECT_EQ(got.err, "panic: (unknown)\n");

  // A panic flag that stays clear: the result buffer decides.
  got = runStreamed(Assemble(erasedModule("", record + surface)));
  // The record is filled in just as before, so it is the flag and not the record that makes a run
  // a panic.
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");

  // The same report after "_start", which traps once a panic escapes main,
  // and after a plain main, which returns zero.
  for (std::string entry : {R"((func (export "_start") (global.set 0 (i32.const 1)) unreachable))",
                            R"((func (export "main") (result i32) (global.set 0 (i32.const 1)) (i32.const 0)))"}) {
    SCOPED_TRACE(entry);
    // This module has no heap global, so the flag is number 0 here, which is why both entries set
    // 0. The flag outweighs the trap after _start as well as the zero that main returns.
    got = runStreamed(Assemble("(module (memory (export \"memory\") 1)" + record + surface + entry + ")"));
    EXPECT_EQ(got.status, 101);
    EXPECT_EQ(got.err, "panic: index out of range\n  at m.ryn:3:9\n");
  }
}

// Writes "out\n" and "err\n" on the two streams, then the argument buffer
// (NUL-separated) on standard output.
std::string streamsModule() {
  // args_sizes_get stores the argument count at 16 and the size of the buffer at 20; args_get puts
  // the pointers at 1024 and the bytes at 2048. All of these lie beyond the first 12 bytes, which
  // each call of $print overwrites, so the size can still be loaded for the last print.
  return fmt::format(R"((module
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $sizes (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args (param i32 i32) (result i32)))
  {}
  (memory (export "memory") 1)
  (func (export "_start")
    (call $print (i32.const 1) (i32.const 100) (i32.const 4))
    (call $print (i32.const 2) (i32.const 104) (i32.const 4))
    (drop (call $sizes (i32.const 16) (i32.const 20)))
    (drop (call $args (i32.const 1024) (i32.const 2048)))
    (call $print (i32.const 1) (i32.const 2048) (i32.load (i32.const 20))))
  {}))",
                     runtest::PrintHelper(), DataText(100, "out\nerr\n"));
}

TEST(RunWasm, StreamsAndArguments) {
  Outcome got = runStreamed(Assemble(streamsModule()), {"x", "--", "y"});
  EXPECT_EQ(got.status, 0);
  // The length is given because a plain literal would end at the first NUL: 4 bytes for the
  // printed line, then 5, 2, 3 and 2 for the arguments with their NULs make 16. The program name
  // comes first, and the double dash is passed on like any other word.
  EXPECT_EQ(got.out, std::string("out\nprog\0x\0--\0y\0", 16));
  EXPECT_EQ(got.err, "err\n");
}

TEST(RunWasm, CLibraryLinkedUnderItsName) {
  std::string lib = Assemble(R"((module
    (func (export "add") (param i32 i32) (result i32) (i32.add (local.get 0) (local.get 1)))))");
  std::string program = Assemble(R"((module
    (import "mathlib" "add" (func $add (param i32 i32) (result i32)))
    (func (export "main") (result i32) (call $add (i32.const 40) (i32.const 2)))))");
  // The library's name has to equal the module name in the program's import; 40 + 2 shows that the
  // call reached it.
  Outcome got = runStreamed(program, {}, {{"mathlib", lib}});
  EXPECT_EQ(got.status, 42);
  EXPECT_EQ(got.err, "");

  // A library that cannot be instantiated is reported under its own name, apart from a failure of
  // the program itself.
  got = runStreamed(program, {}, {{"mathlib", "junk"}});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("ryn run: instantiate C lib mathlib: ")) << got.err;

  // Without the library the program cannot link.
  got = runStreamed(program);
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("ryn run: instantiate: ")) << got.err;
}

TEST(RunWasm, CapturedRuns) {
  // The message text doubles as the output: erasedModule puts it at 96, and it is 4 bytes long.
  // Tag and payload stay zero, so the run also ends as Ok with status 0.
  std::string printsThenOk = erasedModule(
      "(call $print (i32.const 1) (i32.const 96) (i32.const 4))", "", "out\n");
  // erasedModule's imports must precede $print's; splice the helper in after them.
  printsThenOk.insert(printsThenOk.find("(memory"), runtest::PrintHelper());
  std::string err;
  Captured got = RunWasmCaptured(Assemble(printsThenOk), "prog",
                                 runtime::OutputStream::Buffer(&err));
  EXPECT_EQ(got.Status, 0);
  EXPECT_EQ(got.Output, "out\n");
  EXPECT_EQ(err, "");

  // The module's own failures are silent; the erased-main reports are not.
  got = RunWasmCaptured(Assemble(R"((module (func (export "main") (result i32) unreachable)))"),
                        "prog", runtime::OutputStream::Buffer(&err));
  EXPECT_EQ(got.Status, 1);
  EXPECT_EQ(err, "");
  got = RunWasmCaptured("junk", "prog", runtime::OutputStream::Buffer(&err));
  EXPECT_EQ(got.Status, 1);
  EXPECT_EQ(err, "");
  // The same trap as in the plain main above, but in an erased one, so this time it is reported.
  got = RunWasmCaptured(Assemble(erasedModule("unreachable")), "prog",
                        runtime::OutputStream::Buffer(&err));
  EXPECT_EQ(got.Status, 1);
  EXPECT_TRUE(err.starts_with("ryn run: main: ")) << err;
  // The buffer still holds the trap report, and the next check compares the whole text.
  err.clear();
  got = RunWasmCaptured(Assemble(erasedModule(kReturnError)), "prog",
                        runtime::OutputStream::Buffer(&err));
  EXPECT_EQ(got.Status, 1);
  EXPECT_EQ(err, "error: boom\n");

  // Only the program name is passed.
  got = RunWasmCaptured(Assemble(streamsModule()), "t.tests.ryn",
                        runtime::OutputStream::Buffer(&err));
  EXPECT_EQ(got.Output, std::string("out\nt.tests.ryn\0", 16));
}

TEST(RunWasm, WorkingDirectoryIsMountedAsDotWithoutEnvironment) {
  // Prints the name of preopened directory 3 and the number of environment
  // variables (as a digit); a captured run has no directory, so its status
  // is the WASI error of asking for one.
  std::string wat = fmt::format(R"((module
  (import "wasi_snapshot_preview1" "fd_prestat_get" (func $prestat (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_dir_name"
    (func $dirName (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "environ_sizes_get"
    (func $envSizes (param i32 i32) (result i32)))
  {}
  (memory (export "memory") 1)
  (func (export "main") (result i32)
    (local $status i32)
    (local.set $status (call $prestat (i32.const 3) (i32.const 16)))
    (if (i32.ne (local.get $status) (i32.const 0)) (then (return (local.get $status))))
    (drop (call $dirName (i32.const 3) (i32.const 32) (i32.load (i32.const 20))))
    (call $print (i32.const 1) (i32.const 32) (i32.load (i32.const 20)))
    (drop (call $envSizes (i32.const 64) (i32.const 68)))
    (i32.store8 (i32.const 72) (i32.add (i32.const 48) (i32.load (i32.const 64))))
    (call $print (i32.const 1) (i32.const 72) (i32.const 1))
    (i32.const 0))))",
                                runtest::PrintHelper());
  // Descriptor 3 is where WASI programs find their first preopened directory. The length of its
  // name is stored at 20 and the name at 32; the number of variables goes to 64, and adding 48
  // turns it into an ASCII digit. A directory named with a dot and no variables therefore print as
  // .0 in all.
  std::string module = Assemble(wat);
  Outcome got = runStreamed(module);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, ".0");

  Captured captured = RunWasmCaptured(module, "prog");
  // Only a status other than zero is asked for, without fixing which WASI error it is.
  EXPECT_NE(captured.Status, 0);
  EXPECT_EQ(captured.Output, "");
}

// The first word is the program unless it is a double dash, which leaves the name empty. One
// double dash directly after the program, or in its place, is dropped; any later one belongs to
// the arguments, so app -- -- passes a single one on. Words after the program are not read as
// options, as --timings shows.
TEST(RunWords, BinAndProgramArguments) {
  struct Case {
    std::vector<std::string> words;
    std::string bin;
    std::vector<std::string> args;
  } cases[] = {
      {{}, "", {}},
      {{"app"}, "app", {}},
      {{"app", "--", "x", "y"}, "app", {"x", "y"}},
      {{"app", "x", "y"}, "app", {"x", "y"}},
      {{"app", "x", "--", "y"}, "app", {"x", "--", "y"}},
      {{"app", "--timings"}, "app", {"--timings"}},
      {{"--", "x", "y"}, "", {"x", "y"}},
      {{"--"}, "", {}},
      {{"app", "--", "--"}, "app", {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    RunWords split = SplitRunWords(c.words);
    EXPECT_EQ(split.Bin, c.bin);
    EXPECT_EQ(split.Args, c.args);
  }
}

TEST(RunTimings, LineFormat) {
  // The second number does not fit in 32 bits, so a narrowed value would show up in the text.
  EXPECT_EQ(TimingsLine(12, 3456789012345), "\x1eRYN_TIMINGS compile_ns=12 run_ns=3456789012345\n");
  // Two readings close together may be equal, so the clock is only required not to run backwards.
  int64_t before = MonotonicNanos();
  EXPECT_LE(before, MonotonicNanos());
}

TEST(RunNative, ChildProcessStatusOutputAndArguments) {
  RYN_NEED_TOOLS("gcc");
  runtest::ScratchDir dir;
  // The status is argc + 1, and argc counts the program's own name: two arguments give 4, one
  // gives 3 and none gives 2. The brackets in the output show where each argument begins and ends.
  std::string exe = runtest::CompileC(dir, R"(
#include <stdio.h>
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("[%s]", argv[i]);
  printf("\n");
  fprintf(stderr, "to stderr\n");
  return argc + 1;
})");
  ASSERT_FALSE(exe.empty());
  // CompileC hands back the bytes of the executable and not a path. The copy written here has no
  // execute permission yet, so chmod has to come before the run.
  runtest::WriteBytes(dir.Join("exe"), exe);
  ASSERT_EQ(::chmod(dir.Join("exe").c_str(), 0755), 0);

  std::string out, err;
  RunStreams streams;
  streams.Stdout = runtime::OutputStream::Buffer(&out);
  streams.Stderr = runtime::OutputStream::Buffer(&err);
  // The argument with a space must arrive as one word, and the double dash is not removed here.
  EXPECT_EQ(RunNativeStreamed(dir.Join("exe"), {}, {"a b", "--"}, streams), 4);
  EXPECT_EQ(out, "[a b][--]\n");
  EXPECT_EQ(err, "to stderr\n");

  // Captured: no arguments, standard output collected.
  Captured captured = RunNativeCaptured(exe, {}, runtime::OutputStream::Buffer(&err));
  // This form takes the executable's bytes directly. With no arguments argc is 1, which gives
  // status 2 and a line with nothing on it.
  EXPECT_EQ(captured.Status, 2);
  EXPECT_EQ(captured.Output, "\n");

  // Under a prefix: the prefix's words, then the executable's path.
  out.clear();
  // After -c and its script the shell takes the next word as $0, here the path of the executable,
  // and the rest as $@. The exec line thus starts the program with its own arguments, and its
  // status comes back through the shell.
  std::vector<std::string> prefix = {"/bin/sh", "-c", "echo prefixed; exec \"$0\" \"$@\""};
  EXPECT_EQ(RunNativeStreamed(dir.Join("exe"), prefix, {"z"}, streams), 3);
  EXPECT_EQ(out, "prefixed\n[z]\n");
}

TEST(RunNative, SignalIsStatusMinusOneWhichTheSystemShowsAs255) {
  RYN_NEED_TOOLS("gcc");
  runtest::ScratchDir dir;
  // The program flushes before it kills itself because SIGKILL leaves no chance to write out what
  // stdio still holds; without the flush the line would be lost and the output empty.
  std::string exe = runtest::CompileC(dir, R"(
#include <signal.h>
#include <stdio.h>
int main(void) {
  printf("T\t0\tfirst\tP\n");
  fflush(stdout);
  raise(SIGKILL);
  return 0;
})");
  ASSERT_FALSE(exe.empty());
  Captured captured = RunNativeCaptured(exe, {});
  EXPECT_EQ(captured.Status, -1);
  EXPECT_EQ(captured.Output, "T\t0\tfirst\tP\n");
  // An exit status keeps only the low 8 bits, and those of -1 are all set.
  EXPECT_EQ(static_cast<uint8_t>(captured.Status), 255);
}

TEST(RunNative, CommandThatCannotStart) {
  std::string err;
  RunStreams streams;
  streams.Stderr = runtime::OutputStream::Buffer(&err);
  // A program that cannot be started gives status 1, not the -1 of a child ended by a signal, and
  // the reason is written to the caller's error stream.
  EXPECT_EQ(RunNativeStreamed("/nonexistent/prog", {}, {}, streams), 1);
  EXPECT_EQ(err, "ryn run: exec: /nonexistent/prog: no such file or directory\n");

  // Here the prefix is what cannot be started, so the bytes are not run and the output stays
  // empty.
  Captured captured = RunNativeCaptured("not an executable", {"/nonexistent/emulator"});
  EXPECT_EQ(captured.Status, 1);
  EXPECT_EQ(captured.Output, "");
}

}  // namespace
}  // namespace ryn::driver
