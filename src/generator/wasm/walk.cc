// The walk of one LIR function: every node becomes its instructions, the
// first failure ending the function, which then becomes a stub. The typed
// loads and stores, the conversions and the operators it selects are here
// too; the module's functions are gathered in generate.cc.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "generator/layout/wasm32/frame.h"
#include "generator/wasm/finish.h"
#include "generator/wasm/oracle.h"
#include "generator/wasm/panic.h"
#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "support/stack.h"
#include "transform/intern/bits.h"
#include "transform/intern/format.h"
#include "transform/intern/layout.h"
#include "transform/lir/each_node.h"
#include "transform/lir/verify.h"

namespace ryn::generator::wasm {

namespace {

std::atomic<uint64_t> localNameProbes{0};

bool isFloat(const intern::Pool& pool, Index index) {
  auto* p = prim(pool, index);
  return p && intern::IsFloatKind(p->Kind);
}

}  // namespace

uint32_t Walk::frameCell(Index type) {
  return frameCellSized(std::max<uint64_t>(m_.blockBytes(type), 4), m_.alignOf(type));
}

Code Walk::copyBytes(uint32_t to, uint32_t from, uint64_t size) {
  m_.tree.NeedsMemory = true;
  return {withIdx(Op::LocalGet, to), withIdx(Op::LocalGet, from), i32(static_cast<int32_t>(size)),
          op(Op::MemoryCopy)};
}

// Under wasm32 iw and uw are four bytes wide, as i32 and u32 are.
Op loadOp(const intern::Pool& pool, Index type, uint32_t* alignLog2) {
  auto* p = prim(pool, type);
  *alignLog2 = 2;
  if (p == nullptr) return Op::I32Load;
  bool isSigned = intern::IsSignedInt(p->Kind);
  switch (intern::PrimBytes(p->Kind, 4)) {
    case 1:
      *alignLog2 = 0;
      return isSigned ? Op::I32Load8S : Op::I32Load8U;
    case 2:
      *alignLog2 = 1;
      return isSigned ? Op::I32Load16S : Op::I32Load16U;
    case 4:
      return intern::IsFloatKind(p->Kind) ? Op::F32Load : Op::I32Load;
    case 8:
      *alignLog2 = 3;
      return intern::IsFloatKind(p->Kind) ? Op::F64Load : Op::I64Load;
    default:
      return Op::I32Load;
  }
}

Op storeOp(const intern::Pool& pool, Index type, uint32_t* alignLog2) {
  switch (loadOp(pool, type, alignLog2)) {
    case Op::I32Load8S:
    case Op::I32Load8U:
      return Op::I32Store8;
    case Op::I32Load16S:
    case Op::I32Load16U:
      return Op::I32Store16;
    case Op::I64Load:
      return Op::I64Store;
    case Op::F32Load:
      return Op::F32Store;
    case Op::F64Load:
      return Op::F64Store;
    default:
      return Op::I32Store;
  }
}

namespace {

// Keeps a sub-word integer in range after arithmetic: i8 and i16 are
// sign-extended, u8 and u16 masked. The instructions go straight to `out`.
void narrow(Code& out, const intern::Pool& pool, Index type) {
  auto* p = prim(pool, type);
  if (p == nullptr || !intern::IsIntKind(p->Kind)) return;
  uint32_t bytes = intern::PrimBytes(p->Kind, 4);
  if (bytes > 2) return;
  if (intern::IsSignedInt(p->Kind)) {
    out.push_back(op(bytes == 1 ? Op::I32Extend8S : Op::I32Extend16S));
  } else {
    append(out, {i32(bytes == 1 ? 0xFF : 0xFFFF), op(Op::I32And)});
  }
}

// Clamps the float on the stack to the range of a sub-word integer type, so
// that the truncation that follows saturates at that type's bounds. min and
// max keep a NaN, which the truncation turns into 0.
void clampToNarrow(Code& out, const intern::Pool& pool, ValType from, Index to) {
  auto* p = prim(pool, to);
  if (p == nullptr || !intern::IsIntKind(p->Kind)) return;
  uint32_t bits = intern::PrimBytes(p->Kind, 4) * 8;
  if (bits > 16) return;
  double lo = 0, hi = static_cast<double>((1 << bits) - 1);
  if (intern::IsSignedInt(p->Kind)) {
    lo = -static_cast<double>(1 << (bits - 1));
    hi = static_cast<double>((1 << (bits - 1)) - 1);
  }
  bool f32 = from == ValType::F32;
  auto bound = [&](double v) {
    Instr i = op(f32 ? Op::F32Const : Op::F64Const);
    if (f32) {
      i.F32 = static_cast<float>(v);
    } else {
      i.F64 = v;
    }
    return i;
  };
  append(out, {bound(lo), op(f32 ? Op::F32Max : Op::F64Max), bound(hi), op(f32 ? Op::F32Min : Op::F64Min)});
}

// The instruction that converts the value on the stack from one value type
// to another; none between equal types.
std::optional<Op> conversion(ValType from, ValType to, bool fromUnsigned, bool toUnsigned) {
  if (from == to) return std::nullopt;
  switch (to) {
    case ValType::I32:
      if (from == ValType::I64) return Op::I32WrapI64;
      if (from == ValType::F32) return toUnsigned ? Op::I32TruncSatF32U : Op::I32TruncSatF32S;
      return toUnsigned ? Op::I32TruncSatF64U : Op::I32TruncSatF64S;
    case ValType::I64:
      if (from == ValType::I32) return fromUnsigned ? Op::I64ExtendI32U : Op::I64ExtendI32S;
      if (from == ValType::F32) return toUnsigned ? Op::I64TruncSatF32U : Op::I64TruncSatF32S;
      return toUnsigned ? Op::I64TruncSatF64U : Op::I64TruncSatF64S;
    case ValType::F32:
      if (from == ValType::I32) return fromUnsigned ? Op::F32ConvertI32U : Op::F32ConvertI32S;
      if (from == ValType::I64) return fromUnsigned ? Op::F32ConvertI64U : Op::F32ConvertI64S;
      return Op::F32DemoteF64;
    case ValType::F64:
      if (from == ValType::I32) return fromUnsigned ? Op::F64ConvertI32U : Op::F64ConvertI32S;
      if (from == ValType::I64) return fromUnsigned ? Op::F64ConvertI64U : Op::F64ConvertI64S;
      return Op::F64PromoteF32;
  }
  return std::nullopt;
}

// Converts the value on the stack from one value type to another.
void convertValue(Code& out, ValType from, ValType to, bool fromUnsigned, bool toUnsigned) {
  if (std::optional<Op> c = conversion(from, to, fromUnsigned, toUnsigned)) out.push_back(op(*c));
}

// The instruction of a binary operator for one value type; comparisons and
// division pick the signed or unsigned form.
std::optional<Op> binaryOp(lir::OpKind kind, ValType type, bool isUnsignedOperand) {
  using K = lir::OpKind;
  bool u = isUnsignedOperand;
  switch (type) {
    case ValType::I32:
      switch (kind) {
        case K::Add: return Op::I32Add;
        case K::Sub: return Op::I32Sub;
        case K::Mul: return Op::I32Mul;
        case K::Div: return u ? Op::I32DivU : Op::I32DivS;
        case K::Rem: return u ? Op::I32RemU : Op::I32RemS;
        case K::And: return Op::I32And;
        case K::Or: return Op::I32Or;
        case K::Xor: return Op::I32Xor;
        case K::Shl: return Op::I32Shl;
        case K::Shr: return u ? Op::I32ShrU : Op::I32ShrS;
        case K::Eq: return Op::I32Eq;
        case K::Ne: return Op::I32Ne;
        case K::Lt: return u ? Op::I32LtU : Op::I32LtS;
        case K::Le: return u ? Op::I32LeU : Op::I32LeS;
        case K::Gt: return u ? Op::I32GtU : Op::I32GtS;
        case K::Ge: return u ? Op::I32GeU : Op::I32GeS;
        default: return std::nullopt;
      }
    case ValType::I64:
      switch (kind) {
        case K::Add: return Op::I64Add;
        case K::Sub: return Op::I64Sub;
        case K::Mul: return Op::I64Mul;
        case K::Div: return u ? Op::I64DivU : Op::I64DivS;
        case K::Rem: return u ? Op::I64RemU : Op::I64RemS;
        case K::And: return Op::I64And;
        case K::Or: return Op::I64Or;
        case K::Xor: return Op::I64Xor;
        case K::Shl: return Op::I64Shl;
        case K::Shr: return u ? Op::I64ShrU : Op::I64ShrS;
        case K::Eq: return Op::I64Eq;
        case K::Ne: return Op::I64Ne;
        case K::Lt: return u ? Op::I64LtU : Op::I64LtS;
        case K::Le: return u ? Op::I64LeU : Op::I64LeS;
        case K::Gt: return u ? Op::I64GtU : Op::I64GtS;
        case K::Ge: return u ? Op::I64GeU : Op::I64GeS;
        default: return std::nullopt;
      }
    case ValType::F32:
      switch (kind) {
        case K::Add: return Op::F32Add;
        case K::Sub: return Op::F32Sub;
        case K::Mul: return Op::F32Mul;
        case K::Div: return Op::F32Div;
        case K::Eq: return Op::F32Eq;
        case K::Ne: return Op::F32Ne;
        case K::Lt: return Op::F32Lt;
        case K::Le: return Op::F32Le;
        case K::Gt: return Op::F32Gt;
        case K::Ge: return Op::F32Ge;
        default: return std::nullopt;
      }
    case ValType::F64:
      switch (kind) {
        case K::Add: return Op::F64Add;
        case K::Sub: return Op::F64Sub;
        case K::Mul: return Op::F64Mul;
        case K::Div: return Op::F64Div;
        case K::Eq: return Op::F64Eq;
        case K::Ne: return Op::F64Ne;
        case K::Lt: return Op::F64Lt;
        case K::Le: return Op::F64Le;
        case K::Gt: return Op::F64Gt;
        case K::Ge: return Op::F64Ge;
        default: return std::nullopt;
      }
  }
  return std::nullopt;
}

bool isComparison(lir::OpKind kind) {
  return kind >= lir::OpKind::Eq && kind <= lir::OpKind::Ge;
}

// Lowers one LIR function. Every operation returns its instructions or a
// failure; the first failure ends the function, which becomes a stub.
class FnLowering final : public Walk, FnSite {
 public:
  FnLowering(Module& module, const lir::Fn& fn, int32_t file, uint32_t frameBytes)
      : Walk(module, fn),
        file_(file),
        locals_(std::move(module.walkScratch.locals)),
        spilled_(std::move(module.walkScratch.spilled)),
        slotLocal_(std::move(module.walkScratch.slotLocals)),
        labels_(std::move(module.walkScratch.labels)),
        valueLabels_(std::move(module.walkScratch.valueLabels)),
        layoutFrame_(frameBytes) {
    locals_.clear();
    labels_.clear();
    valueLabels_.clear();
  }
  ~FnLowering() override {
    m_.walkScratch = {std::move(slotLocal_), std::move(spilled_), std::move(labels_), std::move(valueLabels_),
                      std::move(locals_)};
  }

