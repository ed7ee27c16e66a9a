// One program compiled for the AArch64 target from a directory, in process:
// its object or its listing with the source map.
#pragma once

#include <filesystem>
#include <string>

#include "driver/compile.h"
#include "generator/target.h"
#include "support/fs.h"
#include "transform/context.h"
#include "transform/lir/module.h"

namespace ryn::generator::arm64::testing {

// The program `name` in `root` through the front end and lowering for the
// AArch64 target, before its back end runs.
inline driver::CompileOutcome LowerIn(const std::string& root, const std::string& name) {
  driver::CompileRequest request;
  request.FS = support::DirFS(root);
  request.EntryPath = name + ".ryn";
  request.Emit = true;
  request.OS = "linux";
  request.Arch = "arm64";
  request.PackagesOverride = (std::filesystem::path(RYN_SOURCE_DIR) / "packages").string();
  return driver::CompileProgram(request);
}

// `failure` gets the compile error or the diagnostics; the result is then
// empty.
inline CodegenResult CompileIn(const std::string& root, const std::string& name, bool listing,
                               std::string& failure) {
  driver::CompileOutcome compiled = LowerIn(root, name);
  if (compiled.Err) {
    failure = compiled.Err.Text();
    return {};
  }
  for (const auto& d : compiled.Compiled->Diags) failure += d->Message() + "\n";
  if (!failure.empty()) return {};
  const auto& program = *compiled.Compiled->Ctx->Program;
  CodegenResult out = listing ? kTarget.Listing(program, {}) : kTarget.Compile(program, {});
  if (!out.ok()) failure = out.Err.Text();
  return out;
}

}  // namespace ryn::generator::arm64::testing
