// The WASI preview 1 host functions. Each instance gets its own WasiHost with
// its arguments, environment, standard streams and table of open files; the
// host functions it imports work on that state and on the memory of their
// caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/engine/engine.h"
#include "runtime/guest_memory.h"
#include "runtime/runtime.h"
#include "runtime/sandbox.h"
#include "support/error.h"

namespace ryn::runtime {

// The import module name of the host functions.
inline constexpr std::string_view kWasiModule = "wasi_snapshot_preview1";

// WASI error numbers, as the guest sees them.
enum class Errno : uint16_t {
#define WASI_ERRNO_HOST(name, number) k##name = number,
#define WASI_ERRNO_ONLY(name, number) k##name = number,
#include "runtime/wasi_errno.def"
#undef WASI_ERRNO_HOST
#undef WASI_ERRNO_ONLY
};

// The WASI error number of a host errno value (kEscapeAttempt: NOTCAPABLE).
Errno ErrnoFromHost(int host_errno);

class WasiHost {
 public:
  // Opens the mounted directory, when there is one. `pending_exit` receives
  // the code of proc_exit while the guest unwinds.
  static support::Result<std::unique_ptr<WasiHost>> New(const ModuleConfig& config,
                                                         std::optional<uint32_t>* pending_exit);

  // The signature of a preview 1 function, none for a name outside it.
  static std::optional<engine::FuncType> Signature(std::string_view name);
  // The host function behind a preview 1 name that Signature accepted.
  engine::HostCallback Callback(std::string_view name);

 private:
  struct DirEntry {
    std::string name;
    uint64_t inode;
    uint8_t filetype;
  };
  // One open guest file descriptor.
  struct Fd {
    enum class Kind { Input, Output, Directory, File };
    Kind kind;
    UniqueFd owned;     // a file or directory opened for the guest
    int host_fd = -1;   // the descriptor to use, owned or the host's own
    std::optional<InputStream> input;
    std::optional<OutputStream> output;
    uint64_t rights = 0;             // what the guest may do with it
    uint64_t inheriting_rights = 0;  // what may be opened beneath it
    std::string preopen_name;      // a mounted directory's guest path
    bool preopen = false;
    std::vector<DirEntry> listing;  // fd_readdir's snapshot, retaken at cookie 0
  };
  // The arguments of one call, read as the guest passed them.
  struct Call {
    const std::vector<uint64_t>& params;
    GuestMemory memory;
    uint32_t U32(size_t i) const { return static_cast<uint32_t>(params[i]); }
    uint64_t U64(size_t i) const { return params[i]; }
  };
  using Handler = Errno (WasiHost::*)(const Call&);

  explicit WasiHost(std::optional<uint32_t>* pending_exit) : pending_exit_(pending_exit) {}

  Fd* Lookup(uint32_t fd);
  // The descriptor `number` when it carries every right in `rights`: BADF
  // when there is none, NOTCAPABLE when it lacks one of them.
  Errno Get(uint32_t number, uint64_t rights, Fd** out);
  uint32_t Insert(Fd fd);
  Errno ReadPath(const Call& call, size_t ptr_param, std::string* out);
  // Resolves a guest path beneath the directory `dir_fd`.
  Errno Resolve(uint32_t dir_fd, const std::string& path, bool follow, PathBeneath* out);
  Errno StringsSizes(const std::vector<std::string>& list, const Call& call);
  Errno StringsGet(const std::vector<std::string>& list, const Call& call);
  Errno WriteOutput(Fd& fd, std::string_view bytes, uint64_t* written);
  Errno ReadInput(Fd& fd, uint8_t* buffer, uint64_t length, uint64_t* read);
  Errno TakeListing(Fd& fd);
  // A stream, a file or a directory the guest may not read or write at a
  // position: ESPIPE, NOTCAPABLE or none.
  Errno Positioned(const Fd& fd, uint64_t rights);
  Errno NotASocket(uint32_t fd);

#define WASI_FUNCTION(name, params, results) Errno name(const Call& call);
#include "runtime/wasi_functions.def"
#undef WASI_FUNCTION

  std::optional<uint32_t>* pending_exit_;
  std::vector<std::string> args_;
  std::vector<std::string> environment_;
  std::map<uint32_t, Fd> fds_;
  // The mounted directory's device and inode: the directory whose ".." the
  // guest's listings show as itself, however the guest reached it.
  std::optional<std::pair<uint64_t, uint64_t>> mount_root_;
  // Set by proc_raise to the message that ends the run.
  std::optional<std::string> raised_;
};

}  // namespace ryn::runtime
