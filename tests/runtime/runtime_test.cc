#include "runtime/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "../tools.h"
#include "harness.h"
#include "runtime/engine/engine.h"

namespace ryn::runtime {
namespace {

using testing::Assemble;
using testing::GuestOptions;
using testing::RunGuest;
using testing::TempDir;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RYN_NEED_TOOLS("wat2wasm");
  }
  std::string Module(std::string_view name) { return Assemble(name, dir_).bytes; }
  TempDir dir_;
};

TEST_F(RuntimeTest, ProcExitInStartEndsTheRunWithItsCode) {
  auto run = RunGuest(Module("exit"), {});
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.out, "bye\n");
}

TEST_F(RuntimeTest, StandardStreamsGoWhereConfigured) {
  auto run = RunGuest(Module("streams"), {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "to stdout\n");
  EXPECT_EQ(run.err, "to stderr\n");

  // Host descriptors are written directly.
  std::string bytes = Module("streams");
  std::string out_path = dir_.Join("out.txt");
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    Runtime runtime;
    ASSERT_FALSE(runtime.InstantiateWasi());
    ModuleConfig config;
    config.start_functions = {"_start"};
    config.standard_output = OutputStream::Fd(fd);
    auto made = runtime.Instantiate(bytes, config);
    ASSERT_TRUE(made.ok()) << made.error().Text();
  }
  close(fd);
  EXPECT_EQ(testing::ReadFile(out_path), "to stdout\n");
}

// A guest must not rewind the host's redirected output and overwrite it.
TEST_F(RuntimeTest, StandardStreamsCannotBeSought) {
  std::string out_path = dir_.Join("seek.txt");
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    Runtime runtime;
    ASSERT_FALSE(runtime.InstantiateWasi());
    ModuleConfig config;
    config.start_functions = {"_start"};
    config.standard_output = OutputStream::Fd(fd);
    auto made = runtime.Instantiate(Module("seek_stream"), config);
    ASSERT_TRUE(made.exited());
    EXPECT_EQ(made.exit_code(), 70u);  // ESPIPE, and no right to seek
  }
  close(fd);
  EXPECT_EQ(testing::ReadFile(out_path), "hello world\n");
}

TEST_F(RuntimeTest, StandardInputFromACallback) {
  Runtime runtime;
  ASSERT_FALSE(runtime.InstantiateWasi());
  std::string out;
  ModuleConfig config;
  config.start_functions = {"_start"};
  std::string text = "twelve bytes";
  size_t offset = 0;
  config.standard_input = InputStream::Callback([&](char* buffer, size_t capacity) {
    size_t n = std::min(capacity, text.size() - offset);
    text.copy(buffer, n, offset);
    offset += n;
    return n;
  });
  config.standard_output = OutputStream::Buffer(&out);
  auto made = runtime.Instantiate(Module("echo"), config);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(out, "twelve bytes");
}

TEST_F(RuntimeTest, ArgumentsAndEnvironmentReachTheGuest) {
  GuestOptions options;
  options.args = {"prog", "a b", "", "-x"};
  options.environment = {"K=v", "EMPTY="};
  auto run = RunGuest(Module("args_env"), options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "prog\na b\n\n-x\nK=v\nEMPTY=\n");
}

