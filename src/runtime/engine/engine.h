// The WebAssembly engine behind the runtime: decoding, linking, instantiating
// and calling modules, with host functions written in C++. This header is the
// only way in; it stays C++17 and names nothing of the interpreter it wraps,
// so the rest of the compiler never sees that library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::runtime::engine {

enum class ValueType : uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };
enum class ExternKind : uint8_t { Func, Table, Memory, Global, Tag };

struct FuncType {
  std::vector<ValueType> params;
  std::vector<ValueType> results;
};

struct GlobalType {
  ValueType type;
  bool is_mutable;
};

struct Import {
  std::string module;
  std::string name;
  ExternKind kind;
  FuncType func;  // for ExternKind::Func only
};

struct Export {
  std::string name;
  ExternKind kind;
};

// An object of the store: a module, an instance, or an extern (function,
// table, memory, global). Handles stay valid until the store is destroyed.
struct Handle {
  static constexpr size_t kNone = SIZE_MAX;
  size_t index = kNone;
  bool valid() const { return index != kNone; }
};

// A view of one linear memory, valid until the guest runs again (growing a
// memory moves it).
struct MemoryView {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// What a host function gets: its arguments and room for its results, both as
// raw 64-bit patterns (i32 zero-extended, floats as their bits), and the
// memory of the instance that called it (exported "memory", else its first
// memory; empty without one).
struct HostCall {
  const std::vector<uint64_t>& params;
  std::vector<uint64_t>& results;
  MemoryView memory;
};

// Returns an empty optional on success, or the message of a trap that ends
// the guest's run.
using HostCallback = std::function<std::optional<std::string>(HostCall&)>;

// Limits of one guest run, far above the interpreter's defaults so that
// deeply recursive programs run.
inline constexpr uint32_t kCallStackFrames = 64 * 1024;
inline constexpr uint32_t kValueStackSlots = 1024 * 1024;
// The interpreter's values (locals and operands) of all frames take at most
// this many bytes; a guest that needs more runs out of stack as one that
// needs too many frames does ("call stack exhausted"). Room for the deepest
// chain of frames of a few dozen values each.
inline constexpr uint64_t kValueStackBytes = uint64_t{64} << 20;

// Limits of what a guest may allocate. A memory may have every page the
// 32-bit address space allows, as far as the host can give them; a table's
// entries are allocated when it is made or grown, so a table has at most ten
// million, far more than any program needs.
inline constexpr uint64_t kMaxMemoryPages = 65536;
inline constexpr uint64_t kMaxTableEntries = 10'000'000;

// What the runtime needs of an engine: decoding, linking, instantiating and
// calling modules, with host functions written in C++. Two engines stand
// behind it, the wabt interpreter (Store) and the compiled engine, which
// translates each module to C (runtime/compiled); handles of one engine mean nothing to the other.
class Engine {
 public:
  virtual ~Engine() = default;

  // Decodes and validates module bytes. On failure returns false with the
  // decoder's messages in `error`.
  virtual bool LoadModule(std::string_view bytes, Handle* module, std::string* error) = 0;
  virtual std::vector<Import> Imports(Handle module) const = 0;
  virtual std::vector<Export> Exports(Handle module) const = 0;

  virtual Handle NewHostFunc(FuncType type, HostCallback callback) = 0;

  // Instantiates `module` with one extern per import, in import order, and
  // runs its start section. A trap, a link mismatch or a table past the
  // limit gives false with its message in `error`.
  virtual bool Instantiate(Handle module, const std::vector<Handle>& imports, Handle* instance,
                           std::string* error) = 0;
  // The export of an instance by name, or an invalid handle.
  virtual Handle InstanceExport(Handle instance, std::string_view name) const = 0;
  // The instance's first memory (imported or defined), or an invalid handle.
  virtual Handle InstanceMemory(Handle instance) const = 0;

  virtual std::optional<ExternKind> KindOf(Handle object) const = 0;
  virtual FuncType FuncTypeOf(Handle func) const = 0;
  // True for a function the host made (NewHostFunc), which a module may
  // import and export again but which only a module can call: it works on
  // its caller's memory.
  virtual bool IsHostFunc(Handle func) const = 0;
  // Calls a function of a module with raw arguments; a trap, or a host
  // function, gives false with a message.
  virtual bool Call(Handle func, const std::vector<uint64_t>& params, std::vector<uint64_t>* results,
                    std::string* trap) = 0;

  virtual GlobalType GlobalTypeOf(Handle global) const = 0;
  virtual uint64_t GlobalGet(Handle global) const = 0;
  // Sets a mutable global; false when it is immutable.
  virtual bool GlobalSet(Handle global, uint64_t bits) = 0;

  virtual MemoryView Memory(Handle memory) = 0;
};

// The interpreter engine. Everything it makes lives until it is destroyed.
class Store final : public Engine {
 public:
  Store();
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool LoadModule(std::string_view bytes, Handle* module, std::string* error) override;
  std::vector<Import> Imports(Handle module) const override;
  std::vector<Export> Exports(Handle module) const override;
  Handle NewHostFunc(FuncType type, HostCallback callback) override;
  bool Instantiate(Handle module, const std::vector<Handle>& imports, Handle* instance,
                   std::string* error) override;
  Handle InstanceExport(Handle instance, std::string_view name) const override;
  Handle InstanceMemory(Handle instance) const override;
  std::optional<ExternKind> KindOf(Handle object) const override;
  FuncType FuncTypeOf(Handle func) const override;
  bool IsHostFunc(Handle func) const override;
  bool Call(Handle func, const std::vector<uint64_t>& params, std::vector<uint64_t>* results,
            std::string* trap) override;
  GlobalType GlobalTypeOf(Handle global) const override;
  uint64_t GlobalGet(Handle global) const override;
  bool GlobalSet(Handle global, uint64_t bits) override;
  MemoryView Memory(Handle memory) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ryn::runtime::engine