  // Lowers the function into `slot`, which holds its name and is left as
  // it was when the lowering fails.
  std::optional<Failure> Lower(Func& slot) {
    auto known = m_.funcIndex.find(fn_.Name);
    typeIdx_ = known != m_.funcIndex.end() ? m_.tree.Funcs[known->second - imports()].TypeIdx
                                           : m_.tree.EnsureType(m_.signature(fn_));
    resultViaBlock_ = fn_.Result != 0 && m_.blockAddressed(fn_.Result);
    bool closure = !fn_.Params.empty() && !m_.closures.empty() && m_.closures.contains(fn_.Name);
    uint32_t next = 0;
    slotLocal_.assign(fn_.Slots.size(), UINT32_MAX);
    for (lir::SlotID p : fn_.Params) {
      if (p < 0 || static_cast<size_t>(p) >= fn_.Slots.size()) {
        return Failure{"param slot out of range"};
      }
    }
    if (closure) {
      // The environment is an address whatever its slot's type says.
      envSlot_ = fn_.Params[0];
      slotLocal_[static_cast<size_t>(envSlot_)] = next++;
      if (!m_.failuresOnly) names_.push_back("env");
    }
    if (resultViaBlock_) {
      resultLocal_ = next++;
      if (!m_.failuresOnly) names_.push_back("sret");
    }
    for (size_t i = closure ? 1 : 0; i < fn_.Params.size(); i++) {
      size_t s = static_cast<size_t>(fn_.Params[i]);
      if (!m_.valType(fn_.Slots[s].Type)) continue;
      slotLocal_[s] = next++;
      if (!m_.failuresOnly) names_.push_back(fn_.Slots[s].Name);
    }
    paramCount_ = next;
    if (fn_.Body == nullptr) return Failure{"LIR-walker: no body"};
    // A broken tree becomes this function's failure instead of bad code.
    // The check's walk also finds the slots whose address is taken.
    spilled_.assign(fn_.Slots.size(), 0);
    std::vector<std::string> problems =
        lir::VerifyEach(fn_, lir::NodeKind::AddrOf, [&](lir::Node* node) { markSpill(pool_, fn_, node, spilled_); });
    if (!problems.empty()) return Failure{"LIR-walker: " + problems.front()};
    // Room for a local per slot and a few temporaries, and for the labels of
    // a few nested blocks, so neither list grows step by step.
    locals_.reserve(fn_.Slots.size() + 4);
    labels_.reserve(8);
    frameBase_ = newLocal(ValType::I32, "frame");
    const size_t slots = slotLocal_.size();
    for (size_t s = 0; s < slots; s++) {
      if (slotLocal_[s] != UINT32_MAX) continue;
      auto v = m_.valType(fn_.Slots[s].Type);
      // A spilled slot's local holds the address of its cell.
      if (v) slotLocal_[s] = newLocal(spilled_[s] ? ValType::I32 : *v, fn_.Slots[s].Name);
    }

    // Every block-addressed slot owns one frame cell for its whole life, so
    // an address taken of it stays valid; parameters are copied into theirs.
    Code setup = std::move(m_.setupScratch);
    setup.clear();
    for (size_t s = 0; s < slots; s++) {
      Index t = fn_.Slots[s].Type;
      if (slotLocal_[s] == UINT32_MAX || !m_.blockAddressed(t)) continue;
      if (static_cast<lir::SlotID>(s) == envSlot_) continue;  // read in place
      uint32_t cell = frameCell(t);
      bool isParam = slotLocal_[s] < paramCount_;
      if (isParam) {
        frameAddr(cell, setup);
        append(setup, withIdx(Op::LocalGet, slotLocal_[s]), i32(static_cast<int32_t>(m_.blockBytes(t))),
               op(Op::MemoryCopy));
      }
      frameAddr(cell, setup);
      append(setup, withIdx(Op::LocalSet, slotLocal_[s]));
    }
    // A scalar whose address is taken lives in a cell of its own; a
    // parameter's value is stored there first.
    for (size_t s = 0; s < slots; s++) {
      if (slotLocal_[s] == UINT32_MAX || !spilled_[s] || static_cast<lir::SlotID>(s) == envSlot_) {
        continue;
      }
      Index t = fn_.Slots[s].Type;
      uint32_t cell = frameCellSized(intern::SizeOf(pool_, t, intern::Wasm32Layout),
                                     intern::AlignOf(pool_, t, intern::Wasm32Layout));
      if (slotLocal_[s] < paramCount_) {
        uint32_t value = slotLocal_[s];
        slotLocal_[s] = newLocal(ValType::I32, fn_.Slots[s].Name);
        uint32_t align = 2;
        Op store = storeOp(pool_, t, &align);
        frameAddr(cell, setup);
        append(setup, withIdx(Op::LocalTee, slotLocal_[s]), withIdx(Op::LocalGet, value), memOp(store, 0, align));
      } else {
        frameAddr(cell, setup);
        append(setup, withIdx(Op::LocalSet, slotLocal_[s]));
      }
    }

    panics_.emplace(*m_.panics, static_cast<FnSite&>(*this), pool_, fn_, file_, m_.tree.Types[typeIdx_].Results);
    panics_->setup();

    // The body grows in a list kept from the function before, so it
    // reaches its size without being copied at every doubling; the
    // function keeps a copy of its own at the size it ended up.
    Code body = std::move(m_.bodyScratch);
    body.clear();
    if (auto err = emitStmt(fn_.Body, body)) return *err;

    // Room for the stack check, the prologue and the setup, and for the body
    // with its epilogue and end when it is copied behind them: the list is
    // made once.
    Code all;
    // A check drops this list once its calls are copied out: one is kept
    // from function to function.
    if (m_.failuresOnly) {
      all = std::move(m_.prologueScratch);
      all.clear();
    }
    if (frameHigh_ > 0 || !setup.empty() || !m_.failuresOnly) {
      all.reserve(kPrologueRoom + setup.size() + (m_.failuresOnly ? 0 : body.size() + 8));
    }
    // The frame is the one the layout sizes for every target; the cells
    // taken here never pass it.
    if (frameHigh_ > layoutFrame_) {
      return Failure{fmt::format("LIR-walker: frame cells reach {} bytes past the {}-byte frame of its layout",
                                 frameHigh_, layoutFrame_)};
    }
    if (layoutFrame_ > 0) {
      m_.tree.NeedsMemory = true;
      uint32_t size = layoutFrame_;
      // A frame that would reach below the shadow stack's floor panics.
      panics_->stackCheck(size, all);
      append(all, withIdx(Op::GlobalGet, kStackPointer), i32(static_cast<int32_t>(size)),
                  op(Op::I32Sub), withIdx(Op::LocalTee, frameBase_),
                  withIdx(Op::GlobalSet, kStackPointer));
      frameBytes_ = size;
    }
    wasm::append(all, static_cast<const Code&>(setup));
    m_.setupScratch = std::move(setup);
    if (m_.failuresOnly) {
      // Shaking reads no more of a body than its calls (see lowerTask), and
      // the epilogue and the end hold none: the body is neither copied
      // after the prologue nor patched.
      // The calls are gathered at the front of each list in place, so that
      // the function's own list is made once, at its size.
      for (Code* part : {&all, &body}) {
        size_t kept = 0;
        for (const Instr& i : *part) {
          if (i.Op == Op::Call) (*part)[kept++] = i;
        }
        part->resize(kept);
      }
      Code calls;
      calls.reserve(all.size() + body.size());
      calls.insert(calls.end(), all.begin(), all.end());
      calls.insert(calls.end(), body.begin(), body.end());
      m_.bodyScratch = std::move(body);
      m_.prologueScratch = std::move(all);
      // Nothing reads the locals of a body kept for its calls alone: the
      // list stays for the next function.
      fill(slot, std::move(calls), {}, {});
      return std::nullopt;
    }
    // Room for the epilogue and the end too, so the list is never grown.
    all.reserve(all.size() + body.size() + 8);
    wasm::append(all, static_cast<const Code&>(body));
    m_.bodyScratch = std::move(body);
    if (m_.tree.Types[typeIdx_].Results.empty()) {
      epilogue(all);
    } else if (all.empty() || (all.back().Op != Op::Return && all.back().Op != Op::Unreachable)) {
      all.push_back(op(Op::Unreachable));  // every path returned
    }
    all.push_back(op(Op::End));
    // The frame size is known only now: patch it into the epilogues, or drop
    // them when the function took no frame. In place: a body can hold
    // millions of instructions.
    size_t kept = 0;
    const NoteID frame = frameMark(), epilogue = epilogueMark();
    for (Instr& i : all) {
      if (i.Comment == epilogue || i.Comment == frame) {
        if (frameBytes_ == 0) continue;
        if (i.Comment == frame) i.I32 = static_cast<int32_t>(frameBytes_);
        i.Comment = 0;
      }
      if (&all[kept] != &i) all[kept] = std::move(i);
      kept++;
    }
    all.erase(all.begin() + static_cast<ptrdiff_t>(kept), all.end());
    fill(slot, std::move(all), std::move(locals_), m_.failuresOnly ? std::vector<std::string>{} : uniqueNames());
    return std::nullopt;
  }

