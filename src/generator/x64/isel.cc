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
#include "generator/wasm/wasm.h"
#include "generator/native/wasi.h"
#include "generator/x64/abi.h"
#include "generator/x64/callsites.h"
#include "generator/x64/framepair.h"
#include "generator/x64/globals.h"
#include "generator/x64/inplace.h"
#include "generator/x64/interfaces.h"
#include "generator/x64/regplace.h"
#include "generator/x64/scalarize.h"
#include "generator/x64/lir_schedule.h"
#include "generator/x64/oracle.h"
#include "generator/x64/region.h"
#include "generator/x64/scalar.h"
#include "generator/x64/vector.h"
#include "support/heap.h"
#include "transform/intern/format.h"
#include "transform/lir/module.h"

// Instructions are written as designated initializers naming only the
// fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;
using intern::Index;
using support::Error;
using K = MachOpKind;

int32_t Round(int32_t n, int32_t to) { return (n + to - 1) / to * to; }
int64_t Round64(int64_t n, int64_t to) { return (n + to - 1) / to * to; }

// The instructions a statement of the region tree selects to, about.
constexpr size_t kInstsPerRoot = 6;

// What a selected expression left behind, by the value-register convention.
enum class Val : uint8_t {
  None,    // no value
  Scalar,  // RAX, extended to 64 bits as its type reads
  Pair,    // RAX and RDX
  Memory,  // RAX holds the address of the value
};

class Selector final : public VecHost {
 public:
  Selector(const intern::Pool& pool, const lir::Fn& fn, StringPool& strs, const SelectOptions& options)
      : pool_(pool), fn_(fn), strs_(strs), options_(options) {}

  support::Result<std::vector<MachInst>> Run() {
    meta_ = BuildMetaFromLIR(&fn_);
    rootIDs_ = meta_.RootIDs();
    // A statement selects to a handful of instructions: room for about as
    // many as the list will hold spares the list's growth, copy by copy.
    out_.reserve(static_cast<size_t>(meta_.Next) * kInstsPerRoot);
    if (options_.Simd) vecPlans_ = lir::passes::PlanVectors({pool_, oracle_, vecNodes_, 8}, fn_);
    planHomes();
    if (tooLarge_) return fail("a frame larger than 256 MiB");
    if (panics() && options_.Budget != nullptr) aggregateBytes_ = static_cast<int64_t>(options_.Budget->Of(fn_));
    // An early exit that needs no frame runs before RBP is pushed, right
    // after the stack check, which then takes the frame's address from RSP.
    frameless_ = framelessEarlyExit();
    earlyOutOfLine_ = frameless_ && callsItself();
    if (frameless_) {
      if (panics()) emitStackCheck();
      if (auto early = emitEarlyExit(); !early) return early.error();
    }
    push(RBP);
    mov(RBP, RSP);
    if (options_.Main) {
      emitArgvCapture();
      if (frames()) emitFrameStackInit();
      if (panics()) emitStackLimitInit();
    }
    // The checks come before the frame is reserved, so that a frame too
    // large for the stack panics on the stack the caller left.
    if (panics()) {
      if (!frameless_) emitStackCheck();
      emitAggregateReserve();
    }
    if (pushed_ > 0) {
      for (auto [r, off] : saved_) push(r);
    }
    emitFrameReserve();
    if (!frameless_) {
      if (auto early = emitEarlyExit(); !early) return early.error();
    }
    if (pushed_ == 0) {
      for (auto [r, off] : saved_) store(off, r, 8);
    }
    if (options_.Sites != nullptr && makesCalls()) {
      // The memo word of the frame-depth count: not known yet. Only a
      // frame below the guard has its memo read, and only such a frame's
      // prologue takes the deep path of the stack check, which marks it
      // there, off the common path. That store lands below the stack
      // pointer, so it needs the word within the red zone.
      memoOff_ = temp(8);
      memoInDeepPath_ = memoOff_ + 8 <= kRedZone;
      if (!memoInDeepPath_) store(memoOff_, RBP, 8);
    }
    setupDefers();
    emitSRetBind();
    planAddressHomes();
    planHeldAddresses();
    if (auto err = bindParams()) return err;
    if (fn_.Body != nullptr) {
      if (auto err = stmt(fn_.Body)) return err;
    }
    if (!endsWithRet()) {
      if (options_.Main) movImm(RAX, 0);
      emitEpilogue();
    }
    // The rarely taken exits (panics) follow the body, so the common path
    // falls through its tests.
    for (size_t i = 0; i < cold_.size(); i++) cold_[i]();
    if (unwindError_) return unwindError_;
    dropUnreadAddressStores();
    if (tooLarge_) return fail("a frame larger than 256 MiB");
    fixPrologueFrame();
    JoinFramePairs(out_, frameTopOff_);
    return std::move(out_);
  }

 private:
  // ---- what the vector loop asks of selection

  void Emit(MachInst m) override { emit(std::move(m)); }
  int64_t NewLabel() override { return newLabel(); }
  support::Error ValueInRAX(const lir::Node* node) override {
    auto v = expr(node);
    if (!v) return v.error();
    if (*v != Val::Scalar) return fail("simd: a vector loop value that is not a scalar");
    return {};
  }
  support::Result<uint8_t> LoadSlot(lir::SlotID slot, GPReg r) override {
    if (slot < 0 || static_cast<size_t>(slot) >= homes_.size()) return fail("slot " + std::to_string(slot) + " out of range");
    MemAccess a = access(fn_.Slots[static_cast<size_t>(slot)].Type);
    if (int home = regOf(slot); home >= 0) {
      mov(r, static_cast<GPReg>(home));
    } else {
      load(r, homeOff(slot), a.Width, a.Signed);
    }
    return a.Width;
  }
  support::Error StoreSlot(lir::SlotID slot, GPReg r) override {
    if (slot < 0 || static_cast<size_t>(slot) >= homes_.size()) return fail("slot " + std::to_string(slot) + " out of range");
    Index t = fn_.Slots[static_cast<size_t>(slot)].Type;
    if (int home = regOf(slot); home >= 0) {
      writeHome(home, r, t);
    } else {
      store(homeOff(slot), r, access(t).Width);
    }
    return {};
  }

  // ---- the emit step, labels and temporaries

