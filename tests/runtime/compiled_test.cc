// The compiled engine's cache of compiled modules: entries are written whole
// into a private directory and reused; an entry that is corrupt, or that
// someone else could have written, is rebuilt rather than loaded; a cache
// directory others can write is not used at all. Which engine runs by
// default, and what forces one.
#include "runtime/compiled.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "runtime/engine/translate.h"
#include "runtime/runtime.h"

namespace ryn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kModule = R"((module
  (memory (export "memory") 1)
  (func (export "answer") (result i32) (i32.const 42))))";

// Points the cache at a fresh directory for one test and puts the old
// setting back after.
class CompiledCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(compiled::FindToolchain().has_value()) << "no C compiler or wabt C runtime: run scripts/setup";
    const char* old = std::getenv("XDG_CACHE_HOME");
    if (old != nullptr) saved_ = old;
    setenv("XDG_CACHE_HOME", home_.path().c_str(), 1);
    bytes_ = testing::AssembleText("answer", std::string(kModule), scratch_).bytes;
  }
  void TearDown() override { setenv("XDG_CACHE_HOME", saved_.c_str(), 1); }

  std::string CacheDir() const { return home_.path() + "/ryn/compiled"; }

  // The cache's files, or those whose names end in `suffix`: the modules'
  // entries end in ".so", the C runtime's object in ".o".
  std::vector<std::string> Entries(std::string_view suffix = "") const {
    std::vector<std::string> out;
    if (!fs::exists(CacheDir())) return out;
    for (const auto& e : fs::directory_iterator(CacheDir())) {
      if (e.path().string().ends_with(suffix)) out.push_back(e.path().string());
    }
    return out;
  }

  // Runs the module in a compiled runtime: the answer, or -1.
  int Answer() {
    Runtime rt(EngineKind::Compiled);
    auto inst = rt.Instantiate(bytes_, {});
    if (!inst.ok() || rt.Engine() != EngineKind::Compiled) return -1;
    auto answer = inst.value()->ExportedFunction("answer")->Call({});
    return answer.ok() ? answer.value()[0].AsI32() : -1;
  }

  TempDir home_, scratch_;
  std::string saved_;
  std::string bytes_;
};

