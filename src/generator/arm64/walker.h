// The LIR walker: one LIR function body becomes A64 instruction records in a
// single recursive pass. Every emitter leaves the value of its node in x0
// (scalars as 64-bit words, values held by address as that address) and
// returns the first failure; nothing is rolled back, the caller abandons the
// function.
//
// Register roles: x0 the value, x1 a second operand, x2 a short-lived holder,
// x8 the address of a memory-class result, x9 to x11 scratch inside one
// emitter, x16 the scratch of an offset too wide for an instruction, x12 to
// x15 and x19 to x28 slot homes, x29 the frame base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/arm64/isel.h"
#include "generator/native/failure.h"
#include "generator/native/runtime.h"
#include "generator/native/stack.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"

namespace ryn::generator::arm64 {

using Fail = std::optional<native::Failure>;

// The read-only strings of one compilation, each once, in order of first use.
class StringPool {
 public:
  // The symbol of the string's bytes.
  const std::string& intern(const std::string& text);
  const std::vector<std::pair<std::string, std::string>>& syms() const { return syms_; }

 private:
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, std::string>> syms_;  // name, bytes
};

// The method tables of one compilation: one per list of method names, its
// slots the code addresses of the targets.
class VtablePool {
 public:
  struct Table {
    std::string symbol;
    std::vector<std::string> targets;
  };
  // The symbol of the table for `methods`, made on first use.
  const std::string& intern(const std::vector<std::string>& methods,
                            const std::vector<std::string>& targets);
  const std::vector<Table>& tables() const { return tables_; }

 private:
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<Table> tables_;
};

// One module global that functions use: its .data symbol and initial bytes,
// with the relocations of the addresses among them.
struct GlobalSlot {
  std::string symbol;
  uint64_t size = 0;
  std::string data;  // empty for a global that starts zero: it lives in .bss
  std::vector<Reloc> relocs;  // offsets from the symbol's start
};

// What every function of one compilation shares.
struct ModuleState {
  explicit ModuleState(const transform::lir::Module& program);
  // The module's function of an emitted name; null when there is none.
  const transform::lir::Function* find(std::string_view name) const;
  // The module global of a LIR name; null when there is none.
  const transform::lir::Global* globalNamed(std::string_view name) const;
  // The slot of a global by its LIR name, laid out on first use; null with
  // `why` set when it has none or its value cannot be placed.
  const GlobalSlot* global(const std::string& name, std::string& why);
  // The first global whose initial value no slot can hold, as it is
  // reported: at its initialiser, in the words every target uses.
  std::optional<native::Failure> unencodable;

  const transform::lir::Module* program = nullptr;
  // What each function takes from the aggregate budget, and the functions
  // that may run out of it themselves or in a callee.
  native::AggregateBudget budget;
  StringPool strings;
  VtablePool vtables;
  // Globals in order of the module's list, as their slots were made.
  std::vector<std::pair<size_t, GlobalSlot>> globals;

 private:
  const GlobalSlot* place(size_t index, GlobalSlot slot);

