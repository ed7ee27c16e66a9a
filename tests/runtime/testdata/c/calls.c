// The preview 1 calls behind the C library's file, link, clock and poll
// functions, in the mounted directory. Each line is what one call gave:
// its result, or the error number when it failed. Run in our runtime and
// under node's WASI, which give the same lines.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wasi/api.h>

static void show(const char* what, long long value) { printf("%s: %lld\n", what, value); }
// The result of a C library call: its value, or minus the error number.
static long long result(long long value) { return value < 0 ? -errno : value; }
// Gives minus the error number when fstat fails, so a failure cannot pass for a size.
static long long size_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -errno;
}

static void positioned(void) {
  int fd = open("data.txt", O_CREAT | O_RDWR | O_TRUNC, 0644);
  // Leaves the position at 11, the end of the file, which the positioned calls below must not
  // move.
  show("write", write(fd, "hello world", 11));
  char buf[16] = {0};
  // Five bytes from offset 6 are "world". The zeroed buffer ends the string, since pread adds no
  // terminator.
  show("pread", result(pread(fd, buf, 5, 6)));
  printf("pread bytes: %s\n", buf);
  show("position after pread", lseek(fd, 0, SEEK_CUR));
  show("pwrite", result(pwrite(fd, "HELLO", 5, 0)));
  show("position after pwrite", lseek(fd, 0, SEEK_CUR));
  // Cleared so that the 11 bytes read next, "HELLO world", are followed by a zero.
  memset(buf, 0, sizeof buf);
  show("pread at 0", result(pread(fd, buf, 11, 0)));
  printf("pread bytes: %s\n", buf);
  // Reading beyond the end is no error: it gives 0 bytes.
  show("pread past the end", result(pread(fd, buf, 4, 100)));
  __wasi_filesize_t pos = 0;
  // The __wasi_ calls return the error number itself and leave errno alone, so they are shown
  // without result().
  show("fd_tell", __wasi_fd_tell(fd, &pos));
  show("told", (long long)pos);
  // From 2, one back is 1; three before the end of 11 bytes is 8. The next seek would go below 0
  // and must fail.
  show("seek to 2", result(lseek(fd, 2, SEEK_SET)));
  show("seek back 1", result(lseek(fd, -1, SEEK_CUR)));
  show("seek from the end", result(lseek(fd, -3, SEEK_END)));
  show("seek before the start", result(lseek(fd, -100, SEEK_SET)));
  // Whence has the values 0 to 2, so 7 names none of them.
  show("seek with whence 7", __wasi_fd_seek(fd, 0, 7, &pos));
  // A position past the end is allowed and does not grow the file; the read there gives 0 bytes.
  show("seek past the end", result(lseek(fd, 100, SEEK_SET)));
  show("read there", result(read(fd, buf, 4)));
  show("ftruncate", result(ftruncate(fd, 4)));
  show("size", size_of(fd));
  // Returns its error number directly instead of setting errno, so result() would be wrong here.
  // The size shown before it is 4, and a successful call extends the file to 64.
  show("posix_fallocate", posix_fallocate(fd, 0, 64));
  show("size", size_of(fd));
  show("posix_fadvise", posix_fadvise(fd, 0, 10, POSIX_FADV_SEQUENTIAL));
  show("fd_advise 9", __wasi_fd_advise(fd, 0, 10, 9));
  show("fsync", result(fsync(fd)));
  show("fdatasync", result(fdatasync(fd)));

  int dir = open(".", O_RDONLY | O_DIRECTORY);
  show("seek a directory", __wasi_fd_seek(dir, 0, __WASI_WHENCE_SET, &pos));
  show("tell a directory", __wasi_fd_tell(dir, &pos));
  size_t got = 0;
  __wasi_iovec_t iov = {(uint8_t*)buf, 4};
  show("pread a directory", __wasi_fd_pread(dir, &iov, 1, 0, &got));
  close(dir);

  // Rights only narrow, and a descriptor without the right to seek may
  // still tell its position.
  __wasi_fdstat_t stat;
  show("fdstat", __wasi_fd_fdstat_get(fd, &stat));
  // Asks for everything fdstat reported plus the right to list a directory, on a regular file.
  show("widen rights", __wasi_fd_fdstat_set_rights(fd, stat.fs_rights_base | __WASI_RIGHTS_FD_READDIR, 0));
  // This comes last because a right given up cannot be regained, and the steps above need to seek.
  show("narrow rights", __wasi_fd_fdstat_set_rights(fd, stat.fs_rights_base & ~__WASI_RIGHTS_FD_SEEK, 0));
  show("seek without the right", __wasi_fd_seek(fd, 0, __WASI_WHENCE_SET, &pos));
  show("tell without it", __wasi_fd_tell(fd, &pos));
  close(fd);
}

