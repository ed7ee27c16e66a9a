/*
 * Answers a guest's WASI preview 1 calls with host system calls. Callback binds a function name to
 * a member function; on a call the bound handler reads the raw parameters, checks the guest ranges
 * it will touch, finds its descriptor in the guest's own table and returns an Errno that the
 * callback stores as the result. Path calls copy the path out of guest memory, resolve it beneath
 * a directory descriptor, and then act on the parent and the single name that come back. The
 * handlers of one host share its descriptor table, and two of them end the run by leaving a
 * pending exit code or a raised signal for the callback to turn into a trap.
 */
#include "runtime/wasi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fmt/format.h"
#include "runtime/wasi_abi.h"
#include "support/quote.h"

namespace ryn::runtime {

namespace wasi_abi {

// A mode that matches none of these tests, such as a named pipe's, comes out as unknown.
uint8_t FiletypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return kFiletypeRegularFile;
  if (S_ISDIR(mode)) return kFiletypeDirectory;
  if (S_ISCHR(mode)) return kFiletypeCharacterDevice;
  if (S_ISBLK(mode)) return kFiletypeBlockDevice;
  if (S_ISSOCK(mode)) return kFiletypeSocketStream;
  if (S_ISLNK(mode)) return kFiletypeSymbolicLink;
  return kFiletypeUnknown;
}

// The seconds are widened before the multiplication: 1 s and 500000000 ns give 1500000000.
uint64_t Nanoseconds(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The caller must have checked that kFilestatSize bytes lie in memory at `at`. Clearing the record
// first zeroes the padding after the one-byte file type, which would otherwise keep the guest's
// old bytes.
void StoreFilestat(const GuestMemory& mem, uint64_t at, const struct stat& st) {
  std::memset(mem.At(at), 0, kFilestatSize);
  mem.StoreU64(at + 0, st.st_dev);
  mem.StoreU64(at + 8, st.st_ino);
  mem.StoreU8(at + 16, FiletypeOfMode(st.st_mode));
  mem.StoreU64(at + 24, st.st_nlink);
  mem.StoreU64(at + 32, static_cast<uint64_t>(st.st_size));
  mem.StoreU64(at + 40, Nanoseconds(st.st_atim));
  mem.StoreU64(at + 48, Nanoseconds(st.st_mtim));
  mem.StoreU64(at + 56, Nanoseconds(st.st_ctim));
}

// At most this many iovecs per call, as the host system allows for its own
// vectored reads and writes.
constexpr uint32_t kMaxIovecs = IOV_MAX;

// Copies and checks the whole iovec array before a byte is transferred. fd_read may fill a buffer
// that overlaps the array itself, and working from the copy keeps the ranges in use the ones that
// were checked.
Errno CopyIovecs(const GuestMemory& mem, uint32_t iovs, uint32_t count, uint32_t out,
                 std::vector<Iovec>* copy) {
  // The product is taken in 64 bits: 0x20000000 iovecs of 8 bytes would wrap to 0 in 32 bits and
  // pass the check.
  if (!mem.Contains(iovs, uint64_t{kIovecSize} * count) || !mem.Contains(out, 4)) {
    return Errno::kFAULT;
  }
  // Checked before the resize, so the guest's count cannot ask for an unbounded allocation.
  if (count > kMaxIovecs) return Errno::kINVAL;
  copy->resize(count);
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t at = iovs + uint64_t{kIovecSize} * i;
    Iovec v{mem.LoadU32(at), mem.LoadU32(at + 4)};
    if (!mem.Contains(v.buf, v.len)) return Errno::kFAULT;
    total += v.len;
    (*copy)[i] = v;
  }
  // Buffers may overlap, so their lengths can add up to more than the memory holds. Callers report
  // the total as a 32-bit count, which this limit keeps from being truncated.
  if (total > UINT32_MAX) return Errno::kINVAL;
  return Errno::kSUCCESS;
}

// Enforces a trailing "/" for calls that remove or rename. A name that cannot be examined passes,
// leaving the host call that follows to report its own error; a symbolic link counts as not a
// directory, because it is not followed here.
Errno CheckDirectoryPath(const PathBeneath& where) {
  if (!where.must_be_directory) return Errno::kSUCCESS;
  struct stat st;
  if (fstatat(where.parent, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno::kSUCCESS;
  return S_ISDIR(st.st_mode) ? Errno::kSUCCESS : Errno::kNOTDIR;
}

}  // namespace wasi_abi

using namespace wasi_abi;

namespace {

// Goes on after short writes and interrupted calls until the bytes are gone. On failure *written
// still counts what got out before the error, and errno is left for the caller to read.
bool WriteAll(int fd, std::string_view bytes, uint64_t* written) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *written += n;
    bytes.remove_prefix(n);
  }
  return true;
}

// 'I' stands for an i64 and any other letter for an i32, so "iIi" becomes i32, i64, i32.
engine::FuncType MakeType(std::string_view params, std::string_view results) {
  engine::FuncType type;
  for (char c : params) type.params.push_back(c == 'I' ? engine::ValueType::I64 : engine::ValueType::I32);
  for (char c : results) type.results.push_back(c == 'I' ? engine::ValueType::I64 : engine::ValueType::I32);
  return type;
}

}  // namespace

