// The WebAssembly runtime that `run` and `test` execute programs in: modules
// are instantiated from bytes with their arguments, environment, standard
// streams and a mounted directory, linked to the WASI preview 1 host
// functions and to other modules by name, and then driven through their
// exported functions, globals and memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"

namespace ryn::runtime {

namespace engine {
class Engine;
}
class WasiHost;

enum class ValueType : uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };

// "i32", "i64", ...: the type's name in WebAssembly text.
std::string_view ValueTypeName(ValueType type);

// A number passed to or returned from the guest. Its bits are the raw 64-bit
// pattern: an i32 zero-extended, a float as its IEEE bits.
class Value {
 public:
  static Value I32(int32_t v) { return {ValueType::I32, static_cast<uint32_t>(v)}; }
  static Value I64(int64_t v) { return {ValueType::I64, static_cast<uint64_t>(v)}; }
  static Value F32(float v);
  static Value F64(double v);
  static Value FromBits(ValueType type, uint64_t bits) { return {type, bits}; }

  ValueType type() const { return type_; }
  uint64_t bits() const { return bits_; }
  int32_t AsI32() const { return static_cast<int32_t>(bits_); }
  uint32_t AsU32() const { return static_cast<uint32_t>(bits_); }
  int64_t AsI64() const { return static_cast<int64_t>(bits_); }
  float AsF32() const;
  double AsF64() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Value(ValueType type, uint64_t bits) : type_(type), bits_(bits) {}
  ValueType type_;
  uint64_t bits_;
};

// Where a guest's output goes: nowhere, a host file descriptor (not owned)
// or a function that receives every write.
class OutputStream {
 public:
  enum class Kind { Discard, Fd, Callback };
  using Sink = std::function<void(std::string_view)>;
  static OutputStream Discard() { return OutputStream(Kind::Discard, -1, nullptr); }
  static OutputStream Fd(int fd) { return OutputStream(Kind::Fd, fd, nullptr); }
  static OutputStream Callback(Sink sink) { return OutputStream(Kind::Callback, -1, std::move(sink)); }
  // Appends every write to *buffer, which must outlive the runtime.
  static OutputStream Buffer(std::string* buffer);

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  const Sink& sink() const { return sink_; }

 private:
  OutputStream(Kind kind, int fd, Sink sink) : kind_(kind), fd_(fd), sink_(std::move(sink)) {}
  Kind kind_;
  int fd_;
  Sink sink_;
};

// Where a guest's input comes from: nothing (end of file at once), a host
// file descriptor (not owned) or a function that fills a buffer and returns
// how many bytes it wrote (0 at the end).
class InputStream {
 public:
  enum class Kind { Empty, Fd, Callback };
  using Source = std::function<size_t(char* buffer, size_t capacity)>;
  static InputStream Empty() { return InputStream(Kind::Empty, -1, nullptr); }
  static InputStream Fd(int fd) { return InputStream(Kind::Fd, fd, nullptr); }
  static InputStream Callback(Source source) { return InputStream(Kind::Callback, -1, std::move(source)); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  const Source& source() const { return source_; }

 private:
  InputStream(Kind kind, int fd, Source source) : kind_(kind), fd_(fd), source_(std::move(source)) {}
  Kind kind_;
  int fd_;
  Source source_;
};

// A host directory that the guest sees as a preopened directory (fd 3) under
// `guest_path`. Every path the guest opens through it stays beneath it.
struct Mount {
  std::string host_directory;
  std::string guest_path = ".";
};

struct ModuleConfig {
  // The name other modules import this one's exports by; empty: none.
  std::string name;
  // Exported functions of no parameters and no results called after
  // instantiation, in order; names the module does not export are skipped.
  std::vector<std::string> start_functions;
  // The guest's arguments, the program name first, as byte strings.
  std::vector<std::string> args;
  // The guest's environment, "KEY=value" byte strings.
  std::vector<std::string> environment;
  InputStream standard_input = InputStream::Empty();
  OutputStream standard_output = OutputStream::Discard();
  OutputStream standard_error = OutputStream::Discard();
  std::optional<Mount> mount;
};

// How a guest operation ended: with a value, with the guest's own exit
// (proc_exit, carrying its 32-bit code) or with a failure (a trap, a link or
// decoding error, a bad call) whose message says what went wrong.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(support::Error error) : state_(std::in_place_index<2>, std::move(error)) {}
  static Outcome Exit(uint32_t code) { return Outcome(std::in_place_index<1>, code); }

