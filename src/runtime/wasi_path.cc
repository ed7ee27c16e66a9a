// The WASI calls that make and read links and set times by path. Every path
// is resolved beneath the directory the guest names, like those of the
// other path calls, and link targets are held to the mounted directory too:
// the guest may read a symbolic link only when its target names a place
// beneath the directory it was reached through, and may make one only
// whose target goes down from the link, never up or to an absolute path.
// Our own resolution follows any link inside the mount only; the rule on
// what the guest makes keeps the links it leaves behind from leading
// anywhere else for the programs that follow them later outside the
// sandbox, whatever the guest renames or replaces afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

#include "runtime/wasi.h"
#include "runtime/wasi_abi.h"

namespace ryn::runtime {

using namespace wasi_abi;

namespace {

// Calls `visit` with each component of a relative path, empty ones (from
// "//" or a trailing "/") left out, until it returns false.
template <typename Visit>
bool EachComponent(std::string_view path, Visit visit) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && !visit(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// A target the guest may give a new symbolic link: relative, without "..".
// A link may go up only as far as the directories above it, and those change
// as the guest moves them and replaces names with links of its own, so only
// a link that goes down stays inside whatever happens after it is made.
Errno CheckNewTarget(std::string_view target) {
  if (target.empty()) return Errno::kNOENT;
  if (target.find('\0') != std::string_view::npos) return Errno::kINVAL;
  if (target.front() == '/') return Errno::kNOTCAPABLE;
  bool down = EachComponent(target, [](std::string_view part) { return part != ".."; });
  return down ? Errno::kSUCCESS : Errno::kNOTCAPABLE;
}

// A target the guest may read: one that, taken as a path from a link `depth`
// directories below the root, names a place inside it; any other would tell
// the guest about the host's files beyond its directory.
bool TargetStaysInside(std::string_view target, size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  return EachComponent(target, [&depth](std::string_view part) {
    if (part == ".") return true;
    if (part != "..") {
      depth++;
      return true;
    }
    if (depth == 0) return false;
    depth--;
    return true;
  });
}

}  // namespace

Errno WasiHost::path_symlink(const Call& call) {
  std::string target, path;
  if (Errno e = ReadPath(call, 0, &target); e != Errno::kSUCCESS) return e;
  if (Errno e = ReadPath(call, 3, &path); e != Errno::kSUCCESS) return e;
  PathBeneath where;
  if (Errno e = Resolve(call.U32(2), path, false, &where); e != Errno::kSUCCESS) return e;
  if (Errno e = CheckNewTarget(target); e != Errno::kSUCCESS) return e;
  if (symlinkat(target.c_str(), where.parent, NewName(where).c_str()) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

// Fills the guest's buffer with as much of the target as fits, as readlink
// does.
Errno WasiHost::path_readlink(const Call& call) {
  uint32_t buf = call.U32(3), len = call.U32(4), out = call.U32(5);
  std::string path;
  if (Errno e = ReadPath(call, 1, &path); e != Errno::kSUCCESS) return e;
  if (!call.memory.Contains(buf, len) || !call.memory.Contains(out, 4)) return Errno::kFAULT;
  PathBeneath where;
  if (Errno e = Resolve(call.U32(0), path, EndsInSlash(path), &where); e != Errno::kSUCCESS) return e;
  std::string target(PATH_MAX, '\0');
  ssize_t n = readlinkat(where.parent, where.name.c_str(), target.data(), target.size());
  if (n < 0) return HostErrno();
  target.resize(static_cast<size_t>(n));
  if (!TargetStaysInside(target, where.depth)) return Errno::kNOTCAPABLE;
  uint32_t used = static_cast<uint32_t>(std::min<size_t>(target.size(), len));
  call.memory.StoreBytes(buf, std::string_view(target).substr(0, used));
  call.memory.StoreU32(out, used);
  return Errno::kSUCCESS;
}

// A second name for a file, both names beneath their directories. With the
// follow flag a symbolic link is resolved (inside the mount) and its target
// linked; without it the link itself gets the second name.
Errno WasiHost::path_link(const Call& call) {
  uint32_t old_dir = call.U32(0), lookup = call.U32(1), new_dir = call.U32(4);
  std::string from, to;
  if (Errno e = ReadPath(call, 2, &from); e != Errno::kSUCCESS) return e;
  if (Errno e = ReadPath(call, 5, &to); e != Errno::kSUCCESS) return e;
  PathBeneath old_where, new_where;
  bool follow = (lookup & kLookupSymlinkFollow) || EndsInSlash(from);
  if (Errno e = Resolve(old_dir, from, follow, &old_where); e != Errno::kSUCCESS) return e;
  if (Errno e = Resolve(new_dir, to, false, &new_where); e != Errno::kSUCCESS) return e;
  if (Errno e = CheckDirectoryPath(old_where); e != Errno::kSUCCESS) return e;
  if (linkat(old_where.parent, old_where.name.c_str(), new_where.parent, NewName(new_where).c_str(), 0) != 0) {
    return HostErrno();
  }
  return Errno::kSUCCESS;
}

Errno WasiHost::path_filestat_set_times(const Call& call) {
  uint32_t dir_fd = call.U32(0), lookup = call.U32(1);
  std::string path;
  if (Errno e = ReadPath(call, 2, &path); e != Errno::kSUCCESS) return e;
  struct timespec times[2];
  if (Errno e = FileTimes(call.U64(4), call.U64(5), call.U32(6), times); e != Errno::kSUCCESS) return e;
  PathBeneath where;
  bool follow = (lookup & kLookupSymlinkFollow) || EndsInSlash(path);
  if (Errno e = Resolve(dir_fd, path, follow, &where); e != Errno::kSUCCESS) return e;
  if (Errno e = CheckDirectoryPath(where); e != Errno::kSUCCESS) return e;
  // Resolution has followed the last link when asked to: what is left is
  // the file itself, or a link whose own times are set.
  if (utimensat(where.parent, where.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

}  // namespace ryn::runtime