  absl::flat_hash_map<std::string_view, const transform::lir::Function*> byName_;
  absl::flat_hash_map<std::string_view, size_t> globalIndex_;
  absl::flat_hash_map<size_t, size_t> placed_;  // module index -> position in globals
};

// One generated function.
struct LoweredFn {
  std::string name;
  Stream s;
  // The finished code, once a build that lists nothing has dropped the
  // stream's records (their text and spans are the listing's alone).
  std::string code;
  std::vector<Reloc> relocs;
  absl::btree_set<std::string> externs;
};

// Lowers one LIR function under `symbol` ("ryn.main" for the program's main).
// `file` is the function's file, an index into the module's files (-1 for
// none), which its call-site records name.
Fail lowerFn(ModuleState& mod, const std::string& symbol, const transform::lir::Fn& fn,
             LoweredFn& out, int32_t file = -1);

// The module-local function every panic calls with the message's address in
// x0 and its length in x1: it copies the message (a long one cut at a
// character boundary and ended in "…") and the innermost call-site records
// into the panic record and sets the panic flag.
inline constexpr const char* kPanicBegin = native::kPanicBegin.data();
inline constexpr const char* kPanicMessage = native::kPanicMessage.data();
using native::kPanicMessageMax;

// The bits of a float constant of type `t`: the literal's nearest double,
// or for f32 the nearest single's pattern; nothing for another value.
std::optional<uint64_t> floatConstBits(const Pool& pool, Index value, Index t);

// The value class of a call's result: 0 none, 1 word, 2 float, 3 pair,
// 4 memory.
int callRetClass(const Pool& pool, Index t);

// Where a member of a container lives, and how a scalar member is read.
struct Member {
  Index type = 0;
  uint32_t offset = 0;
  bool aggregate = false;  // stored inline and handed around by address
  bool found = false;
  uint32_t width = 8;      // of a scalar member
  bool sext = false;
};

// How a struct or C union crosses the C boundary by value.
struct CABIClass {
  uint32_t size = 0;
  bool held = false;    // the walker holds it by address (else as its one field's value)
  bool memory = false;  // by reference, and returned through x8
  int words = 0;        // 1 or 2 general registers
  bool hfa = false;     // one to four floats of one kind, in v registers
  bool f32 = false;
  std::vector<uint32_t> hfaOffsets;
};

// One register-sized piece of an argument or parameter, and its home.
struct CABIPiece {
  size_t arg = 0;
  uint32_t off = 0;    // inside the aggregate
  uint32_t width = 8;  // bytes of an aggregate's word that belong to it
  bool byPtr = false;  // the address of a copy
  bool isFloat = false;
  bool isF32 = false;
  bool value = false;  // the value itself (a scalar or a one-field struct), not a part in memory
  bool onStack = false;
  uint32_t reg = 0;
  int32_t stackOff = 0;
};

// A struct or C union.
bool cabiAggregate(const Pool& pool, Index t);
// The class of an aggregate, or why it cannot cross by value.
std::optional<std::string> cabiClassify(const Pool& pool, Index t, CABIClass& out);
// The pieces of argument `arg` of type t (of class k when an aggregate).
std::vector<CABIPiece> cabiPieces(const Pool& pool, Index t, const CABIClass& k, size_t arg);
// Homes the pieces in order: x0 to x7, v0 to v7, then 8-byte stack slots;
// an aggregate (of class classes[arg]) that does not fit the registers left
// becomes words on the stack. The stack area rounded up to 16.
void cabiHome(std::vector<CABIPiece>& pieces, const std::vector<CABIClass>& classes, int32_t& stackBytes);

class Walker {
 public:
  // `large`: the frame's numbers are loaded into registers (FuncGen::large).
  // `cabi`: a body C calls, whose parameters and result follow C's rules.
  Walker(ModuleState& mod, const transform::lir::Fn& fn, std::string symbol, int retClass,
         bool large = false, bool cabi = false);

  // The C form of an aggregate result of a body C calls (see cabiPack).
  std::optional<CABIClass> cabiRet_;

  int32_t file = -1;  // the function's file, which call-site records name

  Fail run();

  ModuleState& mod;
  const Pool& pool;
  const transform::lir::Fn& fn;
  FuncGen g;
  Stream s;

 private:
  using Node = transform::lir::Node;

  Fail failf(std::string message) const;
  // "<what> is not supported on arm64": a construct this back end does not
  // lower, named in the user's words.
  Fail notBuilt(std::string_view what) const;
  // A 16-byte frame temporary. Past what a frame may hold it is still handed
  // out (at an offset every instruction can encode), and the function fails
  // by name when it is finished.
  int temp();
  std::string typeText(Index t) const;
  bool hasValue(Index t) const;
  bool isFnLike(Index t) const;
  bool addressed(Index t) const;
  Index slotType(transform::lir::SlotID slot) const;
  bool slotHoldsWord(Index t) const;
  std::vector<bool> writtenSlots() const;