TEST_F(CompiledCacheTest, AnEntryIsWrittenPrivatelyAndReused) {
  ASSERT_EQ(Answer(), 42);
  struct stat st;
  ASSERT_EQ(stat(CacheDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(Entries().size(), 2u) << "no temporary file is left beside the entries";
  for (const std::string& entry : Entries()) {
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  std::vector<std::string> entries = Entries(".so");
  ASSERT_EQ(entries.size(), 1u);

  // A second run loads the entry as it is.
  bool same = false;
  std::string before = testing::ReadFile(entries[0]);
  fs::last_write_time(entries[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto stamp = fs::last_write_time(entries[0]);
  ASSERT_EQ(Answer(), 42);
  EXPECT_EQ(fs::last_write_time(entries[0]), stamp);
  same = testing::ReadFile(entries[0]) == before;
  EXPECT_TRUE(same);
}

// Each module runs its own code however often the same module was loaded
// before it: objects are loaded through their descriptors, and a name the
// loader knows an object by is never given to another one.
TEST_F(CompiledCacheTest, EachModuleRunsItsOwnCode) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(Answer(), 42);
  for (int n : {7, 8, 9}) {
    std::string other = testing::AssembleText(
        "other", "(module (func (export \"answer\") (result i32) (i32.const " + std::to_string(n) + ")))", scratch_)
                            .bytes;
    for (int i = 0; i < 2; i++) {
      Runtime rt(EngineKind::Compiled);
      auto inst = rt.Instantiate(other, {});
      ASSERT_TRUE(inst.ok() && rt.Engine() == EngineKind::Compiled);
      auto answer = inst.value()->ExportedFunction("answer")->Call({});
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer.value()[0].AsI32(), n);
    }
    EXPECT_EQ(Answer(), 42);
  }
}

// A cache file spoiled the ways the cache must notice: cut short, one byte
// changed, or left for others to write.
struct BadCopy {
  const char* name;
  std::string bytes;
  mode_t mode;
};
std::vector<BadCopy> BadCopies(const std::string& good) {
  std::string changed = good;
  changed[changed.size() / 3] ^= 0x40;
  return {{"truncated", good.substr(0, good.size() / 2), 0600},
          {"one byte changed", changed, 0600},
          {"writable by others", good, 0666}};
}

TEST_F(CompiledCacheTest, ABadEntryIsRebuiltNotLoaded) {
  ASSERT_EQ(Answer(), 42);
  std::string entry = Entries(".so").at(0);
  std::string good = testing::ReadFile(entry);
  std::vector<BadCopy> cases = BadCopies(good);
  cases.push_back({"empty", "", 0600});
  for (const BadCopy& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(entry);
    testing::WriteFile(entry, c.bytes);
    chmod(entry.c_str(), c.mode);
    EXPECT_EQ(Answer(), 42);
    // The entry was written again, whole: it ends in its checksum record.
    std::string now = testing::ReadFile(entry);
    EXPECT_TRUE(now != c.bytes || c.mode != 0600) << "the bad entry is still there";
    EXPECT_TRUE(now.size() > 40 && now.compare(now.size() - 40, 8, std::string("rynnat\0\2", 8)) == 0);
    struct stat st;
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

// The C runtime, the same for every module, is compiled once into an
// object in the cache and linked with each module: a module compiled later
// uses it as it is, and an object that is corrupt or that someone else
// could have written is compiled again rather than linked.
TEST_F(CompiledCacheTest, TheCRuntimeIsCompiledOnceAndLinkedWithEachModule) {
  ASSERT_EQ(Answer(), 42);
  std::vector<std::string> objects = Entries(".o");
  ASSERT_EQ(objects.size(), 1u);
  std::string object = objects[0];
  std::string good = testing::ReadFile(object);
  fs::last_write_time(object, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto stamp = fs::last_write_time(object);
  auto run = [&](int n) {
    std::string other = testing::AssembleText(
        "other", "(module (memory 1) (func (export \"answer\") (result i32) (i32.store (i32.const 8) (i32.const " +
                     std::to_string(n) + ")) (i32.load (i32.const 8))))",
        scratch_).bytes;
    Runtime rt(EngineKind::Compiled);
    auto inst = rt.Instantiate(other, {});
    if (!inst.ok() || rt.Engine() != EngineKind::Compiled) return -1;
    auto answer = inst.value()->ExportedFunction("answer")->Call({});
    return answer.ok() ? answer.value()[0].AsI32() : -1;
  };
  EXPECT_EQ(run(7), 7);
  EXPECT_EQ(Entries(".so").size(), 2u);
  EXPECT_EQ(fs::last_write_time(object), stamp) << "the runtime's object was compiled again";
  EXPECT_EQ(testing::ReadFile(object), good);

  const std::vector<BadCopy> cases = BadCopies(good);
  int n = 8;
  for (const BadCopy& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(object);
    testing::WriteFile(object, c.bytes);
    chmod(object.c_str(), c.mode);
    EXPECT_EQ(run(n), n);
    n++;
    EXPECT_EQ(testing::ReadFile(object), good) << "the bad object is still there";
    struct stat st;
    ASSERT_EQ(stat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

TEST_F(CompiledCacheTest, ADirectoryOthersCanWriteIsNotUsed) {
  for (const std::string& dir : {CacheDir(), home_.path() + "/ryn"}) {
    SCOPED_TRACE(dir);
    fs::remove_all(home_.path() + "/ryn");
    fs::create_directories(CacheDir());
    chmod(dir.c_str(), 0777);
    EXPECT_EQ(Answer(), 42);
    EXPECT_TRUE(Entries().empty());
  }
}

// The way to the cache is trusted only when nobody but the user and the
// superuser can change it, each directory on it checked as it is entered.
// Giving a directory to another user needs the superuser; CI runs these as
// root, so there a missing privilege fails rather than skips.
TEST(TrustedDirectory, EveryDirectoryOnTheWayIsChecked) {
  const bool root = geteuid() == 0;
  if (!root && std::getenv("CI") != nullptr) FAIL() << "giving a directory to another user needs root (CI runs as root)";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<void(const std::string& top)> arrange;  // top holds a/b; the cache is a/b/c
    std::string path;  // below top
    bool trusted;
    bool needs_root = false;
  } cases[] = {
      {"the user's own directories", [](const std::string&) {}, "a/b/c", true},
      {"a directory others can write", [](const std::string& t) { chmod((t + "/a").c_str(), 0777); }, "a/b/c", false},
      {"a directory its group can write", [](const std::string& t) { chmod((t + "/a").c_str(), 0775); }, "a/b/c",
       false},
      {"a sticky directory others can write, like /tmp",
       [](const std::string& t) { chmod((t + "/a").c_str(), 01777); }, "a/b/c", true},
      {"a cache others can write", [](const std::string& t) {
         mkdir((t + "/a/b/c").c_str(), 0700);
         chmod((t + "/a/b/c").c_str(), 01777);
       }, "a/b/c", false},
      {"another user's directory",
       [](const std::string& t) { ASSERT_EQ(chown((t + "/a").c_str(), kOther, kOther), 0); }, "a/b/c", false, true},
      {"another user's sticky directory", [](const std::string& t) {
         chmod((t + "/a").c_str(), 01777);
         ASSERT_EQ(chown((t + "/a").c_str(), kOther, kOther), 0);
       }, "a/b/c", false, true},
      {"another user's cache", [](const std::string& t) {
         mkdir((t + "/a/b/c").c_str(), 0700);
         ASSERT_EQ(chown((t + "/a/b/c").c_str(), kOther, kOther), 0);
       }, "a/b/c", false, true},
      {"a link the user made", [](const std::string& t) { ASSERT_EQ(symlink("a/b", (t + "/l").c_str()), 0); },
       "l/c", true},
      {"a link to a directory others can write", [](const std::string& t) {
         ASSERT_EQ(symlink("a/b", (t + "/l").c_str()), 0);
         chmod((t + "/a").c_str(), 0777);
       }, "l/c", false},
      {"a link another user made", [](const std::string& t) {
         ASSERT_EQ(symlink("a/b", (t + "/l").c_str()), 0);
         ASSERT_EQ(lchown((t + "/l").c_str(), kOther, kOther), 0);
       }, "l/c", false, true},
      {"a link that leads to itself", [](const std::string& t) { ASSERT_EQ(symlink("l", (t + "/l").c_str()), 0); },
       "l/c", false},
      {"a file where a directory should be",
       [](const std::string& t) { testing::WriteFile(t + "/a/f", "x"); }, "a/f/c", false},
      {"a missing directory above the cache's own", [](const std::string&) {}, "a/none/b/c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Join("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Join("a/b").c_str(), 0700), 0);
    c.arrange(dir.path());
    // The cache itself (the last component) may be made.
    UniqueFd fd = compiled::OpenTrustedDirectory(dir.Join(c.path), 1);
    EXPECT_EQ(fd.get() >= 0, c.trusted);
    if (c.trusted) {
      struct stat st;
      ASSERT_EQ(fstat(fd.get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_FALSE(fs::exists(dir.Join("a/none"))) << "only the last component is made";
    if (root) chown(dir.Join("a").c_str(), 0, 0);  // so that the directory can be removed
  }
  EXPECT_LT(compiled::OpenTrustedDirectory("relative/path", 1).get(), 0);
}

// A cache below a directory of another user's is not used: the module is
// built and loaded privately, and nothing is written there.
TEST_F(CompiledCacheTest, ACacheBelowAnotherUsersDirectoryIsNotUsed) {
  if (geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "giving a directory to another user needs root (CI runs as root)";
    GTEST_SKIP() << "needs root";
  }
  fs::create_directories(CacheDir());
  ASSERT_EQ(chmod(home_.path().c_str(), 0777), 0);
  ASSERT_EQ(chown(home_.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(Answer(), 42);
  EXPECT_TRUE(Entries().empty());
  ASSERT_EQ(chown(home_.path().c_str(), 0, 0), 0);
}

// The engine left to ryn's choice: a module not in the cache runs in the
// interpreter while a job of its own compiles it for the next run, which
// runs it compiled, with the same results and traps.
constexpr std::string_view kTieredModule = R"((module
  (memory (export "memory") 1)
  (func (export "answer") (result i32) (i32.const 42))
  (func (export "divide") (param i32) (result i32) (i32.div_s (i32.const 7) (local.get 0)))))";

// Waits for the job `pid` to end (it is not this process's child: it is
// reparented when it starts), however long the loaded machine takes.
void WaitForJob(pid_t pid) {
  ASSERT_GT(pid, 0);
  for (;;) {
    std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(CompiledCacheTest, TheFirstRunIsInterpretedAndTheNextCompiled) {
  bytes_ = testing::AssembleText("tiered", std::string(kTieredModule), scratch_).bytes;
  // What each run gives: its engine, the answer and a trap's message.
  auto run = [&](EngineKind* engine) {
    Runtime rt(EngineKind::Compiled, /*forced=*/false);
    auto inst = rt.Instantiate(bytes_, {});
    EXPECT_TRUE(inst.ok());
    *engine = rt.Engine();
    if (!inst.ok()) return std::string();
    auto answer = inst.value()->ExportedFunction("answer")->Call({});
    auto trap = inst.value()->ExportedFunction("divide")->Call({Value::I32(0)});
    return std::to_string(answer.ok() ? answer.value()[0].AsI32() : -1) + " " +
           (trap.failed() ? trap.error().Text() : "no trap");
  };
  EngineKind engine;
  std::string first = run(&engine);
  EXPECT_EQ(first, "42 wasm trap: integer divide by zero");
  EXPECT_EQ(engine, EngineKind::Interpreter);
  // A second job for the same module gives up at once: the first holds
  // the module's lock, or has built it.
  pid_t again = compiled::BuildForNextRun(*compiled::FindToolchain(), bytes_);
  if (again > 0) WaitForJob(again);
  // The first job is waited for through the entry it makes.
  while (Entries(".so").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string second = run(&engine);
  EXPECT_EQ(engine, EngineKind::Compiled);
  EXPECT_EQ(second, first);
  // An entry in the cache starts no job.
  EXPECT_EQ(compiled::BuildForNextRun(*compiled::FindToolchain(), bytes_), -1);
}

// A job killed while it compiles leaves no entry, so the next run is
// interpreted again and starts a job of its own, which removes what the
// dead one left and builds the entry.
TEST_F(CompiledCacheTest, AKilledJobLeavesNothingThatIsLoaded) {
  const compiled::Toolchain& toolchain = *compiled::FindToolchain();
  pid_t job = compiled::BuildForNextRun(toolchain, bytes_);
  ASSERT_GT(job, 0);
  // Killed once it works in its directory (or killed having finished).
  auto work_directories = [&] {
    std::vector<std::string> out;
    for (const std::string& e : Entries()) {
      if (fs::path(e).filename().string().starts_with(".build-")) out.push_back(e);
    }
    return out;
  };
  while (work_directories().empty() && Entries(".so").empty() && ::kill(job, 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The job and the C compiler it runs, which are a process group of their
  // own.
  pid_t group = ::getpgid(job);
  ASSERT_GT(group, 0);
  ASSERT_NE(group, ::getpgrp());
  ::kill(-group, SIGKILL);
  WaitForJob(job);
  if (!Entries(".so").empty()) GTEST_SKIP() << "the job ended before it could be killed";
  std::vector<std::string> dead = work_directories();
  EXPECT_EQ(dead.size(), 1u);

  Runtime rt(EngineKind::Compiled, /*forced=*/false);
  auto inst = rt.Instantiate(bytes_, {});
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(rt.Engine(), EngineKind::Interpreter);
  while (Entries(".so").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The dead job's directory went before the new job began its own.
  for (const std::string& d : dead) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_EQ(Answer(), 42);
}

// A module the job declines is recorded as such: later runs go to the
// interpreter at once, without a job.
TEST_F(CompiledCacheTest, ADeclinedModuleStartsNoMoreJobs) {
  // A memory import: the glue takes only functions.
  bytes_ = testing::AssembleText("declined", R"((module (import "env" "memory" (memory 1))
    (func (export "answer") (result i32) (i32.const 42))))", scratch_).bytes;
  pid_t job = compiled::BuildForNextRun(*compiled::FindToolchain(), bytes_);
  WaitForJob(job);
  ASSERT_EQ(Entries(".declined").size(), 1u);
  EXPECT_EQ(compiled::BuildForNextRun(*compiled::FindToolchain(), bytes_), -1);
  EXPECT_TRUE(Entries(".so").empty());
}

// Every kind of trap ends a call with the same message in both engines.
TEST(EngineChoice, TrapsReadTheSameInBothEngines) {
  TempDir dir;
  std::string bytes = testing::AssembleText("traps", R"((module
    (memory (export "memory") 1)
    (type $v (func))
    (type $i (func (result i32)))
    (table 2 funcref)
    (elem (i32.const 0) $nop)
    (func $nop)
    (func (export "load") (param i32) (result i32) (i32.load offset=2 (local.get 0)))
    (func (export "store") (param i32) (i64.store (local.get 0) (i64.const 1)))
    (func (export "fill") (param i32) (memory.fill (local.get 0) (i32.const 0) (i32.const 16)))
    (func (export "copy") (param i32) (memory.copy (i32.const 0) (local.get 0) (i32.const 16)))
    (func (export "div") (param i32) (result i32) (i32.div_s (i32.const -2147483648) (local.get 0)))
    (func (export "rem") (param i32) (result i32) (i32.rem_u (i32.const 1) (local.get 0)))
    (func (export "trunc") (param i32) (result i32) (i32.trunc_f64_s (f64.div (f64.convert_i32_s (local.get 0)) (f64.const 0))))
    (func (export "call") (param i32) (call_indirect (type $v) (local.get 0)))
    (func (export "typed") (param i32) (result i32) (call_indirect (type $i) (local.get 0)))
    (func (export "unreachable") (param i32) unreachable)))", dir).bytes;
  struct Case {
    const char* function;
    int32_t arg;
  } cases[] = {{"load", 65533}, {"load", -1}, {"store", 65530}, {"fill", 65530}, {"copy", 65530}, {"div", 0},  {"div", -1},
               {"rem", 0},      {"trunc", 0}, {"trunc", 1},     {"call", 5},       {"call", 1}, {"typed", 0},
               {"unreachable", 0}};
  Runtime interpreter(EngineKind::Interpreter), compiled_rt(EngineKind::Compiled);
  auto a = interpreter.Instantiate(bytes, {});
  auto b = compiled_rt.Instantiate(bytes, {});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(compiled_rt.Engine(), EngineKind::Compiled);
  for (const Case& c : cases) {
    auto want = a.value()->ExportedFunction(c.function)->Call({Value::I32(c.arg)});
    auto got = b.value()->ExportedFunction(c.function)->Call({Value::I32(c.arg)});
    ASSERT_TRUE(want.failed()) << c.function << " " << c.arg;
    ASSERT_TRUE(got.failed()) << c.function << " " << c.arg;
    EXPECT_EQ(got.error().Text(), want.error().Text()) << c.function << " " << c.arg;
  }
}

// Compiled code keeps the memory's place and size, and the globals, at hand
// between accesses: after a call that grows the memory, and after
// memory.grow in the same function, stores and loads see the grown memory,
// what was stored before is still there, and an access past the new end
// fails with the same offsets as in the interpreter; globals agree between
// caller and callee.
TEST(EngineChoice, AccessesFollowTheMemoryWhenItGrows) {
  TempDir dir;
  std::string bytes = testing::AssembleText("grows", R"((module
    (memory (export "memory") 1)
    (func $grow (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "after_call") (param $at i32) (param $pages i32) (result i32)
      (i32.store (i32.const 16) (i32.add (local.get $pages) (i32.const 7)))
      (drop (call $grow (local.get $pages)))
      (i32.store (local.get $at) (i32.const 9))
      (i32.add (i32.load (local.get $at)) (i32.load (i32.const 16))))
    (func (export "in_place") (param $at i32) (param $pages i32) (result i32)
      (i32.store (i32.const 16) (i32.add (local.get $pages) (i32.const 7)))
      (drop (memory.grow (local.get $pages)))
      (i64.store (local.get $at) (i64.const 9))
      (i32.add (i32.load (local.get $at)) (i32.load (i32.const 16))))
    (func (export "size") (param i32) (param i32) (result i32) (memory.size))
    (global $g (mut i32) (i32.const 5))
    (func $read (result i32) (global.get $g))
    (func $bump (global.set $g (i32.add (global.get $g) (i32.const 10))))
    (func (export "global") (param i32) (param i32) (result i32)
      (global.set $g (i32.const 7))
      (i32.store (i32.const 0) (call $read))
      (call $bump)
      (i32.add (global.get $g) (i32.load (i32.const 0))))))", dir).bytes;
  constexpr int32_t kPage = 65536;
  struct Case {
    const char* function;
    int32_t at, pages;
    const char* want;  // the result, or the trap's text
  } cases[] = {
      {"after_call", kPage + 100, 1, "17"},
      {"after_call", 3 * kPage - 2, 1, "wasm trap: out of bounds memory access: access at 196606+4 >= max value 196608"},
      {"after_call", 40 * kPage, 64, "80"},
      {"in_place", 67 * kPage - 8, 0, "16"},
      {"in_place", 68 * kPage - 4, 1, "wasm trap: out of bounds memory access: access at 4456444+8 >= max value 4456448"},
      {"in_place", 100 * kPage, 100, "116"},
      {"size", 0, 0, "168"},
      // A global set before a call is what the callee reads, and what the
      // callee sets is what the caller reads after.
      {"global", 0, 0, "24"},
  };
  Runtime interpreter(EngineKind::Interpreter), compiled_rt(EngineKind::Compiled);
  auto a = interpreter.Instantiate(bytes, {});
  auto b = compiled_rt.Instantiate(bytes, {});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(compiled_rt.Engine(), EngineKind::Compiled);
  auto text = [](const auto& result) {
    return result.ok() ? std::to_string(result.value()[0].AsI32()) : result.error().Text();
  };
  for (const Case& c : cases) {
    std::vector<Value> args{Value::I32(c.at), Value::I32(c.pages)};
    EXPECT_EQ(text(a.value()->ExportedFunction(c.function)->Call(args)), c.want) << c.function << " " << c.at;
    EXPECT_EQ(text(b.value()->ExportedFunction(c.function)->Call(args)), c.want) << c.function << " " << c.at;
  }
  // A memory of no pages: every access is out of bounds, the first byte too.
  std::string empty = testing::AssembleText("empty_memory", R"((module (memory 0)
    (func (export "load") (param i32) (result i32) (i32.load8_u (local.get 0)))))", dir).bytes;
  for (Runtime* runtime : {&interpreter, &compiled_rt}) {
    auto inst = runtime->Instantiate(empty, {});
    ASSERT_TRUE(inst.ok());
    EXPECT_EQ(text(inst.value()->ExportedFunction("load")->Call({Value::I32(0)})),
              "wasm trap: out of bounds memory access: access at 0+1 >= max value 0");
  }
}

// The bytes of [data, data + size) the kernel holds in memory for us.
uint64_t ResidentBytes(const uint8_t* data, uint64_t size) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  uintptr_t to = reinterpret_cast<uintptr_t>(data) + size;
  std::vector<unsigned char> pages((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return UINT64_MAX;
  uint64_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident * page;
}

// A memory of 1 GiB that the guest writes in three places, with one data
// segment: the host holds the pages written, not the gigabyte, in either
// engine (no zero-filling when it is made, no copy into its reservation),
// and the pages never written read as zero. Each of the five places the
// guest touches may take a huge page, should the kernel back the memory
// with them.
TEST(EngineChoice, PagesTheGuestNeverWritesTakeNoHostMemory) {
  TempDir dir;
  std::string bytes = testing::AssembleText("untouched", R"((module
    (memory (export "memory") 16384)
    (data (i32.const 536870912) "ryn")
    (func (export "store") (param i32 i64) (i64.store (local.get 0) (local.get 1)))
    (func (export "load") (param i32) (result i64) (i64.load (local.get 0)))))", dir).bytes;
  constexpr uint64_t kGiB = uint64_t{1} << 30, kHugePage = uint64_t{2} << 20;
  engine::Store interpreter;
  std::unique_ptr<engine::Engine> compiled_engine =
      compiled::NewEngine(*compiled::FindToolchain(), compiled::Miss::Build);
  for (engine::Engine* store : {static_cast<engine::Engine*>(&interpreter), compiled_engine.get()}) {
    SCOPED_TRACE(store == &interpreter ? "interpreter" : "compiled");
    engine::Handle module, instance;
    std::string error;
    ASSERT_TRUE(store->LoadModule(bytes, &module, &error)) << error;
    ASSERT_TRUE(store->Instantiate(module, {}, &instance, &error)) << error;
    engine::MemoryView memory = store->Memory(store->InstanceMemory(instance));
    ASSERT_EQ(memory.size, kGiB);
    EXPECT_LE(ResidentBytes(memory.data, memory.size), kHugePage);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.data) + 536870912, 3), "ryn");
    std::vector<uint64_t> results;
    for (uint64_t at : {uint64_t{0}, uint64_t{300} << 20, kGiB - 8}) {
      ASSERT_TRUE(store->Call(store->InstanceExport(instance, "store"), {at, at + 1}, &results, &error)) << error;
    }
    for (auto [at, want] : {std::pair{uint64_t{300} << 20, (uint64_t{300} << 20) + 1}, {kGiB - 8, kGiB - 7},
                            {uint64_t{700} << 20, uint64_t{0}}, {uint64_t{8}, uint64_t{0}}}) {
      ASSERT_TRUE(store->Call(store->InstanceExport(instance, "load"), {at}, &results, &error)) << error;
      EXPECT_EQ(results[0], want) << at;
    }
    memory = store->Memory(store->InstanceMemory(instance));
    EXPECT_LE(ResidentBytes(memory.data, memory.size), 5 * kHugePage);
  }
}

TEST(EngineChoice, TheEnvironmentForcesAnEngine) {
  const char* old = std::getenv("RYN_ENGINE");
  std::string saved = old ? old : "";
  setenv("RYN_ENGINE", "interpreter", 1);
  EXPECT_EQ(DefaultEngine(), EngineKind::Interpreter);
  EXPECT_EQ(Runtime().Engine(), EngineKind::Interpreter);
  setenv("RYN_ENGINE", "compiled", 1);
  EXPECT_EQ(DefaultEngine(), EngineKind::Compiled);
  unsetenv("RYN_ENGINE");
  // With a C compiler on this machine, compiled code is the default.
  EXPECT_EQ(DefaultEngine(), EngineKind::Compiled);
  if (old) setenv("RYN_ENGINE", saved.c_str(), 1);
}

TEST(EngineChoice, AModuleTheCompiledEngineCannotTakeRunsInTheInterpreter) {
  TempDir dir;
  // A memory import has no linking in the compiled engine: a runtime that chose compiled code
  // itself runs it in the interpreter, one forced to compiled code says why.
  std::string bytes = testing::AssembleText("imports_memory", R"((module
    (import "env" "mem" (memory 1))
    (func (export "f"))))", dir).bytes;
  Runtime chosen(EngineKind::Compiled, /*forced=*/false);
  auto inst = chosen.Instantiate(bytes, {});
  EXPECT_EQ(chosen.Engine(), EngineKind::Interpreter);
  ASSERT_TRUE(inst.failed());
  EXPECT_EQ(inst.error().Text(), "import \"env\".\"mem\": module \"env\" is not instantiated");

  Runtime forced(EngineKind::Compiled);
  auto refused = forced.Instantiate(bytes, {});
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().Text(), "decode module: compiled engine: translate: an import other than a function");

  // An invalid module gets the interpreter's message from either.
  Runtime bad(EngineKind::Compiled);
  constexpr std::string_view kBadVersion("\0asm\2\0\0\0", 8);
  auto decoded = bad.Instantiate(kBadVersion, {});
  Runtime reference(EngineKind::Interpreter);
  auto expected = reference.Instantiate(kBadVersion, {});
  ASSERT_TRUE(decoded.failed() && expected.failed());
  EXPECT_EQ(decoded.error().Text(), expected.error().Text());
}

// A runtime that chose compiled code runs the module in the interpreter, and
// its `answer` gives `want`; one forced to compiled code refuses the module
// with `refusal`.
void ExpectInterpretedAndRefused(const std::string& bytes, int32_t want, const std::string& refusal) {
  Runtime chosen(EngineKind::Compiled, /*forced=*/false);
  auto inst = chosen.Instantiate(bytes, {});
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_EQ(chosen.Engine(), EngineKind::Interpreter);
  auto answer = inst.value()->ExportedFunction("answer")->Call({});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()[0].AsI32(), want);

  Runtime forced(EngineKind::Compiled);
  auto refused = forced.Instantiate(bytes, {});
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().Text(), refusal);
}

// The C writer aborts the whole process on the vector type wherever it
// appears. Such a module never reaches it: a runtime that chose compiled code
// runs it in the interpreter, with the same answer, and one forced to
// compiled code says why.
TEST(EngineChoice, AModuleWithVectorValuesRunsInTheInterpreter) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* fields;
  } cases[] = {
      {"instructions", R"((func (export "answer") (result i32)
         (i32x4.extract_lane 1 (i32x4.add (i32x4.splat (i32.const 20)) (v128.const i32x4 0 22 0 0)))))"},
      {"a load", R"((memory 1) (data (i32.const 4) "\2a")
         (func (export "answer") (result i32) (i32x4.extract_lane 1 (v128.load (i32.const 0)))))"},
      {"a local", R"((func (export "answer") (result i32) (local v128) (i32.const 42)))"},
      {"a global", R"((global v128 (v128.const i64x2 0 0)) (func (export "answer") (result i32) (i32.const 42)))"},
      {"a type no code uses", R"((type (func (param v128))) (func (export "answer") (result i32) (i32.const 42)))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = testing::AssembleText("vectors", std::string("(module ") + c.fields + ")", dir).bytes;
    ExpectInterpretedAndRefused(bytes, 42,
                                "decode module: compiled engine: translate: the module uses vector (SIMD) values, "
                                "which the C writer cannot take");
  }
}

// What the C compiler is given is bounded: a module whose C text is past
// the bounds runs in the interpreter, with the same output, and one forced
// to compiled code says why. The bounds are on counts, never on time.
TEST(CompileBound, TheCTextIsMeasured) {
  std::string straight = "static void f(int* p) {\n" + std::string(1000, ' ') + "\n}\n";
  struct Case {
    const char* name;
    std::string c;
    uint64_t largest, accesses;
  } cases[] = {
      {"no function", "#include <x.h>\nstatic int x;\n", 0, 0},
      {"one function", straight, straight.size() - 1, 0},
      {"the largest of two", "int g() {\n  return 0;\n}\n" + straight, straight.size() - 1, 0},
      {"accesses, not other words", R"(u32 w2c_f(Z_instance_t* instance) {
  u32 a = i32_load(&instance->m, 8u); i64_store8(&instance->m, 4u, a); ryn_f64_store(b, s, 0, 1.0);
  u32 i32_loader = a; my_load_count = 0; ryn_i32_load8_u (x);
}
)",
       0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compiled::CSize size = compiled::MeasureC(c.c);
    EXPECT_EQ(size.total, c.c.size());
    if (c.largest != 0) {
      EXPECT_EQ(size.largest_function, c.largest);
    }
    EXPECT_EQ(size.most_accesses, c.accesses);
  }
  // Each bound holds up to its figure and declines one past it.
  EXPECT_EQ(compiled::PastCompileBound({compiled::kMaxModuleC, compiled::kMaxFunctionC, compiled::kMaxFunctionAccesses}), "");
  EXPECT_EQ(compiled::PastCompileBound({compiled::kMaxModuleC + 1, 0, 0}),
            "the module is 4194305 bytes of C, past the 4194304 bytes the C compiler is given");
  EXPECT_EQ(compiled::PastCompileBound({0, compiled::kMaxFunctionC + 1, 0}),
            "the module's largest function is 1048577 bytes of C, past the 1048576 bytes the C compiler is given");
  EXPECT_EQ(compiled::PastCompileBound({0, 0, compiled::kMaxFunctionAccesses + 1}),
            "a function of the module makes 1201 memory accesses, past the 1200 the C compiler is given");
}

// A module of `stores` stores to memory in one function, each of a number
// the function then sums: the translator's C text has that many accesses
// and more, one for each load.
std::string StoresModule(int stores, TempDir& dir) {
  std::string body;
  for (int i = 0; i < stores; i++) {
    body += "(i32.store (i32.const " + std::to_string(4 * i) + ") (i32.const " + std::to_string(i) + "))\n";
  }
  body += "(local.set 0 (i32.const 0))\n";
  for (int i = 0; i < stores; i += 100) {
    body += "(local.set 0 (i32.add (local.get 0) (i32.load (i32.const " + std::to_string(4 * i) + "))))\n";
  }
  return testing::AssembleText("stores", "(module (memory 1) (func (export \"answer\") (result i32) (local i32)\n" +
                                             body + "(local.get 0)))",
                               dir)
      .bytes;
}

TEST(CompileBound, AModulePastTheBoundRunsInTheInterpreter) {
  TempDir dir;
  // The accesses the translator's C text makes are the module's own, counted.
  std::string small = StoresModule(150, dir);
  std::string c, error;
  ASSERT_TRUE(engine::TranslateToC(small, &c, &error)) << error;
  EXPECT_EQ(compiled::MeasureC(c).most_accesses, 150u + 2);

  int stores = static_cast<int>(compiled::kMaxFunctionAccesses);
  std::string bytes = StoresModule(stores, dir);
  ASSERT_TRUE(engine::TranslateToC(bytes, &c, &error)) << error;
  compiled::CSize size = compiled::MeasureC(c);
  EXPECT_EQ(size.most_accesses, compiled::kMaxFunctionAccesses + 12);

  Runtime reference(EngineKind::Interpreter);
  auto expected = reference.Instantiate(bytes, {});
  ASSERT_TRUE(expected.ok()) << expected.error().Text();
  auto want = expected.value()->ExportedFunction("answer")->Call({});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(want.value()[0].AsI32(), 6600);

  ExpectInterpretedAndRefused(bytes, want.value()[0].AsI32(),
                              "decode module: compiled engine: " + compiled::PastCompileBound(size));
}

// A function of more code than the bound is declined before it is
// translated; the bound is on the size of its body, counted.
TEST(CompileBound, AFunctionOfTooMuchCodeIsNotTranslated) {
  TempDir dir;
  // Each step is 7 bytes of code: local.get, i32.const 1, i32.add,
  // local.set.
  auto module = [&](int steps) {
    std::string body;
    for (int i = 0; i < steps; i++) body += "(local.set 0 (i32.add (local.get 0) (i32.const 1)))\n";
    return testing::AssembleText("steps", "(module (func (export \"small\")) (func (export \"answer\") (result i32) "
                                          "(local i32)\n" + body + "(local.get 0)))",
                                 dir)
        .bytes;
  };
  // The body: its declaration of one local (3 bytes), the steps, local.get 0
  // and end.
  EXPECT_EQ(compiled::LargestFunctionCode(module(10)), 3u + 70 + 2 + 1);
  int steps = static_cast<int>(compiled::kMaxFunctionCode / 7) + 1;
  std::string bytes = module(steps);
  uint64_t code = compiled::LargestFunctionCode(bytes);
  EXPECT_EQ(code, 3u + 7 * steps + 3);
  EXPECT_GT(code, compiled::kMaxFunctionCode);
  EXPECT_EQ(compiled::LargestFunctionCode("\0asm\1\0\0\0"), 0u);

  ExpectInterpretedAndRefused(bytes, steps,
                              "decode module: compiled engine: the module's largest function is " +
                                  std::to_string(code) + " bytes of code, past the 131072 bytes the C compiler is given");
}

// Blocks nested as deep as the parser lets a program nest them make C of
// a size linear in their number, within the bound on the C text, and it
// compiles: the module runs in compiled code.
TEST_F(CompiledCacheTest, DeeplyNestedBlocksCompile) {
  TempDir dir;
  // `depth` nested ifs, each adding its level to a sum while the level is
  // below 5000.
  auto nested = [&](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; i++) {
      open += "(if (i32.gt_s (local.get 0) (i32.const " + std::to_string(i) + ")) (then (local.set 1 (i32.add "
              "(local.get 1) (i32.const " + std::to_string(i) + ")))\n";
      close += "))";
    }
    return testing::AssembleText("nested", "(module (func (export \"answer\") (result i32) (local i32 i32)\n"
                                           "(local.set 0 (i32.const 5000))\n" + open + close + "\n(local.get 1)))",
                                 dir)
        .bytes;
  };
  std::string c, error;
  ASSERT_TRUE(engine::TranslateToC(nested(495), &c, &error)) << error;
  compiled::CSize half = compiled::MeasureC(c);
  std::string bytes = nested(990);
  ASSERT_TRUE(engine::TranslateToC(bytes, &c, &error)) << error;
  compiled::CSize whole = compiled::MeasureC(c);
  EXPECT_LT(whole.largest_function - half.largest_function, half.largest_function + 4096);
  EXPECT_EQ(compiled::PastCompileBound(whole), "");

  Runtime rt(EngineKind::Compiled);
  auto inst = rt.Instantiate(bytes, {});
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_EQ(rt.Engine(), EngineKind::Compiled);
  auto answer = inst.value()->ExportedFunction("answer")->Call({});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()[0].AsI32(), 989 * 990 / 2);
}