  void emit(MachInst m) {
    m.SrcRoot = curRoot_;
    if (m.Kind == K::Mov && !m.HasImm && m.StackOff == 0 && m.Scale == 0 && m.DstReg == m.SrcReg &&
        (m.Width == 0 || m.Width == 8)) {
      return;
    }
    out_.push_back(std::move(m));
  }
  void op(K kind) { emit({.Kind = kind}); }
  void mov(GPReg dst, GPReg src, uint8_t width = 8) {
    emit({.Kind = K::Mov, .DstReg = dst, .SrcReg = src, .Width = width});
  }
  void movImm(GPReg dst, int64_t v) {
    // mov r32, imm32 clears the upper half; anything else takes the full form.
    uint8_t width = v >= 0 && v <= 0xFFFFFFFFLL ? 4 : 8;
    emit({.Kind = K::Mov, .DstReg = dst, .HasImm = true, .Imm = v, .Width = width});
  }
  void bin(lir::OpKind o, GPReg dst, GPReg src, uint8_t width = 8, bool sign = false) {
    emit({.Kind = K::Bin, .DstReg = dst, .SrcReg = src, .Width = width, .BinOp = o, .Signed = sign});
  }
  void binImm(lir::OpKind o, GPReg dst, int64_t imm) {
    emit({.Kind = K::Bin, .DstReg = dst, .HasImm = true, .Imm = imm, .Width = 8, .BinOp = o});
  }
  void load(GPReg dst, int32_t off, uint8_t width, bool sign) {
    emit({.Kind = K::Load, .DstReg = dst, .StackOff = off, .Width = width, .Signed = sign});
  }
  void store(int32_t off, GPReg src, uint8_t width) {
    emit({.Kind = K::Store, .SrcReg = src, .StackOff = off, .Width = width});
  }
  void loadBase(GPReg dst, GPReg base, int32_t disp, uint8_t width, bool sign) {
    emit({.Kind = K::Load, .DstReg = dst, .SrcReg = base, .Width = width, .Signed = sign, .Disp = disp});
  }
  void storeBase(GPReg base, int32_t disp, GPReg src, uint8_t width) {
    emit({.Kind = K::Store, .DstReg = base, .SrcReg = src, .Width = width, .Disp = disp});
  }
  void leaSym(GPReg dst, const std::string& sym) { emit({.Kind = K::LeaSym, .DstReg = dst, .Sym = sym}); }
  void leaFrame(GPReg dst, int32_t off) { emit({.Kind = K::Lea, .DstReg = dst, .StackOff = off, .Width = 8}); }
  // A call of generated code carries the marker of the record open at it,
  // when traces come from return addresses.
  void callSym(const std::string& sym, bool cSym) {
    bool marked = options_.Sites != nullptr && !cSym;
    emit({.Kind = K::Call, .HasImm = marked, .Imm = marked ? siteMark() : 0, .Sym = sym, .CSym = cSym});
  }
  int64_t siteMark() { return openSite_ != 0 ? openSite_ : options_.Sites->Unrecorded(memoOff_); }
  // Whether the body calls a function.
  bool makesCalls() const {
    bool calls = false;
    if (fn_.Body == nullptr) return false;
    lir::Walk(fn_.Body, [&](lir::Node* n) {
      calls = calls || n->Kind == lir::NodeKind::Call || n->Kind == lir::NodeKind::CallIndirect;
    });
    return calls;
  }
  void cmpImm(GPReg r, int64_t imm, uint8_t width = 8) {
    emit({.Kind = K::Cmp, .DstReg = r, .HasImm = true, .Imm = imm, .Width = width});
  }
  void binImmW(lir::OpKind o, GPReg dst, int64_t imm, uint8_t width) {
    emit({.Kind = K::Bin, .DstReg = dst, .HasImm = true, .Imm = imm, .Width = width, .BinOp = o});
  }
  void push(GPReg r) { emit({.Kind = K::Push, .SrcReg = r}); }
  void pop(GPReg r) { emit({.Kind = K::Pop, .DstReg = r}); }
  void jmp(int64_t label) { emit({.Kind = K::Jmp, .Label = label}); }
  void jcc(uint8_t cc, int64_t label) { emit({.Kind = K::Jcc, .Label = label, .CC = cc}); }
  void label(int64_t l) { emit({.Kind = K::Label, .Label = l}); }
  void testRAX() { emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RAX, .Width = 8}); }
  int64_t newLabel() { return ++nextLabel_; }

  // A fresh temporary of n bytes (at least 8, a multiple of 8); its offset.
  int32_t temp(int32_t n) {
    if (tempOff_ + n > kMaxFrame) {
      tooLarge_ = true;
      return tempOff_;
    }
    tempOff_ += std::max<int32_t>(8, Round(n, 8));
    frameMax_ = std::max(frameMax_, tempOff_);
    return tempOff_;
  }

  static Error fail(const std::string& construct) { return Error::New(construct); }

  // ---- frame

  // A slot lives in a stack home of its size rounded up to 8 bytes, or,
  // with register placement, in a register, or nowhere when it holds no
  // value. The 8 bytes right below RBP (below the pushed callee-saved
  // registers, with lean selection) belong to no home; temporaries start
  // below the homes (and the stored callee-saved registers), at a multiple
  // of 16.
  void planHomes() {
    const size_t n = fn_.Slots.size();
    homes_.assign(n, 0);
    regs_.assign(n, -1);
    int32_t at = kNoHomeOff;
    bool any = false;
    auto assign = [&](size_t i) {
      any = true;
      Index t = fn_.Slots[i].Type;
      int32_t size = t == 0 || intern::IsNoValue(pool_, t) ? 8 : bytes(t);
      at += std::max<int32_t>(8, Round(size, 8));
      if (at > kMaxFrame) {
        tooLarge_ = true;
        at = kMaxFrame;
      }
      homes_[i] = at;
    };
    if (!options_.RegPlace) {
      for (size_t i = 0; i < n; i++) assign(i);
      tempOff_ = frameMax_ = any ? Round(at, 16) : 0;
      return;
    }
    // A vector loop keeps its bound in r8 and r9 while it evaluates the
    // values it needs before it starts, so no slot may live there.
    locality();
    std::vector<lir::SlotID> stackOrder;
    regs_ = PlanRegplace(pool_, fn_, meta_, [this](Index t) { return regEligible(t); }, !vecPlans_.empty(),
                         &stackOrder);
    // Lean selection pushes the callee-saved registers the homes use right
    // after RBP, so they lie directly below it and the word no home takes
    // lies below them; the homes follow. Otherwise they are stored below
    // the homes.
    std::vector<GPReg> csr = CollectCSRRegs(regs_);
    if (options_.Lean && !csr.empty()) {
      for (GPReg r : csr) saved_.emplace_back(r, static_cast<int32_t>(8 * (saved_.size() + 1)));
      pushed_ = static_cast<int32_t>(8 * saved_.size());
      noHomeOff_ = at = pushed_ + kNoHomeOff;
      any = true;
    }
    // Stack homes in the order they were handed out, which keeps slots
    // used together close.
    for (lir::SlotID s : stackOrder) assign(static_cast<size_t>(s));
    at = any ? Round(at, 16) : 0;
    if (pushed_ == 0) {
      for (GPReg r : csr) {
        at = std::min(at + 8, kMaxFrame);
        saved_.emplace_back(r, at);
      }
    }
    tempOff_ = frameMax_ = Round(at, 16);
  }

  // The stack home of a slot. A slot without storage (its type holds no
  // value) is never read or written; its address is RBP's 8 bytes below.
  int32_t homeOff(lir::SlotID slot) const {
    int32_t off = homes_[static_cast<size_t>(slot)];
    return off != 0 ? off : noHomeOff_;
  }

  const LocalityFacts& locality() {
    if (!meta_.Locality) meta_.Locality = AnalyzeLocality(&pool_, meta_);
    return *meta_.Locality;
  }

  // Before a loop's head, once per entry: a prefetch of each of the first
  // two cache lines that the loop's hottest stack homes fall in.
  void emitLoopPrefetch(const lir::Loop& loop) {
    auto id = rootIDs_.find(&loop);
    if (id == rootIDs_.end()) return;
    const LocalityFacts& facts = locality();
    auto cluster = facts.LoopClusters.find(id->second);
    if (cluster == facts.LoopClusters.end()) return;
    int32_t lines[2];
    size_t seen = 0;
    for (lir::SlotID s : cluster->second) {
      if (s < 0 || static_cast<size_t>(s) >= homes_.size() || regOf(s) >= 0 || addrHome(s) != 0) continue;
      if (!hasValue(fn_.Slots[static_cast<size_t>(s)].Type)) continue;
      int32_t off = homes_[static_cast<size_t>(s)];
      if (off == 0) continue;
      int32_t line = off / 64;
      if (std::find(lines, lines + seen, line) != lines + seen) continue;
      lines[seen++] = line;
      emit({.Kind = K::Prefetch, .StackOff = off});
      if (seen == 2) break;
    }
  }

  // A slot of an integer, boolean, enum or pointer type may live in a
  // general register: one eightbyte that travels as a scalar.
  bool regEligible(Index t) const {
    if (!hasValue(t) || !ScalarWidth(&pool_, t)) return false;
    return Classify(&pool_, t).Travel == TravelClass::TravelInteger;
  }
  // The register home of a slot; -1 for a stack home.
  int regOf(lir::SlotID slot) const {
    return slot >= 0 && static_cast<size_t>(slot) < regs_.size() ? regs_[static_cast<size_t>(slot)] : -1;
  }
  // A register home takes the value in `src` as a load of the slot's stack
  // home would give it back: extended from the slot's width.
  void writeHome(int home, GPReg src, Index t) {
    MemAccess a = access(t);
    auto r = static_cast<GPReg>(home);
    if (a.Width == 0 || a.Width == 8) {
      mov(r, src);
    } else {
      emit({.Kind = K::Ext, .DstReg = r, .SrcReg = src, .Width = a.Width, .Signed = a.Signed});
    }
  }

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
  const lir::If* earlyExitIf() {
    if (!options_.Lean || options_.Main || options_.MainResult || options_.CConvention) return nullptr;
    if (fn_.Body == nullptr || fn_.Body->Stmts.empty() || fn_.DeferSites > 0 || fn_.HasLoopDefer) return nullptr;
    if (aggregateBytes_ > 0 || !vecPlans_.empty()) return nullptr;
    if (!hasValue(fn_.Result) || !regEligible(fn_.Result)) return nullptr;
    auto* i = fn_.Body->Stmts[0]->As<lir::If>();
    if (i == nullptr || i->Else != nullptr) return nullptr;
    const lir::Node* then = i->Then;
    if (auto* b = then->As<lir::Block>(); b != nullptr) {
      if (b->Stmts.size() != 1) return nullptr;
      then = b->Stmts[0];
    }
    auto* r = then->As<lir::Return>();
    if (r == nullptr || r->Value == nullptr || r->Value->Type() != fn_.Result) return nullptr;
    // Every parameter arrives whole in RDI or RSI, which the test and the
    // value leave alone (they use RAX, RCX and temporaries).
    std::vector<Index> types;
    for (lir::SlotID p : fn_.Params) {
      if (p < 0 || static_cast<size_t>(p) >= fn_.Slots.size()) return nullptr;
      types.push_back(fn_.Slots[static_cast<size_t>(p)].Type);
    }
    MarshalPlan plan = PlanMarshal(&pool_, types, fn_.Result);
    if (plan.Params.size() != types.size()) return nullptr;
    earlyRegs_.assign(types.size(), -1);
    for (size_t j = 0; j < types.size(); j++) {
      if (!regEligible(types[j]) || plan.Params[j].size() != 1) return nullptr;
      const ArgPiece& piece = plan.Params[j][0];
      int reg = piece.Stack ? -1 : gpRegByName(piece.Reg);
      if (reg != RDI && reg != RSI) return nullptr;
      earlyRegs_[j] = reg;
    }
    int budget = 16;
    if (!earlyPure(i->Cond, budget) || !earlyPure(r->Value, budget)) return nullptr;
    return i;
  }
  // Whether `n` reads only parameters and integer constants through
  // operations that neither panic nor call.
  bool earlyPure(const lir::Node* n, int& budget) const {
    using O = lir::OpKind;
    if (n == nullptr || --budget < 0 || !regEligible(n->Type())) return false;
    if (auto* g = n->As<lir::Get>()) {
      return std::find(fn_.Params.begin(), fn_.Params.end(), g->Slot) != fn_.Params.end();
    }
    if (auto* c = n->As<lir::Const>()) return isScalarInt(c->Type()) || isBoolOrEnum(c->Type());
    if (auto* b = n->As<lir::BinOp>()) {
      if (b->Op != O::Add && b->Op != O::Sub && b->Op != O::Mul && b->Op != O::And && b->Op != O::Or &&
          b->Op != O::Xor && !isCompare(b->Op)) {
        return false;
      }
      return earlyPure(b->L, budget) && earlyPure(b->R, budget);
    }
    return false;
  }
  // Puts the early exit's value, a scalar, in RAX.
  support::Error earlyExitValue(const lir::If* i) {
    const lir::Node* then = i->Then;
    if (auto* b = then->As<lir::Block>()) then = b->Stmts[0];
    auto v = expr(then->As<lir::Return>()->Value);
    if (!v) return v.error();
    if (*v != Val::Scalar) return fail("early return of an aggregate");
    return {};
  }
  // `done`: the exit runs at a call of the function itself, on the
  // arguments in their registers (see inlineEarlyExit); its value goes to
  // `done` in RAX, and a failed test goes on to the call at the returned
  // label. 0: the function's own exit, which returns.
  support::Result<int64_t> emitEarlyExit(int64_t done = 0) {
    const lir::If* i = done != 0 ? earlyIf_ : earlyExitIf();
    if (i == nullptr) return int64_t{0};
    // The parameters are read in their arrival registers, extended as
    // their homes would hold them.
    std::vector<int> kept = regs_;
    for (size_t j = 0; j < fn_.Params.size(); j++) {
      auto slot = static_cast<size_t>(fn_.Params[j]);
      auto r = static_cast<GPReg>(earlyRegs_[j]);
      writeHome(r, r, fn_.Slots[slot].Type);
      regs_[slot] = r;
    }
    if (done == 0 && earlyOutOfLine_) {
      // The calls of the function itself take the base cases already, so
      // the test here mostly fails: the frame's set-up follows it, and the
      // exit's value and return go after the body.
      int64_t exit = newLabel();
      support::Error err = branchOn(i->Cond, exit, true);
      regs_ = kept;
      if (err) return err;
      cold_.push_back([this, i, exit] {
        label(exit);
        std::vector<int> body = regs_;
        for (size_t j = 0; j < fn_.Params.size(); j++) regs_[static_cast<size_t>(fn_.Params[j])] = earlyRegs_[j];
        if (support::Error err = earlyExitValue(i)) unwindError_ = err;
        regs_ = std::move(body);
        op(K::Ret);
      });
      earlyIf_ = i;
      return int64_t{0};
    }
    int64_t rest = newLabel();
    support::Error err = branchUnless(i->Cond, rest);
    if (!err && done != 0 && panics()) {
      // The callee's stack check, which its exit runs first, passes when
      // the stack pointer it gets (below the return address) lies at or
      // above the far bound; otherwise the call is made and the check
      // runs there. Patched to the call with the callee's (fixPrologueFrame).
      emit({.Kind = K::Lea, .DstReg = R10, .SrcReg = RSP, .Width = 8, .Disp = -8});
      leaSym(R11, kFrameGuardFar);
      loadBase(R11, R11, 0, 8, false);
      emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
      inlineFarTestsAt_.push_back(static_cast<int64_t>(out_.size()));
      jcc(CCBelow, rest);
    }
    if (!err) err = earlyExitValue(i);
    regs_ = std::move(kept);
    if (err) return err;
    if (done != 0) {
      jmp(done);
      return rest;
    }
    if (!frameless_) leaveFrame();
    op(K::Ret);
    label(rest);
    earlyIf_ = i;
    return int64_t{0};
  }
  // Whether the body calls the function itself by name.
  bool callsItself() const {
    if (options_.Program == nullptr) return false;
    bool found = false;
    lir::Walk(fn_.Body, [&](lir::Node* n) {
      if (found || n->Kind != lir::NodeKind::Call) return;
      const lir::Function* f = options_.Program->Find(n->As<lir::Call>()->Target);
      found = f != nullptr && f->Body == self();
    });
    return found;
  }
  const lir::Fn* self() const { return options_.Original != nullptr ? options_.Original : &fn_; }
  // Whether the function's early exit can run with no frame at all: its
  // stack check needs none (call-site records found from return
  // addresses, or no check), and the test and its value touch neither the
  // frame nor the stack. Tried by selecting them, then undone.
  bool framelessEarlyExit() {
    if (earlyExitIf() == nullptr || (panics() && options_.Sites == nullptr)) return false;
    size_t outAt = out_.size(), coldAt = cold_.size();
    int64_t labelAt = nextLabel_;
    int32_t tempAt = tempOff_, maxAt = frameMax_;
    std::set<int64_t> branched = branched_;
    frameless_ = true;
    bool fits = emitEarlyExit().ok() && cold_.size() == coldAt && tempOff_ == tempAt && frameMax_ == maxAt;
    for (size_t k = outAt; fits && k < out_.size(); k++) {
      const MachInst& m = out_[k];
      bool frameReg = m.DstReg == RBP || m.SrcReg == RBP || m.DstReg == RSP || m.SrcReg == RSP ||
                      (m.Scale != 0 && (m.IndexReg == RBP || m.IndexReg == RSP));
      if (m.StackOff != 0 || frameReg || m.Kind == K::Push || m.Kind == K::Pop || m.Kind == K::Call) fits = false;
    }
    frameless_ = false;
    out_.resize(outAt);
    cold_.resize(coldAt);
    nextLabel_ = labelAt;
    tempOff_ = tempAt;
    frameMax_ = maxAt;
    branched_ = std::move(branched);
    earlyIf_ = nullptr;
    return fits;
  }

  // The frame is reserved once its size is known (fixPrologueFrame); the
  // instruction goes here.
  void emitFrameReserve() {
    subRspAt_ = -1;
    frameReserveAt_ = out_.size();
    if (int32_t f = FrameSize(frameMax_) - pushed_; f > 0) {
      subRspAt_ = static_cast<int64_t>(out_.size());
      binImm(lir::OpKind::Sub, RSP, f);
    }
  }

  void emitEpilogue() {
    if (aggregateBytes_ > 0) {
      leaSym(R11, kAggregateBudget);
      loadBase(R10, R11, 0, 8, false);
      binImm(lir::OpKind::Add, R10, aggregateBytes_);
      storeBase(R11, 0, R10, 8);
    }
    if (pushed_ == 0) {
      for (auto [r, off] : saved_) load(r, off, 8, false);
    }
    leaveFrame();
    op(K::Ret);
  }
  // Lean selection releases the frame with `add rsp, size; pop rbp`
  // instead of `leave`, which sets RSP from RBP: the processor then tracks
  // the stack pointer through the whole call without a sync, which a small
  // recursive function pays for on every return. The stack pointer never
  // moves inside the body, so the size is the frame's (patched with it).
  void leaveFrame() {
    if (!options_.Lean) {
      op(K::Leave);
      return;
    }
    releaseAt_.push_back(out_.size());
    binImm(lir::OpKind::Add, RSP, 0);
    if (pushed_ > 0) {
      for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) pop(it->first);
    }
    pop(RBP);
  }

  // The function takes from a budget as large as the WebAssembly
  // target's stack above its guard the bytes its frame takes there, so
  // that recursion overflows where it does there although the native
  // stack is larger. The bytes are taken before anything can leave the
  // function and given back at every return; past the budget the call
  // panics.
  void emitAggregateReserve() {
    if (options_.Main) {
      leaSym(R11, kAggregateBudget);
      movImm(R10, kAggregateBudgetBytes);
      storeBase(R11, 0, R10, 8);
    }
    if (aggregateBytes_ == 0) return;
    leaSym(R11, kAggregateBudget);
    loadBase(R10, R11, 0, 8, false);
    binImm(lir::OpKind::Sub, R10, aggregateBytes_);
    storeBase(R11, 0, R10, 8);
    emit({.Kind = K::Cmp, .DstReg = R10, .HasImm = true, .Imm = 0, .Width = 8});
    jcc(CCLess, prologueOverflow(true));
  }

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
  void emitStackCheck() {
    if (options_.Sites == nullptr) {
      frameLowest();
      leaSym(R11, kStackLimit);
      loadBase(R11, R11, 0, 8, false);
      emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
      jcc(CCBelow, prologueOverflow(false));
      return;
    }
    // Most frames lie far above the guard: one test of the stack pointer
    // against a bound kFarGuardBytes above it passes them, when the frame
    // is no larger than that (else the test always fails). Below that
    // bound the frame's lowest address is tested against the guard itself.
    int64_t nearGuard = newLabel(), deep = newLabel(), back = newLabel();
    leaSym(R11, kFrameGuardFar);
    loadBase(R11, R11, 0, 8, false);
    emit({.Kind = K::Cmp, .DstReg = frameless_ ? RSP : RBP, .SrcReg = R11, .Width = 8});
    farTestAt_ = static_cast<int64_t>(out_.size());
    jcc(CCBelow, nearGuard);
    label(back);
    int64_t overflow = prologueOverflow(false), callerOverflow = prologueOverflow(false, true);
    cold_.push_back([this, nearGuard, deep, back, overflow, callerOverflow, frameless = frameless_] {
      label(nearGuard);
      frameLowest();
      leaSym(R11, kFrameGuard);
      loadBase(R11, R11, 0, 8, false);
      emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
      jcc(CCAboveEqual, back);
      label(deep);
      if (frameless) {
        push(RBP);
        mov(RBP, RSP);
      }
      // The parameters' registers and the frame's address stay.
      for (GPReg r : {RCX, RDX, R10}) push(r);
      int64_t fits = newLabel();
      emit({.Kind = K::Call, .HasImm = true, .Imm = 0, .Sym = kFrameDepthFn});
      cmpImm(RAX, static_cast<int64_t>(native::kFrameRecordCapacity) + 1, 4);
      jcc(CCBelow, fits);
      // Too deep, if the call into this frame keeps a record.
      loadBase(R10, RBP, 8, 8, false);
      loadBase(R10, R10, kSiteMarkerIndexAt, 4, false);
      binImm(lir::OpKind::Shl, R10, kCallSiteEntryShift);
      leaSym(R11, kCallSites);
      bin(lir::OpKind::Add, R10, R11);
      loadBase(R10, R10, kSiteRecorded, 4, false);
      testReg(R10);
      jcc(CCEqual, fits);
      for (GPReg r : {R10, RDX, RCX}) pop(r);
      jmp(callerOverflow);
      label(fits);
      for (GPReg r : {R10, RDX, RCX}) pop(r);
      leaSym(R11, kStackLimit);
      loadBase(R11, R11, 0, 8, false);
      emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = R11, .Width = 8});
      jcc(CCBelow, overflow);
      if (memoInDeepPath_) store(memoOff_, RBP, 8);
      if (frameless) pop(RBP);
      jmp(back);
    });
  }

  // R10 = the frame's lowest address; its size is filled in with the
  // reservation's.
  void frameLowest() {
    frameCheckAt_ = static_cast<int64_t>(out_.size());
    if (frameless_) {
      emit({.Kind = K::Lea, .DstReg = R10, .SrcReg = RSP, .Width = 8, .Disp = -8});
    } else {
      leaFrame(R10, 0);
    }
  }

  // The cold exit of a prologue whose frame does not fit: it runs with no
  // frame reserved (the stack pointer at the saved RBP, 16-byte aligned),
  // so it uses no frame temporary, and nothing else of the function has
  // run. `taken` when the aggregate bytes were taken and go back.
  // `forCaller`: the panic is the caller's, whose call's record would not
  // fit; the trace leaves that record out.
  int64_t prologueOverflow(bool taken, bool forCaller = false) {
    int64_t at = newLabel();
    cold_.push_back([this, at, taken, forCaller] {
      label(at);
      if (forCaller) openSite_ = options_.Sites->RaisedForCaller();
      if (taken) {
        leaSym(R11, kAggregateBudget);
        loadBase(R10, R11, 0, 8, false);
        binImm(lir::OpKind::Add, R10, aggregateBytes_);
        storeBase(R11, 0, R10, 8);
      }
      raiseFixed(native::kStackOverflow);
      openSite_ = 0;
      if (options_.Main) {
        // No call has been made: the report has no call-site lines.
        emitPanicMessage();
        movImm(RAX, native::kExitPanic);
      } else {
        movImm(RAX, 0);
        movImm(RDX, 0);
        if (isFloat(fn_.Result)) emit({.Kind = K::XmmFromGP, .DstReg = 0, .SrcReg = RAX});
      }
      op(K::Leave);
      op(K::Ret);
    });
    return at;
  }

  void fixPrologueFrame() {
    int32_t f = FrameSize(frameMax_ + outgoing_);
    // What `sub rsp` reserves and `add rsp` releases: the frame less the
    // pushed registers.
    int32_t g = f - pushed_;
    // The stack check first: it may lie among the cold blocks, which the
    // releases' erasure below moves.
    if (frameCheckAt_ >= 0) {
      // With no frame the frame's lowest address is RBP itself.
      MachInst& check = out_[static_cast<size_t>(frameCheckAt_)];
      if (frameless_) {
        // RBP will be RSP less the 8 bytes of its push.
        check.Disp = -8 - f;
      } else if (f > 0) {
        check.StackOff = f;
      } else {
        check = {.Kind = K::Mov, .SrcRoot = check.SrcRoot, .DstReg = R10, .SrcReg = RBP, .Width = 8};
      }
    }
    if (farTestAt_ >= 0 && f + 8 > kFarGuardBytes) out_[static_cast<size_t>(farTestAt_)].Kind = K::Jmp;
    if (f + 8 > kFarGuardBytes) {
      for (int64_t at : inlineFarTestsAt_) out_[static_cast<size_t>(at)].Kind = K::Jmp;
    }
    // The releases next: the reservation's insertion below moves them.
    if (g > 0) {
      for (size_t at : releaseAt_) out_[at].Imm = g;
    } else {
      for (auto at = releaseAt_.rbegin(); at != releaseAt_.rend(); ++at) {
        out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(*at));
      }
    }
    if (g <= 0) return;
    if (subRspAt_ >= 0) {
      out_[static_cast<size_t>(subRspAt_)].Imm = g;
      return;
    }
    MachInst sub{.Kind = K::Bin, .DstReg = RSP, .HasImm = true, .Imm = g, .Width = 8,
                 .BinOp = lir::OpKind::Sub};
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(frameReserveAt_), sub);
  }

  bool endsWithRet() const {
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      if (it->Kind == K::Nop || it->Kind == K::Label) continue;
      return it->Kind == K::Ret;
    }
    return false;
  }

  // The C start-up code passes argc and argv to main; the runtime data
  // symbols keep them before anything else can clobber the registers.
  void emitArgvCapture() {
    emit({.Kind = K::LeaSym, .DstReg = RAX, .Sym = "__argc"});
    emit({.Kind = K::Store, .DstReg = RAX, .SrcReg = RDI, .Width = 8});
    emit({.Kind = K::LeaSym, .DstReg = RAX, .Sym = "__argv"});
    emit({.Kind = K::Store, .DstReg = RAX, .SrcReg = RSI, .Width = 8});
  }

  bool frames() const { return options_.Program != nullptr && options_.Program->UsesFrames; }
  bool panics() const { return options_.Program != nullptr && options_.Program->UsesPanics; }

  // A function whose result travels in memory gets the caller's buffer in
  // RDI; its returns copy the value there.
  void emitSRetBind() {
    if (options_.MainResult || !hasValue(fn_.Result)) return;
    if (Classify(&pool_, fn_.Result).Travel != TravelClass::TravelMemory) return;
    sretOff_ = temp(8);
    store(sretOff_, RDI, 8);
    addressStores_.push_back(out_.size() - 1);
  }

  // A function whose whole body is `return S{...}`, a struct literal of
  // pure scalar fields built straight in the caller's buffer, keeps the
  // buffer's address in R10 and the address of its parameter read in the
  // caller's copy (at most one) in R11 from its entry: the fields use no
  // register but RAX, RCX, RDX, RSI and RDI, so neither is reloaded from
  // the frame, and the stores of both addresses go once nothing reads them
  // (see dropUnreadAddressStores). The memory round trips of the two
  // addresses cost more than the literal itself in a small function.
  void planHeldAddresses() {
    if (!options_.Lean || options_.Main || sretOff_ == 0 || fn_.Body == nullptr || earlyIf_ != nullptr || frameless_ ||
        makesCalls()) {
      return;
    }
    auto* body = fn_.Body->As<lir::Block>();
    if (body == nullptr || body->Stmts.size() != 1 || body->Stmts[0] == nullptr) return;
    auto* ret = body->Stmts[0]->As<lir::Return>();
    auto* m = ret != nullptr && ret->Value != nullptr ? ret->Value->As<lir::MakeStruct>() : nullptr;
    if (m == nullptr || !buildsInResult(*m)) return;
    for (const lir::Node* f : m->Fields) {
      if (!PureScalar(pool_, f)) return;
    }
    lir::SlotID param = -1;
    for (lir::SlotID s : fn_.Params) {
      if (s < 0 || static_cast<size_t>(s) >= fn_.Slots.size()) return;
      if (Classify(&pool_, fn_.Slots[static_cast<size_t>(s)].Type).Travel != TravelClass::TravelMemory) continue;
      // A parameter copied into the frame takes RSI, RDI and RCX on entry.
      if (addrHome(s) == 0 || param >= 0) return;
      param = s;
    }
    if (param >= 0) {
      for (const lir::Node* f : m->Fields) {
        if (!readsOnlyFields(f, param)) return;
      }
    }
    heldSret_ = true;
    heldParam_ = param;
    mov(R10, RDI);
  }

  // Whether every read of `param` under n is a field read that
  // paramFieldRead places in the caller's copy.
  bool readsOnlyFields(const lir::Node* n, lir::SlotID param) const {
    if (paramFieldRead(n, false)) return true;
    if (auto* get = n->As<lir::Get>(); get != nullptr && get->Slot == param) return false;
    bool ok = true;
    lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) { ok = ok && readsOnlyFields(c, param); });
    return ok;
  }

  // The stores of the held addresses whose frame words nothing reads
  // become no-ops.
  void dropUnreadAddressStores() {
    if (!heldSret_) return;
    for (size_t at : addressStores_) {
      int32_t off = out_[at].StackOff;
      bool read = false;
      for (size_t k = 0; k < out_.size() && !read; k++) {
        const MachInst& m = out_[k];
        read = k != at && m.StackOff != 0 && m.StackOff - 8 < off && off - 8 < m.StackOff;
      }
      if (!read) out_[at] = {.Kind = K::Nop, .SrcRoot = out_[at].SrcRoot};
    }
    // With nothing left in the frame the leaf reserves none: the homes of
    // the slots read in the caller's copy are never written.
    for (const MachInst& m : out_) {
      if (m.StackOff != 0) return;
    }
    frameMax_ = 0;
    if (subRspAt_ >= 0) {
      MachInst& sub = out_[static_cast<size_t>(subRspAt_)];
      sub = {.Kind = K::Nop, .SrcRoot = sub.SrcRoot};
      subRspAt_ = -1;
    }
  }

  // A call whose record would not fit panics "stack overflow" before it
  // is made. Only a frame below the guard can be that deep; there the
  // records above it are counted (see callsites.h). RAX, RCX and RDX are
  // free.
  void emitDepthTest() {
    int64_t deep = newLabel(), back = newLabel();
    leaSym(RAX, kFrameGuard);
    loadBase(RAX, RAX, 0, 8, false);
    emit({.Kind = K::Cmp, .DstReg = RBP, .SrcReg = RAX, .Width = 8});
    jcc(CCBelow, deep);
    label(back);
    int64_t overflow = coldRaise(native::kStackOverflow);
    cold_.push_back([this, deep, back, overflow] {
      label(deep);
      emit({.Kind = K::Call, .HasImm = true, .Imm = options_.Sites->Unrecorded(memoOff_), .Sym = kFrameDepthFn});
      cmpImm(RAX, static_cast<int64_t>(native::kFrameRecordCapacity), 4);
      jcc(CCAboveEqual, overflow);
      jmp(back);
    });
  }

  // Without records, main's frame ends the walks of the return addresses,
  // and a frame pointer more than (capacity - 1) * 16 bytes below it is
  // deep enough for its calls to count their records.
  void emitSiteWalkInit() {
    leaSym(RAX, kMainFrame);
    storeBase(RAX, 0, RBP, 8);
    mov(RCX, RBP);
    binImm(lir::OpKind::Sub, RCX, static_cast<int64_t>(native::kFrameRecordCapacity - 1) * 16);
    leaSym(RAX, kFrameGuard);
    storeBase(RAX, 0, RCX, 8);
  }

  // The call-site records start empty at the region's start.
  void emitFrameStackInit() {
    if (options_.Sites != nullptr) {
      emitSiteWalkInit();
      return;
    }
    leaSym(RAX, std::string(native::kFrameRegion));
    leaSym(RCX, std::string(native::kFrameSp));
    storeBase(RCX, 0, RAX, 8);
    leaSym(RCX, std::string(native::kFrameDepth));
    movImm(RAX, 0);
    storeBase(RCX, 0, RAX, 4);
    leaSym(RAX, std::string(native::kFrameRegion));
    leaSym(RCX, std::string(native::kFrameBaseBlock));
    storeBase(RCX, 0, RAX, 8);
    movImm(RAX, static_cast<int64_t>(native::kFrameRegionSize));
    storeBase(RCX, 8, RAX, 8);
  }

  // The lowest address a frame may reach: main's stack pointer less the
  // process's stack limit (8 MiB when it is unlimited or beyond 1 GiB),
  // keeping a margin below for the C library's calls and the panic report:
  // 256 KiB, or half the limit when that is smaller, so that a small limit
  // still leaves the program half its stack. Runs before main's frame is
  // reserved, with a 16-byte buffer of its own.
  void emitStackLimitInit() {
    binImm(lir::OpKind::Sub, RSP, 16);
    mov(RSI, RSP);
    movImm(RDI, 3);  // RLIMIT_STACK
    callSym("getrlimit", true);
    loadBase(RAX, RSP, 0, 8, false);
    binImm(lir::OpKind::Add, RSP, 16);
    movImm(RCX, int64_t{1} << 30);
    emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
    int64_t fits = newLabel();
    jcc(CCBelowEqual, fits);
    movImm(RAX, int64_t{8} << 20);
    label(fits);
    // Half the limit, as a quarter doubled.
    mov(RDX, RAX);
    binImm(lir::OpKind::Shr, RDX, 2);
    bin(lir::OpKind::Add, RDX, RDX);
    cmpImm(RDX, kStackMargin);
    int64_t half = newLabel();
    jcc(CCBelowEqual, half);
    movImm(RDX, kStackMargin);
    label(half);
    mov(RCX, RBP);
    bin(lir::OpKind::Sub, RCX, RAX);
    bin(lir::OpKind::Add, RCX, RDX);
    leaSym(RAX, kStackLimit);
    storeBase(RAX, 0, RCX, 8);
    if (options_.Sites != nullptr) {
      // The prologues test against the frame guard: never above the limit.
      leaSym(RAX, kFrameGuard);
      loadBase(RDX, RAX, 0, 8, false);
      emit({.Kind = K::Cmp, .DstReg = RCX, .SrcReg = RDX, .Width = 8});
      int64_t below = newLabel();
      jcc(CCBelowEqual, below);
      storeBase(RAX, 0, RCX, 8);
      mov(RDX, RCX);
      label(below);
      binImm(lir::OpKind::Add, RDX, kFarGuardBytes);
      leaSym(RAX, kFrameGuardFar);
      storeBase(RAX, 0, RDX, 8);
    }
  }

  // A label at a cold block that raises a fixed panic and leaves.
  // With `popRecord`, the raise happens inside a call-site record, which
  // is dropped after the raise has copied it.
  int64_t coldRaise(std::string_view text, bool popRecord = false) {
    int64_t at = newLabel();
    cold_.push_back([this, at, text, popRecord, unwinding = inPanicUnwind_, open = openSite_] {
      label(at);
      openSite_ = open;
      raiseFixed(text);
      openSite_ = 0;
      if (popRecord) emitFramePop();
      bool was = inPanicUnwind_;
      inPanicUnwind_ = unwinding;
      emitPanicExit();
      inPanicUnwind_ = was;
    });
    return at;
  }

  // ---- panics

  // Fills the panic record from the message in RDI (address) and RSI
  // (length) and sets the flag.
  void raiseFixed(std::string_view text) {
    leaSym(RDI, strs_.Intern(std::string(text)));
    movImm(RSI, static_cast<int64_t>(text.size()));
    callSym(kPanicBegin, false);
  }

  // Leaves the function with a pending panic: zeros for its result, or in
  // main the report and status 101.
  void emitPanicExit() {
    if (deferCap_ > 0 && !inPanicUnwind_) {
      // The registered bodies run once with no panic pending; one that
      // returns ends the panic, else it is pending again.
      inPanicUnwind_ = true;
      movImm(RAX, 0);
      store(returnedOff_, RAX, 8);
      setPanicking(0);
      if (auto err = runDefers(true)) unwindError_ = err;
      int64_t resumed = newLabel(), zeros = newLabel();
      load(RAX, returnedOff_, 8, false);
      testRAX();
      jcc(CCNotEqual, resumed);
      setPanicking(1);
      jmp(zeros);
      label(resumed);
      inPanicUnwind_ = false;
      auto back = reloadResult();
      if (!back) {
        unwindError_ = back.error();
      } else if (auto err = returnValue(fn_.Result, *back)) {
        unwindError_ = err;
      }
      emitEpilogue();
      label(zeros);
      inPanicUnwind_ = true;
      emitPanicExitZeros();
      inPanicUnwind_ = false;
      return;
    }
    emitPanicExitZeros();
  }

  void emitPanicExitZeros() {
    if (options_.Main) {
      emitPanicReport();
      movImm(RAX, native::kExitPanic);
    } else {
      movImm(RAX, 0);
      movImm(RDX, 0);
      if (isFloat(fn_.Result)) emit({.Kind = K::XmmFromGP, .DstReg = 0, .SrcReg = RAX});
    }
    emitEpilogue();
  }

  // After a call that may panic: leave when the flag is set. RAX and RDX
  // keep the call's result. The flag goes through R11, which no call
  // takes a value in, so the rewriter can see it dead at the next call and
  // test the flag in memory.
  void emitPanicCheck() {
    if (inPanicUnwind_) return;
    // A panic that leaves straight for main never returns here.
    if (!options_.Main && options_.Sites != nullptr && options_.Sites->PanicsLeaveForMain) return;
    leaSym(R11, std::string(native::kPanicking));
    loadBase(R11, R11, 0, 4, false);
    testReg(R11);
    int64_t leave = newLabel();
    jcc(CCNotEqual, leave);
    cold_.push_back([this, leave] {
      label(leave);
      emitPanicExit();
    });
  }
  void testReg(GPReg r) { emit({.Kind = K::Cmp, .DstReg = r, .SrcReg = r, .Width = 8}); }

  void writeConst(const std::string& text) {
    leaSym(RSI, strs_.Intern(text));
    movImm(RDX, static_cast<int64_t>(text.size()));
    movImm(RDI, 2);
    callSym("write", true);
  }

  // "panic: <message>" and one line per saved call site, innermost first,
  // on standard error.
  void emitPanicReport() {
    emitPanicMessage();
    leaSym(RAX, std::string(native::kPanicRecord));
    binImm(lir::OpKind::Add, RAX, native::PanicRecord::kFrames);
    int64_t done = newLabel();
    emitFrameLines(done);
    label(done);
  }

  // "panic: <message>" and its line end on standard error.
  void emitPanicMessage() {
    using native::PanicRecord;
    writeConst(std::string(native::kPanicPrefix));
    leaSym(RCX, std::string(native::kPanicRecord));
    loadBase(RSI, RCX, PanicRecord::kMessage, 8, false);
    loadBase(RDX, RCX, PanicRecord::kMessageLength, 8, false);
    movImm(RDI, 2);
    callSym("write", true);
    writeConst("\n");
  }

  // The lines of a block of call-site records whose address is in RAX: at
  // most 32 records, then their count, innermost (last) printed first, one
  // "  at path:line:column" line each on standard error; then a jump to
  // `done`.
  void emitFrameLines(int64_t done) {
    static_assert(native::PanicRecord::kFrameCount - native::PanicRecord::kFrames ==
                  native::PanicRecord::kMaxFrames * native::FrameRecord::kSize);
    // The block and the count of records still to print live in the frame:
    // the calls clobber every caller-saved register.
    int32_t block = temp(8), left = temp(8);
    store(block, RAX, 8);
    loadBase(RCX, RAX, native::PanicRecord::kMaxFrames * native::FrameRecord::kSize, 4, false);
    int64_t clamped = newLabel();
    emit({.Kind = K::Cmp, .DstReg = RCX, .HasImm = true, .Imm = native::PanicRecord::kMaxFrames, .Width = 4});
    jcc(CCBelowEqual, clamped);
    movImm(RCX, native::PanicRecord::kMaxFrames);
    label(clamped);
    store(left, RCX, 8);
    int64_t head = newLabel();
    label(head);
    load(RCX, left, 8, false);
    testReg(RCX);
    jcc(CCEqual, done);
    binImm(lir::OpKind::Sub, RCX, 1);
    store(left, RCX, 8);
    recordAddress(R11, RCX);
    load(RAX, block, 8, false);
    bin(lir::OpKind::Add, R11, RAX);
    loadBase(RDX, R11, native::FrameRecord::kPathLength, 8, false);
    loadBase(RCX, R11, native::FrameRecord::kPath, 8, false);
    loadBase(R8, R11, native::FrameRecord::kLine, 4, false);
    loadBase(R9, R11, native::FrameRecord::kColumn, 4, false);
    leaSym(RSI, strs_.Intern(std::string("  at %.*s:%d:%d\n", 17)));
    movImm(RDI, 2);
    movImm(RAX, 0);
    callSym("dprintf", true);
    jmp(head);
  }

  // dst = index * the record size (index in a register other than RAX and RDX).
  void recordAddress(GPReg dst, GPReg index) {
    mov(RAX, index);
    mov(RDX, index);
    binImm(lir::OpKind::Shl, RAX, 4);
    binImm(lir::OpKind::Shl, RDX, 3);
    bin(lir::OpKind::Add, RAX, RDX);
    mov(dst, RAX);
  }

  // The record of a call site, pushed before the call; a full region
  // panics "stack overflow" instead of writing past it.
  // `calleeTests`: the callee's prologue tests whether the record fits
  // (see emitStackCheck), so the call site does not.
  void emitFramePush(token::Span span, bool calleeTests = false) {
    std::string path;
    int64_t line = 0, column = 0;
    const lir::Module* p = options_.Program;
    if (options_.File >= 0 && static_cast<size_t>(options_.File) < p->Files.size()) {
      const lir::SourceFile& f = p->Files[static_cast<size_t>(options_.File)];
      path = f.Path;
      if (!f.Text.empty()) {
        token::LineColumn at = f.Lines.Position(span.Start);
        line = static_cast<uint32_t>(at.Line);
        column = static_cast<uint32_t>(at.Column);
      }
    }
    using native::FrameRecord;
    if (options_.Sites != nullptr) {
      if (!calleeTests) emitDepthTest();
      openSite_ = options_.Sites->Add(path.empty() ? std::string() : strs_.Intern(path), path.size(),
                                      static_cast<uint32_t>(line), static_cast<uint32_t>(column), memoOff_);
      return;
    }
    // Nothing of the call is live yet: RAX, RCX and RDX are free.
    bool kept = options_.Lean;
    if (kept && frameTopOff_ == 0) frameTopOff_ = temp(16);
    leaSym(RAX, std::string(native::kFrameDepth));
    loadBase(RCX, RAX, 0, 4, false);
    if (panics()) {
      cmpImm(RCX, static_cast<int64_t>(native::kFrameRecordCapacity), 4);
      jcc(CCAboveEqual, coldRaise(native::kStackOverflow));
    }
    if (kept) store(frameTopOff_ - 8, RCX, 4);
    binImmW(lir::OpKind::Add, RCX, 1, 4);
    storeBase(RAX, 0, RCX, 4);
    leaSym(RAX, std::string(native::kFrameSp));
    loadBase(RCX, RAX, 0, 8, false);
    if (kept) store(frameTopOff_, RCX, 8);
    if (!path.empty()) {
      leaSym(RDX, strs_.Intern(path));
      storeBase(RCX, FrameRecord::kPath, RDX, 8);
      movImm(RDX, static_cast<int64_t>(path.size()));
    } else {
      movImm(RDX, 0);
      storeBase(RCX, FrameRecord::kPath, RDX, 8);
    }
    storeBase(RCX, FrameRecord::kPathLength, RDX, 8);
    // Line and column in one word: the line in its low half.
    static_assert(FrameRecord::kColumn == FrameRecord::kLine + 4);
    movImm(RDX, (column << 32) | line);
    storeBase(RCX, FrameRecord::kLine, RDX, 8);
    binImm(lir::OpKind::Add, RCX, FrameRecord::kSize);
    storeBase(RAX, 0, RCX, 8);
  }

  // Drops the record after the call; only R10 and R11 change, so the
  // call's result stays where it is.
  // With lean selection a push keeps the stack's top and depth as they were
  // in two words of the function's frame, and its pop stores them back
  // instead of reading the stack's top and depth again: a pop then adds no
  // load to the chain of stores and loads of those two words that runs
  // through every call.
  void emitFramePop() {
    if (options_.Sites != nullptr) {
      openSite_ = 0;
      return;
    }
    if (options_.Lean) {
      load(R10, frameTopOff_, 8, false);
      leaSym(R11, std::string(native::kFrameSp));
      storeBase(R11, 0, R10, 8);
      load(R10, frameTopOff_ - 8, 4, false);
      leaSym(R11, std::string(native::kFrameDepth));
      storeBase(R11, 0, R10, 4);
      return;
    }
    leaSym(R11, std::string(native::kFrameSp));
    loadBase(R10, R11, 0, 8, false);
    binImm(lir::OpKind::Sub, R10, native::FrameRecord::kSize);
    storeBase(R11, 0, R10, 8);
    leaSym(R11, std::string(native::kFrameDepth));
    loadBase(R10, R11, 0, 4, false);
    binImmW(lir::OpKind::Sub, R10, 1, 4);
    storeBase(R11, 0, R10, 4);
  }

  // The span of a call site that gets a frame record; none when the
  // program keeps no records or the site is unknown.
  std::optional<token::Span> recordedSite(lir::NodeID id, bool canPanic, bool readsFrame) {
    if (!frames() || !(canPanic || readsFrame) || id == 0) return std::nullopt;
    auto it = options_.Program->Spans.find(id);
    if (it == options_.Program->Spans.end() || it->second.End == 0) return std::nullopt;
    return it->second;
  }

  support::Error panicStmt(const lir::Panic& p) {
    if (p.Reason != nullptr) {
      auto v = expr(p.Reason);
      if (!v) return v.error();
      if (*v != Val::Pair) return fail("panic message that is not a string");
      mov(RDI, RAX);
      mov(RSI, RDX);
    } else {
      movImm(RDI, 0);
      movImm(RSI, 0);
    }
    callSym(kPanicBegin, false);
    emitPanicExit();
    return {};
  }

  support::Error bindParams() {
    if (fn_.Params.empty()) return {};
    std::vector<Index> types;
    for (lir::SlotID s : fn_.Params) {
      if (s < 0 || static_cast<size_t>(s) >= fn_.Slots.size()) {
        return fail("parameter slot " + std::to_string(s) + " out of range");
      }
      types.push_back(fn_.Slots[static_cast<size_t>(s)].Type);
    }
    MarshalPlan plan;
    if (options_.CConvention) {
      auto planned = PlanCMarshal(pool_, types, fn_.Result);
      if (!planned) return fail("C-callable function: " + planned.error().Message());
      plan = std::move(*planned);
    } else {
      plan = PlanMarshal(&pool_, types, fn_.Result);
    }
    if (plan.Params.size() != types.size()) return fail("parameter plan arity");
    // Registers are read first; the copies of memory values, which need
    // RCX, come once every register is taken.
    std::vector<std::pair<int32_t, size_t>> copies;  // (address temporary, parameter)
    for (size_t j = 0; j < types.size(); j++) {
      int32_t off = homeOff(fn_.Params[j]);
      const std::vector<ArgPiece>& pieces = plan.Params[j];
      Classification c = Classify(&pool_, types[j]);
      if (c.Travel == TravelClass::TravelMemory) {
        // A generated caller passes the address of its copy, a C caller the
        // bytes on the stack; the home takes the value.
        if (pieces.empty()) return fail("memory parameter without a place");
        const ArgPiece& p = pieces[0];
        if (options_.CConvention && p.Stack) {
          emit({.Kind = K::Lea, .DstReg = RAX, .SrcReg = RBP, .Width = 8, .Disp = 16 + p.StackOff});
        } else if (pieces.size() != 1) {
          return fail("memory parameter in pieces");
        } else if (p.Stack || p.Reg.empty()) {
          loadBase(RAX, RBP, 16 + p.StackOff, 8, false);
        } else {
          int reg = gpRegByName(p.Reg);
          if (reg < 0) return fail("parameter in register " + p.Reg);
          mov(RAX, static_cast<GPReg>(reg));
        }
        int32_t at = temp(8);
        store(at, RAX, 8);
        if (fn_.Params[j] == heldParam_) {
          addressStores_.push_back(out_.size() - 1);
          mov(R11, RAX);
        }
        if (addrHomes_[static_cast<size_t>(fn_.Params[j])] != 0) {
          addrHomes_[static_cast<size_t>(fn_.Params[j])] = at;
        } else {
          copies.emplace_back(at, j);
        }
        continue;
      }
      if (pieces.size() > 2) return fail("parameter in " + std::to_string(pieces.size()) + " pieces");
      if (int home = regOf(fn_.Params[j]); home >= 0 && pieces.size() == 1) {
        const ArgPiece& p = pieces[0];
        int reg = p.Stack || p.Reg.empty() ? RAX : gpRegByName(p.Reg);
        if (reg < 0) return fail("parameter in register " + p.Reg);
        if (reg == RAX) loadBase(RAX, RBP, 16 + p.StackOff, 8, false);
        if (earlyIf_ != nullptr) {
          // The early exit left the register extended as the home holds it.
          mov(static_cast<GPReg>(home), static_cast<GPReg>(reg));
        } else {
          writeHome(home, static_cast<GPReg>(reg), types[j]);
        }
        continue;
      }
      for (size_t k = 0; k < pieces.size(); k++) {
        const ArgPiece& p = pieces[k];
        int32_t at = off - static_cast<int32_t>(8 * k);
        if (p.Stack || p.Reg.empty()) {
          loadBase(RAX, RBP, 16 + p.StackOff, 8, false);
          store(at, RAX, 8);
          continue;
        }
        if (p.Reg.starts_with("xmm")) {
          emit({.Kind = K::GPFromXmm, .DstReg = RAX, .SrcReg = static_cast<GPReg>(p.XmmIndex())});
          store(at, RAX, pieces.size() == 1 ? access(types[j]).Width : 8);
          continue;
        }
        int reg = gpRegByName(p.Reg);
        if (reg < 0) return fail("parameter in register " + p.Reg);
        store(at, static_cast<GPReg>(reg), 8);
      }
    }
    for (auto [at, j] : copies) {
      load(RAX, at, 8, false);
      if (auto err = storeAt(homeOff(fn_.Params[j]), types[j], Val::Memory)) return err;
    }
    return {};
  }

  static int gpRegByName(const std::string& name) {
    static const std::map<std::string, int> kRegs = {
        {"rdi", RDI}, {"rsi", RSI}, {"rdx", RDX}, {"rcx", RCX}, {"r8", R8}, {"r9", R9},
        {"rax", RAX}};
    auto it = kRegs.find(name);
    return it == kRegs.end() ? -1 : it->second;
  }

  // Lean selection reads a memory parameter in the caller's copy, whose
  // address arrives with the call, when the body never writes it or lets
  // its address escape: a generated caller always passes a copy of its
  // own, which no one else sees. (A C caller's bytes are copied as ever.)
  // Marks such parameters with -1 until bindParams stores their address.
  void planAddressHomes() {
    addrHomes_.assign(fn_.Slots.size(), 0);
    if (!options_.Lean) return;
    uses_ = AnalyzeSlotUses(pool_, fn_);
    if (options_.CConvention) return;
    for (lir::SlotID p : fn_.Params) {
      auto i = static_cast<size_t>(p);
      Index t = fn_.Slots[i].Type;
      if (uses_.Written[i] || uses_.Escapes[i] || regOf(p) >= 0) continue;
      if (pool_.GetIf<intern::StructType>(t) == nullptr && pool_.GetIf<intern::TupleType>(t) == nullptr) continue;
      if (Classify(&pool_, t).Travel == TravelClass::TravelMemory) addrHomes_[i] = -1;
    }
  }

  int32_t addrHome(lir::SlotID s) const {
    if (s < 0 || static_cast<size_t>(s) >= addrHomes_.size()) return 0;
    return addrHomes_[static_cast<size_t>(s)];
  }

  // ---- types

  bool hasValue(Index t) const { return t != 0 && !intern::IsNoValue(pool_, t); }

  // How a value of the type travels in registers.
  support::Result<Val> travel(Index t) const {
    if (!hasValue(t)) return Val::None;
    if (ScalarWidth(&pool_, t)) return Val::Scalar;
    Classification c = Classify(&pool_, t);
    switch (c.Travel) {
      case TravelClass::TravelNone: return Val::None;
      case TravelClass::TravelInteger:
      case TravelClass::TravelSSE: return Val::Scalar;
      case TravelClass::TravelPair: return Val::Pair;
      case TravelClass::TravelMemory: return Val::Memory;
    }
    return Val::None;
  }

  // The width and extension of a scalar at rest; aggregates that travel in
  // one register move as a whole word.
  MemAccess access(Index t) const {
    if (auto a = ScalarMemAccess(&pool_, t)) return *a;
    return {8, false};
  }

  // Brings RAX back to the value range of the type after arithmetic that
  // may have carried past its width.
  void narrow(Index t) {
    MemAccess a = access(t);
    if (a.Width >= 8) return;
    emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = a.Width, .Signed = a.Signed});
  }

  uint32_t size(Index t) const { return ValueSize(&pool_, t); }
  // The size of a value in the frame; a value too large for any frame
  // marks the function as failed and counts as one word meanwhile.
  int32_t bytes(Index t) {
    uint32_t n = size(t);
    if (n > kMaxFrame) {
      tooLarge_ = true;
      return 8;
    }
    return static_cast<int32_t>(n);
  }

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
  void loadM(GPReg dst, Mem m, uint8_t width, bool sign) {
    if (m.Frame) {
      load(dst, m.Off, width, sign);
    } else {
      loadBase(dst, m.Base, m.Disp, width, sign);
    }
  }
  void storeM(Mem m, GPReg src, uint8_t width) {
    if (m.Frame) {
      store(m.Off, src, width);
    } else {
      storeBase(m.Base, m.Disp, src, width);
    }
  }

  // The n bytes (1 to 8) of an aggregate that travels in a register, read
  // and written without touching the bytes after them: a size that is no
  // single access is read as two overlapping ones (n - w bytes apart),
  // written as 4, 2 and 1 bytes. RCX is the scratch register; m's base is
  // not RCX, and for a store not `src` either.
  void loadBytes(GPReg dst, Mem m, int32_t n) {
    if (n == 1 || n == 2 || n == 4 || n == 8) {
      loadM(dst, m, static_cast<uint8_t>(n), false);
      return;
    }
    int32_t w = n < 4 ? 2 : 4;
    loadM(RCX, m.plus(n - w), static_cast<uint8_t>(w), false);
    loadM(dst, m, static_cast<uint8_t>(w), false);
    binImm(lir::OpKind::Shl, RCX, 8 * (n - w));
    bin(lir::OpKind::Or, dst, RCX);
  }
  void storeBytes(Mem m, GPReg src, int32_t n) {
    if (n == 1 || n == 2 || n == 4 || n == 8) {
      storeM(m, src, static_cast<uint8_t>(n));
      return;
    }
    mov(RCX, src);
    int32_t k = 0;
    for (int32_t w : {4, 2, 1}) {
      if (k + w > n) continue;
      storeM(m.plus(k), RCX, static_cast<uint8_t>(w));
      k += w;
      if (k < n) binImm(lir::OpKind::Shr, RCX, 8 * w);
    }
  }

  // Loads the value of type t at m by the value convention; a memory value
  // is read where it lies (whoever takes it copies it).
  support::Result<Val> loadMem(Mem m, Index t) {
    auto v = travel(t);
    if (!v) return v;
    switch (*v) {
      case Val::None: break;
      case Val::Scalar:
        if (auto a = ScalarMemAccess(&pool_, t)) {
          loadM(RAX, m, a->Width, a->Signed);
        } else {
          loadBytes(RAX, m, std::min<int32_t>(bytes(t), 8));
        }
        break;
      case Val::Pair:
        // RDX first: the base may be RAX.
        loadBytes(RDX, m.plus(8), std::clamp<int32_t>(bytes(t) - 8, 1, 8));
        loadM(RAX, m, 8, false);
        break;
      case Val::Memory:
        if (m.Frame) {
          leaFrame(RAX, m.Off);
        } else if (m.Disp != 0) {
          emit({.Kind = K::Lea, .DstReg = RAX, .SrcReg = m.Base, .Width = 8, .Disp = m.Disp});
        } else {
          mov(RAX, m.Base);
        }
        break;
    }
    return v;
  }

  // Stores the value of type t, as the selected expression left it (RAX,
  // RAX:RDX, or the address of a memory value in RAX), at m, whose base is
  // neither RAX, RCX nor RDX. A memory value is copied through RCX in 8,
  // 4, 2 and 1 bytes, so nothing past it is written.
  support::Error storeMem(Mem m, Index t, Val v) {
    switch (v) {
      case Val::None: break;
      case Val::Scalar:
        if (auto a = ScalarMemAccess(&pool_, t)) {
          storeM(m, RAX, a->Width);
        } else {
          storeBytes(m, RAX, std::min<int32_t>(bytes(t), 8));
        }
        break;
      case Val::Pair:
        storeM(m, RAX, 8);
        storeBytes(m.plus(8), RDX, std::clamp<int32_t>(bytes(t) - 8, 1, 8));
        break;
      case Val::Memory: {
        int32_t n = bytes(t);
        if (n > kUnrolledCopy) {
          if (m.Frame) {
            leaFrame(RDI, m.Off);
          } else {
            addressOf(RDI, m.Base, m.Disp);
          }
          mov(RSI, RAX);
          bulkCopy(n);
          break;
        }
        int32_t k = 0;
        for (int32_t w : {8, 4, 2, 1}) {
          for (; k + w <= n; k += w) {
            loadBase(RCX, RAX, k, static_cast<uint8_t>(w), false);
            storeM(m.plus(k), RCX, static_cast<uint8_t>(w));
          }
        }
        break;
      }
    }
    return {};
  }

  support::Result<Val> loadAt(int32_t off, Index t) { return loadMem({true, off}, t); }
  support::Error storeAt(int32_t off, Index t, Val v) { return storeMem({true, off}, t, v); }
  support::Result<Val> loadVia(GPReg base, int32_t disp, Index t) { return loadMem({false, 0, base, disp}, t); }
  support::Error storeVia(GPReg base, int32_t disp, Index t, Val v) { return storeMem({false, 0, base, disp}, t, v); }

  // A pair returned to C goes where the C plan puts its eightbytes: the
  // SSE ones in XMM registers, the integer ones in RAX, then RDX.
  support::Error placeCResult(Index t) {
    auto planned = PlanCMarshal(pool_, {}, t);
    if (!planned) return fail("C-callable function: " + planned.error().Message());
    const std::vector<ArgPiece>& pieces = planned->Result;
    for (const ArgPiece& p : pieces) {
      if (!p.Reg.starts_with("xmm")) continue;
      emit({.Kind = K::XmmFromGP, .DstReg = static_cast<GPReg>(p.XmmIndex()), .SrcReg = p.Part == 0 ? RAX : RDX});
    }
    for (const ArgPiece& p : pieces) {
      if (p.Reg == "rax" && p.Part == 1) mov(RAX, RDX);
      if (p.Reg == "rdx" && p.Part == 0) return fail("C result with its integer eightbytes swapped");
    }
    return {};
  }

  // Copies above this size go through the string instruction: copying
  // eight bytes per instruction pair would make the code as large as the
  // value (a million-element array local is 16 MB of code).
  static constexpr int32_t kUnrolledCopy = 64;

  // dst = base + disp.
  void addressOf(GPReg dst, GPReg base, int32_t disp) {
    if (disp != 0) {
      emit({.Kind = K::Lea, .DstReg = dst, .SrcReg = base, .Width = 8, .Disp = disp});
    } else if (dst != base) {
      mov(dst, base);
    }
  }

  // Copies n bytes from [RSI] to [RDI] with `rep movsq`, then the tail of
  // fewer than 8 bytes through RCX; RSI, RDI and RCX change.
  void bulkCopy(int64_t n) {
    movImm(RCX, n / 8);
    op(K::RepMovsq);
    int32_t k = 0;
    for (int32_t w : {4, 2, 1}) {
      for (; k + w <= n % 8; k += w) {
        loadBase(RCX, RSI, k, static_cast<uint8_t>(w), false);
        storeBase(RDI, k, RCX, static_cast<uint8_t>(w));
      }
    }
  }

  // Copies bytes [from, n) of [src] to [dst] through RCX; nothing past them
  // is written. dst and src keep their values; dst is not RSI.
  void copyBlock(GPReg dst, GPReg src, int32_t n, int32_t from = 0) {
    if (n - from > kUnrolledCopy) {
      addressOf(RSI, src, from);
      addressOf(RDI, dst, from);
      bulkCopy(n - from);
      return;
    }
    int32_t k = from;
    for (int32_t w : {8, 4, 2, 1}) {
      for (; k + w <= n; k += w) {
        loadBase(RCX, src, k, static_cast<uint8_t>(w), false);
        storeBase(dst, k, RCX, static_cast<uint8_t>(w));
      }
    }
  }

  // ---- statements

  // A statement that is a root of the region tree stamps what it selects
  // with its id; the enclosing root's id comes back after it.
  support::Error stmt(const lir::Node* node) {
    if (node == nullptr) return fail("missing node");
    auto root = rootIDs_.find(node);
    if (root == rootIDs_.end()) return stmtIn(node);
    InstID outer = curRoot_;
    curRoot_ = root->second;
    support::Error err = stmtIn(node);
    curRoot_ = outer;
    return err;
  }

  support::Error stmtIn(const lir::Node* node) {
    switch (node->Kind) {
      case lir::NodeKind::Block: {
        auto* b = node->As<lir::Block>();
        return block(*b, false);
      }
      case lir::NodeKind::Loop: {
        auto* l = node->As<lir::Loop>();
        if (auto plan = vecPlans_.find(l); plan != vecPlans_.end()) {
          if (auto err = EmitVecPreamble(*this, *plan->second)) return err;
        }
        if (options_.Prefetch) emitLoopPrefetch(*l);
        int64_t top = newLabel();
        label(top);
        labels_[l->Label] = top;
        if (auto err = stmt(l->Body)) return err;
        labels_.erase(l->Label);
        return {};
      }
      case lir::NodeKind::Br: {
        auto target = lookupLabel(node->As<lir::Br>()->Label);
        if (!target) return target.error();
        jmp(*target);
        return {};
      }
      case lir::NodeKind::BrIf: {
        auto* b = node->As<lir::BrIf>();
        auto target = lookupLabel(b->Label);
        if (!target) return target.error();
        return branchIf(b->Cond, *target);
      }
      case lir::NodeKind::If: return ifNode(*node->As<lir::If>(), false);
      case lir::NodeKind::Switch: return switchNode(*node->As<lir::Switch>());
      case lir::NodeKind::Return: return returnNode(*node->As<lir::Return>());
      case lir::NodeKind::Panic: return panicStmt(*node->As<lir::Panic>());
      case lir::NodeKind::DeferRegister: return deferRegister(*node->As<lir::DeferRegister>());
      case lir::NodeKind::DeferRunAll: return runDefers(false);
      case lir::NodeKind::Recover: return recoverNode(*node->As<lir::Recover>());
      case lir::NodeKind::Let: {
        auto* l = node->As<lir::Let>();
        return setSlot(l->Slot, l->Init);
      }
      case lir::NodeKind::Set: {
        auto* s = node->As<lir::Set>();
        return setSlot(s->Slot, s->Value);
      }
      default: {
        auto v = expr(node);
        return v ? Error() : v.error();
      }
    }
  }

  support::Result<int64_t> lookupLabel(lir::LabelID l) {
    auto it = labels_.find(l);
    if (it == labels_.end()) return fail("branch to unknown label " + std::to_string(l));
    branched_.insert(it->second);
    return it->second;
  }

  // A block's statements; as a value its last statement gives the value.
  support::Result<Val> blockValue(const lir::Block& b, bool value) {
    int64_t end = newLabel();
    labels_[b.Label] = end;
    Val v = Val::None;
    for (size_t i = 0; i < b.Stmts.size(); i++) {
      if (b.Stmts[i] == earlyIf_) continue;
      if (value && i + 1 == b.Stmts.size()) {
        auto got = expr(b.Stmts[i]);
        if (!got) return got;
        v = *got;
      } else if (auto err = stmt(b.Stmts[i])) {
        return err;
      }
    }
    labels_.erase(b.Label);
    // A block that no branch leaves needs no label at its end.
    if (branched_.contains(end)) label(end);
    return v;
  }
  support::Error block(const lir::Block& b, bool value) {
    auto v = blockValue(b, value);
    return v ? Error() : v.error();
  }

  // A condition that is an integer comparison (or its negation) sets the
  // flags and is branched on directly; any other is computed and tested.
  // The code is the condition under which `cond` holds; nullopt when
  // nothing was emitted.
  support::Result<std::optional<uint8_t>> condFlags(const lir::Node* cond) {
    if (auto* u = cond->As<lir::UnOp>(); u != nullptr && u->Op == lir::OpKind::Not) {
      auto* p = pool_.GetIf<intern::PrimitiveType>(u->Operand->Type());
      if (p == nullptr || p->Kind != intern::PrimKind::Bool) return std::optional<uint8_t>{};
      auto inner = condFlags(u->Operand);
      if (!inner) return inner;
      if (*inner) return std::optional<uint8_t>{static_cast<uint8_t>(**inner ^ 1)};
      auto v = expr(u->Operand);
      if (!v) return v.error();
      testRAX();
      return std::optional<uint8_t>{CCEqual};
    }
    auto* b = cond->As<lir::BinOp>();
    if (b == nullptr || !isCompare(b->Op)) return std::optional<uint8_t>{};
    Index lt = b->L->Type();
    if (isFloat(lt) || (!isScalarInt(lt) && !isPointer(lt) && !isBoolOrEnum(lt))) return std::optional<uint8_t>{};
    // A constant that fits an immediate is compared with the left value
    // where it stands: in its register home, or in RAX.
    if (auto imm = immediateOperand(*b)) {
      int home = registerHomeOf(b->L);
      if (home < 0) {
        auto lv = expr(b->L);
        if (!lv) return lv.error();
        if (*lv != Val::Scalar) return fail(std::string(lir::String(b->Op)) + " of aggregates");
        home = RAX;
      }
      emit({.Kind = K::Cmp, .DstReg = static_cast<GPReg>(home), .HasImm = true, .Imm = *imm, .Width = 8});
      return std::optional<uint8_t>{compareCC(b->Op, isSigned(lt))};
    }
    if (auto err = operands(*b)) return err;
    emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
    return std::optional<uint8_t>{compareCC(b->Op, isSigned(lt))};
  }
  bool isBoolOrEnum(Index t) const {
    if (auto* p = pool_.GetIf<intern::PrimitiveType>(t)) return p->Kind == intern::PrimKind::Bool;
    auto* e = pool_.GetIf<intern::EnumType>(t);
    return e != nullptr && !intern::EnumHasPayload(*e);
  }
  static bool isCompare(lir::OpKind o) {
    using O = lir::OpKind;
    return o == O::Eq || o == O::Ne || o == O::Lt || o == O::Le || o == O::Gt || o == O::Ge;
  }
  static uint8_t compareCC(lir::OpKind o, bool sign) {
    using O = lir::OpKind;
    switch (o) {
      case O::Eq: return CCEqual;
      case O::Ne: return CCNotEqual;
      case O::Lt: return sign ? CCLess : CCBelow;
      case O::Le: return sign ? CCLessEqual : CCBelowEqual;
      case O::Gt: return sign ? CCGreater : CCAbove;
      default: return sign ? CCGreaterEqual : CCAboveEqual;
    }
  }
  support::Error branchIf(const lir::Node* cond, int64_t target) { return branchOn(cond, target, true); }
  support::Error branchUnless(const lir::Node* cond, int64_t target) { return branchOn(cond, target, false); }
  // Jumps to target when cond is `when`: on the flags of a comparison, else
  // on the value's truth.
  support::Error branchOn(const lir::Node* cond, int64_t target, bool when) {
    auto cc = condFlags(cond);
    if (!cc) return cc.error();
    if (*cc) {
      jcc(when ? **cc : static_cast<uint8_t>(**cc ^ 1), target);
      return {};
    }
    auto v = expr(cond);
    if (!v) return v.error();
    testRAX();
    jcc(when ? CCNotEqual : CCEqual, target);
    return {};
  }

  // The two operands of an integer operation: the left in RAX, the right
  // in RCX. A constant or a slot on the right is read straight into RCX;
  // otherwise the left waits in a temporary while the right is computed.
  support::Error operands(const lir::BinOp& b) {
    if (swappable(b)) {
      auto rv = expr(b.R);
      if (!rv) return rv.error();
      if (*rv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
      simpleInto(RCX, b.L);
      return {};
    }
    auto lv = expr(b.L);
    if (!lv) return lv.error();
    if (*lv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
    if (simpleInto(RCX, b.R)) return {};
    int32_t left = temp(8);
    store(left, RAX, 8);
    auto rv = expr(b.R);
    if (!rv) return rv.error();
    if (*rv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
    mov(RCX, RAX);
    load(RAX, left, 8, false);
    return {};
  }

  // Lean selection of a commutative operation (or an equality test) whose
  // left operand is a constant or a scalar slot that the right one cannot
  // write: the right is computed first and the left read after it, so the
  // left need not wait in a temporary. The search for writes is bounded.
  bool swappable(const lir::BinOp& b) const {
    using O = lir::OpKind;
    if (!options_.Lean) return false;
    if (b.Op != O::Add && b.Op != O::Mul && b.Op != O::And && b.Op != O::Or && b.Op != O::Xor && b.Op != O::Eq &&
        b.Op != O::Ne) {
      return false;
    }
    if (!simpleOperand(b.L) || simpleOperand(b.R)) return false;
    int budget = 64;
    return !mayWrite(b.R, budget);
  }
  // Whether `n` may write a slot or memory, or holds more nodes than
  // `budget` allows.
  static bool mayWrite(const lir::Node* n, int& budget) {
    if (--budget < 0) return true;
    switch (n->Kind) {
      case lir::NodeKind::Call: case lir::NodeKind::CallIndirect: case lir::NodeKind::Intrinsic:
      case lir::NodeKind::Let: case lir::NodeKind::Set: case lir::NodeKind::Store:
      case lir::NodeKind::FieldSet: case lir::NodeKind::GlobalSet: case lir::NodeKind::Recover:
      case lir::NodeKind::DeferRegister: case lir::NodeKind::DeferRunAll:
        return true;
      default:
        break;
    }
    bool writes = false;
    lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) { writes = writes || mayWrite(c, budget); });
    return writes;
  }
  // What simpleInto reads.
  bool simpleOperand(const lir::Node* n) const {
    if (auto* c = n->As<lir::Const>()) {
      return (isScalarInt(c->Type()) || isBoolOrEnum(c->Type())) && static_cast<bool>(ConstIntBits(pool_, *c));
    }
    if (auto* g = n->As<lir::Get>()) {
      if (g->Slot < 0 || static_cast<size_t>(g->Slot) >= homes_.size()) return false;
      auto v = travel(fn_.Slots[static_cast<size_t>(g->Slot)].Type);
      return v && *v == Val::Scalar;
    }
    return false;
  }

  // Reads an integer constant or a scalar slot into `r` without touching
  // another register; false (nothing emitted) for anything else.
  bool simpleInto(GPReg r, const lir::Node* n) {
    if (auto* c = n->As<lir::Const>()) {
      if (!isScalarInt(c->Type()) && !isBoolOrEnum(c->Type())) return false;
      auto bits = ConstIntBits(pool_, *c);
      if (!bits) return false;
      movImm(r, narrowBits(c->Type(), *bits));
      return true;
    }
    if (auto* g = n->As<lir::Get>()) {
      if (g->Slot < 0 || static_cast<size_t>(g->Slot) >= homes_.size()) return false;
      Index t = fn_.Slots[static_cast<size_t>(g->Slot)].Type;
      auto v = travel(t);
      if (!v || *v != Val::Scalar) return false;
      MemAccess a = access(t);
      if (int home = regOf(g->Slot); home >= 0) {
        mov(r, static_cast<GPReg>(home));
      } else {
        load(r, homeOff(g->Slot), a.Width, a.Signed);
      }
      return true;
    }
    return false;
  }

  // The register home of a scalar slot read; -1 for any other node.
  int registerHomeOf(const lir::Node* n) const {
    auto* g = n->As<lir::Get>();
    if (g == nullptr || g->Slot < 0 || static_cast<size_t>(g->Slot) >= homes_.size()) return -1;
    auto v = travel(fn_.Slots[static_cast<size_t>(g->Slot)].Type);
    if (!v || *v != Val::Scalar) return -1;
    return regOf(g->Slot);
  }

  // The right operand of an integer operation as the immediate its
  // register would hold, when it is a constant a 32-bit immediate holds.
  std::optional<int64_t> immediateOperand(const lir::BinOp& b) const {
    auto* c = b.R->As<lir::Const>();
    if (c == nullptr || !isScalarInt(c->Type()) || !isScalarInt(b.L->Type())) return std::nullopt;
    auto bits = ConstIntBits(pool_, *c);
    if (!bits) return std::nullopt;
    int64_t v = narrowBits(c->Type(), *bits);
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return v;
  }

  // An integer's bits as a value of type t holds them in a register:
  // extended from the type's width.
  int64_t narrowBits(Index t, int64_t bits) const {
    MemAccess a = access(t);
    switch (a.Width) {
      case 1: return a.Signed ? int64_t{static_cast<int8_t>(bits)} : int64_t{static_cast<uint8_t>(bits)};
      case 2: return a.Signed ? int64_t{static_cast<int16_t>(bits)} : int64_t{static_cast<uint16_t>(bits)};
      case 4: return a.Signed ? int64_t{static_cast<int32_t>(bits)} : int64_t{static_cast<uint32_t>(bits)};
      default: return bits;
    }
  }

  support::Result<Val> ifValue(const lir::If& n, bool value) {
    if (value && n.Else == nullptr) return fail("If used as a value without Else");
    int64_t elseL = newLabel(), end = newLabel();
    if (auto err = branchUnless(n.Cond, elseL)) return err;
    Val v = Val::None;
    if (value) {
      auto got = expr(n.Then);
      if (!got) return got;
      v = *got;
    } else if (auto err = stmt(n.Then)) {
      return err;
    }
    jmp(end);
    label(elseL);
    if (n.Else != nullptr) {
      if (value) {
        auto got = expr(n.Else);
        if (!got) return got;
        // An arm that never ends (a panic, a branch away) leaves no value.
        if (v == Val::None) v = *got;
      } else if (auto err = stmt(n.Else)) {
        return err;
      }
    }
    label(end);
    return v;
  }
  support::Error ifNode(const lir::If& n, bool value) {
    auto v = ifValue(n, value);
    return v ? Error() : v.error();
  }

  // The subject waits in a temporary; each arm value is compared in turn.
  support::Error switchNode(const lir::Switch& s) {
    auto v = switchValue(s, false);
    return v ? Error() : v.error();
  }
  // A switch used as a value leaves its arm's value as the convention has
  // it; an arm that never ends leaves none.
  support::Result<Val> switchValue(const lir::Switch& s, bool value) {
    Val result = Val::None;
    auto body = [&](const lir::Node* n) -> Error {
      if (!value) return stmt(n);
      auto got = expr(n);
      if (!got) return got.error();
      if (result == Val::None) result = *got;
      return {};
    };
    auto v = expr(s.Subject);
    if (!v) return v.error();
    if (*v != Val::Scalar) return fail("Switch on an aggregate");
    int32_t subject = temp(8);
    store(subject, RAX, 8);
    int64_t end = newLabel();
    std::vector<int64_t> arms;
    for (const lir::SwitchArm& arm : s.Arms) {
      int64_t at = newLabel();
      arms.push_back(at);
      for (Index value : arm.Values) {
        lir::Const c;
        c.Meta.Ty = s.Subject->Type();
        c.Value = value;
        auto bits = ConstIntBits(pool_, c);
        if (!bits) return fail("Switch on a value that is not an integer");
        load(RAX, subject, 8, false);
        movImm(RCX, *bits);
        emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
        jcc(CCEqual, at);
      }
    }
    if (s.Default != nullptr) {
      if (auto err = body(s.Default)) return err;
    }
    jmp(end);
    for (size_t i = 0; i < s.Arms.size(); i++) {
      label(arms[i]);
      if (auto err = body(s.Arms[i].Body)) return err;
      jmp(end);
    }
    label(end);
    return result;
  }

  support::Error setSlot(lir::SlotID slot, const lir::Node* value) {
    if (slot < 0 || static_cast<size_t>(slot) >= homes_.size()) {
      return fail("slot " + std::to_string(slot) + " out of range");
    }
    int32_t off = homeOff(slot);
    Index t = fn_.Slots[static_cast<size_t>(slot)].Type;
    if (int home = regOf(slot); home >= 0) {
      if (value == nullptr) {
        movImm(static_cast<GPReg>(home), 0);
        return {};
      }
      auto v = expr(value);
      if (!v) return v.error();
      if (*v == Val::None) return {};
      if (*v != Val::Scalar) return fail("a register slot set from a non-scalar value");
      writeHome(home, RAX, t);
      return {};
    }
    if (value == nullptr) {
      if (!hasValue(t)) return {};
      // A slot declared without a value starts as zero bytes.
      int32_t n = std::max<int32_t>(8, Round(hasValue(t) ? bytes(t) : 8, 8));
      movImm(RAX, 0);
      for (int32_t k = 0; k < n; k += 8) store(off - k, RAX, 8);
      return {};
    }
    if (auto* c = value->As<lir::Call>(); c != nullptr && resultInHome(slot, *c)) {
      CallSite site;
      site.Sym = c->Target;
      site.SretInto = off;
      auto v = callCommon(c->Args, c->Type(), site, c->Src(), c->CanPanic, c->ReadsFrame);
      return v ? Error() : v.error();
    }
    auto v = expr(value);
    if (!v) return v.error();
    if (*v == Val::None) return {};
    return storeAt(off, t, *v);
  }

  // Lean selection hands a call whose result travels in memory the slot's
  // own home as its result buffer when no one but this function can read
  // the slot (its address never escapes) and a panic in the callee, which
  // may leave the home half-written, ends this function too (it registers
  // no defers). The arguments are copied before the call, so `r = f(r)`
  // still reads the old value.
  bool resultInHome(lir::SlotID slot, const lir::Call& c) const {
    auto i = static_cast<size_t>(slot);
    if (!options_.Lean || c.CABI || c.Target.empty() || i >= uses_.Escapes.size() || uses_.Escapes[i]) return false;
    if (addrHome(slot) != 0 || fn_.DeferSites > 0 || fn_.HasLoopDefer) return false;
    Index t = fn_.Slots[i].Type;
    return c.Type() == t && hasValue(t) && Classify(&pool_, t).Travel == TravelClass::TravelMemory;
  }

  support::Error returnNode(const lir::Return& r) {
    if (inDeferBody_) return deferReturn(r);
    if (auto* m = r.Value != nullptr ? r.Value->As<lir::MakeStruct>() : nullptr; m != nullptr && buildsInResult(*m)) {
      if (auto err = makeStructVia(*m, sretOff_)) return err;
      if (heldSret_) {
        mov(RAX, R10);
      } else {
        load(RAX, sretOff_, 8, false);
      }
      emitEpilogue();
      return {};
    }
    if (r.Value != nullptr) {
      auto got = expr(r.Value);
      if (!got) return got.error();
      Val v = *got;
      Index t = r.Value->Type();
      if (deferCap_ > 0) {
        // The deferred bodies clobber every register: the value waits in
        // the result slot, where a body's own return may replace it.
        if (auto err = spillResult(t, v)) return err;
        if (auto err = runDefers(false)) return err;
        auto back = reloadResult();
        if (!back) return back.error();
        v = *back;
        t = fn_.Result;
      }
      if (auto err = returnValue(t, v)) return err;
    } else {
      if (deferCap_ > 0) {
        if (auto err = runDefers(false)) return err;
      }
      if (options_.Main) movImm(RAX, 0);
    }
    emitEpilogue();
    return {};
  }

  // The value the convention left, as the caller takes it.
  support::Error returnValue(Index t, Val v) {
    if (options_.MainResult) {
      if (auto err = hostExitStatus(t, v)) return err;
    } else if (v == Val::Memory) {
      if (sretOff_ == 0) return fail("Return of a memory-class value without a result buffer");
      // The value is copied into the caller's buffer, whose address is
      // the result.
      load(RDX, sretOff_, 8, false);
      copyBlock(RDX, RAX, bytes(t));
      mov(RAX, RDX);
    } else if (v == Val::Scalar && isFloat(t)) {
      emit({.Kind = K::XmmFromGP, .DstReg = 0, .SrcReg = RAX});
    } else if (v == Val::Pair && options_.CConvention) {
      if (auto err = placeCResult(t)) return err;
    } else if (v == Val::None && options_.Main) {
      movImm(RAX, 0);
    }
    return {};
  }

  // ---- defers: a stack of 4-byte site ids in the frame, run most recent
  // first at a return, at DeferRunAll and while a panic unwinds.

  void setupDefers() {
    if (fn_.DeferSites <= 0 || fn_.Body == nullptr) return;
    deferCap_ = fn_.HasLoopDefer ? static_cast<int64_t>(native::kLoopDeferCapacity) : fn_.DeferSites;
    deferStackOff_ = temp(static_cast<int32_t>(deferCap_ * 4));
    deferCountOff_ = temp(8);
    returnedOff_ = temp(8);
    deferTopOff_ = temp(8);
    movImm(RAX, 0);
    store(deferCountOff_, RAX, 8);
    deferBodies_.assign(static_cast<size_t>(fn_.DeferSites), nullptr);
    // The result slot holds the declared result or any returned value,
    // whichever is larger.
    int32_t size = hasValue(fn_.Result) ? bytes(fn_.Result) : 0;
    lir::Walk(fn_.Body, [&](lir::Node* n) {
      if (auto* d = n->As<lir::DeferRegister>()) {
        if (d->Site >= 0 && d->Site < fn_.DeferSites) deferBodies_[static_cast<size_t>(d->Site)] = d->Body;
      }
      if (auto* r = n->As<lir::Return>(); r != nullptr && r->Value != nullptr && hasValue(r->Value->Type())) {
        size = std::max(size, bytes(r->Value->Type()));
      }
    });
    resultOff_ = temp(std::max(16, Round(size, 8)));
  }

  support::Error deferRegister(const lir::DeferRegister& d) {
    if (deferCap_ == 0 || d.Site < 0 || d.Site >= fn_.DeferSites) return fail("defer site outside the function's sites");
    load(RAX, deferCountOff_, 8, false);
    if (fn_.HasLoopDefer) {
      cmpImm(RAX, deferCap_);
      jcc(CCAboveEqual, coldRaise(native::kDeferStackOverflow));
    }
    leaFrame(RCX, deferStackOff_);
    binImm(lir::OpKind::Shl, RAX, 2);
    bin(lir::OpKind::Add, RCX, RAX);
    movImm(RAX, d.Site);
    storeBase(RCX, 0, RAX, 4);
    load(RAX, deferCountOff_, 8, false);
    binImm(lir::OpKind::Add, RAX, 1);
    store(deferCountOff_, RAX, 8);
    return {};
  }

  // Pops and runs every registered body; on the panic path `recover`
  // bodies run and a body's return ends the panic.
  support::Error runDefers(bool panicPath) {
    if (deferCap_ == 0) return {};
    int64_t head = newLabel(), done = newLabel();
    label(head);
    load(RAX, deferCountOff_, 8, false);
    testRAX();
    jcc(CCEqual, done);
    binImm(lir::OpKind::Sub, RAX, 1);
    store(deferCountOff_, RAX, 8);
    leaFrame(RCX, deferStackOff_);
    binImm(lir::OpKind::Shl, RAX, 2);
    bin(lir::OpKind::Add, RCX, RAX);
    loadBase(RAX, RCX, 0, 4, false);
    store(deferTopOff_, RAX, 8);
    bool wasBody = inDeferBody_, wasPanic = panicPath_;
    inDeferBody_ = true;
    panicPath_ = panicPath;
    support::Error err;
    for (size_t site = 0; site < deferBodies_.size() && !err; site++) {
      if (deferBodies_[site] == nullptr) continue;
      int64_t next = newLabel();
      load(RAX, deferTopOff_, 8, false);
      cmpImm(RAX, static_cast<int64_t>(site));
      jcc(CCNotEqual, next);
      deferBodyEnds_.push_back(next);
      err = stmt(deferBodies_[site]);
      deferBodyEnds_.pop_back();
      label(next);
    }
    inDeferBody_ = wasBody;
    panicPath_ = wasPanic;
    if (err) return Error::New("defer body: " + err.Message());
    jmp(head);
    label(done);
    return {};
  }

  // A return inside a deferred body stores its value in the result slot,
  // marks that a body returned (which ends a panic) and goes back to the
  // run loop.
  support::Error deferReturn(const lir::Return& r) {
    if (panicPath_) setPanicking(0);
    if (r.Value != nullptr) {
      auto v = expr(r.Value);
      if (!v) return v.error();
      if (auto err = spillResult(r.Value->Type(), *v)) return err;
    }
    movImm(RAX, 1);
    store(returnedOff_, RAX, 8);
    jmp(deferBodyEnds_.back());
    return {};
  }

  support::Error recoverNode(const lir::Recover& n) {
    if (!panicPath_) return {};
    int64_t skip = newLabel();
    load(RAX, returnedOff_, 8, false);
    testRAX();
    jcc(CCNotEqual, skip);
    if (n.Slot >= 0 && static_cast<size_t>(n.Slot) < homes_.size() && hasValue(fn_.Slots[static_cast<size_t>(n.Slot)].Type)) {
      // The binder is a string: the record begins with the message's
      // address and length, laid out as a string value is, and the slot
      // takes a copy of those 16 bytes (not the record's address).
      if (regOf(n.Slot) >= 0) return fail("recover binder in a register home");
      leaSym(RAX, std::string(native::kPanicRecord));
      if (auto err = storeAt(homeOff(n.Slot), fn_.Slots[static_cast<size_t>(n.Slot)].Type, Val::Memory)) return err;
    }
    if (auto err = stmt(n.Body)) return err;
    label(skip);
    return {};
  }

  void setPanicking(int64_t v) {
    leaSym(RCX, std::string(native::kPanicking));
    movImm(RAX, v);
    storeBase(RCX, 0, RAX, 4);
  }

  support::Error spillResult(Index t, Val v) {
    if (v == Val::None) return {};
    return storeAt(resultOff_, t, v);
  }
  support::Result<Val> reloadResult() {
    if (!hasValue(fn_.Result)) return Val::None;
    return loadAt(resultOff_, fn_.Result);
  }

  // main's Result becomes the process exit status: the success payload,
  // zero-extended, when the tag is 0, and 1 otherwise.
  support::Error hostExitStatus(Index t, Val v) {
    auto* e = pool_.GetIf<intern::EnumType>(t);
    if (e == nullptr) return fail("main result that is not a Result");
    Index payload = 0;
    for (const intern::VariantEntry& variant : e->Variants) {
      if (variant.Name == "Ok" || variant.Name == "Some") {
        if (variant.Payload.size() != 1) return fail("success variant without one payload");
        payload = variant.Payload[0];
        break;
      }
    }
    if (payload == 0) return fail("main result without a success variant");
    int64_t errL = newLabel(), done = newLabel();
    uint8_t w = 0;
    if (auto a = ScalarMemAccess(&pool_, payload)) {
      w = a->Width;
    } else {
      uint32_t n = size(payload);
      if (n > 4) return fail("success payload " + intern::Format(pool_, payload) + " too wide for exit status");
      w = n <= 1 ? 1 : n == 2 ? 2 : 4;
    }
    switch (v) {
      case Val::Scalar:
      case Val::Pair:
        emit({.Kind = K::Ext, .DstReg = RCX, .SrcReg = RAX, .Width = 4});
        emit({.Kind = K::Cmp, .DstReg = RCX, .HasImm = true, .Imm = 0, .Width = 4});
        jcc(CCNotEqual, errL);
        emit({.Kind = K::Bin, .DstReg = RAX, .HasImm = true, .Imm = 32, .Width = 8,
              .BinOp = lir::OpKind::Shr});
        break;
      case Val::Memory:
        mov(RCX, RAX);
        loadBase(RAX, RCX, 0, 4, false);
        emit({.Kind = K::Cmp, .DstReg = RAX, .HasImm = true, .Imm = 0, .Width = 4});
        jcc(CCNotEqual, errL);
        loadBase(RAX, RCX, 4, w, false);
        break;
      case Val::None:
        return fail("main result without a value");
    }
    if (w == 8) {
      emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 4});
    } else if (w < 4) {
      emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = w});
    }
    jmp(done);
    label(errL);
    // The error value lies 4 bytes into the Result; its address waits in
    // the frame while the report calls out.
    int32_t errAt = temp(8);
    if (v == Val::Memory) {
      mov(RAX, RCX);
    } else {
      int32_t held = temp(16);
      store(held, RAX, 8);
      store(held - 8, RDX, 8);
      leaFrame(RAX, held);
    }
    binImm(lir::OpKind::Add, RAX, 4);
    store(errAt, RAX, 8);
    if (auto err = emitErrorReport(errAt)) return err;
    movImm(RAX, native::kExitError);
    label(done);
    return {};
  }

  // The report of main's error on standard error: "error: ", its message,
  // a newline and, when its type's "@errstack" answers a block of call-site
  // records, their lines. The message comes from the type's "@errmsg"
  // method or, for an error code, from the program's table of messages; a
  // union of error types reports the member its tag selects. `errAt` holds
  // the error value's address.
  support::Error emitErrorReport(int32_t errAt) {
    const lir::Module* p = options_.Program;
    Index e = p == nullptr ? 0 : p->ErrorType;
    writeConst(std::string(native::kErrorPrefix));
    int64_t written = newLabel();
    if (auto* u = e == 0 ? nullptr : pool_.GetIf<intern::UnionType>(e)) {
      auto members = pool_.SeqGet(u->Members);
      for (size_t i = 0; i < members.size(); i++) {
        int64_t next = newLabel();
        if (i + 1 < members.size()) {
          load(RCX, errAt, 8, false);
          loadBase(RAX, RCX, 0, 4, false);
          emit({.Kind = K::Cmp, .DstReg = RAX, .HasImm = true, .Imm = static_cast<int64_t>(i), .Width = 4});
          jcc(CCNotEqual, next);
        }
        if (auto err = errorMessage(members[i], errAt, 4)) return err;
        jmp(written);
        label(next);
      }
    } else if (e != 0) {
      if (auto err = errorMessage(e, errAt, 0)) return err;
    }
    label(written);
    writeConst("\n");
    return errorTrace(e, errAt);
  }

  // The error value of type t, `x` bytes past the address in `errAt`, as
  // the report's method calls take it: an argument by the plan of a call
  // with t as its one parameter, the callee's result in RAX:RDX.
  support::Error callErrorMethod(const std::string& method, Index t, int32_t errAt, int32_t x) {
    MarshalPlan plan = PlanMarshal(&pool_, std::span<const Index>(&t, 1), 0);
    if (plan.Params.size() != 1) return fail("error method plan");
    auto v = travel(t);
    if (!v) return v.error();
    load(RCX, errAt, 8, false);
    if (x != 0) binImm(lir::OpKind::Add, RCX, x);
    for (const ArgPiece& piece : plan.Params[0]) {
      int reg = gpRegByName(piece.Reg);
      if (piece.Stack || reg < 0) return fail("error method argument in " + piece.Reg);
      if (*v == Val::Memory) {
        mov(static_cast<GPReg>(reg), RCX);
      } else {
        MemAccess a = *v == Val::Scalar ? access(t) : MemAccess{8, false};
        loadBase(static_cast<GPReg>(reg), RCX, static_cast<int32_t>(8 * piece.Part), a.Width, a.Signed);
      }
    }
    callSym(method, false);
    return {};
  }

  // Writes the message of an error of type t (a union member or the whole
  // error type) `x` bytes past the address in `errAt`.
  support::Error errorMessage(Index t, int32_t errAt, int32_t x) {
    const lir::Module* p = options_.Program;
    auto it = p->ErrorReports.find(t);
    if (it == p->ErrorReports.end()) return {};
    const lir::ErrorReport& report = it->second;
    if (report.IsCode) {
      load(RCX, errAt, 8, false);
      loadBase(R8, RCX, x, 4, false);
      if (report.Base != 0) binImmW(lir::OpKind::Add, R8, report.Base, 4);
      int64_t found = newLabel();
      for (size_t code = 0; code < p->ErrorMessages.size(); code++) {
        int64_t next = newLabel();
        emit({.Kind = K::Cmp, .DstReg = R8, .HasImm = true, .Imm = static_cast<int64_t>(code), .Width = 4});
        jcc(CCNotEqual, next);
        writeConst(p->ErrorMessages[code]);
        jmp(found);
        label(next);
      }
      label(found);
      return {};
    }
    const lir::Function* method = report.ErrMsg.empty() ? nullptr : p->Find(report.ErrMsg);
    if (method == nullptr || method->Body == nullptr) return {};
    auto r = travel(method->Body->Result);
    if (!r) return r.error();
    if (*r != Val::Pair) return {};
    if (auto err = callErrorMethod(report.ErrMsg, t, errAt, x)) return err;
    mov(RSI, RAX);
    movImm(RDI, 2);
    callSym("write", true);
    return {};
  }

  // The trace lines of main's error: only an error type with one member to
  // report, whose "@errstack" answers a pointer to a block of call-site
  // records (none for a null pointer).
  support::Error errorTrace(Index e, int32_t errAt) {
    const lir::Module* p = options_.Program;
    if (e == 0) return {};
    int32_t x = 0;
    if (auto* u = pool_.GetIf<intern::UnionType>(e)) {
      auto members = pool_.SeqGet(u->Members);
      if (members.size() != 1) return {};
      e = members[0];
      x = 4;
    }
    auto it = p->ErrorReports.find(e);
    if (it == p->ErrorReports.end() || it->second.ErrStack.empty()) return {};
    const lir::Function* method = p->Find(it->second.ErrStack);
    if (method == nullptr || method->Body == nullptr || !isPointer(method->Body->Result)) return {};
    if (auto err = callErrorMethod(it->second.ErrStack, e, errAt, x)) return err;
    int64_t done = newLabel();
    testRAX();
    jcc(CCEqual, done);
    emitFrameLines(done);
    label(done);
    return {};
  }

  // ---- expressions

  support::Result<Val> expr(const lir::Node* node) {
    if (node == nullptr) return fail("missing node");
    Index t = node->Type();
    switch (node->Kind) {
      case lir::NodeKind::Const: return constant(*node->As<lir::Const>());
      case lir::NodeKind::Get: {
        lir::SlotID s = node->As<lir::Get>()->Slot;
        if (s < 0 || static_cast<size_t>(s) >= homes_.size()) {
          return fail("slot " + std::to_string(s) + " out of range");
        }
        if (int home = regOf(s); home >= 0) {
          mov(RAX, static_cast<GPReg>(home));
          return travel(fn_.Slots[static_cast<size_t>(s)].Type);
        }
        if (int32_t at = addrHome(s); at != 0) {
          load(RAX, at, 8, false);
          return Val::Memory;
        }
        return loadAt(homeOff(s), fn_.Slots[static_cast<size_t>(s)].Type);
      }
      case lir::NodeKind::Block: return blockValue(*node->As<lir::Block>(), hasValue(t));
      case lir::NodeKind::If: return ifValue(*node->As<lir::If>(), hasValue(t));
      case lir::NodeKind::BinOp: return binary(*node->As<lir::BinOp>());
      case lir::NodeKind::UnOp: return unary(*node->As<lir::UnOp>());
      case lir::NodeKind::Cast: return cast(*node->As<lir::Cast>());
      case lir::NodeKind::MakeVariant: return makeVariant(*node->As<lir::MakeVariant>());
      case lir::NodeKind::Call: return call(*node->As<lir::Call>());
      case lir::NodeKind::CallIndirect: return callIndirect(*node->As<lir::CallIndirect>());
      case lir::NodeKind::MakeClosure: return makeClosure(*node->As<lir::MakeClosure>());
      case lir::NodeKind::WitnessRef:
        // The table of the witness's methods, which the object holds under
        // a name derived from them.
        leaSym(RAX, WitnessVtableSym(node->As<lir::WitnessRef>()->Methods));
        return Val::Scalar;
      case lir::NodeKind::Intrinsic: return intrinsic(*node->As<lir::Intrinsic>());
      case lir::NodeKind::UnionWrap: return unionWrap(*node->As<lir::UnionWrap>());
      case lir::NodeKind::UnionTag: return unionTag(*node->As<lir::UnionTag>());
      case lir::NodeKind::UnionPayload: return unionPayload(*node->As<lir::UnionPayload>());
      case lir::NodeKind::AddrOf: {
        if (auto err = placeAddress(node->As<lir::AddrOf>()->Place)) return err;
        return Val::Scalar;
      }
      case lir::NodeKind::Load: {
        if (auto err = pointerInto(node->As<lir::Load>()->Ptr)) return err;
        return loadVia(RAX, 0, t);
      }
      case lir::NodeKind::Store: {
        if (auto err = storeThrough(*node->As<lir::Store>())) return err;
        return Val::None;
      }
      case lir::NodeKind::PtrAdd: return ptrAdd(*node->As<lir::PtrAdd>());
      case lir::NodeKind::GlobalGet:
        // A module global is its data symbol, read where it lies.
        leaSym(RAX, node->As<lir::GlobalGet>()->Name);
        return loadVia(RAX, 0, t);
      case lir::NodeKind::GlobalSet: {
        auto* g = node->As<lir::GlobalSet>();
        auto v = expr(g->Value);
        if (!v) return v;
        leaSym(R10, g->Name);
        if (auto err = storeVia(R10, 0, g->Value->Type(), *v)) return err;
        return Val::None;
      }
      case lir::NodeKind::MakeArray: return makeArray(*node->As<lir::MakeArray>());
      case lir::NodeKind::VariantTag: return variantTag(*node->As<lir::VariantTag>());
      case lir::NodeKind::VariantPayload: return variantPayload(*node->As<lir::VariantPayload>());
      case lir::NodeKind::MakeStruct: return makeStruct(*node->As<lir::MakeStruct>());
      case lir::NodeKind::FieldGet: return fieldGet(*node->As<lir::FieldGet>());
      case lir::NodeKind::FieldSet: {
        if (auto err = fieldSet(*node->As<lir::FieldSet>())) return err;
        return Val::None;
      }
      case lir::NodeKind::Switch: return switchValue(*node->As<lir::Switch>(), hasValue(t));
      case lir::NodeKind::Loop:
      case lir::NodeKind::Br:
      case lir::NodeKind::BrIf:
      case lir::NodeKind::Return:
      case lir::NodeKind::Let:
      case lir::NodeKind::Set: {
        if (auto err = stmt(node)) return err;
        return Val::None;
      }
      case lir::NodeKind::SizeOf:
        movImm(RAX, lp64::FieldByteSize(pool_, node->As<lir::SizeOf>()->Of));
        return Val::Scalar;
      case lir::NodeKind::AlignOf:
        movImm(RAX, lp64::AlignOf(pool_, node->As<lir::AlignOf>()->Of));
        return Val::Scalar;
      case lir::NodeKind::Reinterpret: return reinterpret(*node->As<lir::Reinterpret>());
      case lir::NodeKind::StructCopy: return structCopy(*node->As<lir::StructCopy>());
      default:
        return fail(std::string(lir::KindName(node->Kind)));
    }
  }

  // The operand's bits taken as the node's type: a value in registers
  // stays there, a memory value is read where it lies.
  support::Result<Val> reinterpret(const lir::Reinterpret& r) {
    Index t = r.Type();
    // An array stands for its first element's address.
    if (isPointer(t) && pool_.GetIf<intern::ArrayType>(r.Operand->Type()) != nullptr) {
      if (auto err = placeAddress(r.Operand)) return err;
      return Val::Scalar;
    }
    auto from = expr(r.Operand);
    if (!from) return from;
    auto to = travel(t);
    if (!to) return to;
    if (*from == *to) {
      if (*to == Val::Scalar) narrow(t);
      return to;
    }
    if (*from == Val::Memory) return loadVia(RAX, 0, t);
    if (*to == Val::Memory && *from != Val::None) {
      int32_t off = temp(std::max<int32_t>(16, bytes(t)));
      store(off, RAX, 8);
      if (*from == Val::Pair) store(off - 8, RDX, 8);
      leaFrame(RAX, off);
      return Val::Memory;
    }
    return fail("Reinterpret of " + intern::Format(pool_, r.Operand->Type()) + " as " + intern::Format(pool_, t));
  }

  // A struct made from another by field positions: each pair copies the
  // source's field into the result's, whose other bytes are zero.
  support::Result<Val> structCopy(const lir::StructCopy& c) {
    Index t = c.Type();
    auto from = spill(c.From);
    if (!from) return from.error();
    int32_t n = bytes(t);
    int32_t off = temp(std::max<int32_t>(16, n));
    movImm(RAX, 0);
    for (int32_t k = 0; k < Round(n, 8); k += 8) store(off - k, RAX, 8);
    for (const lir::FieldPair& p : c.FieldMap) {
      lp64::FieldSlot dst = field(t, p.Dst), src = field(c.From->Type(), p.Src);
      if (!dst.Found || !src.Found) return fail("StructCopy field pair out of range");
      int32_t width = static_cast<int32_t>(lp64::FieldByteSize(pool_, dst.Type));
      int32_t k = 0;
      for (int32_t w : {8, 4, 2, 1}) {
        for (; k + w <= width; k += w) {
          load(RCX, *from - static_cast<int32_t>(src.Offset) - k, static_cast<uint8_t>(w), false);
          store(off - static_cast<int32_t>(dst.Offset) - k, RCX, static_cast<uint8_t>(w));
        }
      }
    }
    return loadAt(off, t);
  }

  support::Result<Val> constant(const lir::Const& c) {
    Index t = c.Type();
    if (!hasValue(t)) return Val::None;
    if (FloatBytes(&pool_, t) != 0) {
      auto bits = ConstFloatBits(pool_, c);
      if (!bits) return fail("float constant");
      movImm(RAX, *bits);
      return Val::Scalar;
    }
    auto v = travel(t);
    if (!v) return v;
    if (auto* str = pool_.GetIf<intern::StringValue>(c.Value); str != nullptr && *v == Val::Pair) {
      // A string is its bytes in read-only data and their count.
      emit({.Kind = K::LeaSym, .DstReg = RAX, .Sym = strs_.Intern(str->V)});
      movImm(RDX, static_cast<int64_t>(str->V.size()));
      return Val::Pair;
    }
    if (*v != Val::Scalar) return fail("aggregate constant");
    auto bits = ConstIntBits(pool_, c);
    if (!bits) return fail("constant " + intern::Format(pool_, c.Value));
    movImm(RAX, narrowBits(t, *bits));
    return Val::Scalar;
  }

  bool isFloat(Index t) const { return FloatBytes(&pool_, t) != 0; }
  bool isSigned(Index t) const {
    auto* p = pool_.GetIf<intern::PrimitiveType>(t);
    if (p == nullptr) return access(t).Signed;
    switch (p->Kind) {
      case intern::PrimKind::I8:
      case intern::PrimKind::I16:
      case intern::PrimKind::I32:
      case intern::PrimKind::I64:
      case intern::PrimKind::IW:
        return true;
      default:
        return false;
    }
  }
  bool isScalarInt(Index t) const { return static_cast<bool>(ScalarIntWidth(&pool_, t)); }

  void xmmFromRAX(GPReg x) { emit({.Kind = K::XmmFromGP, .DstReg = x, .SrcReg = RAX}); }
  void raxFromXmm(GPReg x) { emit({.Kind = K::GPFromXmm, .DstReg = RAX, .SrcReg = x}); }
  uint8_t floatWidth(Index t) const {
    uint8_t w = FloatBytes(&pool_, t);
    return w != 0 ? w : 8;
  }
  // A float result back in RAX; an f32's upper half is cleared.
  void floatResult(uint8_t w) {
    raxFromXmm(0);
    if (w == 4) emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 4});
  }
  void ucomi(GPReg a, GPReg b, uint8_t w) { emit({.Kind = K::FloatUcomi, .DstReg = a, .SrcReg = b, .Width = w}); }
  void setcc(GPReg r, uint8_t cc) { emit({.Kind = K::SetCC, .DstReg = r, .CC = cc}); }

  // A float operation: the left operand's bits wait in a temporary, then
  // both go to XMM0 and XMM1. A comparison is false on a NaN, `!=` true.
  support::Result<Val> floatBinary(const lir::BinOp& b) {
    uint8_t w = floatWidth(b.L->Type());
    auto lv = expr(b.L);
    if (!lv) return lv;
    int32_t left = temp(8);
    store(left, RAX, 8);
    auto rv = expr(b.R);
    if (!rv) return rv;
    xmmFromRAX(1);
    load(RAX, left, 8, false);
    xmmFromRAX(0);
    using O = lir::OpKind;
    switch (b.Op) {
      case O::Add:
      case O::Sub:
      case O::Mul:
      case O::Div:
        emit({.Kind = K::FloatBin, .DstReg = 0, .SrcReg = 1, .Width = w, .BinOp = b.Op});
        floatResult(w);
        return Val::Scalar;
      case O::Eq:
      case O::Ne: {
        ucomi(0, 1, w);
        bool eq = b.Op == O::Eq;
        setcc(RAX, eq ? CCEqual : CCNotEqual);
        setcc(RCX, eq ? CCNoParity : CCParity);
        emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
        emit({.Kind = K::Ext, .DstReg = RCX, .SrcReg = RCX, .Width = 1});
        bin(eq ? O::And : O::Or, RAX, RCX);
        return Val::Scalar;
      }
      case O::Lt:
      case O::Le:
      case O::Gt:
      case O::Ge: {
        // a < b is b > a: "above" is false when the operands are unordered.
        bool swap = b.Op == O::Lt || b.Op == O::Le;
        ucomi(swap ? 1 : 0, swap ? 0 : 1, w);
        setcc(RAX, b.Op == O::Lt || b.Op == O::Gt ? CCAbove : CCAboveEqual);
        emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
        return Val::Scalar;
      }
      default:
        return fail("float " + std::string(lir::String(b.Op)));
    }
  }

  static int64_t doubleBits(double d) {
    int64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    return bits;
  }
  void xmmConst(GPReg x, double d) {
    movImm(RCX, doubleBits(d));
    emit({.Kind = K::XmmFromGP, .DstReg = x, .SrcReg = RCX});
  }

  // A float in RAX to the integer type `to`, saturating at its bounds;
  // NaN gives 0.
  support::Error floatToInt(uint8_t fromWidth, Index to) {
    auto* p = pool_.GetIf<intern::PrimitiveType>(to);
    if (p == nullptr) return fail("float cast to " + intern::Format(pool_, to));
    double lo = 0, hi = 0;
    int64_t loBits = 0, hiBits = 0;
    using P = intern::PrimKind;
    switch (p->Kind) {
      case P::I8: lo = -128, hi = 127, loBits = -128, hiBits = 127; break;
      case P::U8: hi = 255, hiBits = 255; break;
      case P::I16: lo = -32768, hi = 32767, loBits = -32768, hiBits = 32767; break;
      case P::U16: hi = 65535, hiBits = 65535; break;
      case P::I32: lo = -2147483648.0, hi = 2147483647.0, loBits = INT32_MIN, hiBits = INT32_MAX; break;
      case P::U32: hi = 4294967295.0, hiBits = UINT32_MAX; break;
      case P::I64:
      case P::IW: lo = -9223372036854775808.0, hi = 9223372036854775808.0, loBits = INT64_MIN, hiBits = INT64_MAX; break;
      case P::U64:
      case P::UW: hi = 18446744073709551616.0, hiBits = -1; break;
      default: return fail("float cast to " + intern::Format(pool_, to));
    }
    bool u64 = p->Kind == P::U64 || p->Kind == P::UW;
    xmmFromRAX(0);
    if (fromWidth == 4) emit({.Kind = K::FloatWiden, .DstReg = 0, .SrcReg = 0});
    int64_t zero = newLabel(), high = newLabel(), low = newLabel(), done = newLabel();
    ucomi(0, 0, 8);
    jcc(CCParity, zero);
    xmmConst(1, hi);
    ucomi(0, 1, 8);
    jcc(CCAboveEqual, high);
    xmmConst(1, lo);
    ucomi(0, 1, 8);
    jcc(CCBelowEqual, low);
    if (u64) {
      // Above the signed range the value is converted less 2^63.
      int64_t small = newLabel();
      xmmConst(1, 9223372036854775808.0);
      ucomi(0, 1, 8);
      jcc(CCBelow, small);
      emit({.Kind = K::FloatBin, .DstReg = 0, .SrcReg = 1, .Width = 8, .BinOp = lir::OpKind::Sub});
      emit({.Kind = K::CvttToInt, .DstReg = RAX, .SrcReg = 0, .Width = 8});
      movImm(RCX, INT64_MIN);
      bin(lir::OpKind::Xor, RAX, RCX);
      jmp(done);
      label(small);
    }
    emit({.Kind = K::CvttToInt, .DstReg = RAX, .SrcReg = 0, .Width = 8});
    jmp(done);
    label(zero);
    movImm(RAX, 0);
    jmp(done);
    label(high);
    movImm(RAX, hiBits);
    jmp(done);
    label(low);
    movImm(RAX, loBits);
    label(done);
    narrow(to);
    return {};
  }

  // An integer in RAX, extended as its type reads, to a float of width w.
  void intToFloat(Index from, uint8_t w) {
    auto* p = pool_.GetIf<intern::PrimitiveType>(from);
    bool u64 = p != nullptr && (p->Kind == intern::PrimKind::U64 || p->Kind == intern::PrimKind::UW);
    if (!u64) {
      emit({.Kind = K::IntToFloat, .DstReg = 0, .SrcReg = RAX, .Width = w});
      floatResult(w);
      return;
    }
    // Above the signed range: half the value, its low bit kept for the
    // rounding, converted and doubled.
    int64_t big = newLabel(), done = newLabel();
    testReg(RAX);
    jcc(CCSign, big);
    emit({.Kind = K::IntToFloat, .DstReg = 0, .SrcReg = RAX, .Width = w});
    jmp(done);
    label(big);
    mov(RCX, RAX);
    binImm(lir::OpKind::Shr, RCX, 1);
    movImm(RDX, 1);
    bin(lir::OpKind::And, RAX, RDX);
    bin(lir::OpKind::Or, RCX, RAX);
    emit({.Kind = K::IntToFloat, .DstReg = 0, .SrcReg = RCX, .Width = w});
    emit({.Kind = K::FloatBin, .DstReg = 0, .SrcReg = 0, .Width = w, .BinOp = lir::OpKind::Add});
    label(done);
    floatResult(w);
  }

  // A constant divisor that is neither 0 nor, dividing signed, -1 needs
  // no test.
  bool safeDivisor(const lir::Node* divisor, bool sign) const {
    auto* c = divisor->As<lir::Const>();
    if (c == nullptr) return false;
    auto bits = ConstIntBits(pool_, *c);
    if (!bits) return false;
    int64_t v = *bits;
    if (access(divisor->Type()).Width == 4) v = sign ? int64_t{static_cast<int32_t>(v)} : int64_t{static_cast<uint32_t>(v)};
    return v != 0 && !(sign && v == -1);
  }

  support::Result<Val> binary(const lir::BinOp& b) {
    Index lt = b.L->Type();
    if (isFloat(lt)) return floatBinary(b);
    using O = lir::OpKind;
    // Adding or subtracting a constant that a 32-bit immediate holds needs
    // no register for it.
    if (auto imm = immediateOperand(b); imm && (b.Op == O::Add || b.Op == O::Sub)) {
      auto lv = expr(b.L);
      if (!lv) return lv;
      if (*lv != Val::Scalar) return fail(std::string(lir::String(b.Op)) + " of aggregates");
      binImm(b.Op, RAX, *imm);
      narrow(b.Type());
      return Val::Scalar;
    }
    // The left operand waits in a temporary, not on the machine stack, so
    // a call in the right one finds the stack as the frame left it.
    if (auto err = operands(b)) return err;
    bool sign = isSigned(lt);
    switch (b.Op) {
      case O::Add:
      case O::Sub:
      case O::Mul:
      case O::And:
      case O::Or:
      case O::Xor:
        bin(b.Op, RAX, RCX);
        narrow(b.Type());
        return Val::Scalar;
      case O::Shl:
      case O::Shr: {
        // The count is taken modulo the operand's width, at least 32 bits.
        movImm(RDX, access(lt).Width == 8 ? 63 : 31);
        bin(O::And, RCX, RDX);
        emit({.Kind = K::Bin, .DstReg = RAX, .Width = 8, .BinOp = b.Op, .Signed = sign});
        narrow(b.Type());
        return Val::Scalar;
      }
      case O::Div:
      case O::Rem: {
        // The smallest integer divided by -1 is itself, its remainder 0,
        // where the machine division would trap.
        int64_t normal = newLabel(), done = newLabel();
        // A zero divisor panics; selected alone, without its program, the
        // function has no panic machinery to call.
        if (options_.Program != nullptr && !safeDivisor(b.R, sign)) {
          if (!panics()) return fail("division in a program without the panic machinery");
          testReg(RCX);
          jcc(CCEqual, coldRaise(native::kDivideByZero));
        }
        if (sign) {
          emit({.Kind = K::Cmp, .DstReg = RCX, .HasImm = true, .Imm = -1, .Width = 8});
          jcc(CCNotEqual, normal);
          if (b.Op == O::Div) {
            emit({.Kind = K::Unary, .DstReg = RAX, .Width = 8, .BinOp = O::Neg});
          } else {
            movImm(RAX, 0);
          }
          jmp(done);
          label(normal);
          emit({.Kind = K::Cdq, .Width = 8});
        } else {
          movImm(RDX, 0);
        }
        emit({.Kind = K::Bin, .SrcReg = RCX, .Width = 8, .BinOp = b.Op, .Signed = sign});
        if (b.Op == O::Rem) mov(RAX, RDX);
        label(done);
        narrow(b.Type());
        return Val::Scalar;
      }
      case O::Eq:
      case O::Ne:
      case O::Lt:
      case O::Le:
      case O::Gt:
      case O::Ge: {
        uint8_t cc = 0;
        switch (b.Op) {
          case O::Eq: cc = CCEqual; break;
          case O::Ne: cc = CCNotEqual; break;
          case O::Lt: cc = sign ? CCLess : CCBelow; break;
          case O::Le: cc = sign ? CCLessEqual : CCBelowEqual; break;
          case O::Gt: cc = sign ? CCGreater : CCAbove; break;
          default: cc = sign ? CCGreaterEqual : CCAboveEqual; break;
        }
        emit({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RCX, .Width = 8});
        emit({.Kind = K::SetCC, .DstReg = RAX, .CC = cc});
        emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
        return Val::Scalar;
      }
      default:
        return fail("binary " + std::string(lir::String(b.Op)));
    }
  }

  support::Result<Val> unary(const lir::UnOp& u) {
    Index t = u.Operand->Type();
    if (isFloat(t) && u.Op != lir::OpKind::Neg) return fail("float " + std::string(lir::String(u.Op)));
    auto v = expr(u.Operand);
    if (!v) return v;
    if (isFloat(t)) {
      // The sign bit flips.
      movImm(RCX, floatWidth(t) == 4 ? int64_t{0x80000000} : INT64_MIN);
      bin(lir::OpKind::Xor, RAX, RCX);
      return Val::Scalar;
    }
    if (*v != Val::Scalar) return fail(std::string(lir::String(u.Op)) + " of an aggregate");
    if (u.Op == lir::OpKind::Neg) {
      emit({.Kind = K::Unary, .DstReg = RAX, .Width = 8, .BinOp = lir::OpKind::Neg});
    } else if (u.Op == lir::OpKind::Not) {
      auto* p = pool_.GetIf<intern::PrimitiveType>(t);
      if (p != nullptr && p->Kind == intern::PrimKind::Bool) {
        movImm(RCX, 1);
        bin(lir::OpKind::Xor, RAX, RCX);
        return Val::Scalar;
      }
      emit({.Kind = K::Unary, .DstReg = RAX, .Width = 8, .BinOp = lir::OpKind::Xor});
    } else {
      return fail("unary " + std::string(lir::String(u.Op)));
    }
    narrow(u.Type());
    return Val::Scalar;
  }

  support::Result<Val> cast(const lir::Cast& c) {
    Index from = c.Operand->Type(), to = c.Type();
    if (isFloat(from) || isFloat(to)) {
      auto v = expr(c.Operand);
      if (!v) return v;
      if (*v != Val::Scalar) return fail("float cast of an aggregate");
      if (isFloat(from) && isFloat(to)) {
        uint8_t fw = floatWidth(from), tw = floatWidth(to);
        if (fw == tw) return Val::Scalar;
        xmmFromRAX(0);
        emit({.Kind = fw == 4 ? K::FloatWiden : K::FloatNarrow, .DstReg = 0, .SrcReg = 0});
        floatResult(tw);
        return Val::Scalar;
      }
      if (isFloat(from)) {
        if (auto err = floatToInt(floatWidth(from), to)) return err;
        return Val::Scalar;
      }
      if (!isScalarInt(from)) return fail("float cast from " + intern::Format(pool_, from));
      intToFloat(from, floatWidth(to));
      return Val::Scalar;
    }
    auto v = expr(c.Operand);
    if (!v) return v;
    auto toTravel = travel(to);
    if (*v != Val::Scalar || !toTravel || *toTravel != Val::Scalar) {
      return fail("Cast of an aggregate");
    }
    auto* p = pool_.GetIf<intern::PrimitiveType>(to);
    if (p != nullptr && p->Kind == intern::PrimKind::Bool) {
      // Any non-zero value is true, and true is 1.
      testRAX();
      emit({.Kind = K::SetCC, .DstReg = RAX, .CC = CCNotEqual});
      emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
      return Val::Scalar;
    }
    narrow(to);
    return Val::Scalar;
  }

  support::Result<Val> call(const lir::Call& c) {
    CallSite site;
    site.Sym = c.Target;
    site.CABI = c.CABI;
    return callCommon(c.Args, c.Type(), site, c.Src(), c.CanPanic, c.ReadsFrame);
  }

  // A call through a value: an interface method's code pointer read from
  // its table, with the receiver among the arguments; or a function value,
  // whose record holds the code pointer and, from offset 8, the
  // environment, passed by address as a hidden first argument.
  support::Result<Val> callIndirect(const lir::CallIndirect& c) {
    if (c.Callee == nullptr) return fail("call_indirect with nil callee");
    CallSite site;
    site.Indirect = true;
    auto v = expr(c.Callee);
    if (!v) return v.error();
    if (*v == Val::Memory && isInterfaceDispatch(c.Callee)) {
      // The table slot holds the method's code; the receiver is among the
      // arguments.
      site.CodeTemp = temp(8);
      loadBase(RCX, RAX, 0, 8, false);
      store(site.CodeTemp, RCX, 8);
    } else if (*v == Val::Memory) {
      int32_t handle = temp(8);
      store(handle, RAX, 8);
      site.CodeTemp = temp(8);
      loadBase(RCX, RAX, 0, 8, false);
      store(site.CodeTemp, RCX, 8);
      binImm(lir::OpKind::Add, RAX, 8);
      site.EnvTemp = temp(8);
      store(site.EnvTemp, RAX, 8);
      site.EnvType = c.Callee->Type();
    } else if (*v == Val::Scalar) {
      site.CodeTemp = temp(8);
      store(site.CodeTemp, RAX, 8);
    } else {
      return fail("call through a value that is neither code nor a function value");
    }
    return callCommon(c.Args, c.Type(), site, c.Src(), c.CanPanic, c.ReadsFrame);
  }

  // A callee read from an interface's method table: a Load of a slot
  // (PtrAdd) of field 1 of an interface value or of what a pointer to one
  // points at.
  bool isInterfaceDispatch(const lir::Node* callee) const {
    auto* l = callee->As<lir::Load>();
    auto* p = l != nullptr ? l->Ptr->As<lir::PtrAdd>() : nullptr;
    auto* f = p != nullptr ? p->Ptr->As<lir::FieldGet>() : nullptr;
    if (f == nullptr || f->Field != 1) return false;
    Index st = f->Subject->Type();
    if (isPointer(st)) st = pointee(st);
    return st != 0 && pool_.GetIf<intern::InterfaceType>(st) != nullptr;
  }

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
  bool calleeTestsDepth(const CallSite& cs) const {
    if (cs.Indirect || cs.CABI || options_.Program == nullptr) return false;
    const lir::Function* f = options_.Program->Find(cs.Sym);
    return f != nullptr && f->Body != nullptr && f->Kind != lir::FunctionKind::Adapter;
  }

  // A call of the function itself whose callee would take the frameless
  // early exit runs that exit in place: the test on the arguments where
  // the call passes them, and the callee's stack check, which a leaf of a
  // recursion then skips with the call. Only when the call passes every
  // parameter as the callee reads it (one register each) and the value
  // comes back in RAX. The label the call goes on to after the exit's
  // value, or 0 when the call is made as it is.
  support::Result<int64_t> inlineEarlyExit(const CallSite& cs, const MarshalPlan& plan) {
    if (!frameless_ || earlyIf_ == nullptr || cs.Indirect || cs.CABI || plan.Sret) return int64_t{0};
    if (plan.Params.size() != earlyRegs_.size()) return int64_t{0};
    for (size_t j = 0; j < plan.Params.size(); j++) {
      if (plan.Params[j].size() != 1 || plan.Params[j][0].Stack ||
          gpRegByName(plan.Params[j][0].Reg) != earlyRegs_[j]) {
        return int64_t{0};
      }
    }
    const lir::Function* callee = options_.Program != nullptr ? options_.Program->Find(cs.Sym) : nullptr;
    if (callee == nullptr || callee->Body != self()) return int64_t{0};
    int64_t done = newLabel();
    auto call = emitEarlyExit(done);
    if (!call) return call;
    label(*call);
    return done;
  }

  // A register-homed integer slot plus or minus a constant, passed to a
  // function of the module, goes into its register by one `lea`: the sum
  // is exact in the low bits, and the callee extends a parameter narrower
  // than a word from its own width. False, with nothing emitted, for
  // anything else.
  bool leaArg(const lir::Node* a, GPReg reg, const CallSite& cs) {
    auto* b = a->As<lir::BinOp>();
    if (b == nullptr || (b->Op != lir::OpKind::Add && b->Op != lir::OpKind::Sub) || !calleeTestsDepth(cs)) return false;
    if (!isScalarInt(b->Type()) || !isScalarInt(b->L->Type())) return false;
    int home = registerHomeOf(b->L);
    auto imm = immediateOperand(*b);
    if (home < 0 || !imm || *imm == 0 || *imm == INT32_MIN) return false;
    int64_t delta = b->Op == lir::OpKind::Sub ? -*imm : *imm;
    emit({.Kind = K::Lea, .DstReg = reg, .SrcReg = static_cast<GPReg>(home), .Width = 8, .Disp = static_cast<int32_t>(delta)});
    return true;
  }

  // Every argument is computed into a temporary first (so calls inside
  // arguments cannot clobber registers already loaded), then the plan's
  // registers and stack words are filled from them. Stack words go to the
  // bottom of the frame, which is sized for the largest outgoing area, so
  // nothing is pushed and the stack stays aligned at every call. A call
  // that may panic or reads the frame records is framed by its call-site
  // record and followed by the panic test.
  support::Result<Val> callCommon(const std::vector<lir::Node*>& argNodes, Index resultType, const CallSite& cs,
                                  lir::NodeID src, bool canPanic, bool readsFrame) {
    std::vector<const lir::Node*> args;  // null: the hidden environment
    std::vector<Index> types;
    if (cs.EnvTemp != 0) {
      args.push_back(nullptr);
      types.push_back(cs.EnvType);
    }
    for (const lir::Node* a : argNodes) {
      args.push_back(a);
      types.push_back(a->Type());
    }
    MarshalPlan plan;
    if (cs.CABI) {
      auto planned = PlanCMarshal(pool_, types, resultType);
      if (!planned) return fail("C call of " + cs.Sym + ": " + planned.error().Message());
      plan = std::move(*planned);
    } else {
      plan = PlanMarshal(&pool_, types, resultType);
    }
    if (plan.Params.size() != args.size()) return fail("call plan arity");
    if (!cs.Indirect && options_.MayOverflow != nullptr && options_.MayOverflow->contains(cs.Sym)) canPanic = true;
    std::vector<int32_t> at;
    std::vector<bool> byAddress;
    std::vector<bool> addressIn;  // at[j] is a frame word holding the address
    // A constant, or a slot read with nothing but constants and slot reads
    // after it, goes straight into its register at the end.
    std::vector<bool> direct(args.size(), false);
    for (size_t j = args.size(); j-- > 0;) {
      const lir::Node* a = args[j];
      if (a == nullptr) continue;
      bool later = j + 1 == args.size() || direct[j + 1];
      bool oneReg = plan.Params[j].size() == 1 && !plan.Params[j][0].Stack && gpRegByName(plan.Params[j][0].Reg) >= 0;
      direct[j] = later && oneReg && (a->Kind == lir::NodeKind::Const || a->Kind == lir::NodeKind::Get) &&
                  isScalarArg(a);
    }
    // The last computed argument, when only constants and slot reads follow
    // it and it travels as one word in a general register, goes from RAX
    // straight into that register: nothing between it and the call changes
    // the register (the call's record, set up in between, must emit no code).
    std::optional<token::Span> site = recordedSite(src, canPanic, readsFrame);
    bool quietSite = !site || (options_.Sites != nullptr && calleeTestsDepth(cs));
    size_t live = args.size();
    GPReg liveReg = RAX;
    bool livePlaced = false;
    if (size_t j = args.size(); quietSite && !cs.CABI) {
      while (j > 0 && args[j - 1] != nullptr && direct[j - 1]) j--;
      if (j > 0 && args[j - 1] != nullptr && plan.Params[j - 1].size() == 1 && !plan.Params[j - 1][0].Stack) {
        int reg = gpRegByName(plan.Params[j - 1][0].Reg);
        auto v = travel(args[j - 1]->Type());
        if (reg >= 0 && v && *v == Val::Scalar && !isFloat(args[j - 1]->Type())) {
          live = j - 1;
          liveReg = static_cast<GPReg>(reg);
        }
      }
    }
    for (size_t j = 0; j < args.size(); j++) {
      const lir::Node* a = args[j];
      addressIn.push_back(false);
      if (a == nullptr) {
        at.push_back(cs.EnvTemp);
        byAddress.push_back(false);
        continue;
      }
      if (direct[j]) {
        at.push_back(0);
        byAddress.push_back(false);
        continue;
      }
      if (j == live) {
        if (leaArg(a, liveReg, cs)) {
          livePlaced = true;
        } else {
          auto v = expr(a);
          if (!v) return v.error();
          if (*v != Val::Scalar) return fail("call argument that is no single word");
        }
        at.push_back(0);
        byAddress.push_back(false);
        continue;
      }
      if (auto place = argInPlace(args, j, cs)) {
        at.push_back(place->first);
        byAddress.push_back(true);
        addressIn.back() = place->second;
        continue;
      }
      // A memory argument of a generated function travels as the address
      // of a copy of its own; C takes the copy's bytes on the stack.
      auto off = spill(a);
      if (!off) return off.error();
      auto v = travel(a->Type());
      if (!v) return v;
      at.push_back(*off);
      byAddress.push_back(!cs.CABI && *v == Val::Memory);
    }
    // The call's record goes on only once its arguments are computed: a
    // panic inside an argument belongs to the caller's own frame.
    if (live < args.size() && !livePlaced) mov(liveReg, RAX);
    if (site) emitFramePush(*site, calleeTestsDepth(cs));
    int32_t result = 0;
    if (plan.Sret) result = cs.SretInto != 0 ? cs.SretInto : temp(std::max<int32_t>(8, bytes(resultType)));
    outgoing_ = std::max(outgoing_, plan.StackBytes);
    // Stack words and vector registers first: they go through RAX.
    for (size_t j = 0; j < args.size(); j++) {
      for (const ArgPiece& p : plan.Params[j]) {
        int32_t from = at[j] - static_cast<int32_t>(8 * p.Part);
        if (p.Stack || p.Reg.empty()) {
          if (addressIn[j]) {
            load(RAX, at[j], 8, false);
          } else if (byAddress[j]) {
            leaFrame(RAX, at[j]);
          } else {
            load(RAX, from, 8, false);
          }
          storeBase(RSP, p.StackOff, RAX, 8);
        } else if (p.Reg.starts_with("xmm")) {
          load(RAX, from, 8, false);
          emit({.Kind = K::XmmFromGP, .DstReg = static_cast<GPReg>(p.XmmIndex()), .SrcReg = RAX});
        }
      }
    }
    for (size_t j = 0; j < args.size(); j++) {
      for (const ArgPiece& p : plan.Params[j]) {
        if (p.Stack || p.Reg.empty() || p.Reg.starts_with("xmm")) continue;
        int reg = gpRegByName(p.Reg);
        if (reg < 0) return fail("argument in register " + p.Reg);
        if (j == live) continue;
        if (direct[j]) {
          if (!simpleInto(static_cast<GPReg>(reg), args[j])) return fail("argument that is no constant or slot");
        } else if (addressIn[j]) {
          load(static_cast<GPReg>(reg), at[j], 8, false);
        } else if (byAddress[j]) {
          leaFrame(static_cast<GPReg>(reg), at[j]);
        } else {
          load(static_cast<GPReg>(reg), at[j] - static_cast<int32_t>(8 * p.Part), 8, false);
        }
      }
    }
    if (plan.Sret) leaFrame(RDI, result);
    if (cs.CABI) movImm(RAX, plan.VectorRegs);
    if (cs.Indirect) {
      load(R11, cs.CodeTemp, 8, false);
      bool marked = options_.Sites != nullptr;
      emit({.Kind = K::CallInd, .SrcReg = R11, .HasImm = marked, .Imm = marked ? siteMark() : 0});
    } else if (cs.CABI && cs.Sym == native::kWasiFdWrite && options_.Program != nullptr &&
               native::WasiImport(*options_.Program, native::kWasiFdWrite)) {
      // The system interface's write goes to the module's own version over
      // the C library's write.
      callSym(kWasiFdWrite, false);
    } else {
      auto done = inlineEarlyExit(cs, plan);
      if (!done) return done.error();
      callSym(cs.Sym, cs.CABI);
      if (*done != 0) label(*done);
    }
    auto v = travel(resultType);
    if (!v) return v;
    if (plan.Sret) {
      leaFrame(RAX, result);
    } else if (!plan.Result.empty()) {
      if (auto err = gatherResult(plan.Result, resultType, *v, cs.CABI)) return err;
    }
    if (site) emitFramePop();
    if ((canPanic || readsFrame) && panics()) emitPanicCheck();
    return v;
  }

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
                                                     const CallSite& cs) const {
    if (!options_.Lean || cs.CABI || cs.Indirect || cs.EnvTemp != 0 || options_.Program == nullptr) return std::nullopt;
    auto* get = args[j]->As<lir::Get>();
    if (get == nullptr || get->Slot < 0 || static_cast<size_t>(get->Slot) >= homes_.size() || regOf(get->Slot) >= 0) {
      return std::nullopt;
    }
    auto s = static_cast<size_t>(get->Slot);
    Index t = fn_.Slots[s].Type;
    if (pool_.GetIf<intern::StructType>(t) == nullptr && pool_.GetIf<intern::TupleType>(t) == nullptr) return std::nullopt;
    if (Classify(&pool_, t).Travel != TravelClass::TravelMemory) return std::nullopt;
    const lir::Function* callee = options_.Program->Find(cs.Sym);
    if (callee == nullptr || callee->Body == nullptr) return std::nullopt;
    const std::vector<std::string>& exports = options_.Program->CExports;
    if (std::find(exports.begin(), exports.end(), cs.Sym) != exports.end()) return std::nullopt;
    if (int32_t word = addrHome(get->Slot); word > 0) return std::pair{word, true};
    if (addrHome(get->Slot) != 0 || s >= uses_.Escapes.size() || uses_.Escapes[s]) return std::nullopt;
    for (size_t k = j + 1; k < args.size(); k++) {
      if (args[k] != nullptr && WritesSlot(args[k], get->Slot)) return std::nullopt;
    }
    int32_t home = homeOff(get->Slot);
    if (cs.SretInto == home && !ResultMayShareParam(pool_, *callee->Body)) return std::nullopt;
    return std::pair{home, false};
  }

  // A closure: a record of the code's address and, from offset 8, the
  // captured values laid out as the body's environment record.
  support::Result<Val> makeClosure(const lir::MakeClosure& mc) {
    if (mc.Code.empty()) return fail("MakeClosure with empty Code");
    Index t = mc.Type();
    Index env = 0;
    if (!mc.Env.empty()) {
      const lir::Function* body = options_.Program != nullptr ? options_.Program->Find(mc.Code) : nullptr;
      if (body != nullptr && body->Body != nullptr && !body->Body->Params.empty()) {
        lir::SlotID p = body->Body->Params[0];
        if (p >= 0 && static_cast<size_t>(p) < body->Body->Slots.size()) env = pointee(body->Body->Slots[static_cast<size_t>(p)].Type);
      }
      if (env == 0) {
        if (auto* ct = pool_.GetIf<intern::ClosureType>(t)) env = ct->Env;
      }
      if (env == 0) return fail("MakeClosure \"" + mc.Code + "\" has env but no body env struct");
    }
    int32_t n = std::max<int32_t>(8, bytes(t));
    int32_t off = temp(Round(std::max(n, 16), 8));
    movImm(RAX, 0);
    for (int32_t k = 0; k < Round(std::max(n, 16), 8); k += 8) store(off - k, RAX, 8);
    for (size_t i = 0; i < mc.Env.size(); i++) {
      lp64::FieldSlot f = field(env, static_cast<int64_t>(i));
      if (!f.Found) return fail("MakeClosure env field " + std::to_string(i) + " offset unresolved");
      int32_t d = 8 + static_cast<int32_t>(f.Offset);
      if (d >= n) return fail("MakeClosure env offset " + std::to_string(d) + " exceeds its record");
      auto v = expr(mc.Env[i]);
      if (!v) return v;
      if (f.Type == 0) {
        store(off - d, RAX, 8);
      } else if (auto err = storeAt(off - d, f.Type, *v)) {
        return err;
      }
    }
    leaSym(RAX, mc.Code);
    store(off, RAX, 8);
    leaFrame(RAX, off);
    return Val::Memory;
  }

  support::Result<Val> intrinsic(const lir::Intrinsic& n) {
    std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(n.Name);
    if (kind == lir::IntrinsicKind::ArgData) {
      leaSym(RCX, std::string(native::kArgv));
      loadBase(RAX, RCX, 0, 8, false);
      loadBase(RAX, RAX, 8, 8, false);
      return Val::Scalar;
    }
    if (kind == lir::IntrinsicKind::ArgCount) {
      leaSym(RCX, std::string(native::kArgc));
      loadBase(RAX, RCX, 0, 4, false);
      binImmW(lir::OpKind::Sub, RAX, 1, 4);
      return Val::Scalar;
    }
    if (kind == lir::IntrinsicKind::FrameBase) {
      if (!frames()) return fail("frameBase without frame records");
      leaSym(RCX, std::string(native::kFrameBaseBlock));
      loadBase(RAX, RCX, 0, 8, false);
      loadBase(RDX, RCX, 8, 8, false);
      return Val::Pair;
    }
    if (kind == lir::IntrinsicKind::FrameCount) {
      if (!frames()) {
        movImm(RAX, 0);
        return Val::Scalar;
      }
      leaSym(RCX, std::string(native::kFrameDepth));
      loadBase(RAX, RCX, 0, 4, false);
      return Val::Scalar;
    }
    if (kind == lir::IntrinsicKind::DirtyStackAlloc) {
      Index t = n.Type();
      if (!hasValue(t)) return Val::None;
      int32_t off = temp(std::max<int32_t>(16, bytes(t)));
      return loadAt(off, t);
    }
    return fail("intrinsic \"" + n.Name + "\"");
  }

  // ---- unions: a 4-byte tag, the member's index in the union, and the
  // member's value from offset 4

  const intern::UnionType* taggedUnion(Index t) const {
    auto* u = t == 0 ? nullptr : pool_.GetIf<intern::UnionType>(t);
    if (u == nullptr || intern::SingletonUnion(pool_, *u)) return nullptr;
    return u;
  }

  // A fresh zeroed temporary for a value of type t; its offset.
  int32_t zeroedTemp(Index t) {
    int32_t n = Round(std::max<int32_t>(16, bytes(t)), 8);
    int32_t off = temp(n);
    movImm(RAX, 0);
    if (n > 64) {
      // A large block is cleared by the string instruction.
      leaFrame(RDI, off);
      movImm(RCX, n / 8);
      op(K::RepStosq);
      return off;
    }
    for (int32_t k = 0; k < n; k += 8) store(off - k, RAX, 8);
    return off;
  }

  support::Result<Val> unionWrap(const lir::UnionWrap& w) {
    Index t = w.Type();
    auto* u = taggedUnion(t);
    if (u == nullptr) return fail("UnionWrap into a union without a tag");
    std::span<const Index> members = pool_.SeqGet(u->Members);
    if (auto* from = pool_.GetIf<intern::UnionType>(w.MemberType)) {
      // Widening: the payload is kept and the tag renumbered.
      if (intern::SingletonUnion(pool_, *from)) return fail("union widening from a union without a tag");
      std::span<const Index> sources = pool_.SeqGet(from->Members);
      auto src = spill(w.Member);
      if (!src) return src.error();
      int32_t dst = zeroedTemp(t);
      int32_t n = bytes(w.MemberType);
      leaFrame(RAX, *src);
      leaFrame(RDX, dst);
      copyBlock(RDX, RAX, n, 4);
      load(RAX, *src, 4, false);
      mov(RCX, RAX);
      for (size_t i = 0; i < sources.size(); i++) {
        auto it = std::find(members.begin(), members.end(), sources[i]);
        if (it == members.end()) return fail("union widening to a union without " + intern::Format(pool_, sources[i]));
        int64_t to = it - members.begin();
        if (to == static_cast<int64_t>(i)) continue;
        int64_t next = newLabel();
        cmpImm(RAX, static_cast<int64_t>(i), 4);
        jcc(CCNotEqual, next);
        movImm(RCX, to);
        label(next);
      }
      store(dst, RCX, 4);
      return loadAt(dst, t);
    }
    auto it = std::find(members.begin(), members.end(), w.MemberType);
    if (it == members.end()) return fail("UnionWrap of a type that is not a member");
    auto v = expr(w.Member);
    if (!v) return v;
    // The member's value waits while the temporary is zeroed.
    int32_t hold = 0;
    if (*v != Val::None) {
      hold = temp(16);
      store(hold, RAX, 8);
      store(hold - 8, RDX, 8);
    }
    int32_t off = zeroedTemp(t);
    if (*v != Val::None) {
      load(RAX, hold, 8, false);
      load(RDX, hold - 8, 8, false);
      if (auto err = storeAt(off - 4, w.MemberType, *v)) return err;
    }
    movImm(RAX, it - members.begin());
    store(off, RAX, 4);
    return loadAt(off, t);
  }

  support::Result<Val> unionTag(const lir::UnionTag& n) {
    if (taggedUnion(n.Subject->Type()) == nullptr) return fail("UnionTag of a union without a tag");
    auto off = spill(n.Subject);
    if (!off) return off.error();
    load(RAX, *off, 4, false);
    return Val::Scalar;
  }

  support::Result<Val> unionPayload(const lir::UnionPayload& n) {
    if (taggedUnion(n.Subject->Type()) == nullptr) return fail("UnionPayload of a union without a tag");
    auto off = spill(n.Subject);
    if (!off) return off.error();
    return loadAt(*off - 4, n.Type());
  }

  // ---- addresses, loads, stores and pointer arithmetic

  bool isPointer(Index t) const {
    return t != 0 && (pool_.GetIf<intern::PointerType>(t) != nullptr || pool_.GetIf<intern::CPointerType>(t) != nullptr);
  }
  Index pointee(Index t) const {
    if (auto* p = pool_.GetIf<intern::PointerType>(t)) return p->Elem;
    if (auto* p = pool_.GetIf<intern::CPointerType>(t)) return p->Elem;
    return 0;
  }

  // The address of a place into RAX: a slot's home, a field of a place or
  // of what a pointer points at, or what a load reads. Any other value is
  // copied into a temporary whose address it is.
  support::Error placeAddress(const lir::Node* place) {
    if (place == nullptr) return fail("AddrOf without a place");
    switch (place->Kind) {
      case lir::NodeKind::Get: {
        lir::SlotID s = place->As<lir::Get>()->Slot;
        if (s < 0 || static_cast<size_t>(s) >= homes_.size()) return fail("slot " + std::to_string(s) + " out of range");
        if (regOf(s) >= 0) return fail("the address of a slot in a register");
        if (int32_t at = addrHome(s); at != 0) {
          load(RAX, at, 8, false);
          return {};
        }
        leaFrame(RAX, homeOff(s));
        return {};
      }
      case lir::NodeKind::FieldGet: {
        auto* g = place->As<lir::FieldGet>();
        Index st = g->Subject->Type();
        if (isPointer(st)) {
          auto v = expr(g->Subject);
          if (!v) return v.error();
          st = pointee(st);
        } else if (auto err = placeAddress(g->Subject)) {
          return err;
        }
        lp64::FieldSlot f = field(st, g->Field);
        if (!f.Found) return fail("FieldGet of something that is not a struct");
        if (f.Offset != 0) binImm(lir::OpKind::Add, RAX, f.Offset);
        return {};
      }
      case lir::NodeKind::Load: return pointerInto(place->As<lir::Load>()->Ptr);
      case lir::NodeKind::GlobalGet:
        leaSym(RAX, place->As<lir::GlobalGet>()->Name);
        return {};
      case lir::NodeKind::Block: {
        // An element's bounds checks, then the element's place: a store
        // goes where the element lies, not into a copy of it.
        auto* b = place->As<lir::Block>();
        if (b->Stmts.empty() || b->Stmts.back() == earlyIf_) break;
        int64_t end = newLabel();
        labels_[b->Label] = end;
        for (size_t i = 0; i + 1 < b->Stmts.size(); i++) {
          if (b->Stmts[i] == earlyIf_) continue;
          if (auto err = stmt(b->Stmts[i])) return err;
        }
        if (auto err = placeAddress(b->Stmts.back())) return err;
        labels_.erase(b->Label);
        if (branched_.contains(end)) label(end);
        return {};
      }
      default: break;
    }
    auto off = spill(place);
    if (!off) return off.error();
    leaFrame(RAX, *off);
    return {};
  }

  support::Error storeThrough(const lir::Store& st) {
    if (auto err = pointerInto(st.Ptr)) return err;
    int32_t ptr = temp(8);
    store(ptr, RAX, 8);
    Index t = st.Value->Type();
    if (isPointer(st.Ptr->Type()) && pointee(st.Ptr->Type()) != 0) t = pointee(st.Ptr->Type());
    auto v = expr(st.Value);
    if (!v) return v.error();
    load(R10, ptr, 8, false);
    return storeVia(R10, 0, t, *v);
  }

  // A pointer operand into RAX. An array stands for its first element's
  // address, so its place's address is taken instead of its value.
  support::Error pointerInto(const lir::Node* ptr) {
    if (ptr != nullptr && ptr->Type() != 0 && pool_.GetIf<intern::ArrayType>(ptr->Type()) != nullptr) {
      return placeAddress(ptr);
    }
    auto v = expr(ptr);
    return v ? Error() : v.error();
  }

  support::Result<Val> ptrAdd(const lir::PtrAdd& n) {
    if (auto err = pointerInto(n.Ptr)) return err;
    uint32_t stride = lp64::ElemStride(pool_, n.Elem);
    // A constant or slot index and a stride an address can scale by: one
    // lea, and the pointer need not wait in a temporary.
    if (options_.Lean && (stride == 1 || stride == 2 || stride == 4 || stride == 8) && simpleInto(RCX, n.Delta)) {
      emit({.Kind = K::Lea, .DstReg = RAX, .SrcReg = RAX, .IndexReg = RCX, .Scale = static_cast<uint8_t>(stride)});
      return Val::Scalar;
    }
    int32_t ptr = temp(8);
    store(ptr, RAX, 8);
    auto d = expr(n.Delta);
    if (!d) return d;
    if (stride != 1) {
      movImm(RCX, stride);
      bin(lir::OpKind::Mul, RAX, RCX);
    }
    load(RCX, ptr, 8, false);
    bin(lir::OpKind::Add, RAX, RCX);
    return Val::Scalar;
  }

  support::Result<Val> makeArray(const lir::MakeArray& m) {
    Index t = m.Type();
    auto* a = pool_.GetIf<intern::ArrayType>(t);
    if (a == nullptr) return fail("MakeArray of something that is not an array");
    uint32_t stride = lp64::ElemStride(pool_, a->Elem);
    int32_t off = zeroedTemp(t);
    for (size_t i = 0; i < m.Elems.size(); i++) {
      auto v = expr(m.Elems[i]);
      if (!v) return v;
      if (auto err = storeAt(off - static_cast<int32_t>(i * stride), a->Elem, *v)) return err;
    }
    return loadAt(off, t);
  }

  // Brings a call's result into RAX (RAX:RDX) from the registers the plan
  // names; a C function's narrow integer is extended as its type reads.
  support::Error gatherResult(const std::vector<ArgPiece>& pieces, Index t, Val v, bool c) {
    bool plain = true;
    for (size_t k = 0; k < pieces.size(); k++) {
      if (pieces[k].Reg != (k == 0 ? "rax" : "rdx")) plain = false;
    }
    if (!plain) {
      if (pieces.size() == 1) {
        if (pieces[0].Reg.starts_with("xmm")) emit({.Kind = K::GPFromXmm, .DstReg = RAX, .SrcReg = 0});
      } else {
        int32_t buf = temp(16);
        for (const ArgPiece& p : pieces) {
          int32_t off = buf - static_cast<int32_t>(8 * p.Part);
          if (p.Reg.starts_with("xmm")) {
            emit({.Kind = K::GPFromXmm, .DstReg = RCX, .SrcReg = static_cast<GPReg>(p.XmmIndex())});
            store(off, RCX, 8);
          } else {
            store(off, static_cast<GPReg>(gpRegByName(p.Reg)), 8);
          }
        }
        load(RAX, buf, 8, false);
        load(RDX, buf - 8, 8, false);
      }
    }
    if (c && v == Val::Scalar && !isFloat(t)) narrow(t);
    return {};
  }

  // An integer, boolean, payload-less enum or pointer read as one word.
  bool isScalarArg(const lir::Node* a) const {
    Index t = a->Type();
    if (a->Kind == lir::NodeKind::Const) return isScalarInt(t) || isBoolOrEnum(t);
    if (a->Kind == lir::NodeKind::Get) {
      auto s = a->As<lir::Get>()->Slot;
      if (s < 0 || static_cast<size_t>(s) >= fn_.Slots.size()) return false;
      t = fn_.Slots[static_cast<size_t>(s)].Type;
    }
    return isScalarInt(t) || isBoolOrEnum(t) || isPointer(t);
  }

  // An aggregate computed into a temporary of its own, whatever way it
  // travelled; its offset.
  support::Result<int32_t> spill(const lir::Node* node) {
    auto v = expr(node);
    if (!v) return v.error();
    Index t = node->Type();
    int32_t n = hasValue(t) ? bytes(t) : 8;
    int32_t off = temp(std::max(n, 16));
    // A scalar is stored as the whole word the convention left in RAX.
    if (*v == Val::Scalar) {
      store(off, RAX, 8);
    } else if (auto err = storeAt(off, t, *v)) {
      return err;
    }
    return off;
  }

  // Where payload element `index` of variant `tag` lies: after the 4-byte
  // tag, the first element unaligned, later ones at their alignment.
  uint32_t payloadOffset(const intern::EnumType& e, size_t tag, size_t index) const {
    uint32_t at = 4;
    const std::vector<Index>& payload = e.Variants[tag].Payload;
    for (size_t k = 0; k <= index && k < payload.size(); k++) {
      uint32_t a = lp64::AlignOf(pool_, payload[k]);
      if (k > 0 && a > 1) at = (at + a - 1) / a * a;
      if (k == index) break;
      at += lp64::FieldByteSize(pool_, payload[k]);
    }
    return at;
  }

  support::Result<Val> variantTag(const lir::VariantTag& n) {
    auto* e = pool_.GetIf<intern::EnumType>(n.Subject->Type());
    if (e == nullptr) return fail("VariantTag of something that is not an enum");
    if (!intern::EnumHasPayload(*e)) return expr(n.Subject);
    auto off = spill(n.Subject);
    if (!off) return off.error();
    load(RAX, *off, 4, false);
    return Val::Scalar;
  }

  support::Result<Val> variantPayload(const lir::VariantPayload& n) {
    auto* e = pool_.GetIf<intern::EnumType>(n.Subject->Type());
    if (e == nullptr || n.TagIdx < 0 || static_cast<size_t>(n.TagIdx) >= e->Variants.size() ||
        n.Index < 0 || static_cast<size_t>(n.Index) >= e->Variants[static_cast<size_t>(n.TagIdx)].Payload.size()) {
      return fail("VariantPayload of something that is not an enum with that payload");
    }
    Index p = e->Variants[static_cast<size_t>(n.TagIdx)].Payload[static_cast<size_t>(n.Index)];
    auto off = spill(n.Subject);
    if (!off) return off.error();
    uint32_t at = payloadOffset(*e, static_cast<size_t>(n.TagIdx), static_cast<size_t>(n.Index));
    return loadAt(*off - static_cast<int32_t>(at), p);
  }

  // The offset and type of member `index` of an aggregate, through a
  // pointer: a struct's field, a tuple's element, a C union's field at 0,
  // a slice's element address and length, an interface's data and table
  // addresses (the words have type 0). Found false for anything else.
  lp64::FieldSlot field(Index t, int64_t index) const {
    if (Index e = pointee(t); e != 0) t = e;
    if (t == 0 || index < 0) return {};
    size_t i = static_cast<size_t>(index);
    if (auto* st = pool_.GetIf<intern::StructType>(t)) {
      if (i >= st->Fields.size()) return {};
      return lp64::StructFieldOffset(pool_, *st, st->Fields[i].Name);
    }
    if (auto* tu = pool_.GetIf<intern::TupleType>(t)) {
      std::span<const Index> elems = pool_.SeqGet(tu->Elems);
      if (i >= elems.size()) return {};
      return {lp64::TupleElemOffset(pool_, *tu, i), elems[i], true};
    }
    if (auto* cu = pool_.GetIf<intern::CUnionType>(t)) {
      if (i >= cu->Fields.size()) return {};
      return {0, cu->Fields[i].Type, true};
    }
    if ((pool_.GetIf<intern::ArrayPointerType>(t) != nullptr || pool_.GetIf<intern::InterfaceType>(t) != nullptr) && i < 2) {
      return {static_cast<uint32_t>(8 * i), 0, true};
    }
    return {};
  }

  // Whether a struct literal writes every byte of its temporary itself:
  // every field given, each a scalar stored at its full size, and no
  // padding between or after them.
  bool literalFillsTemp(const lir::MakeStruct& m, Index t) {
    auto* st = pool_.GetIf<intern::StructType>(t);
    if (st == nullptr || m.Fields.size() != st->Fields.size()) return false;
    int64_t covered = 0;
    for (size_t i = 0; i < m.Fields.size(); i++) {
      lp64::FieldSlot f = field(t, static_cast<int64_t>(i));
      if (!f.Found || f.Type == 0 || isPointer(f.Type)) return false;
      auto w = ScalarWidth(&pool_, f.Type);
      if (!w || *w == 0 || *w != size(f.Type)) return false;
      covered += *w;
    }
    return covered == Round(std::max<int32_t>(16, bytes(t)), 8);
  }

  // Lean selection builds a returned struct literal that fills its bytes
  // straight in the caller's result buffer: the buffer is a temporary of
  // the caller or a home nothing else can read (see setSlot), so no field
  // value can see it half-built.
  bool buildsInResult(const lir::MakeStruct& m) {
    return options_.Lean && sretOff_ != 0 && deferCap_ == 0 && !options_.MainResult && !options_.CConvention &&
           m.Type() == fn_.Result && literalFillsTemp(m, m.Type());
  }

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
  support::Error makeStructVia(const lir::MakeStruct& m, int32_t via) {
    Index t = m.Type();
    size_t n = m.Fields.size();
    std::vector<lp64::FieldSlot> slots(n);
    for (size_t i = 0; i < n; i++) {
      slots[i] = field(t, static_cast<int64_t>(i));
      if (!slots[i].Found || slots[i].Type == 0) return fail("MakeStruct of " + intern::Format(pool_, t));
    }
    bool pure = true;
    for (const lir::Node* f : m.Fields) pure = pure && PureScalar(pool_, f);
    // reads[i]: the byte ranges of the result's place that field i may
    // read, when the place may be a parameter's.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> reads(n);
    if (pure) {
      for (size_t i = 0; i < n; i++) sharedReads(m.Fields[i], reads[i]);
    }
    std::vector<bool> done(n, false);
    std::vector<std::pair<size_t, int32_t>> waiting;  // (field, RSI / RDI, or a temporary's offset)
    bool held = heldSret_ && via == sretOff_;
    lir::SlotID inR11 = held ? heldParam_ : -1;  // the parameter whose address R11 holds
    for (size_t step = 0; step < n; step++) {
      // The first field whose bytes no field still to compute reads.
      size_t i = n;
      bool blocked = false;
      if (pure) {
        for (size_t c = 0; c < n && i == n; c++) {
          if (done[c]) continue;
          int64_t lo = slots[c].Offset, hi = lo + bytes(slots[c].Type);
          bool read = false;
          for (size_t o = 0; o < n && !read; o++) {
            if (o == c || done[o]) continue;
            for (auto [rlo, rhi] : reads[o]) read = read || (rlo < hi && lo < rhi);
          }
          if (!read) i = c;
        }
        if (i == n) {
          for (i = 0; done[i]; i++) {
          }
          blocked = true;
        }
      } else {
        i = step;
      }
      done[i] = true;
      const lp64::FieldSlot& f = slots[i];
      // A pure scalar uses no register but RAX, RCX and RDX.
      bool simple = pure || leavesR10(m.Fields[i]);
      Val got = Val::None;
      held = held && simple;
      if (!simple) inR11 = -1;
      if (auto read = paramFieldRead(m.Fields[i])) {
        // A field of a parameter read in the caller's copy: its address
        // stays in R11 for the next such read.
        if (inR11 != read->first) load(R11, addrHome(read->first), 8, false);
        inR11 = read->first;
        auto v = loadVia(R11, read->second, m.Fields[i]->Type());
        if (!v) return v.error();
        got = *v;
      } else {
        // Inside a pure scalar, the field reads of one such parameter go
        // through R11 too.
        lir::SlotID p = pure ? firstParamRead(m.Fields[i]) : -1;
        if (p >= 0 && inR11 != p) load(R11, addrHome(p), 8, false);
        if (p >= 0) inR11 = p;
        r11Param_ = p;
        auto v = expr(m.Fields[i]);
        r11Param_ = -1;
        if (!v) return v.error();
        got = *v;
      }
      if (blocked) {
        if (waiting.size() < 2) {
          GPReg r = waiting.empty() ? RSI : RDI;
          mov(r, RAX);
          waiting.emplace_back(i, r);
        } else {
          int32_t off = temp(8);
          store(off, RAX, 8);
          waiting.emplace_back(i, -off);
        }
        continue;
      }
      if (!held) load(R10, via, 8, false);
      held = true;
      if (auto err = storeVia(R10, static_cast<int32_t>(f.Offset), f.Type, got)) return err;
    }
    for (auto [i, where] : waiting) {
      if (!held) load(R10, via, 8, false);
      held = true;
      const lp64::FieldSlot& f = slots[i];
      auto a = ScalarMemAccess(&pool_, f.Type);
      if (!a) return fail("MakeStruct of " + intern::Format(pool_, t));
      if (where < 0) {
        load(RAX, -where, 8, false);
        storeBase(R10, static_cast<int32_t>(f.Offset), RAX, a->Width);
      } else {
        storeBase(R10, static_cast<int32_t>(f.Offset), static_cast<GPReg>(where), a->Width);
      }
    }
    return {};
  }

  // The first parameter read in the caller's copy whose field a value
  // reads, or -1.
  lir::SlotID firstParamRead(const lir::Node* n) const {
    if (auto read = paramFieldRead(n)) return read->first;
    lir::SlotID found = -1;
    lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) {
      if (found < 0) found = firstParamRead(c);
    });
    return found;
  }

  // The byte ranges a pure scalar reads of parameters that are read in the
  // caller's copy and have the result's type, whose place may therefore be
  // the result buffer.
  void sharedReads(const lir::Node* n, std::vector<std::pair<int64_t, int64_t>>& out) {
    if (n->Kind == lir::NodeKind::FieldGet) {
      int64_t off = 0;
      const lir::Node* s = n;
      while (auto* g = s->As<lir::FieldGet>()) {
        off += field(g->Subject->Type(), g->Field).Offset;
        s = g->Subject;
      }
      auto* get = s->As<lir::Get>();
      if (get != nullptr && addrHome(get->Slot) > 0 && fn_.Slots[static_cast<size_t>(get->Slot)].Type == fn_.Result) {
        out.emplace_back(off, off + std::max<int64_t>(1, bytes(n->Type())));
      }
      return;
    }
    lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) { sharedReads(c, out); });
  }

  // A scalar field, at any depth, of a parameter read where the caller's
  // copy lies: the parameter and the field's offset.
  // Before the parameters are bound (`bound` false) a place in the
  // caller's copy is marked, not yet given its frame word.
  std::optional<std::pair<lir::SlotID, int32_t>> paramFieldRead(const lir::Node* n, bool bound = true) const {
    if (n->Kind != lir::NodeKind::FieldGet || !ScalarMemAccess(&pool_, n->Type())) return std::nullopt;
    int64_t off = 0;
    while (auto* g = n->As<lir::FieldGet>()) {
      if (g->Subject == nullptr || isPointer(g->Subject->Type())) return std::nullopt;
      lp64::FieldSlot f = field(g->Subject->Type(), g->Field);
      if (!f.Found) return std::nullopt;
      off += f.Offset;
      n = g->Subject;
    }
    auto* get = n->As<lir::Get>();
    int32_t home = get != nullptr ? addrHome(get->Slot) : 0;
    if (get == nullptr || (bound ? home <= 0 : home == 0) || off > (1 << 20)) return std::nullopt;
    return std::pair{get->Slot, static_cast<int32_t>(off)};
  }

  bool leavesR10(const lir::Node* n) const {
    if (n->Kind == lir::NodeKind::Const) return true;
    while (auto* g = n->As<lir::FieldGet>()) {
      if (g->Subject == nullptr || isPointer(g->Subject->Type())) return false;
      n = g->Subject;
    }
    return n->Kind == lir::NodeKind::Get;
  }

  support::Result<Val> makeStruct(const lir::MakeStruct& m) {
    Index t = m.Type();
    // Lean selection leaves out the clearing that the fields overwrite.
    int32_t off = options_.Lean && literalFillsTemp(m, t) ? temp(Round(std::max<int32_t>(16, bytes(t)), 8))
                                                           : zeroedTemp(t);
    for (size_t i = 0; i < m.Fields.size(); i++) {
      lp64::FieldSlot f = field(t, static_cast<int64_t>(i));
      if (!f.Found || isPointer(t)) return fail("MakeStruct of " + intern::Format(pool_, t));
      Index ft = m.Fields[i]->Type();
      bool box = i == 0 && pool_.GetIf<intern::InterfaceType>(t) != nullptr && hasValue(ft) && !isPointer(ft);
      auto v = expr(m.Fields[i]);
      if (!v) return v;
      if (box) {
        // An interface holds its data by address: a value is copied into
        // a heap box of its own.
        if (auto err = boxValue(ft, *v, m.Src())) return err;
        store(off, RAX, 8);
        continue;
      }
      if (f.Type == 0) {
        store(off - static_cast<int32_t>(f.Offset), RAX, 8);
      } else if (auto err = storeAt(off - static_cast<int32_t>(f.Offset), f.Type, *v)) {
        return err;
      }
    }
    return loadAt(off, t);
  }

  // Copies the value the convention left into fresh heap memory from the
  // C library's malloc; the box's address ends in RAX. A value in memory is
  // copied from where it lies (it may be larger than any frame). Boxes take
  // their bytes from the budget of a 32-bit memory, so that a program runs
  // out of memory where it does on WebAssembly although malloc would
  // succeed; past it, or when malloc fails, the box panics "out of memory".
  support::Error boxValue(Index t, Val v, lir::NodeID src) {
    int64_t n = std::max<int64_t>(8, size(t));
    bool inMemory = v == Val::Memory;
    int32_t hold = temp(inMemory ? 8 : static_cast<int32_t>(std::max<int64_t>(n, 16)));
    if (inMemory || v == Val::Scalar) {
      store(hold, RAX, 8);
    } else if (auto err = storeAt(hold, t, v)) {
      return err;
    }
    // A panic here is reported at the boxing site.
    std::optional<token::Span> site = recordedSite(src, true, false);
    if (site) emitFramePush(*site);
    if (panics()) {
      if (n > static_cast<int64_t>(native::kBoxHeapLimit)) {
        jmp(coldRaise(native::kOutOfMemory, site.has_value()));
        if (options_.Sites != nullptr) openSite_ = 0;
        return {};
      }
      leaSym(R11, kBoxHeapUsed);
      loadBase(R10, R11, 0, 8, false);
      movImm(RCX, Round64(n, 8));
      bin(lir::OpKind::Add, R10, RCX);
      movImm(RCX, static_cast<int64_t>(native::kBoxHeapLimit));
      emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = RCX, .Width = 8});
      jcc(CCAbove, coldRaise(native::kOutOfMemory, site.has_value()));
      storeBase(R11, 0, R10, 8);
    }
    movImm(RDI, n);
    movImm(RAX, 0);
    callSym(std::string(native::kBoxAllocator), true);
    if (panics()) {
      testRAX();
      jcc(CCEqual, coldRaise(native::kOutOfMemory, site.has_value()));
    }
    if (site) emitFramePop();  // keeps RAX
    if (inMemory) {
      load(RSI, hold, 8, false);
    } else {
      leaFrame(RSI, hold);
    }
    mov(RDX, RAX);
    if (n <= kUnrolledCopy) {
      copyBlock(RDX, RSI, static_cast<int32_t>(n));
    } else {
      mov(RDI, RAX);
      bulkCopy(n);
    }
    mov(RAX, RDX);
    return {};
  }

  // A field is read where it lies: in a slot's home, behind a pointer,
  // or in a temporary holding the subject.
  support::Result<Val> fieldGet(const lir::FieldGet& g) {
    if (r11Param_ >= 0) {
      if (auto read = paramFieldRead(&g); read && read->first == r11Param_) return loadVia(R11, read->second, g.Type());
    }
    Index st = g.Subject->Type();
    if (isPointer(st)) st = pointee(st);
    lp64::FieldSlot f = field(st, g.Field);
    if (!f.Found) return fail("FieldGet of something that is not a struct");
    if (auto err = placeAddress(&g)) return err;
    if (f.Type == 0) {
      loadBase(RAX, RAX, 0, 8, false);
      return Val::Scalar;
    }
    return loadVia(RAX, 0, f.Type);
  }

  // A field is written where the rest of the value stays.
  support::Error fieldSet(const lir::FieldSet& s) {
    Index st = s.Subject->Type();
    if (isPointer(st)) {
      auto v = expr(s.Subject);
      if (!v) return v.error();
      st = pointee(st);
    } else if (auto err = placeAddress(s.Subject)) {
      return err;
    }
    lp64::FieldSlot f = field(st, s.Field);
    if (!f.Found) return fail("FieldSet of something that is not a struct");
    int32_t at = temp(8);
    store(at, RAX, 8);
    auto v = expr(s.Value);
    if (!v) return v.error();
    load(R10, at, 8, false);
    if (f.Type == 0) {
      storeBase(R10, static_cast<int32_t>(f.Offset), RAX, 8);
      return {};
    }
    return storeVia(R10, static_cast<int32_t>(f.Offset), f.Type, *v);
  }

  // The variant is built in a temporary: the tag as 4 bytes, the payload
  // from offset 4, then loaded by the value convention.
  support::Result<Val> makeVariant(const lir::MakeVariant& mv) {
    Index t = mv.Type();
    auto* e = pool_.GetIf<intern::EnumType>(t);
    if (e == nullptr || mv.TagIdx < 0 || static_cast<size_t>(mv.TagIdx) >= e->Variants.size()) {
      return fail("MakeVariant of something that is not an enum with that variant");
    }
    if (!intern::EnumHasPayload(*e)) {
      movImm(RAX, mv.TagIdx);
      return Val::Scalar;
    }
    const std::vector<Index>& payload = e->Variants[static_cast<size_t>(mv.TagIdx)].Payload;
    if (payload.size() != mv.Payload.size()) return fail("MakeVariant with the wrong payload");
    int32_t n = bytes(t);
    int32_t off = temp(n);
    movImm(RAX, 0);
    for (int32_t k = 0; k < Round(n, 8); k += 8) store(off - k, RAX, 8);
    uint32_t at = 4;
    for (size_t k = 0; k < payload.size(); k++) {
      Index p = payload[k];
      uint32_t a = lp64::AlignOf(pool_, p);
      if (k > 0 && a > 1) at = (at + a - 1) / a * a;
      auto v = expr(mv.Payload[k]);
      if (!v) return v;
      if (auto err = storeAt(off - static_cast<int32_t>(at), p, *v)) return err;
      at += lp64::FieldByteSize(pool_, p);
    }
    movImm(RAX, mv.TagIdx);
    store(off, RAX, 4);
    return loadAt(off, t);
  }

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
  // The largest frame a function may have: far below the 32-bit offsets
  // of the frame's memory operands, and above any stack a thread gets.
  static constexpr int32_t kMaxFrame = 1 << 28;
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
  InstID curRoot_ = 0;  // the root being selected; 0 outside every root  // the saved result buffer's address; 0 for none
};

}  // namespace

