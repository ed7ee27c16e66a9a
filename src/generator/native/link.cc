#include "generator/native/link.h"

#include "support/process.h"

namespace ryn::generator::native {

support::Error LinkObject(const std::string& cc, const std::vector<std::string>& flags, std::string_view object,
                          const std::vector<std::string>& sources, const std::string& output) {
  // The directory, and the object in it, go when `scratch` does.
  auto scratch = support::TempDir::Make();
  if (!scratch) return scratch.error();
  // The directory is fresh and private, so the object takes a fixed name:
  // the linker copies it into the executable's symbol table, and two builds
  // of one program must give the same bytes.
  std::string path = scratch->Path() + "/program.o";
  if (auto err = support::WriteFile(path, object, 0600)) return err;

  std::vector<std::string> args = flags;
  args.push_back(path);
  args.insert(args.end(), sources.begin(), sources.end());
  args.push_back("-o");
  args.push_back(output);
  std::vector<std::string> argv{cc};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string collected;
  if (auto err = support::RunCombined(argv, collected)) {
    return support::Error::New(cc + " " + support::ArgListText(args) + ": " + err.Text() + "\n" + collected);
  }
  return {};
}

}  // namespace ryn::generator::native
