// The target flags and the code-generation flags shared by build, run and test.
#include "cmd/ryn/compile.h"
#include "driver/target.h"
#include "support/quote.h"

namespace ryn::cmd {

// An empty name means wasm. A known platform without a code generator is an error here, so callers
// can use the Backend of a returned triple without a null test.
support::Result<TargetTriple> resolveTarget(const std::string& target, const std::string& os) {
  std::string name = target.empty() ? "wasm" : target;
  auto platform = driver::ResolveTarget(name);
  if (!platform) return platform.error();
  if (platform->Backend == nullptr) {
    return support::Error::New("code generation for target " + support::Quote(name) +
                               " is not implemented yet");
  }
  TargetTriple triple{name, platform->OS, platform->Arch, platform->Backend};
  // Replaces only the OS; Arch and Backend stay those of the named target. The value is not
  // checked here.
  if (!os.empty()) triple.OS = os;
  return triple;
}

// The pointers hold the defaults until the flag set is parsed. They fill CodegenFlags by position,
// so their order matters.
CodegenFlags registerCodegenFlags(FlagSet& flags) {
  return {flags.String("mode", "debug", "codegen mode: debug | release"),
          flags.String("passes", "", "adjust optimizer passes: +name,-name,..."),
          flags.String("extensions", "", "adjust CPU features: +name,-name,...")};
}

// The back end decides which names are valid, so the same strings may be accepted for one target
// and refused for another.
support::Result<generator::CodegenOptions> parseCodegenOptions(const TargetTriple& target,
                                                            const std::string& mode,
                                                            const std::string& passes,
                                                            const std::string& extensions) {
  return target.Backend->ParseOptions(mode, passes, extensions);
}

}  // namespace ryn::cmd
