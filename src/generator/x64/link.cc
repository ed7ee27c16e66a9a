/*
 * Looks up a C compiler by name and hands the object, with or without C sources, to
 * native::LinkObject, returning its error as is.
 */
#include "generator/x64/link.h"

#include "generator/native/link.h"
#include "support/process.h"

namespace ryn::generator::x64 {

std::string FindCC() {
  for (const char* name : {"cc", "gcc", "clang"}) {
    // The first name found wins, so gcc is looked up only without a cc.
    if (std::string path = support::LookPath(name); !path.empty()) return path;
  }
  return "";
}

support::Error LinkWithCSources(const std::string& cc, std::string_view object,
                                const std::vector<std::string>& sources, const std::string& output) {
  return native::LinkObject(cc, {}, object, sources, output);
}

support::Error Link(const std::string& cc, std::string_view object, const std::string& output) {
  return LinkWithCSources(cc, object, {}, output);
}

}  // namespace ryn::generator::x64
