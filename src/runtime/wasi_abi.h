// What the WASI host's files share: the guest-visible constants and record
// layouts of preview 1, and the checks every call makes on what the guest
// hands over. Internal to the runtime.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/guest_memory.h"
#include "runtime/sandbox.h"
#include "runtime/wasi.h"

namespace ryn::runtime::wasi_abi {

enum Filetype : uint8_t {
  kFiletypeUnknown = 0,
  kFiletypeBlockDevice = 1,
  kFiletypeCharacterDevice = 2,
  kFiletypeDirectory = 3,
  kFiletypeRegularFile = 4,
  kFiletypeSocketStream = 6,
  kFiletypeSymbolicLink = 7,
};
constexpr uint32_t kLookupSymlinkFollow = 1;
constexpr uint32_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
constexpr uint32_t kFdflagAppend = 1, kFdflagDsync = 2, kFdflagNonblock = 4, kFdflagRsync = 8,
                   kFdflagSync = 16;
constexpr uint32_t kFstflagAtim = 1, kFstflagAtimNow = 2, kFstflagMtim = 4, kFstflagMtimNow = 8;
// Rights, one bit each in preview 1's order.
constexpr uint64_t kRightFdDatasync = 1 << 0, kRightFdRead = 1 << 1, kRightFdSeek = 1 << 2,
                   kRightFdFdstatSetFlags = 1 << 3, kRightFdSync = 1 << 4, kRightFdTell = 1 << 5,
                   kRightFdWrite = 1 << 6, kRightFdAdvise = 1 << 7, kRightFdAllocate = 1 << 8,
                   kRightFdReaddir = 1 << 14, kRightPathFilestatSetSize = 1 << 19, kRightFdFilestatGet = 1 << 21,
                   kRightFdFilestatSetSize = 1 << 22, kRightFdFilestatSetTimes = 1 << 23,
                   kRightPollFdReadwrite = 1 << 27;
constexpr uint64_t kAllRights = (uint64_t{1} << 30) - 1;
// What a regular file may carry.
constexpr uint64_t kFileRights = kRightFdDatasync | kRightFdRead | kRightFdSeek | kRightFdFdstatSetFlags |
                                 kRightFdSync | kRightFdTell | kRightFdWrite | kRightFdAdvise |
                                 kRightFdAllocate | kRightFdFilestatGet | kRightFdFilestatSetSize |
                                 kRightFdFilestatSetTimes | kRightPollFdReadwrite;
// A directory carries every right but those that act on a file's bytes; it
// passes every right on to what is opened beneath it.
constexpr uint64_t kDirectoryRights =
    kAllRights & ~(kRightFdRead | kRightFdWrite | kRightFdSeek | kRightFdTell | kRightFdDatasync |
                   kRightFdAllocate | kRightFdAdvise | kRightFdFilestatSetSize);
// The standard streams are read or written in order and never positioned,
// synced or retimed: those would act on the host's own descriptors. The
// guest gets no right to seek them, which would rewind the host's output.
constexpr uint64_t kStreamRights = kRightFdFilestatGet | kRightPollFdReadwrite;
// The host clocks behind preview 1's clock ids, in id order.
constexpr clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                                 CLOCK_THREAD_CPUTIME_ID};
constexpr uint32_t kPreopenFd = 3;
constexpr uint32_t kIovecSize = 8, kFdstatSize = 24, kFilestatSize = 64, kDirentSize = 24,
                   kPrestatSize = 8, kSubscriptionSize = 48, kEventSize = 32;

inline Errno HostErrno() { return ErrnoFromHost(errno); }

uint8_t FiletypeOfMode(mode_t mode);
uint64_t Nanoseconds(const struct timespec& ts);
// The 64-byte filestat record.
void StoreFilestat(const GuestMemory& mem, uint64_t at, const struct stat& st);

// One entry of a guest iovec array: where its bytes lie and how many.
struct Iovec {
  uint32_t buf, len;
};

// Copies a vectored read's or write's iovec array out of guest memory and
// checks the copy before any byte moves: the array, the result word at `out`
// and every buffer lie in guest memory, and the total fits in 32 bits. The
// caller uses only the copy: a read may fill a buffer that overlaps the array,
// and entries read again from guest memory after that would no longer be the
// ones checked.
Errno CopyIovecs(const GuestMemory& mem, uint32_t iovs, uint32_t count, uint32_t out,
                 std::vector<Iovec>* copy);

// A path written with a trailing "/" names a directory: looked up, its last
// symbolic link is followed as for any directory path.
inline bool EndsInSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// For a path with a trailing "/", what it names must be a directory (a
// symbolic link is not one); a name that does not exist is left to the
// operation to report.
Errno CheckDirectoryPath(const PathBeneath& where);

// The access and modification times that futimens and utimensat take, from
// the guest's timestamps and its flags saying which to set and which to set
// to "now". Asking for a time and for "now" at once is INVAL.
Errno FileTimes(uint64_t atim, uint64_t mtim, uint32_t flags, struct timespec times[2]);

// The last component to hand the kernel when a new name is made (a link, a
// symbolic link): with its trailing "/" kept, so that the kernel answers for
// it as for any path naming a directory.
inline std::string NewName(const PathBeneath& where) {
  return where.must_be_directory ? where.name + "/" : where.name;
}

}  // namespace ryn::runtime::wasi_abi