// Takes an errno value or ResolveBeneath's answer. kEscapeAttempt is -1, which is no errno, so it
// is sorted out before the switch.
Errno ErrnoFromHost(int host_errno) {
  if (host_errno == kEscapeAttempt) return Errno::kNOTCAPABLE;
  switch (host_errno) {
    case 0: return Errno::kSUCCESS;
// The included list becomes the cases of this switch: a WASI_ERRNO_HOST entry maps the host's
// constant to the WASI error of the same name, and a WASI_ERRNO_ONLY entry expands to nothing.
#define WASI_ERRNO_HOST(name, number) \
  case E##name:                       \
    return Errno::k##name;
#define WASI_ERRNO_ONLY(name, number)
#include "runtime/wasi_errno.def"
#undef WASI_ERRNO_HOST
#undef WASI_ERRNO_ONLY
    default: return Errno::kIO;
  }
}

// Builds the guest's descriptor table: the standard streams as 0, 1 and 2, and the mounted
// directory, if there is one, as kPreopenFd. A directory that cannot be opened fails the whole
// construction. proc_exit later writes through `pending_exit`, so what it points to must outlive
// the host.
support::Result<std::unique_ptr<WasiHost>> WasiHost::New(const ModuleConfig& config,
                                                         std::optional<uint32_t>* pending_exit) {
  std::unique_ptr<WasiHost> host(new WasiHost(pending_exit));
  host->args_ = config.args;
  host->environment_ = config.environment;
  // One of the two pointers is null and tells the direction. `owned` stays empty, so closing the
  // guest's descriptor leaves the host's stream open; host_fd is set only for a stream backed by a
  // host descriptor.
  auto stream = [](const InputStream* in, const OutputStream* out) {
    Fd fd;
    if (in != nullptr) {
      fd.kind = Fd::Kind::Input;
      fd.rights = kStreamRights | kRightFdRead;
      fd.input = *in;
      if (in->kind() == InputStream::Kind::Fd) fd.host_fd = in->fd();
    } else {
      fd.kind = Fd::Kind::Output;
      fd.rights = kStreamRights | kRightFdWrite;
      fd.output = *out;
      if (out->kind() == OutputStream::Kind::Fd) fd.host_fd = out->fd();
    }
    return fd;
  };
  host->fds_.emplace(0, stream(&config.standard_input, nullptr));
  host->fds_.emplace(1, stream(nullptr, &config.standard_output));
  host->fds_.emplace(2, stream(nullptr, &config.standard_error));
  if (config.mount) {
    int dir = open(config.mount->host_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      return support::Error::New(fmt::format("mount {}: {}", support::Quote(config.mount->host_directory),
                                             std::strerror(errno)));
    }
    Fd fd;
    fd.kind = Fd::Kind::Directory;
    fd.rights = kDirectoryRights;
    // The directory itself carries only directory rights, but what is opened through it may need
    // file rights, so it can pass on all of them.
    fd.inheriting_rights = kAllRights;
    fd.owned = UniqueFd(dir);
    fd.host_fd = dir;
    fd.preopen = true;
    fd.preopen_name = config.mount->guest_path;
    struct stat root;
    // Device and inode identify the mounted directory again when the guest reopens it, for
    // instance as ".", under a new descriptor. TakeListing depends on this to hide the host's
    // parent directory.
    if (fstat(dir, &root) == 0) host->mount_root_ = {root.st_dev, root.st_ino};
    host->fds_.emplace(kPreopenFd, std::move(fd));
  }
  return host;
}