 private:
  // The slot as a function made afresh with this body would be: only its
  // name is kept.
  void fill(Func& slot, Code&& body, std::vector<ValType>&& locals, std::vector<std::string>&& names) {
    slot.TypeIdx = typeIdx_;
    slot.Locals = std::move(locals);
    slot.LocalNames = std::move(names);
    slot.SrcComment.clear();
    slot.Body = std::move(body);
    slot.BodyError.clear();
    slot.BodyErrorSpan = {};
    slot.BodyErrorFile = -1;
    slot.FrameBytes = frameBytes_;
  }

  // More than the stack check and the prologue of a frame take.
  static constexpr size_t kPrologueRoom = 32;
  // Internal marks on epilogue instructions until the frame size is known.
  static NoteID frameMark() {
    static const NoteID id = Note("\x01frame");
    return id;
  }
  static NoteID epilogueMark() {
    static const NoteID id = Note("\x01epilogue");
    return id;
  }

  uint32_t imports() const { return static_cast<uint32_t>(m_.tree.Imports.size()); }

  // Every local gets a name of its own, or the text form would declare one
  // twice: the environment, result block and frame keep theirs, the others
  // get "_1", "_2", ... behind a name already taken, "tmp<index>" without one.
  std::vector<std::string> uniqueNames() const {
    std::vector<std::string> out(names_.size());
    absl::flat_hash_set<std::string> taken;
    // Per wanted name, the first suffix not yet known to be taken: names are
    // never given back, so a later claim of the same name resumes there,
    // and a function of n locals all named alike costs n probes, not n².
    absl::flat_hash_map<std::string, int> nextSuffix;
    auto claim = [&](size_t i, const std::string& want) {
      std::string name = want;
      uint64_t probes = 1;
      if (taken.contains(name)) {
        int& n = nextSuffix[want];
        if (n == 0) n = 1;
        for (name = fmt::format("{}_{}", want, n); taken.contains(name); name = fmt::format("{}_{}", want, n)) {
          n++;
          probes++;
        }
        n++;
        probes++;
      }
      localNameProbes.fetch_add(probes, std::memory_order_relaxed);
      taken.insert(name);
      out[i] = std::move(name);
    };
    for (size_t i = 0; i < names_.size(); i++) {
      bool special = (envSlot_ >= 0 && i == 0) || (resultViaBlock_ && i == resultLocal_) ||
                     i == frameBase_;
      if (special) claim(i, names_[i]);
    }
    for (size_t i = 0; i < names_.size(); i++) {
      if (!out[i].empty()) continue;
      claim(i, names_[i].empty() ? fmt::format("tmp{}", i) : names_[i]);
    }
    return out;
  }

  uint32_t newLocal(ValType type, std::string_view name) override {
    locals_.push_back(type);
    // Names serve the text form alone.
    if (!m_.failuresOnly) names_.emplace_back(name);
    return paramCount_ + static_cast<uint32_t>(locals_.size()) - 1;
  }

  // A cell is taken above every cell still live. The cells of a statement
  // are given back when it ends (see emitStmtOfBlock), unless an address
  // may have been made there: one taken of a cell stays valid until the
  // function returns.
  uint32_t frameCellSized(uint64_t size, uint32_t align) override {
    align = std::max<uint32_t>(4, align);
    uint32_t at = (frameSize_ + align - 1) & ~(align - 1);
    frameSize_ = at + static_cast<uint32_t>(std::max<uint64_t>(size, 4));
    frameHigh_ = std::max(frameHigh_, frameSize_);
    return at;
  }
  void instrumentedCall(lir::NodeID src, bool instrumented, Instr callInstr, Code& out) override {
    panics_->call(src, instrumented, callInstr, out);
  }

  using Walk::frameAddr;
  void frameAddr(uint32_t cell, Code& out) override {
    if (!full_) return;
    append(out, withIdx(Op::LocalGet, frameBase_), i32(static_cast<int32_t>(cell)), op(Op::I32Add));
  }
  // Instructions and lists, appended in order; each part is read where it
  // lies, with no list built to hold them first.
  template <typename... Parts>
  static void append(Code& out, const Parts&... parts) {
    (appendPart(out, parts), ...);
  }
  static void appendPart(Code& out, const Instr& i) { out.push_back(i); }
  static void appendPart(Code& out, const Code& more) { wasm::append(out, more); }
  void epilogue(Code& out) override {
    // Holds no call, and only a full body has its frame size patched in.
    if (!full_) return;
    Instr size = i32(0);
    size.Comment = frameMark();
    Instr base = withIdx(Op::LocalGet, frameBase_), add = op(Op::I32Add), set = withIdx(Op::GlobalSet, kStackPointer);
    base.Comment = add.Comment = set.Comment = epilogueMark();
    append(out, base, size, add, set);
  }