bool IsResultInstance(const intern::Pool& pool, Index type) {
  auto* e = type == 0 ? nullptr : pool.GetIf<intern::EnumType>(type);
  if (e == nullptr || e->Origin.Mode != intern::OriginMode::Instance) return false;
  return std::any_of(e->Variants.begin(), e->Variants.end(), [](const intern::VariantEntry& v) {
    return v.Name == "Ok" && v.Payload.size() == 1;
  });
}

support::Result<std::vector<MachInst>> SelectFn(const intern::Pool& pool, const lir::Fn& fn,
                                                StringPool& strs, const SelectOptions& options) {
  return Selector(pool, fn, strs, options).Run();
}

std::vector<MachInst> PanicBeginFn(bool frames, bool sites, bool leaveForMain) {
  std::vector<MachInst> out;
  int64_t labels = 0;
  auto emit = [&](MachInst m) { out.push_back(std::move(m)); };
  auto mov = [&](GPReg d, GPReg s) { emit({.Kind = K::Mov, .DstReg = d, .SrcReg = s, .Width = 8}); };
  auto movImm = [&](GPReg d, int64_t v) { emit({.Kind = K::Mov, .DstReg = d, .HasImm = true, .Imm = v, .Width = 4}); };
  auto lea = [&](GPReg d, std::string sym) { emit({.Kind = K::LeaSym, .DstReg = d, .Sym = std::move(sym)}); };
  auto bin = [&](lir::OpKind o, GPReg d, GPReg s) { emit({.Kind = K::Bin, .DstReg = d, .SrcReg = s, .Width = 8, .BinOp = o}); };
  auto binImm = [&](lir::OpKind o, GPReg d, int64_t v) {
    emit({.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = v, .Width = 8, .BinOp = o});
  };
  auto load = [&](GPReg d, GPReg base, int32_t disp, uint8_t w) {
    emit({.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = w, .Disp = disp});
  };
  auto store = [&](GPReg base, int32_t disp, GPReg s, uint8_t w) {
    emit({.Kind = K::Store, .DstReg = base, .SrcReg = s, .Width = w, .Disp = disp});
  };
  auto cmpImm = [&](GPReg r, int64_t v) { emit({.Kind = K::Cmp, .DstReg = r, .HasImm = true, .Imm = v, .Width = 8}); };
  auto cmp = [&](GPReg a, GPReg b) { emit({.Kind = K::Cmp, .DstReg = a, .SrcReg = b, .Width = 8}); };
  auto jcc = [&](uint8_t cc, int64_t l) { emit({.Kind = K::Jcc, .Label = l, .CC = cc}); };
  auto jmp = [&](int64_t l) { emit({.Kind = K::Jmp, .Label = l}); };
  auto label = [&](int64_t l) { emit({.Kind = K::Label, .Label = l}); };
  using O = lir::OpKind;
  using native::PanicRecord;
  // RAX = the message's byte at index `at`.
  auto messageByte = [&](GPReg at) {
    mov(RAX, RDI);
    bin(O::Add, RAX, at);
    load(RAX, RAX, 0, 1);
  };

  // RDI: the message, RSI: its length.
  emit({.Kind = K::Push, .SrcReg = RBP});
  mov(RBP, RSP);
  // The message may live in a frame that unwinding gives back: it is
  // copied. A long one is cut at a character boundary and ends in "...".
  int64_t copy = ++labels, back = ++labels, cut = ++labels, loop = ++labels, copied = ++labels;
  mov(R8, RSI);
  cmpImm(RSI, static_cast<int64_t>(kPanicMessageMax));
  jcc(CCBelowEqual, copy);
  movImm(RSI, static_cast<int64_t>(kPanicMessageMax) - 3);
  label(back);
  cmp(RSI, RSI);
  jcc(CCEqual, cut);
  messageByte(RSI);
  movImm(RCX, 0xC0);
  bin(O::And, RAX, RCX);
  cmpImm(RAX, 0x80);
  jcc(CCNotEqual, cut);
  binImm(O::Sub, RSI, 1);
  jmp(back);
  label(cut);
  lea(RDX, kPanicMessage);
  bin(O::Add, RDX, RSI);
  const int64_t ellipsis[3] = {0xE2, 0x80, 0xA6};
  for (int32_t k = 0; k < 3; k++) {
    movImm(RAX, ellipsis[k]);
    store(RDX, k, RAX, 1);
  }
  mov(R8, RSI);
  binImm(O::Add, RSI, 3);
  // R8 bytes are copied; RSI is the recorded length.
  label(copy);
  movImm(RCX, 0);
  label(loop);
  cmp(RCX, R8);
  jcc(CCAboveEqual, copied);
  messageByte(RCX);
  lea(RDX, kPanicMessage);
  bin(O::Add, RDX, RCX);
  store(RDX, 0, RAX, 1);
  binImm(O::Add, RCX, 1);
  jmp(loop);
  label(copied);
  lea(RCX, std::string(native::kPanicRecord));
  lea(RAX, kPanicMessage);
  store(RCX, PanicRecord::kMessage, RAX, 8);
  store(RCX, PanicRecord::kMessageLength, RSI, 8);
  if (sites) {
    AppendTraceWalk(out, labels);
  } else if (frames) {
    // The innermost records, at most 32, oldest first.
    int64_t capped = ++labels, head = ++labels, done = ++labels;
    lea(RAX, std::string(native::kFrameDepth));
    load(RCX, RAX, 0, 4);
    mov(R9, RCX);
    cmpImm(RCX, static_cast<int64_t>(PanicRecord::kMaxFrames));
    jcc(CCBelowEqual, capped);
    movImm(RCX, static_cast<int64_t>(PanicRecord::kMaxFrames));
    label(capped);
    lea(RAX, std::string(native::kPanicRecord));
    store(RAX, PanicRecord::kFrameCount, RCX, 4);
    mov(RAX, R9);
    bin(O::Sub, RAX, RCX);
    mov(RDX, RAX);
    binImm(O::Shl, RAX, 4);
    binImm(O::Shl, RDX, 3);
    bin(O::Add, RAX, RDX);
    lea(R11, std::string(native::kFrameRegion));
    bin(O::Add, R11, RAX);
    lea(RSI, std::string(native::kPanicRecord));
    binImm(O::Add, RSI, PanicRecord::kFrames);
    label(head);
    cmp(RCX, RCX);
    jcc(CCEqual, done);
    for (int32_t k : {0, 8, 16}) {
      load(RAX, R11, k, 8);
      store(RSI, k, RAX, 8);
    }
    binImm(O::Add, R11, native::FrameRecord::kSize);
    binImm(O::Add, RSI, native::FrameRecord::kSize);
    binImm(O::Sub, RCX, 1);
    jmp(head);
    label(done);
  }
  lea(RCX, std::string(native::kPanicking));
  movImm(RAX, 1);
  store(RCX, 0, RAX, 4);
  if (leaveForMain) AppendLeaveForMain(out, labels);
  emit({.Kind = K::Leave});
  emit({.Kind = K::Ret});
  return out;
}

