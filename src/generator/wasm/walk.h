// What the stages of the LIR walk share: instruction builders, the typed
// loads and stores, the module-wide state of one generation, and the
// services of the function being lowered (its locals, frame cells and the
// recursive emit) that the node emitters in memory.cc, aggregate.cc and
// globals.cc call back into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/target.h"
#include "support/error.h"
#include "generator/wasm/oracle.h"
#include "generator/wasm/tree.h"
#include "transform/intern/bits.h"
#include "transform/intern/pool.h"
#include "transform/lir/intrinsics.h"
#include "transform/lir/lir.h"

namespace ryn::transform::lir {
struct Module;
struct MethodTable;
}  // namespace ryn::transform::lir

namespace ryn::generator::wasm {

namespace lir = transform::lir;
using intern::Index;

using Code = std::vector<Instr>;

// The bytes of the region the host copies the program's arguments into.
inline constexpr uint32_t kArgvCapacity = 16384;

inline Instr op(Op code) {
  Instr i;
  i.Op = code;
  return i;
}
inline Instr withIdx(Op code, uint32_t idx) {
  Instr i = op(code);
  i.Idx = idx;
  return i;
}
inline Instr i32(int32_t value) {
  Instr i = op(Op::I32Const);
  i.I32 = value;
  return i;
}
inline Instr memOp(Op code, uint32_t offset, uint32_t alignLog2) {
  Instr i = op(code);
  i.Offset = offset;
  i.Align = static_cast<uint8_t>(alignLog2);
  return i;
}
inline Instr blockOp(Op code, std::optional<ValType> result) {
  Instr i = op(code);
  i.BlockType = result ? static_cast<uint8_t>(*result) : kNoResult;
  return i;
}
inline void append(Code& out, const Code& more) {
  Work.MovedInstrs += more.size();
  out.insert(out.end(), more.begin(), more.end());
}
// New instructions, written in place: no list of their own is made.
inline void append(Code& out, std::initializer_list<Instr> more) { out.insert(out.end(), more); }
// The same, taking the instructions over instead of copying them.
inline void append(Code& out, Code&& more) {
  if (out.empty()) {
    out = std::move(more);
  } else {
    Work.MovedInstrs += more.size();
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
}

// The primitive type at `index`, or null; read inline, since the walk asks
// it of nearly every operand.
inline const intern::PrimitiveType* prim(const intern::Pool& pool, Index index) {
  if (index == intern::IndexUnresolved || index > pool.Len()) return nullptr;
  return pool.GetIf<intern::PrimitiveType>(index);
}
// A type as failure messages name it ("<unresolved>" for none).
std::string typeText(const intern::Pool& pool, Index type);
// The typed load and store of a scalar type; sub-word integers use the
// narrow instructions, so a loaded i8 is sign-extended and a stored u16
// writes two bytes.
Op loadOp(const intern::Pool& pool, Index type, uint32_t* alignLog2);
Op storeOp(const intern::Pool& pool, Index type, uint32_t* alignLog2);
// Whether comparisons and widenings of the type are unsigned: unsigned
// integers, bools, and addresses, tags and pointers.
bool isUnsigned(const intern::Pool& pool, Index index);

// Why a function could not be lowered.
struct Failure {
  std::string Text;
};
using Fail = std::optional<Failure>;

// A top-level value kept in static memory: its LIR name, type and the
// address of its bytes.
// The highest end of static data: the 64 KiB shadow stack above it and
// the result record above that must still lie below 4 GiB.
inline constexpr uint64_t kStaticDataLimit = (uint64_t{1} << 32) - (uint64_t{1} << 17);

struct GlobalSlot {
  uint32_t Offset = 0;
  uint32_t Size = 0;
  Index Type = 0;
};

class PanicRuntime;

// The module-wide state of one generation.
struct Module {
  const intern::Pool& pool;
  Tree tree;
  absl::flat_hash_map<std::string, uint32_t> funcIndex;
  uint32_t dataBump = kDataStart;
  // Set when static data would have passed kStaticDataLimit.
  bool dataOverflow = false;
  // Closures by emitted name: their first parameter is the environment.
  absl::flat_hash_set<std::string> closures;
  // Static slots of top-level values by LIR global name.
  absl::flat_hash_map<std::string, GlobalSlot> globals;
  // The globals refused for their size: that refusal is the program's
  // diagnostic, so the code that reads or writes them reports nothing more.
  absl::flat_hash_set<std::string> tooLarge;
  // Positions in the function table by function index.
  absl::flat_hash_map<uint32_t, uint32_t> tableSlots;
  uint32_t argvBase = 0;  // the argument region, once placed
  // The panic record, call frames and their code (panic.h).
  PanicRuntime* panics = nullptr;
  // The LIR function of every task by emitted name.
  absl::flat_hash_map<std::string, const lir::Fn*> fns;
  // Interface method tables by the emitted names of their methods, joined
  // with zero bytes (iface.cc).
  absl::flat_hash_map<std::string, uint32_t> vtables;
  // The heap allocator's index, reserved before the bodies; its body is
  // made when a box first needs it.
  uint32_t heapAllocFunc = UINT32_MAX;
  bool heapAllocBuilt = false;
  // Emitted names of the functions whose bodies are spliced into callers.
  absl::flat_hash_set<std::string> inlineEmitNames;
  // The field offsets of the struct types whose fields were read, by type.
  absl::flat_hash_map<Index, std::vector<uint64_t>> structOffsets;
  // Emitted names of the functions that test their frame against the
  // shadow stack's floor (those that took a frame), and of those that call
  // one: they may return with a "stack overflow" panic pending, so every
  // call of them tests for it once the callers are lowered again.
  absl::flat_hash_set<std::string> mayOverflow;
  // Each function's frame by its position in the program, as the layout
  // sizes it: the frame its prologue reserves.
  std::vector<uint32_t> shadowFrames;
  // Set when only the failures are wanted (`ryn check`): what serves the
  // bytes or the text alone (local names, peepholes, type dedup) is skipped.
  bool failuresOnly = false;
  // The lists a function's body, the setup of its frame cells and (in a
  // check) its prologue are emitted into, kept between functions.
  Code bodyScratch, setupScratch, prologueScratch;
  // The per-function tables of the walk, kept between functions too: each
  // function fills them anew instead of allocating its own.
  struct WalkScratch {
    std::vector<uint32_t> slotLocals;
    std::vector<uint8_t> spilled;
    std::vector<lir::LabelID> labels, valueLabels;
    std::vector<ValType> locals;  // given to the function but in a check
  };
  WalkScratch walkScratch;

  // The bits of the integer constant with pool value `value`, parsed once
  // while it stays in a small direct-mapped table: a program names the same
  // few literals (0, 1, ...) in nearly every function.
  std::optional<uint64_t> intConst(Index value, const intern::IntValue& n) {
    IntSlot& slot = intSlots[value & (kIntSlots - 1)];
    if (slot.value == value) return slot.bits;
    std::optional<uint64_t> bits = intern::IntPattern(pool, n, 0);
    if (bits) slot = {value, *bits};
    return bits;
  }

  explicit Module(const intern::Pool& p) : pool(p) {}

  // Places static data at the bump and moves the heap above it with at
  // least 64 KiB of shadow stack in between.
  uint32_t placeData(std::string bytes, std::string note);
  // Rounds the bump up to a multiple of `align`.
  void alignData(uint32_t align);
  // An end past kStaticDataLimit stops there and sets dataOverflow.
  void moveDataEnd(uint64_t end);
  // The function's position in the table, given on first use.
  uint32_t tableSlot(uint32_t funcIndex);

  // The WebAssembly signature of a LIR function under the result convention:
  // [environment], [result block], the other parameters.
  FuncType signature(const lir::Fn& fn);
  // The same into `t`, whose lists are kept: one FuncType serves a whole
  // module's functions without a list made per function.
  void signature(const lir::Fn& fn, FuncType& t);

  // memberByteSize and blockSize of a type, each computed once per module:
  // a struct's size walks all its fields, and every frame cell, copy and
  // literal of the type asks again.
  uint64_t memberSize(Index type) { return cachedSize(memberSizes, type, memberByteSize); }
  uint64_t blockBytes(Index type) { return cachedSize(blockSizes, type, blockSize); }
  // intern::AlignOf of a type under the module's layout, computed once per
  // module as well: every frame cell asks it of its block's type.
  uint32_t alignOf(Index type) {
    if (type > pool.Len()) return intern::AlignOf(pool, type, intern::Wasm32Layout);
    if (type >= aligns.size()) aligns.resize(std::max<size_t>(type + 1, pool.Len() + 1), 0);
    uint32_t& align = aligns[type];
    if (align == 0) align = intern::AlignOf(pool, type, intern::Wasm32Layout);
    return align;
  }
  // lowerFromPool and intern::BlockAddressed of a type, each decided once per
  // module: the walk asks them of nearly every node it lowers.
  [[gnu::always_inline]] std::optional<ValType> valType(Index type) {
    uint8_t shape = shapeOf(type);
    if ((shape & kValueMask) == 0) return std::nullopt;
    return static_cast<ValType>((shape & kValueMask) | 0x78);
  }
  bool blockAddressed(Index type) { return (shapeOf(type) & kBlockBit) != 0; }
  // Whether values of the type compare and divide unsigned, decided once
  // per module too.
  bool unsignedType(Index type) { return (shapeOf(type) & kUnsignedBit) != 0; }
  // structFieldOffsets of struct type `type`, computed once per module; the
  // list stays valid only until the next struct is asked for.
  const std::vector<uint64_t>& fieldOffsets(Index type, const intern::StructType& s) {
    auto [it, fresh] = structOffsets.try_emplace(type);
    if (fresh) it->second = structFieldOffsets(pool, s);
    return it->second;
  }

 private:
  static constexpr uint64_t kUnsized = UINT64_MAX;  // no size computed yet
  static constexpr size_t kIntSlots = 64;
  struct IntSlot {
    Index value = 0;  // no pool value is 0
    uint64_t bits = 0;
  };
  IntSlot intSlots[kIntSlots];
  std::vector<uint64_t> memberSizes, blockSizes;  // by type
  std::vector<uint32_t> aligns;  // by type, 0 until computed
  // A type's shape in one byte: the low three bits of its value type's
  // byte (0 for none; the four value types are 0x7C to 0x7F), whether it is
  // unsigned, whether it is block-addressed, and whether the byte was
  // computed at all.
  static constexpr uint8_t kValueMask = 0x07, kUnsignedBit = 0x08, kBlockBit = 0x40, kShapeKnown = 0x80;
  std::vector<uint8_t> shapes;  // by type
  [[gnu::always_inline]] uint8_t shapeOf(Index type) {
    if (type < shapes.size() && shapes[type] != 0) return shapes[type];
    return computeShape(type);
  }
  // Decides a shape and keeps it, when the type is in the pool.
  uint8_t computeShape(Index type);
  uint64_t cachedSize(std::vector<uint64_t>& sizes, Index type,
                      uint64_t (*compute)(const intern::Pool&, Index)) {
    if (type > pool.Len()) return compute(pool, type);
    if (type >= sizes.size()) sizes.resize(std::max<size_t>(type + 1, pool.Len() + 1), kUnsized);
    uint64_t& size = sizes[type];
    if (size == kUnsized) size = compute(pool, type);
    return size;
  }
};

// The member of a struct, tuple, array pointer or C union at position
// `index`, seen through one pointer: its type and offset. The two members of
// an array pointer (element address, length) are 4-byte words, type 0.
struct Member {
  Index Type = 0;
  uint32_t Offset = 0;
};
std::optional<Member> memberTypeOffset(const intern::Pool& pool, Index type, int64_t index);

// The services of the function being lowered.
class Walk {
 public:
  Walk(Module& module, const lir::Fn& fn)
      : m_(module), pool_(module.pool), fn_(fn), full_(!module.failuresOnly) {}
  virtual ~Walk() = default;

  // The instructions of a node; its value, if any, is left on the stack.
  virtual Fail emit(const lir::Node* node, Code& out) = 0;
  // The same with any value dropped.
  virtual Fail emitStmt(const lir::Node* node, Code& out) = 0;
  // Writes a block-addressed value into the block whose address `dest` pushes.
  virtual Fail emitInto(const lir::Node* node, const Code& dest, Code& out) = 0;
  // The same, the value made whole elsewhere first and then copied: for a
  // block that code the value runs may read (a global), which must see it
  // as it was until the value is complete.
  virtual Fail emitCopiedInto(const lir::Node* node, const Code& dest, Code& out) = 0;
  // A fresh local, never reused.
  virtual uint32_t newLocal(ValType type, std::string_view name) = 0;
  // A fresh frame cell of `size` bytes aligned to `align` (at least 4); its
  // offset from the frame base.
  virtual uint32_t frameCellSized(uint64_t size, uint32_t align) = 0;
  // A frame cell for a block of this type.
  uint32_t frameCell(Index type);
  // Pushes the address of a frame cell.
  virtual void frameAddr(uint32_t cell, Code& out) = 0;
  // The same instructions in a list of their own.
  Code frameAddr(uint32_t cell) {
    Code out;
    frameAddr(cell, out);
    return out;
  }
  // The local of a slot (for a spilled or block-addressed slot, the address
  // of its cell), or nothing when the slot has no value.
  virtual std::optional<uint32_t> slotLocal(lir::SlotID slot) const = 0;
  // Whether a scalar slot lives in a frame cell because its address is taken.
  virtual bool spilled(lir::SlotID slot) const = 0;
  // A call instruction with the panic bookkeeping around it: when the call
  // may panic (or reads the frame stack), its frame is recorded and the
  // caller unwinds after it if a panic is pending.
  virtual void instrumentedCall(lir::NodeID src, bool instrumented, Instr callInstr, Code& out) = 0;

  Fail fail(const std::string& text) const { return Failure{"LIR-walker: " + text}; }
  bool blockValue(Index type) const { return type != 0 && m_.blockAddressed(type); }
  // Copies `size` bytes from the address in local `from` to the one in `to`.
  Code copyBytes(uint32_t to, uint32_t from, uint64_t size);

  // Node emitters of the memory stage (memory.cc).
  Fail emitAddrOf(const lir::AddrOf& node, Code& out);
  Fail emitLoad(const lir::Load& node, Code& out);
  Fail emitStore(const lir::Store& node, Code& out);
  Fail emitPtrAdd(const lir::PtrAdd& node, Code& out);
  Fail emitReinterpret(const lir::Reinterpret& node, Code& out);
  Fail emitIntrinsic(const lir::Intrinsic& node, Code& out);
  // A call of a core operation of the machine ("memory_size", ...) when the
  // target names no function of the module; false when it is not one.
  bool coreOp(const lir::Call& call, Code& out, Fail& err);

  // Node emitters of the aggregate stage (aggregate.cc).
  Fail emitMakeStruct(const lir::MakeStruct& node, Code& out);
  // With `dest`, the array is built in the block whose address it pushes
  // and nothing is pushed; without, in a frame cell of its own, whose
  // address is pushed.
  Fail emitMakeArray(const lir::MakeArray& node, Code& out, const Code* dest = nullptr);
  Fail emitFieldGet(const lir::FieldGet& node, Code& out);
  Fail emitFieldSet(const lir::FieldSet& node, Code& out);
  Fail emitStructCopy(const lir::StructCopy& node, Code& out);
  // A union value carried into a union holding all its members: the tag is
  // renumbered, the payload bytes copied, into the block `dest` pushes.
  Fail emitUnionWiden(const lir::UnionWrap& node, const Code& dest, Code& out);

  // Function values and indirect calls (indirect.cc). A call whose result
  // is block-addressed writes it to the block `dest` pushes, or, without
  // one, to a fresh frame cell whose address is its value.
  Fail emitMakeClosure(const lir::MakeClosure& node, Code& out);
  Fail emitClosureInto(const lir::MakeClosure& node, const Code& dest, Code& out);
  Fail emitCallIndirect(const lir::CallIndirect& node, const Code* dest, Code& out);

  // Interface values (iface.cc): the address of a method table, and the
  // record {data address, table address} of a value boxed into an interface.
  Fail emitWitnessRef(const lir::WitnessRef& node, Code& out);
  Fail emitInterfaceRecord(const lir::MakeStruct& node, Code& out);

  // Node emitters of static slots (globals.cc).
  Fail emitGlobalGet(const lir::GlobalGet& node, Code& out);
  Fail emitGlobalSet(const lir::GlobalSet& node, Code& out);

 protected:
  // An instruction that is no call: a check, which keeps only the calls,
  // has no use for it. Nothing reads these back (the divide check patches
  // only its own placeholder, which is written in full).
  [[gnu::always_inline]] void put(Code& out, Instr i) {
    if (full_) out.push_back(i);
  }

  // memberTypeOffset, with the offsets of a struct's fields computed once
  // per module.
  std::optional<Member> memberOf(Index type, int64_t index);
  // Stores the value `value` pushes as member of type `type` at `offset`
  // from the address in local `base`; a block-addressed member is copied in.
  Fail storeMember(uint32_t base, uint32_t offset, const lir::Node* value, Index type, Code& out);

  // The environment record of a closure's code: the struct its first
  // parameter points to.
  const intern::StructType* closureEnvStruct(const std::string& code) const;
  uint64_t closureBlockSize(const lir::MakeClosure& node) const;
  Fail buildClosure(const lir::MakeClosure& node, uint32_t base, Code& out);
  // A callee loaded from slot k of an interface value's method table.
  bool isInterfaceDispatch(const lir::Node* callee) const;
  Fail emitInterfaceDispatch(const lir::CallIndirect& node, const Code* dest, Code& out);
  // Pushes the address a call's block result goes to: `dest`, or a fresh
  // frame cell, whose address is returned so the caller can push it again
  // after the call (empty when `dest` was given).
  Code pushResultBlock(Index type, const Code* dest, Code& out);
  // Pushes the values of args[first..] in order, block arguments as
  // addresses.
  Fail emitArgs(const std::vector<lir::Node*>& args, size_t first, Code& out);
  // The module type of a call through a value of signature `sig`:
  // [environment or (result block, receiver data)], [result block], the
  // parameters.
  std::optional<uint32_t> indirectType(const intern::FnType& sig, Index result, bool viaBlock, bool receiver,
                                       std::string& err);

  Module& m_;
  const intern::Pool& pool_;
  const lir::Fn& fn_;
  // Whether the instructions are wanted at all: a check keeps only the
  // calls of a body, so the most frequent nodes write none of theirs.
  const bool full_;
};

struct CImport;
// The imports of the program's C functions without a body; an error when a
// parameter or result has no WebAssembly value.
support::Error collectCImports(const lir::Module& program, std::vector<CImport>& out);
// Places and fills the static slots of the globals some function uses;
// the globals whose initial value cannot be encoded are failures.
std::vector<LowerFailure> allocateGlobalSlots(Module& m, const lir::Module& p);
// The adapter that lets a plain function be called as a function value:
// it takes the environment first and ignores it.
FuncType adapterSignature(Module& m, const lir::Fn& wrapped);
std::variant<Func, Failure> lowerAdapter(Module& m, const std::string& name, const std::string& wraps);

// The name of the module's heap allocator.
inline constexpr const char* kHeapAlloc = "__heap_alloc";
// Places the method table of every witness, before any body is lowered so
// that their functions take the first table positions; a slot whose
// function the module lacks is a failure.
std::vector<LowerFailure> placeVtables(Module& m, const std::vector<lir::MethodTable>& vtables);
// The address of the method table of `methods`, placed from `targets` when
// no table holds that list yet; none when a slot's function is missing.
std::optional<uint32_t> vtableAddress(Module& m, const std::vector<std::string>& methods,
                                      const std::vector<std::string>& targets);

// Stops the program when a function value's size differs from the one the
// solver's sizes were fixed with.
void checkFnValueSizes(const lir::Module& program);

// Marks the slot whose address `node` takes, when that slot holds a scalar:
// such a slot lives in a frame cell. `out` is indexed by slot.
void markSpill(const intern::Pool& pool, const lir::Fn& fn, const lir::Node* node, std::vector<uint8_t>& out);


// What the walk does with each intrinsic that reaches it. A WebAssembly
// program reads its arguments through WASI in the runtime's entry, so the
// argument intrinsics have no form here.
constexpr lir::IntrinsicSupport intrinsicSupport(lir::IntrinsicKind kind) {
  using K = lir::IntrinsicKind;
  using S = lir::IntrinsicSupport;
  switch (kind) {
    case K::FrameBase:
    case K::FrameCount:
    case K::DirtyStackAlloc:
      return S::Generated;
    case K::ArgData:
    case K::ArgCount:
      return S::Refused;
    case K::SizeOf:
    case K::OffsetPtr:
    case K::Transmute:
    case K::ReinterpretPtr:
    case K::ReinterpretCptr:
      return S::Lowered;
  }
  return S::Undecided;
}
static_assert(lir::DecidesEveryIntrinsic(intrinsicSupport));

// Lowers one function's body into its slot (FnLowering in walk.cc), with a
// frame of `frameBytes` (layout::wasm32::ShadowFrameBytes); the first
// failure, which the caller turns into a stub.
std::optional<Failure> lowerBody(Module& m, const transform::lir::Fn& fn, int32_t file, uint32_t frameBytes,
                                 Func& slot);

}  // namespace ryn::generator::wasm