  // Memory access at any offset.
  void addOff(uint32_t rd, uint32_t rn, int64_t off);
  std::pair<uint32_t, int32_t> reach(uint32_t rn, int64_t off);
  void load(uint32_t width, bool sext, uint32_t rt, uint32_t rn, int64_t off);
  void store(uint32_t width, uint32_t rt, uint32_t rn, int64_t off);
  bool signedLoad(Index t) const;
  void scalarLoad(Index t, uint32_t rn, int64_t off);
  void scalarStore(Index t, uint32_t rs, uint32_t rn, int64_t off);
  void aggCopy(uint32_t dst, uint32_t src, uint32_t n);
  static bool sharedStorage(const transform::lir::Node* n);
  void symAddr(uint32_t rd, const std::string& sym);
  void normalize(Index t);

  Fail emit(const Node* n);
  Fail emitNode(const Node* n);
  Fail emitOnFreshStack(const Node* n);
  Fail emitBlock(const transform::lir::Block& b);
  Fail emitLoop(const transform::lir::Loop& l);
  uint32_t compareCond(transform::lir::OpKind op, bool isUnsigned) const;
  const transform::lir::BinOp* intComparison(const Node* cond, int& nots) const;
  std::optional<Fail> tryBranchOnCond(const Node* cond, int64_t label, bool whenTrue);
  Fail branchUnless(const Node* cond, int64_t label);
  Fail emitBrIf(const transform::lir::BrIf& b);
  bool selectableArm(const Node* n) const;
  std::optional<Fail> tryCselIf(const transform::lir::If& n);
  Fail emitIf(const transform::lir::If& n);
  Fail emitSwitch(const transform::lir::Switch& sw);
  static bool freshStorage(const Node* n);
  Fail emitGet(const transform::lir::Get& n);
  bool constIntoHome(transform::lir::SlotID slot, const Node* init);
  Fail emitLet(const transform::lir::Let& n);
  Fail emitSet(const transform::lir::Set& n);
  bool constInto(const transform::lir::Const& c, uint32_t rd);
  Fail emitConst(const transform::lir::Const& c);
  std::optional<uint64_t> constIntOf(const Node* n) const;
  std::optional<uint64_t> intBits(Index value, Index t) const;
  bool isLogical(const transform::lir::UnOp& u) const;
  bool mayWrite(const Node* n) const;
  Fail operandsX0X1(const Node* l, const Node* r);
  Fail emitBinOp(const transform::lir::BinOp& b);
  void divGuard();
  Fail emitUnOp(const transform::lir::UnOp& u);
  Fail marshalArgs(const std::vector<Node*>& args, uint32_t firstReg, int32_t& stackBytes);
  Fail emitCall(const transform::lir::Call& c);
  void callResult(int cls, uint32_t buffer, Index result, bool discarded, bool cabi);
  Fail emitReturn(const transform::lir::Return& r);
  Fail emitIntrinsic(const transform::lir::Intrinsic& n);

  // The C boundary (cabi.cc).
  void loadExact(uint32_t rd, uint32_t base, int64_t off, uint32_t n);
  bool needsCABI(const transform::lir::Call& c) const;
  Fail emitCABICall(const transform::lir::Call& c);
  Fail bindCABIParams();
  // Before the epilogue of a body C calls: an aggregate result from its
  // address in x0 into C's registers.
  void cabiPack();

  // The stack checks at entry, before the frame is reserved: a stack past
  // its limit, or aggregate locals past their budget, panic "stack
  // overflow"; the C entry sets the limit and the budget. The label of the
  // raise, or -1 without checks.
  int64_t entryChecks();
  // The raise of the entry checks, with a frame of its own.
  void entryOverflow(int64_t label);

  // Panics and the call-site records.
  // Pushes the record of a call whose arguments are in place (`stackBytes`
  // of them below sp); false when the call keeps none.
  bool framePush(transform::lir::NodeID src, bool canPanic, bool readsFrame, int32_t stackBytes);
  void framePop();
  void panicCheck(bool canPanic);
  void panicExit();
  // panic.begin with a fixed message: the flag set, the records copied.
  void panicBegin(const std::string& message);
  void raise(const std::string& message);
  Fail emitPanic(const transform::lir::Panic& n);
  void panicZeros();