  // ---- what the panic code needs ----
  uint32_t newLocal(ValType type) override { return newLocal(type, ""); }
  uint32_t frameBytes(uint32_t size, uint32_t align) override { return frameCellSized(size, align); }
  uint32_t cellMark() const override { return frameSize_; }
  void releaseCells(uint32_t mark) override { frameSize_ = mark; }
  uint32_t frameBase() const override { return frameBase_; }
  std::optional<std::string> lowerStmt(const lir::Node* node, Code& out) override {
    if (auto err = emitStmt(node, out)) return err->Text;
    return std::nullopt;
  }
  std::optional<std::string> lowerValue(const lir::Node* node, Code& out) override {
    if (auto err = emit(node, out)) return err->Text;
    return std::nullopt;
  }
  uint32_t slotLocalOf(lir::SlotID slot) const override {
    return slotLocal(slot).value_or(UINT32_MAX);
  }
  std::vector<lir::LabelID>& labels() override { return labels_; }
  std::optional<Failure> fromPanics(std::optional<std::string> err) {
    if (err) return Failure{*err};
    return std::nullopt;
  }

  [[gnu::always_inline]] std::optional<ValType> valType(const lir::Node* node) const {
    return m_.valType(node->Type());
  }
  std::optional<uint32_t> slotLocal(lir::SlotID slot) const override {
    if (slot < 0 || static_cast<size_t>(slot) >= slotLocal_.size() ||
        slotLocal_[static_cast<size_t>(slot)] == UINT32_MAX) {
      return std::nullopt;
    }
    return slotLocal_[static_cast<size_t>(slot)];
  }
  bool spilled(lir::SlotID slot) const override {
    return slot >= 0 && static_cast<size_t>(slot) < spilled_.size() &&
           spilled_[static_cast<size_t>(slot)];
  }

  // ---- statements ----

  // A node whose value, if any, is not used. Inline where the walk meets
  // a statement: it adds no more than a drop to the node's own lowering,
  // and a frame of its own would be entered for every statement.
  [[gnu::always_inline]] std::optional<Failure> emitStmt(const lir::Node* node, Code& out) override {
    // Built in place in the caller's result, so success costs no copy.
    std::optional<Failure> err = emit(node, out);
    if (full_ && !err && valType(node) && producesValue(node)) out.push_back(op(Op::Drop));
    return err;
  }
  // A statement of a block, whose frame cells are given back when it ends
  // if no address can have been made while it ran: its temporaries are
  // then dead, their values copied to where they stay. A function with
  // defers keeps every cell, as its deferred bodies run behind the
  // statements.
  std::optional<Failure> emitStmtOfBlock(const lir::Node* node, Code& out) {
    uint32_t mark = frameSize_;
    uint64_t addresses = addressesMade_;
    std::optional<Failure> err = emitStmt(node, out);
    if (!err && addresses == addressesMade_ && fn_.DeferSites == 0) frameSize_ = mark;
    return err;
  }
  // Counts the nodes that may make an address lasting past their statement:
  // a value whose type holds an address (a pointer, a slice or string, an
  // interface, a closure), and the panic and defer machinery.
  void noteAddresses(const lir::Node* node) {
    switch (node->Kind) {
      case lir::NodeKind::Const:
      case lir::NodeKind::Get:
        return;
      case lir::NodeKind::AddrOf:
      case lir::NodeKind::MakeClosure:
      case lir::NodeKind::Recover:
      case lir::NodeKind::DeferRegister:
      case lir::NodeKind::DeferRunAll:
        addressesMade_++;
        return;
      default:
        if (addressTypes_.Holds(node->Type())) addressesMade_++;
    }
  }

  static bool producesValue(const lir::Node* node) {
    switch (node->Kind) {
      case lir::NodeKind::Let:
      case lir::NodeKind::Set:
      case lir::NodeKind::Br:
      case lir::NodeKind::BrIf:
      case lir::NodeKind::Return:
      case lir::NodeKind::Store:
      case lir::NodeKind::Loop:
      case lir::NodeKind::Panic:
      case lir::NodeKind::Recover:
      case lir::NodeKind::DeferRegister:
      case lir::NodeKind::DeferRunAll:
        return false;
      default:
        return true;
    }
  }

  int depthOf(lir::LabelID label) const {
    for (size_t i = labels_.size(); i-- > 0;) {
      if (labels_[i] == label) return static_cast<int>(labels_.size() - 1 - i);
    }
    return -1;
  }

  // Writes a block-addressed value into the block whose address `dest`
  // pushes: calls write their result there directly, everything else is
  // built or copied into it.
  std::optional<Failure> emitInto(const lir::Node* node, const Code& dest, Code& out) override {
    noteAddresses(node);
    Index type = node->Type();
    if (auto* call = node->As<lir::Call>()) return emitCall(*call, &dest, out);
    if (auto* mv = node->As<lir::MakeVariant>()) return emitVariant(*mv, dest, out);
    if (auto* w = node->As<lir::UnionWrap>()) return emitUnionWrap(*w, dest, out);
    if (auto* mc = node->As<lir::MakeClosure>()) return emitClosureInto(*mc, dest, out);
    if (auto* ci = node->As<lir::CallIndirect>()) return emitCallIndirect(*ci, &dest, out);
    // An array of constants is written where it goes: built in a cell of
    // its own and copied, a large one (a table of numbers) took twice its
    // size of the stack. Its elements read nothing and cannot trap, so the
    // block is never seen half written.
    if (auto* ma = node->As<lir::MakeArray>(); ma != nullptr && layout::wasm32::ConstantArray(ma)) {
      return emitMakeArray(*ma, out, &dest);
    }
    // A unit value (the payload of Ok(()), for one) has no bytes to write and
    // pushes no address: only what computes it runs.
    if (type != 0 && type <= pool_.Len() && intern::IsNoValue(pool_, type)) return emitStmt(node, out);
    return emitCopiedInto(node, dest, out);
  }

  std::optional<Failure> emitCopiedInto(const lir::Node* node, const Code& dest, Code& out) override {
    Index type = node->Type();
    if (type != 0 && type <= pool_.Len() && intern::IsNoValue(pool_, type)) return emitStmt(node, out);
    wasm::append(out, dest);
    if (auto err = emit(node, out)) return err;
    // The copy holds no call: a check, which keeps only the calls, skips it.
    if (full_) append(out, i32(static_cast<int32_t>(m_.blockBytes(type))), op(Op::MemoryCopy));
    m_.tree.NeedsMemory = true;
    return std::nullopt;
  }

  // Trees are no deeper than the nesting limit allows, but lowering deepens
  // them and frames are large under the sanitizers: near the end of the
  // thread's stack the walk goes on on a fresh one.
  // The test and the node's own instructions share one frame: the walk
  // enters it once per node.
  // The leaves that most operands are (slot reads and constants) recurse
  // no further: they are lowered where the walk meets them, without entering
  // the frame of a node with children.
  [[gnu::always_inline]] std::optional<Failure> emit(const lir::Node* node, Code& out) override {
    if (node != nullptr) {
      if (node->Kind == lir::NodeKind::Get) return emitGet(*node->As<lir::Get>(), out);
      if (node->Kind == lir::NodeKind::Const) return emitConst(node->Type(), node->As<lir::Const>()->Value, out);
    }
    return emitInner(node, out);
  }
  [[gnu::noinline]] std::optional<Failure> emitInner(const lir::Node* node, Code& out) {
    if (node != nullptr) noteAddresses(node);
    if (support::NearStackEnd()) [[unlikely]] return emitOnFreshStack(node, out);
    return emitNode(node, out);
  }
  [[gnu::always_inline]] std::optional<Failure> emitGet(const lir::Get& get, Code& out) {
    lir::SlotID slot = get.Slot;
    // slotLocal_ has a place per slot: its size is the slot count, read
    // without the division that of the slots' own list takes.
    if (slot < 0 || static_cast<size_t>(slot) >= slotLocal_.size() ||
        slotLocal_[static_cast<size_t>(slot)] == UINT32_MAX) [[unlikely]] {
      return unreadableSlot(slot);
    }
    put(out, withIdx(Op::LocalGet, slotLocal_[static_cast<size_t>(slot)]));
    if (spilled_[static_cast<size_t>(slot)]) loadSpilled(slot, out);  // slot is in range
    return std::nullopt;
  }
  [[gnu::noinline, gnu::cold]] std::optional<Failure> unreadableSlot(lir::SlotID slot) const {
    // A slot of the unit type holds nothing (its Let stores nothing either):
    // reading it pushes nothing, as the unit's other values do.
    if (slot >= 0 && static_cast<size_t>(slot) < fn_.Slots.size() &&
        intern::IsNoValue(pool_, fn_.Slots[static_cast<size_t>(slot)].Type)) {
      return std::nullopt;
    }
    return fail(fmt::format("read of slot {} without a value", slot));
  }
  [[gnu::noinline]] void loadSpilled(lir::SlotID slot, Code& out) {
    uint32_t align = 2;
    Op load = loadOp(pool_, fn_.Slots[static_cast<size_t>(slot)].Type, &align);
    out.push_back(memOp(load, 0, align));
    m_.tree.NeedsMemory = true;
  }
  [[gnu::noinline, gnu::cold]] std::optional<Failure> emitOnFreshStack(const lir::Node* node, Code& out) {
    std::optional<Failure> result;
    // The fresh stack is far from its end: emit goes straight on there.
    auto work = [&] { result = emit(node, out); };
    if (!support::RunOnFreshStack(work)) return fail("no thread for a deeply nested expression");
    return result;
  }