TEST_F(RuntimeTest, ExportsGlobalsAndMemory) {
  Runtime runtime;
  auto made = runtime.Instantiate(Module("main_value"), {});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  Instance* instance = made.value();

  auto main = instance->ExportedFunction("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->ParamTypes().size(), 0u);
  ASSERT_EQ(main->ResultTypes(), std::vector<ValueType>{ValueType::I32});
  auto result = main->Call({});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), std::vector<Value>{Value::I32(42)});

  auto add = instance->ExportedFunction("add");
  auto sum = add->Call({Value::I64(-2), Value::F64(0.5)});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum.value()[0].AsF64(), -1.5);
  auto half = instance->ExportedFunction("halve")->Call({Value::F32(3)});
  EXPECT_EQ(half.value()[0].AsF32(), 1.5f);

  // Calls that do not match the signature are refused before the guest runs.
  EXPECT_EQ(add->Call({Value::I64(1)}).error().Text(), "call \"add\": 1 arguments given, 2 expected");
  EXPECT_EQ(add->Call({Value::I32(1), Value::F64(1)}).error().Text(),
            "call \"add\": argument 0 is i32, expected i64");
  EXPECT_FALSE(instance->ExportedFunction("nothing"));
  EXPECT_FALSE(instance->ExportedFunction("__heap_top"));  // a global
  EXPECT_FALSE(instance->ExportedGlobal("main"));          // a function

  auto heap_top = instance->ExportedGlobal("__heap_top");
  ASSERT_TRUE(heap_top);
  EXPECT_TRUE(heap_top->Mutable());
  EXPECT_EQ(heap_top->Get(), Value::I32(4096));
  EXPECT_FALSE(heap_top->Set(Value::I32(4112)));
  EXPECT_EQ(heap_top->Get().AsU32(), 4112u);
  EXPECT_TRUE(heap_top->Set(Value::I64(1)));
  auto limit = instance->ExportedGlobal("limit");
  EXPECT_FALSE(limit->Mutable());
  EXPECT_EQ(limit->Get().AsI64(), -5);
  EXPECT_TRUE(limit->Set(Value::I64(1)));

  auto memory = instance->LinearMemory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->Size(), 65536u);
  EXPECT_EQ(*memory->ReadU32(100), 42u);
  EXPECT_EQ(*memory->Read(104, 5), "hello");
  ASSERT_TRUE(instance->ExportedFunction("store")->Call({Value::I32(200), Value::I32(-1)}).ok());
  EXPECT_EQ(*memory->ReadU32(200), 0xffffffffu);
  EXPECT_TRUE(*memory->Read(65536, 0) == "");
  // Ranges past the end, including ones whose end wraps around 32 bits.
  EXPECT_FALSE(memory->ReadU32(65533).ok());
  EXPECT_FALSE(memory->Read(0xffffffff, 2).ok());
  EXPECT_FALSE(memory->Read(8, 0xfffffffc).ok());
  EXPECT_EQ(memory->ReadU32(65533).error().Text(),
            "memory read of 4 bytes at 65533 is out of range (memory is 65536 bytes)");
}

TEST_F(RuntimeTest, TrapsAreFailuresWithTheirMessage) {
  std::string bytes = Module("trap");
  Runtime runtime;
  auto made = runtime.Instantiate(bytes, {});
  ASSERT_TRUE(made.ok());
  Instance* instance = made.value();

  auto main = instance->ExportedFunction("main")->Call({});
  ASSERT_TRUE(main.failed());
  EXPECT_EQ(main.error().Text(), "wasm trap: unreachable executed");
  auto div = instance->ExportedFunction("div")->Call({Value::I32(0)});
  ASSERT_TRUE(div.failed());
  EXPECT_NE(div.error().Text().find("divide by zero"), std::string::npos) << div.error().Text();

  // Deep recursion runs; endless recursion is a trap, not a host crash.
  auto deep = instance->ExportedFunction("depth")->Call({Value::I32(50000)});
  ASSERT_TRUE(deep.ok()) << deep.error().Text();
  EXPECT_EQ(deep.value()[0].AsI32(), 50000);
  auto forever = instance->ExportedFunction("forever")->Call({});
  ASSERT_TRUE(forever.failed());
  EXPECT_EQ(forever.error().Text(), "wasm trap: call stack exhausted");
  auto tail = instance->ExportedFunction("tail")->Call({Value::I32(0)});
  ASSERT_TRUE(tail.failed());
  EXPECT_EQ(tail.error().Text(), "wasm trap: call stack exhausted");

  // A trap in a start function fails the instantiation.
  ModuleConfig config;
  config.start_functions = {"_start"};
  auto started = runtime.Instantiate(bytes, config);
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().Text(), "start function \"_start\": wasm trap: unreachable executed");
  // So does a trap in the module's start section, which runs before any
  // start function.
  auto section = runtime.Instantiate(
      testing::AssembleText("start_section", "(module (func $s unreachable) (start $s))", dir_).bytes, config);
  ASSERT_TRUE(section.failed());
  EXPECT_EQ(section.error().Text(), "unreachable executed");
}

