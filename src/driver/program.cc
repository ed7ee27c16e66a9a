/*
 * Carries out the steps that take compiled bytes to a file or a run, in two families: one for
 * modules, which are used as they are, and one for objects, which must be linked first. The public
 * functions hold no logic of their own for either kind; they look up the target's step table with
 * StepsOf and call through it. A native run goes through Prepare, which links into a temporary
 * directory held by the Runnable, and then Run, which starts that file. Test programs travel as
 * plain bytes between TestProgram and RunTestProgram.
 */
#include "driver/program.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "driver/system.h"
#include "driver/target.h"
#include "support/quote.h"

namespace ryn::driver {

namespace {

// A target without a RunPrefix function runs its executables directly, with an empty prefix.
std::vector<std::string> runPrefix(const generator::Target& target) {
  return target.RunPrefix != nullptr ? target.RunPrefix() : std::vector<std::string>{};
}

// Links the object into an executable at `path`; `noCC` is the failure when
// the target has no C compiler.
// The program's C library sources, which a native target's compile step
// names by library, are linked beside the object.
support::Error link(const generator::Target& target, const Program& program, const std::string& path,
                    std::string_view noCC) {
  // The compiler is looked up first, so a missing one is reported in the caller's wording and not
  // as a link failure.
  std::string cc = target.FindCC();
  if (cc.empty()) return support::Error::New(std::string(noCC));
  std::vector<std::string> sources;
  for (const auto& [name, source] : program.CLibs) sources.push_back(source);
  // An Error converts to true when it holds a failure, so the body runs only when linking failed.
  if (support::Error err = target.Link(cc, program.Bytes, sources, path)) return support::Error::Wrap("link", err);
  return {};
}

// A WebAssembly module is written and run as it is, in the runtime, with
// the C-library modules it loads beside it.
support::Result<std::string> writeModule(const generator::Target&, const Program& program, const std::string& path) {
  if (support::Error err = WriteFile(path, program.Bytes, 0644)) {
    return support::Error::New(fmt::format("write {}: {}", path, err.Text()));
  }
  return fmt::format("wrote {} ({} bytes)", support::EscapeUnprintable(path), program.Bytes.size());
}
// A module needs no preparation, and the Runnable's executable path stays empty.
support::Error prepareModule(const generator::Target&, Runnable&) { return {}; }
int runModule(const Runnable& runnable, const std::string& name, const std::vector<std::string>& args) {
  return RunWasmStreamed(runnable.program().Bytes, runnable.program().CLibs, name, args);
}
support::Result<std::string> testModule(const generator::Target&, std::string bytes) { return bytes; }
Captured runTestModule(const generator::Target&, const std::string& bytes, const std::string& name) {
  return RunWasmCaptured(bytes, name);
}

// A native object is linked into an executable that runs as a child
// process, under the target's emulator when it has one.
support::Result<std::string> writeExecutable(const generator::Target& target, const Program& program,
                                             const std::string& path) {
  if (support::Error err = link(target, program, path, target.NoCC)) return err;
  return fmt::format("wrote {}", support::EscapeUnprintable(path));
}
// Links into a fresh temporary directory and hands both directory and path to the Runnable only
// after every step has succeeded; an early return leaves the Runnable without an executable.
support::Error prepareExecutable(const generator::Target& target, Runnable& runnable) {
  auto scratch = TempDir::Make();
  if (!scratch) return support::Error::Wrap("create temp", scratch.error());
  auto path = scratch->CreateFile("ryn-native-run-*");
  if (!path) return support::Error::Wrap("create temp", path.error());
  if (support::Error err = link(target, runnable.program(), *path, target.NoCC)) return err;
  // The execute bits are set explicitly after linking, so they do not depend on the mode the file
  // was created with.
  if (::chmod(path->c_str(), 0755) != 0) {
    return support::Error::Wrap("chmod", support::Error::New(ErrnoText(errno)));
  }
  runnable.KeepExecutable(std::move(*scratch), std::move(*path));
  return {};
}
int runExecutable(const Runnable& runnable, const std::string&, const std::vector<std::string>& args) {
  return RunNativeStreamed(runnable.executable(), runPrefix(runnable.target()), args);
}
// Links in a directory local to this call and returns the file's content, because the result
// carries bytes and not a path. RunNativeCaptured later writes them to a file again.
support::Result<std::string> testExecutable(const generator::Target& target, std::string bytes) {
  auto scratch = TempDir::Make();
  if (!scratch) return support::Error::Wrap("create temp", scratch.error());
  auto out = scratch->CreateFile(target.TestExecutable);
  if (!out) return support::Error::Wrap("create temp", out.error());
  // A test program is linked with no C library sources: the second field is empty.
  Program program{std::move(bytes), {}};
  if (support::Error err = link(target, program, *out, target.NoCCTest)) return err;
  if (::chmod(out->c_str(), 0755) != 0) {
    return support::Error::Wrap("chmod", support::Error::New(ErrnoText(errno)));
  }
  return ReadFile(*out);
}
Captured runTestExecutable(const generator::Target& target, const std::string& bytes, const std::string&) {
  return RunNativeCaptured(bytes, runPrefix(target));
}

}  // namespace

// The initializers are positional and must follow the field order of ProgramSteps: Write, Prepare,
// Run, TestProgram, RunTest.
const ProgramSteps kModuleSteps{writeModule, prepareModule, runModule, testModule, runTestModule};
const ProgramSteps kExecutableSteps{writeExecutable, prepareExecutable, runExecutable, testExecutable,
                                    runTestExecutable};

support::Result<std::string> WriteProgram(const generator::Target& target, const Program& program,
                                          const std::string& path) {
  return StepsOf(target).Write(target, program, path);
}

support::Result<Runnable> Runnable::Prepare(const generator::Target& target, Program program) {
  // The Runnable keeps a pointer to `target`, so the target must outlive it. The object is built
  // first because the Prepare step reads the program from it and fills in the executable.
  Runnable out(target, std::move(program));
  if (support::Error err = StepsOf(target).Prepare(target, out)) return err;
  return out;
}

int Runnable::Run(const std::string& name, const std::vector<std::string>& args) const {
  return StepsOf(*target_).Run(*this, name, args);
}

support::Result<std::string> TestProgram(const generator::Target& target, std::string bytes) {
  return StepsOf(target).TestProgram(target, std::move(bytes));
}

Captured RunTestProgram(const generator::Target& target, const std::string& bytes, const std::string& name) {
  return StepsOf(target).RunTest(target, bytes, name);
}

}  // namespace ryn::driver