  // Defers and recover.
  void setupDefers();
  Fail emitDeferRegister(const transform::lir::DeferRegister& d);
  Fail runDefers(bool panicPath);
  void spillResult();
  void reloadResult();
  Fail deferReturn(const transform::lir::Return& r);
  Fail emitRecover(const transform::lir::Recover& n);
  void setPanicking(uint32_t v);

  // Aggregates, variants, unions, addresses, pointers and casts.
  Member memberOffset(Index container, int64_t i) const;
  void storeMember(uint32_t block, Index t, uint32_t size, bool byAddress);
  void storeTag(uint32_t block, uint64_t tag);
  Fail containerAddr(const Node* place);
  uint32_t strideOf(Index elem) const;
  Fail emitMakeStruct(const transform::lir::MakeStruct& n);
  Fail emitMakeArray(const transform::lir::MakeArray& n);
  Fail emitFieldGet(const transform::lir::FieldGet& n);
  Fail emitFieldSet(const transform::lir::FieldSet& n);
  Fail emitStructCopy(const transform::lir::StructCopy& n);
  Fail emitMakeVariant(const transform::lir::MakeVariant& n);
  Fail emitVariantTag(const transform::lir::VariantTag& n);
  Fail emitVariantPayload(const transform::lir::VariantPayload& n);
  Fail emitUnionWrap(const transform::lir::UnionWrap& n);
  Fail emitUnionPayload(const transform::lir::UnionPayload& n);
  Fail emitAddrOf(const transform::lir::AddrOf& n);
  Fail emitLoad(const transform::lir::Load& n);
  Fail emitStore(const transform::lir::Store& n);
  Fail emitPtrAdd(const transform::lir::PtrAdd& n);
  Fail emitCast(const transform::lir::Cast& n);
  // The address of a global's slot into x0.
  Fail globalAddr(const std::string& name);
  Fail emitGlobalGet(const transform::lir::GlobalGet& n);
  Fail emitGlobalSet(const transform::lir::GlobalSet& n);

  // Floats.
  std::optional<uint64_t> floatBits(Index value, Index t) const;
  Fail floatBinOp(transform::lir::OpKind op, uint8_t kind);
  Fail floatNeg(uint8_t kind);
  Fail floatCast(Index from, Index to);
  // A float result of a call, in v0, into x0; a float in x0 into v0.
  void floatFromV0(Index t);
  void floatToV0(Index t);

  // Function values and interfaces.
  const intern::FnType* callableSig(Index t) const;
  Index closureEnv(const std::string& code) const;
  bool isInterfaceDispatch(const Node* callee) const;
  Fail emitMakeClosure(const transform::lir::MakeClosure& n);
  Fail emitCallIndirect(const transform::lir::CallIndirect& c);
  Fail emitMakeInterface(const transform::lir::MakeStruct& n);
  Fail emitWitnessRef(const transform::lir::WitnessRef& n);

  absl::flat_hash_map<transform::lir::LabelID, int64_t> lirLabels;
  int tooDeep_ = 0;  // the deepest temporary past the frame limit, in bytes

  // Defer state: the id stack, its count (and the popped id), the word a
  // body's return sets, the waiting result; all in the aggregate area.
  int64_t deferCap_ = 0;
  uint32_t deferStackOff_ = 0, deferCountOff_ = 0, returnedOff_ = 0, resultOff_ = 0;
  std::vector<const Node*> deferBodies_;
  std::vector<int64_t> deferEnds_;  // where a return in each body being emitted goes
  bool inDeferBody_ = false, panicPath_ = false, inPanicUnwind_ = false;
  Fail unwindFailure_;  // the first failure of a panic exit's bodies
};

}  // namespace ryn::generator::arm64