// A plain function called as a function value gets the value's
// environment word in front of its arguments (after the hidden result
// pointer): its adapter drops that word, moves every integer word one
// place down (the first stack word into r9, the rest copied to a new
// outgoing area) and calls the function. Vector registers pass through.
std::vector<MachInst> AdapterFn(const intern::Pool& pool, const lir::Fn& target, const std::string& symbol,
                                bool marked) {
  std::vector<Index> types;
  for (lir::SlotID s : target.Params) {
    types.push_back(s >= 0 && static_cast<size_t>(s) < target.Slots.size() ? target.Slots[static_cast<size_t>(s)].Type
                                                                           : 0);
  }
  // The function value's caller passes the environment in the first
  // integer register after the result's pointer; the target does not take
  // it. Every piece goes from where the caller put it to where the target
  // expects it: integer registers move down by one, the caller's first
  // stack word of an integer piece may become R9, and the target's stack
  // words (integers past R9, floats past XMM7) are copied into an area of
  // the adapter's own frame, in the target's order.
  MarshalPlan callee = PlanMarshal(&pool, types, target.Result);
  MarshalPlan caller = PlanMarshal(&pool, types, target.Result, 1);
  std::vector<MachInst> out;
  out.push_back({.Kind = K::Push, .SrcReg = RBP});
  out.push_back({.Kind = K::Mov, .DstReg = RBP, .SrcReg = RSP, .Width = 8});
  if (callee.StackBytes > 0) {
    out.push_back({.Kind = K::Bin, .DstReg = RSP, .HasImm = true, .Imm = callee.StackBytes, .Width = 8,
                   .BinOp = lir::OpKind::Sub});
  }
  auto callerWord = [&](GPReg dst, const ArgPiece& from) {
    out.push_back({.Kind = K::Load, .DstReg = dst, .SrcReg = RBP, .Width = 8, .Disp = 16 + from.StackOff});
  };
  for (size_t j = 0; j < callee.Params.size(); j++) {
    for (size_t k = 0; k < callee.Params[j].size(); k++) {
      const ArgPiece& to = callee.Params[j][k];
      if (!to.Stack) continue;
      callerWord(RAX, caller.Params[j][k]);
      out.push_back({.Kind = K::Store, .DstReg = RSP, .SrcReg = RAX, .Width = 8, .Disp = to.StackOff});
    }
  }
  // Integer registers in argument order: each reads the next one before
  // that is overwritten.
  static constexpr std::string_view kNames[6] = {"rdi", "rsi", "rdx", "rcx", "r8", "r9"};
  static constexpr GPReg kRegs[6] = {RDI, RSI, RDX, RCX, R8, R9};
  auto position = [](const std::string& name) {
    return static_cast<size_t>(std::find(std::begin(kNames), std::end(kNames), name) - std::begin(kNames));
  };
  std::vector<std::pair<size_t, const ArgPiece*>> moves;  // target position, source
  for (size_t j = 0; j < callee.Params.size(); j++) {
    for (size_t k = 0; k < callee.Params[j].size(); k++) {
      const ArgPiece& to = callee.Params[j][k];
      if (to.Stack || position(to.Reg) >= 6) continue;
      moves.emplace_back(position(to.Reg), &caller.Params[j][k]);
    }
  }
  std::sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, from] : moves) {
    if (from->Stack) {
      callerWord(kRegs[at], *from);
    } else if (size_t src = position(from->Reg); src < 6) {
      out.push_back({.Kind = K::Mov, .DstReg = kRegs[at], .SrcReg = kRegs[src], .Width = 8});
    }
  }
  out.push_back({.Kind = K::Call, .HasImm = marked, .Sym = symbol});
  out.push_back({.Kind = K::Leave});
  out.push_back({.Kind = K::Ret});
  return out;
}

