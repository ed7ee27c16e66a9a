// The compiled engine: each module is translated to C (runtime/engine/
// translate.h), compiled by the system C compiler into a shared object,
// loaded into the process and called through its glue. Host functions are
// the same C++ callbacks the interpreter calls, over the module's memory.
// A module too large to compile in reasonable time (see the bounds below)
// is declined, and runs in the interpreter.
//
// Compiled modules are kept in a private cache under the user's cache
// directory ($XDG_CACHE_HOME, else ~/.cache; then ryn/compiled), named by a
// SHA-256 of the module bytes, the translator and glue versions, the
// compiler's identity and flags and the C runtime's source. Loading a shared
// object runs its code, so the cache is used only when nobody else can
// change the way to it: it is entered from "/" one directory at a time,
// and every directory on the way must be the user's or the superuser's and
// writable by nobody else (or sticky, like /tmp); the cache itself and each
// entry must be the user's alone, and an entry's checksum must match. An
// entry that fails is rebuilt, and a cache that cannot be trusted is not
// used at all (each module is then built in a private temporary
// directory). What is loaded is the file opened and checked, through its
// descriptor, never a path looked up again. The C runtime, the same for
// every module, is compiled once into an object kept in the cache by the
// same rules, and linked with each module.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "runtime/engine/engine.h"
#include "runtime/sandbox.h"
#include "support/error.h"

namespace ryn::runtime::compiled {

// What compiling needs: the C compiler, the C runtime's source, and their
// identity for the cache key.
struct Toolchain {
  std::string compiler;        // an absolute path
  std::string runtime_source;  // wasm-rt-impl.c
  std::vector<std::string> flags;
  std::string identity;
};

// The toolchain of this machine, looked up once; none when a part is
// missing.
const std::optional<Toolchain>& FindToolchain();

// The cache directory as configured by the environment; "" when neither
// XDG_CACHE_HOME nor HOME gives one.
std::string CacheDirectory();

// The directory at the absolute `path`, open (O_PATH), entered from "/" one
// component at a time with no link followed by the kernel: a link the user
// or the superuser made is read and its target entered by the same rules.
// Every directory on the way must be trusted as above, the last one the
// user's alone; the last `creatable` components of `path` are made (mode
// 0700) when missing. An invalid descriptor when any of it fails.
UniqueFd OpenTrustedDirectory(std::string_view path, size_t creatable);

// What makes a module's C text slow to compile: its size in bytes, its
// largest function's, and the most memory accesses in one function (each
// a bounds check with its own way out to a trap).
struct CSize {
  uint64_t total = 0;
  uint64_t largest_function = 0;
  uint64_t most_accesses = 0;
};
CSize MeasureC(std::string_view c_source);

// The most C the compiler is given, past which a module runs in the
// interpreter: waiting on the C compiler would cost more than the
// interpreter's whole run of all but the longest programs. Compile times
// at -O2 on a loaded machine (8 cores, load 11-17), one function each:
//
//   one function's C          memory accesses   seconds   peak memory
//   35 KB                     303               1.9       50 MB
//   111 KB                    1,003             5.0       75 MB
//   291 KB (a whole 422 KB)   962               4.8       97 MB
//   328 KB                    3,003             37        147 MB
//   136 KB (a whole 639 KB)   286               4.0       106 MB
//   384 KB                    2                 2.6       90 MB
//   544 KB (a whole 684 KB)   17                2.3       74 MB
//   962 KB                    2                 4.1       173 MB
//   1.9 MB                    2                 13.7      312 MB
//   7.7 MB                    2                 38-60     1 GB
//
// Straight-line code costs about 2-7 s a megabyte, rising with size; memory
// accesses cost about the square of their number in one function (the
// compiler's work over all the paths out to a trap). The largest program
// of the run corpus is 684 KB of C, its largest function 544 KB and the
// most accesses in one function 962: all of them compile.
inline constexpr uint64_t kMaxModuleC = uint64_t{4} << 20;
inline constexpr uint64_t kMaxFunctionC = uint64_t{1} << 20;
inline constexpr uint64_t kMaxFunctionAccesses = 1200;

// A function whose code is this large is far past the bound on its C text
// (each byte of code is 10-12 bytes of C in the largest functions of the
// table above), and is declined before it is translated: translating
// 650 KB of code takes 2 s, more than the interpreter's whole run of it.
inline constexpr uint64_t kMaxFunctionCode = uint64_t{128} << 10;

// The size in bytes of the largest function body of the module `wasm`; 0
// when it has none or its sections do not parse (its translation then says
// why).
uint64_t LargestFunctionCode(std::string_view wasm);

// Why a module of `size` is not compiled (it runs in the interpreter); ""
// when it is within the bounds.
std::string PastCompileBound(CSize size);

// What an engine does with a module that is not in the cache: build it at
// once, or, for a runtime that can turn to the interpreter, start a job
// that builds it for the next run and refuse it (with
// kBuildingInBackground, or why the module is declined when an earlier job
// found it so). A compile takes ten times as long as the interpreter's
// whole run of a small program or test file, so the first run of a changed
// module runs in the interpreter and the runs after it in compiled code.
enum class Miss { Build, BuildInBackground };
inline constexpr char kBuildingInBackground[] = "the module is being compiled for the next run";

std::unique_ptr<engine::Engine> NewEngine(const Toolchain& toolchain, Miss miss);

// Starts the job that builds `bytes` into the cache for the next run,
// unless the cache has it or knows it declined, or cannot be used: the
// job's process id, or -1 when none is started.
//
// The job is a process of its own that outlives this one, at a low
// priority, bounded in CPU time (the C compiler's too) and in wall time,
// and at most kBackgroundJobs run at once for a cache (others give up at
// once; a later run starts them again). It works in a directory of its
// own inside the cache that it holds a lock on, and its entry appears only
// by a rename, whole, so a job killed at any point leaves nothing that is
// loaded; the next job removes what a dead one left. A module it declines,
// or whose compile runs out of time, is recorded in the cache (its key and
// ".declined", with the reason), so that later runs go straight to the
// interpreter.
pid_t BuildForNextRun(const Toolchain& toolchain, std::string_view bytes);

// Called first thing by the main of an executable that runs background
// jobs itself (ryn). When `argv` names a job (kJobProcessName alone), runs
// the job on the module read from standard input and returns true: the
// process then ends. Otherwise records that a job is started as a new
// process of this executable, which costs this one far less than a copy
// of itself (fork), the way of every other executable, and returns false.
bool ServeBackgroundJob(int argc, char** argv);
inline constexpr char kJobProcessName[] = "ryn-compile-job";

inline constexpr int kBackgroundJobs = 2;
inline constexpr unsigned kBackgroundCpuSeconds = 120;
inline constexpr unsigned kBackgroundSeconds = 600;

}  // namespace ryn::runtime::compiled
