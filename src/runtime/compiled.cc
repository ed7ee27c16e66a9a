#include "runtime/compiled.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <pthread.h>
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <ucontext.h>
#include <unistd.h>
#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>

#include <wasm-rt.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "fmt/format.h"
#include "runtime/engine/translate.h"
#include "runtime/sandbox.h"
#include "support/process.h"
#include "support/sha256.h"

namespace ryn::runtime::compiled {

namespace {

using engine::ExternKind;
using engine::FuncType;
using engine::GlobalType;
using engine::Handle;
using engine::ValueType;

// ---- the glue's interface (see translate.cc) ----

struct HostBlock {
  int (*call)(void* ctx, uint32_t import, const uint64_t* args, uint64_t* results);
  void* ctx;
};

struct GlueApi {
  int version;
  const char* description;
  size_t (*instance_size)();
  void (*init)();
  int (*instantiate)(void*, HostBlock*, uintptr_t);
  void (*free)(void*);
  int (*call)(void*, uint32_t, const uint64_t*, uint64_t*, uintptr_t);
  void* (*ref)(void*, uint32_t);
  wasm_rt_memory_t* (*first_memory)(void*);
  void (*last_oob)(uint64_t*);
};

// ---- the module's description ----

struct ExportDesc {
  std::string name;
  ExternKind kind;
  uint32_t index;  // the glue's number of the export
  bool callable = false;
  FuncType func;
  long import = -1;  // a function export that re-exports this import
  GlobalType global{ValueType::I32, false};
};

struct Description {
  std::vector<engine::Import> imports;
  std::vector<ExportDesc> exports;
  bool has_memory = false;
  std::vector<uint64_t> pages;   // each memory's initial pages
  std::vector<uint64_t> tables;  // each table's initial entries
};

std::string Unhex(std::string_view hex) {
  if (hex == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

bool TypeOfLetter(char c, ValueType* out) {
  switch (c) {
    case 'i': *out = ValueType::I32; return true;
    case 'I': *out = ValueType::I64; return true;
    case 'f': *out = ValueType::F32; return true;
    case 'F': *out = ValueType::F64; return true;
    default: return false;
  }
}

bool TypesOf(const std::string& letters, std::vector<ValueType>* out) {
  if (letters == "-") return true;
  for (char c : letters) {
    ValueType t;
    if (!TypeOfLetter(c, &t)) return false;
    out->push_back(t);
  }
  return true;
}

bool ParseDescription(const char* text, Description* out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "import") {
      std::string module, name, params, results;
      words >> module >> name >> params >> results;
      engine::Import imp{Unhex(module), Unhex(name), ExternKind::Func, {}};
      if (!TypesOf(params, &imp.func.params) || !TypesOf(results, &imp.func.results)) return false;
      out->imports.push_back(std::move(imp));
    } else if (what == "export") {
      std::string name, kind;
      ExportDesc e;
      words >> name >> kind >> e.index;
      e.name = Unhex(name);
      if (kind == "func") {
        std::string params, results;
        words >> params >> results >> e.import;
        e.kind = ExternKind::Func;
        e.callable = params != "x";
        if (e.callable && (!TypesOf(params, &e.func.params) || !TypesOf(results, &e.func.results))) return false;
      } else if (kind == "global") {
        std::string type;
        int mut = 0;
        words >> type >> mut;
        e.kind = ExternKind::Global;
        if (type == "x") continue;  // a reference global: the host cannot hold it
        if (!TypeOfLetter(type[0], &e.global.type)) return false;
        e.global.is_mutable = mut != 0;
      } else if (kind == "memory") {
        e.kind = ExternKind::Memory;
      } else if (kind == "table") {
        e.kind = ExternKind::Table;
      } else if (kind == "tag") {
        e.kind = ExternKind::Tag;
      } else {
        return false;
      }
      out->exports.push_back(std::move(e));
    } else if (what == "memory") {
      out->has_memory = true;
    } else if (what == "pages") {
      uint64_t n = 0;
      words >> n;
      out->pages.push_back(n);
    } else if (what == "table") {
      uint64_t n = 0;
      words >> n;
      out->tables.push_back(n);
    } else if (!what.empty()) {
      return false;
    }
    if (words.fail()) return false;
  }
  return true;
}

// ---- the cache ----

// An entry is the shared object, the largest frame of the module's code
// (8 bytes, little-endian; 0 when unknown), this magic and a SHA-256 of
// everything before the magic.
constexpr char kMagic[8] = {'r', 'y', 'n', 'n', 'a', 't', '\0', '\2'};
constexpr size_t kTrailer = 8 + sizeof kMagic + 32;

// A file or directory only the user can change: theirs and writable by
// nobody else.
bool Private(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// A directory on the way to the cache that nobody but the user and the
// superuser can change: theirs or the superuser's, and writable by nobody
// else, or sticky (like /tmp), where others may add names but never take
// or rename the user's.
bool Trusted(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool ReadFd(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

bool WriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FileContents(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  bool ok = ReadFd(fd, &out);
  ::close(fd);
  return ok ? out : "";
}

std::string WithTrailer(std::string object, uint64_t frame) {
  for (int i = 0; i < 8; i++) object += static_cast<char>(frame >> (8 * i) & 0xff);
  auto digest = support::Sha256::Of(object);
  object.append(kMagic, sizeof kMagic);
  object.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return object;
}

// Whether `bytes` is a whole entry; its largest frame in `frame`.
bool TrailerMatches(const std::string& bytes, uint64_t* frame) {
  if (bytes.size() <= kTrailer) return false;
  size_t body = bytes.size() - sizeof kMagic - 32;
  if (std::memcmp(bytes.data() + body, kMagic, sizeof kMagic) != 0) return false;
  auto digest = support::Sha256::Of(std::string_view(bytes).substr(0, body));
  if (std::memcmp(bytes.data() + body + sizeof kMagic, digest.data(), digest.size()) != 0) return false;
  *frame = 0;
  for (int i = 0; i < 8; i++) *frame |= uint64_t{static_cast<unsigned char>(bytes[body - 8 + i])} << (8 * i);
  return true;
}

// A loaded shared object and what its glue says of the module.
struct Library {
  void* dl = nullptr;
  const GlueApi* api = nullptr;
  Description description;
  // Loaded from the cache: it stays loaded until the process ends.
  bool kept = false;
  // The largest stack frame of the module's code in bytes; 0 when unknown.
  uint64_t frame = 0;
  // The descriptor the object was loaded through, open while it is loaded
  // (see LoadObject).
  UniqueFd file;
};

// The objects loaded for good, each known by the file it was loaded from
// (its device and inode, which no other file can take while the object
// maps it).
struct KeptObject {
  dev_t device;
  ino_t inode;
  void* dl;
  const GlueApi* api;
  Description description;
};

struct KeptObjects {
  std::mutex mutex;
  std::vector<KeptObject> objects;
};

KeptObjects& Kept() {
  static KeptObjects* kept = new KeptObjects;  // never destroyed: the objects stay loaded
  return *kept;
}

// Loads the shared object open at `fd` and checks its glue; false (and
// closed) when it is not one of ours. The loader maps exactly the file
// behind the descriptor, through its name under /proc/self/fd: a path
// would be looked up again, and whoever could change a directory on it
// between the check and the load would choose the code that runs. The
// loader knows an object by the name it was opened under, so the
// descriptor stays open, and that name taken, for as long as the object is
// loaded.
bool LoadObject(UniqueFd fd, Library* out) {
  std::string name = "/proc/self/fd/" + std::to_string(fd.get());
  void* dl = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) return false;
  using ApiFn = const GlueApi* (*)();
  auto fn = reinterpret_cast<ApiFn>(::dlsym(dl, "ryn_module_api"));
  const GlueApi* api = fn ? fn() : nullptr;
  Description description;
  if (api == nullptr || api->version != engine::kGlueVersion || !ParseDescription(api->description, &description)) {
    ::dlclose(dl);
    return false;
  }
  // The loader had this file mapped already, under another name, and now
  // knows it by this one too for as long as it stays mapped: the name must
  // never be given to another file, so the descriptor is never closed.
  struct link_map* map = nullptr;
  if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || name != map->l_name) fd.release();
  api->init();
  out->dl = dl;
  out->api = api;
  out->description = std::move(description);
  out->file = std::move(fd);
  return true;
}

// Loads the entry open at `fd` when it is a regular file, private and
// whole. With `keep`, the object stays loaded until the process ends, and
// so does its descriptor; an entry whose file is loaded already takes that
// object, as the loader itself would, without giving it another name (see
// LoadObject).
bool LoadEntry(UniqueFd fd, bool keep, Library* out) {
  struct stat st;
  std::string bytes;
  uint64_t frame = 0;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Private(st) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0 || !ReadFd(fd.get(), &bytes) || !TrailerMatches(bytes, &frame)) {
    return false;
  }
  out->frame = frame;
  if (!keep) return LoadObject(std::move(fd), out);
  KeptObjects& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  for (const KeptObject& k : kept.objects) {
    if (k.device != st.st_dev || k.inode != st.st_ino) continue;
    out->dl = k.dl;
    out->api = k.api;
    out->description = k.description;
    out->kept = true;
    return true;
  }
  if (!LoadObject(std::move(fd), out)) return false;
  out->kept = true;
  out->file.release();
  kept.objects.push_back({st.st_dev, st.st_ino, out->dl, out->api, out->description});
  return true;
}

// A fresh name for a file being written in the cache.
std::string TemporaryName() {
  uint8_t random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    uint64_t fallback = static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(std::time(nullptr)) ^
                        reinterpret_cast<uintptr_t>(&random);
    std::memcpy(random, &fallback, sizeof random);
  }
  return ".tmp-" + support::Sha256::Hex(support::Sha256::Of(std::string_view(reinterpret_cast<char*>(random), 8)))
                       .substr(0, 16);
}

// Writes the entry `name` in the directory `dir` through a temporary file
// and a rename, so that a run at the same time sees the old entry, the new
// one or none, never half of one. The file written, open, or -1.
UniqueFd StoreEntry(int dir, const std::string& name, const std::string& bytes) {
  std::string tmp = TemporaryName();
  UniqueFd fd(::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return UniqueFd();
  if (!WriteFd(fd.get(), bytes) || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return UniqueFd();
  }
  return fd;
}

std::string CacheKey(const Toolchain& toolchain, std::string_view bytes) {
  support::Sha256 key;
  key.Update(toolchain.identity);
  key.Update(std::string_view("\0", 1));
  key.Update(bytes);
  return support::Sha256::Hex(key.Finish());
}

// The largest frame the compiler reports for the module's functions (its
// stack usage files in `dir`, the lines naming `source`); 0 when it reports
// none or a frame of unbounded size.
uint64_t LargestFrame(const std::string& dir, const std::string& source) {
  uint64_t largest = 0;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
    if (file.path().extension() != ".su") continue;
    std::istringstream lines(FileContents(file.path().string()));
    // "<file>:<line>:<column>:<function>\t<bytes>\t<static|dynamic|dynamic,bounded>"
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(source + ":")) continue;
      size_t tab = line.find('\t');
      size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
      if (tab2 == std::string::npos) return 0;
      std::string kind = line.substr(tab2 + 1);
      if (kind != "static" && kind != "dynamic,bounded") return 0;
      uint64_t bytes = std::strtoull(line.c_str() + tab + 1, nullptr, 10);
      largest = std::max(largest, bytes);
    }
  }
  return largest;
}

}  // namespace

