// The engine on the wabt interpreter. This file alone includes wabt headers,
// and it is compiled as C++17 because they do not build as C++20.

// The interpreter sizes its call and value stacks from the capacity of two
// private vectors of its Thread, with defaults (about 1,600 frames) far too
// small for recursive programs, and its constructor takes no options. Opening
// the class up here lets a run reserve larger stacks before it starts. Every
// header that interp.h includes comes first, so that the redefinition
// reaches interp.h's own declarations and nothing else.
#include <cassert>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wabt/cast.h"
#include "wabt/common.h"
#include "wabt/config.h"
#include "wabt/feature.h"
#include "wabt/interp/istream.h"
#include "wabt/opcode.h"
#include "wabt/result.h"
#include "wabt/stream.h"

#define private public
#include "wabt/interp/interp.h"
#undef private

#include "wabt/binary-reader.h"
#include "wabt/error.h"
#include "wabt/interp/binary-reader-interp.h"

#include "runtime/engine/engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace ryn::runtime::engine {

namespace wi = wabt::interp;

namespace {

ValueType FromWabt(wabt::Type type) {
  switch (type) {
    case wabt::Type::I32: return ValueType::I32;
    case wabt::Type::I64: return ValueType::I64;
    case wabt::Type::F32: return ValueType::F32;
    case wabt::Type::F64: return ValueType::F64;
    case wabt::Type::V128: return ValueType::V128;
    case wabt::Type::FuncRef: return ValueType::FuncRef;
    default: return ValueType::ExternRef;
  }
}

wabt::Type ToWabt(ValueType type) {
  switch (type) {
    case ValueType::I32: return wabt::Type::I32;
    case ValueType::I64: return wabt::Type::I64;
    case ValueType::F32: return wabt::Type::F32;
    case ValueType::F64: return wabt::Type::F64;
    case ValueType::V128: return wabt::Type::V128;
    case ValueType::FuncRef: return wabt::Type::FuncRef;
    case ValueType::ExternRef: return wabt::Type::ExternRef;
  }
  return wabt::Type::I32;
}

ExternKind FromWabt(wabt::ExternalKind kind) {
  switch (kind) {
    case wabt::ExternalKind::Func: return ExternKind::Func;
    case wabt::ExternalKind::Table: return ExternKind::Table;
    case wabt::ExternalKind::Memory: return ExternKind::Memory;
    case wabt::ExternalKind::Global: return ExternKind::Global;
    case wabt::ExternalKind::Tag: return ExternKind::Tag;
  }
  return ExternKind::Func;
}

FuncType FromWabt(const wi::FuncType& type) {
  FuncType out;
  for (auto t : type.params) out.params.push_back(FromWabt(t));
  for (auto t : type.results) out.results.push_back(FromWabt(t));
  return out;
}

wi::FuncType ToWabt(const FuncType& type) {
  wi::ValueTypes params, results;
  for (auto t : type.params) params.push_back(ToWabt(t));
  for (auto t : type.results) results.push_back(ToWabt(t));
  return wi::FuncType(params, results);
}

// Raw 64-bit patterns to interpreter values and back. Reference and vector
// values never cross this boundary: the runtime refuses them before calling.
wi::Value ToValue(wabt::Type type, uint64_t bits) {
  switch (type) {
    case wabt::Type::I64: return wi::Value::Make(static_cast<wi::u64>(bits));
    case wabt::Type::F32: {
      float f;
      uint32_t low = static_cast<uint32_t>(bits);
      std::memcpy(&f, &low, sizeof f);
      return wi::Value::Make(f);
    }
    case wabt::Type::F64: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return wi::Value::Make(d);
    }
    default: return wi::Value::Make(static_cast<wi::u32>(bits));
  }
}

uint64_t FromValue(wabt::Type type, const wi::Value& value) {
  switch (type) {
    case wabt::Type::I64: return value.Get<wi::u64>();
    case wabt::Type::F32: {
      float f = value.Get<wi::f32>();
      uint32_t low;
      std::memcpy(&low, &f, sizeof low);
      return low;
    }
    case wabt::Type::F64: {
      double d = value.Get<wi::f64>();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
    case wabt::Type::I32: return value.Get<wi::u32>();
    default: return 0;
  }
}

}  // namespace

struct Store::Impl {
  wabt::Features features;
  wi::Store store{features};