// The interpreter bounds its stack in bytes as well as in frames: a
// recursion of a function with a thousand locals stops, as one with too
// many frames does, once its values fill the bound, not after tens of
// thousands of such frames (gigabytes, and minutes). A global counts the
// frames it reached. A shallower recursion of the same function runs, and
// compiled code reports the same trap.
TEST_F(RuntimeTest, TheStackIsBoundedInBytes) {
  constexpr int kLocals = 1000;
  std::string locals;
  for (int i = 0; i < kLocals; i++) locals += " i64";
  std::string bytes = testing::AssembleText("big_frames", R"((module
    (global $depth (export "depth") (mut i32) (i32.const 0))
    (func $r (export "r") (param i32) (result i64) (local)" + locals + R"()
      (local.set 1 (i64.extend_i32_u (local.get 0)))
      (global.set $depth (i32.add (global.get $depth) (i32.const 1)))
      (if (local.get 0) (then (local.set 2 (call $r (i32.sub (local.get 0) (i32.const 1))))))
      (i64.add (local.get 1) (local.get 2)))))", dir_).bytes;
  // Each value takes at least 8 bytes.
  constexpr int64_t kMostFrames = engine::kValueStackBytes / (kLocals * 8);
  static_assert(kMostFrames < engine::kCallStackFrames / 4, "the bound in bytes comes first here");
  for (EngineKind kind : {EngineKind::Interpreter, EngineKind::Compiled}) {
    SCOPED_TRACE(kind == EngineKind::Interpreter ? "interpreter" : "compiled");
    Runtime runtime(kind);
    auto made = runtime.Instantiate(bytes, {});
    ASSERT_TRUE(made.ok());
    Instance* instance = made.value();
    auto shallow = instance->ExportedFunction("r")->Call({Value::I32(1000)});
    ASSERT_TRUE(shallow.ok()) << shallow.error().Text();
    EXPECT_EQ(shallow.value()[0].AsI64(), 1000 * 1001 / 2);
    auto runaway = instance->ExportedFunction("r")->Call({Value::I32(100000000)});
    ASSERT_TRUE(runaway.failed());
    EXPECT_EQ(runaway.error().Text(), "wasm trap: call stack exhausted");
    if (kind == EngineKind::Interpreter) {
      // The shallow call counted 1,001 frames.
      int64_t reached = instance->ExportedGlobal("depth")->Get().AsI32() - 1001;
      EXPECT_LE(reached, kMostFrames);
      EXPECT_GE(reached, kMostFrames / 4) << "the bound stops a recursion far shorter than it needs";
    }
  }
}

TEST_F(RuntimeTest, ModulesLinkToEarlierModulesByName) {
  GuestOptions options;
  options.libraries = {{"mylib", Module("lib")}};
  auto run = RunGuest(Module("uses_lib"), options);
  EXPECT_EQ(run.error, "");
  // The library's _start ran at its instantiation and set its counter to 100.
  EXPECT_EQ(run.out, "7\n101\n");
}

