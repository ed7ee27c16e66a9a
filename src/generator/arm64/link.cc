#include "generator/arm64/link.h"

#include "support/process.h"

namespace ryn::generator::arm64 {
std::string FindCC() { return support::LookPath("aarch64-linux-gnu-gcc"); }

support::Error LinkWithCSources(const std::string& cc, const std::string& object,
                                const std::vector<std::string>& sources,
                                const std::string& outPath) {
  auto dir = support::TempDir::Make();
  if (!dir) return dir.error();
  // A fixed name in the private directory: the name reaches the
  // executable's symbol table, and two builds must give the same bytes.
  std::string tmp = dir->Path() + "/program.o";
  if (support::Error err = support::WriteFile(tmp, object, 0600)) return err;
  std::vector<std::string> args = {"-static", tmp};
  args.insert(args.end(), sources.begin(), sources.end());
  args.push_back("-o");
  args.push_back(outPath);
  std::vector<std::string> argv = {cc};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (support::Error err = support::RunCombined(argv, output)) {
    return support::Error::New(cc + " " + support::ArgListText(args) + ": " + err.Text() + "\n" + output);
  }
  return {};
}

support::Error Link(const std::string& cc, const std::string& object, const std::string& outPath) {
  return LinkWithCSources(cc, object, {}, outPath);
}

std::vector<std::string> RunPrefix() {
  std::string qemu = support::LookPath("qemu-aarch64");
  if (qemu.empty()) return {};
  return {qemu};
}

}  // namespace ryn::generator::arm64