// Guests run on any thread: each gets a guest stack of its own, as deep as
// the main thread's, and the stack of a thread that has ended is not used
// again.
TEST(EngineChoice, GuestsRunAsDeepOnEveryThread) {
  TempDir dir;
  std::string bytes = testing::Assemble("trap", dir).bytes;
  auto run = [&] {
    Runtime compiled_rt(EngineKind::Compiled);
    auto inst = compiled_rt.Instantiate(bytes, {});
    if (!inst.ok() || compiled_rt.Engine() != EngineKind::Compiled) return std::string("no compiled instance");
    auto deep = inst.value()->ExportedFunction("depth")->Call({Value::I32(50000)});
    auto forever = inst.value()->ExportedFunction("forever")->Call({});
    return (deep.ok() ? std::to_string(deep.value()[0].AsI32()) : deep.error().Text()) + ", " +
           (forever.failed() ? forever.error().Text() : "no trap");
  };
  EXPECT_EQ(run(), "50000, wasm trap: call stack exhausted");
  for (int i = 0; i < 2; i++) {
    std::string got;
    std::thread thread([&] { got = run(); });
    thread.join();
    EXPECT_EQ(got, "50000, wasm trap: call stack exhausted") << "thread " << i;
  }
}

}  // namespace
}  // namespace ryn::runtime