TEST_F(RuntimeTest, LinkFailuresNameTheImport) {
  std::string uses_lib = Module("uses_lib");
  {
    Runtime runtime;
    ASSERT_FALSE(runtime.InstantiateWasi());
    auto made = runtime.Instantiate(uses_lib, {});
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().Text(), "import \"mylib\".\"add3\": module \"mylib\" is not instantiated");
  }
  {
    // Without the WASI host functions, their module is just as unknown.
    Runtime runtime;
    auto made = runtime.Instantiate(Module("exit"), {});
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().Text(),
              "import \"wasi_snapshot_preview1\".\"fd_write\": module \"wasi_snapshot_preview1\" is not "
              "instantiated");
  }
  {
    Runtime runtime;
    ASSERT_FALSE(runtime.InstantiateWasi());
    ModuleConfig lib;
    lib.name = "mylib";
    ASSERT_TRUE(runtime.Instantiate(Module("main_value"), lib).ok());
    auto made = runtime.Instantiate(uses_lib, {});
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().Text(), "import \"mylib\".\"add3\": module \"mylib\" has no such export");
    auto again = runtime.Instantiate(Module("lib"), lib);
    ASSERT_TRUE(again.failed());
    EXPECT_EQ(again.error().Text(), "module \"mylib\" is already instantiated");
  }
  {
    // Signatures are compared before linking, for host functions and exports.
    Runtime runtime;
    ASSERT_FALSE(runtime.InstantiateWasi());
    ModuleConfig lib;
    lib.name = "mylib";
    ASSERT_TRUE(runtime.Instantiate(Module("lib"), lib).ok());
    auto wrong_wasi = runtime.Instantiate(
        testing::AssembleText("wrong_wasi",
                              R"((module (import "wasi_snapshot_preview1" "fd_write" (func (param i32) (result i32)))))",
                              dir_)
            .bytes,
        {});
    EXPECT_EQ(wrong_wasi.error().Text(),
              "import \"wasi_snapshot_preview1\".\"fd_write\": the module expects (i32) -> (i32), the host "
              "function is (i32, i32, i32, i32) -> (i32)");
    auto wrong_lib = runtime.Instantiate(
        testing::AssembleText("wrong_lib", R"((module (import "mylib" "add3" (func (param i64)))))", dir_).bytes,
        {});
    EXPECT_EQ(wrong_lib.error().Text(),
              "import \"mylib\".\"add3\": the module expects (i64) -> (), the export is (i32) -> (i32)");
    auto not_wasi = runtime.Instantiate(
        testing::AssembleText("not_wasi", R"((module (import "wasi_snapshot_preview1" "fd_writ" (func))))", dir_)
            .bytes,
        {});
    EXPECT_EQ(not_wasi.error().Text(),
              "import \"wasi_snapshot_preview1\".\"fd_writ\": not a WASI preview 1 function");
  }
}

// A host function works on the memory of the module calling it, so the
// host cannot call one that a module exported again.
TEST_F(RuntimeTest, AHostFunctionExportedAgainIsNoEntry) {
  auto run = RunGuest(testing::AssembleText("reexport", R"((module
      (import "wasi_snapshot_preview1" "sched_yield" (func $yield (result i32)))
      (memory 1)
      (export "main" (func $yield))))",
                                            dir_)
                          .bytes,
                      {});
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.error, "call \"main\": the export is a host function, which only a module can call");
}

// Table entries are allocated at once: a table past the host's limit is an
// instantiation error, and growth past it gives -1 as the guest expects.
TEST_F(RuntimeTest, TablesStayWithinTheLimit) {
  Runtime runtime;
  auto huge = runtime.Instantiate(testing::AssembleText("huge", "(module (table 4294967295 funcref))", dir_).bytes, {});
  ASSERT_TRUE(huge.failed());
  EXPECT_EQ(huge.error().Text(), "table 0 of 4294967295 entries is over the limit of 10000000");

  auto made = runtime.Instantiate(testing::AssembleText("grow_table", R"((module (table 1 funcref)
      (func (export "grow") (param i32) (result i32) (table.grow 0 (ref.null func) (local.get 0)))))",
                                                        dir_)
                                      .bytes,
                                  {});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto grow = made.value()->ExportedFunction("grow");
  for (auto [count, old_size] : {std::pair{-2, -1}, {10'000'000, -1}, {100, 1}}) {
    auto grown = grow->Call({Value::I32(count)});
    ASSERT_TRUE(grown.ok()) << grown.error().Text();
    EXPECT_EQ(grown.value()[0].AsI32(), old_size) << count;
  }
}

// The process's address space, in bytes.
uint64_t AddressSpace() {
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm != nullptr) {
    if (fscanf(statm, "%lu", &pages) != 1) pages = 0;
    fclose(statm);
  }
  return uint64_t{pages} * sysconf(_SC_PAGESIZE);
}