  // The memory a host function works on: that of the instance that called it.
  MemoryView CallerMemory(wi::Thread& thread) {
    // Only a guest calls a host function (Store::Call refuses the host's own
    // calls), but without a guest frame there is no caller to ask.
    if (thread.frames_.empty()) return {};
    wi::Instance* inst = thread.GetCallerInstance();
    if (inst == nullptr) return {};
    Handle memory = ExportOrFirstMemory(*inst);
    if (!memory.valid()) return {};
    auto mem = store.UnsafeGet<wi::Memory>(wi::Ref(memory.index));
    return {mem->UnsafeData(), mem->ByteSize()};
  }

  Handle ExportOrFirstMemory(wi::Instance& inst) {
    auto module = store.UnsafeGet<wi::Module>(inst.module());
    const auto& exports = module->export_types();
    for (size_t i = 0; i < exports.size(); i++) {
      if (exports[i].name == "memory" &&
          exports[i].type->kind == wabt::ExternalKind::Memory) {
        return {inst.exports()[i].index};
      }
    }
    if (!inst.memories().empty()) return {inst.memories()[0].index};
    return {};
  }

  static void ReserveStacks(wi::Thread& thread) {
    thread.frames_.reserve(kCallStackFrames);
    thread.values_.reserve(kValueStackSlots);
  }

  // The most values one instruction of any module loaded may push: a call
  // pushes its callee's locals, and an instruction at most one type's
  // results.
  size_t largest_step = 4;

  void CountSteps(const wi::ModuleDesc& desc) {
    size_t results = 0;
    for (const wi::FuncType& type : desc.func_types) results = std::max(results, type.results.size());
    for (const wi::FuncDesc& func : desc.funcs) {
      size_t locals = 0;
      for (const wi::LocalDesc& local : func.locals) locals += local.count;
      largest_step = std::max(largest_step, locals + func.type.params.size() + results + 4);
    }
  }

  // Runs `func` as the interpreter's own call does, a slice of instructions
  // at a time, and bounds its value stack in bytes as the interpreter
  // bounds its frames: the interpreter grows the stack as it needs, and
  // a recursion of a function with thousands of locals would take
  // gigabytes, and minutes, before running out of frames. Each slice is
  // short enough that no step of it can take the stack past the bound.
  wabt::Result CallBounded(wi::Thread& thread, wi::DefinedFunc& func, const wi::Values& params,
                           wi::Values& results, wi::Trap::Ptr* out_trap) {
    constexpr size_t kLimit = kValueStackBytes / sizeof(wi::Value);
    constexpr size_t kLongestSlice = 1 << 16;
    thread.PushValues(func.type().params, params);
    wi::RunResult result = thread.PushCall(func, out_trap);
    while (result == wi::RunResult::Ok) {
      size_t used = thread.values_.size();
      if (used + largest_step > kLimit) {
        *out_trap = wi::Trap::New(store, "call stack exhausted");
        return wabt::Result::Error;
      }
      size_t slice = std::min((kLimit - used) / largest_step, kLongestSlice);
      result = thread.Run(static_cast<int>(slice), out_trap);
    }
    if (result == wi::RunResult::Trap) return wabt::Result::Error;
    if (result == wi::RunResult::Exception) {
      *out_trap = wi::Trap::New(store, "uncaught exception");
      return wabt::Result::Error;
    }
    thread.PopValues(func.type().results, &results);
    return wabt::Result::Ok;
  }

  // What instantiating a module adds to what the interpreter does itself:
  // its start function, taken out of its description so that it runs only
  // once the memories are limited, and the memories it defines, which the
  // interpreter would make as zero-filled vectors. Each defined memory
  // becomes one more import, after the module's own, that Instantiate makes
  // and hands in; the runtime sees only the module's own imports.
  struct ModuleExtras {
    size_t module;
    std::optional<wi::Index> start;
    size_t own_imports;
    std::vector<wabt::Limits> memories;
  };
  std::vector<ModuleExtras> extras;

  const ModuleExtras& ExtrasOf(size_t module) const {
    for (const ModuleExtras& e : extras) {
      if (e.module == module) return e;
    }
    std::fprintf(stderr, "engine: module %zu was not loaded by this store\n", module);
    std::abort();
  }

