/*
 * Answers the commands' calls to the three back ends. Code generation, listings and linking return
 * a "not implemented" error without touching their arguments, while the x86-64 option parsers
 * forward to the generator's own and the tool lookups really search. A command can therefore parse
 * its options and find its tools before it meets the error.
 */
#include "driver/backends.h"

#include "driver/system.h"
#include "generator/x64/options.h"
#include "support/quote.h"

namespace ryn::driver {

namespace {

support::Error NotImplemented(std::string_view what) {
  return support::Error::New(std::string(what) + " is not implemented yet");
}

// Fills `Output`, `Map`, `Failures` and `Err` in that order. With `Failures` empty and `Err` set,
// `ok()` and `IsLoweringError()` are both false, so callers see a plain error and not a list of
// functions that failed to lower.
CodegenResult NotBuilt(std::string_view what) { return {{}, {}, {}, NotImplemented(what)}; }

}  // namespace

CodegenResult WasmCompile(transform::Context&) { return NotBuilt("the WebAssembly code generator"); }
CodegenResult WasmCompileWAT(transform::Context&) {
  return NotBuilt("the WebAssembly text generator");
}
std::string FindWasmCC() { return LookPath("clang"); }
support::Error CompileCModule(const std::string&, const std::vector<std::string>&,
                              const std::string&) {
  return NotImplemented("compiling C libraries to WebAssembly");
}

support::Result<int> X64ParseMode(const std::string& text) {
  return generator::x64::ParseMode(text);
}
// Takes the mode that `X64ParseMode` returned, so the mode has to be parsed first.
support::Result<std::map<std::string, bool>> X64ParsePasses(int mode, const std::string& spec) {
  return generator::x64::ParsePasses(mode, spec);
}
support::Result<std::map<std::string, bool>> X64ParseExtensions(const std::string& spec) {
  return generator::x64::ParseExtensions(spec);
}
CodegenResult X64CompileObject(transform::Context&, const CodegenOptions&) {
  return NotBuilt("the x86-64 code generator");
}
CodegenResult X64CompileTextMapped(transform::Context&, const CodegenOptions&) {
  return NotBuilt("the x86-64 listing");
}
// Tries the names in order and returns the first one found, so `cc` wins over `gcc` and `clang`.
// An empty string means none was found.
std::string X64FindCC() {
  for (const char* name : {"cc", "gcc", "clang"}) {
    if (std::string path = LookPath(name); !path.empty()) return path;
  }
  return "";
}
support::Error X64Link(const std::string&, const std::string&, const std::string&) {
  return NotImplemented("x86-64 linking");
}
support::Error X64LinkWithCSources(const std::string&, const std::string&,
                                   const std::vector<std::string>&, const std::string&) {
  return NotImplemented("x86-64 linking");
}

CodegenResult Arm64Compile(transform::Context&) { return NotBuilt("the AArch64 code generator"); }
CodegenResult Arm64CompileTextMapped(transform::Context&) {
  return NotBuilt("the AArch64 listing");
}
std::string Arm64FindCC() { return LookPath("aarch64-linux-gnu-gcc"); }
support::Error Arm64Link(const std::string&, const std::string&, const std::string&) {
  return NotImplemented("AArch64 linking");
}
support::Error Arm64LinkWithCSources(const std::string&, const std::string&,
                                     const std::vector<std::string>&, const std::string&) {
  return NotImplemented("AArch64 linking");
}
// Gives one word, the emulator's path, or an empty list when it is not found. A missing emulator
// raises no error here.
std::vector<std::string> Arm64RunPrefix() {
  std::string qemu = LookPath("qemu-aarch64");
  if (qemu.empty()) return {};
  return {qemu};
}

}  // namespace ryn::driver
