// C libraries for the WebAssembly target: a C source beside the entry is
// compiled by an outside clang into a module of its own, which `run`
// instantiates beside the program under the import's module name.
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generator/wasm/wasm.h"
#include "support/path.h"
#include "support/process.h"

namespace ryn::generator::wasm {

namespace {

// The version of an LLVM install directory named "llvm-18" or "llvm-17.0.1"
// as its numbers, each kept as {digit count, digits} without leading zeros,
// so that comparing them compares the numbers however many digits they have;
// a directory named otherwise has none and ranks below every version.
std::vector<std::pair<size_t, std::string>> llvmVersion(std::string_view clangPath) {
  std::string dir = support::BasePath(support::DirPath(support::DirPath(clangPath)));
  std::string_view rest = dir;
  if (!rest.starts_with("llvm-")) return {};
  rest.remove_prefix(5);
  std::vector<std::pair<size_t, std::string>> numbers;
  while (true) {
    std::string_view digits = rest.substr(0, rest.find('.'));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
    rest.remove_prefix(digits.size());
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    numbers.emplace_back(digits.size(), std::string(digits));
    if (rest.empty()) return numbers;
    rest.remove_prefix(1);
    if (rest.empty()) return {};
  }
}

}  // namespace

std::string NewestVersionedClang(std::vector<std::string> candidates) {
  if (candidates.empty()) return "";
  // Numbers compare as numbers, so llvm-18 is newer than llvm-9; equal
  // versions fall back to byte order so the choice never depends on the
  // listing's order.
  auto older = [](const std::string& a, const std::string& b) {
    auto va = llvmVersion(a), vb = llvmVersion(b);
    if (va != vb) return va < vb;
    return a < b;
  };
  return *std::max_element(candidates.begin(), candidates.end(), older);
}

std::string FindWasmCC() {
  if (std::string onPath = support::LookPath("clang"); !onPath.empty()) return onPath;
  std::vector<std::string> candidates;
  glob_t matches{};
  if (::glob("/usr/lib/llvm*/bin/clang", 0, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      if (::access(matches.gl_pathv[i], X_OK) == 0) candidates.emplace_back(matches.gl_pathv[i]);
    }
  }
  ::globfree(&matches);
  return NewestVersionedClang(std::move(candidates));
}

support::Error CompileCModule(const std::string& cc, const std::vector<std::string>& sources,
                              const std::string& outPath) {
  std::vector<std::string> args = {"--target=wasm32", "-nostdlib",      "-O1",  "-Wl,--no-entry",
                                   "-Wl,--export-all", "-o", outPath};
  for (const std::string& source : sources) {
    // A relative name starting with "-" would be read as an option.
    args.push_back(source.starts_with("-") ? "./" + source : source);
  }
  std::vector<std::string> argv = {cc};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (support::Error err = support::RunCombined(argv, output)) {
    return support::Error::New(cc + " " + support::ArgListText(args) + ": " + err.Text() + "\n" +
                               output);
  }
  return {};
}

}  // namespace ryn::generator::wasm