// The system interface's fd_write(fd, iovs, count, written) over the C
// library's write: each buffer {address, u32 length} of 16 bytes in turn,
// the bytes written added up in *written. Returns 0, or the I/O error
// when a write fails.
std::vector<MachInst> WasiFdWriteFn() {
  std::vector<MachInst> out;
  auto load = [&](GPReg d, GPReg base, int32_t disp, uint8_t w) {
    out.push_back({.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = w, .Disp = disp});
  };
  auto loadF = [&](GPReg d, int32_t off) { out.push_back({.Kind = K::Load, .DstReg = d, .StackOff = off, .Width = 8}); };
  auto storeF = [&](int32_t off, GPReg r) { out.push_back({.Kind = K::Store, .SrcReg = r, .StackOff = off, .Width = 8}); };
  auto movImm = [&](GPReg d, int64_t v) { out.push_back({.Kind = K::Mov, .DstReg = d, .HasImm = true, .Imm = v, .Width = 4}); };
  auto binImm = [&](lir::OpKind o, GPReg d, int64_t v) {
    out.push_back({.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = v, .Width = 8, .BinOp = o});
  };
  const int64_t loop = 1, done = 2, failed = 3;
  out.push_back({.Kind = K::Push, .SrcReg = RBP});
  out.push_back({.Kind = K::Mov, .DstReg = RBP, .SrcReg = RSP, .Width = 8});
  binImm(lir::OpKind::Sub, RSP, 32);
  storeF(8, RDI);
  storeF(16, RSI);
  storeF(24, RDX);
  storeF(32, RCX);
  movImm(RAX, 0);
  out.push_back({.Kind = K::Store, .DstReg = RCX, .SrcReg = RAX, .Width = 4});
  out.push_back({.Kind = K::Label, .Label = loop});
  loadF(RAX, 24);
  out.push_back({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RAX, .Width = 8});
  out.push_back({.Kind = K::Jcc, .Label = done, .CC = CCEqual});
  load(RDI, RBP, -8, 4);
  loadF(RAX, 16);
  load(RSI, RAX, 0, 8);
  load(RDX, RAX, native::kIovecLength, 4);
  movImm(RAX, 0);
  out.push_back({.Kind = K::Call, .Sym = std::string(native::kCWrite), .CSym = true});
  out.push_back({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RAX, .Width = 8});
  out.push_back({.Kind = K::Jcc, .Label = failed, .CC = CCSign});
  loadF(RCX, 32);
  load(RDX, RCX, 0, 4);
  out.push_back({.Kind = K::Bin, .DstReg = RDX, .SrcReg = RAX, .Width = 8, .BinOp = lir::OpKind::Add});
  out.push_back({.Kind = K::Store, .DstReg = RCX, .SrcReg = RDX, .Width = 4});
  loadF(RAX, 16);
  binImm(lir::OpKind::Add, RAX, native::kIovecSize);
  storeF(16, RAX);
  loadF(RAX, 24);
  binImm(lir::OpKind::Sub, RAX, 1);
  storeF(24, RAX);
  out.push_back({.Kind = K::Jmp, .Label = loop});
  out.push_back({.Kind = K::Label, .Label = done});
  movImm(RAX, 0);
  out.push_back({.Kind = K::Leave});
  out.push_back({.Kind = K::Ret});
  out.push_back({.Kind = K::Label, .Label = failed});
  movImm(RAX, native::kWasiIoError);
  out.push_back({.Kind = K::Leave});
  out.push_back({.Kind = K::Ret});
  return out;
}

