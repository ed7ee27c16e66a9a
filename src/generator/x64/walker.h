// The x86-64 walker: one LIR function becomes a flat MachInst list with
// numbered labels in a single recursive pass. An expression's value ends in
// RAX (RAX:RDX for a value of two eightbytes, the address in RAX for a memory
// value); every emitter returns the first failure, and the caller abandons the
// function. The members are spread over the files of their jobs: walk.cc,
// frame.cc, panic.cc, defer.cc, float.cc, closure.cc and aggregate.cc.
#pragma once

#include "generator/x64/isel.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "generator/layout/lp64/lp64.h"
#include "generator/native/runtime.h"
#include "generator/native/stack.h"
#include "generator/native/wasi.h"
#include "generator/x64/abi.h"
#include "generator/x64/callsites.h"
#include "generator/x64/framepair.h"
#include "generator/x64/globals.h"
#include "generator/x64/inplace.h"
#include "generator/x64/interfaces.h"
#include "generator/x64/homes.h"
#include "generator/x64/scalarize.h"
#include "generator/x64/lir_schedule.h"
#include "generator/x64/oracle.h"
#include "generator/x64/ranges.h"
#include "generator/x64/region.h"
#include "generator/x64/scalar.h"
#include "generator/x64/vector.h"
#include "support/heap.h"
#include "transform/intern/format.h"
#include "transform/intern/layout.h"
#include "transform/lir/module.h"

// Instructions are written as designated initializers naming only the
// fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;
using intern::Index;
using support::Error;
using K = MachOpKind;

inline int32_t Round(int32_t n, int32_t to) { return (n + to - 1) / to * to; }
inline int64_t Round64(int64_t n, int64_t to) { return (n + to - 1) / to * to; }

// The instructions a statement of the region tree selects to, about.
constexpr size_t kInstsPerRoot = 6;

// What a selected expression left behind, by the value-register convention.
enum class Val : uint8_t {
  None,    // no value
  Scalar,  // RAX, extended to 64 bits as its type reads
  Pair,    // RAX and RDX
  Memory,  // RAX holds the address of the value
};

class Walker final : public VecHost {
 public:
  Walker(const intern::Pool& pool, const lir::Fn& fn, StringPool& strs, const SelectOptions& options)
      : pool_(pool), fn_(fn), strs_(strs), options_(options) {}

  support::Result<std::vector<MachInst>> Run();
  // The C entry that calls the function (see SelectEntry); the function's
  // body is not selected.
  support::Result<std::vector<MachInst>> RunEntry();

 private:
  // ---- what the vector loop asks of selection

  void Emit(MachInst m) override { emit(std::move(m)); }
  int64_t NewLabel() override { return newLabel(); }
  support::Error ValueInRAX(const lir::Node* node) override;
  support::Result<uint8_t> LoadSlot(lir::SlotID slot, GPReg r) override;
  support::Error StoreSlot(lir::SlotID slot, GPReg r) override;

  // ---- the emit step, labels and temporaries

