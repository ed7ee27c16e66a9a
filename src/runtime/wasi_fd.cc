// The WASI calls on open descriptors beyond reading and writing in order:
// positioned reads and writes, the position, renumbering, flags, rights,
// sizes, times, syncing, advice and allocation. Each acts only on a
// descriptor that carries the right for it; the standard streams carry none
// of these, so no guest call positions, retimes or re-flags the host's own
// descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/wasi.h"
#include "runtime/wasi_abi.h"

namespace ryn::runtime {

using namespace wasi_abi;

namespace {

// Offsets the host system can hold: a file position is a signed 64-bit number.
constexpr uint64_t kMaxOffset = INT64_MAX;

}  // namespace

namespace wasi_abi {

Errno FileTimes(uint64_t atim, uint64_t mtim, uint32_t flags, struct timespec times[2]) {
  if (flags & ~(kFstflagAtim | kFstflagAtimNow | kFstflagMtim | kFstflagMtimNow)) return Errno::kINVAL;
  auto one = [](uint64_t stamp, bool set, bool now, struct timespec* ts) {
    if (set && now) return false;
    if (now) {
      *ts = {0, UTIME_NOW};
    } else if (set) {
      *ts = {static_cast<time_t>(stamp / 1000000000u), static_cast<long>(stamp % 1000000000u)};
    } else {
      *ts = {0, UTIME_OMIT};
    }
    return true;
  };
  if (!one(atim, flags & kFstflagAtim, flags & kFstflagAtimNow, &times[0]) ||
      !one(mtim, flags & kFstflagMtim, flags & kFstflagMtimNow, &times[1])) {
    return Errno::kINVAL;
  }
  return Errno::kSUCCESS;
}

}  // namespace wasi_abi

Errno WasiHost::Positioned(const Fd& fd, uint64_t rights) {
  if (fd.kind == Fd::Kind::Input || fd.kind == Fd::Kind::Output) return Errno::kSPIPE;
  if ((fd.rights & rights) != rights) return Errno::kNOTCAPABLE;
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_tell(const Call& call) {
  uint32_t out = call.U32(1);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  if (!call.memory.Contains(out, 8)) return Errno::kFAULT;
  if (Errno e = Positioned(*fd, kRightFdTell); e != Errno::kSUCCESS) return e;
  off_t pos = lseek(fd->host_fd, 0, SEEK_CUR);
  if (pos < 0) return HostErrno();
  call.memory.StoreU64(out, static_cast<uint64_t>(pos));
  return Errno::kSUCCESS;
}

// Reads at a position without moving the descriptor's own: each buffer in
// turn from where the last one ended, stopping at a short read.
Errno WasiHost::fd_pread(const Call& call) {
  uint32_t iovs = call.U32(1), count = call.U32(2), out = call.U32(4);
  uint64_t offset = call.U64(3);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  std::vector<Iovec> iovecs;
  if (Errno bad = CopyIovecs(call.memory, iovs, count, out, &iovecs); bad != Errno::kSUCCESS) return bad;
  if (Errno e = Positioned(*fd, kRightFdRead | kRightFdSeek); e != Errno::kSUCCESS) return e;
  if (offset > kMaxOffset) return Errno::kINVAL;
  uint64_t got = 0;
  for (auto [buf, len] : iovecs) {
    if (len == 0) continue;
    if (offset + got > kMaxOffset) break;
    ssize_t n;
    do {
      n = pread(fd->host_fd, call.memory.At(buf), len, static_cast<off_t>(offset + got));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (got == 0) return HostErrno();
      break;
    }
    got += n;
    if (static_cast<uint64_t>(n) < len) break;
  }
  call.memory.StoreU32(out, static_cast<uint32_t>(got));
  return Errno::kSUCCESS;
}

// Writes at a position without moving the descriptor's own. On a file
// opened to append, the host system appends instead, as it does for its own
// programs.
Errno WasiHost::fd_pwrite(const Call& call) {
  uint32_t iovs = call.U32(1), count = call.U32(2), out = call.U32(4);
  uint64_t offset = call.U64(3);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  std::vector<Iovec> iovecs;
  if (Errno bad = CopyIovecs(call.memory, iovs, count, out, &iovecs); bad != Errno::kSUCCESS) return bad;
  if (Errno e = Positioned(*fd, kRightFdWrite | kRightFdSeek); e != Errno::kSUCCESS) return e;
  if (offset > kMaxOffset) return Errno::kINVAL;
  uint64_t written = 0;
  for (auto [buf, len] : iovecs) {
    uint64_t done = 0;
    while (done < len) {
      if (offset + written > kMaxOffset) return written == 0 ? Errno::kFBIG : Errno::kSUCCESS;
      ssize_t n = pwrite(fd->host_fd, call.memory.At(buf + done), len - done,
                         static_cast<off_t>(offset + written));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (written == 0) return HostErrno();
        call.memory.StoreU32(out, static_cast<uint32_t>(written));
        return Errno::kSUCCESS;
      }
      done += n;
      written += n;
    }
  }
  call.memory.StoreU32(out, static_cast<uint32_t>(written));
  return Errno::kSUCCESS;
}

// Moves descriptor `from` to the number `to`, closing what `to` held, as
// dup2 followed by closing `from` would.
Errno WasiHost::fd_renumber(const Call& call) {
  uint32_t from = call.U32(0), to = call.U32(1);
  auto source = fds_.find(from), target = fds_.find(to);
  if (source == fds_.end() || target == fds_.end()) return Errno::kBADF;
  if (from == to) return Errno::kSUCCESS;
  target->second = std::move(source->second);
  fds_.erase(source);
  return Errno::kSUCCESS;
}

// Only appending and not blocking can change on an open file; the sync
// flags are fixed when it is opened.
Errno WasiHost::fd_fdstat_set_flags(const Call& call) {
  uint32_t flags = call.U32(1);
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdFdstatSetFlags, &fd); e != Errno::kSUCCESS) return e;
  if (flags & ~(kFdflagAppend | kFdflagDsync | kFdflagNonblock | kFdflagRsync | kFdflagSync)) {
    return Errno::kINVAL;
  }
  if (flags & (kFdflagDsync | kFdflagRsync | kFdflagSync)) return Errno::kNOTSUP;
  int host = fcntl(fd->host_fd, F_GETFL);
  if (host < 0) return HostErrno();
  host &= ~(O_APPEND | O_NONBLOCK);
  if (flags & kFdflagAppend) host |= O_APPEND;
  if (flags & kFdflagNonblock) host |= O_NONBLOCK;
  if (fcntl(fd->host_fd, F_SETFL, host) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

// Rights can only be given up.
Errno WasiHost::fd_fdstat_set_rights(const Call& call) {
  uint64_t rights = call.U64(1), inheriting = call.U64(2);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  if ((rights & ~fd->rights) != 0 || (inheriting & ~fd->inheriting_rights) != 0) return Errno::kNOTCAPABLE;
  fd->rights = rights;
  fd->inheriting_rights = inheriting;
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_filestat_set_size(const Call& call) {
  uint64_t size = call.U64(1);
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdFilestatSetSize, &fd); e != Errno::kSUCCESS) return e;
  if (size > kMaxOffset) return Errno::kINVAL;
  while (ftruncate(fd->host_fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return HostErrno();
  }
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_filestat_set_times(const Call& call) {
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdFilestatSetTimes, &fd); e != Errno::kSUCCESS) return e;
  struct timespec times[2];
  if (Errno e = FileTimes(call.U64(1), call.U64(2), call.U32(3), times); e != Errno::kSUCCESS) return e;
  if (futimens(fd->host_fd, times) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_sync(const Call& call) {
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdSync, &fd); e != Errno::kSUCCESS) return e;
  if (fsync(fd->host_fd) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_datasync(const Call& call) {
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdDatasync, &fd); e != Errno::kSUCCESS) return e;
  if (fdatasync(fd->host_fd) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

// The advice is preview 1's numbering of the host's own: normal,
// sequential, random, will need, don't need, no reuse.
Errno WasiHost::fd_advise(const Call& call) {
  static constexpr int kAdvice[] = {POSIX_FADV_NORMAL,   POSIX_FADV_SEQUENTIAL, POSIX_FADV_RANDOM,
                                    POSIX_FADV_WILLNEED, POSIX_FADV_DONTNEED,   POSIX_FADV_NOREUSE};
  uint64_t offset = call.U64(1), length = call.U64(2);
  uint32_t advice = call.U32(3);
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdAdvise, &fd); e != Errno::kSUCCESS) return e;
  if (advice >= std::size(kAdvice) || offset > kMaxOffset || length > kMaxOffset) return Errno::kINVAL;
  int err = posix_fadvise(fd->host_fd, static_cast<off_t>(offset), static_cast<off_t>(length), kAdvice[advice]);
  return ErrnoFromHost(err);
}

Errno WasiHost::fd_allocate(const Call& call) {
  uint64_t offset = call.U64(1), length = call.U64(2);
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdAllocate, &fd); e != Errno::kSUCCESS) return e;
  if (offset > kMaxOffset || length > kMaxOffset - offset) return Errno::kFBIG;
  int err = posix_fallocate(fd->host_fd, static_cast<off_t>(offset), static_cast<off_t>(length));
  return ErrnoFromHost(err);
}

}  // namespace ryn::runtime