  [[gnu::always_inline]] std::optional<Failure> emitNode(const lir::Node* node, Code& out) {
    if (node == nullptr) return fail("missing node");
    switch (node->Kind) {
      case lir::NodeKind::Block: {
        auto* b = node->As<lir::Block>();
        auto result = valType(node);
        if (b->Label == 0) {
          // No branch names label 0: the statements need no block around them.
          for (size_t i = 0; i < b->Stmts.size(); i++) {
            bool last = i + 1 == b->Stmts.size();
            if (auto err = last && result ? emit(b->Stmts[i], out) : emitStmtOfBlock(b->Stmts[i], out)) return err;
          }
          return std::nullopt;
        }
        put(out, blockOp(Op::Block, result));
        labels_.push_back(b->Label);
        if (result) valueLabels_.push_back(b->Label);
        for (size_t i = 0; i < b->Stmts.size(); i++) {
          bool last = i + 1 == b->Stmts.size();
          if (last && result) {
            if (auto err = emit(b->Stmts[i], out)) return err;
          } else if (auto err = emitStmtOfBlock(b->Stmts[i], out)) {
            return err;
          }
        }
        labels_.pop_back();
        if (result) valueLabels_.pop_back();
        put(out, op(Op::End));
        return std::nullopt;
      }
      case lir::NodeKind::Loop: {
        auto* l = node->As<lir::Loop>();
        put(out, blockOp(Op::Loop, std::nullopt));
        labels_.push_back(l->Label);
        if (auto err = emitStmt(l->Body, out)) return err;
        labels_.pop_back();
        put(out, op(Op::End));
        return std::nullopt;
      }
      case lir::NodeKind::Br:
      case lir::NodeKind::BrIf: {
        lir::LabelID label = node->Kind == lir::NodeKind::Br ? node->As<lir::Br>()->Label
                                                             : node->As<lir::BrIf>()->Label;
        int depth = depthOf(label);
        if (depth < 0) return fail(fmt::format("branch to unknown label {}", label));
        // A branch carries no value, so it cannot leave a block that has one;
        // lowering passes such values through a slot.
        for (lir::LabelID valued : valueLabels_) {
          if (valued == label) return fail(fmt::format("branch out of value block {}", label));
        }
        if (auto* b = node->As<lir::BrIf>()) {
          if (auto err = emit(b->Cond, out)) return err;
          put(out, withIdx(Op::BrIf, static_cast<uint32_t>(depth)));
        } else {
          put(out, withIdx(Op::Br, static_cast<uint32_t>(depth)));
        }
        return std::nullopt;
      }
      case lir::NodeKind::If: {
        auto* n = node->As<lir::If>();
        auto result = valType(node);
        if (result && n->Else == nullptr) return fail("If used as a value without Else");
        if (auto err = emit(n->Cond, out)) return err;
        put(out, blockOp(Op::If, result));
        labels_.push_back(-1);
        if (auto err = result ? emit(n->Then, out) : emitStmt(n->Then, out)) return err;
        if (n->Else != nullptr) {
          put(out, op(Op::Else));
          if (auto err = result ? emit(n->Else, out) : emitStmt(n->Else, out)) return err;
        }
        labels_.pop_back();
        put(out, op(Op::End));
        return std::nullopt;
      }
      case lir::NodeKind::Switch:
        return emitSwitch(*node->As<lir::Switch>(), out);
      case lir::NodeKind::Return:
        return emitReturn(*node->As<lir::Return>(), out);
      case lir::NodeKind::Let:
      case lir::NodeKind::Set: {
        lir::SlotID slot;
        const lir::Node* value;
        if (auto* l = node->As<lir::Let>()) {
          slot = l->Slot;
          value = l->Init;
        } else {
          slot = node->As<lir::Set>()->Slot;
          value = node->As<lir::Set>()->Value;
        }
        if (slot < 0 || static_cast<size_t>(slot) >= slotLocal_.size()) {
          return fail(fmt::format("slot {} out of range", slot));
        }
        uint32_t local = slotLocal_[static_cast<size_t>(slot)];
        Index type = fn_.Slots[static_cast<size_t>(slot)].Type;
        if (local == UINT32_MAX) {
          return value ? emitStmt(value, out) : std::nullopt;
        }
        if (spilled_[static_cast<size_t>(slot)]) {  // slot is in range
          uint32_t align = 2;
          Op store = storeOp(pool_, type, &align);
          out.push_back(withIdx(Op::LocalGet, local));
          if (value == nullptr) {
            out.push_back(zero(*m_.valType(type)));
          } else if (auto err = emit(value, out)) {
            return err;
          }
          out.push_back(memOp(store, 0, align));
          m_.tree.NeedsMemory = true;
          return std::nullopt;
        }
        if (blockValue(type)) {
          // The slot keeps its block: a new value is copied in, never re-pointed.
          if (value == nullptr) return std::nullopt;
          // A check keeps only the calls: the block's address, pushed for
          // nothing, is not made into a list of its own.
          return emitInto(value, full_ ? Code{withIdx(Op::LocalGet, local)} : Code{}, out);
        }
        if (value == nullptr) {
          out.push_back(zero(*m_.valType(type)));
        } else if (auto err = emit(value, out)) {
          return err;
        }
        put(out, withIdx(Op::LocalSet, local));
        return std::nullopt;
      }
      case lir::NodeKind::Get:
        return emitGet(*node->As<lir::Get>(), out);
      case lir::NodeKind::Const:
        return emitConst(node->Type(), node->As<lir::Const>()->Value, out);
      case lir::NodeKind::Cast:
        return emitCast(*node->As<lir::Cast>(), out);
      case lir::NodeKind::UnOp:
        return emitUnary(*node->As<lir::UnOp>(), out);
      case lir::NodeKind::BinOp:
        return emitBinary(*node->As<lir::BinOp>(), out);
      case lir::NodeKind::Call:
        return emitCall(*node->As<lir::Call>(), nullptr, out);
      case lir::NodeKind::SizeOf:
      case lir::NodeKind::AlignOf: {
        Index of = node->Kind == lir::NodeKind::SizeOf ? node->As<lir::SizeOf>()->Of
                                                        : node->As<lir::AlignOf>()->Of;
        if (of == 0 || of > pool_.Len()) return fail("size of an unresolved type");
        if (intern::ContainsOpaque(pool_, of)) {
          std::string type = intern::Format(pool_, of);
          if (node->Kind == lir::NodeKind::SizeOf) {
            return fail(fmt::format("sizeof {} is or contains an opaque c_struct (no size)", type));
          }
          return fail(fmt::format("alignof {} is or contains an opaque c_struct (no alignment)", type));
        }
        uint64_t n = node->Kind == lir::NodeKind::SizeOf
                         ? m_.memberSize(of)
                         : intern::AlignOf(pool_, of, intern::Wasm32Layout);
        if (valType(node) == ValType::I64) {
          Instr i = op(Op::I64Const);
          i.I64 = static_cast<int64_t>(n);
          out.push_back(i);
        } else {
          out.push_back(i32(static_cast<int32_t>(n)));
        }
        return std::nullopt;
      }
      case lir::NodeKind::MakeVariant: {
        auto* mv = node->As<lir::MakeVariant>();
        if (!blockValue(node->Type())) {
          out.push_back(i32(static_cast<int32_t>(mv->TagIdx)));
          return std::nullopt;
        }
        Code cell = frameAddr(frameCell(node->Type()));
        if (auto err = emitVariant(*mv, cell, out)) return err;
        wasm::append(out, cell);
        return std::nullopt;
      }
      case lir::NodeKind::UnionWrap: {
        if (!blockValue(node->Type())) return fail("union_wrap into a union without a tag");
        Code cell = frameAddr(frameCell(node->Type()));
        if (auto err = emitUnionWrap(*node->As<lir::UnionWrap>(), cell, out)) return err;
        wasm::append(out, cell);
        return std::nullopt;
      }
      case lir::NodeKind::UnionTag:
      case lir::NodeKind::UnionPayload: {
        const lir::Node* subject = node->Kind == lir::NodeKind::UnionTag
                                       ? node->As<lir::UnionTag>()->Subject
                                       : node->As<lir::UnionPayload>()->Subject;
        if (!blockValue(subject->Type())) return fail("union access on a union without a tag");
        if (auto err = emit(subject, out)) return err;
        m_.tree.NeedsMemory = true;
        if (node->Kind == lir::NodeKind::UnionTag) {
          out.push_back(memOp(Op::I32Load, 0, 2));
        } else if (blockValue(node->Type())) {
          append(out, i32(4), op(Op::I32Add));
        } else {
          uint32_t align = 2;
          Op load = loadOp(pool_, node->Type(), &align);
          out.push_back(memOp(load, 4, align));
        }
        return std::nullopt;
      }
      case lir::NodeKind::VariantTag: {
        auto* n = node->As<lir::VariantTag>();
        if (auto err = emit(n->Subject, out)) return err;
        if (blockValue(n->Subject->Type())) out.push_back(memOp(Op::I32Load, 0, 2));
        return std::nullopt;
      }
      case lir::NodeKind::VariantPayload: {
        auto* n = node->As<lir::VariantPayload>();
        auto* e = pool_.GetIf<intern::EnumType>(n->Subject->Type());
        if (e == nullptr || n->TagIdx < 0 || static_cast<size_t>(n->TagIdx) >= e->Variants.size() ||
            n->Index < 0 ||
            static_cast<size_t>(n->Index) >= e->Variants[static_cast<size_t>(n->TagIdx)].Payload.size()) {
          return fail("VariantPayload of something that has no such payload");
        }
        Index elem = e->Variants[static_cast<size_t>(n->TagIdx)].Payload[static_cast<size_t>(n->Index)];
        uint32_t offset = static_cast<uint32_t>(variantPayloadOffset(
            pool_, *e, static_cast<size_t>(n->TagIdx), static_cast<size_t>(n->Index)));
        // A unit payload is no value: nothing is pushed for it.
        if (intern::IsNoValue(pool_, elem)) return emitStmt(n->Subject, out);
        if (auto err = emit(n->Subject, out)) return err;
        m_.tree.NeedsMemory = true;
        if (payloadInline(pool_, elem)) {
          append(out, i32(static_cast<int32_t>(offset)), op(Op::I32Add));
        } else {
          uint32_t align = 2;
          Op load = loadOp(pool_, elem, &align);
          out.push_back(memOp(load, offset, align));
        }
        return std::nullopt;
      }
      case lir::NodeKind::AddrOf:
        return emitAddrOf(*node->As<lir::AddrOf>(), out);
      case lir::NodeKind::Load:
        return emitLoad(*node->As<lir::Load>(), out);
      case lir::NodeKind::Store:
        return emitStore(*node->As<lir::Store>(), out);
      case lir::NodeKind::PtrAdd:
        return emitPtrAdd(*node->As<lir::PtrAdd>(), out);
      case lir::NodeKind::Reinterpret:
        return emitReinterpret(*node->As<lir::Reinterpret>(), out);
      case lir::NodeKind::Intrinsic: {
        auto* n = node->As<lir::Intrinsic>();
        std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(n->Name);
        if (kind == lir::IntrinsicKind::FrameBase || kind == lir::IntrinsicKind::FrameCount) {
          return fromPanics(panics_->emitIntrinsic(*n, out));
        }
        return emitIntrinsic(*n, out);
      }
      case lir::NodeKind::MakeStruct:
        return emitMakeStruct(*node->As<lir::MakeStruct>(), out);
      case lir::NodeKind::MakeArray:
        return emitMakeArray(*node->As<lir::MakeArray>(), out);
      case lir::NodeKind::FieldGet:
        return emitFieldGet(*node->As<lir::FieldGet>(), out);
      case lir::NodeKind::FieldSet:
        return emitFieldSet(*node->As<lir::FieldSet>(), out);
      case lir::NodeKind::StructCopy:
        return emitStructCopy(*node->As<lir::StructCopy>(), out);
      case lir::NodeKind::GlobalGet:
        return emitGlobalGet(*node->As<lir::GlobalGet>(), out);
      case lir::NodeKind::GlobalSet:
        return emitGlobalSet(*node->As<lir::GlobalSet>(), out);
      case lir::NodeKind::Panic:
        return fromPanics(panics_->emitPanic(*node->As<lir::Panic>(), out));
      case lir::NodeKind::Recover:
        return fromPanics(panics_->emitRecover(*node->As<lir::Recover>(), out));
      case lir::NodeKind::DeferRegister:
        return fromPanics(panics_->emitDeferRegister(*node->As<lir::DeferRegister>(), out));
      case lir::NodeKind::DeferRunAll:
        return fromPanics(panics_->runDefers(0, out));
      case lir::NodeKind::MakeClosure:
        return emitMakeClosure(*node->As<lir::MakeClosure>(), out);
      case lir::NodeKind::CallIndirect:
        return emitCallIndirect(*node->As<lir::CallIndirect>(), nullptr, out);
      case lir::NodeKind::WitnessRef:
        return emitWitnessRef(*node->As<lir::WitnessRef>(), out);
      default:
        return fail(fmt::format("no lowering of the LIR node {}", lir::KindName(node->Kind)));
    }
  }