  bool ok() const { return state_.index() == 0; }
  bool exited() const { return state_.index() == 1; }
  bool failed() const { return state_.index() == 2; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  uint32_t exit_code() const { return std::get<1>(state_); }
  const support::Error& error() const { return std::get<2>(state_); }

 private:
  template <size_t I, typename A>
  Outcome(std::in_place_index_t<I> i, A&& a) : state_(i, std::forward<A>(a)) {}
  std::variant<T, uint32_t, support::Error> state_;
};

class Runtime;

// What executes the guests of a runtime: the wabt interpreter, or the
// compiled engine: code translated from each module and compiled by the system C compiler
// (runtime/compiled.h). Both give the same results, output and messages.
enum class EngineKind { Interpreter, Compiled };

// The engine a runtime uses unless told otherwise: the one RYN_ENGINE names
// ("interpreter" or "compiled"), else compiled code when this machine has a C
// compiler and wabt's C runtime, else the interpreter.
EngineKind DefaultEngine();
// True when RYN_ENGINE names the engine.
bool EngineForced();

// Functions, globals and memories are handles into their runtime, valid as
// long as it lives.

// An exported function of an instance.
class Function {
 public:
  const std::vector<ValueType>& ParamTypes() const { return params_; }
  const std::vector<ValueType>& ResultTypes() const { return results_; }
  // Calls the function. Arguments must match its parameters in number and
  // type, and only numbers (i32, i64, f32, f64) cross between host and
  // guest; a trap is a failure carrying the trap's message.
  Outcome<std::vector<Value>> Call(const std::vector<Value>& args) const;

 private:
  friend class Instance;
  Function(Runtime* runtime, size_t handle, std::string name);
  Runtime* runtime_;
  size_t handle_;
  std::string name_;
  std::vector<ValueType> params_;
  std::vector<ValueType> results_;
};

// An exported global of an instance.
class Global {
 public:
  ValueType Type() const { return type_; }
  bool Mutable() const { return mutable_; }
  Value Get() const;
  // Sets a mutable global; an immutable global or a value of another type is
  // an error.
  support::Error Set(Value value) const;

 private:
  friend class Instance;
  Global(Runtime* runtime, size_t handle);
  Runtime* runtime_;
  size_t handle_;
  ValueType type_;
  bool mutable_;
};

// The linear memory of an instance. Reads are bounds-checked: a range that
// does not lie wholly inside the memory is an error, never a host fault.
class Memory {
 public:
  uint64_t Size() const;
  support::Result<uint32_t> ReadU32(uint32_t offset) const;
  support::Result<std::string> Read(uint32_t offset, uint32_t length) const;

 private:
  friend class Instance;
  Memory(Runtime* runtime, size_t handle) : runtime_(runtime), handle_(handle) {}
  Runtime* runtime_;
  size_t handle_;
};

// One instantiated module, owned by its runtime.
class Instance {
 public:
  const std::string& name() const { return name_; }
  // Exports by name; none when absent or of another kind.
  std::optional<Function> ExportedFunction(std::string_view name) const;
  std::optional<Global> ExportedGlobal(std::string_view name) const;
  // The exported "memory", else the module's first memory; none without one.
  std::optional<Memory> LinearMemory() const;

 private:
  friend class Runtime;
  Instance(Runtime* runtime, size_t handle, std::string name)
      : runtime_(runtime), handle_(handle), name_(std::move(name)) {}
  Runtime* runtime_;
  size_t handle_;
  std::string name_;
};

// One runtime per program run: every module, instance and host function
// lives in it and is released when it is destroyed (closing what the guests
// opened). Single-threaded.
class Runtime {
 public:
  Runtime();
  explicit Runtime(EngineKind kind, bool forced = true);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Makes the WASI preview 1 host functions importable under the module name
  // "wasi_snapshot_preview1". Each instance gets its own WASI state (its
  // arguments, environment, streams and open files) from its configuration.
  support::Error InstantiateWasi();

  // Decodes `bytes`, links its imports (WASI and modules instantiated earlier
  // under a name), instantiates it, and calls its start functions. A guest
  // exit during that is an exit outcome; the instance stays owned by the
  // runtime.
  Outcome<Instance*> Instantiate(std::string_view bytes, const ModuleConfig& config);

  // The engine the guests run in. A runtime that chose compiled code itself
  // turns to the interpreter when its first module is not compiled yet or
  // cannot be compiled.
  EngineKind Engine() const { return kind_; }

 private:
  friend class Function;
  friend class Global;
  friend class Memory;
  friend class Instance;

  Outcome<std::vector<Value>> CallFunction(size_t handle, const std::string& name,
                                           const std::vector<Value>& args);

  // Loads `bytes` into the engine, turning to the interpreter when compiled
  // code was chosen, not forced, and nothing is instantiated yet.
  bool LoadModule(std::string_view bytes, size_t* module, std::string* error);

  EngineKind kind_;
  bool forced_;
  // The compiled engine was chosen, not forced: a module not compiled yet
  // runs in the interpreter while it is compiled for the next run.
  bool tiered_ = false;
  std::unique_ptr<engine::Engine> store_;
  bool wasi_ready_ = false;
  // Set by proc_exit while the guest unwinds through the trap that ends it.
  std::optional<uint32_t> pending_exit_;
  std::vector<std::unique_ptr<WasiHost>> wasi_hosts_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<std::pair<std::string, Instance*>> named_;
};

}  // namespace ryn::runtime