// With 256 MiB of address space left, a guest asking for 1 GiB more memory
// gets -1 from memory.grow and goes on; small growth still succeeds, and a
// module whose memory starts at 1 GiB is refused. Run in a child, whose limit
// dies with it.
TEST_F(RuntimeTest, MemoryGrowthPastWhatTheHostCanGiveFails) {
  std::string bytes = testing::AssembleText("grow_memory", R"((module (memory 1)
      (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))",
                                            dir_)
                          .bytes;
  std::string large = testing::AssembleText("large_memory", "(module (memory 16384))", dir_).bytes;
  EXPECT_EXIT(
      {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = AddressSpace() + (uint64_t{256} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
        Runtime runtime;
        auto made = runtime.Instantiate(bytes, {});
        if (!made.ok()) std::exit(3);
        auto grow = made.value()->ExportedFunction("grow");
        auto big = grow->Call({Value::I32(16384)});
        auto small = grow->Call({Value::I32(16)});
        bool ok = big.ok() && big.value()[0].AsI32() == -1 && small.ok() && small.value()[0].AsI32() == 1;
        auto refused = runtime.Instantiate(large, {});
        if (!refused.failed()) std::exit(4);
        fprintf(stderr, "%s\n", refused.error().Text().c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "memory 0 of 16384 pages is more than the host can give");
}

// A guest growing its memory a page at a time: its bytes stay where they
// are, in address space reserved once, so growth never copies them.
TEST_F(RuntimeTest, MemoryGrowsInPlace) {
  std::string bytes = testing::AssembleText("grow_in_place", R"((module (memory 1)
      (func (export "grow") (param $pages i32) (result i32)
        (loop $more
          (drop (memory.grow (i32.const 1)))
          (br_if $more (local.tee $pages (i32.sub (local.get $pages) (i32.const 1)))))
        (memory.size))))",
                                            dir_)
                          .bytes;
  engine::Store store;
  engine::Handle module, instance;
  std::string error;
  ASSERT_TRUE(store.LoadModule(bytes, &module, &error)) << error;
  ASSERT_TRUE(store.Instantiate(module, {}, &instance, &error)) << error;
  engine::Handle memory = store.InstanceMemory(instance);
  const uint8_t* first = store.Memory(memory).data;
  std::vector<uint64_t> results;
  ASSERT_TRUE(store.Call(store.InstanceExport(instance, "grow"), {256}, &results, &error)) << error;
  EXPECT_EQ(results[0], 257u);
  EXPECT_EQ(store.Memory(memory).size, uint64_t{257} * 65536);
  EXPECT_EQ(store.Memory(memory).data, first);
}

// With 352 MiB of address space left, a guest growing its memory a page at
// a time gets -1 from memory.grow once the host has no more to give, and
// goes on. Its 256 MiB fit beside what the host needs for itself; growth
// that copied the memory as it grew would need 384 MiB at once and end the
// run out of host memory instead. Run in a child, whose limit dies with it.
// Under the sanitizers the allocator's own reservations vary with what ran
// before in the process, so only the first 64 MiB are required to fit.
TEST_F(RuntimeTest, MemoryGrowthStopsWhereTheHostDoes) {
  std::string bytes = testing::AssembleText("grow_until", R"((module (memory 1)
      (func (export "grow_until_refused") (result i32)
        (block $refused (loop $more
          (br_if $refused (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
          (br $more)))
        (memory.size))))",
                                            dir_)
                          .bytes;
  EXPECT_EXIT(
      {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = AddressSpace() + (uint64_t{352} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
        Runtime runtime;
        auto made = runtime.Instantiate(bytes, {});
        if (!made.ok()) std::exit(3);
        auto grown = made.value()->ExportedFunction("grow_until_refused")->Call({});
        if (!grown.ok()) {
          fprintf(stderr, "%s\n", grown.error().Text().c_str());
          std::exit(1);
        }
        fprintf(stderr, "%d pages\n", grown.value()[0].AsI32());
        std::exit(grown.value()[0].AsI32() >= 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "pages");
}

TEST_F(RuntimeTest, BadBytesAreADecodeError) {
  Runtime runtime;
  auto made = runtime.Instantiate("\0asm\x02\0\0\0", {});
  ASSERT_TRUE(made.failed());
  EXPECT_EQ(made.error().Text().rfind("decode module: ", 0), 0u) << made.error().Text();
}

TEST_F(RuntimeTest, EveryPreview1ImportLinks) {
  auto run = RunGuest(Module("all_imports"), {});
  EXPECT_EQ(run.error, "");
  // clock_time_get served, an unknown clock refused, a poll_oneoff of no
  // subscriptions refused.
  EXPECT_EQ(run.out, "0\n28\n28\n");
}

}  // namespace
}  // namespace ryn::runtime