  // A linear memory's bytes live in address space reserved once, when the
  // memory is made, for the most it may grow to, as WebAssembly engines do:
  // its pages are the kernel's zero pages until the guest writes them, so a
  // memory of gigabytes that a program barely touches costs what it
  // touches, and growing it only makes more of that space its own, never
  // moving or copying what it holds. The interpreter keeps the bytes in a
  // vector and grows a memory by resizing it; a vector whose capacity is
  // the reservation resizes in place. The space is taken as the host can
  // give it now, halving what is asked until a mapping succeeds, and the
  // memory's maximum becomes what was reserved: growth past it fails the
  // WebAssembly way, memory.grow giving -1, and the guest learns that the
  // host has no more to give.
  struct Reservation {
    wi::Ref memory;
    void* base;
    uint64_t bytes;
  };
  std::vector<Reservation> reservations;

  // The vector behind a memory, pointed at storage of ours. Its storage
  // must be handed back (Release) before the vector is destroyed, which
  // would otherwise free it as its own.
  struct Buffer : wi::Buffer {
    static void Adopt(wi::Buffer& buffer, uint8_t* base, size_t size, size_t capacity) {
      auto& impl = static_cast<Buffer&>(buffer)._M_impl;
      impl._M_start = base;
      impl._M_finish = base + size;
      impl._M_end_of_storage = base + capacity;
    }
    static void Release(wi::Buffer& buffer) { Adopt(buffer, nullptr, 0, 0); }
  };
  static_assert(sizeof(wi::Buffer) == 3 * sizeof(void*), "a vector is three pointers");

  static bool HostCanMap(uint64_t bytes) {
    void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
  }

  // Address space a reservation leaves to the host itself: the
  // interpreter's stacks alone take 20 MiB for each call into the guest.
  static constexpr uint64_t kHostRoom = uint64_t{64} << 20;

  // Makes a memory of `limits` in a reservation of its own, or gives an
  // invalid reference when the host cannot map even its first pages.
  wi::Ref NewMemory(wabt::Limits limits) {
    uint64_t initial = limits.initial;
    uint64_t pages = limits.has_max ? std::min<uint64_t>(limits.max, kMaxMemoryPages) : kMaxMemoryPages;
    pages = std::max(pages, initial);
    void* base = MAP_FAILED;
    while (true) {
      uint64_t bytes = pages * WABT_PAGE_SIZE;
      // A memory with no pages still gets one to map, so that its data is
      // never null.
      uint64_t mapped = std::max<uint64_t>(bytes, WABT_PAGE_SIZE);
      if (HostCanMap(mapped + kHostRoom) || pages == initial) {
        base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      }
      if (base != MAP_FAILED || pages == initial) break;
      pages = initial + (pages - initial) / 2;
    }
    if (base == MAP_FAILED) return wi::Ref::Null;
    // Made empty, so that the interpreter allocates nothing, then given the
    // reservation and its size.
    wabt::Limits empty = limits;
    empty.initial = 0;
    empty.max = 0;
    empty.has_max = true;
    wi::Memory::Ptr memory = wi::Memory::New(store, wi::MemoryType(empty));
    limits.has_max = true;
    limits.max = pages;
    memory->type_.limits = limits;
    memory->pages_ = initial;
    uint64_t bytes = std::max<uint64_t>(pages * WABT_PAGE_SIZE, WABT_PAGE_SIZE);
    Buffer::Adopt(memory->data_, static_cast<uint8_t*>(base), initial * WABT_PAGE_SIZE, bytes);
    reservations.push_back({memory.ref(), base, bytes});
    return memory.ref();
  }