static void renumbered(void) {
  int a = open("a.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  int b = open("b.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  // The number 77 was never opened. Both numbers must be open, so it fails as the target here and
  // as the source below.
  show("renumber onto nothing", __wasi_fd_renumber(a, 77));
  show("renumber from nothing", __wasi_fd_renumber(77, a));
  show("renumber onto itself", __wasi_fd_renumber(a, a));
  // Number a now stands for b.txt, its old file is closed, and number b is free again.
  show("renumber", __wasi_fd_renumber(b, a));
  // These 4 bytes go to b.txt, so the sizes shown at the end are 0 for a.txt and 4 for b.txt. The
  // write to b has no open descriptor.
  show("write to the new number", result(write(a, "to b", 4)));
  show("write to the old number", result(write(b, "x", 1)));
  close(a);
  struct stat st;
  stat("a.txt", &st);
  show("a.txt", st.st_size);
  stat("b.txt", &st);
  show("b.txt", st.st_size);
}

static void times(void) {
  int fd = open("t.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  // The first entry is the access time and the second the modification time.
  struct timespec set[2] = {{1000, 0}, {2000, 0}};
  show("futimens", result(futimens(fd, set)));
  struct stat st;
  fstat(fd, &st);
  show("atime", st.st_atim.tv_sec);
  show("mtime", st.st_mtim.tv_sec);
  // UTIME_OMIT makes the seconds beside it count for nothing: the access time stays 1000 while the
  // modification time becomes 3000.
  set[0].tv_nsec = UTIME_OMIT;
  set[1].tv_sec = 3000;
  show("futimens, access time left", result(futimens(fd, set)));
  fstat(fd, &st);
  show("atime", st.st_atim.tv_sec);
  show("mtime", st.st_mtim.tv_sec);
  // Two contradictory requests for one time. futimens cannot express this, hence the direct call.
  show("a time and now at once",
       __wasi_fd_filestat_set_times(fd, 1, 2, __WASI_FSTFLAGS_ATIM | __WASI_FSTFLAGS_ATIM_NOW));
  struct timespec by_path[2] = {{4000, 0}, {5000, 0}};
  show("utimensat", result(utimensat(AT_FDCWD, "t.txt", by_path, 0)));
  stat("t.txt", &st);
  show("mtime", st.st_mtim.tv_sec);
  symlink("t.txt", "t.link");
  struct timespec link_times[2] = {{6000, 0}, {7000, 0}};
  // Changes the link's own times: lstat should see 7000 on the link while stat still sees 5000 on
  // t.txt.
  show("utimensat on a link itself", result(utimensat(AT_FDCWD, "t.link", link_times, AT_SYMLINK_NOFOLLOW)));
  lstat("t.link", &st);
  show("link mtime", st.st_mtim.tv_sec);
  stat("t.txt", &st);
  show("file mtime", st.st_mtim.tv_sec);
  // Without the flag the link is followed, so 7000 now lands on t.txt.
  show("utimensat through a link", result(utimensat(AT_FDCWD, "t.link", link_times, 0)));
  stat("t.txt", &st);
  show("file mtime", st.st_mtim.tv_sec);
  close(fd);
}

static void links(void) {
  int fd = open("target.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  write(fd, "linked\n", 7);
  close(fd);
  mkdir("dir", 0755);
  show("symlink", result(symlink("target.txt", "sym")));
  // The target is read from the link's own directory, so from dir it names target.txt one level
  // up.
  show("symlink into a directory", result(symlink("../target.txt", "dir/up")));
  // A link never replaces an existing name, so target.txt keeps its contents for the steps below.
  show("symlink over a file", result(symlink("x", "target.txt")));
  show("symlink, dangling", result(symlink("nowhere", "dangling")));
  show("symlink to itself", result(symlink("loop", "loop")));
  char buf[64] = {0};
  show("readlink", result(readlink("sym", buf, sizeof buf)));
  printf("readlink text: %s\n", buf);
  show("readlink a file", result(readlink("target.txt", buf, sizeof buf)));
  show("readlink nothing", result(readlink("none", buf, sizeof buf)));
  // Shows 0 instead of the descriptor, whose number may differ between hosts; the -1 lets result()
  // pick up errno.
  show("open through the link", result(open("sym", O_RDONLY) >= 0 ? 0 : -1));
  show("open the dangling link", result(open("dangling", O_RDONLY)));
  show("open the loop", result(open("loop", O_RDONLY)));
  show("open the loop, not followed", result(open("loop", O_RDONLY | O_NOFOLLOW)));
  struct stat st;
  show("lstat", result(lstat("sym", &st)));
  show("is a link", S_ISLNK(st.st_mode));
  // A second name for the same file, so the link count becomes 2. The name in dir makes it 3, and
  // the unlink brings it back to 2.
  show("link", result(link("target.txt", "hard.txt")));
  stat("target.txt", &st);
  show("links to the file", st.st_nlink);
  show("link over a file", result(link("target.txt", "hard.txt")));
  show("link a directory", result(link("dir", "dir2")));
  show("link nothing", result(link("none", "none2")));
  show("link into a directory", result(link("hard.txt", "dir/hard.txt")));
  show("unlink", result(unlink("hard.txt")));
  stat("target.txt", &st);
  show("links to the file", st.st_nlink);
}

static void clocks_and_polls(void) {
  struct timespec res;
  show("clock_getres monotonic", result(clock_getres(CLOCK_MONOTONIC, &res)));
  // Resolutions differ between machines, so only a yes or no is printed, which keeps the output
  // comparable.
  show("under a second", res.tv_sec == 0 && res.tv_nsec > 0);
  show("clock_getres realtime", result(clock_getres(CLOCK_REALTIME, &res)));
  show("under a second", res.tv_sec == 0 && res.tv_nsec > 0);
  __wasi_timestamp_t ns;
  show("clock_res_get process time", __wasi_clock_res_get(__WASI_CLOCKID_PROCESS_CPUTIME_ID, &ns));
  show("clock_res_get clock 9", __wasi_clock_res_get(9, &ns));
  show("sched_yield", __wasi_sched_yield());
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  show("nanosleep", result(nanosleep(&(struct timespec){0, 20000000}, NULL)));
  clock_gettime(CLOCK_MONOTONIC, &after);
  // The nanosecond part may be negative when a second has turned: from 5.99 s to 6.01 s it is
  // 1000000000 - 980000000 = 20000000.
  long long slept = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
  // Node's WASI times a sleep on a clock of whole milliseconds read before
  // it starts, so there it may end up to a millisecond early: the test
  // allows the second line that alone (the first holds everywhere).
  show("slept 19 ms or more", slept >= 19000000);
  show("slept 20 ms or more", slept >= 20000000);
  show("poll nothing for 1 ms", result(poll(NULL, 0, 1)));
  __wasi_event_t event;
  // Starts at a wrong count, so the number of events shown later must have been written by a call.
  size_t count = 5;
  show("poll_oneoff with no subscriptions", __wasi_poll_oneoff(NULL, &event, 0, &count));
  // With no flags set the timeout is relative, here 1000 ns. The userdata comes back unchanged in
  // the event.
  __wasi_subscription_t clock = {.userdata = 42,
                                 .u = {.tag = __WASI_EVENTTYPE_CLOCK,
                                       .u = {.clock = {.id = __WASI_CLOCKID_MONOTONIC, .timeout = 1000}}}};
  show("poll_oneoff on a clock", __wasi_poll_oneoff(&clock, &event, 1, &count));
  show("events", count);
  show("userdata", event.userdata);
  show("type", event.type);
  show("error", event.error);
}

int main(void) {
  positioned();
  renumbered();
  times();
  links();
  clocks_and_polls();
  return 0;
}