  void emit(MachInst m);
  void op(K kind) { emit({.Kind = kind}); }
  void mov(GPReg dst, GPReg src, uint8_t width = 8);
  void movImm(GPReg dst, int64_t v);
  void bin(lir::OpKind o, GPReg dst, GPReg src, uint8_t width = 8, bool sign = false);
  void binImm(lir::OpKind o, GPReg dst, int64_t imm);
  void load(GPReg dst, int32_t off, uint8_t width, bool sign);
  void store(int32_t off, GPReg src, uint8_t width);
  void loadBase(GPReg dst, GPReg base, int32_t disp, uint8_t width, bool sign);
  void storeBase(GPReg base, int32_t disp, GPReg src, uint8_t width);
  void leaSym(GPReg dst, const std::string& sym) { emit({.Kind = K::LeaSym, .DstReg = dst, .Sym = sym}); }
  void leaFrame(GPReg dst, int32_t off) { emit({.Kind = K::Lea, .DstReg = dst, .StackOff = off, .Width = 8}); }
  // A call of generated code carries the marker of the record open at it,
  // when traces come from return addresses.
  void callSym(std::string_view sym, bool cSym);
  int64_t siteMark() { return openSite_ != 0 ? openSite_ : options_.Sites->Unrecorded(memoOff_); }
  // Whether the body calls a function.
  bool makesCalls() const;
  void cmpImm(GPReg r, int64_t imm, uint8_t width = 8);
  void binImmW(lir::OpKind o, GPReg dst, int64_t imm, uint8_t width);
  void push(GPReg r) { emit({.Kind = K::Push, .SrcReg = r}); }
  void pop(GPReg r) { emit({.Kind = K::Pop, .DstReg = r}); }
  void jmp(int64_t label) { emit({.Kind = K::Jmp, .Label = label}); }
  void jcc(uint8_t cc, int64_t label) { emit({.Kind = K::Jcc, .Label = label, .CC = cc}); }
  void label(int64_t l) { emit({.Kind = K::Label, .Label = l}); }
  void testRAX() { emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RAX, .Width = 8}); }
  int64_t newLabel() { return ++nextLabel_; }

  // A fresh temporary of n bytes (at least 8, a multiple of 8); its offset.
  int32_t temp(int32_t n);
  // An 8-byte temporary that only stores and loads of its offset reach
  // (never an address): its records are marked, so the machine passes may
  // keep it in a register instead.
  int32_t spillTemp();

  static Error fail(const std::string& construct) { return Error::New(construct); }

  // ---- frame

  // A slot lives in a stack home of its size rounded up to 8 bytes, or,
  // with register placement, in a register, or nowhere when it holds no
  // value. The 8 bytes right below RBP (below the pushed callee-saved
  // registers, with lean selection) belong to no home; temporaries start
  // below the homes (and the stored callee-saved registers), at a multiple
  // of 16.
  void planHomes();

  // The stack home of a slot. A slot without storage (its type holds no
  // value) is never read or written; its address is RBP's 8 bytes below.
  int32_t homeOff(lir::SlotID slot) const;

  const LocalityFacts& locality();

  // Before a loop's head, once per entry: a prefetch of each of the first
  // two cache lines that the loop's hottest stack homes fall in.
  void emitLoopPrefetch(const lir::Loop& loop);

  // A slot of an integer, boolean, enum or pointer type may live in a
  // general register: one eightbyte that travels as a scalar.
  bool regEligible(Index t) const;
  // The register home of a slot; -1 for a stack home.
  int regOf(lir::SlotID slot) const;
  // A register home takes the value in `src` as a load of the slot's stack
  // home would give it back: extended from the slot's width.
  void writeHome(int home, GPReg src, Index t);
  // Whether the slot is a wrapping accumulator, whose register may hold
  // only its low bits right.
  bool accumulator(lir::SlotID slot) const {
    return slot >= 0 && static_cast<size_t>(slot) < wrapping_.Slots.size() && wrapping_.Slots[static_cast<size_t>(slot)];
  }
  // r = the register home of `get`'s slot, extended from the slot's width
  // unless the read is one that takes an accumulator as it is.
  void readHome(GPReg r, int home, const lir::Node* get, Index t);

  // ---- the early exit
  //
  // Lean selection of a function whose body opens with `if c { return v }`,
  // where c and v read only parameters and constants through operations
  // that cannot panic or call: the test and its return run on the
  // parameters where they arrive, before the memo word is stored and the
  // parameters are bound, and when they touch no frame memory, right after
  // the stack check, before RBP and the callee-saved registers are pushed
  // (otherwise once the frame is reserved). The base case of a recursion
  // then returns without making a frame; the body leaves the test out.

  // The `if` that can run before the parameters are bound, or null.
  const lir::If* earlyExitIf();
  // Whether `n` reads only parameters and integer constants through
  // operations that neither panic nor call.
  bool earlyPure(const lir::Node* n, int& budget) const;
  // Puts the early exit's value, a scalar, in RAX.
  support::Error earlyExitValue(const lir::If* i);
  // `done`: the exit runs at a call of the function itself, on the
  // arguments in their registers (see inlineEarlyExit); its value goes to
  // `done` in RAX, and a failed test goes on to the call at the returned
  // label. 0: the function's own exit, which returns.
  support::Result<int64_t> emitEarlyExit(int64_t done = 0);
  // Whether the body calls the function itself by name.
  bool callsItself() const;
  const lir::Fn* self() const { return options_.Original != nullptr ? options_.Original : &fn_; }
  // Whether the function's early exit can run with no frame at all: its
  // stack check needs none (call-site records found from return
  // addresses, or no check), and the test and its value touch neither the
  // frame nor the stack. Tried by selecting them, then undone.
  bool framelessEarlyExit();

  // The frame is reserved once its size is known (fixPrologueFrame); the
  // instruction goes here.
  void emitFrameReserve();

  void emitEpilogue();
  // Lean selection releases the frame with `add rsp, size; pop rbp`
  // instead of `leave`, which sets RSP from RBP: the processor then tracks
  // the stack pointer through the whole call without a sync, which a small
  // recursive function pays for on every return. The stack pointer never
  // moves inside the body, so the size is the frame's (patched with it).
  void leaveFrame();

  // The function takes from a budget as large as the WebAssembly
  // target's stack above its guard the bytes its frame takes there, so
  // that recursion overflows where it does there although the native
  // stack is larger. The bytes are taken before anything can leave the
  // function and given back at every return; past the budget the call
  // panics.
  void emitAggregateReserve();

  // Every function checks, before its frame is reserved, that the frame
  // stays above the stack limit; past it the call panics. The frame's
  // size is filled in with the reservation's.
  //
  // Without call-site records the same test stops at the frame guard
  // (never above the stack limit): a frame below it may have been entered
  // by a call whose record would not fit, which panics as its caller would
  // have before making it.
  //
  // Before a frameless early exit the check runs before RBP is pushed: the
  // frame's address comes from RSP, and the deep path pushes RBP for the
  // count and the panic and pops it before it goes back.
  void emitStackCheck();

  // R10 = the frame's lowest address; its size is filled in with the
  // reservation's.
  void frameLowest();

  // The cold exit of a prologue whose frame does not fit: it runs with no
  // frame reserved (the stack pointer at the saved RBP, 16-byte aligned),
  // so it uses no frame temporary, and nothing else of the function has
  // run. `taken` when the aggregate bytes were taken and go back.
  // `forCaller`: the panic is the caller's, whose call's record would not
  // fit; the trace leaves that record out.
  int64_t prologueOverflow(bool taken, bool forCaller = false);

  void fixPrologueFrame();

  bool endsWithRet() const;

  // The C start-up code passes argc and argv to the entry; the runtime
  // data symbols keep them before anything else can clobber the registers.
  void emitArgvCapture();

  bool frames() const { return options_.Program != nullptr && options_.Program->UsesFrames; }
  bool panics() const { return options_.Program != nullptr && options_.Program->UsesPanics; }

  // A function whose result travels in memory gets the caller's buffer in
  // RDI; its returns copy the value there.
  void emitSRetBind();

  // A function whose whole body is `return S{...}`, a struct literal of
  // pure scalar fields built straight in the caller's buffer, keeps the
  // buffer's address in R10 and the address of its parameter read in the
  // caller's copy (at most one) in R11 from its entry: the fields use no
  // register but RAX, RCX, RDX, RSI and RDI, so neither is reloaded from
  // the frame, and the stores of both addresses go once nothing reads them
  // (see dropUnreadAddressStores). The memory round trips of the two
  // addresses cost more than the literal itself in a small function.
  void planHeldAddresses();

  // Whether every read of `param` under n is a field read that
  // paramFieldRead places in the caller's copy.
  bool readsOnlyFields(const lir::Node* n, lir::SlotID param) const;

  // The stores of the held addresses whose frame words nothing reads
  // become no-ops.
  void dropUnreadAddressStores();

  // A call whose record would not fit panics "stack overflow" before it
  // is made. Only a frame below the guard can be that deep; there the
  // records above it are counted (see callsites.h). RAX, RCX and RDX are
  // free.
  void emitDepthTest();

  // Without records, the entry's frame ends the walks of the return addresses,
  // and a frame pointer more than (capacity - 1) * 16 bytes below it is
  // deep enough for its calls to count their records.
  void emitSiteWalkInit();

  // The call-site records start empty at the region's start.
  void emitFrameStackInit();

  // The lowest address a frame may reach: the entry's stack pointer less the
  // process's stack limit (8 MiB when it is unlimited or beyond 1 GiB),
  // keeping a margin below for the C library's calls and the panic report:
  // 256 KiB, or half the limit when that is smaller, so that a small limit
  // still leaves the program half its stack. Runs before the entry's frame is
  // reserved, with a 16-byte buffer of its own.
  void emitStackLimitInit();

  // A label at a cold block that raises a fixed panic and leaves.
  // With `popRecord`, the raise happens inside a call-site record, which
  // is dropped after the raise has copied it.
  int64_t coldRaise(std::string_view text, bool popRecord = false);

  // ---- panics

  // Fills the panic record from the message in RDI (address) and RSI
  // (length) and sets the flag.
  void raiseFixed(std::string_view text);

  // Leaves the function with a pending panic: zeros for its result, or in
  // the C entry the report and status 101.
  void emitPanicExit();

  void emitPanicExitZeros();

  // After a call that may panic: leave when the flag is set. RAX and RDX
  // keep the call's result. The flag goes through R11, which no call
  // takes a value in, so the rewriter can see it dead at the next call and
  // test the flag in memory.
  void emitPanicCheck();
  void testReg(GPReg r) { emit({.Kind = K::Cmp, .DstReg = r, .SrcReg = r, .Width = 8}); }

  void writeConst(const std::string& text);

  // "panic: <message>" and one line per saved call site, innermost first,
  // on standard error.
  void emitPanicReport();

  // "panic: <message>" and its line end on standard error.
  void emitPanicMessage();

  // The lines of a block of call-site records whose address is in RAX: at
  // most 32 records, then their count, innermost (last) printed first, one
  // "  at path:line:column" line each on standard error; then a jump to
  // `done`.
  void emitFrameLines(int64_t done);

  // dst = index * the record size (index in a register other than RAX and RDX).
  void recordAddress(GPReg dst, GPReg index);

  // The record of a call site, pushed before the call; a full region
  // panics "stack overflow" instead of writing past it.
  // `calleeTests`: the callee's prologue tests whether the record fits
  // (see emitStackCheck), so the call site does not.
  void emitFramePush(token::Span span, bool calleeTests = false);

  // Drops the record after the call; only R10 and R11 change, so the
  // call's result stays where it is.
  // With lean selection a push keeps the stack's top and depth as they were
  // in two words of the function's frame, and its pop stores them back
  // instead of reading the stack's top and depth again: a pop then adds no
  // load to the chain of stores and loads of those two words that runs
  // through every call.
  void emitFramePop();

  // The span of a call site that gets a frame record; none when the
  // program keeps no records or the site is unknown.
  std::optional<token::Span> recordedSite(lir::NodeID id, bool canPanic, bool readsFrame);

  support::Error panicStmt(const lir::Panic& p);

  support::Error bindParams();

  static int gpRegByName(const std::string& name);

  // Lean selection reads a memory parameter in the caller's copy, whose
  // address arrives with the call, when the body never writes it or lets
  // its address escape: a generated caller always passes a copy of its
  // own, which no one else sees. (A C caller's bytes are copied as ever.)
  // Marks such parameters with -1 until bindParams stores their address.
  void planAddressHomes();

  int32_t addrHome(lir::SlotID s) const;

  // ---- types

  bool hasValue(Index t) const { return t != 0 && !intern::IsNoValue(pool_, t); }

  // How a value of the type travels in registers.
  support::Result<Val> travel(Index t) const;

  // The width and extension of a scalar at rest; aggregates that travel in
  // one register move as a whole word.
  MemAccess access(Index t) const;

  // Brings RAX back to the value range of the type after arithmetic that
  // may have carried past its width.
  void narrow(Index t);

  uint32_t size(Index t) const { return ValueSize(&pool_, t); }
  // The size of a value in the frame; a value too large for any frame
  // marks the function as failed and counts as one word meanwhile.
  int32_t bytes(Index t);

  // ---- values at rest

  // Where a value lies: a frame home [rbp - Off], or [Base + Disp].
  struct Mem {
    bool Frame = true;
    int32_t Off = 0;
    GPReg Base = RAX;
    int32_t Disp = 0;
    // The address k bytes further on.
    Mem plus(int32_t k) const { return Frame ? Mem{true, Off - k} : Mem{false, 0, Base, Disp + k}; }
  };
  void loadM(GPReg dst, Mem m, uint8_t width, bool sign);
  void storeM(Mem m, GPReg src, uint8_t width);

  // The n bytes (1 to 8) of an aggregate that travels in a register, read
  // and written without touching the bytes after them: a size that is no
  // single access is read as two overlapping ones (n - w bytes apart),
  // written as 4, 2 and 1 bytes. RCX is the scratch register; m's base is
  // not RCX, and for a store not `src` either.
  void loadBytes(GPReg dst, Mem m, int32_t n);
  void storeBytes(Mem m, GPReg src, int32_t n);

  // Loads the value of type t at m by the value convention; a memory value
  // is read where it lies (whoever takes it copies it).
  support::Result<Val> loadMem(Mem m, Index t);

  // Stores the value of type t, as the selected expression left it (RAX,
  // RAX:RDX, or the address of a memory value in RAX), at m, whose base is
  // neither RAX, RCX nor RDX. A memory value is copied through RCX in 8,
  // 4, 2 and 1 bytes, so nothing past it is written.
  support::Error storeMem(Mem m, Index t, Val v);

  support::Result<Val> loadAt(int32_t off, Index t) { return loadMem({true, off}, t); }
  support::Error storeAt(int32_t off, Index t, Val v) { return storeMem({true, off}, t, v); }
  support::Result<Val> loadVia(GPReg base, int32_t disp, Index t) { return loadMem({false, 0, base, disp}, t); }
  support::Error storeVia(GPReg base, int32_t disp, Index t, Val v) { return storeMem({false, 0, base, disp}, t, v); }

  // A pair returned to C goes where the C plan puts its eightbytes: the
  // SSE ones in XMM registers, the integer ones in RAX, then RDX.
  support::Error placeCResult(Index t);

  // Copies above this size go through the string instruction: copying
  // eight bytes per instruction pair would make the code as large as the
  // value (a million-element array local is 16 MB of code).
  static constexpr int32_t kUnrolledCopy = 64;

  // dst = base + disp.
  void addressOf(GPReg dst, GPReg base, int32_t disp);

  // Copies n bytes from [RSI] to [RDI] with `rep movsq`, then the tail of
  // fewer than 8 bytes through RCX; RSI, RDI and RCX change.
  void bulkCopy(int64_t n);

  // Copies bytes [from, n) of [src] to [dst] through RCX; nothing past them
  // is written. dst and src keep their values; dst is not RSI.
  void copyBlock(GPReg dst, GPReg src, int32_t n, int32_t from = 0);

  // ---- statements

  // A statement that is a root of the region tree stamps what it selects
  // with its id; the enclosing root's id comes back after it.
  //
  // Statements and expressions nest as deep as the program (and lowering)
  // nests them, a few frames a level: near the end of the thread's stack
  // (soon under the sanitizers) either walk goes on on a fresh one.
  support::Error stmt(const lir::Node* node);
  support::Error stmtOnFreshStack(const lir::Node* node);

  support::Error stmtIn(const lir::Node* node);

  support::Result<int64_t> lookupLabel(lir::LabelID l);

  // A block's statements; as a value its last statement gives the value.
  support::Result<Val> blockValue(const lir::Block& b, bool value);
  support::Error block(const lir::Block& b, bool value);

  // A condition that is an integer comparison (or its negation) sets the
  // flags and is branched on directly; any other is computed and tested.
  // The code is the condition under which `cond` holds; nullopt when
  // nothing was emitted.
  support::Result<std::optional<uint8_t>> condFlags(const lir::Node* cond);
  bool isBoolOrEnum(Index t) const;
  static bool isCompare(lir::OpKind o);
  static uint8_t compareCC(lir::OpKind o, bool sign);
  support::Error branchIf(const lir::Node* cond, int64_t target) { return branchOn(cond, target, true); }
  support::Error branchUnless(const lir::Node* cond, int64_t target) { return branchOn(cond, target, false); }
  // Jumps to target when cond is `when`: on the flags of a comparison, else
  // on the value's truth.
  support::Error branchOn(const lir::Node* cond, int64_t target, bool when);
  // The value of a bool constant; none for any other node.
  std::optional<bool> boolConstant(const lir::Node* n) const;

  // The two operands of an integer operation: the left in RAX, the right
  // in RCX. A constant or a slot on the right is read straight into RCX;
  // otherwise the left waits in a temporary while the right is computed.
  support::Error operands(const lir::BinOp& b);

  // Lean selection of a commutative operation (or an equality test) whose
  // left operand is a constant or a scalar slot that the right one cannot
  // write: the right is computed first and the left read after it, so the
  // left need not wait in a temporary. The search for writes is bounded.
  bool swappable(const lir::BinOp& b) const;
  // Whether `n` may write a slot or memory, or holds more nodes than
  // `budget` allows.
  static bool mayWrite(const lir::Node* n, int& budget);
  // What simpleInto reads.
  bool simpleOperand(const lir::Node* n) const;

  // Reads an integer constant or a scalar slot into `r` without touching
  // another register; false (nothing emitted) for anything else.
  bool simpleInto(GPReg r, const lir::Node* n);

  // The register home of a scalar slot read; -1 for any other node.
  int registerHomeOf(const lir::Node* n) const;

  // The right operand of an integer operation as the immediate its
  // register would hold, when it is a constant a 32-bit immediate holds.
  std::optional<int64_t> immediateOperand(const lir::BinOp& b) const;

  // An integer's bits as a value of type t holds them in a register:
  // extended from the type's width.
  int64_t narrowBits(Index t, int64_t bits) const;

  // Whether an `if` arm only panics: it ends in a panic, branches only
  // inside itself, and touches no defers.
  bool coldArm(const lir::Node* arm) const;
  support::Result<Val> ifValue(const lir::If& n, bool value);
  support::Error ifNode(const lir::If& n, bool value);

  // The subject waits in a temporary; each arm value is compared in turn.
  support::Error switchNode(const lir::Switch& s);
  // A switch used as a value leaves its arm's value as the convention has
  // it; an arm that never ends leaves none.
  support::Result<Val> switchValue(const lir::Switch& s, bool value);

  support::Error setSlot(lir::SlotID slot, const lir::Node* value);

  // Lean selection hands a call whose result travels in memory the slot's
  // own home as its result buffer when no one but this function can read
  // the slot (its address never escapes) and a panic in the callee, which
  // may leave the home half-written, ends this function too (it registers
  // no defers). The arguments are copied before the call, so `r = f(r)`
  // still reads the old value.
  bool resultInHome(lir::SlotID slot, const lir::Call& c) const;

  support::Error returnNode(const lir::Return& r);

  // Whether a C-callable function's result is a C aggregate, placed by its classes.
  bool cAggregate(Index t) const;
  // The value the convention left, as the caller takes it.
  support::Error returnValue(Index t, Val v);

  // ---- defers: a stack of 4-byte site ids in the frame, run most recent
  // first at a return, at DeferRunAll and while a panic unwinds.

  void setupDefers();

  support::Error deferRegister(const lir::DeferRegister& d);

  // Pops and runs every registered body; on the panic path `recover`
  // bodies run and a body's return ends the panic.
  support::Error runDefers(bool panicPath);

  // A return inside a deferred body stores its value in the result slot,
  // marks that a body returned (which ends a panic) and goes back to the
  // run loop.
  support::Error deferReturn(const lir::Return& r);

  support::Error recoverNode(const lir::Recover& n);

  void setPanicking(int64_t v);

  support::Error spillResult(Index t, Val v);
  support::Result<Val> reloadResult();

  // main's Result becomes the process exit status: the success payload,
  // zero-extended, when the tag is 0, and 1 otherwise.
  support::Error hostExitStatus(Index t, Val v);

  // The report of main's error on standard error: "error: ", its message,
  // a newline and, when its type's "@errstack" answers a block of call-site
  // records, their lines. The message comes from the type's "@errmsg"
  // method or, for an error code, from the program's table of messages; a
  // union of error types reports the member its tag selects. `errAt` holds
  // the error value's address.
  support::Error emitErrorReport(int32_t errAt);

  // The error value of type t, `x` bytes past the address in `errAt`, as
  // the report's method calls take it: an argument by the plan of a call
  // with t as its one parameter, the callee's result in RAX:RDX.
  support::Error callErrorMethod(const std::string& method, Index t, int32_t errAt, int32_t x);

  // Writes the message of an error of type t (a union member or the whole
  // error type) `x` bytes past the address in `errAt`.
  support::Error errorMessage(Index t, int32_t errAt, int32_t x);

  // The trace lines of main's error: only an error type with one member to
  // report, whose "@errstack" answers a pointer to a block of call-site
  // records (none for a null pointer).
  support::Error errorTrace(Index e, int32_t errAt);

  // ---- expressions

  support::Result<Val> expr(const lir::Node* node);
  support::Result<Val> exprOnFreshStack(const lir::Node* node);

  // The operand's bits taken as the node's type: a value in registers
  // stays there, a memory value is read where it lies.
  support::Result<Val> reinterpret(const lir::Reinterpret& r);

  // A struct made from another by field positions: each pair copies the
  // source's field into the result's, whose other bytes are zero.
  support::Result<Val> structCopy(const lir::StructCopy& c);

  support::Result<Val> constant(const lir::Const& c);

  bool isFloat(Index t) const { return FloatBytes(&pool_, t) != 0; }
  bool isSigned(Index t) const;
  bool isScalarInt(Index t) const { return static_cast<bool>(ScalarIntWidth(&pool_, t)); }

  void xmmFromRAX(GPReg x) { emit({.Kind = K::XmmFromGP, .DstReg = x, .SrcReg = RAX}); }
  void raxFromXmm(GPReg x) { emit({.Kind = K::GPFromXmm, .DstReg = RAX, .SrcReg = x}); }
  uint8_t floatWidth(Index t) const;
  // A float result back in RAX; an f32's upper half is cleared.
  void floatResult(uint8_t w);
  void ucomi(GPReg a, GPReg b, uint8_t w) { emit({.Kind = K::FloatUcomi, .DstReg = a, .SrcReg = b, .Width = w}); }
  void setcc(GPReg r, uint8_t cc) { emit({.Kind = K::SetCC, .DstReg = r, .CC = cc}); }

  // A float operation: the left operand's bits wait in a temporary, then
  // both go to XMM0 and XMM1. A comparison is false on a NaN, `!=` true.
  support::Result<Val> floatBinary(const lir::BinOp& b);

  static int64_t doubleBits(double d);
  void xmmConst(GPReg x, double d);

  // A float in RAX to the integer type `to`, saturating at its bounds;
  // NaN gives 0.
  support::Error floatToInt(uint8_t fromWidth, Index to);

  // An integer in RAX, extended as its type reads, to a float of width w.
  void intToFloat(Index from, uint8_t w);

  // A constant divisor that is neither 0 nor, dividing signed, -1 needs
  // no test.
  bool safeDivisor(const lir::Node* divisor, bool sign) const;

  support::Result<Val> binary(const lir::BinOp& b);
  // `extend`: a sum, difference, product or bitwise operation is extended
  // from its width after it (extendsResult, decided before its operands).
  support::Result<Val> binaryOf(const lir::BinOp& b, bool extend);
  // Whether a sum, difference, product or bitwise operation of a narrow
  // type is extended from its width after it is computed in 64 bits: not
  // when the value goes into an accumulator's register or is an operand
  // of an operation that needs only its low bits (see lowOperandsOf_).
  bool extendsResult(const lir::BinOp& b) const;
  bool lowBitsOnly(const lir::BinOp& b) const;

  support::Result<Val> unary(const lir::UnOp& u);

  support::Result<Val> cast(const lir::Cast& c);

  support::Result<Val> call(const lir::Call& c);

  // A call through a value: an interface method's code pointer read from
  // its table, with the receiver among the arguments; or a function value,
  // whose record holds the code pointer and, from offset 8, the
  // environment, passed by address as a hidden first argument.
  support::Result<Val> callIndirect(const lir::CallIndirect& c);

  // A callee read from an interface's method table: a Load of a slot
  // (PtrAdd) of field 1 of an interface value or of what a pointer to one
  // points at.
  bool isInterfaceDispatch(const lir::Node* callee) const;

  struct CallSite {
    std::string Sym;  // a direct call's target
    bool CABI = false;
    bool Indirect = false;
    int32_t CodeTemp = 0;  // an indirect call's code pointer
    int32_t EnvTemp = 0;   // a function value's environment address; 0 for none
    Index EnvType = 0;     // the function value's type, which travels as one word
    int32_t SretInto = 0;  // the frame home a memory result goes to; 0: a temporary
  };

  // Whether the callee's prologue tests that the call's record fits: a
  // direct call of a function of the module with a body.
  bool calleeTestsDepth(const CallSite& cs) const;

  // A call of the function itself whose callee would take the frameless
  // early exit runs that exit in place: the test on the arguments where
  // the call passes them, and the callee's stack check, which a leaf of a
  // recursion then skips with the call. Only when the call passes every
  // parameter as the callee reads it (one register each) and the value
  // comes back in RAX. The label the call goes on to after the exit's
  // value, or 0 when the call is made as it is.
  support::Result<int64_t> inlineEarlyExit(const CallSite& cs, const MarshalPlan& plan);

  // A register-homed integer slot plus or minus a constant, passed to a
  // function of the module, goes into its register by one `lea`: the sum
  // is exact in the low bits, and the callee extends a parameter narrower
  // than a word from its own width. False, with nothing emitted, for
  // anything else.
  bool leaArg(const lir::Node* a, GPReg reg, const CallSite& cs);

  // Every argument is computed into a temporary first (so calls inside
  // arguments cannot clobber registers already loaded), then the plan's
  // registers and stack words are filled from them. Stack words go to the
  // bottom of the frame, which is sized for the largest outgoing area, so
  // nothing is pushed and the stack stays aligned at every call. A call
  // that may panic or reads the frame records is framed by its call-site
  // record and followed by the panic test.
  support::Result<Val> callCommon(const std::vector<lir::Node*>& argNodes, Index resultType, const CallSite& cs,
                                  lir::NodeID src, bool canPanic, bool readsFrame);

  // Lean selection hands a generated function the place of a struct slot
  // itself, not a copy, as a memory argument when nothing can change the
  // slot while the call runs: a callee never writes a memory parameter
  // where the caller left it (it reads it there or copies it first); the
  // slot's address never escapes, so nothing else reaches it; no later
  // argument assigns it; and when the slot is also the result buffer
  // (`r = step(r, i)`), the callee reads what it overwrites first
  // (ResultMayShareParam). A parameter read in the caller's copy passes
  // that copy on: it is not written while this function runs.
  // The frame offset of the home, or of the word holding the address
  // (second: true).
  std::optional<std::pair<int32_t, bool>> argInPlace(const std::vector<const lir::Node*>& args, size_t j,
                                                     const CallSite& cs) const;

  // A closure: a record of the code's address and, from offset 8, the
  // captured values laid out as the body's environment record.
  support::Result<Val> makeClosure(const lir::MakeClosure& mc);

  support::Result<Val> intrinsic(const lir::Intrinsic& n);

  // ---- unions: a 4-byte tag, the member's index in the union, and the
  // member's value from offset 4

  const intern::UnionType* taggedUnion(Index t) const;

  // A fresh zeroed temporary for a value of type t; its offset.
  int32_t zeroedTemp(Index t);

  support::Result<Val> unionWrap(const lir::UnionWrap& w);

  support::Result<Val> unionTag(const lir::UnionTag& n);

  support::Result<Val> unionPayload(const lir::UnionPayload& n);

  // ---- addresses, loads, stores and pointer arithmetic

  bool isPointer(Index t) const;
  Index pointee(Index t) const;

  // The address of a place into RAX: a slot's home, a field of a place or
  // of what a pointer points at, or what a load reads. Any other value is
  // copied into a temporary whose address it is.
  support::Error placeAddress(const lir::Node* place);

  support::Error storeThrough(const lir::Store& st);

  // A pointer operand into RAX. An array stands for its first element's
  // address, so its place's address is taken instead of its value.
  support::Error pointerInto(const lir::Node* ptr);

  support::Result<Val> ptrAdd(const lir::PtrAdd& n);

  support::Result<Val> makeArray(const lir::MakeArray& m);

  // Brings a call's result into RAX (RAX:RDX) from the registers the plan
  // names; a C function's narrow integer is extended as its type reads.
  support::Error gatherResult(const std::vector<ArgPiece>& pieces, Index t, Val v, bool c);

  // An integer, boolean, payload-less enum or pointer read as one word.
  bool isScalarArg(const lir::Node* a) const;

  // An aggregate computed into a temporary of its own, whatever way it
  // travelled; its offset.
  support::Result<int32_t> spill(const lir::Node* node);

  // Where payload element `index` of variant `tag` lies: after the 4-byte
  // tag, the first element unaligned, later ones at their alignment.
  uint32_t payloadOffset(const intern::EnumType& e, size_t tag, size_t index) const;

  support::Result<Val> variantTag(const lir::VariantTag& n);

  support::Result<Val> variantPayload(const lir::VariantPayload& n);

  // The offset and type of member `index` of an aggregate, through a
  // pointer: a struct's field, a tuple's element, a C union's field at 0,
  // a slice's element address and length, an interface's data and table
  // addresses (the words have type 0). Found false for anything else.
  lp64::FieldSlot field(Index t, int64_t index) const;

  // Whether a struct literal writes every byte of its temporary itself:
  // every field given, each a scalar stored at its full size, and no
  // padding between or after them.
  bool literalFillsTemp(const lir::MakeStruct& m, Index t);

  // Lean selection builds a returned struct literal that fills its bytes
  // straight in the caller's result buffer: the buffer is a temporary of
  // the caller or a home nothing else can read (see setSlot), so no field
  // value can see it half-built.
  bool buildsInResult(const lir::MakeStruct& m);

  // A struct literal of scalar fields that fill it, stored field by field
  // at the address the frame word `via` holds.
  // The address stays in R10 while the fields are constants, slot reads
  // and field reads of slots, which leave R10 alone.
  //
  // When every field is a pure scalar, the caller may have handed the
  // place of a parameter of the result's type as the buffer too (see
  // ResultMayShareParam): the fields are then computed in an order where
  // each store comes after every read of the bytes it overwrites, and a
  // field whose bytes some later field still reads waits in RSI or RDI
  // (then in a temporary) until the last field is computed. For
  //   return Rec{ a: r.b, ..., f: r.a + i }
  // only `a` waits.
  support::Error makeStructVia(const lir::MakeStruct& m, int32_t via);

  // The first parameter read in the caller's copy whose field a value
  // reads, or -1.
  lir::SlotID firstParamRead(const lir::Node* n) const;

  // The byte ranges a pure scalar reads of parameters that are read in the
  // caller's copy and have the result's type, whose place may therefore be
  // the result buffer.
  void sharedReads(const lir::Node* n, std::vector<std::pair<int64_t, int64_t>>& out);

  // A scalar field, at any depth, of a parameter read where the caller's
  // copy lies: the parameter and the field's offset.
  // Before the parameters are bound (`bound` false) a place in the
  // caller's copy is marked, not yet given its frame word.
  std::optional<std::pair<lir::SlotID, int32_t>> paramFieldRead(const lir::Node* n, bool bound = true) const;

  bool leavesR10(const lir::Node* n) const;

  support::Result<Val> makeStruct(const lir::MakeStruct& m);

  // Copies the value the convention left into fresh heap memory from the
  // C library's malloc; the box's address ends in RAX. A value in memory is
  // copied from where it lies (it may be larger than any frame). Boxes take
  // their bytes from the budget of a 32-bit memory, so that a program runs
  // out of memory where it does on WebAssembly although malloc would
  // succeed; past it, or when malloc fails, the box panics "out of memory".
  support::Error boxValue(Index t, Val v, lir::NodeID src);

  // A field is read where it lies: in a slot's home, behind a pointer,
  // or in a temporary holding the subject.
  support::Result<Val> fieldGet(const lir::FieldGet& g);

  // A field is written where the rest of the value stays.
  support::Error fieldSet(const lir::FieldSet& s);

  // The variant is built in a temporary: the tag as 4 bytes, the payload
  // from offset 4, then loaded by the value convention.
  support::Result<Val> makeVariant(const lir::MakeVariant& mv);

  const intern::Pool& pool_;
  const lir::Fn& fn_;
  StringPool& strs_;
  SelectOptions options_;
  std::vector<MachInst> out_;
  std::vector<int32_t> homes_;  // the stack-home offset of every slot
  std::vector<int> regs_;       // the register home of every slot, -1 for none
  std::vector<std::pair<GPReg, int32_t>> saved_;  // callee-saved registers and their save slots
  std::map<lir::LabelID, int64_t> labels_;
  std::set<int64_t> branched_;  // the machine labels some branch targets
  int64_t nextLabel_ = 0;
  int32_t tempOff_ = 0;
  absl::flat_hash_set<int32_t> spills_;  // the offsets spillTemp gave
  int32_t frameMax_ = 0;
  int64_t subRspAt_ = -1;
  size_t frameReserveAt_ = 2;  // where the frame's reservation goes
  int64_t frameCheckAt_ = -1;  // the stack check's frame address
  int64_t farTestAt_ = -1;     // the stack check's branch to its test at the guard
  std::vector<int64_t> inlineFarTestsAt_;  // the same test of each early exit run at a call
  int32_t frameTopOff_ = 0;  // a push's kept top at this offset, its depth 8 above
  uint32_t openSite_ = 0;    // the site entry of the record between its push and pop
  int32_t memoOff_ = 0;
  bool memoInDeepPath_ = false;  // the stack check's deep path marks the memo word
  static constexpr int32_t kRedZone = 128;
  std::vector<size_t> releaseAt_;  // the `add rsp` of each release of the frame (leaveFrame)
  // The early exit's `if`, which the body leaves out, and the register
  // each parameter arrives in (see emitEarlyExit).
  const lir::If* earlyIf_ = nullptr;
  bool frameless_ = false;  // the early exit runs before RBP is pushed
  bool earlyOutOfLine_ = false;  // its value and return follow the body
  std::vector<int> earlyRegs_;      // the frame-depth count's memo word (callsites.h)
  bool tooLarge_ = false;
  // The largest frame a function may have (the checks refuse a local that
  // alone is larger).
  static constexpr int32_t kMaxFrame = static_cast<int32_t>(intern::kMaxFrameBytes);
  // The 8 bytes right below RBP: no home takes them.
  static constexpr int32_t kNoHomeOff = 8;
  int32_t noHomeOff_ = kNoHomeOff;  // below the pushed registers, if any
  int32_t pushed_ = 0;              // the bytes of the callee-saved registers pushed below RBP
  // What the stack keeps free below the limit: the C library's calls and
  // the panic report run there.
  static constexpr int64_t kStackMargin = 256 << 10;
  int64_t aggregateBytes_ = 0;  // taken from the aggregate budget at entry
  int32_t sretOff_ = 0;
  // The result buffer's address is in R10, and heldParam_'s (when not -1)
  // in R11, all through the body (see planHeldAddresses).
  bool heldSret_ = false;
  lir::SlotID heldParam_ = -1;
  // The stores of those addresses to their frame words.
  std::vector<size_t> addressStores_;
  // Per slot: the frame word holding the address of a parameter read where
  // the caller's copy lies, or 0 for a slot with a home of its own.
  std::vector<int32_t> addrHomes_;
  SlotUses uses_;  // filled by lean selection only
  // While makeStructVia computes a pure scalar: the parameter read in the
  // caller's copy whose address R11 holds, or -1.
  lir::SlotID r11Param_ = -1;
  int32_t outgoing_ = 0;  // the largest outgoing stack area of a call
  std::vector<std::function<void()>> cold_;  // blocks emitted after the body
  // Defers: the capacity of the site stack (0 without defer sites), the
  // frame offsets of the stack, its count, the word a returning body sets,
  // the popped site and the result slot.
  int64_t deferCap_ = 0;
  int32_t deferStackOff_ = 0, deferCountOff_ = 0, returnedOff_ = 0, deferTopOff_ = 0, resultOff_ = 0;
  std::vector<const lir::Node*> deferBodies_;
  std::vector<int64_t> deferBodyEnds_;  // where a return in each body being selected goes
  bool inDeferBody_ = false, panicPath_ = false, inPanicUnwind_ = false;
  support::Error unwindError_;
  MetaIR meta_;  // the function's region tree
  // The vector plans of the function's loops, with the nodes they built.
  Oracle oracle_;
  lir::Arena vecNodes_;
  lir::passes::VecPlans vecPlans_;
  absl::flat_hash_map<const lir::Node*, InstID> rootIDs_;
  // Lean selection: the sums, differences and products that never leave
  // their type, which need no extension from its width (see ranges.h).
  absl::flat_hash_set<const lir::Node*> exact_;
  // Lean selection: the slots whose register holds only their low bits
  // right, and the reads that take them so (see ranges.h).
  WrappingAccumulators wrapping_;
  // The value selected into an accumulator's register, which needs no
  // extension; null otherwise.
  const lir::Node* intoAccumulator_ = nullptr;
  // The operation whose operands are being selected when only their low
  // bits matter to it (its value is extended from its width, or itself
  // needs only its low bits); null otherwise.
  const lir::BinOp* lowOperandsOf_ = nullptr;
  InstID curRoot_ = 0;  // the root being selected; 0 outside every root  // the saved result buffer's address; 0 for none
};

}  // namespace ryn::generator::x64
