// The host side of program execution: the WebAssembly protocols (a module
// that runs from "_start", a plain `main`, and the erased `main` of an error
// union with its reports) and native programs as child processes.
#include "driver/run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "driver/system.h"
#include "generator/wasm/runtime.h"

// Passed to posix_spawn so that a child inherits the host's environment.
extern char** environ;

namespace ryn::driver {

namespace {

using runtime::OutputStream;

// Every number of the protocol is a 32-bit little-endian word of linear
// memory; a read that falls outside the memory gives 0 or an empty text, so
// a damaged record shortens a report instead of failing the run.
class GuestMemory {
 public:
  // Only a reference is kept, so the optional must outlive this object; callers bind the memory to
  // a named local and do not pass a temporary.
  explicit GuestMemory(const std::optional<runtime::Memory>& memory) : memory_(memory) {}

  uint32_t Word(uint32_t address) const {
    if (!memory_) return 0;
    auto word = memory_->ReadU32(address);
    return word ? *word : 0;
  }

  std::string Bytes(uint32_t address, uint32_t length) const {
    if (!memory_ || length == 0) return "";
    auto bytes = memory_->Read(address, length);
    return bytes ? std::move(*bytes) : std::string();
  }

 private:
  const std::optional<runtime::Memory>& memory_;
};

namespace contract = generator::wasm;
using contract::FrameRecord;
using contract::kPanicStatus;
using contract::PanicRecord;

// The conversion keeps the bits: a guest exit code of 0xffffffff becomes -1.
int exitStatus(uint32_t code) { return static_cast<int>(code); }

void hostMessage(const OutputStream& err, bool quiet, std::string_view text) {
  if (!quiet) WriteStream(err, text);
}

// What a run needs besides the module: the same steps serve `run` (streams
// passed through, directory mounted, C libraries linked) and the captured
// runs of `test` (output collected, failures silent).
struct WasmRun {
  const CLibModules* clibs = nullptr;
  std::vector<std::string> args;  // the program name first
  bool mountCwd = false;
  runtime::InputStream in = runtime::InputStream::Empty();
  OutputStream out = OutputStream::Discard();
  OutputStream err = OutputStream::Discard();
  bool quiet = false;  // the host's own failure messages are left out
};

// Sets up the runtime in dependency order (WASI, the directory mount, the C libraries, then the
// module) and picks the protocol from the module's exports: the start export first, then `main` in
// its erased or plain form. The result is the exit status; a failure on the host's side gives 1.
int runWasm(std::string_view module, const WasmRun& run) {
  runtime::Runtime rt;
  if (support::Error wasiErr = rt.InstantiateWasi()) {
    hostMessage(run.err, run.quiet, fmt::format("ryn run: wasi instantiate: {}\n", wasiErr.Text()));
    return 1;
  }

  std::optional<runtime::Mount> mount;
  if (run.mountCwd) {
    // With a null buffer getcwd allocates the string itself, so it has to be released with free.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) {
      hostMessage(run.err, run.quiet, fmt::format("ryn run: cwd: {}\n", ErrnoText(errno)));
      return 1;
    }
    mount = runtime::Mount{cwd.get(), "."};
  }

  if (run.clibs != nullptr) {
    // Each library is instantiated under its own name in the same runtime before the main module,
    // so it is there when the module is linked. The first one that fails ends the run.
    for (const auto& [name, bytes] : *run.clibs) {
      runtime::ModuleConfig libConfig;
      libConfig.name = name;
      libConfig.start_functions = {"_start"};
      auto lib = rt.Instantiate(bytes, libConfig);
      if (lib.ok()) continue;
      std::string cause =
          lib.exited() ? fmt::format("exit status {}", lib.exit_code()) : lib.error().Text();
      hostMessage(run.err, run.quiet,
                  fmt::format("ryn run: instantiate C lib {}: {}\n", name, cause));
      return 1;
    }
  }

  // "_start" is called after instantiation rather than as the start
  // function, so a trap in it keeps the instance whose panic record tells
  // what happened.
  runtime::ModuleConfig config;
  config.args = run.args;
  config.standard_input = run.in;
  config.standard_output = run.out;
  config.standard_error = run.err;
  config.mount = mount;
  auto instantiated = rt.Instantiate(module, config);
  // A guest may exit while it is being instantiated; that is an ordinary end with its own status,
  // so it is tested before failure.
  if (instantiated.exited()) return exitStatus(instantiated.exit_code());
  if (instantiated.failed()) {
    hostMessage(run.err, run.quiet,
                fmt::format("ryn run: instantiate: {}\n", instantiated.error().Text()));
    return 1;
  }
  const runtime::Instance& instance = *instantiated.value();

