/*
 * Turns an object held in memory into an executable by running the cross compiler on it. The
 * object goes into a file of a temporary directory, then the compiler gets that file, the C
 * sources and the output path in one command. Each step returns its error at once, and a failed
 * compiler run also reports the command and what it printed.
 */
#include "generator/arm64/linkage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/process.h"

namespace ryn::generator::arm64 {
namespace {

// The file has to exist already, since the open does not create it; old content is dropped. A
// write may take only part of the data, so the loop goes on with the rest.
support::Error writeAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return support::Error::New("open " + path + ": " + support::ErrnoText(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return support::Error::New("write " + path + ": " + support::ErrnoText(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return support::Error::New("close " + path + ": " + support::ErrnoText(errno));
  return {};
}

// The argument list as the error shows it: "[a b c]".
std::string listForm(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t k = 0; k < words.size(); k++) {
    if (k > 0) out += " ";
    out += words[k];
  }
  return out + "]";
}

}  // namespace

std::string FindCC() { return support::LookPath("aarch64-linux-gnu-gcc"); }

support::Error LinkWithCSources(const std::string& cc, const std::string& object,
                                const std::vector<std::string>& sources,
                                const std::string& outPath) {
  auto dir = support::TempDir::Make();
  if (!dir) return dir.error();
  auto tmp = dir->CreateFile("ryn-arm64-*.o");
  if (!tmp) return tmp.error();
  if (support::Error err = writeAll(*tmp, object)) return err;
  // Held apart from the compiler's path because the error text shows the path first and these in
  // brackets.
  std::vector<std::string> args = {"-static", *tmp};
  args.insert(args.end(), sources.begin(), sources.end());
  args.push_back("-o");
  args.push_back(outPath);
  std::vector<std::string> argv = {cc};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (support::Error err = support::RunCombined(argv, output)) {
    return support::Error::New(cc + " " + listForm(args) + ": " + err.Text() + "\n" + output);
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