  static Instr zero(ValType type) {
    Instr i = op(Op::I32Const);
    switch (type) {
      case ValType::I32: break;
      case ValType::I64: i.Op = Op::I64Const; break;
      case ValType::F32: i.Op = Op::F32Const; break;
      case ValType::F64: i.Op = Op::F64Const; break;
    }
    return i;
  }

  // A return runs the registered deferred bodies between computing its
  // value and leaving; inside a deferred body it stores the value, marks
  // that a body returned and leaves that body, and the run loop's function
  // leaves later.
  std::optional<Failure> emitReturn(const lir::Return& ret, Code& out) {
    bool dispatch = panics_->inDeferDispatch();
    if (dispatch) panics_->deferReturnPrefix(out);
    bool spill = false;
    if (ret.Value != nullptr) {
      if (resultViaBlock_) {
        if (auto err = emitInto(ret.Value, full_ ? Code{withIdx(Op::LocalGet, resultLocal_)} : Code{}, out)) {
          return err;
        }
      } else if (valType(ret.Value) && !m_.tree.Types[typeIdx_].Results.empty()) {
        if (auto err = emit(ret.Value, out)) return err;
        spill = dispatch || panics_->hasDefers();
      } else if (auto err = emitStmt(ret.Value, out)) {
        return err;
      }
    }
    if (spill) {
      const std::vector<uint32_t>& spills = panics_->resultSpills();
      for (size_t i = spills.size(); i-- > 0;) out.push_back(withIdx(Op::LocalSet, spills[i]));
    }
    if (dispatch) {
      out.push_back(panics_->leaveDeferBody());
      return std::nullopt;
    }
    if (panics_->hasDefers()) {
      if (auto err = fromPanics(panics_->runDefers(0, out))) return err;
      if (spill) {
        for (uint32_t local : panics_->resultSpills()) out.push_back(withIdx(Op::LocalGet, local));
      }
    }
    epilogue(out);
    put(out, op(Op::Return));
    return std::nullopt;
  }

