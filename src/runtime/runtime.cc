/*
 * Turns module bytes into running instances and carries calls and values between host and guest. A
 * Runtime owns one engine store; Function, Global, Memory and Instance are thin handles that pair
 * a Runtime pointer with an index into that store, so they must not outlive it. Instantiate loads
 * a module, resolves its imports to WASI callbacks or to exports of named instances, and then runs
 * the start functions through the same CallFunction path as later calls. Values cross the store as
 * bare 64-bit payloads, so types are checked before and reattached after. A guest's exit arrives
 * as a failed store call with pending_exit_ set, which is why that field is cleared before
 * entering the guest and tested before reporting a failure.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fmt/format.h"
#include "runtime/engine/engine.h"
#include "runtime/compiled.h"
#include "runtime/wasi.h"
#include "support/quote.h"

namespace ryn::runtime {

using support::Error;
using support::Quote;

namespace {

// The two lists of value types are one list: the engine's header stays free
// of ours.
static_assert(static_cast<int>(engine::ValueType::I32) == static_cast<int>(ValueType::I32) &&
              static_cast<int>(engine::ValueType::I64) == static_cast<int>(ValueType::I64) &&
              static_cast<int>(engine::ValueType::F32) == static_cast<int>(ValueType::F32) &&
              static_cast<int>(engine::ValueType::F64) == static_cast<int>(ValueType::F64) &&
              static_cast<int>(engine::ValueType::V128) == static_cast<int>(ValueType::V128) &&
              static_cast<int>(engine::ValueType::FuncRef) == static_cast<int>(ValueType::FuncRef) &&
              static_cast<int>(engine::ValueType::ExternRef) == static_cast<int>(ValueType::ExternRef));

// The cast holds only while the assertions above cover every value type; a type added to both
// lists needs a line there too.
ValueType FromEngine(engine::ValueType type) { return static_cast<ValueType>(type); }

// Function::Call and Global::Set refuse whatever fails this test, since vectors and references
// have no meaning as a bare 64-bit payload on the host side.
bool IsNumber(ValueType type) {
  return type == ValueType::I32 || type == ValueType::I64 || type == ValueType::F32 || type == ValueType::F64;
}

std::vector<ValueType> FromEngine(const std::vector<engine::ValueType>& types) {
  std::vector<ValueType> out;
  for (auto t : types) out.push_back(FromEngine(t));
  return out;
}

std::string_view KindName(engine::ExternKind kind) {
  switch (kind) {
    case engine::ExternKind::Func: return "function";
    case engine::ExternKind::Table: return "table";
    case engine::ExternKind::Memory: return "memory";
    case engine::ExternKind::Global: return "global";
    case engine::ExternKind::Tag: return "tag";
  }
  // Gives a printable word for a value that no case names.
  return "extern";
}

// "(i32, i64) -> (f64)".
std::string FormatFuncType(const engine::FuncType& type) {
  // An empty list still prints its parentheses, so a function that takes and returns nothing reads
  // "() -> ()".
  auto list = [](const std::vector<engine::ValueType>& types) {
    std::string out = "(";
    for (size_t i = 0; i < types.size(); i++) {
      if (i > 0) out += ", ";
      out += ValueTypeName(FromEngine(types[i]));
    }
    return out + ")";
  };
  return list(type.params) + " -> " + list(type.results);
}

bool SameFuncType(const engine::FuncType& a, const engine::FuncType& b) {
  return a.params == b.params && a.results == b.results;
}

Error Trap(const std::string& message) { return Error::New("wasm trap: " + message); }

}  // namespace

std::string_view ValueTypeName(ValueType type) {
  switch (type) {
    case ValueType::I32: return "i32";
    case ValueType::I64: return "i64";
    case ValueType::F32: return "f32";
    case ValueType::F64: return "f64";
    case ValueType::V128: return "v128";
    case ValueType::FuncRef: return "funcref";
    case ValueType::ExternRef: return "externref";
  }
  return "?";
}

// Keeps the bit pattern instead of converting the number, so NaN payloads and the sign of zero
// survive; 1.0f is stored as 0x3F800000 with the upper 32 bits zero.
Value Value::F32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {ValueType::F32, bits};
}

Value Value::F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {ValueType::F64, bits};
}

// Reads the low 32 bits whatever type() says; on a value of another type this reinterprets the
// bits and converts nothing.
float Value::AsF32() const {
  uint32_t low = static_cast<uint32_t>(bits_);
  float v;
  std::memcpy(&v, &low, sizeof v);
  return v;
}

double Value::AsF64() const {
  double v;
  std::memcpy(&v, &bits_, sizeof v);
  return v;
}

// The stream holds the bare pointer, so the buffer must outlive it and whatever copies are made of
// its callback. Output is appended after what the buffer already holds.
OutputStream OutputStream::Buffer(std::string* buffer) {
  return Callback([buffer](std::string_view bytes) { buffer->append(bytes); });
}


// ---- Function, Global, Memory, Instance ----

Function::Function(Runtime* runtime, size_t handle, std::string name)
    : runtime_(runtime), handle_(handle), name_(std::move(name)) {
  // The types are copied once here, so the argument checks in Call need no further look at the
  // store.
  engine::FuncType type = runtime->store_->FuncTypeOf({handle});
  params_ = FromEngine(type.params);
  results_ = FromEngine(type.results);
}

// Every check on the arguments happens here, because CallFunction strips values to raw bits and a
// mismatch could no longer be seen after that. Nothing in the guest runs until all of them pass.
Outcome<std::vector<Value>> Function::Call(const std::vector<Value>& args) const {
  // Results are tested along with parameters, so a function returning, say, a funcref is refused
  // before it has any side effects and not after.
  for (const auto* types : {&params_, &results_}) {
    for (ValueType t : *types) {
      if (!IsNumber(t)) {
        return Error::New(fmt::format("call {}: a {} value cannot cross between host and guest", Quote(name_),
                                      ValueTypeName(t)));
      }
    }
  }
  if (runtime_->store_->IsHostFunc({handle_})) {
    return Error::New(fmt::format("call {}: the export is a host function, which only a module can call",
                                  Quote(name_)));
  }
  if (args.size() != params_.size()) {
    return Error::New(fmt::format("call {}: {} arguments given, {} expected", Quote(name_), args.size(),
                                  params_.size()));
  }
  // Types must match exactly and nothing is widened: an i32 given for an i64 parameter is an
  // error.
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].type() != params_[i]) {
      return Error::New(fmt::format("call {}: argument {} is {}, expected {}", Quote(name_), i,
                                    ValueTypeName(args[i].type()), ValueTypeName(params_[i])));
    }
  }
  return runtime_->CallFunction(handle_, name_, args);
}

Global::Global(Runtime* runtime, size_t handle) : runtime_(runtime), handle_(handle) {
  engine::GlobalType type = runtime->store_->GlobalTypeOf({handle});
  type_ = FromEngine(type.type);
  mutable_ = type.is_mutable;
}

Value Global::Get() const { return Value::FromBits(type_, runtime_->store_->GlobalGet({handle_})); }

// The type must equal the global's own, because GlobalSet receives only the bits and could not
// tell an f32 pattern from an i32.
Error Global::Set(Value value) const {
  if (!mutable_) return Error::New("set of an immutable global");
  if (!IsNumber(type_)) return Error::New(fmt::format("set of a {} global", ValueTypeName(type_)));
  if (value.type() != type_) {
    return Error::New(fmt::format("set of a {} global to a {} value", ValueTypeName(type_),
                                  ValueTypeName(value.type())));
  }
  runtime_->store_->GlobalSet({handle_}, value.bits());
  return Error();
}

uint64_t Memory::Size() const { return runtime_->store_->Memory({handle_}).size; }

support::Result<std::string> Memory::Read(uint32_t offset, uint32_t length) const {
  // The view is fetched anew on each read: a guest can grow its memory between calls, which
  // changes the size and may move the data.
  engine::MemoryView view = runtime_->store_->Memory({handle_});
  // Widening the offset first keeps the sum from wrapping: offset 0xFFFFFFFF with length 2 gives
  // 0x100000001, where 32-bit arithmetic would give 1 and pass. A range that ends exactly at the
  // memory's size is accepted, as is an empty one starting there.
  if (uint64_t{offset} + length > view.size) {
    return Error::New(fmt::format("memory read of {} bytes at {} is out of range (memory is {} bytes)", length,
                                  offset, view.size));
  }
  // A copy, so the result stays valid when the guest later writes to or grows its memory.
  return std::string(reinterpret_cast<const char*>(view.data) + offset, length);
}

// The range check is Read's, and its error is passed on unchanged. The bytes are taken in host
// order, which matches the guest's little-endian order on the hosts this is built for: 01 00 00 00
// reads as 1.
support::Result<uint32_t> Memory::ReadU32(uint32_t offset) const {
  auto bytes = Read(offset, 4);
  if (!bytes) return bytes.error();
  uint32_t v;
  std::memcpy(&v, bytes->data(), 4);
  return v;
}

// A missing export and an export of another kind both give nullopt; a caller cannot tell them
// apart. The handle is tested first, so KindOf is asked only about a valid one.
std::optional<Function> Instance::ExportedFunction(std::string_view name) const {
  engine::Handle h = runtime_->store_->InstanceExport({handle_}, name);
  if (!h.valid() || runtime_->store_->KindOf(h) != engine::ExternKind::Func) return std::nullopt;
  return Function(runtime_, h.index, std::string(name));
}

std::optional<Global> Instance::ExportedGlobal(std::string_view name) const {
  engine::Handle h = runtime_->store_->InstanceExport({handle_}, name);
  if (!h.valid() || runtime_->store_->KindOf(h) != engine::ExternKind::Global) return std::nullopt;
  return Global(runtime_, h.index);
}

// Prefers the export named "memory". When there is none, or that name belongs to something other
// than a memory, it takes the memory the store reports for the instance.
std::optional<Memory> Instance::LinearMemory() const {
  engine::Handle h = runtime_->store_->InstanceExport({handle_}, "memory");
  if (!h.valid() || runtime_->store_->KindOf(h) != engine::ExternKind::Memory) {
    h = runtime_->store_->InstanceMemory({handle_});
  }
  if (!h.valid()) return std::nullopt;
  return Memory(runtime_, h.index);
}

// ---- Runtime ----

namespace {

// Matching is exact, so an unset variable and an unknown value such as "Compiled" both count as no
// choice.
std::optional<EngineKind> EngineFromEnvironment() {
  const char* name = std::getenv("RYN_ENGINE");
  if (name == nullptr) return std::nullopt;
  std::string_view n = name;
  if (n == "interpreter") return EngineKind::Interpreter;
  if (n == "compiled") return EngineKind::Compiled;
  return std::nullopt;
}

// `kind` is read and written: it becomes Interpreter when no toolchain is found, even for a forced
// choice, so the caller learns which engine it really got.
std::unique_ptr<engine::Engine> MakeEngine(EngineKind* kind, bool forced) {
  if (*kind == EngineKind::Compiled) {
    if (const auto& toolchain = compiled::FindToolchain()) {
      return compiled::NewEngine(*toolchain, forced ? compiled::Miss::Build : compiled::Miss::BuildInBackground);
    }
    *kind = EngineKind::Interpreter;
  }
  return std::make_unique<engine::Store>();
}

}  // namespace

// Compiled code pays for itself on any run that is not trivially short once
// it is in the cache, so the compiled engine is the default wherever it can
// be built; a module not in the cache yet runs in the interpreter while it
// is compiled for the next run (see compiled::Miss).
EngineKind DefaultEngine() {
  if (auto kind = EngineFromEnvironment()) return *kind;
  return compiled::FindToolchain() ? EngineKind::Compiled : EngineKind::Interpreter;
}

// True only for a value that EngineFromEnvironment recognizes. A forced compiled engine reports a
// module it cannot take, where an unforced one may turn to the interpreter.
bool EngineForced() { return EngineFromEnvironment().has_value(); }

Runtime::Runtime() : Runtime(DefaultEngine(), EngineForced()) {}

Runtime::Runtime(EngineKind kind, bool forced) : kind_(kind), forced_(forced) {
  store_ = MakeEngine(&kind_, forced_);
  // Must follow MakeEngine, which may have changed kind_. It is therefore true only when a
  // toolchain was found, and LoadModule relies on that when it dereferences FindToolchain().
  tiered_ = kind_ == EngineKind::Compiled && !forced_;
}

// May replace store_ and kind_ as well as load the module, so handles taken from the store before
// this call are good afterwards only if an instance already exists. tiered_ stays set after such a
// switch; together with kind_ being Interpreter it marks a runtime that fell back.
bool Runtime::LoadModule(std::string_view bytes, size_t* module, std::string* error) {
  engine::Handle handle;
  // A runtime that turned to the interpreter for its first module has every
  // later one compiled for the next run too.
  if (tiered_ && kind_ == EngineKind::Interpreter) compiled::BuildForNextRun(*compiled::FindToolchain(), bytes);
  if (store_->LoadModule(bytes, &handle, error)) {
    *module = handle.index;
    return true;
  }
  // The interpreter has no further fallback, and *error already holds its message.
  if (kind_ == EngineKind::Interpreter) return false;
  // A module the compiled engine cannot take: the interpreter's decoder says
  // why when it is invalid, so that both engines report it alike.
  auto interpreter = std::make_unique<engine::Store>();
  // Kept apart from *error, which must still hold the compiled engine's message for the refusal
  // below.
  std::string decode_error;
  if (!interpreter->LoadModule(bytes, &handle, &decode_error)) {
    *error = decode_error;
    return false;
  }
  // Live instances hold indexes into the current store, which would mean nothing in another one,
  // so the switch is possible only before the first instance.
  if (forced_ || !instances_.empty()) {
    *error = "compiled engine: " + *error;
    return false;
  }
  kind_ = EngineKind::Interpreter;
  // The store that just decoded the module is the one kept, so the module is not loaded twice and
  // the handle already belongs to it.
  store_ = std::move(interpreter);
  *module = handle.index;
  return true;
}

// The store goes first: the host functions it holds point into the WASI
// hosts, which close the guests' files after.
Runtime::~Runtime() { store_.reset(); }

// Only sets a flag. Until it is set, imports from the WASI module are looked up among the named
// instances like any others, so call it before instantiating a module that needs WASI.
Error Runtime::InstantiateWasi() {
  wasi_ready_ = true;
  return Error();
}

Outcome<std::vector<Value>> Runtime::CallFunction(size_t handle, const std::string& name,
                                                  const std::vector<Value>& args) {
  std::vector<uint64_t> raw;
  for (const Value& v : args) raw.push_back(v.bits());
  std::vector<uint64_t> results;
  std::string trap;
  // Drops a code left by an earlier run, which would otherwise turn a plain trap in this call into
  // an exit.
  pending_exit_.reset();
  if (!store_->Call({handle}, raw, &results, &trap)) {
    // An exit also makes the store call fail, so it has to be ruled out before the failure is
    // reported as a trap.
    if (pending_exit_) {
      uint32_t code = *pending_exit_;
      pending_exit_.reset();
      return Outcome<std::vector<Value>>::Exit(code);
    }
    return Trap(trap);
  }
  // The store returns bare bits; the function's result types, matched by position, make them typed
  // values again.
  std::vector<ValueType> types = FromEngine(store_->FuncTypeOf({handle}).results);
  std::vector<Value> out;
  for (size_t i = 0; i < results.size(); i++) out.push_back(Value::FromBits(types[i], results[i]));
  (void)name;
  return out;
}

// Returns early at the first failure without undoing earlier steps: a loaded module and its WASI
// host stay with the Runtime. An exit during instantiation or a start function is returned as an
// Exit outcome, not as an error.
Outcome<Instance*> Runtime::Instantiate(std::string_view bytes, const ModuleConfig& config) {
  auto find_named = [&](std::string_view name) -> Instance* {
    for (auto& [n, inst] : named_) {
      if (n == name) return inst;
    }
    return nullptr;
  };
  // Unnamed modules are never entered in named_, so they can be instantiated repeatedly but other
  // modules cannot import from them.
  if (!config.name.empty() && find_named(config.name) != nullptr) {
    return Error::New(fmt::format("module {} is already instantiated", Quote(config.name)));
  }
  engine::Handle module;
  std::string message;
  if (!LoadModule(bytes, &module.index, &message)) {
    return Error::Wrap("decode module", Error::New(message));
  }
  auto wasi = WasiHost::New(config, &pending_exit_);
  if (!wasi) return wasi.error();
  // Taken before the move, which transfers ownership but leaves the object where it is. The
  // callbacks made below use it, so wasi_hosts_ must keep it alive as long as the store.
  WasiHost* host = wasi->get();
  wasi_hosts_.push_back(std::move(*wasi));

  std::vector<engine::Handle> imports;
  // Each pass either returns or appends exactly one handle, which keeps `imports` in the order the
  // store listed them.
  for (const engine::Import& imp : store_->Imports(module)) {
    std::string what = fmt::format("import {}.{}", Quote(imp.module), Quote(imp.name));
    // Once WASI is ready it takes precedence over an instance registered under the same module
    // name.
    if (imp.module == kWasiModule && wasi_ready_) {
      std::optional<engine::FuncType> type = WasiHost::Signature(imp.name);
      if (!type || imp.kind != engine::ExternKind::Func) {
        return Error::New(fmt::format("{}: not a WASI preview 1 function", what));
      }
      if (!SameFuncType(*type, imp.func)) {
        return Error::New(fmt::format("{}: the module expects {}, the host function is {}", what,
                                      FormatFuncType(imp.func), FormatFuncType(*type)));
      }
      imports.push_back(store_->NewHostFunc(*type, host->Callback(imp.name)));
      continue;
    }
    Instance* from = find_named(imp.module);
    if (from == nullptr) {
      return Error::New(fmt::format("{}: module {} is not instantiated", what, Quote(imp.module)));
    }
    engine::Handle h = store_->InstanceExport({from->handle_}, imp.name);
    if (!h.valid()) {
      return Error::New(fmt::format("{}: module {} has no such export", what, Quote(imp.module)));
    }
    std::optional<engine::ExternKind> kind = store_->KindOf(h);
    // An empty optional compares unequal to every kind, so an export of unknown kind is refused
    // here too and printed as "value".
    if (kind != imp.kind) {
      return Error::New(fmt::format("{}: the export is a {}, not a {}", what,
                                    kind ? KindName(*kind) : "value", KindName(imp.kind)));
    }
    // Only functions have their types compared at this point; other imports are matched by kind
    // alone.
    if (imp.kind == engine::ExternKind::Func && !SameFuncType(imp.func, store_->FuncTypeOf(h))) {
      return Error::New(fmt::format("{}: the module expects {}, the export is {}", what, FormatFuncType(imp.func),
                                    FormatFuncType(store_->FuncTypeOf(h))));
    }
    imports.push_back(h);
  }

  engine::Handle handle;
  // Instantiating can already run guest code through the module's own start function, so an exit
  // is possible here just as in CallFunction.
  pending_exit_.reset();
  if (!store_->Instantiate(module, imports, &handle, &message)) {
    if (pending_exit_) {
      uint32_t code = *pending_exit_;
      pending_exit_.reset();
      return Outcome<Instance*>::Exit(code);
    }
    return Error::New(message);
  }
  // Held by pointer so that an instance keeps its address when the vector grows; named_ and
  // callers hold raw pointers to it.
  instances_.push_back(std::unique_ptr<Instance>(new Instance(this, handle.index, config.name)));
  Instance* instance = instances_.back().get();
  // Registered before the start functions run, so the instance and its name remain even when one
  // of them fails or exits.
  if (!config.name.empty()) named_.emplace_back(config.name, instance);

  for (const std::string& name : config.start_functions) {
    std::optional<Function> start = instance->ExportedFunction(name);
    // A listed name that the module does not export as a function is skipped, not reported.
    if (!start) continue;
    if (!start->ParamTypes().empty() || !start->ResultTypes().empty()) {
      return Error::New(fmt::format("start function {} must take and return nothing", Quote(name)));
    }
    Outcome<std::vector<Value>> ran = start->Call({});
    if (ran.exited()) return Outcome<Instance*>::Exit(ran.exit_code());
    if (ran.failed()) return Error::Wrap(fmt::format("start function {}", Quote(name)), ran.error());
  }
  return instance;
}

}  // namespace ryn::runtime
