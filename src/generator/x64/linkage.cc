/*
 * Links an object held in memory by writing it to a temporary file and running the C compiler on
 * it. The steps run in order, each returning its error at once, and the temporary directory lives
 * until LinkWithCSources returns, so the compiler can still read the object.
 */
#include "generator/x64/linkage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/process.h"

namespace ryn::generator::x64 {

std::string FindCC() {
  for (const char* name : {"cc", "gcc", "clang"}) {
    if (std::string path = support::LookPath(name); !path.empty()) return path;
  }
  return "";
}

namespace {

support::Error WriteAll(const std::string& path, std::string_view data) {
  // There is no O_CREAT, so the file must exist already; CreateFile has made it.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return support::Error::New("open " + path + ": " + support::ErrnoText(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the write's cause is saved first.
      int err = errno;
      ::close(fd);
      return support::Error::New("write " + path + ": " + support::ErrnoText(err));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return support::Error::New("close " + path + ": " + support::ErrnoText(errno));
  return {};
}

// {"a.o", "-o", "x"} gives "[a.o -o x]".
std::string ListForm(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t k = 0; k < args.size(); k++) {
    if (k > 0) out += " ";
    out += args[k];
  }
  return out + "]";
}

}  // namespace

support::Error LinkWithCSources(const std::string& cc, std::string_view object,
                                const std::vector<std::string>& sources, const std::string& output) {
  // The directory, and the object in it, go when `scratch` does.
  auto scratch = support::TempDir::Make();
  if (!scratch) return scratch.error();
  auto path = scratch->CreateFile("ryn-x64-*.o");
  if (!path) return path.error();
  if (auto err = WriteAll(*path, object)) return err;

  // Kept apart from argv because the error message prints the compiler's name outside the
  // brackets.
  std::vector<std::string> args{*path};
  args.insert(args.end(), sources.begin(), sources.end());
  args.push_back("-o");
  args.push_back(output);
  std::vector<std::string> argv{cc};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string collected;
  if (auto err = support::RunCombined(argv, collected)) {
    return support::Error::New(cc + " " + ListForm(args) + ": " + err.Text() + "\n" + collected);
  }
  return {};
}

support::Error Link(const std::string& cc, std::string_view object, const std::string& output) {
  return LinkWithCSources(cc, object, {}, output);
}

}  // namespace ryn::generator::x64
