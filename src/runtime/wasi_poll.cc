// poll_oneoff: waits until one of the guest's subscriptions, a clock or a
// descriptor ready to read or write, has something to report, and reports
// every one that has. Host descriptors are polled; files and directories
// are always ready, as the host system treats them; streams that are
// buffers or callbacks of the embedding never wait.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/wasi.h"
#include "runtime/wasi_abi.h"

namespace ryn::runtime {

using namespace wasi_abi;

namespace {

enum EventType : uint8_t { kEventClock = 0, kEventFdRead = 1, kEventFdWrite = 2 };
constexpr uint16_t kSubclockAbstime = 1;
constexpr uint16_t kEventFdReadwriteHangup = 1;

// Whole nanoseconds in one 64-bit number, so that deadlines can be added and compared directly.
uint64_t Now(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return Nanoseconds(ts);
}

// What one subscription has come to.
struct Subscription {
  uint64_t userdata = 0;
  uint8_t type = 0;
  bool ready = false;
  Errno error = Errno::kSUCCESS;
  uint64_t nbytes = 0;
  uint16_t flags = 0;
  // Set only for a subscription that must wait on the host; one settled while the subscriptions
  // are read keeps SIZE_MAX and is skipped before the index is used.
  size_t polled = SIZE_MAX;     // its entry among the host descriptors polled
  uint64_t deadline = UINT64_MAX;  // a clock's, on the monotonic clock
};

}  // namespace

Errno WasiHost::poll_oneoff(const Call& call) {
  uint32_t in = call.U32(0), out = call.U32(1), count = call.U32(2), nevents = call.U32(3);
  if (count == 0) return Errno::kINVAL;
  // The sizes are multiplied in 64 bits: 2^28 subscriptions of 48 bytes would wrap to 0 in 32 bits
  // and pass. Checking first also bounds the vector below by what guest memory can hold.
  if (!call.memory.Contains(in, uint64_t{kSubscriptionSize} * count) ||
      !call.memory.Contains(out, uint64_t{kEventSize} * count) || !call.memory.Contains(nevents, 4)) {
    return Errno::kFAULT;
  }
  const GuestMemory& mem = call.memory;
  std::vector<Subscription> subs(count);
  std::vector<pollfd> polled;
  uint64_t start = Now(CLOCK_MONOTONIC);
  uint64_t earliest = UINT64_MAX;
  bool any_ready = false;
  // An error settles a subscription too: it goes into that subscription's own event, and the call
  // as a whole still succeeds.
  auto settle = [&any_ready](Subscription& sub, Errno error) {
    sub.ready = true;
    sub.error = error;
    any_ready = true;
  };

  // Every subscription is copied out before any event is stored, so the guest's two arrays may
  // overlap.
  for (uint32_t i = 0; i < count; i++) {
    uint64_t at = in + uint64_t{kSubscriptionSize} * i;
    Subscription& sub = subs[i];
    uint8_t tag = mem.LoadU8(at + 8);
    sub.userdata = mem.LoadU64(at);
    sub.type = tag;
    if (tag == kEventClock) {
      uint32_t id = mem.LoadU32(at + 16);
      uint64_t timeout = mem.LoadU64(at + 24);
      uint16_t flags = mem.LoadU16(at + 40);
      if (id >= std::size(kClocks)) {
        settle(sub, Errno::kINVAL);
        continue;
      }
      // Either kind of timeout becomes a wait from `start`. An absolute 5000 on a clock reading
      // 3000 waits 2000; one already past waits 0.
      uint64_t wait = timeout;
      if (flags & kSubclockAbstime) {
        uint64_t now = Now(kClocks[id]);
        wait = timeout > now ? timeout - now : 0;
      }
      // A sum that would overflow saturates to UINT64_MAX, which the loop below takes as no
      // deadline.
      sub.deadline = wait > UINT64_MAX - start ? UINT64_MAX : start + wait;
      earliest = std::min(earliest, sub.deadline);
      continue;
    }
    // An unknown tag fails the whole call, before any event or the count is written.
    if (tag != kEventFdRead && tag != kEventFdWrite) return Errno::kINVAL;
    bool reads = tag == kEventFdRead;
    Fd* fd = Lookup(mem.LoadU32(at + 16));
    if (fd == nullptr) {
      settle(sub, Errno::kBADF);
      continue;
    }
    if (!(fd->rights & kRightPollFdReadwrite)) {
      settle(sub, Errno::kNOTCAPABLE);
      continue;
    }
    if ((fd->kind == Fd::Kind::Input && !reads) || (fd->kind == Fd::Kind::Output && reads)) {
      settle(sub, Errno::kBADF);
      continue;
    }
    if (fd->kind == Fd::Kind::File || fd->kind == Fd::Kind::Directory) {
      // The bytes between the position and the end are there to read.
      struct stat st;
      off_t pos = lseek(fd->host_fd, 0, SEEK_CUR);
      // At or past the end nbytes stays 0, yet the file is still reported ready.
      if (reads && fd->kind == Fd::Kind::File && pos >= 0 && fstat(fd->host_fd, &st) == 0 && st.st_size > pos) {
        sub.nbytes = static_cast<uint64_t>(st.st_size - pos);
      }
      settle(sub, Errno::kSUCCESS);
      continue;
    }
    if (fd->host_fd < 0) {
      // A buffer or a callback: an empty input is at its end at once.
      if (fd->input && fd->input->kind() == InputStream::Kind::Empty) sub.flags = kEventFdReadwriteHangup;
      settle(sub, Errno::kSUCCESS);
      continue;
    }
    // An index, because growing the vector may move its entries.
    sub.polled = polled.size();
    polled.push_back({fd->host_fd, static_cast<short>(reads ? POLLIN : POLLOUT), 0});
  }

  for (;;) {
    uint64_t now = Now(CLOCK_MONOTONIC);
    struct timespec wait;
    struct timespec* timeout = nullptr;
    // With something already settled the poll still runs, without waiting, so that descriptors
    // ready now are reported in the same call.
    if (any_ready || earliest <= now) {
      wait = {0, 0};
      timeout = &wait;
    } else if (earliest != UINT64_MAX) {
      uint64_t left = earliest - now;
      // 1500000000 ns left becomes 1 s and 500000000 ns. With no deadline the timeout stays null
      // and the poll waits for a descriptor alone.
      wait = {static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
      timeout = &wait;
    }
    int n = ppoll(polled.data(), polled.size(), timeout, nullptr);
    if (n < 0) {
      // Going round again works out the time left from the fixed deadline, so interruptions don't
      // lengthen the wait.
      if (errno == EINTR) continue;
      return HostErrno();
    }
    now = Now(CLOCK_MONOTONIC);
    for (Subscription& sub : subs) {
      if (sub.ready) continue;
      if (sub.type == kEventClock) {
        if (now >= sub.deadline) settle(sub, Errno::kSUCCESS);
        continue;
      }
      const pollfd& p = polled[sub.polled];
      if (p.revents == 0) continue;
      if (p.revents & POLLNVAL) {
        settle(sub, Errno::kBADF);
        continue;
      }
      if (p.revents & POLLHUP) sub.flags = kEventFdReadwriteHangup;
      int available = 0;
      if (sub.type == kEventFdRead && ioctl(p.fd, FIONREAD, &available) == 0 && available > 0) {
        sub.nbytes = static_cast<uint64_t>(available);
      }
      // An error counts as a failure only when the descriptor is not also readable or writable;
      // otherwise the guest is told it is ready.
      bool error_only = (p.revents & POLLERR) && !(p.revents & (POLLIN | POLLOUT));
      settle(sub, error_only ? Errno::kIO : Errno::kSUCCESS);
    }
    if (any_ready) break;
  }

  uint32_t written = 0;
  for (const Subscription& sub : subs) {
    if (!sub.ready) continue;
    // Events are packed without gaps, in subscription order. At most `count` are written, so they
    // stay inside the range checked at the start.
    uint64_t at = out + uint64_t{kEventSize} * written++;
    // Clears the bytes that no store below fills, so the guest's old data doesn't show through in
    // the record.
    std::memset(mem.At(at), 0, kEventSize);
    mem.StoreU64(at, sub.userdata);
    mem.StoreU16(at + 8, static_cast<uint16_t>(sub.error));
    mem.StoreU8(at + 10, sub.type);
    mem.StoreU64(at + 16, sub.nbytes);
    mem.StoreU16(at + 24, sub.flags);
  }
  mem.StoreU32(nevents, written);
  return Errno::kSUCCESS;
}

}  // namespace ryn::runtime