  std::optional<Failure> emitConst(Index type, Index value, Code& out) {
    if (value == 0 || value > pool_.Len()) return fail("Const without a value");
    const intern::Value& v = pool_.Get(value);
    auto vt = m_.valType(type);
    // A type used as a value is carried as its pool index, as on the native
    // targets, in the four bytes of a `type` whatever type the name was
    // stamped with.
    if (!intern::IsValueEntry(v)) {
      put(out, i32(static_cast<int32_t>(value)));
      return std::nullopt;
    }
    if (auto* b = std::get_if<intern::BoolValue>(&v)) {
      put(out, i32(b->V ? 1 : 0));
      return std::nullopt;
    }
    if (auto* n = std::get_if<intern::IntValue>(&v)) {
      auto bits = m_.intConst(value, *n);
      if (!bits) return fail(fmt::format("integer literal {:?}", n->Lit));
      if (vt == ValType::I64) {
        Instr i = op(Op::I64Const);
        i.I64 = static_cast<int64_t>(*bits);
        put(out, i);
      } else if (vt == ValType::F32 || vt == ValType::F64) {
        return emitFloat(*vt, static_cast<double>(static_cast<int64_t>(*bits)), out);
      } else {
        put(out, i32(static_cast<int32_t>(static_cast<uint32_t>(*bits))));
        if (full_) narrow(out, pool_, type);
      }
      return std::nullopt;
    }
    if (auto* f = std::get_if<intern::FloatValue>(&v)) {
      auto bits = intern::FloatBits(pool_, *f, type);
      if (!bits) return fail(fmt::format("float literal {:?}", f->Lit));
      // The pattern is a binary32 one when the type it was read for is f32.
      auto* p = prim(pool_, intern::IsFloatPrim(pool_, type) ? type : f->Type);
      double value;
      if (p != nullptr && p->Kind == intern::PrimKind::F32) {
        float single;
        auto low = static_cast<uint32_t>(*bits);
        std::memcpy(&single, &low, 4);
        value = single;
      } else {
        std::memcpy(&value, &*bits, 8);
      }
      return emitFloat(vt.value_or(ValType::F64), value, out);
    }
    if (auto* s = std::get_if<intern::StringValue>(&v)) {
      // A string is an {address, length} block over its bytes, both static.
      uint32_t bytes = m_.placeData(s->V, "string bytes");
      std::string header(8, '\0');
      uint32_t len = static_cast<uint32_t>(s->V.size());
      std::memcpy(header.data(), &bytes, 4);
      std::memcpy(header.data() + 4, &len, 4);
      while (m_.dataBump % 4 != 0) m_.moveDataEnd(m_.dataBump + 1);
      out.push_back(i32(static_cast<int32_t>(m_.placeData(header, "string header"))));
      return std::nullopt;
    }
    if (auto* e = std::get_if<intern::EnumValue>(&v)) {
      if (e->Payload == 0 || pool_.SeqGet(e->Payload).empty()) {
        out.push_back(i32(static_cast<int32_t>(e->Variant)));
        return std::nullopt;
      }
    }
    return fail(fmt::format("constant of kind {}", intern::KindName(intern::KindOf(v))));
  }

  std::optional<Failure> emitFloat(ValType type, double value, Code& out) {
    Instr i = op(type == ValType::F32 ? Op::F32Const : Op::F64Const);
    if (type == ValType::F32) {
      i.F32 = static_cast<float>(value);
    } else {
      i.F64 = value;
    }
    out.push_back(i);
    return std::nullopt;
  }

  std::optional<Failure> emitCast(const lir::Cast& cast, Code& out) {
    Index from = cast.Operand->Type();
    Index to = cast.Type();
    if (auto err = emit(cast.Operand, out)) return err;
    auto vf = m_.valType(from);
    auto vt = m_.valType(to);
    if (!vf || !vt) return fail("cast between types without values");
    // Floats become integers by the saturating truncations: NaN gives 0 and
    // values out of range clamp instead of trapping. The truncation is at
    // least 32 bits wide, so a narrower target is clamped to its own range
    // first; masking afterwards would wrap (u8(1000.0) would be 232).
    if (isFloat(pool_, from) && !isFloat(pool_, to)) clampToNarrow(out, pool_, *vf, to);
    convertValue(out, *vf, *vt, isUnsigned(pool_, from), isUnsigned(pool_, to));
    if (!isFloat(pool_, to)) narrow(out, pool_, to);
    return std::nullopt;
  }

  std::optional<Failure> emitUnary(const lir::UnOp& n, Code& out) {
    auto vt = valType(n.Operand);
    if (!vt) return fail("operator on a value without a type");
    if (n.Op == lir::OpKind::Not) {
      if (auto err = emit(n.Operand, out)) return err;
      auto* p = prim(pool_, n.Type());
      if (p != nullptr && p->Kind != intern::PrimKind::Bool && *vt != ValType::F32 &&
          *vt != ValType::F64) {
        // The complement of an integer.
        Instr ones = *vt == ValType::I64 ? op(Op::I64Const) : i32(-1);
        ones.I64 = -1;
        append(out, ones, op(*vt == ValType::I64 ? Op::I64Xor : Op::I32Xor));
        narrow(out, pool_, n.Type());
        return std::nullopt;
      }
      out.push_back(op(*vt == ValType::I64 ? Op::I64Eqz : Op::I32Eqz));
      return std::nullopt;
    }
    if (n.Op != lir::OpKind::Neg) return fail(fmt::format("unary {}", lir::String(n.Op)));
    if (*vt == ValType::F32 || *vt == ValType::F64) {
      if (auto err = emit(n.Operand, out)) return err;
      out.push_back(op(*vt == ValType::F32 ? Op::F32Neg : Op::F64Neg));
      return std::nullopt;
    }
    out.push_back(zero(*vt));
    if (auto err = emit(n.Operand, out)) return err;
    out.push_back(op(*vt == ValType::I64 ? Op::I64Sub : Op::I32Sub));
    narrow(out, pool_, n.Type());
    return std::nullopt;
  }

  // A constant divisor that can neither be zero nor, for a signed
  // division, -1 needs no test.
  bool safeDivisor(const lir::Node* divisor, bool signedDiv) const {
    auto* c = divisor->As<lir::Const>();
    if (c == nullptr || c->Value == 0 || c->Value > pool_.Len()) return false;
    auto* n = std::get_if<intern::IntValue>(&pool_.Get(c->Value));
    if (n == nullptr) return false;
    auto bits = m_.intConst(c->Value, *n);
    if (!bits) return false;
    uint64_t v = *bits;
    if (valType(divisor) != ValType::I64) v = static_cast<uint32_t>(v);
    if (v == 0) return false;
    bool minusOne = valType(divisor) == ValType::I64 ? v == ~uint64_t{0} : v == 0xFFFFFFFFu;
    return !(signedDiv && minusOne);
  }

  // A left-nested chain (a + b + c + ...) is as deep as it is long: its left
  // operands are followed in a loop and the links emitted from the innermost
  // out, each finding the value below it on the operand stack.
  std::optional<Failure> emitBinary(const lir::BinOp& n, Code& out) {
    // Most chains are short: they are held without a heap list.
    absl::InlinedVector<const lir::BinOp*, 8> chain{&n};
    for (auto* left = n.L->As<lir::BinOp>(); left != nullptr; left = left->L->As<lir::BinOp>()) {
      chain.push_back(left);
    }
    if (auto err = emit(chain.back()->L, out)) return err;
    for (size_t i = chain.size(); i-- > 0;) {
      if (auto err = emitBinaryLink(*chain[i], out)) return err;
    }
    return std::nullopt;
  }