  // A panic that escapes the entry is reported from the record whatever
  // way the entry ended (the guest's "_start" traps on purpose after one).
  auto panicked = [&]() -> std::optional<int> {
    PanicReport panic = ReadPanic(instance);
    if (!panic.Panicking) return std::nullopt;
    WriteStream(run.err, fmt::format("panic: {}\n{}", panic.Message, panic.Frames));
    return kPanicStatus;
  };
  if (auto start = instance.ExportedFunction(contract::kStartExport)) {
    // The order of the tests matters. An explicit exit wins; then the panic record is read,
    // because a panic also shows up as a failed call and would otherwise be reported as a bare
    // trap.
    auto called = start->Call({});
    if (called.exited()) return exitStatus(called.exit_code());
    if (auto status = panicked()) return *status;
    if (called.failed()) {
      hostMessage(run.err, run.quiet, fmt::format("ryn run: _start: {}\n", called.error().Text()));
      return 1;
    }
    return 0;
  }
  auto main = instance.ExportedFunction("main");
  // A module with neither entry has nothing to run and counts as success.
  if (!main) return 0;
  // The erased form is recognised by its shape: the error message export is present, and `main`
  // takes exactly one parameter and returns nothing, its result going to memory instead.
  if (instance.ExportedFunction(contract::kErrorMessageExport) && main->ParamTypes().size() == 1 &&
      main->ResultTypes().empty()) {
    return RunErasedMain(instance, *main, run.err);
  }
  auto called = main->Call({});
  if (called.exited()) return exitStatus(called.exit_code());
  if (auto status = panicked()) return *status;
  if (called.failed()) {
    hostMessage(run.err, run.quiet, fmt::format("ryn run: main: {}\n", called.error().Text()));
    return 1;
  }
  // A `main` without a result succeeds with 0; otherwise its first result is the status.
  if (called.value().empty()) return 0;
  return called.value().front().AsI32();
}

// ---- child processes ----

struct ProcessOutcome {
  bool started = false;
  bool signaled = false;
  int code = 0;
  support::Error err;  // why it did not start
};

// A pipe whose read end the parent drains into an output stream.
struct Drain {
  int fd = -1;
  const OutputStream* sink = nullptr;
};

// Resetting the descriptor to -1 makes a second call do nothing, so the cleanup paths may overlap.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs argv[0] (a path; the search path is never consulted) with the given
// streams and waits for it. Output streams that are not descriptors are fed
// through pipes while the child runs; an input that is not a descriptor
// reads as empty.
ProcessOutcome spawnAndWait(const std::vector<std::string>& argv, const RunStreams& streams) {
  ProcessOutcome outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The parent's copies of the write ends. They must be closed once the child is spawned: while
  // one stays open, the read end never reports end of file and the drain loop would not finish.
  std::vector<int> childEnds;
  std::vector<Drain> drains;
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    for (int& fd : childEnds) closeFd(fd);
  };