SelectedModule SelectModule(const lir::Module& program, const PassSet& passes) {
  auto on = [&](const char* name) {
    auto it = passes.find(name);
    return it != passes.end() && it->second;
  };
  SelectedModule m;
  const native::AggregateBudget budget =
      native::PlanAggregateBudget(program, [&] { return wasm::ShadowFrameBytes(program); });
  // Release code finds its traces from return addresses instead of
  // pushing a record per call.
  std::shared_ptr<CallSiteTable> sites;
  if (on("regplace") && TracesFromReturnAddresses(program)) {
    sites = std::make_shared<CallSiteTable>();
    sites->PanicsLeaveForMain = PanicsLeaveForMain(program);
  }
  m.Lowering.Strs = std::make_shared<StringPool>();
  m.Lowering.Names = EmitOrder(program);
  auto failed = [&](const lir::Function& f, const std::string& construct) {
    m.Failures.push_back({f.Name, f.File, f.Span, construct});
  };
  std::vector<std::string> adapters;
  for (const lir::Function& f : program.Functions) {
    support::AdviseLargePages();
    if (f.Body == nullptr) {
      if (f.Kind != lir::FunctionKind::Adapter || m.Lowering.Ops.contains(f.Name)) continue;
      // The wrapped function is named by its body's name, which a function
      // literal's emitted name need not be.
      const lir::Function* target = program.Find(f.Wraps);
      if (target == nullptr || target->Body == nullptr) {
        target = nullptr;
        for (const lir::Function& g : program.Functions) {
          if (g.Body != nullptr && g.Body->Name == f.Wraps) {
            target = &g;
            break;
          }
        }
      }
      // A function literal bound to a name is used through its own code,
      // which takes the environment already: its adapter wraps nothing,
      // and nothing calls it.
      if (target == nullptr) continue;
      m.Lowering.Ops.emplace(f.Name, AdapterFn(*program.Pool, *target->Body, target->Name, sites != nullptr));
      adapters.push_back(f.Name);
      continue;
    }
    if (m.Lowering.Ops.contains(f.Name)) continue;
    SelectOptions options;
    options.Main = f.Name == "main";
    options.MainResult = options.Main && IsResultInstance(*program.Pool, f.Body->Result);
    options.Program = &program;
    options.File = f.File;
    options.CConvention = std::find(program.CExports.begin(), program.CExports.end(), f.Name) != program.CExports.end();
    options.MayOverflow = &budget.Overflows;
    options.Budget = &budget;
    options.RegPlace = on("regplace");
    options.Lean = on("regplace");
    options.Simd = on("simd");
    options.Prefetch = on("prefetch");
    options.Sites = sites.get();
    // Scheduling reorders the statements of a copy, which selection emits.
    lir::Arena scheduledNodes;
    std::optional<lir::Fn> scheduled;
    if (on("lir-schedule")) {
      scheduled = ScheduledFn(program.Pool, *f.Body, scheduledNodes);
      options.Original = f.Body;
    }
    // Struct locals split into their fields where register placement can
    // then hold them.
    if (options.RegPlace) {
      if (auto split = ScalarizedFn(*program.Pool, program, scheduled ? *scheduled : *f.Body, scheduledNodes)) {
        scheduled = std::move(split);
        options.Original = f.Body;
      }
    }
    auto insts = SelectFn(*program.Pool, scheduled ? *scheduled : *f.Body, *m.Lowering.Strs, options);
    if (!insts) {
      failed(f, insts.error().Message());
      continue;
    }
    m.Lowering.Ops.emplace(f.Name, std::move(*insts));
  }
  // The adapters follow the functions, in name order.
  std::sort(adapters.begin(), adapters.end());
  m.Lowering.Names.insert(m.Lowering.Names.end(), adapters.begin(), adapters.end());
  if (native::WasiImport(program, native::kWasiFdWrite)) {
    m.Lowering.Names.push_back(kWasiFdWrite);
    m.Lowering.Ops.emplace(kWasiFdWrite, WasiFdWriteFn());
  }
  // Initial values that cannot be laid out fail with the functions, at
  // their own places.
  auto globals = std::make_shared<GlobalPool>(CollectGlobals(program, *m.Lowering.Strs));
  m.Failures.insert(m.Failures.end(), globals->Failures.begin(), globals->Failures.end());
  m.Lowering.Globals = std::move(globals);
  if (program.UsesPanics) {
    m.Lowering.Names.push_back(kPanicBegin);
    m.Lowering.Ops.emplace(kPanicBegin,
                           PanicBeginFn(program.UsesFrames, sites != nullptr, sites && sites->PanicsLeaveForMain));
  }
  if (sites != nullptr) {
    m.Lowering.Names.push_back(kFrameDepthFn);
    m.Lowering.Ops.emplace(kFrameDepthFn, FrameDepthFn());
    m.Lowering.Sites = std::move(sites);
  }
  return m;
}

}  // namespace ryn::generator::x64