CSize MeasureC(std::string_view c) {
  CSize size{c.size(), 0, 0};
  // A function is a block from a line at the left margin that ends in "{"
  // to the next line that is "}" alone; a memory access, a call of one of
  // the runtime's loads or stores ("i32_load8_u(", "ryn_i64_store(").
  size_t open = std::string_view::npos;
  uint64_t accesses = 0;
  auto is_word = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; };
  for (size_t start = 0; start < c.size();) {
    size_t stop = std::min(c.find('\n', start), c.size());
    std::string_view line = c.substr(start, stop - start);
    if (!line.empty() && line[0] != ' ' && line[0] != '}' && line.back() == '{') {
      open = start;
      accesses = 0;
    } else if (line == "}" && open != std::string_view::npos) {
      size.largest_function = std::max<uint64_t>(size.largest_function, stop - open);
      size.most_accesses = std::max(size.most_accesses, accesses);
      open = std::string_view::npos;
    } else if (open != std::string_view::npos) {
      for (std::string_view word : {std::string_view("_load"), std::string_view("_store")}) {
        for (size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
          size_t end = at + word.size();
          while (end < line.size() && is_word(line[end])) end++;
          accesses += end < line.size() && line[end] == '(';
        }
      }
    }
    start = stop + 1;
  }
  return size;
}

