// A compiled program on its way to a file or a run, by its target's steps
// (StepsOf in driver/target.h): a WebAssembly module is written and run as it
// is, in our runtime with its C libraries beside it; a native object is
// linked by the target's C compiler into an executable that runs as a child
// process, under the target's emulator when it has one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "generator/target.h"
#include "support/error.h"
#include "support/process.h"

namespace ryn::driver {

struct Program {
  std::string Bytes;  // the module, or the object
  CLibModules CLibs;  // the C-library modules a module loads
};

// Writes what `build` makes of the program to `path`: the module, or the
// linked executable. The result is the line that says so ("wrote <path>",
// with the size of a module); a failure reads as the command shows it after
// its name ("link: …", the target's missing-compiler text).
support::Result<std::string> WriteProgram(const generator::Target& target, const Program& program,
                                          const std::string& path);

// A program ready to run: the module, or the executable linked into a
// private temporary directory that goes with it.
class Runnable {
 public:
  // Links a native program; failures as WriteProgram's ("create temp: …",
  // "chmod: …" besides).
  static support::Result<Runnable> Prepare(const generator::Target& target, Program program);
  // Runs it with the words after its name, the standard streams its own;
  // `name` is its first argument where the target passes one.
  int Run(const std::string& name, const std::vector<std::string>& args) const;

  const generator::Target& target() const { return *target_; }
  const Program& program() const { return program_; }
  // The linked executable, "" for a program run in process.
  const std::string& executable() const { return executable_; }
  // Keeps the executable linked at `path` inside `dir`, which goes with it.
  void KeepExecutable(support::TempDir dir, std::string path) {
    dir_.emplace(std::move(dir));
    executable_ = std::move(path);
  }

 private:
  Runnable(const generator::Target& target, Program program) : target_(&target), program_(std::move(program)) {}
  const generator::Target* target_;
  Program program_;
  std::optional<support::TempDir> dir_;
  std::string executable_;
};

// How the output of a target reaches a file or a run; each target's row of
// the driver's table names its steps. The functions are those below, for
// one kind of output.
struct ProgramSteps {
  support::Result<std::string> (*Write)(const generator::Target& target, const Program& program,
                                        const std::string& path);
  support::Error (*Prepare)(const generator::Target& target, Runnable& runnable);
  int (*Run)(const Runnable& runnable, const std::string& name, const std::vector<std::string>& args);
  support::Result<std::string> (*TestProgram)(const generator::Target& target, std::string bytes);
  Captured (*RunTest)(const generator::Target& target, const std::string& bytes, const std::string& name);
};
// A module run in process; an object linked into an executable.
extern const ProgramSteps kModuleSteps;
extern const ProgramSteps kExecutableSteps;

// What `test` runs of a compiled test program: the module, or the bytes of
// the executable linked from the object.
support::Result<std::string> TestProgram(const generator::Target& target, std::string bytes);
// Runs what TestProgram gave with its standard output collected.
Captured RunTestProgram(const generator::Target& target, const std::string& bytes, const std::string& name);

}  // namespace ryn::driver
