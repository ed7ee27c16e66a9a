#include "driver/program.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "driver/system.h"
#include "support/quote.h"

namespace ryn::driver {

namespace {

std::vector<std::string> runPrefix(const generator::Target& target) {
  return target.RunPrefix != nullptr ? target.RunPrefix() : std::vector<std::string>{};
}

// Links the object into an executable at `path`; `noCC` is the failure when
// the target has no C compiler.
// The program's C library sources, which a native target's compile step
// names by library, are linked beside the object.
support::Error link(const generator::Target& target, const Program& program, const std::string& path,
                    std::string_view noCC) {
  std::string cc = target.FindCC();
  if (cc.empty()) return support::Error::New(std::string(noCC));
  std::vector<std::string> sources;
  for (const auto& [name, source] : program.CLibs) sources.push_back(source);
  if (support::Error err = target.Link(cc, program.Bytes, sources, path)) return support::Error::Wrap("link", err);
  return {};
}

}  // namespace

support::Result<std::string> WriteProgram(const generator::Target& target, const Program& program,
                                          const std::string& path) {
  if (!target.Native) {
    if (support::Error err = WriteFile(path, program.Bytes, 0644)) {
      return support::Error::New(fmt::format("write {}: {}", path, err.Text()));
    }
    return fmt::format("wrote {} ({} bytes)", support::EscapeUnprintable(path), program.Bytes.size());
  }
  if (support::Error err = link(target, program, path, target.NoCC)) return err;
  return fmt::format("wrote {}", support::EscapeUnprintable(path));
}

support::Result<Runnable> Runnable::Prepare(const generator::Target& target, Program program) {
  Runnable out(target, std::move(program));
  if (!target.Native) return out;
  auto scratch = TempDir::Make();
  if (!scratch) return support::Error::Wrap("create temp", scratch.error());
  auto path = scratch->CreateFile("ryn-native-run-*");
  if (!path) return support::Error::Wrap("create temp", path.error());
  out.dir_.emplace(std::move(*scratch));
  if (support::Error err = link(target, out.program_, *path, target.NoCC)) return err;
  if (::chmod(path->c_str(), 0755) != 0) {
    return support::Error::Wrap("chmod", support::Error::New(ErrnoText(errno)));
  }
  out.executable_ = std::move(*path);
  return out;
}

int Runnable::Run(const std::string& name, const std::vector<std::string>& args) const {
  if (!target_->Native) return RunWasmStreamed(program_.Bytes, program_.CLibs, name, args);
  return RunNativeStreamed(executable_, runPrefix(*target_), args);
}

support::Result<std::string> TestProgram(const generator::Target& target, std::string bytes) {
  if (!target.Native) return bytes;
  auto scratch = TempDir::Make();
  if (!scratch) return support::Error::Wrap("create temp", scratch.error());
  auto out = scratch->CreateFile(target.TestExecutable);
  if (!out) return support::Error::Wrap("create temp", out.error());
  Program program{std::move(bytes), {}};
  if (support::Error err = link(target, program, *out, target.NoCCTest)) return err;
  if (::chmod(out->c_str(), 0755) != 0) {
    return support::Error::Wrap("chmod", support::Error::New(ErrnoText(errno)));
  }
  return ReadFile(*out);
}

Captured RunTestProgram(const generator::Target& target, const std::string& bytes, const std::string& name) {
  if (!target.Native) return RunWasmCaptured(bytes, name);
  return RunNativeCaptured(bytes, runPrefix(target));
}

}  // namespace ryn::driver
