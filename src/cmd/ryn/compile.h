// Between the commands and the compilation driver: the target and
// code-generation flags, front-end runs, and the helpers that carry one
// program from its entry path to the bytes a command writes or runs. They
// render diagnostics once and then return ErrCompilationReported(), so that
// commands only print other errors.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ryn/flags.h"
#include "driver/compile.h"
#include "driver/diags.h"
#include "driver/program.h"
#include "generator/target.h"
#include "support/error.h"
#include "transform/lir/passes/passes.h"

namespace ryn::cmd {

// The sentinel returned after diagnostics have been rendered; callers test it
// with Error::Is and print nothing further.
const support::Error& ErrCompilationReported();

struct TargetTriple {
  std::string Name;
  std::string OS;
  std::string Arch;
  const generator::Target* Backend = nullptr;  // never null once resolved
};

// The "--target" and "--os" values: only targets with a code generator can be
// compiled; a non-empty OS replaces the target's.
support::Result<TargetTriple> resolveTarget(const std::string& target, const std::string& os);

struct CodegenFlags {
  std::string* Mode;
  std::string* Passes;
  std::string* Extensions;
};
// Registers --mode, --passes and --extensions (build, run, test).
CodegenFlags registerCodegenFlags(FlagSet& flags);
// Their values as the target parses them.
support::Result<generator::CodegenOptions> parseCodegenOptions(const TargetTriple& target,
                                                            const std::string& mode,
                                                            const std::string& passes,
                                                            const std::string& extensions);

using Diags = driver::DiagList;

// One front-end run. When Err is set nothing else is.
struct FrontendOutcome {
  std::unique_ptr<driver::Result> Compiled;  // owns the context
  std::string Src;  // the entry's source text
  std::vector<parser::Diagnostic> ParseDiags;
  size_t DroppedDiagnostics = 0;  // diagnostics counted but not kept
  Diags Diagnostics;
  support::Error Err;

  transform::Context* Ctx() const;
  // Lowering's output; an empty module (no pool) when lowering did not run,
  // which every back end answers with its not-implemented error.
  const transform::lir::Module& Program() const;
};

// The process ends soon after a command's last program, and freeing a
// compilation piece by piece costs a few percent of a check: a command's
// finished front-end run is kept instead, from a place that outlives it (so
// a leak checker still finds it reachable). Only the newest is kept: the next
// front-end run frees it first, so no two compilations are held at once.
class KeptUntilExit {
 public:
  explicit KeptUntilExit(FrontendOutcome& front) : front_(front) {}
  KeptUntilExit(const KeptUntilExit&) = delete;
  KeptUntilExit& operator=(const KeptUntilExit&) = delete;
  ~KeptUntilExit();

 private:
  FrontendOutcome& front_;
};
// Frees the kept compilation now (before running a program, say).
void freeKeptCompilation();

// Runs the passes (with "lower" when `emit`) on the entry file under its
// compile root. `parsed`, when given, is the entry discovery's parse of it
// (see driver::CompileRequest::Parsed).
using ParsedEntry = std::shared_ptr<driver::ParsedEntry>;
FrontendOutcome runFrontend(const std::string& entry, const TargetTriple& target, bool emit,
                            const std::string& packages, const ParsedEntry& parsed = nullptr);
FrontendOutcome runFrontendWithPrep(const std::string& entry, const TargetTriple& target,
                                    bool emit, const std::string& packages,
                                    const driver::EntryHook& hook,
                                    const ParsedEntry& parsed = nullptr);

// The nearest directory above the entry holding "package.rynpac", and the
// entry's path relative to it (its logical path in the compilation).
struct CompileRoot {
  std::string Root;
  std::string Entry;
};
CompileRoot resolveCompileRoot(const std::string& absEntry);

// The program a back end is given: the front end's, or private copies of it
// rewritten by the LIR passes the options (or RYN_TEST_LIR_PASSES) switch on
// for that back end, which `holder` then owns. Builds and listings both take
// it, so a listing shows the code that is built. `lastUse`: the caller reads
// the front end's program no more: the passes take it over, rewriting its
// function bodies instead of copies, and the front end's program is then
// empty.
const transform::lir::Module& programFor(const FrontendOutcome& front, const generator::Target& backend,
                                         const generator::CodegenOptions& options,
                                         std::unique_ptr<transform::lir::passes::Optimised>& holder,
                                         bool lastUse = false);

// The CannotLower diagnostics of a lowering error, in the form the back end
// reports them; none for any other result.
Diags loweringDiagnostics(const generator::Target& backend, const generator::CodegenResult& result,
                          const transform::Context& ctx);

// The files a program was compiled from that a command could overwrite:
// the project's own sources and its manifest under the compile root, and
// the C-library sources beside the entry; absolute paths.
std::vector<std::string> programInputs(const transform::Context& ctx, const std::string& entry);

// The input among `inputs` that `output` names (the same file, however it
// is spelled or linked), or none.
std::optional<std::string> overwrittenInput(const std::string& output, const std::vector<std::string>& inputs);

struct CompiledProgram {
  driver::Program Program;  // the module or object, and the C-library modules
  std::vector<std::string> Inputs;  // programInputs
};
support::Result<CompiledProgram> compileFile(const std::string& entry, const TargetTriple& target,
                                             const std::string& packages,
                                             const generator::CodegenOptions& options,
                                             const ParsedEntry& parsed = nullptr);
// The C libraries the entry includes whose C file lies beside it, as the
// target compiles them; none for a target that links their sources.
support::Result<std::map<std::string, std::string>> compileCLibs(transform::Context& ctx,
                                                                 const std::string& entry,
                                                                 const generator::Target& backend);
support::Result<std::string> compileTestFile(const std::string& path, const TargetTriple& target,
                                             const std::string& packages,
                                             const generator::CodegenOptions& options,
                                             const driver::EntryHook& hook);

}  // namespace ryn::cmd