  if (streams.Stdin.kind() == runtime::InputStream::Kind::Fd) {
    // Descriptor 0 is inherited as it is, so a duplicate is needed only for another number.
    if (streams.Stdin.fd() != 0) posix_spawn_file_actions_adddup2(&actions, streams.Stdin.fd(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  const OutputStream* outputs[2] = {&streams.Stdout, &streams.Stderr};
  for (int target = 1; target <= 2; ++target) {
    const OutputStream& stream = *outputs[target - 1];
    switch (stream.kind()) {
      case OutputStream::Kind::Fd:
        if (stream.fd() != target) posix_spawn_file_actions_adddup2(&actions, stream.fd(), target);
        break;
      case OutputStream::Kind::Discard:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case OutputStream::Kind::Callback: {
        int ends[2];
        // Close-on-exec keeps both original pipe ends out of the child. The copy that dup2 makes
        // on descriptor 1 or 2 does not carry the flag and stays open there.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          outcome.err = support::Error::New("pipe: " + ErrnoText(errno));
          for (Drain& d : drains) closeFd(d.fd);
          cleanup();
          return outcome;
        }
        posix_spawn_file_actions_adddup2(&actions, ends[1], target);
        childEnds.push_back(ends[1]);
        drains.push_back({ends[0], &stream});
        break;
      }
    }
  }

  std::vector<char*> cargv;
  // posix_spawn wants pointers to non-const characters. They point into the strings of `argv`, so
  // that vector must not change before the call returns.
  for (const std::string& word : argv) cargv.push_back(const_cast<char*>(word.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int spawnErr = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  cleanup();
  // posix_spawn returns the error number itself, so the message is built from that value and not
  // from errno.
  if (spawnErr != 0) {
    for (Drain& d : drains) closeFd(d.fd);
    outcome.err = support::Error::New(argv[0] + ": " + ErrnoText(spawnErr));
    return outcome;
  }
  outcome.started = true;

  // The pipes are drained before the child is waited for. In the other order, a child that filled
  // a pipe would block on its write while the parent blocked in waitpid. Both pipes are polled
  // together for the same reason: reading one to its end first could stall a child writing to the
  // other.
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    // The poll set is rebuilt in each round from the pipes still open; when none is left, all
    // output has arrived.
    for (const Drain& d : drains) {
      if (d.fd >= 0) polled.push_back({d.fd, POLLIN, 0});
    }
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (Drain& d : drains) {
      if (d.fd < 0) continue;
      // Closed pipes are left out of `polled`, so positions in the two lists can differ and
      // entries are matched by descriptor.
      auto it = std::find_if(polled.begin(), polled.end(),
                             [&](const pollfd& p) { return p.fd == d.fd; });
      // Any event leads to a read, not just POLLIN: a hang-up alone also sets `revents`, and the
      // read then returns 0 and closes the pipe.
      if (it == polled.end() || it->revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(d.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Only the bytes just read are passed on; a chunk may end in the middle of a line or a
        // character.
        WriteStream(*d.sink, std::string_view(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        closeFd(d.fd);
      }
    }
  }
  // Does something only when poll itself failed and left pipes open.
  for (Drain& d : drains) closeFd(d.fd);

  int status = 0;
  // A signal to the parent can interrupt the wait, which is then repeated. Any other error means
  // the child's status is unknown, so the outcome is turned into one that did not start.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.started = false;
      outcome.err = support::Error::New("wait: " + ErrnoText(errno));
      return outcome;
    }
  }
  if (WIFSIGNALED(status)) {
    outcome.signaled = true;
  } else {
    outcome.code = WEXITSTATUS(status);
  }
  return outcome;
}

int processStatus(const ProcessOutcome& outcome) {
  // A child ended by a signal has no exit code and is reported as -1.
  if (outcome.signaled) return -1;
  return outcome.code;
}

// Puts the prefix before the program: prefix {"/bin/emu"}, path "/tmp/p" and args {"x"} give
// /bin/emu /tmp/p x. The first word is what gets spawned, and without a search path it has to be a
// usable path itself.
std::vector<std::string> nativeCommand(const std::string& path,
                                       const std::vector<std::string>& prefix,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv(prefix.begin(), prefix.end());
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

void WriteStream(const OutputStream& stream, std::string_view text) {
  switch (stream.kind()) {
    case OutputStream::Kind::Discard:
      return;
    case OutputStream::Kind::Callback:
      stream.sink()(text);
      return;
    case OutputStream::Kind::Fd:
      // A write may take only part of the text, so the loop goes on with the rest: if 4 of 10
      // bytes are written, the next call gets the last 6. An error other than an interruption
      // drops what remains.
      while (!text.empty()) {
        ssize_t n = ::write(stream.fd(), text.data(), text.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        text.remove_prefix(static_cast<size_t>(n));
      }
      return;
  }
}

int RunWasmStreamed(std::string_view module, const CLibModules& clibs, const std::string& name,
                    const std::vector<std::string>& args, const RunStreams& streams) {
  // Text still in the host's stdio buffers is written out first; otherwise it could appear after
  // output the guest sends directly to the same descriptors.
  std::fflush(stdout);
  std::fflush(stderr);
  WasmRun run;
  run.clibs = &clibs;
  run.args.push_back(name);
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.mountCwd = true;
  run.in = streams.Stdin;
  run.out = streams.Stdout;
  run.err = streams.Stderr;
  return runWasm(module, run);
}

// Standard input is the host's own and no directory is mounted. The host's messages about a failed
// start are left out, so the caller sees such a failure only as a nonzero status.
Captured RunWasmCaptured(std::string_view module, const std::string& name,
                         const OutputStream& err) {
  Captured captured;
  WasmRun run;
  run.args = {name};
  run.in = runtime::InputStream::Fd(0);
  run.out = OutputStream::Buffer(&captured.Output);
  run.err = err;
  run.quiet = true;
  captured.Status = runWasm(module, run);
  return captured;
}

// Runs a `main` that writes its result into memory. The record is placed at the current heap top;
// its first word is 0 for success, with the status in the next word, and otherwise the error value
// starts at that next word and is turned into text by the module's own exports.
int RunErasedMain(const runtime::Instance& instance, const runtime::Function& main,
                  const OutputStream& err) {
  auto heapTop = instance.ExportedGlobal(contract::kHeapTopExport);
  if (!heapTop) {
    WriteStream(err, "ryn run: erased main: no __heap_top global\n");
    return 1;
  }
  uint32_t buffer = static_cast<uint32_t>(heapTop->Get().bits());
  if (!heapTop->Mutable()) {
    WriteStream(err, "ryn run: erased main: __heap_top is not mutable\n");
    return 1;
  }
  // Setting a mutable global of its own type cannot fail.
  (void)heapTop->Set(runtime::Value::FromBits(heapTop->Type(), buffer + contract::kResultRecordSize));

  std::vector<runtime::Value> mainArgs;
  if (!main.ParamTypes().empty()) {
    mainArgs.push_back(runtime::Value::FromBits(main.ParamTypes().front(), buffer));
  }
  auto called = main.Call(mainArgs);
  if (called.exited()) return exitStatus(called.exit_code());
  if (called.failed()) {
    WriteStream(err, fmt::format("ryn run: main: {}\n", called.error().Text()));
    return 1;
  }

  PanicReport panic = ReadPanic(instance);
  if (panic.Panicking) {
    WriteStream(err, fmt::format("panic: {}\n{}", panic.Message, panic.Frames));
    return kPanicStatus;
  }

  std::optional<runtime::Memory> memory = instance.LinearMemory();
  GuestMemory guest(memory);
  // Only the low byte of the value becomes the status, as with a process exit code: 300 gives 44.
  if (guest.Word(buffer) == 0) return static_cast<int>(guest.Word(buffer + 4) & 0xff);

  const uint32_t payload = buffer + 4;
  auto errmsg = instance.ExportedFunction(contract::kErrorMessageExport);
  if (!errmsg) {
    WriteStream(err, "ryn run: errmsg: no __errmsg export\n");
    return 1;
  }
  // The guest gets the address of the error value and answers with the address of a pair of words,
  // the text's address and then its length.
  auto header = errmsg->Call({runtime::Value::I32(static_cast<int32_t>(payload))});
  if (header.exited()) return exitStatus(header.exit_code());
  if (header.failed()) {
    WriteStream(err, fmt::format("ryn run: errmsg: {}\n", header.error().Text()));
    return 1;
  }
  uint32_t h = header.value().empty() ? 0 : header.value().front().AsU32();
  WriteStream(err, fmt::format("error: {}\n", guest.Bytes(guest.Word(h), guest.Word(h + 4))));

  // The trace is an optional addition: without the export, or with a failed call or a zero
  // address, the message printed above stands alone.
  if (auto errstack = instance.ExportedFunction(contract::kErrorTraceExport)) {
    auto trace = errstack->Call({runtime::Value::I32(static_cast<int32_t>(payload))});
    if (trace.exited()) return exitStatus(trace.exit_code());
    if (trace.ok() && !trace.value().empty() && trace.value().front().AsU32() != 0) {
      WriteStream(err, FormatErrStack(memory, trace.value().front().AsU32()));
    }
  }
  return 1;
}

// The flag global decides whether there was a panic; a module without that global counts as not
// panicking. The record function is called only once the flag is set, and if it is absent, fails
// or returns nothing, the panic is still reported, with a placeholder message and no frames.
PanicReport ReadPanic(const runtime::Instance& instance) {
  PanicReport report;
  auto flag = instance.ExportedGlobal(contract::kPanickingExport);
  if (!flag || static_cast<uint32_t>(flag->Get().bits()) == 0) return report;
  report.Panicking = true;
  if (auto record = instance.ExportedFunction(contract::kPanicRecordExport)) {
    auto called = record->Call({});
    if (called.ok() && !called.value().empty()) {
      uint32_t r = called.value().front().AsU32();
      std::optional<runtime::Memory> memory = instance.LinearMemory();
      GuestMemory guest(memory);
      report.Message = guest.Bytes(guest.Word(r + PanicRecord::kMessage), guest.Word(r + PanicRecord::kMessageLength));
      report.Frames = FormatErrStack(memory, r + PanicRecord::kFrames);
      return report;
    }
  }
  report.Message = "(unknown)";
  return report;
}

std::string FormatErrStack(const std::optional<runtime::Memory>& memory, uint32_t record) {
  GuestMemory guest(memory);
  // The count follows the records, as in the panic record.
  constexpr uint32_t countOffset = PanicRecord::kFrameCount - PanicRecord::kFrames;
  // The cap bounds the loop when the count in guest memory is damaged and keeps it within the
  // record's slots.
  uint32_t count = std::min(guest.Word(record + countOffset), PanicRecord::kMaxFrames);
  std::string out;
  // Frames are printed from the last stored to the first. The index is unsigned, so it is tested
  // before being lowered: a count of 2 visits 1, then 0, and a count of 0 visits none.
  for (uint32_t i = count; i-- > 0;) {
    uint32_t slot = record + FrameRecord::kSize * i;
    fmt::format_to(std::back_inserter(out), "  at {}:{}:{}\n",
                   guest.Bytes(guest.Word(slot + FrameRecord::kPath), guest.Word(slot + FrameRecord::kPathLength)),
                   guest.Word(slot + FrameRecord::kLine), guest.Word(slot + FrameRecord::kColumn));
  }
  return out;
}

int RunNativeStreamed(const std::string& path, const std::vector<std::string>& prefix,
                      const std::vector<std::string>& args, const RunStreams& streams) {
  std::fflush(stdout);
  std::fflush(stderr);
  ProcessOutcome outcome = spawnAndWait(nativeCommand(path, prefix, args), streams);
  if (!outcome.started) {
    WriteStream(streams.Stderr, fmt::format("ryn run: exec: {}\n", outcome.err.Text()));
    return 1;
  }
  return processStatus(outcome);
}

// Writes the executable to a temporary file, runs it and collects its standard output. Status
// starts at 1, so each early return already reads as a failure, with empty output.
Captured RunNativeCaptured(std::string_view executable, const std::vector<std::string>& prefix,
                           const OutputStream& err) {
  Captured captured;
  captured.Status = 1;
  auto scratch = TempDir::Make();
  if (!scratch) return captured;
  auto path = scratch->CreateFile("ryn-native-run-test-*");
  if (!path) return captured;
  // WriteFile's result is true on failure. The chmod that follows sets the execute bits regardless
  // of the umask.
  if (WriteFile(*path, executable, 0755) || ::chmod(path->c_str(), 0755) != 0) return captured;

  RunStreams streams;
  streams.Stdout = OutputStream::Buffer(&captured.Output);
  streams.Stderr = err;
  ProcessOutcome outcome = spawnAndWait(nativeCommand(*path, prefix, {}), streams);
  captured.Status = outcome.started ? processStatus(outcome) : 1;
  return captured;
}

// The first word is the bin name unless it is "--", and one "--" right after the name is dropped.
// So {"app", "--", "x"} and {"app", "x"} both give bin "app" with args {"x"}, while {"--", "x"}
// leaves the bin empty. A later "--" is passed on as an argument.
RunWords SplitRunWords(const std::vector<std::string>& words) {
  RunWords split;
  if (words.empty()) return split;
  size_t first = 1;
  if (words[0] != "--") {
    split.Bin = words[0];
    if (words.size() > 1 && words[1] == "--") first = 2;
  }
  if (first < words.size()) split.Args.assign(words.begin() + first, words.end());
  return split;
}

// The clock's zero point is arbitrary, so only the difference of two readings means anything. It
// does not jump when the wall clock is set.
int64_t MonotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string TimingsLine(int64_t compileNanos, int64_t runNanos) {
  return fmt::format("\x1eRYN_TIMINGS compile_ns={} run_ns={}\n", compileNanos, runNanos);
}

}  // namespace ryn::driver