  // One operator whose left operand is on the operand stack.
  std::optional<Failure> emitBinaryLink(const lir::BinOp& n, Code& out) {
    auto lt = valType(n.L);
    auto rt = valType(n.R);
    if (!lt || !rt) return fail("operator on a value without a type");
    bool u = m_.unsignedType(n.L->Type());
    auto code = binaryOp(n.Op, *lt, u);
    if (!code) return fail(fmt::format("{} on {}", lir::String(n.Op), WatName(*lt)));
    bool integerDivision = (n.Op == lir::OpKind::Div || n.Op == lir::OpKind::Rem) &&
                           (*lt == ValType::I32 || *lt == ValType::I64);
    if (integerDivision && !safeDivisor(n.R, !u && n.Op == lir::OpKind::Div)) {
      // The instruction would trap; the language panics instead.
      size_t leftSet = out.size();
      out.push_back(op(Op::LocalSet));
      if (auto err = emit(n.R, out)) return err;
      if (*rt != *lt) convertValue(out, *rt, *lt, true, u);
      panics_->divide(out, leftSet, *lt, *code, !u && n.Op == lir::OpKind::Div);
      narrow(out, pool_, n.Type());
      return std::nullopt;
    }
    if (auto err = emit(n.R, out)) return err;
    // A shift count may be narrower or wider than the value it shifts.
    if (*rt != *lt) convertValue(out, *rt, *lt, true, u);
    put(out, op(*code));
    // Narrowing writes no call: a check, which keeps only the calls, skips it.
    if (full_ && !isComparison(n.Op)) narrow(out, pool_, n.Type());
    return std::nullopt;
  }

  std::optional<Failure> emitSwitch(const lir::Switch& sw, Code& out) {
    auto result = valType(&sw);
    auto subjectType = valType(sw.Subject);
    if (!subjectType) return fail("switch on a value without a type");
    uint32_t subject = newLocal(*subjectType, "");
    if (auto err = emit(sw.Subject, out)) return err;
    out.push_back(withIdx(Op::LocalSet, subject));
    // if (subject is one of arm 0's values) arm 0 else if (...) ... else default
    size_t opened = 0;
    for (const lir::SwitchArm& arm : sw.Arms) {
      if (arm.Values.empty()) continue;
      for (size_t k = 0; k < arm.Values.size(); k++) {
        out.push_back(withIdx(Op::LocalGet, subject));
        if (auto err = emitConst(sw.Subject->Type(), arm.Values[k], out)) return err;
        out.push_back(op(*subjectType == ValType::I64 ? Op::I64Eq : Op::I32Eq));
        if (k > 0) out.push_back(op(Op::I32Or));
      }
      out.push_back(blockOp(Op::If, result));
      labels_.push_back(-1);
      if (auto err = result ? emit(arm.Body, out) : emitStmt(arm.Body, out)) return err;
      out.push_back(op(Op::Else));
      opened++;
    }
    if (sw.Default != nullptr) {
      if (auto err = result ? emit(sw.Default, out) : emitStmt(sw.Default, out)) return err;
    } else if (result) {
      out.push_back(op(Op::Unreachable));
    }
    for (size_t i = 0; i < opened; i++) {
      labels_.pop_back();
      out.push_back(op(Op::End));
    }
    return std::nullopt;
  }

  // A direct call. `dest` pushes the block a block-addressed result is
  // written to; without one the result goes to a fresh frame cell whose
  // address is the call's value.
  std::optional<Failure> emitCall(const lir::Call& call, const Code* dest, Code& out) {
    auto it = m_.funcIndex.find(call.Target);
    if (it == m_.funcIndex.end()) {
      Fail err;
      if (coreOp(call, out, err)) return err;
      return fail(fmt::format("call of unknown function {:?}", call.Target));
    }
    bool viaBlock = blockValue(call.Type());
    bool closure = !call.Args.empty() && !m_.closures.empty() && m_.closures.contains(call.Target);
    size_t first = 0;
    if (closure) {
      if (auto err = emit(call.Args[0], out)) return err;
      first = 1;
    }
    Code cell;
    if (viaBlock) {
      if (dest == nullptr) {
        cell = frameAddr(frameCell(call.Type()));
        dest = &cell;
      }
      wasm::append(out, *dest);
    }
    if (auto err = emitArgs(call.Args, first, out)) return err;
    bool instrumented =
        call.CanPanic || call.ReadsFrame || (!m_.mayOverflow.empty() && m_.mayOverflow.contains(call.Target));
    panics_->call(call.Src(), instrumented, withIdx(Op::Call, it->second), out);
    if (viaBlock && !cell.empty()) wasm::append(out, cell);
    return std::nullopt;
  }

  // A tagged union: the member's position at 0, its value from 4.
  std::optional<Failure> emitUnionWrap(const lir::UnionWrap& w, const Code& dest, Code& out) {
    auto* u = pool_.GetIf<intern::UnionType>(w.Type());
    if (u == nullptr) return fail("union_wrap into something that is not a union");
    if (w.MemberType != 0 && pool_.GetIf<intern::UnionType>(w.MemberType) != nullptr) {
      return emitUnionWiden(w, dest, out);
    }
    auto members = pool_.SeqGet(u->Members);
    auto it = std::find(members.begin(), members.end(), w.MemberType);
    if (it == members.end()) return fail("union_wrap member is not a member of its union");
    m_.tree.NeedsMemory = true;
    append(out, dest, i32(static_cast<int32_t>(it - members.begin())), memOp(Op::I32Store, 0, 2));
    if (blockValue(w.MemberType)) {
      Code at = dest;
      append(at, i32(4), op(Op::I32Add));
      return emitInto(w.Member, at, out);
    }
    if (!m_.valType(w.MemberType)) return emitStmt(w.Member, out);
    wasm::append(out, dest);
    if (auto err = emit(w.Member, out)) return err;
    uint32_t align = 2;
    Op store = storeOp(pool_, w.MemberType, &align);
    out.push_back(memOp(store, 4, align));
    return std::nullopt;
  }

  std::optional<Failure> emitVariant(const lir::MakeVariant& mv, const Code& dest, Code& out) {
    auto* e = pool_.GetIf<intern::EnumType>(mv.Type());
    if (e == nullptr || mv.TagIdx < 0 || static_cast<size_t>(mv.TagIdx) >= e->Variants.size()) {
      return fail("MakeVariant of something that is not an enum with that variant");
    }
    size_t tag = static_cast<size_t>(mv.TagIdx);
    const std::vector<Index>& payload = e->Variants[tag].Payload;
    if (payload.size() != mv.Payload.size()) return fail("MakeVariant with the wrong payload");
    m_.tree.NeedsMemory = true;
    append(out, dest, i32(static_cast<int32_t>(tag)), memOp(Op::I32Store, 0, 2));
    for (size_t k = 0; k < payload.size(); k++) {
      uint32_t offset = static_cast<uint32_t>(variantPayloadOffset(pool_, *e, tag, k));
      if (payloadInline(pool_, payload[k])) {
        Code at = dest;
        append(at, i32(static_cast<int32_t>(offset)), op(Op::I32Add));
        if (auto err = emitInto(mv.Payload[k], at, out)) return err;
        continue;
      }
      wasm::append(out, dest);
      if (auto err = emit(mv.Payload[k], out)) return err;
      uint32_t align = 2;
      Op store = storeOp(pool_, payload[k], &align);
      out.push_back(memOp(store, offset, align));
    }
    return std::nullopt;
  }

  int32_t file_;  // in the program's files, -1 for none
  std::optional<FnPanics> panics_;
  std::vector<ValType> locals_;
  std::vector<uint8_t> spilled_;  // by slot: a byte each, read at every slot access
  std::vector<std::string> names_;
  std::vector<uint32_t> slotLocal_;
  std::vector<lir::LabelID> labels_;
  std::vector<lir::LabelID> valueLabels_;  // the enclosing blocks that have a value
  uint32_t typeIdx_ = 0;  // the function's type, looked up once
  uint32_t paramCount_ = 0;
  uint32_t frameBase_ = 0;
  const uint32_t layoutFrame_;  // the frame's size (see layout::wasm32::ShadowFrameBytes)
  uint32_t frameSize_ = 0;  // the top of the cells live
  uint32_t frameHigh_ = 0;  // the highest it reached: the frame's size
  uint32_t frameBytes_ = 0;
  uint64_t addressesMade_ = 0;  // see noteAddresses
  layout::wasm32::AddressTypes addressTypes_{pool_};
  bool resultViaBlock_ = false;
  lir::SlotID envSlot_ = -1;
  uint32_t resultLocal_ = 0;
};

}  // namespace

uint64_t LocalNameProbes() { return localNameProbes.load(std::memory_order_relaxed); }

std::optional<Failure> lowerBody(Module& m, const lir::Fn& fn, int32_t file, uint32_t frameBytes, Func& slot) {
  FnLowering lowering(m, fn, file, frameBytes);
  return lowering.Lower(slot);
}

}  // namespace ryn::generator::wasm