  ~Impl() {
    for (const Reservation& r : reservations) {
      Buffer::Release(store.UnsafeGet<wi::Memory>(r.memory)->data_);
      munmap(r.base, r.bytes);
    }
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

bool Store::LoadModule(std::string_view bytes, Handle* module,
                       std::string* error) {
  wabt::Errors errors;
  wi::ModuleDesc desc;
  wabt::ReadBinaryOptions options(impl_->features, nullptr,
                                  /*read_debug_names=*/false,
                                  /*stop_on_first_error=*/true,
                                  /*fail_on_custom_section_error=*/false);
  if (wabt::Failed(wi::ReadBinaryInterp("module", bytes.data(), bytes.size(),
                                        options, &errors, &desc))) {
    std::string text;
    for (const auto& e : errors) {
      if (!text.empty()) text += "; ";
      text += e.message;
    }
    *error = text.empty() ? "invalid module" : text;
    return false;
  }
  // A table's elements are allocated at once: tables past the host's limit
  // are refused when instantiated, and none grows past it.
  for (wi::TableDesc& table : desc.tables) {
    wabt::Limits& limits = table.type.limits;
    if (limits.initial > kMaxTableEntries) continue;
    limits.max = limits.has_max ? std::min<uint64_t>(limits.max, kMaxTableEntries) : kMaxTableEntries;
    limits.has_max = true;
  }
  impl_->CountSteps(desc);
  Impl::ModuleExtras extras;
  if (!desc.starts.empty()) extras.start = desc.starts.front().func_index;
  desc.starts.clear();
  extras.own_imports = desc.imports.size();
  // Imported memories come first in the index space, so defined ones
  // imported after every other keep their indices.
  for (const wi::MemoryDesc& memory : desc.memories) {
    extras.memories.push_back(memory.type.limits);
    desc.imports.push_back({wi::ImportType("", "memory " + std::to_string(extras.memories.size() - 1),
                                           memory.type.Clone())});
  }
  desc.memories.clear();
  auto mod = wi::Module::New(impl_->store, std::move(desc));
  *module = {mod.ref().index};
  extras.module = module->index;
  impl_->extras.push_back(std::move(extras));
  return true;
}

std::vector<Import> Store::Imports(Handle module) const {
  auto mod = impl_->store.UnsafeGet<wi::Module>(wi::Ref(module.index));
  std::vector<Import> out;
  size_t own = impl_->ExtrasOf(module.index).own_imports;
  for (size_t n = 0; n < own; n++) {
    const wi::ImportType& imp = mod->import_types()[n];
    Import i{imp.module, imp.name, FromWabt(imp.type->kind), {}};
    if (auto* ft = wabt::dyn_cast<wi::FuncType>(imp.type.get())) {
      i.func = FromWabt(*ft);
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<Export> Store::Exports(Handle module) const {
  auto mod = impl_->store.UnsafeGet<wi::Module>(wi::Ref(module.index));
  std::vector<Export> out;
  for (const auto& exp : mod->export_types()) {
    out.push_back({exp.name, FromWabt(exp.type->kind)});
  }
  return out;
}

Handle Store::NewHostFunc(FuncType type, HostCallback callback) {
  Impl* impl = impl_.get();
  wi::FuncType wtype = ToWabt(type);
  auto func = wi::HostFunc::New(
      impl->store, wtype,
      [impl, wtype, callback = std::move(callback)](
          wi::Thread& thread, const wi::Values& params, wi::Values& results,
          wi::Trap::Ptr* out_trap) -> wabt::Result {
        std::vector<uint64_t> raw_params(params.size());
        for (size_t i = 0; i < params.size(); i++) {
          raw_params[i] = FromValue(wtype.params[i], params[i]);
        }
        std::vector<uint64_t> raw_results(results.size(), 0);
        HostCall call{raw_params, raw_results, impl->CallerMemory(thread)};
        std::optional<std::string> trap;
        // The interpreter is not built to unwind exceptions: none may cross it.
        try {
          trap = callback(call);
        } catch (const std::exception& e) {
          trap = std::string("host function failed: ") + e.what();
        } catch (...) {
          trap = "host function failed";
        }
        if (trap) {
          *out_trap = wi::Trap::New(thread.store(), *trap);
          return wabt::Result::Error;
        }
        for (size_t i = 0; i < results.size(); i++) {
          results[i] = ToValue(wtype.results[i], raw_results[i]);
        }
        return wabt::Result::Ok;
      });
  return {func.ref().index};
}

bool Store::Instantiate(Handle module, const std::vector<Handle>& imports,
                        Handle* instance, std::string* error) {
  wi::RefVec refs;
  for (Handle h : imports) refs.push_back(wi::Ref(h.index));
  auto mod = impl_->store.UnsafeGet<wi::Module>(wi::Ref(module.index));
  const auto& tables = mod->desc().tables;
  for (size_t i = 0; i < tables.size(); i++) {
    if (tables[i].type.limits.initial > kMaxTableEntries) {
      *error = "table " + std::to_string(i) + " of " + std::to_string(tables[i].type.limits.initial) +
               " entries is over the limit of " + std::to_string(kMaxTableEntries);
      return false;
    }
  }
  const Impl::ModuleExtras& extras = impl_->ExtrasOf(module.index);
  for (size_t i = 0; i < extras.memories.size(); i++) {
    wi::Ref memory = impl_->NewMemory(extras.memories[i]);
    if (memory == wi::Ref::Null) {
      *error = "memory " + std::to_string(i) + " of " + std::to_string(extras.memories[i].initial) +
               " pages is more than the host can give";
      return false;
    }
    refs.push_back(memory);
  }
  wi::Trap::Ptr trap;
  wi::Instance::Ptr inst;
  try {
    inst = wi::Instance::Instantiate(impl_->store, wi::Ref(module.index), refs, &trap);
  } catch (const std::bad_alloc&) {
    *error = "out of host memory for the module's memories and tables";
    return false;
  }
  if (!inst) {
    *error = trap ? trap->message() : "instantiation failed";
    return false;
  }
  *instance = {inst.ref().index};
  if (extras.start) {
    std::vector<uint64_t> no_results;
    if (!Call({inst->funcs()[*extras.start].index}, {}, &no_results, error)) return false;
  }
  return true;
}

Handle Store::InstanceExport(Handle instance, std::string_view name) const {
  auto inst = impl_->store.UnsafeGet<wi::Instance>(wi::Ref(instance.index));
  auto mod = impl_->store.UnsafeGet<wi::Module>(inst->module());
  const auto& exports = mod->export_types();
  for (size_t i = 0; i < exports.size(); i++) {
    if (exports[i].name == name) return {inst->exports()[i].index};
  }
  return {};
}

Handle Store::InstanceMemory(Handle instance) const {
  auto inst = impl_->store.UnsafeGet<wi::Instance>(wi::Ref(instance.index));
  if (inst->memories().empty()) return {};
  return {inst->memories()[0].index};
}

std::optional<ExternKind> Store::KindOf(Handle object) const {
  wi::Ref ref(object.index);
  if (!impl_->store.IsValid(ref)) return std::nullopt;
  if (impl_->store.Is<wi::Func>(ref)) return ExternKind::Func;
  if (impl_->store.Is<wi::Memory>(ref)) return ExternKind::Memory;
  if (impl_->store.Is<wi::Global>(ref)) return ExternKind::Global;
  if (impl_->store.Is<wi::Table>(ref)) return ExternKind::Table;
  if (impl_->store.Is<wi::Tag>(ref)) return ExternKind::Tag;
  return std::nullopt;
}

bool Store::IsHostFunc(Handle func) const {
  return impl_->store.Is<wi::HostFunc>(wi::Ref(func.index));
}

FuncType Store::FuncTypeOf(Handle func) const {
  auto f = impl_->store.UnsafeGet<wi::Func>(wi::Ref(func.index));
  return FromWabt(f->type());
}

bool Store::Call(Handle func, const std::vector<uint64_t>& params,
                 std::vector<uint64_t>* results, std::string* trap) {
  if (IsHostFunc(func)) {
    *trap = "a host function is called by modules only";
    return false;
  }
  auto f = impl_->store.UnsafeGet<wi::Func>(wi::Ref(func.index));
  const wi::FuncType& type = f->type();
  wi::Values args;
  for (size_t i = 0; i < params.size() && i < type.params.size(); i++) {
    args.push_back(ToValue(type.params[i], params[i]));
  }
  wi::Values outs;
  wi::Trap::Ptr out_trap;
  wi::Thread thread(impl_->store);
  Impl::ReserveStacks(thread);
  wabt::Result called;
  try {
    called = impl_->CallBounded(thread, *wabt::cast<wi::DefinedFunc>(f.get()), args, outs, &out_trap);
  } catch (const std::bad_alloc&) {
    *trap = "out of host memory";
    return false;
  }
  if (wabt::Failed(called)) {
    *trap = out_trap ? out_trap->message() : "call failed";
    return false;
  }
  results->clear();
  for (size_t i = 0; i < outs.size() && i < type.results.size(); i++) {
    results->push_back(FromValue(type.results[i], outs[i]));
  }
  return true;
}

GlobalType Store::GlobalTypeOf(Handle global) const {
  auto g = impl_->store.UnsafeGet<wi::Global>(wi::Ref(global.index));
  return {FromWabt(g->type().type), g->type().mut == wi::Mutability::Var};
}

uint64_t Store::GlobalGet(Handle global) const {
  auto g = impl_->store.UnsafeGet<wi::Global>(wi::Ref(global.index));
  return FromValue(g->type().type, g->Get());
}

bool Store::GlobalSet(Handle global, uint64_t bits) {
  auto g = impl_->store.UnsafeGet<wi::Global>(wi::Ref(global.index));
  if (g->type().mut != wi::Mutability::Var) return false;
  g->UnsafeSet(ToValue(g->type().type, bits));
  return true;
}

MemoryView Store::Memory(Handle memory) {
  auto m = impl_->store.UnsafeGet<wi::Memory>(wi::Ref(memory.index));
  return {m->UnsafeData(), m->ByteSize()};
}

}  // namespace ryn::runtime::engine
