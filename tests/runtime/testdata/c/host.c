// Our host's own answers where preview 1 leaves room or node's WASI answers
// otherwise: descriptors that are no sockets, flags that change, polls of
// files and of descriptors that are not there, link targets held to the
// mounted directory, and pointers and lengths outside the guest's memory.
// The mounted directory holds data.txt, sub/, and links made by the host:
// out (to an outside directory, by its absolute path), up (to
// ../outside/secret.txt), inner (to sub/../data.txt) and sub/back (to
// ../data.txt).
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wasi/api.h>

static void show(const char* what, long long value) { printf("%s: %lld\n", what, value); }
// For C library calls, which return -1 and set errno. The raw_ and __wasi_ calls return the error
// number and go straight to show().
static long long result(long long value) { return value < 0 ? -errno : value; }

// The calls themselves, taking any numbers as pointers: the C library's own
// wrappers measure their path strings first.
#define RAW(name) __attribute__((import_module("wasi_snapshot_preview1"), import_name(#name)))
// Each string travels as an address and a length: here the target, then the directory descriptor,
// then the new path.
RAW(path_symlink) int raw_path_symlink(uint32_t, uint32_t, int, uint32_t, uint32_t);
RAW(path_readlink) int raw_path_readlink(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
RAW(path_link) int raw_path_link(int, int, uint32_t, uint32_t, int, uint32_t, uint32_t);
RAW(path_filestat_set_times) int raw_path_filestat_set_times(int, int, uint32_t, uint32_t, uint64_t, uint64_t, int);
RAW(fd_pread) int raw_fd_pread(int, uint32_t, uint32_t, uint64_t, uint32_t);
RAW(fd_pwrite) int raw_fd_pwrite(int, uint32_t, uint32_t, uint64_t, uint32_t);
RAW(fd_tell) int raw_fd_tell(int, uint32_t);
RAW(clock_res_get) int raw_clock_res_get(int, uint32_t);
RAW(poll_oneoff) int raw_poll_oneoff(uint32_t, uint32_t, uint32_t, uint32_t);
RAW(sock_accept) int raw_sock_accept(int, int, uint32_t);
RAW(sock_recv) int raw_sock_recv(int, uint32_t, uint32_t, int, uint32_t, uint32_t);
RAW(sock_send) int raw_sock_send(int, uint32_t, uint32_t, int, uint32_t);
RAW(proc_raise) int raw_proc_raise(int);

// Past the end of the guest's memory, and a range that wraps around 32 bits.
#define OUTSIDE 0xfffffff0u
// Two bytes from here end at 0x100000001, which cut to 32 bits is 1 and would look like an address
// inside the memory.
#define WRAPS 0xffffffffu

// A guest pointer is a 32-bit offset into its memory, so the cast loses nothing.
static uint32_t at(const void* p) { return (uint32_t)(uintptr_t)p; }

static void sockets(int file) {
  show("shutdown a file", result(shutdown(file, SHUT_RDWR)));
  show("shutdown nothing", result(shutdown(99, SHUT_RDWR)));
  show("shutdown stdout", result(shutdown(1, SHUT_WR)));
  // A valid place for results, so that the descriptor is what these calls are judged on.
  uint32_t word;
  show("sock_accept a file", raw_sock_accept(file, 0, at(&word)));
  show("sock_recv nothing", raw_sock_recv(99, 0, 0, 0, at(&word), at(&word)));
  show("sock_send stdout", raw_sock_send(1, 0, 0, 0, at(&word)));
}

static void flags(int file) {
  show("set append", result(fcntl(file, F_SETFL, O_APPEND)));
  show("append is set", (fcntl(file, F_GETFL) & O_APPEND) != 0);
  // Moves to the start on purpose: with append set, "+" still goes after "abcdef" and the size
  // becomes 7. Without it, "+" would replace the "a" and the size would stay 6.
  lseek(file, 0, SEEK_SET);
  write(file, "+", 1);
  struct stat st;
  fstat(file, &st);
  show("written at the end", st.st_size);
  show("set sync", __wasi_fd_fdstat_set_flags(file, __WASI_FDFLAGS_SYNC));
  show("set an unknown flag", __wasi_fd_fdstat_set_flags(file, 0x100));
  // Replaces the whole set of flags, so sync is asked to go along with append.
  show("clear append", result(fcntl(file, F_SETFL, 0)));
  show("append is set", (fcntl(file, F_GETFL) & O_APPEND) != 0);
  show("set stdout nonblocking", __wasi_fd_fdstat_set_flags(1, __WASI_FDFLAGS_NONBLOCK));
  // The standard streams are never positioned, truncated, retimed or synced.
  __wasi_filesize_t pos;
  show("tell stdout", __wasi_fd_tell(1, &pos));
  char buf[4];
  __wasi_iovec_t iov = {(uint8_t*)buf, 4};
  size_t n;
  show("pread stdin", __wasi_fd_pread(0, &iov, 1, 0, &n));
  // Both vector types are an address and a length, so the cast is enough to reuse the one above.
  show("pwrite stdout", __wasi_fd_pwrite(1, (__wasi_ciovec_t*)&iov, 1, 0, &n));
  show("truncate stdout", __wasi_fd_filestat_set_size(1, 0));
  show("retime stdout", __wasi_fd_filestat_set_times(1, 0, 0, __WASI_FSTFLAGS_MTIM_NOW));
  show("allocate on stdout", __wasi_fd_allocate(1, 0, 1));
  show("advise stdout", __wasi_fd_advise(1, 0, 1, __WASI_ADVICE_NORMAL));
  show("sync stdout", __wasi_fd_sync(1));
}

static void polls(int file) {
  // flags() left 7 bytes in the file, so 5 remain to be read from here.
  lseek(file, 2, SEEK_SET);
  // The userdata numbers tell the events apart. Descriptor 99 is not open and there is no clock 9,
  // so those two subscriptions are bad among good ones.
  __wasi_subscription_t subs[5] = {
      {.userdata = 1, .u = {.tag = __WASI_EVENTTYPE_FD_READ, .u = {.fd_read = {file}}}},
      {.userdata = 2, .u = {.tag = __WASI_EVENTTYPE_FD_WRITE, .u = {.fd_write = {file}}}},
      {.userdata = 3, .u = {.tag = __WASI_EVENTTYPE_FD_READ, .u = {.fd_read = {99}}}},
      {.userdata = 4, .u = {.tag = __WASI_EVENTTYPE_CLOCK, .u = {.clock = {.id = 9, .timeout = 1}}}},
      {.userdata = 5, .u = {.tag = __WASI_EVENTTYPE_FD_WRITE, .u = {.fd_write = {1}}}},
  };
  // A poll gives at most one event for each subscription, so five places are enough.
  __wasi_event_t events[5];
  size_t count = 0;
  show("poll a file and more", __wasi_poll_oneoff(subs, events, 5, &count));
  show("events", count);
  for (size_t i = 0; i < count; i++) {
    printf("event %llu: type %d error %d bytes %llu flags %d\n", (unsigned long long)events[i].userdata,
           events[i].type, events[i].error, (unsigned long long)events[i].fd_readwrite.nbytes,
           events[i].fd_readwrite.flags);
  }
  // A clock that has passed is reported along with what is ready; one
  // far off is not.
  __wasi_subscription_t clocks[2] = {
      {.userdata = 6, .u = {.tag = __WASI_EVENTTYPE_CLOCK, .u = {.clock = {.id = 1, .timeout = 0}}}},
      {.userdata = 7, .u = {.tag = __WASI_EVENTTYPE_CLOCK, .u = {.clock = {.id = 1, .timeout = 60000000000ull}}}},
  };
  // Only the first clock is due. A poll that waited for both would hold the run for a minute.
  show("poll two clocks", __wasi_poll_oneoff(clocks, events, 2, &count));
  show("events", count);
  show("userdata", events[0].userdata);
  // An absolute time in the past is due at once.
  clocks[0].u.u.clock.flags = __WASI_SUBCLOCKFLAGS_SUBSCRIPTION_CLOCK_ABSTIME;
  clocks[0].u.u.clock.id = __WASI_CLOCKID_REALTIME;
  // One nanosecond after the start of 1970. The 60-second clock stays in the list and must again
  // not be reported.
  clocks[0].u.u.clock.timeout = 1;
  show("poll a past time", __wasi_poll_oneoff(clocks, events, 2, &count));
  show("events", count);
  show("userdata", events[0].userdata);
  // Kinds run from 0 to 2. The count of 1 below passes this subscription alone.
  subs[0].u.tag = 7;
  show("poll an unknown kind", __wasi_poll_oneoff(subs, events, 1, &count));
}

static void link_targets(void) {
  // The target need not exist. The test reads this link from the host afterwards and expects its
  // text unchanged.
  show("symlink down", result(symlink("sub/file", "down")));
  show("symlink to an absolute path", result(symlink("/etc/passwd", "abs")));
  // This target would stay inside the mounted directory, yet the test expects that no sub/up is
  // made; the same goes for abs.
  show("symlink up", result(symlink("../data.txt", "sub/up")));
  show("symlink through ..", result(symlink("sub/../data.txt", "through")));
  show("symlink to nothing", result(symlink("", "empty")));
  char buf[64] = {0};
  show("readlink", result(readlink("down", buf, sizeof buf)));
  printf("readlink text: %s\n", buf);
  // Without this, the rest of the earlier text would follow the 3 bytes "sub" in the line printed
  // next.
  memset(buf, 0, sizeof buf);
  show("readlink into 3 bytes", result(readlink("down", buf, 3)));
  printf("readlink text: %s\n", buf);
  // For the host's links only the length or the error is shown, not the text.
  show("readlink a host link inside", result(readlink("inner", buf, sizeof buf)));
  show("readlink a host link up inside", result(readlink("sub/back", buf, sizeof buf)));
  show("readlink an absolute host link", result(readlink("out", buf, sizeof buf)));
  show("readlink a host link climbing out", result(readlink("up", buf, sizeof buf)));
  // The same link as sub/back above, but reached from a descriptor for sub, so its ".." climbs
  // above the directory the call starts from while staying inside the mounted one.
  show("readlink beneath a subdirectory", result(readlinkat(open("sub", O_RDONLY | O_DIRECTORY), "back", buf, sizeof buf)));
  // If any of these links were made, stolen or planted would exist or the secret file's link count
  // would rise from 1; the test looks for all three.
  show("link out of the directory", result(link("../outside/secret.txt", "stolen")));
  show("link through a host link", result(link("out/secret.txt", "stolen")));
  show("link to the outside", result(link("data.txt", "../outside/planted")));
  // Following would link the secret file itself, not the link up.
  show("link a host link, followed", result(linkat(AT_FDCWD, "up", AT_FDCWD, "stolen", AT_SYMLINK_FOLLOW)));
  // Without the follow flag the link itself gets the second name, and its target is not involved.
  show("link a host link itself", result(linkat(AT_FDCWD, "inner", AT_FDCWD, "inner2", 0)));
  show("symlink outside", result(symlink("data.txt", "../outside/planted")));
  // One second after the start of 1970, far from the file's real time, so a change that got
  // through would show when the test compares the modification time before and after.
  struct timespec ts[2] = {{1, 0}, {1, 0}};
  show("retime outside", result(utimensat(AT_FDCWD, "../outside/secret.txt", ts, 0)));
  show("retime through a host link", result(utimensat(AT_FDCWD, "up", ts, 0)));
}

// Each call spoils one address or count and keeps its other addresses inside the guest's memory.
// Descriptor 3 is the mounted directory, and the length 8 is that of "data.txt".
static void faults(int file) {
  uint32_t word = 0;
  char name[] = "data.txt";
  __wasi_iovec_t iov = {(uint8_t*)&word, 4};
  show("pread, iovecs outside", raw_fd_pread(file, OUTSIDE, 1, 0, at(&word)));
  // The vector itself lies inside the memory and only the buffer it names does not, so checking
  // the array alone is not enough.
  __wasi_iovec_t far = {(uint8_t*)OUTSIDE, 64};
  show("pread, buffer outside", raw_fd_pread(file, at(&far), 1, 0, at(&word)));
  show("pread, result outside", raw_fd_pread(file, at(&iov), 1, 0, OUTSIDE));
  show("pwrite, iovecs wrapping", raw_fd_pwrite(file, WRAPS, 1, 0, at(&word)));
  // At 8 bytes a vector, 0x20000000 of them take 0x100000000 bytes, which is 0 in 32 bits. The
  // size has to be worked out in a wider type.
  show("pwrite, count wrapping", raw_fd_pwrite(file, at(&iov), 0x20000000, 0, at(&word)));
  show("tell, result outside", raw_fd_tell(file, OUTSIDE));
  show("clock_res_get, result outside", raw_clock_res_get(1, WRAPS));
  show("symlink, target outside", raw_path_symlink(OUTSIDE, 8, 3, at(name), 8));
  show("symlink, path wrapping", raw_path_symlink(at(name), 8, 3, WRAPS, 2));
  show("readlink, path outside", raw_path_readlink(3, OUTSIDE, 4, at(&word), 4, at(&word)));
  show("readlink, buffer outside", raw_path_readlink(3, at(name), 8, OUTSIDE, 64, at(&word)));
  show("readlink, result outside", raw_path_readlink(3, at(name), 8, at(&word), 4, OUTSIDE));
  show("link, old path outside", raw_path_link(3, 0, OUTSIDE, 4, 3, at(name), 8));
  show("link, new path wrapping", raw_path_link(3, 0, at(name), 8, 3, WRAPS, 8));
  show("set times, path outside", raw_path_filestat_set_times(3, 0, OUTSIDE, 8, 0, 0, 0));
  // The remaining fields are zero, a relative timeout of 0, so this clock would be due at once and
  // cannot hold up the run.
  __wasi_subscription_t sub = {.u = {.tag = __WASI_EVENTTYPE_CLOCK}};
  __wasi_event_t event;
  show("poll, subscriptions outside", raw_poll_oneoff(OUTSIDE, at(&event), 1, at(&word)));
  show("poll, events outside", raw_poll_oneoff(at(&sub), OUTSIDE, 1, at(&word)));
  show("poll, count outside", raw_poll_oneoff(at(&sub), at(&event), 1, WRAPS));
  // At 48 bytes a subscription, 0x5555556 of them come to 32 bytes more than 4 GiB, so a 32-bit
  // product would be just 32 and seem to fit.
  show("poll, count wrapping", raw_poll_oneoff(at(&sub), at(&event), 0x5555556, at(&word)));
}

static void signals(void) {
  show("raise signal 0", raw_proc_raise(0));
  show("raise SIGCHLD", raw_proc_raise(16));
  show("raise SIGSTOP", raw_proc_raise(18));
  // The last signal in preview 1 is 30, so this number is unknown.
  show("raise signal 31", raw_proc_raise(31));
  // Buffered lines live in the guest's memory and would be lost when the next call ends the run.
  fflush(stdout);
  // Signal 6 is SIGABRT. The test expects the run to end here with a trap, so the line after it
  // must not appear in the output.
  raw_proc_raise(6);
  show("ran on", 1);
}

// The functions share work.txt and its descriptor: polls() relies on the 7 bytes flags() leaves.
// signals() has to be last because it ends the run.
int main(void) {
  int file = open("work.txt", O_CREAT | O_RDWR | O_TRUNC, 0644);
  write(file, "abcdef", 6);
  sockets(file);
  flags(file);
  polls(file);
  link_targets();
  faults(file);
  signals();
  return 0;
}