uint64_t LargestFunctionCode(std::string_view wasm) {
  size_t at = 8;  // past the magic and the version
  auto leb = [&](uint64_t* out) {
    *out = 0;
    for (int shift = 0; shift < 35 && at < wasm.size(); shift += 7) {
      auto byte = static_cast<unsigned char>(wasm[at++]);
      *out |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  while (at < wasm.size()) {
    auto id = static_cast<unsigned char>(wasm[at++]);
    uint64_t size = 0;
    if (!leb(&size) || size > wasm.size() - at) return 0;
    if (id != 10) {
      at += size;
      continue;
    }
    uint64_t count = 0, largest = 0;
    if (!leb(&count)) return 0;
    for (uint64_t i = 0; i < count; i++) {
      uint64_t body = 0;
      if (!leb(&body) || body > wasm.size() - at) return 0;
      largest = std::max(largest, body);
      at += body;
    }
    return largest;
  }
  return 0;
}

std::string PastCompileBound(CSize size) {
  if (size.largest_function > kMaxFunctionC) {
    return fmt::format("the module's largest function is {} bytes of C, past the {} bytes the C compiler is given",
                       size.largest_function, kMaxFunctionC);
  }
  if (size.most_accesses > kMaxFunctionAccesses) {
    return fmt::format("a function of the module makes {} memory accesses, past the {} the C compiler is given",
                       size.most_accesses, kMaxFunctionAccesses);
  }
  if (size.total > kMaxModuleC) {
    return fmt::format("the module is {} bytes of C, past the {} bytes the C compiler is given", size.total,
                       kMaxModuleC);
  }
  return "";
}

namespace {

// Runs the C compiler with the toolchain's flags and `args`.
support::Error Compile(const Toolchain& toolchain, const std::vector<std::string>& args) {
  std::vector<std::string> argv{toolchain.compiler};
  argv.insert(argv.end(), toolchain.flags.begin(), toolchain.flags.end());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string log;
  if (support::Error err = support::RunCombined(argv, log)) {
    if (log.size() > 2000) log.resize(2000);
    return support::Error::New(fmt::format("C compiler: {}\n{}", err.Text(), log));
  }
  return {};
}

support::Error ReadOutput(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Error::New("read the compiled module: " + support::ErrnoText(errno));
  bool read = ReadFd(fd, out);
  ::close(fd);
  if (!read) return support::Error::New("read the compiled module");
  return {};
}

// Reads the entry open at `fd` when it is a regular file, private and
// whole: its body, without the trailer, in `body`.
bool ReadEntry(UniqueFd fd, std::string* body) {
  struct stat st;
  uint64_t frame = 0;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Private(st) ||
      !ReadFd(fd.get(), body) || !TrailerMatches(*body, &frame)) {
    return false;
  }
  body->resize(body->size() - kTrailer);
  return true;
}

// The C runtime (wasm-rt-impl.c) compiled into an object, the same for
// every module: compiled once and kept in the cache (`cache`, -1 when there
// is none) beside the modules, so that a module's first compile pays for
// its own code alone. It costs as much as a small module's code (0.5 s of
// the 2 s of a cold `ryn test examples` on a loaded machine). The entry is
// named by the toolchain's identity, which covers the runtime's text, the
// compiler and the flags; it is read through the descriptor checked. The
// compiler works in the private directory `work`.
support::Error RuntimeObject(const Toolchain& toolchain, int cache, const std::string& work, std::string* object) {
  support::Sha256 key;
  key.Update(toolchain.identity);
  key.Update(std::string_view("\0runtime", 8));
  std::string name = "runtime-" + support::Sha256::Hex(key.Finish()) + ".o";
  if (cache >= 0 && ReadEntry(UniqueFd(::openat(cache, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), object)) {
    return {};
  }
  object->clear();
  std::string output = work + "/runtime.o";
  if (support::Error err = Compile(toolchain, {"-c", "-o", output, toolchain.runtime_source})) return err;
  if (support::Error err = ReadOutput(output, object)) return err;
  if (cache >= 0) StoreEntry(cache, name, WithTrailer(*object, 0));
  return {};
}

// Why the module `bytes` is not translated, by the size of its code alone
// (a look at its sections, no decoding); "" when it is.
std::string DeclinedByCode(std::string_view bytes) {
  if (uint64_t code = LargestFunctionCode(bytes); code > kMaxFunctionCode) {
    return fmt::format("the module's largest function is {} bytes of code, past the {} bytes the C compiler is given",
                       code, kMaxFunctionCode);
  }
  return "";
}

// Why the module `bytes` is not given to the C compiler: past a bound on
// its code or its C text, or a shape the translation refuses; "" when it
// is given, with its C text in `c_source`.
std::string Declined(std::string_view bytes, std::string* c_source) {
  if (std::string declined = DeclinedByCode(bytes); !declined.empty()) return declined;
  std::string error;
  if (!engine::TranslateToC(bytes, c_source, &error)) return "translate: " + error;
  return PastCompileBound(MeasureC(*c_source));
}

// Compiles the C text of a module in the private directory `work`, linked
// with the C runtime's object; the shared object's bytes in `object`, its
// largest frame in `frame`.
support::Error CompileModule(const Toolchain& toolchain, int cache, const std::string& work,
                             const std::string& c_source, std::string* object, uint64_t* frame) {
  std::string runtime;
  if (support::Error err = RuntimeObject(toolchain, cache, work, &runtime)) return err;
  std::string source = work + "/module.c";
  std::string runtime_object = work + "/runtime.o";
  std::string output = work + "/module.so";
  if (support::Error err = support::WriteFile(source, c_source, 0600)) return err;
  if (support::Error err = support::WriteFile(runtime_object, runtime, 0600)) return err;
  if (support::Error err = Compile(toolchain, {"-o", output, source, runtime_object, "-lm"})) return err;
  if (support::Error err = ReadOutput(output, object)) return err;
  *frame = LargestFrame(work, source);
  return {};
}

// Translates and compiles `bytes` in a private temporary directory. A
// module past the bound on its C text is declined before the C compiler
// sees it.
support::Error Build(const Toolchain& toolchain, int cache, std::string_view bytes, std::string* object,
                     uint64_t* frame) {
  std::string c_source;
  if (std::string declined = Declined(bytes, &c_source); !declined.empty()) return support::Error::New(declined);
  auto dir = support::TempDir::Make();
  if (!dir) return dir.error();
  return CompileModule(toolchain, cache, dir->Path(), c_source, object, frame);
}

}  // namespace

// The walk keeps the components still to enter, last first, each with
// whether it may be made; a link's target is put in front of the rest.
UniqueFd OpenTrustedDirectory(std::string_view path, size_t creatable) {
  struct Component {
    std::string name;
    bool creatable;
  };
  std::vector<Component> rest;
  auto push_path = [&rest](std::string_view p, size_t made) {
    std::vector<Component> parts;
    for (size_t start = 0; start <= p.size();) {
      size_t end = std::min(p.find('/', start), p.size());
      std::string_view part = p.substr(start, end - start);
      if (!part.empty() && part != ".") parts.push_back({std::string(part), false});
      start = end + 1;
    }
    for (size_t i = parts.size() - std::min(made, parts.size()); i < parts.size(); i++) {
      parts[i].creatable = parts[i].name != "..";
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  auto open_root = [] {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (root.get() >= 0 && (::fstat(root.get(), &st) != 0 || !Trusted(st))) return UniqueFd();
    return root;
  };
  if (path.empty() || path[0] != '/') return UniqueFd();
  push_path(path, creatable);
  UniqueFd dir = open_root();
  struct stat st;
  int links = 0;
  while (dir.get() >= 0 && !rest.empty()) {
    Component c = std::move(rest.back());
    rest.pop_back();
    UniqueFd next(::openat(dir.get(), c.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT && c.creatable) {
      // Made private; someone else's directory made there first fails the
      // checks below.
      if (::mkdirat(dir.get(), c.name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
      next = UniqueFd(::openat(dir.get(), c.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return UniqueFd();
    if (S_ISLNK(st.st_mode)) {
      // A link is followed by hand, and only one the user or the superuser
      // made: its target is walked by the same rules.
      if ((st.st_uid != geteuid() && st.st_uid != 0) || ++links > 40) return UniqueFd();
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return UniqueFd();
      std::string_view to(target, static_cast<size_t>(n));
      push_path(to, 0);
      if (to[0] == '/') dir = open_root();
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !Trusted(st)) return UniqueFd();
    dir = std::move(next);
  }
  // The cache itself is the user's alone.
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !Private(st)) return UniqueFd();
  return dir;
}

namespace {

// The cache directory, made when missing and open; -1 when it cannot be
// made or cannot be trusted. The base ($XDG_CACHE_HOME or ~/.cache) and
// the two directories below it may be made; the directories above must be
// there.
UniqueFd UsableCacheDirectory() {
  std::string dir = CacheDirectory();
  if (dir.empty()) return UniqueFd();
  return OpenTrustedDirectory(dir, 3);
}

// ---- the background build ----

// Whether an entry named `name` is in the cache `dir`, whole and private.
bool HasEntry(int dir, const std::string& name) {
  std::string body;
  return ReadEntry(UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), &body);
}

// A private lock file of the cache, held (flock) on success: the lock goes
// with the descriptor, so a job that dies for any reason gives it up.
UniqueFd TakeLock(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Private(st) ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The names in the directory open at `fd` (which may be a path descriptor)
// that start with `prefix`.
std::vector<std::string> NamesIn(int fd, std::string_view prefix) {
  std::vector<std::string> names;
  int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && n.starts_with(prefix)) names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Removes the files of the directory open at `fd` (a job's work directory:
// files only, never followed).
void EmptyDirectory(int fd) {
  for (const std::string& n : NamesIn(fd, "")) ::unlinkat(fd, n.c_str(), 0);
}

// Removes the work directories of jobs that ended without cleaning up
// (killed, or out of time): a live job holds a lock on its own.
void SweepDeadJobs(int cache) {
  for (const std::string& n : NamesIn(cache, ".build-")) {
    UniqueFd work(::openat(cache, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (work.get() < 0 || ::fstat(work.get(), &st) != 0 || !Private(st) ||
        ::flock(work.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    EmptyDirectory(work.get());
    ::unlinkat(cache, n.c_str(), AT_REMOVEDIR);
  }
}

// The job itself, in a process of its own: builds the entry `name` of
// `bytes` into the cache, or records why the module is declined. Every
// file it makes is in a work directory of its own inside the cache, which
// it holds a lock on while it lives; what it makes appears in the cache
// only by a rename, whole.
void BackgroundJob(const Toolchain& toolchain, std::string_view bytes, const std::string& name) {
  UniqueFd cache = UsableCacheDirectory();
  if (cache.get() < 0) return;
  UniqueFd slot;
  for (int i = 0; i < kBackgroundJobs && slot.get() < 0; i++) {
    slot = TakeLock(cache.get(), "job-" + std::to_string(i) + ".lock");
  }
  if (slot.get() < 0) return;
  std::string lock = name + ".lock";
  UniqueFd mine = TakeLock(cache.get(), lock);
  if (mine.get() < 0) return;
  std::string declined_name = name + ".declined";
  if (HasEntry(cache.get(), name + ".so") || HasEntry(cache.get(), declined_name)) {
    ::unlinkat(cache.get(), lock.c_str(), 0);
    return;
  }
  SweepDeadJobs(cache.get());
  std::string work_name = ".build-" + TemporaryName().substr(5);
  if (::mkdirat(cache.get(), work_name.c_str(), 0700) != 0) return;
  UniqueFd work(::openat(cache.get(), work_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (work.get() < 0 || ::fstat(work.get(), &st) != 0 || !Private(st) || ::flock(work.get(), LOCK_EX) != 0) return;
  // The compiler is given the work directory through this process's own
  // descriptor of it, which no change of a path can redirect.
  std::string work_path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(work.get());

  std::string c_source, object;
  uint64_t frame = 0;
  std::string declined = Declined(bytes, &c_source);
  std::string entry, entry_name;
  if (!declined.empty()) {
    entry = WithTrailer(declined, 0);
    entry_name = declined_name;
  } else if (support::Error err = CompileModule(toolchain, cache.get(), work_path, c_source, &object, &frame)) {
    // A compiler that ran out of its time (killed at its limit of CPU
    // time): the module is too costly to compile, now as on every later
    // run. Any other failure is left for a later run to try again.
    struct rusage used;
    if (::getrusage(RUSAGE_CHILDREN, &used) != 0 || used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 <
                                                        static_cast<long>(kBackgroundCpuSeconds)) {
      EmptyDirectory(work.get());
      ::unlinkat(cache.get(), work_name.c_str(), AT_REMOVEDIR);
      ::unlinkat(cache.get(), lock.c_str(), 0);
      return;
    }
    entry = WithTrailer(fmt::format("the C compiler took more than the {} s of CPU time it is given",
                                    kBackgroundCpuSeconds),
                        0);
    entry_name = declined_name;
  } else {
    entry = WithTrailer(std::move(object), frame);
    entry_name = name + ".so";
  }
  std::string tmp = TemporaryName();
  UniqueFd fd(::openat(work.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() >= 0 && WriteFd(fd.get(), entry)) {
    ::renameat(work.get(), tmp.c_str(), cache.get(), entry_name.c_str());
  }
  EmptyDirectory(work.get());
  ::unlinkat(cache.get(), work_name.c_str(), AT_REMOVEDIR);
  ::unlinkat(cache.get(), lock.c_str(), 0);
}

// What a job's process sets up before it works: no terminal signal or
// closed pipe ends it, it runs at a low priority, and it is bounded in CPU
// time (the C compiler too, which inherits the limit) and in wall time.
void LimitJob() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  (void)!::nice(19);
  struct rlimit cpu = {kBackgroundCpuSeconds, kBackgroundCpuSeconds};
  ::setrlimit(RLIMIT_CPU, &cpu);
  ::alarm(kBackgroundSeconds);
}

// Whether this executable runs jobs as a process of its own (see
// ServeBackgroundJob).
std::atomic<bool> g_serves_jobs{false};

// The jobs started as this process's children, reaped as they end.
std::mutex g_jobs_mutex;
std::vector<pid_t> g_jobs;

// Starts the job for `bytes` as a new process of this executable, which
// reads them from its standard input (a memory file, so that this process
// never waits for the job to read): starting a new process costs this one
// a millisecond, where a copy of it (fork) costs the copy of its page
// tables and then a copy of every page either side writes, tens of
// milliseconds for a compiler that has just compiled a program. The job is
// in a session of its own, with its standard output and error on
// /dev/null and no other descriptor of this process, so that no terminal
// signal reaches it and nobody reading this process's output waits for
// it. The job's process id, or -1.
pid_t SpawnJob(std::string_view bytes) {
  UniqueFd module(::memfd_create("ryn-module", MFD_CLOEXEC));
  if (module.get() < 0 || !WriteFd(module.get(), bytes) || ::lseek(module.get(), 0, SEEK_SET) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, module.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char name[sizeof kJobProcessName];
  std::memcpy(name, kJobProcessName, sizeof name);
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return -1;
  std::lock_guard<std::mutex> lock(g_jobs_mutex);
  std::erase_if(g_jobs, [](pid_t job) { return ::waitpid(job, nullptr, WNOHANG) != 0; });
  g_jobs.push_back(pid);
  return pid;
}

// Starts the job that builds `bytes` into the cache, in a process of its
// own that outlives this one: a new process of this executable where it
// serves jobs (see SpawnJob), else a copy of this process, forked twice
// so that it is nobody's child here, in a session of its own, with no
// descriptor of this process but its own standard streams on /dev/null.
// The job's process id, or -1.
pid_t StartBackgroundJob(const Toolchain& toolchain, std::string_view bytes, const std::string& name) {
  if (g_serves_jobs.load()) {
    if (pid_t job = SpawnJob(bytes); job > 0) return job;
  }
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return -1;
  }
  if (child == 0) {
    ::setsid();
    pid_t job = ::fork();
    if (job != 0) {
      (void)!::write(pipe_ends[1], &job, sizeof job);
      ::_exit(0);
    }
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; fd++) ::dup3(null, fd, 0);
    ::close_range(3, ~0u, 0);
    LimitJob();
    BackgroundJob(toolchain, bytes, name);
    // Nothing of the process it was forked from runs here: no exit
    // handler, no destructor of a static.
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  pid_t job = -1;
  if (::read(pipe_ends[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job)) job = -1;
  ::close(pipe_ends[0]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return job;
}

// Loads the compiled module of `bytes`, from the cache or newly built. With
// `in_background`, a module not in the cache is not built here: a job
// builds it for the next run (unless an earlier one found it declined) and
// the error says so.
support::Error LoadCompiled(const Toolchain& toolchain, std::string_view bytes, bool in_background, Library* out) {
  UniqueFd dir = UsableCacheDirectory();
  std::string key = CacheKey(toolchain, bytes);
  std::string name = key + ".so";
  // An object from the cache is never unloaded: unloading unmaps it, which
  // on some hosts costs as much as a small guest's whole run, and a later
  // load of the same entry finds it mapped. Entries are few per process.
  // The entry is opened beneath the directory walked and checked above, and
  // loaded through the descriptor checked.
  if (dir.get() >= 0 &&
      LoadEntry(UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), true, out)) {
    return {};
  }
  if (in_background) {
    std::string declined;
    if (dir.get() >= 0 &&
        ReadEntry(UniqueFd(::openat(dir.get(), (key + ".declined").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)),
                  &declined)) {
      return support::Error::New(declined);
    }
    // Without a cache the job's work would be lost.
    if (dir.get() < 0) return support::Error::New("no cache to build the module into");
    if (std::string declined = DeclinedByCode(bytes); !declined.empty()) {
      StoreEntry(dir.get(), key + ".declined", WithTrailer(declined, 0));
      return support::Error::New(declined);
    }
    StartBackgroundJob(toolchain, bytes, key);
    return support::Error::New(kBuildingInBackground);
  }
  std::string object;
  uint64_t frame = 0;
  if (support::Error err = Build(toolchain, dir.get(), bytes, &object, &frame)) return err;
  std::string entry = WithTrailer(std::move(object), frame);
  if (dir.get() >= 0 && LoadEntry(StoreEntry(dir.get(), name, entry), true, out)) return {};
  // No cache to keep it in: the object is loaded from a private temporary
  // directory of its own.
  auto tmp = support::TempDir::Make();
  if (!tmp) return tmp.error();
  std::string file = tmp->Path() + "/module.so";
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || !WriteFd(fd.get(), entry)) {
    return support::Error::New("write " + file + ": " + support::ErrnoText(errno));
  }
  if (!LoadEntry(std::move(fd), false, out)) return support::Error::New("the compiled module does not load");
  return {};
}

// ---- running guest code on a stack of its own ----

// Guests run on a large stack: the deepest call chain the interpreter allows
// needs far more than a thread's usual 8 MiB once compiled. Where the host
// cannot give that much address space a smaller one serves; the guest's
// frames stop above the floor either way (each call compares the stack
// pointer with it), the bottom of the stack being kept for host functions
// called from the deepest guest frame.
//
// The calling thread switches to that stack and back, and keeps it for its
// next guest: a thread for each entry would cost a thread's start, an
// allocator arena and a wait for the scheduler every time, and mapping a
// stack per runtime a page-table teardown each, more together than a small
// program's whole run on a busy machine.
constexpr size_t kGuestStack = size_t{512} << 20;
constexpr size_t kSmallestGuestStack = size_t{16} << 20;

thread_local uintptr_t t_floor = 0;

struct GuestStack {
  void* base = nullptr;
  size_t size = 0;
};

// The calling thread's guest stack, made at its first guest call. A thread
// that ends unmaps its stack; the main thread's goes with the process, whose
// exit need not pay for unmapping it first.
thread_local GuestStack t_stack;

GuestStack* ThisThreadsStack() {
  GuestStack* stack = &t_stack;
  if (stack->base != nullptr) return stack;
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* p) {
      auto* ended = static_cast<GuestStack*>(p);
      ::munmap(ended->base, ended->size);
    });
    return k;
  }();
  for (size_t size = kGuestStack; stack->base == nullptr && size >= kSmallestGuestStack; size /= 2) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) continue;
    ::mprotect(base, 4096, PROT_NONE);
    stack->base = base;
    stack->size = size;
  }
  if (stack->base == nullptr) return nullptr;
  pthread_setspecific(key, stack);
  return stack;
}

// One entry onto the guest stack: what runs there and how to come back.
struct GuestEntry {
  const std::function<int(uintptr_t)>* body;
  uintptr_t floor;
  int result = -1;
  ucontext_t host{};
  // The stack switched away from, for the address sanitizer.
  const void* host_bottom = nullptr;
  size_t host_size = 0;
  void* fake_stack = nullptr;
};

thread_local GuestEntry* t_entry = nullptr;

// The address sanitizer is told of each switch, so that it checks host
// frames on the guest stack against that stack's bounds.
#if defined(__SANITIZE_ADDRESS__)
void StartSwitch(void** fake_stack, const void* bottom, size_t size) {
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
}
void FinishSwitch(void* fake_stack, const void** bottom, size_t* size) {
  __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
}
#else
void StartSwitch(void**, const void*, size_t) {}
void FinishSwitch(void*, const void**, size_t*) {}
#endif

// The guest stack's first frame. It returns to the host's context through
// the context's link.
void EnterGuest() {
  GuestEntry* entry = t_entry;
  FinishSwitch(nullptr, &entry->host_bottom, &entry->host_size);
  t_floor = entry->floor;
  try {
    entry->result = (*entry->body)(entry->floor);
  } catch (...) {
    entry->result = -1;
  }
  t_floor = 0;
  // This stack's frames end here; nothing is kept of them.
  StartSwitch(nullptr, entry->host_bottom, entry->host_size);
}

// How far below its top a guest of `lib` may take the stack: room for as
// many of its largest frames as the interpreter allows frames, and for the
// entry's own. A guest that the interpreter runs runs here too, and a
// runaway recursion stops after writing that much, not the whole stack.
// The whole stack when the largest frame is unknown.
uint64_t Reach(const Library& lib) {
  constexpr uint64_t kEntryFrames = 64 << 10;
  if (lib.frame == 0 || lib.frame > (uint64_t{1} << 20)) return UINT64_MAX;
  // Each call also pushes its return address and may align.
  return uint64_t{engine::kCallStackFrames} * (lib.frame + 16) + kEntryFrames;
}

// Runs `body` with the floor guest frames must stay above, `reach` below the
// stack's top at most. On the guest stack already (a host function calling
// into another module), at once, on the floor of the outer guest.
int OnGuestStack(uint64_t reach, const std::function<int(uintptr_t)>& body) {
  if (t_floor != 0) return body(t_floor);
  GuestStack* stack = ThisThreadsStack();
  if (stack == nullptr) return -1;
  uintptr_t bottom = reinterpret_cast<uintptr_t>(stack->base);
  uintptr_t floor = bottom + std::min(stack->size / 4, size_t{8} << 20);
  if (reach < stack->size) floor = std::max<uintptr_t>(floor, bottom + stack->size - reach);
  GuestEntry entry{&body, floor};
  ucontext_t guest{};
  if (::getcontext(&guest) != 0) return -1;
  guest.uc_stack.ss_sp = stack->base;
  guest.uc_stack.ss_size = stack->size;
  guest.uc_link = &entry.host;
  ::makecontext(&guest, EnterGuest, 0);
  t_entry = &entry;
  // The host's context is saved here and resumed here when the guest's
  // first frame returns (swapcontext would do both, but the address
  // sanitizer warns on every process that calls it).
  volatile bool entered = false;
  if (::getcontext(&entry.host) != 0) return -1;
  if (!entered) {
    entered = true;
    StartSwitch(&entry.fake_stack, stack->base, stack->size);
    ::setcontext(&guest);
    return -1;
  }
  FinishSwitch(entry.fake_stack, nullptr, nullptr);
  t_entry = nullptr;
  // A runaway recursion wrote the stack down to the floor; those pages go
  // back now rather than staying with the thread.
  if (entry.result == WASM_RT_TRAP_EXHAUSTION) ::madvise(stack->base, stack->size, MADV_DONTNEED);
  return entry.result;
}

// ---- the engine ----

class CompiledEngine final : public engine::Engine {
 public:
  CompiledEngine(Toolchain toolchain, Miss miss) : toolchain_(std::move(toolchain)), miss_(miss) {}
  ~CompiledEngine() override {
    for (auto& inst : instances_) {
      if (inst->data != nullptr) {
        inst->library->api->free(inst->data);
        std::free(inst->data);
      }
    }
    instances_.clear();
    for (auto& lib : libraries_) {
      if (!lib->kept) ::dlclose(lib->dl);
    }
  }

  bool LoadModule(std::string_view bytes, Handle* module, std::string* error) override {
    auto lib = std::make_unique<Library>();
    // Once a module runs here, the others it links with are built at once:
    // the runtime can no longer turn to the interpreter.
    bool in_background = miss_ == Miss::BuildInBackground && instances_.empty();
    if (support::Error err = LoadCompiled(toolchain_, bytes, in_background, lib.get())) {
      *error = err.Text();
      return false;
    }
    libraries_.push_back(std::move(lib));
    *module = Add({Object::Module, libraries_.back().get()});
    return true;
  }

  std::vector<engine::Import> Imports(Handle module) const override {
    return objects_[module.index].library->description.imports;
  }

  std::vector<engine::Export> Exports(Handle module) const override {
    std::vector<engine::Export> out;
    for (const ExportDesc& e : objects_[module.index].library->description.exports) out.push_back({e.name, e.kind});
    return out;
  }

  Handle NewHostFunc(FuncType type, engine::HostCallback callback) override {
    Object o{Object::HostFunc};
    o.func = std::move(type);
    o.callback = std::make_shared<engine::HostCallback>(std::move(callback));
    return Add(std::move(o));
  }

  bool Instantiate(Handle module, const std::vector<Handle>& imports, Handle* instance,
                   std::string* error) override {
    Library* lib = objects_[module.index].library;
    const Description& d = lib->description;
    for (size_t i = 0; i < d.tables.size(); i++) {
      if (d.tables[i] > engine::kMaxTableEntries) {
        *error = fmt::format("table {} of {} entries is over the limit of {}", i, d.tables[i], engine::kMaxTableEntries);
        return false;
      }
    }
    for (size_t i = 0; i < d.pages.size(); i++) {
      uint64_t bytes = d.pages[i] * 65536;
      if (d.pages[i] == 0) continue;
      void* probe = ::mmap(nullptr, bytes + (1 << 20), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (probe == MAP_FAILED || d.pages[i] > 65535) {
        *error = fmt::format("memory {} of {} pages is more than the host can give", i, d.pages[i]);
        return false;
      }
      ::munmap(probe, bytes + (1 << 20));
    }
    auto inst = std::make_unique<InstanceData>();
    inst->engine = this;
    inst->library = lib;
    inst->imports = imports;
    inst->host = {&CompiledEngine::Trampoline, inst.get()};
    inst->data = std::calloc(1, lib->api->instance_size());
    if (inst->data == nullptr) {
      *error = "out of host memory for the instance";
      return false;
    }
    InstanceData* raw = inst.get();
    instances_.push_back(std::move(inst));
    Handle handle = Add({Object::Instance, lib});
    objects_[handle.index].instance = raw;
    int trap = OnGuestStack(Reach(*lib), [&](uintptr_t floor) {
      return lib->api->instantiate(raw->data, &raw->host, floor);
    });
    if (trap != 0) {
      *error = TrapMessage(*raw, trap);
      return false;
    }
    // Handles for every export, made once.
    for (const ExportDesc& e : lib->description.exports) {
      Handle h;
      switch (e.kind) {
        case ExternKind::Func:
          if (e.import >= 0 && static_cast<size_t>(e.import) < imports.size()) {
            h = imports[e.import];
          } else {
            Object o{Object::ExportFunc, lib};
            o.instance = raw;
            o.export_index = e.index;
            o.func = e.func;
            o.callable = e.callable;
            h = Add(std::move(o));
          }
          break;
        case ExternKind::Global: {
          Object o{Object::Global, lib};
          o.instance = raw;
          o.global = e.global;
          o.pointer = lib->api->ref(raw->data, e.index);
          h = Add(std::move(o));
          break;
        }
        case ExternKind::Memory: {
          Object o{Object::Memory, lib};
          o.instance = raw;
          o.pointer = lib->api->ref(raw->data, e.index);
          h = Add(std::move(o));
          break;
        }
        case ExternKind::Table: h = Add({Object::Table, lib}); break;
        case ExternKind::Tag: h = Add({Object::Tag, lib}); break;
      }
      raw->exports.emplace_back(e.name, h);
    }
    if (lib->description.has_memory) {
      Object o{Object::Memory, lib};
      o.instance = raw;
      o.pointer = lib->api->first_memory(raw->data);
      raw->first_memory = Add(std::move(o));
      raw->memory = static_cast<wasm_rt_memory_t*>(objects_[raw->first_memory.index].pointer);
      // The host's view is the exported "memory" when there is one.
      for (auto& [name, h] : raw->exports) {
        if (name == "memory" && objects_[h.index].kind == Object::Memory) {
          raw->memory = static_cast<wasm_rt_memory_t*>(objects_[h.index].pointer);
        }
      }
    }
    *instance = handle;
    return true;
  }

  Handle InstanceExport(Handle instance, std::string_view name) const override {
    for (const auto& [n, h] : objects_[instance.index].instance->exports) {
      if (n == name) return h;
    }
    return {};
  }

  Handle InstanceMemory(Handle instance) const override { return objects_[instance.index].instance->first_memory; }

  std::optional<ExternKind> KindOf(Handle object) const override {
    if (object.index >= objects_.size()) return std::nullopt;
    switch (objects_[object.index].kind) {
      case Object::HostFunc:
      case Object::ExportFunc: return ExternKind::Func;
      case Object::Global: return ExternKind::Global;
      case Object::Memory: return ExternKind::Memory;
      case Object::Table: return ExternKind::Table;
      case Object::Tag: return ExternKind::Tag;
      default: return std::nullopt;
    }
  }

  FuncType FuncTypeOf(Handle func) const override { return objects_[func.index].func; }

  bool IsHostFunc(Handle func) const override { return objects_[func.index].kind == Object::HostFunc; }

  bool Call(Handle func, const std::vector<uint64_t>& params, std::vector<uint64_t>* results,
            std::string* trap) override {
    const Object& o = objects_[func.index];
    if (o.kind == Object::HostFunc) {
      *trap = "a host function is called by modules only";
      return false;
    }
    if (!o.callable) {
      *trap = "the function's values cannot cross between host and guest";
      return false;
    }
    std::vector<uint64_t> args(params);
    args.resize(o.func.params.size() + 1);
    uint64_t result[1] = {0};
    int code = OnGuestStack(Reach(*o.library), [&](uintptr_t floor) {
      return o.library->api->call(o.instance->data, o.export_index, args.data(), result, floor);
    });
    if (code != 0) {
      *trap = TrapMessage(*o.instance, code);
      return false;
    }
    results->assign(result, result + o.func.results.size());
    return true;
  }

  GlobalType GlobalTypeOf(Handle global) const override { return objects_[global.index].global; }

  uint64_t GlobalGet(Handle global) const override {
    const Object& o = objects_[global.index];
    if (o.pointer == nullptr) return 0;
    switch (o.global.type) {
      case ValueType::I32:
      case ValueType::F32: {
        uint32_t v;
        std::memcpy(&v, o.pointer, 4);
        return v;
      }
      default: {
        uint64_t v;
        std::memcpy(&v, o.pointer, 8);
        return v;
      }
    }
  }

  bool GlobalSet(Handle global, uint64_t bits) override {
    const Object& o = objects_[global.index];
    if (!o.global.is_mutable || o.pointer == nullptr) return false;
    if (o.global.type == ValueType::I32 || o.global.type == ValueType::F32) {
      uint32_t v = static_cast<uint32_t>(bits);
      std::memcpy(o.pointer, &v, 4);
    } else {
      std::memcpy(o.pointer, &bits, 8);
    }
    return true;
  }

  engine::MemoryView Memory(Handle memory) override {
    auto* m = static_cast<wasm_rt_memory_t*>(objects_[memory.index].pointer);
    if (m == nullptr) return {};
    return {m->data, m->size};
  }

 private:
  struct InstanceData {
    CompiledEngine* engine = nullptr;
    Library* library = nullptr;
    void* data = nullptr;  // the module's instance record
    HostBlock host{};
    std::vector<Handle> imports;
    std::vector<std::pair<std::string, Handle>> exports;
    Handle first_memory;
    wasm_rt_memory_t* memory = nullptr;  // what host functions work on
  };

  struct Object {
    enum Kind { Module, Instance, HostFunc, ExportFunc, Global, Memory, Table, Tag };
    Object(Kind k, Library* lib = nullptr) : kind(k), library(lib) {}
    Kind kind;
    Library* library = nullptr;
    InstanceData* instance = nullptr;
    uint32_t export_index = 0;
    bool callable = false;
    FuncType func;
    GlobalType global{ValueType::I32, false};
    void* pointer = nullptr;  // a global's value or a memory record
    std::shared_ptr<engine::HostCallback> callback;
  };

  Handle Add(Object o) {
    objects_.push_back(std::move(o));
    return {objects_.size() - 1};
  }

  // What a guest's import stub calls. No exception and no C++ frame outlives
  // it: the stub traps only after it has returned.
  static int Trampoline(void* ctx, uint32_t import, const uint64_t* args, uint64_t* results) {
    auto* inst = static_cast<InstanceData*>(ctx);
    CompiledEngine* self = inst->engine;
    try {
      return self->CallImport(*inst, import, args, results);
    } catch (const std::exception& e) {
      self->host_trap_ = std::string("host function failed: ") + e.what();
    } catch (...) {
      self->host_trap_ = "host function failed";
    }
    return engine::kTrapHost;
  }

  int CallImport(InstanceData& inst, uint32_t import, const uint64_t* args, uint64_t* results) {
    const Object& target = objects_[inst.imports[import].index];
    if (target.kind == Object::HostFunc) {
      std::vector<uint64_t> params(args, args + target.func.params.size());
      std::vector<uint64_t> outs(target.func.results.size(), 0);
      engine::MemoryView view;
      if (inst.memory != nullptr) view = {inst.memory->data, inst.memory->size};
      engine::HostCall call{params, outs, view};
      std::optional<std::string> trap = (*target.callback)(call);
      if (trap) {
        host_trap_ = std::move(*trap);
        return engine::kTrapHost;
      }
      if (!outs.empty()) results[0] = outs[0];
      return 0;
    }
    // A function of another instance: it runs on its own memory, and its
    // trap ends this guest too, with the callee's message.
    std::vector<uint64_t> a(args, args + target.func.params.size());
    a.push_back(0);
    int code = target.library->api->call(target.instance->data, target.export_index, a.data(), results, t_floor);
    if (code != 0) {
      host_trap_ = TrapMessage(*target.instance, code);
      return engine::kTrapHost;
    }
    return 0;
  }

  std::string TrapMessage(const InstanceData& inst, int code) {
    switch (code) {
      case -1: return "the guest stack could not be set up";
      case engine::kTrapHost: return host_trap_;
      case engine::kTrapUndefinedElement: return "undefined table index";
      case engine::kTrapUninitializedElement: return "uninitialized table element";
      case engine::kTrapSignatureMismatch: return "indirect call signature mismatch";
      case engine::kTrapMemoryFill: return "out of bounds memory access: memory.fill out of bounds";
      // The interpreter's own wording, one letter short.
      case engine::kTrapMemoryCopy: return "out of bounds memory access: memory.copy out of bound";
      case engine::kTrapMemoryInit: return "out of bounds memory access: memory.init out of bounds";
      case WASM_RT_TRAP_OOB: {
        uint64_t oob[3];
        inst.library->api->last_oob(oob);
        return fmt::format("out of bounds memory access: access at {}+{} >= max value {}", oob[0], oob[1], oob[2]);
      }
      case WASM_RT_TRAP_INT_OVERFLOW: return "integer overflow";
      case WASM_RT_TRAP_DIV_BY_ZERO: return "integer divide by zero";
      case WASM_RT_TRAP_INVALID_CONVERSION: return "invalid conversion to integer";
      case WASM_RT_TRAP_UNREACHABLE: return "unreachable executed";
      case WASM_RT_TRAP_EXHAUSTION: return "call stack exhausted";
      default: return "trap " + std::to_string(code);
    }
  }

  Toolchain toolchain_;
  Miss miss_;
  std::vector<std::unique_ptr<Library>> libraries_;
  std::vector<std::unique_ptr<InstanceData>> instances_;
  std::vector<Object> objects_;
  std::string host_trap_;
};

// The deepest nesting of brackets a C compiler must take: far past what a
// program's blocks reach under the parser's nesting limit.
constexpr int kMaxCBracketDepth = 1 << 16;

std::optional<Toolchain> LookUpToolchain() {
  Toolchain t;
  for (const char* name : {"cc", "gcc", "clang"}) {
    t.compiler = support::LookPath(name);
    if (!t.compiler.empty()) break;
  }
  if (t.compiler.empty()) return std::nullopt;
  for (const char* path : {"/usr/share/wabt/wasm2c/wasm-rt-impl.c", "/usr/src/wasm2c/wasm-rt-impl.c"}) {
    if (::access(path, R_OK) == 0) {
      t.runtime_source = path;
      break;
    }
  }
  if (t.runtime_source.empty() || ::access("/usr/include/wasm-rt.h", R_OK) != 0) return std::nullopt;
  // No call becomes a jump (-fno-optimize-sibling-calls also keeps the
  // compiler from turning recursion into loops): calls are bounded by the
  // stack pointer, which a loop would never move, so a runaway recursion
  // would spin instead of trapping.
  t.flags = {"-O2",
             "-fno-optimize-sibling-calls",
             // The largest frame, which bounds how deep guests may go.
             "-fstack-usage",
             "-fPIC",
             "-shared",
             "-fvisibility=hidden",
             "-ffp-contract=off",
             "-w",
             "-D_GNU_SOURCE",
             "-Dmalloc=ryn_heap_malloc",
             "-Dcalloc=ryn_heap_calloc",
             "-Drealloc=ryn_heap_realloc",
             "-Dfree=ryn_heap_free",
             "-DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0",
             "-DWASM_RT_USE_STACK_DEPTH_COUNT=1",
             "-DWASM_RT_MAX_CALL_STACK_DEPTH=" + std::to_string(engine::kCallStackFrames)};
  // The compiler is known by where it resolves to and that file's size and
  // time; the C runtime by its text.
  char resolved[PATH_MAX];
  struct stat st;
  if (::realpath(t.compiler.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0) return std::nullopt;
  // Clang stops at 256 nested brackets, where a program's blocks may nest as
  // deep as the parser lets them (each a block of C); GCC has no such bound.
  if (std::string_view(resolved).substr(std::string_view(resolved).rfind('/') + 1).starts_with("clang")) {
    t.flags.push_back("-fbracket-depth=" + std::to_string(kMaxCBracketDepth));
  }
  std::string runtime_text = FileContents(t.runtime_source) + FileContents("/usr/include/wasm-rt.h");
  t.identity = fmt::format("glue {}\ntranslator {}\ncompiler {} {} {}.{}\n", engine::kGlueVersion,
                           engine::TranslatorVersion(), resolved, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  for (const std::string& f : t.flags) t.identity += f + "\n";
  t.identity += support::Sha256::Hex(support::Sha256::Of(runtime_text));
  return t;
}

}  // namespace

const std::optional<Toolchain>& FindToolchain() {
  static const std::optional<Toolchain> toolchain = LookUpToolchain();
  return toolchain;
}

std::string CacheDirectory() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return "";
    base = std::string(home) + "/.cache";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/ryn/compiled";
}

std::unique_ptr<engine::Engine> NewEngine(const Toolchain& toolchain, Miss miss) {
  return std::make_unique<CompiledEngine>(toolchain, miss);
}

bool ServeBackgroundJob(int argc, char** argv) {
  if (argc != 1 || std::strcmp(argv[0], kJobProcessName) != 0) {
    g_serves_jobs.store(true);
    return false;
  }
  LimitJob();
  std::string bytes;
  if (!ReadFd(0, &bytes)) return true;
  const std::optional<Toolchain>& toolchain = FindToolchain();
  if (toolchain) BackgroundJob(*toolchain, bytes, CacheKey(*toolchain, bytes));
  return true;
}

pid_t BuildForNextRun(const Toolchain& toolchain, std::string_view bytes) {
  UniqueFd dir = UsableCacheDirectory();
  if (dir.get() < 0) return -1;
  std::string key = CacheKey(toolchain, bytes);
  if (HasEntry(dir.get(), key + ".so") || HasEntry(dir.get(), key + ".declined")) return -1;
  return StartBackgroundJob(toolchain, bytes, key);
}

}  // namespace ryn::runtime::compiled