// Each entry of the included list expands to one comparison with the function's name; a name that
// is not in the list has no signature.
std::optional<engine::FuncType> WasiHost::Signature(std::string_view name) {
#define WASI_FUNCTION(fn, params, results) \
  if (name == #fn) return MakeType(params, results);
#include "runtime/wasi_functions.def"
#undef WASI_FUNCTION
  return std::nullopt;
}

// Finds the handler once, when the function is linked, and returns a closure that runs it on each
// call. The name must be one that Signature knows, since otherwise `handler` stays null and the
// call through it is undefined. The closure holds `this`, so the host must outlive it.
engine::HostCallback WasiHost::Callback(std::string_view name) {
  Handler handler = nullptr;
#define WASI_FUNCTION(fn, params, results) \
  if (name == #fn) handler = &WasiHost::fn;
#include "runtime/wasi_functions.def"
#undef WASI_FUNCTION
  // Worked out here because `name` is only a view and may be gone by the time the closure runs.
  bool ends_run = name == "proc_exit";
  return [this, handler, ends_run](engine::HostCall& host_call) -> std::optional<std::string> {
    // The memory view is built from the current call's data and size, so a handler does not work
    // with those of an earlier call.
    Call call{host_call.params, GuestMemory(host_call.memory.data, host_call.memory.size)};
    Errno result = (this->*handler)(call);
    // proc_exit never returns to the guest: a trap unwinds it, and the
    // runtime turns the pending code into the run's exit.
    if (ends_run) return std::string("proc_exit");
    // Nor does a raised signal whose default action ends the process.
    if (raised_) return std::exchange(raised_, std::nullopt);
    // Reached only when the guest is to go on; both trap cases above leave the results untouched.
    host_call.results[0] = static_cast<uint64_t>(result);
    return std::nullopt;
  };
}

// Checks no rights. Handlers that need one go through Get or test the descriptor themselves.
WasiHost::Fd* WasiHost::Lookup(uint32_t fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

// Every bit of `rights` must be present: asking for 0b110 of a descriptor that has 0b010 is
// refused. *out is set only on success.
Errno WasiHost::Get(uint32_t number, uint64_t rights, Fd** out) {
  Fd* fd = Lookup(number);
  if (fd == nullptr) return Errno::kBADF;
  if ((fd->rights & rights) != rights) return Errno::kNOTCAPABLE;
  *out = fd;
  return Errno::kSUCCESS;
}

// The lowest free number from 3 up, as POSIX hands them out.
uint32_t WasiHost::Insert(Fd fd) {
  // The walk follows the numbers in order and stops at the first gap: with 3, 4 and 6 open, n goes
  // from 3 to 5 and meets 6, so 5 is handed out. A closed preopened directory frees 3 in the same
  // way.
  uint32_t n = kPreopenFd;
  for (auto it = fds_.lower_bound(n); it != fds_.end() && it->first == n; ++it) n++;
  fds_.emplace(n, std::move(fd));
  return n;
}

// `ptr_param` is the index of the path's pointer, and its length is the next parameter. The path
// is copied, so later changes to guest memory cannot alter it; a NUL inside it is kept here and
// refused by ResolveBeneath.
Errno WasiHost::ReadPath(const Call& call, size_t ptr_param, std::string* out) {
  uint32_t ptr = call.U32(ptr_param), len = call.U32(ptr_param + 1);
  if (!call.memory.Contains(ptr, len)) return Errno::kFAULT;
  *out = std::string(call.memory.Bytes(ptr, len));
  return Errno::kSUCCESS;
}

// The result may borrow the directory's own host descriptor as its parent, so the directory must
// stay open while `out` is in use. A path that climbs out of the directory comes back as
// kNOTCAPABLE.
Errno WasiHost::Resolve(uint32_t dir_fd, const std::string& path, bool follow, PathBeneath* out) {
  Fd* dir = Lookup(dir_fd);
  if (dir == nullptr) return Errno::kBADF;
  if (dir->kind != Fd::Kind::Directory) return Errno::kNOTDIR;
  return ErrnoFromHost(ResolveBeneath(dir->host_fd, path, follow, out));
}

// ---- arguments and environment ----

Errno WasiHost::StringsSizes(const std::vector<std::string>& list, const Call& call) {
  uint32_t count_ptr = call.U32(0), size_ptr = call.U32(1);
  if (!call.memory.Contains(count_ptr, 4) || !call.memory.Contains(size_ptr, 4)) return Errno::kFAULT;
  // Each string counts its terminating NUL: "a" and "bcd" need 2 + 4 = 6 bytes.
  uint64_t size = 0;
  for (const auto& s : list) size += s.size() + 1;
  if (size > UINT32_MAX) return Errno::kOVERFLOW;
  call.memory.StoreU32(count_ptr, static_cast<uint32_t>(list.size()));
  call.memory.StoreU32(size_ptr, static_cast<uint32_t>(size));
  return Errno::kSUCCESS;
}

// The pointers at call argument 0, the NUL-terminated strings at argument 1.
Errno WasiHost::StringsGet(const std::vector<std::string>& list, const Call& call) {
  // Held in 64 bits so that the additions below cannot wrap at 4 GiB.
  uint64_t pointers = call.U32(0), buffer = call.U32(1);
  uint64_t size = 0;
  for (const auto& s : list) size += s.size() + 1;
  // Both ranges are checked before the first store, so a call that faults has written nothing.
  if (!call.memory.Contains(pointers, uint64_t{4} * list.size()) || !call.memory.Contains(buffer, size)) {
    return Errno::kFAULT;
  }
  // With the buffer at 100, "a" and "bcd" get the pointers 100 and 102, and the buffer ends at
  // 106, the size StringsSizes announced.
  for (size_t i = 0; i < list.size(); i++) {
    call.memory.StoreU32(pointers + 4 * i, static_cast<uint32_t>(buffer));
    call.memory.StoreBytes(buffer, list[i]);
    call.memory.StoreU8(buffer + list[i].size(), 0);
    buffer += list[i].size() + 1;
  }
  return Errno::kSUCCESS;
}

Errno WasiHost::args_sizes_get(const Call& call) { return StringsSizes(args_, call); }
Errno WasiHost::args_get(const Call& call) { return StringsGet(args_, call); }
Errno WasiHost::environ_sizes_get(const Call& call) { return StringsSizes(environment_, call); }
Errno WasiHost::environ_get(const Call& call) { return StringsGet(environment_, call); }

// ---- process, clocks and randomness ----

Errno WasiHost::proc_exit(const Call& call) {
  *pending_exit_ = call.U32(0);
  return Errno::kSUCCESS;
}

// Argument 1, the precision the guest would like, has no influence on the reading.
Errno WasiHost::clock_time_get(const Call& call) {
  uint32_t id = call.U32(0), out = call.U32(2);
  // The guest's clock number indexes kClocks, so it is bounded before use.
  if (id >= std::size(kClocks)) return Errno::kINVAL;
  if (!call.memory.Contains(out, 8)) return Errno::kFAULT;
  struct timespec ts;
  if (clock_gettime(kClocks[id], &ts) != 0) return HostErrno();
  call.memory.StoreU64(out, Nanoseconds(ts));
  return Errno::kSUCCESS;
}

Errno WasiHost::clock_res_get(const Call& call) {
  uint32_t id = call.U32(0), out = call.U32(1);
  if (id >= std::size(kClocks)) return Errno::kINVAL;
  if (!call.memory.Contains(out, 8)) return Errno::kFAULT;
  struct timespec ts;
  if (clock_getres(kClocks[id], &ts) != 0) return HostErrno();
  call.memory.StoreU64(out, Nanoseconds(ts));
  return Errno::kSUCCESS;
}

// The leading :: in the body selects the host's function; without it the name would mean this
// method.
Errno WasiHost::sched_yield(const Call&) {
  ::sched_yield();
  return Errno::kSUCCESS;
}

// The guest's process gets the signal's default action, as far as it is
// the guest's own: one that ends a process ends the run; one that is
// ignored, or that stops a process, which nothing here would continue, is
// a no-op. The host process itself is never signalled.
Errno WasiHost::proc_raise(const Call& call) {
  // Preview 1's signal numbers, from 1. CHLD, CONT and URG (16, 17, 22) and
  // WINCH (27) are ignored by default; STOP, TSTP, TTIN and TTOU (18 to 21)
  // stop a process.
  static constexpr const char* kNames[] = {
      nullptr,  "HUP",  "INT",  "QUIT", "ILL",    "TRAP", "ABRT",  "BUS",  "FPE",  "KILL", "USR1",
      "SEGV",   "USR2", "PIPE", "ALRM", "TERM",   "CHLD", "CONT",  "STOP", "TSTP", "TTIN", "TTOU",
      "URG",    "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR",  "SYS"};
  uint32_t signal = call.U32(0);
  // Index 0 holds a null name, so it is refused together with numbers past 30, the last in the
  // table.
  if (signal == 0 || signal >= std::size(kNames)) return Errno::kINVAL;
  if ((signal >= 16 && signal <= 22) || signal == 27) return Errno::kSUCCESS;
  // The callback takes this text as soon as the handler returns and makes it the trap's message,
  // so the success below never reaches the guest. Signal 6 gives "the guest raised SIGABRT".
  raised_ = fmt::format("the guest raised SIG{}", kNames[signal]);
  return Errno::kSUCCESS;
}

Errno WasiHost::random_get(const Call& call) {
  uint32_t buf = call.U32(0), len = call.U32(1);
  if (!call.memory.Contains(buf, len)) return Errno::kFAULT;
  uint64_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues where it stopped. A length
  // of 0 makes no call.
  while (done < len) {
    ssize_t n = getrandom(call.memory.At(buf + done), len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HostErrno();
    }
    done += n;
  }
  return Errno::kSUCCESS;
}

// ---- reading and writing ----

Errno WasiHost::WriteOutput(Fd& fd, std::string_view bytes, uint64_t* written) {
  if (fd.output && fd.output->kind() != OutputStream::Kind::Fd) {
    // Discarded bytes count as written, so the guest sees a full write. The sink is not called for
    // an empty one.
    if (fd.output->kind() == OutputStream::Kind::Callback && !bytes.empty()) fd.output->sink()(bytes);
    *written += bytes.size();
    return Errno::kSUCCESS;
  }
  if (fd.kind == Fd::Kind::Input || fd.host_fd < 0) return Errno::kBADF;
  // Bytes written before the failure are already in *written, which lets fd_write tell a partial
  // write from a complete failure.
  if (!WriteAll(fd.host_fd, bytes, written)) return HostErrno();
  return Errno::kSUCCESS;
}

Errno WasiHost::ReadInput(Fd& fd, uint8_t* buffer, uint64_t length, uint64_t* read_bytes) {
  // Success with *read_bytes unchanged is what the guest sees as end of file.
  if (fd.input && fd.input->kind() == InputStream::Kind::Empty) return Errno::kSUCCESS;
  if (fd.input && fd.input->kind() == InputStream::Kind::Callback) {
    // The source's count is capped at the space it was given: if it answers 20 for a 16-byte
    // buffer, 16 are reported.
    size_t n = fd.input->source()(reinterpret_cast<char*>(buffer), length);
    *read_bytes += std::min<uint64_t>(n, length);
    return Errno::kSUCCESS;
  }
  if (fd.kind == Fd::Kind::Output || fd.host_fd < 0) return Errno::kBADF;
  // Repeats only after an interruption. One successful read ends the call, however short it was.
  for (;;) {
    ssize_t n = read(fd.host_fd, buffer, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HostErrno();
    }
    *read_bytes += n;
    return Errno::kSUCCESS;
  }
}

// A descriptor reads and writes only while it carries the right to: one
// given up with fd_fdstat_set_rights stays given up, whatever the host
// descriptor beneath it could still do.
Errno WasiHost::fd_write(const Call& call) {
  uint32_t iovs = call.U32(1), count = call.U32(2), out = call.U32(3);
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdWrite, &fd); e != Errno::kSUCCESS) return e;
  std::vector<Iovec> iovecs;
  if (Errno bad = CopyIovecs(call.memory, iovs, count, out, &iovecs); bad != Errno::kSUCCESS) return bad;
  uint64_t written = 0;
  for (auto [buf, len] : iovecs) {
    uint64_t before = written;
    Errno err = WriteOutput(*fd, call.memory.Bytes(buf, len), &written);
    if (err != Errno::kSUCCESS) {
      // An error is reported only when nothing was written. If 10 bytes went out before a later
      // buffer failed, the guest gets success and 10, so it does not send them twice.
      if (written == 0) return err;
      break;
    }
    if (written - before < len) break;
  }
  // CopyIovecs limited the total to 32 bits, so the cast loses nothing.
  call.memory.StoreU32(out, static_cast<uint32_t>(written));
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_read(const Call& call) {
  uint32_t iovs = call.U32(1), count = call.U32(2), out = call.U32(3);
  Fd* fd = nullptr;
  if (Errno e = Get(call.U32(0), kRightFdRead, &fd); e != Errno::kSUCCESS) return e;
  std::vector<Iovec> iovecs;
  if (Errno bad = CopyIovecs(call.memory, iovs, count, out, &iovecs); bad != Errno::kSUCCESS) return bad;
  uint64_t got = 0;
  for (auto [buf, len] : iovecs) {
    uint64_t before = got;
    Errno err = ReadInput(*fd, call.memory.At(buf), len, &got);
    if (err != Errno::kSUCCESS) {
      // Bytes already read have left the pipe or moved the file position, so they must be
      // reported; the error is returned only when there are none.
      if (got == 0) return err;
      break;
    }
    // A short read means no more is ready now; don't block for the rest.
    if (got - before < len) break;
  }
  call.memory.StoreU32(out, static_cast<uint32_t>(got));
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_seek(const Call& call) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  int64_t offset = static_cast<int64_t>(call.U64(1));
  uint32_t whence = call.U32(2), out = call.U32(3);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  if (whence >= std::size(kWhence)) return Errno::kINVAL;
  // Checked before lseek, so a bad result pointer leaves the file position where it was.
  if (!call.memory.Contains(out, 8)) return Errno::kFAULT;
  // Asking where one is, without moving, needs only the right to tell.
  bool tells = offset == 0 && kWhence[whence] == SEEK_CUR;
  // A descriptor without the tell right falls through to the other branch, where the right to seek
  // also allows the question.
  if (tells && (fd->rights & kRightFdTell)) {
    if (Errno e = Positioned(*fd, kRightFdTell); e != Errno::kSUCCESS) return e;
  } else if (Errno e = Positioned(*fd, kRightFdSeek); e != Errno::kSUCCESS) {
    return e;
  }
  off_t pos = lseek(fd->host_fd, static_cast<off_t>(offset), kWhence[whence]);
  if (pos < 0) return HostErrno();
  call.memory.StoreU64(out, static_cast<uint64_t>(pos));
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_close(const Call& call) {
  auto it = fds_.find(call.U32(0));
  if (it == fds_.end()) return Errno::kBADF;
  // Destroying the entry closes the host descriptor only if the entry owns it. For a standard
  // stream just the guest's number goes away.
  fds_.erase(it);
  return Errno::kSUCCESS;
}

// ---- descriptors ----

Errno WasiHost::fd_fdstat_get(const Call& call) {
  uint32_t out = call.U32(1);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  if (!call.memory.Contains(out, kFdstatSize)) return Errno::kFAULT;
  // A stream with no host descriptor, one that is discarded, empty or served by a callback, is
  // presented as a character device with no flags.
  uint8_t filetype = kFiletypeCharacterDevice;
  uint16_t flags = 0;
  if (fd->host_fd >= 0) {
    struct stat st;
    if (fstat(fd->host_fd, &st) != 0) return HostErrno();
    filetype = FiletypeOfMode(st.st_mode);
    int fl = fcntl(fd->host_fd, F_GETFL);
    if (fl >= 0) {
      if (fl & O_APPEND) flags |= kFdflagAppend;
      if (fl & O_NONBLOCK) flags |= kFdflagNonblock;
      // On Linux O_SYNC contains the O_DSYNC bit, so the whole mask is compared, and compared
      // first; testing for any common bit would report a data-only descriptor as fully
      // synchronous.
      if ((fl & O_SYNC) == O_SYNC) flags |= kFdflagSync;
      else if (fl & O_DSYNC) flags |= kFdflagDsync;
    }
  }
  std::memset(call.memory.At(out), 0, kFdstatSize);
  call.memory.StoreU8(out, filetype);
  call.memory.StoreU16(out + 2, flags);
  call.memory.StoreU64(out + 8, fd->rights);
  call.memory.StoreU64(out + 16, fd->inheriting_rights);
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_prestat_get(const Call& call) {
  uint32_t out = call.U32(1);
  Fd* fd = Lookup(call.U32(0));
  // The guest's start-up code walks descriptors from 3 until EBADF.
  if (fd == nullptr || !fd->preopen) return Errno::kBADF;
  if (!call.memory.Contains(out, kPrestatSize)) return Errno::kFAULT;
  std::memset(call.memory.At(out), 0, kPrestatSize);
  call.memory.StoreU8(out, 0);  // a directory
  // The length excludes a terminator, and fd_prestat_dir_name does not write one either.
  call.memory.StoreU32(out + 4, static_cast<uint32_t>(fd->preopen_name.size()));
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_prestat_dir_name(const Call& call) {
  uint32_t buf = call.U32(1), len = call.U32(2);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr || !fd->preopen) return Errno::kBADF;
  if (!call.memory.Contains(buf, len)) return Errno::kFAULT;
  // A longer buffer is accepted, and the bytes after the name are left as they were.
  if (len < fd->preopen_name.size()) return Errno::kNAMETOOLONG;
  call.memory.StoreBytes(buf, fd->preopen_name);
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_filestat_get(const Call& call) {
  uint32_t out = call.U32(1);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  if (!call.memory.Contains(out, kFilestatSize)) return Errno::kFAULT;
  // Zeroed because a stream without a host descriptor fills in only the type, and its other fields
  // must read as 0.
  struct stat st = {};
  if (fd->host_fd >= 0) {
    if (fstat(fd->host_fd, &st) != 0) return HostErrno();
  } else {
    st.st_mode = S_IFCHR;
  }
  StoreFilestat(call.memory, out, st);
  return Errno::kSUCCESS;
}

// ---- paths ----

Errno WasiHost::path_open(const Call& call) {
  // The requested rights choose the access mode, the path is resolved to a parent and one name,
  // that name is opened, and the rights are then cut down to what the directory may pass on.
  // Arguments 2 and 3 are the path's pointer and length.
  uint32_t dir_fd = call.U32(0), lookup = call.U32(1), oflags = call.U32(4);
  uint64_t rights = call.U64(5), inheriting = call.U64(6);
  uint32_t fdflags = call.U32(7), out = call.U32(8);
  std::string path;
  if (Errno e = ReadPath(call, 2, &path); e != Errno::kSUCCESS) return e;
  // Checked before anything is opened, so a bad result pointer cannot leave a created or truncated
  // file behind.
  if (!call.memory.Contains(out, 4)) return Errno::kFAULT;
  if ((oflags & kOflagCreat) && (oflags & kOflagDirectory)) return Errno::kINVAL;
  // Truncating on open sets the file's size by its path: the directory must
  // carry that right, whatever rights the new descriptor asks for.
  if (oflags & kOflagTrunc) {
    Fd* dir = nullptr;
    if (Errno e = Get(dir_fd, kRightPathFilestatSetSize, &dir); e != Errno::kSUCCESS) return e;
  }

  // Read rights alone give O_RDONLY, write rights alone O_WRONLY, and both O_RDWR. With neither,
  // the file is opened read-only, since the host needs some mode.
  bool reads = rights & (kRightFdRead | kRightFdReaddir);
  bool writes = rights & (kRightFdDatasync | kRightFdWrite | kRightFdAllocate | kRightFdFilestatSetSize);
  // Opened without blocking, so that a named pipe with no other end (or a
  // device that waits) cannot hold the run in open; the descriptor blocks
  // again afterwards unless the guest asked otherwise.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  flags |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (oflags & kOflagCreat) flags |= O_CREAT;
  if (oflags & kOflagDirectory) flags |= O_DIRECTORY;
  if (oflags & kOflagExcl) flags |= O_EXCL;
  if (oflags & kOflagTrunc) flags |= O_TRUNC;
  if (fdflags & kFdflagAppend) flags |= O_APPEND;
  if (fdflags & kFdflagDsync) flags |= O_DSYNC;
  // Synchronised reads are served by the stronger O_SYNC.
  if (fdflags & (kFdflagSync | kFdflagRsync)) flags |= O_SYNC;

  PathBeneath where;
  // "link/" names the directory the link leads to, so a trailing slash follows the link even when
  // the guest did not ask for it.
  bool follow = (lookup & kLookupSymlinkFollow) || EndsInSlash(path);
  if (Errno e = Resolve(dir_fd, path, follow, &where); e != Errno::kSUCCESS) return e;
  if (where.must_be_directory) {
    // No file is created under a directory's name.
    if (oflags & kOflagCreat) return Errno::kISDIR;
    flags |= O_DIRECTORY;
  }
  // The name is a single component and the flags include O_NOFOLLOW, so a link still standing here
  // makes the open fail; if the kernel followed it, it could lead outside the mounted directory.
  int host = openat(where.parent, where.name.c_str(), flags, 0666);
  if (host < 0) return HostErrno();
  // Takes ownership at once, so the early returns below close the descriptor.
  UniqueFd opened(host);
  if (!(fdflags & kFdflagNonblock) && fcntl(host, F_SETFL, fcntl(host, F_GETFL) & ~O_NONBLOCK) != 0) {
    return HostErrno();
  }
  struct stat st;
  if (fstat(host, &st) != 0) return HostErrno();
  // The new descriptor carries what was asked for, as far as its parent may
  // pass it on and its kind allows: a directory never the rights to its
  // bytes, a file never the rights of a directory.
  uint64_t passed_on = Lookup(dir_fd)->inheriting_rights;
  Fd fd;
  fd.kind = S_ISDIR(st.st_mode) ? Fd::Kind::Directory : Fd::Kind::File;
  if (fd.kind == Fd::Kind::Directory) {
    fd.rights = rights & passed_on & kDirectoryRights;
    // Cut by the parent's own inheriting rights, so rights can only shrink along a chain of opens:
    // a right the first directory cannot pass on is out of reach for everything opened beneath it.
    fd.inheriting_rights = inheriting & passed_on;
  } else {
    fd.rights = rights & passed_on & kFileRights;
  }
  fd.host_fd = host;
  fd.owned = std::move(opened);
  // The range at `out` was checked at the start, so the guest learns the number of the descriptor
  // just added.
  call.memory.StoreU32(out, Insert(std::move(fd)));
  return Errno::kSUCCESS;
}

Errno WasiHost::path_filestat_get(const Call& call) {
  uint32_t dir_fd = call.U32(0), lookup = call.U32(1), out = call.U32(4);
  std::string path;
  if (Errno e = ReadPath(call, 2, &path); e != Errno::kSUCCESS) return e;
  if (!call.memory.Contains(out, kFilestatSize)) return Errno::kFAULT;
  PathBeneath where;
  bool follow = (lookup & kLookupSymlinkFollow) || EndsInSlash(path);
  if (Errno e = Resolve(dir_fd, path, follow, &where); e != Errno::kSUCCESS) return e;
  struct stat st;
  // Resolve has already followed the link if that was wanted. A link found here is therefore
  // described itself, and the kernel is kept from following it.
  if (fstatat(where.parent, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return HostErrno();
  if (where.must_be_directory && !S_ISDIR(st.st_mode)) return Errno::kNOTDIR;
  StoreFilestat(call.memory, out, st);
  return Errno::kSUCCESS;
}

Errno WasiHost::path_create_directory(const Call& call) {
  std::string path;
  if (Errno e = ReadPath(call, 1, &path); e != Errno::kSUCCESS) return e;
  PathBeneath where;
  if (Errno e = Resolve(call.U32(0), path, false, &where); e != Errno::kSUCCESS) return e;
  // A trailing "/" needs no check, since a directory is what is being made. The last component is
  // not followed, so an existing link of that name makes the call fail. The host's umask reduces
  // the mode.
  if (mkdirat(where.parent, where.name.c_str(), 0777) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

Errno WasiHost::path_remove_directory(const Call& call) {
  std::string path;
  if (Errno e = ReadPath(call, 1, &path); e != Errno::kSUCCESS) return e;
  PathBeneath where;
  if (Errno e = Resolve(call.U32(0), path, false, &where); e != Errno::kSUCCESS) return e;
  if (Errno e = CheckDirectoryPath(where); e != Errno::kSUCCESS) return e;
  // A path that ends at the directory itself has the name ".", which the host refuses to remove.
  if (unlinkat(where.parent, where.name.c_str(), AT_REMOVEDIR) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

Errno WasiHost::path_unlink_file(const Call& call) {
  std::string path;
  if (Errno e = ReadPath(call, 1, &path); e != Errno::kSUCCESS) return e;
  PathBeneath where;
  if (Errno e = Resolve(call.U32(0), path, false, &where); e != Errno::kSUCCESS) return e;
  // With a trailing "/" a regular file or a link is refused as not a directory, and a real
  // directory is then refused by the host, because unlinkat is called without AT_REMOVEDIR.
  if (Errno e = CheckDirectoryPath(where); e != Errno::kSUCCESS) return e;
  if (unlinkat(where.parent, where.name.c_str(), 0) != 0) return HostErrno();
  return Errno::kSUCCESS;
}

Errno WasiHost::path_rename(const Call& call) {
  // Arguments 0 to 2 give the old directory and path, and 3 to 5 the new ones. Links at the end of
  // either path are not followed, so a link is itself moved or replaced.
  std::string from, to;
  if (Errno e = ReadPath(call, 1, &from); e != Errno::kSUCCESS) return e;
  if (Errno e = ReadPath(call, 4, &to); e != Errno::kSUCCESS) return e;
  PathBeneath old_where, new_where;
  if (Errno e = Resolve(call.U32(0), from, false, &old_where); e != Errno::kSUCCESS) return e;
  if (Errno e = Resolve(call.U32(3), to, false, &new_where); e != Errno::kSUCCESS) return e;
  // A trailing "/" on either side means a directory is moved.
  if (new_where.must_be_directory) old_where.must_be_directory = true;
  // Renaming a file "a" to "b/" fails here even when "b" does not exist, because the slash on the
  // new path was carried over to the old one.
  if (Errno e = CheckDirectoryPath(old_where); e != Errno::kSUCCESS) return e;
  if (Errno e = CheckDirectoryPath(new_where); e != Errno::kSUCCESS) return e;
  if (renameat(old_where.parent, old_where.name.c_str(), new_where.parent, new_where.name.c_str()) != 0) {
    return HostErrno();
  }
  return Errno::kSUCCESS;
}

// ---- directory listings ----

// "." and ".." first, as every directory lists them, then the other entries
// in byte order of their names, so that a listing is the same on every run.
// The mounted directory is the root of what the guest sees: its ".." is
// itself, and says nothing of the host's directory above it.
Errno WasiHost::TakeListing(Fd& fd) {
  struct stat self, parent;
  if (fstat(fd.host_fd, &self) != 0) return HostErrno();
  // The preopen flag covers the original descriptor, and the device and inode pair covers the same
  // directory opened again through a path.
  bool root = fd.preopen || mount_root_ == std::pair<uint64_t, uint64_t>{self.st_dev, self.st_ino};
  if (root) {
    parent = self;
  } else if (fstatat(fd.host_fd, "..", &parent, AT_SYMLINK_NOFOLLOW) != 0) {
    return HostErrno();
  }
  // Opening "." gives a new descriptor with its own read position, so each listing starts at the
  // first entry, and closedir can close it without touching the guest's.
  int dup = openat(fd.host_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return HostErrno();
  DIR* dir = fdopendir(dup);
  if (dir == nullptr) {
    // The error is taken before close, which may overwrite errno. The descriptor still has to be
    // closed here, because a failed fdopendir does not take it over.
    Errno e = HostErrno();
    close(dup);
    return e;
  }
  // Cleared only once the directory is open, so a failure above leaves the previous listing in
  // place.
  fd.listing.clear();
  fd.listing.push_back({".", self.st_ino, kFiletypeDirectory});
  fd.listing.push_back({"..", parent.st_ino, kFiletypeDirectory});
  while (struct dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    uint8_t type = kFiletypeUnknown;
    switch (ent->d_type) {
      case DT_REG: type = kFiletypeRegularFile; break;
      case DT_DIR: type = kFiletypeDirectory; break;
      case DT_LNK: type = kFiletypeSymbolicLink; break;
      case DT_CHR: type = kFiletypeCharacterDevice; break;
      case DT_BLK: type = kFiletypeBlockDevice; break;
      case DT_SOCK: type = kFiletypeSocketStream; break;
      // Some file systems do not report types in their entries, so the entry is examined itself.
      // If that fails, it stays unknown.
      case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = FiletypeOfMode(st.st_mode);
        break;
      }
      default: break;
    }
    fd.listing.push_back({std::move(name), ent->d_ino, type});
  }
  closedir(dir);
  // Sorting starts after the two fixed entries: files "a", "B" and ".x" are listed as ".", "..",
  // ".x", "B", "a".
  std::sort(fd.listing.begin() + 2, fd.listing.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return Errno::kSUCCESS;
}

Errno WasiHost::fd_readdir(const Call& call) {
  uint32_t buf = call.U32(1), len = call.U32(2), out = call.U32(4);
  uint64_t cookie = call.U64(3);
  Fd* fd = Lookup(call.U32(0));
  if (fd == nullptr) return Errno::kBADF;
  if (fd->kind != Fd::Kind::Directory) return Errno::kNOTDIR;
  if (!call.memory.Contains(buf, len) || !call.memory.Contains(out, 4)) return Errno::kFAULT;
  // A cookie is an index into the stored listing. Cookie 0 takes a new snapshot and later cookies
  // continue in the same one, so files created or removed meanwhile neither shift nor repeat
  // entries. A descriptor that has not been listed yet gets its snapshot whatever the cookie.
  if (cookie == 0 || fd->listing.empty()) {
    if (Errno e = TakeListing(*fd); e != Errno::kSUCCESS) return e;
  }
  // Entries are written whole while they fit; the last one may be cut off,
  // which tells the guest that its buffer was filled.
  uint64_t used = 0;
  for (uint64_t i = cookie; i < fd->listing.size() && used < len; i++) {
    const DirEntry& entry = fd->listing[i];
    std::string record(kDirentSize, '\0');
    // The cookie stored with an entry is the index of the one after it, so the guest resumes
    // behind the last entry it received whole.
    uint64_t next = i + 1;
    uint32_t name_len = static_cast<uint32_t>(entry.name.size());
    std::memcpy(record.data(), &next, 8);
    std::memcpy(record.data() + 8, &entry.inode, 8);
    std::memcpy(record.data() + 16, &name_len, 4);
    record[20] = static_cast<char>(entry.filetype);
    record += entry.name;
    // With 24-byte headers and a 30-byte buffer, "." takes 25 bytes and ".." is cut to 5, so 30
    // are reported. A guest that passes the cookie from "." then gets ".." in full.
    uint64_t n = std::min<uint64_t>(record.size(), len - used);
    call.memory.StoreBytes(buf + used, std::string_view(record).substr(0, n));
    used += n;
  }
  call.memory.StoreU32(out, static_cast<uint32_t>(used));
  return Errno::kSUCCESS;
}

// ---- sockets ----

// No socket is ever handed to the guest: every descriptor it holds is a
// stream, a file or a directory.
Errno WasiHost::NotASocket(uint32_t fd) { return Lookup(fd) == nullptr ? Errno::kBADF : Errno::kNOTSOCK; }
// The four socket calls look only at the descriptor number: an open one such as 1 gives kNOTSOCK
// and an unknown one kBADF, and the guest's pointers are neither checked nor written.
Errno WasiHost::sock_accept(const Call& call) { return NotASocket(call.U32(0)); }
Errno WasiHost::sock_recv(const Call& call) { return NotASocket(call.U32(0)); }
Errno WasiHost::sock_send(const Call& call) { return NotASocket(call.U32(0)); }
Errno WasiHost::sock_shutdown(const Call& call) { return NotASocket(call.U32(0)); }

}  // namespace ryn::runtime
