// The walker's dispatch, control flow, local slots, constants, operators,
// calls and returns. Aggregates, variants, unions, addresses and casts are in
// aggregate.cc; both are members of one Walker class (walker.h).
#include "generator/arm64/walker.h"

#include <algorithm>
#include <cctype>

#include "generator/arm64/encode.h"
#include "generator/layout/lp64/lp64.h"
#include "generator/native/runtime.h"
#include "generator/native/stack.h"
#include "support/format.h"
#include "support/stack.h"
#include "transform/intern/bits.h"
#include "transform/intern/format.h"
#include "transform/lir/values.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;
using intern::PrimKind;

const std::string& StringPool::intern(const std::string& text) {
  auto [it, added] = index_.try_emplace(text, syms_.size());
  if (added) syms_.push_back({support::Format(".rodata.str.{}", syms_.size()), text});
  return syms_[it->second].first;
}

ModuleState::ModuleState(const lir::Module& program)
    : program(&program), budget(native::PlanAggregateBudget(program)) {
  byName_.reserve(program.Functions.size());
  for (const lir::Function& f : program.Functions) byName_.try_emplace(f.Name, &f);
  for (size_t i = 0; i < program.Globals.size(); i++) globalIndex_.try_emplace(program.Globals[i].Name, i);
}

const lir::Function* ModuleState::find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

const lir::Global* ModuleState::globalNamed(std::string_view name) const {
  auto it = globalIndex_.find(name);
  return it == globalIndex_.end() ? nullptr : &program->Globals[it->second];
}

int callRetClass(const Pool& pool, Index t) {
  if (t == 0) return kClassWord;
  if (isNoValue(pool, t)) return kClassNone;
  if (pool.GetIf<intern::InterfaceType>(t) || pool.GetIf<intern::FnType>(t)) return kClassMemory;
  return classify(pool, t).cls;
}

Walker::Walker(ModuleState& mod, const lir::Fn& fn, std::string symbol, int retClass, bool large,
               bool cabi)
    : mod(mod), pool(*mod.program->Pool), fn(fn), g(pool, fn, std::move(symbol), retClass, cabi) {
  g.large = large;
  // Label names carry the function's, so that the listing's labels are
  // unique across functions.
  for (char c : g.name) g.labelPath += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // A slot of an aggregate type that takes a copy of a value needs a block
  // of the frame even in a function that calls nothing.
  if (g.leaf && fn.Body != nullptr) {
    bool copies = false;
    lir::Walk(fn.Body, [&](lir::Node* n) {
      lir::SlotID slot = -1;
      if (auto* l = n->As<lir::Let>()) slot = l->Slot;
      if (auto* st = n->As<lir::Set>()) slot = st->Slot;
      if (slot >= 0 && lirAddressed(pool, slotType(slot))) copies = true;
    });
    // A function that takes bytes of the aggregate budget checks it, as
    // its frame is checked on WebAssembly.
    if (mod.program->UsesPanics && mod.budget.Of(fn) > 0) copies = true;
    if (copies) {
      g.leaf = false;
      g.tempBase = 16 + 8 * static_cast<int>(g.plan.frameSlots);
    }
  }
}

Fail Walker::failf(std::string message) const { return g.failf(std::move(message)); }

Fail Walker::notBuilt(std::string_view what) const {
  return failf(support::Format("{} is not supported on arm64", what));
}

namespace {

// A construct as a user knows it from the source.
std::string_view constructName(lir::NodeKind kind) {
  switch (kind) {
    case lir::NodeKind::DeferRegister:
    case lir::NodeKind::DeferRunAll: return "defer";
    case lir::NodeKind::Recover: return "recover";
    case lir::NodeKind::CallIndirect: return "a call through a function value";
    case lir::NodeKind::MakeClosure: return "a closure";
    case lir::NodeKind::WitnessRef: return "an interface value";
    default: return lir::KindName(kind);
  }
}

}  // namespace

int Walker::temp() {
  int off = g.allocTemp();
  if (static_cast<uint64_t>(off) + 16 <= (g.large ? kMaxLargeFrameSize : kMaxFrameSize)) return off;
  tooDeep_ = std::max(tooDeep_, off + 16);
  return 16;
}

std::string Walker::typeText(Index t) const { return t == 0 ? "<none>" : intern::Format(pool, t); }

bool Walker::hasValue(Index t) const { return !isNoValue(pool, t); }

bool Walker::isFnLike(Index t) const {
  if (t == 0) return false;
  auto k = intern::KindOf(pool.Get(t));
  return k == intern::ValueKind::FnType || k == intern::ValueKind::ClosureType;
}

bool Walker::addressed(Index t) const { return lirAddressed(pool, t) || isFnLike(t); }

Index Walker::slotType(lir::SlotID slot) const {
  if (slot < 0 || static_cast<size_t>(slot) >= fn.Slots.size()) return 0;
  return fn.Slots[static_cast<size_t>(slot)].Type;
}

bool Walker::slotHoldsWord(Index t) const {
  if (floatKind(pool, t) != 0) return true;
  if (lirAddressed(pool, t)) return true;
  return classify(pool, t).cls == kClassWord;
}

// ---- memory access with offsets of any size

void Walker::addOff(uint32_t rd, uint32_t rn, int64_t off) {
  if (off == 0) {
    if (rd != rn) movReg(s, rd, rn);
    return;
  }
  if (off > 0 && off <= 4095) {
    addImm(s, rd, rn, static_cast<uint32_t>(off));
    return;
  }
  if (off < 0 && off >= -4095) {
    subImm(s, rd, rn, static_cast<uint32_t>(-off));
    return;
  }
  uint32_t scratch = rd == rn ? 16 : rd;
  movImm(s, scratch, static_cast<uint64_t>(off));
  addReg(s, rd, rn, scratch);
}

// The base and offset an unscaled access can reach: the offset itself when
// it fits nine signed bits, else x16 = base + offset and 0.
std::pair<uint32_t, int32_t> Walker::reach(uint32_t rn, int64_t off) {
  if (off >= -256 && off <= 255) return {rn, static_cast<int32_t>(off)};
  movImm(s, 16, static_cast<uint64_t>(off));
  addReg(s, 16, rn, 16);
  return {16, 0};
}

void Walker::load(uint32_t width, bool sext, uint32_t rt, uint32_t rn, int64_t off) {
  bool near = off >= -256 && off <= 255;
  if (!near && width == 8 && off >= 0 && off % 8 == 0 && off / 8 <= 4095) {
    ldrX(s, rt, rn, static_cast<uint32_t>(off));
    return;
  }
  if (!near && width == 4 && !sext && off >= 0 && off % 4 == 0 && off / 4 <= 4095) {
    ldrW(s, rt, rn, static_cast<uint32_t>(off));
    return;
  }
  auto [base, o] = reach(rn, off);
  switch (width) {
    case 1:
      if (sext) {
        ldursB(s, rt, base, o);
      } else {
        ldurB(s, rt, base, o);
      }
      return;
    case 2:
      ldurH(s, rt, base, o);
      if (sext) sxth(s, rt, rt);
      return;
    case 4:
      if (sext) {
        ldursW(s, rt, base, o);
      } else {
        ldurW(s, rt, base, o);
      }
      return;
    default:
      ldurX(s, rt, base, o);
  }
}

void Walker::store(uint32_t width, uint32_t rt, uint32_t rn, int64_t off) {
  bool near = off >= -256 && off <= 255;
  if (!near && width == 8 && off >= 0 && off % 8 == 0 && off / 8 <= 4095) {
    strX(s, rt, rn, static_cast<uint32_t>(off));
    return;
  }
  if (!near && width == 4 && off >= 0 && off % 4 == 0 && off / 4 <= 4095) {
    strW(s, rt, rn, static_cast<uint32_t>(off));
    return;
  }
  auto [base, o] = reach(rn, off);
  switch (width) {
    case 1: sturB(s, rt, base, o); return;
    case 2: sturH(s, rt, base, o); return;
    case 4: sturW(s, rt, base, o); return;
    default: sturX(s, rt, base, o);
  }
}

bool Walker::signedLoad(Index t) const {
  // A one-field struct is held as its field's value, so it reads as that
  // field does, whatever holds it.
  while (lp64::IsScalarStructValue(pool, t)) {
    auto* st = pool.GetIf<intern::StructType>(t);
    if (st->Fields.empty()) return false;
    t = st->Fields[0].Type;
  }
  auto k = prim(pool, t);
  return k && intern::IsSignedInt(*k) && intern::PrimBytes(*k, 8) < 8;
}

void Walker::scalarLoad(Index t, uint32_t rn, int64_t off) {
  load(scalarStoreWidth(pool, t), signedLoad(t), 0, rn, off);
}

void Walker::scalarStore(Index t, uint32_t rs, uint32_t rn, int64_t off) {
  store(scalarStoreWidth(pool, t), rs, rn, off);
}

// Copies n bytes from [src] to [dst], leaving both registers as they were;
// a large block is copied by a loop of words (x10, x11 and x16 as scratch).
void Walker::aggCopy(uint32_t dst, uint32_t src, uint32_t n) {
  uint32_t k = 0;
  if (n >= 256) {
    k = n / 8 * 8;
    movImm(s, 11, 0);
    movImm(s, 16, k);
    ldrXReg(s, 10, src, 11);
    strXReg(s, 10, dst, 11);
    addImm(s, 11, 11, 8);
    cmpReg(s, 11, 16);
    s.add(Bcond(kCondCC, -16), "b.cc " + pcRel(-16));
  }
  for (; k + 8 <= n; k += 8) {
    load(8, false, 10, src, k);
    store(8, 10, dst, k);
  }
  if (k + 4 <= n) {
    load(4, false, 10, src, k);
    store(4, 10, dst, k);
    k += 4;
  }
  if (k + 2 <= n) {
    load(2, false, 10, src, k);
    store(2, 10, dst, k);
    k += 2;
  }
  if (k < n) {
    load(1, false, 10, src, k);
    store(1, 10, dst, k);
  }
}

void Walker::symAddr(uint32_t rd, const std::string& sym) {
  g.relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocAdrPrelPgHi21, 0});
  adrp(s, rd, sym);
  g.relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocAddAbsLo12Nc, 0});
  addImmSym(s, rd, rd, sym);
}

// Brings x0 back into the range of a narrow integer type after arithmetic,
// as the other targets keep it: signed kinds sign-extended from their width,
// unsigned ones zero-extended.
void Walker::normalize(Index t) {
  auto k = prim(pool, t);
  if (k && intern::IsIntegerPrim(*k)) extendInt(s, 0, 0, *k);
}

// ---- dispatch

// Each node's code carries the place of its syntax node, for the listing's
// source map, so an instruction maps to the innermost node it came from.
// Code inlined from another file keeps the place of the call it replaced:
// the map names the function's own file.
//
// A chain of else-ifs nests its arms without limit and lowering deepens
// every tree: near the end of the thread's stack (soon under the
// sanitizers) the walk goes on on a fresh one.
Fail Walker::emit(const lir::Node* n) {
  if (n == nullptr) return failf("an expression without a value");
  if (support::NearStackEnd()) [[unlikely]] return emitOnFreshStack(n);
  lir::Place at = n->Src() != 0 ? mod.program->PlaceOf(n->Src()) : lir::Place{};
  if (at.File < 0 || at.File != file) return emitNode(n);
  s.pushSpan(at.Span);
  Fail err = emitNode(n);
  s.popSpan();
  return err;
}

Fail Walker::emitOnFreshStack(const lir::Node* n) {
  Fail result;
  // The fresh stack is far from its end: emit goes straight on there.
  auto work = [&] { result = emit(n); };
  if (!support::RunOnFreshStack(work)) return failf("no thread for a deeply nested expression");
  return result;
}

Fail Walker::emitNode(const lir::Node* n) {
  switch (n->Kind) {
    case lir::NodeKind::Block: return emitBlock(*n->As<lir::Block>());
    case lir::NodeKind::Loop: return emitLoop(*n->As<lir::Loop>());
    case lir::NodeKind::Br: {
      auto it = lirLabels.find(n->As<lir::Br>()->Label);
      if (it == lirLabels.end()) {
        return failf(support::Format("branch to unknown label {}", n->As<lir::Br>()->Label));
      }
      g.emitB(s, it->second);
      return std::nullopt;
    }
    case lir::NodeKind::BrIf: return emitBrIf(*n->As<lir::BrIf>());
    case lir::NodeKind::If: return emitIf(*n->As<lir::If>());
    case lir::NodeKind::Switch: return emitSwitch(*n->As<lir::Switch>());
    case lir::NodeKind::Let: return emitLet(*n->As<lir::Let>());
    case lir::NodeKind::Set: return emitSet(*n->As<lir::Set>());
    case lir::NodeKind::Get: return emitGet(*n->As<lir::Get>());
    case lir::NodeKind::Const: return emitConst(*n->As<lir::Const>());
    case lir::NodeKind::Reinterpret: return emit(n->As<lir::Reinterpret>()->Operand);
    case lir::NodeKind::UnOp: return emitUnOp(*n->As<lir::UnOp>());
    case lir::NodeKind::BinOp: return emitBinOp(*n->As<lir::BinOp>());
    case lir::NodeKind::Call: return emitCall(*n->As<lir::Call>());
    case lir::NodeKind::Return: return emitReturn(*n->As<lir::Return>());
    case lir::NodeKind::Panic: return emitPanic(*n->As<lir::Panic>());
    case lir::NodeKind::SizeOf:
      movImm(s, 0, lp64::FieldByteSize(pool, n->As<lir::SizeOf>()->Of));
      return std::nullopt;
    case lir::NodeKind::AlignOf:
      movImm(s, 0, lp64::AlignOf(pool, n->As<lir::AlignOf>()->Of));
      return std::nullopt;
    case lir::NodeKind::Intrinsic: return emitIntrinsic(*n->As<lir::Intrinsic>());
    case lir::NodeKind::MakeStruct: return emitMakeStruct(*n->As<lir::MakeStruct>());
    case lir::NodeKind::MakeArray: return emitMakeArray(*n->As<lir::MakeArray>());
    case lir::NodeKind::StructCopy: return emitStructCopy(*n->As<lir::StructCopy>());
    case lir::NodeKind::FieldGet: return emitFieldGet(*n->As<lir::FieldGet>());
    case lir::NodeKind::FieldSet: return emitFieldSet(*n->As<lir::FieldSet>());
    case lir::NodeKind::MakeVariant: return emitMakeVariant(*n->As<lir::MakeVariant>());
    case lir::NodeKind::VariantTag: return emitVariantTag(*n->As<lir::VariantTag>());
    case lir::NodeKind::VariantPayload: return emitVariantPayload(*n->As<lir::VariantPayload>());
    case lir::NodeKind::UnionWrap: return emitUnionWrap(*n->As<lir::UnionWrap>());
    case lir::NodeKind::UnionTag: {
      if (auto err = emit(n->As<lir::UnionTag>()->Subject)) return err;
      ldurW(s, 0, 0, 0);
      return std::nullopt;
    }
    case lir::NodeKind::UnionPayload: return emitUnionPayload(*n->As<lir::UnionPayload>());
    case lir::NodeKind::AddrOf: return emitAddrOf(*n->As<lir::AddrOf>());
    case lir::NodeKind::Load: return emitLoad(*n->As<lir::Load>());
    case lir::NodeKind::Store: return emitStore(*n->As<lir::Store>());
    case lir::NodeKind::PtrAdd: return emitPtrAdd(*n->As<lir::PtrAdd>());
    case lir::NodeKind::Cast: return emitCast(*n->As<lir::Cast>());
    case lir::NodeKind::GlobalGet: return emitGlobalGet(*n->As<lir::GlobalGet>());
    case lir::NodeKind::GlobalSet: return emitGlobalSet(*n->As<lir::GlobalSet>());
    case lir::NodeKind::MakeClosure: return emitMakeClosure(*n->As<lir::MakeClosure>());
    case lir::NodeKind::CallIndirect: return emitCallIndirect(*n->As<lir::CallIndirect>());
    case lir::NodeKind::WitnessRef: return emitWitnessRef(*n->As<lir::WitnessRef>());
    case lir::NodeKind::DeferRegister: return emitDeferRegister(*n->As<lir::DeferRegister>());
    case lir::NodeKind::DeferRunAll: return runDefers(false);
    case lir::NodeKind::Recover: return emitRecover(*n->As<lir::Recover>());
    default:
      return notBuilt(constructName(n->Kind));
  }
}

// ---- control flow

Fail Walker::emitBlock(const lir::Block& b) {
  int64_t label = -1;
  if (b.Label != 0) {
    label = g.newLabel("break");
    lirLabels[b.Label] = label;
  }
  for (const lir::Node* stmt : b.Stmts) {
    if (auto err = emit(stmt)) return err;
  }
  if (label >= 0) {
    g.placeLabel(s, label);
    lirLabels.erase(b.Label);
  }
  return std::nullopt;
}

Fail Walker::emitLoop(const lir::Loop& l) {
  int64_t label = g.newLabel("loop");
  lirLabels[l.Label] = label;
  g.placeLabel(s, label);
  if (auto err = emit(l.Body)) return err;
  lirLabels.erase(l.Label);
  return std::nullopt;
}

namespace {

bool isComparison(lir::OpKind op) { return op >= lir::OpKind::Eq && op <= lir::OpKind::Ge; }

bool treeHas(const lir::Node* n, std::initializer_list<lir::NodeKind> kinds) {
  bool found = false;
  lir::Walk(const_cast<lir::Node*>(n), [&](lir::Node* m) {
    for (lir::NodeKind k : kinds) found = found || m->Kind == k;
  });
  return found;
}

}  // namespace

uint32_t Walker::compareCond(lir::OpKind op, bool isUnsigned) const {
  switch (op) {
    case lir::OpKind::Eq: return kCondEQ;
    case lir::OpKind::Ne: return kCondNE;
    case lir::OpKind::Lt: return isUnsigned ? kCondCC : kCondLT;
    case lir::OpKind::Le: return isUnsigned ? kCondLS : kCondLE;
    case lir::OpKind::Gt: return isUnsigned ? kCondHI : kCondGT;
    default: return isUnsigned ? kCondCS : kCondGE;
  }
}

// A comparison of integers under any number of logical nots, which counts
// `nots`; null for any other condition.
const lir::BinOp* Walker::intComparison(const lir::Node* cond, int& nots) const {
  nots = 0;
  while (auto* u = cond->As<lir::UnOp>()) {
    if (u->Op != lir::OpKind::Not || !isLogical(*u)) break;
    cond = u->Operand;
    nots++;
  }
  auto* b = cond->As<lir::BinOp>();
  if (b == nullptr || !isComparison(b->Op) || floatKind(pool, b->L->Type()) != 0) return nullptr;
  return b;
}

// Such a comparison branches on the flags directly.
std::optional<Fail> Walker::tryBranchOnCond(const lir::Node* cond, int64_t label, bool whenTrue) {
  int nots = 0;
  const lir::BinOp* b = intComparison(cond, nots);
  if (b == nullptr) return std::nullopt;
  if (auto err = operandsX0X1(b->L, b->R)) return err;
  cmpReg(s, 0, 1);
  uint32_t c = compareCond(b->Op, primUnsigned(pool, b->L->Type()));
  if ((nots % 2 == 1) == whenTrue) c ^= 1;
  g.emitBcond(s, c, label);
  return Fail{};
}

Fail Walker::branchUnless(const lir::Node* cond, int64_t label) {
  if (auto fused = tryBranchOnCond(cond, label, false)) return *fused;
  if (auto err = emit(cond)) return err;
  g.emitCbz(s, 0, label);
  return std::nullopt;
}

Fail Walker::emitBrIf(const lir::BrIf& b) {
  auto it = lirLabels.find(b.Label);
  if (it == lirLabels.end()) {
    return failf(support::Format("conditional branch to unknown label {}", b.Label));
  }
  if (auto fused = tryBranchOnCond(b.Cond, it->second, true)) return *fused;
  if (auto err = emit(b.Cond)) return err;
  g.emitCbnz(s, 0, it->second);
  return std::nullopt;
}

// An arm the conditional select may run unconditionally: a constant or a
// slot read of a word under negations and integer casts, none of which
// changes the flags or x2.
bool Walker::selectableArm(const lir::Node* n) const {
  for (;;) {
    if (auto* u = n->As<lir::UnOp>(); u != nullptr && u->Op == lir::OpKind::Neg) {
      n = u->Operand;
    } else if (auto* c = n->As<lir::Cast>();
               c != nullptr && floatKind(pool, c->Type()) == 0 && floatKind(pool, c->Operand->Type()) == 0) {
      n = c->Operand;
    } else {
      break;
    }
  }
  Index t = n->Type();
  if (auto* c = n->As<lir::Const>()) {
    return c->Value != 0 && c->Value <= pool.Len() && !pool.GetIf<intern::StringValue>(c->Value) &&
           hasValue(t) && !lirAddressed(pool, t);
  }
  if (auto* g = n->As<lir::Get>()) {
    Index st = slotType(g->Slot);
    return hasValue(st) && slotHoldsWord(st) && !lirAddressed(pool, st);
  }
  return false;
}

// An If whose value is chosen by an integer comparison between two simple
// arms: both arms run and csel picks one, without branches.
std::optional<Fail> Walker::tryCselIf(const lir::If& n) {
  if (n.Else == nullptr || !hasValue(n.Type()) || lirAddressed(pool, n.Type())) return std::nullopt;
  if (!selectableArm(n.Then) || !selectableArm(n.Else)) return std::nullopt;
  int nots = 0;
  const lir::BinOp* b = intComparison(n.Cond, nots);
  if (b == nullptr) return std::nullopt;
  if (auto err = operandsX0X1(b->L, b->R)) return err;
  cmpReg(s, 0, 1);
  if (auto err = emit(n.Then)) return err;
  movReg(s, 2, 0);
  if (auto err = emit(n.Else)) return err;
  movReg(s, 1, 0);
  uint32_t c = compareCond(b->Op, primUnsigned(pool, b->L->Type()));
  if (nots % 2 == 1) c ^= 1;
  csel(s, 0, 2, 1, c);
  return Fail{};
}

Fail Walker::emitIf(const lir::If& n) {
  if (auto selected = tryCselIf(n)) return *selected;
  if (n.Else != nullptr) {
    int64_t elseLabel = g.newLabel("else");
    int64_t end = g.newLabel("endif");
    if (auto err = branchUnless(n.Cond, elseLabel)) return err;
    if (auto err = emit(n.Then)) return err;
    g.emitB(s, end);
    g.placeLabel(s, elseLabel);
    if (auto err = emit(n.Else)) return err;
    g.placeLabel(s, end);
    return std::nullopt;
  }
  int64_t end = g.newLabel("endif");
  if (auto err = branchUnless(n.Cond, end)) return err;
  if (auto err = emit(n.Then)) return err;
  g.placeLabel(s, end);
  return std::nullopt;
}

Fail Walker::emitSwitch(const lir::Switch& sw) {
  if (auto err = emit(sw.Subject)) return err;
  std::vector<int64_t> arms;
  for (size_t i = 0; i < sw.Arms.size(); i++) arms.push_back(g.newLabel("case"));
  int64_t end = g.newLabel("switch_end");
  for (size_t i = 0; i < sw.Arms.size(); i++) {
    for (Index v : sw.Arms[i].Values) {
      auto bits = v == 0 ? std::nullopt : intBits(v, sw.Subject->Type());
      if (!bits) return failf("switch arm value is not a representable scalar");
      movImm(s, 1, *bits);
      cmpReg(s, 0, 1);
      g.emitBcond(s, kCondEQ, arms[i]);
    }
  }
  if (sw.Default != nullptr) {
    if (auto err = emit(sw.Default)) return err;
    g.emitB(s, end);
  } else if (hasValue(sw.Type())) {
    brk(s);
    s.noteLast("no switch arm");
  } else {
    g.emitB(s, end);
  }
  for (size_t i = 0; i < sw.Arms.size(); i++) {
    g.placeLabel(s, arms[i]);
    if (auto err = emit(sw.Arms[i].Body)) return err;
    g.emitB(s, end);
  }
  g.placeLabel(s, end);
  return std::nullopt;
}

// ---- local slots

// Storage a node's emitter makes afresh for its value, which a slot may take
// over instead of copying.
bool Walker::freshStorage(const lir::Node* n) {
  switch (n->Kind) {
    case lir::NodeKind::MakeStruct: case lir::NodeKind::MakeArray: case lir::NodeKind::MakeVariant:
    case lir::NodeKind::UnionWrap: case lir::NodeKind::StructCopy: case lir::NodeKind::Call:
    case lir::NodeKind::Const:
      return true;
    default:
      return false;
  }
}

Fail Walker::emitGet(const lir::Get& n) {
  Index t = slotType(n.Slot);
  if (n.Slot < 0 || static_cast<size_t>(n.Slot) >= fn.Slots.size()) {
    return failf(support::Format("read of slot {} beyond the slot table", n.Slot));
  }
  if (!hasValue(t)) return std::nullopt;
  if (!slotHoldsWord(t)) {
    return notBuilt(support::Format("a local of type {}", typeText(t)));
  }
  g.loadSlotInto(s, n.Slot, 0);
  return std::nullopt;
}

bool Walker::constIntoHome(lir::SlotID slot, const lir::Node* init) {
  auto* c = init->As<lir::Const>();
  if (c == nullptr) return false;
  const SlotHome& h = g.plan.homes.at(static_cast<size_t>(slot));
  return h.inReg && constInto(*c, h.reg);
}

Fail Walker::emitLet(const lir::Let& n) {
  if (n.Slot < 0 || static_cast<size_t>(n.Slot) >= fn.Slots.size()) {
    return failf(support::Format("let of slot {} beyond the slot table", n.Slot));
  }
  Index t = slotType(n.Slot);
  if (!hasValue(t)) return n.Init ? emit(n.Init) : std::nullopt;
  if (!slotHoldsWord(t)) return failf(support::Format("slot type {} is not a machine word", typeText(t)));
  if (!lirAddressed(pool, t)) {
    if (n.Init == nullptr) return std::nullopt;
    if (constIntoHome(n.Slot, n.Init)) return std::nullopt;
    if (auto err = emit(n.Init)) return err;
    g.storeSlotWord(s, n.Slot);
    return std::nullopt;
  }
  if (n.Init != nullptr && freshStorage(n.Init)) {
    if (auto err = emit(n.Init)) return err;
    g.storeSlotWord(s, n.Slot);
    return std::nullopt;
  }
  // The slot owns a private copy.
  uint32_t size = lp64::AggregateByteSize(pool, t);
  uint32_t block = g.allocAgg(size);
  if (n.Init != nullptr) {
    if (auto err = emit(n.Init)) return err;
    g.emitAggAddr(s, 9, block);
    aggCopy(9, 0, size);
  }
  g.emitAggAddr(s, 9, block);
  g.storeSlotFromReg(s, n.Slot, 9);
  return std::nullopt;
}

Fail Walker::emitSet(const lir::Set& n) {
  if (n.Slot < 0 || static_cast<size_t>(n.Slot) >= fn.Slots.size()) {
    return failf(support::Format("write of slot {} beyond the slot table", n.Slot));
  }
  Index t = slotType(n.Slot);
  if (!hasValue(t)) return emit(n.Value);
  if (!slotHoldsWord(t)) {
    return failf(support::Format("write of slot type {} is not a machine word", typeText(t)));
  }
  if (lirAddressed(pool, t)) {
    // The value is copied into the slot's storage: a constructor inside a
    // loop reuses its block, so taking its address would let the next round
    // build the value over the one it reads.
    if (auto err = emit(n.Value)) return err;
    g.loadSlotInto(s, n.Slot, 9);
    aggCopy(9, 0, lp64::AggregateByteSize(pool, t));
    return std::nullopt;
  }
  if (constIntoHome(n.Slot, n.Value)) return std::nullopt;
  if (auto err = emit(n.Value)) return err;
  g.storeSlotWord(s, n.Slot);
  return std::nullopt;
}

// ---- constants

bool Walker::constInto(const lir::Const& c, uint32_t rd) {
  if (c.Value == 0 || c.Value > pool.Len()) return false;
  if (prim(pool, c.Type()) == PrimKind::Type) {
    movImm(s, rd, c.Value);
    return true;
  }
  const intern::Value& v = pool.Get(c.Value);
  if (std::holds_alternative<intern::StringValue>(v)) return false;
  if (std::holds_alternative<intern::FloatValue>(v)) {
    auto bits = floatBits(c.Value, c.Type());
    if (!bits) return false;
    movImm(s, rd, *bits);
    return true;
  }
  if (auto bits = intBits(c.Value, c.Type())) {
    movImm(s, rd, *bits);
    return true;
  }
  if (intern::IsValueEntry(v)) return false;
  movImm(s, rd, c.Value);
  return true;
}

Fail Walker::emitConst(const lir::Const& c) {
  if (constInto(c, 0)) return std::nullopt;
  if (c.Value != 0 && c.Value <= pool.Len()) {
    if (auto* str = pool.GetIf<intern::StringValue>(c.Value)) {
      // The string's 16-byte header: the address of its bytes and its length.
      uint32_t block = g.allocAgg(16);
      g.emitAggAddr(s, 9, block);
      symAddr(10, mod.strings.intern(str->V));
      sturX(s, 10, 9, 0);
      movImm(s, 10, str->V.size());
      sturX(s, 10, 9, 8);
      movReg(s, 0, 9);
      return std::nullopt;
    }
  }
  return failf(support::Format("const {} is not a representable scalar", typeText(c.Value)));
}

// ---- operators

std::optional<uint64_t> Walker::constIntOf(const lir::Node* n) const {
  auto* c = n->As<lir::Const>();
  if (c == nullptr || c->Value == 0 || c->Value > pool.Len()) return std::nullopt;
  if (prim(pool, c->Type()) == PrimKind::Type) return std::nullopt;
  return intBits(c->Value, c->Type());
}

// The 64-bit pattern of an integer or bool constant. A literal beyond the
// signed range of its type (the minimum's magnitude before its negation)
// keeps its unsigned bits.
std::optional<uint64_t> Walker::intBits(Index value, Index t) const {
  if (auto* i = pool.GetIf<intern::IntValue>(value)) return intern::IntPattern(pool, *i, t);
  return constInt(pool, value, t);
}

// Whether evaluating the node can change a slot: an assignment, a store or a
// call. Slot reads and constants, the common right operands, are answered
// without a walk.
bool Walker::mayWrite(const lir::Node* n) const {
  if (n->As<lir::Get>() || n->As<lir::Const>()) return false;
  return treeHas(n, {lir::NodeKind::Set, lir::NodeKind::Let, lir::NodeKind::Call,
                     lir::NodeKind::CallIndirect, lir::NodeKind::Store, lir::NodeKind::FieldSet,
                     lir::NodeKind::GlobalSet});
}

bool Walker::isLogical(const lir::UnOp& u) const {
  auto k = prim(pool, u.Type());
  return !k || *k == PrimKind::Bool || !intern::IsIntegerPrim(*k);
}

// L into x0 and R into x1. A slot read on the left is taken after the right
// operand when nothing in the right one can change the slot; otherwise the
// left value is saved first, so that a call writing the slot through its
// address cannot change an operand already evaluated.
Fail Walker::operandsX0X1(const lir::Node* l, const lir::Node* r) {
  auto* lg = l->As<lir::Get>();
  // A leaf has no frame for a temporary, and nothing in it can write a slot
  // through an address.
  if (lg != nullptr && (g.leaf || !mayWrite(r))) {
    if (auto* rg = r->As<lir::Get>()) {
      if (auto err = emitGet(*rg)) return err;
      movReg(s, 1, 0);
    } else if (auto* rc = r->As<lir::Const>(); rc == nullptr || !constInto(*rc, 1)) {
      if (auto err = emit(r)) return err;
      movReg(s, 1, 0);
    }
    return emitGet(*lg);
  }
  if (auto err = emit(l)) return err;
  int temp = Walker::temp();
  strXFrame(s, 0, static_cast<uint32_t>(temp));
  if (auto* rc = r->As<lir::Const>(); rc == nullptr || !constInto(*rc, 1)) {
    if (auto err = emit(r)) return err;
    movReg(s, 1, 0);
  }
  ldrXFrame(s, 0, static_cast<uint32_t>(temp));
  g.freeTemp();
  return std::nullopt;
}

Fail Walker::emitBinOp(const lir::BinOp& b) {
  Index lt = b.L->Type();
  if (uint8_t kind = floatKind(pool, lt); kind != 0) {
    if (auto err = operandsX0X1(b.L, b.R)) return err;
    return floatBinOp(b.Op, kind);
  }
  bool isUnsigned = primUnsigned(pool, lt);
  bool wide = primInt64(pool, lt);
  // Shortcuts: an immediate add or subtract, a multiply by a power of two.
  if (auto c = constIntOf(b.R); c && (b.Op == lir::OpKind::Add || b.Op == lir::OpKind::Sub) &&
                                *c <= 4095) {
    if (auto err = emit(b.L)) return err;
    if (*c != 0) {
      if (b.Op == lir::OpKind::Add) {
        addImm(s, 0, 0, static_cast<uint32_t>(*c));
      } else {
        subImm(s, 0, 0, static_cast<uint32_t>(*c));
      }
      normalize(b.Type());
    }
    return std::nullopt;
  }
  if (b.Op == lir::OpKind::Mul) {
    const lir::Node* other = nullptr;
    std::optional<uint64_t> c = constIntOf(b.R);
    if (c) {
      other = b.L;
    } else if ((c = constIntOf(b.L))) {
      other = b.R;
    }
    if (c && *c != 0 && (*c & (*c - 1)) == 0 && *c < (uint64_t{1} << 63)) {
      if (auto err = emit(other)) return err;
      uint32_t k = static_cast<uint32_t>(__builtin_ctzll(*c));
      if (k != 0) {
        lslImm(s, 0, 0, k);
        normalize(b.Type());
      }
      return std::nullopt;
    }
  }
  if (auto err = operandsX0X1(b.L, b.R)) return err;
  switch (b.Op) {
    case lir::OpKind::Add: addReg(s, 0, 0, 1); break;
    case lir::OpKind::Sub: subReg(s, 0, 0, 1); break;
    case lir::OpKind::Mul: mul(s, 0, 0, 1); break;
    case lir::OpKind::Div:
    case lir::OpKind::Rem: {
      bool division = b.Op == lir::OpKind::Div;
      divGuard();
      if (division) {
        if (isUnsigned) {
          udiv(s, 0, 0, 1);
        } else {
          sdiv(s, 0, 0, 1);
        }
      } else {
        if (isUnsigned) {
          udiv(s, 2, 0, 1);
        } else {
          sdiv(s, 2, 0, 1);
        }
        msub(s, 0, 2, 1, 0);
      }
      break;
    }
    case lir::OpKind::And: andReg(s, 0, 0, 1); break;
    case lir::OpKind::Or: orrReg(s, 0, 0, 1); break;
    case lir::OpKind::Xor: eorReg(s, 0, 0, 1); break;
    case lir::OpKind::Shl:
    case lir::OpKind::Shr:
      // The count is taken modulo the width the value is computed in: 64
      // bits, or 32 for the narrower kinds, as on the other targets.
      if (wide) {
        if (b.Op == lir::OpKind::Shl) {
          lslv(s, 0, 0, 1);
        } else if (isUnsigned) {
          lsrv(s, 0, 0, 1);
        } else {
          asrv(s, 0, 0, 1);
        }
      } else if (b.Op == lir::OpKind::Shl) {
        lslvW(s, 0, 0, 1);
      } else if (isUnsigned) {
        lsrvW(s, 0, 0, 1);
      } else {
        asrvW(s, 0, 0, 1);
      }
      break;
    default:
      if (!isComparison(b.Op)) {
        return failf(support::Format("unsupported binary op {}", lir::String(b.Op)));
      }
      cmpReg(s, 0, 1);
      cset(s, 0, compareCond(b.Op, isUnsigned));
      return std::nullopt;
  }
  normalize(b.Type());
  return std::nullopt;
}

// Division by zero panics (or stops at a trap in a program that cannot
// panic). The signed division of the minimum by -1 needs no guard: it wraps
// to the minimum, as the language asks, since sdiv gives the minimum for 64
// bits and the narrower kinds are divided as 64-bit values and brought back
// into range.
void Walker::divGuard() {
  int64_t ok = g.newLabel("div_nz");
  g.emitCbnz(s, 1, ok);
  if (mod.program->UsesPanics) {
    raise(std::string(native::kDivideByZero));
  } else {
    brk(s);
    s.noteLast("division by zero");
  }
  g.placeLabel(s, ok);
}

Fail Walker::emitUnOp(const lir::UnOp& u) {
  if (auto err = emit(u.Operand)) return err;
  if (uint8_t kind = floatKind(pool, u.Operand->Type()); kind != 0) {
    if (u.Op == lir::OpKind::Neg) return floatNeg(kind);
    return failf(support::Format("unsupported float unary op {}", lir::String(u.Op)));
  }
  switch (u.Op) {
    case lir::OpKind::Neg:
      neg(s, 0, 0);
      normalize(u.Type());
      return std::nullopt;
    case lir::OpKind::Not:
      if (isLogical(u)) {
        cmpImm0(s, 0);
        cset(s, 0, kCondEQ);
      } else {
        // The complement of an integer.
        movImm(s, 1, ~uint64_t{0});
        eorReg(s, 0, 0, 1);
        normalize(u.Type());
      }
      return std::nullopt;
    default:
      return failf(support::Format("unsupported unary op {}", lir::String(u.Op)));
  }
}

// ---- calls and returns

namespace {

bool calleeSaved(uint32_t r) { return r >= 19 && r <= 28; }

}  // namespace

// Whether the block an aggregate value's address points at is storage the
// program can reach again: a global, or memory behind a pointer (also a
// field or payload of one).
bool Walker::sharedStorage(const lir::Node* n) {
  while (true) {
    if (auto* f = n->As<lir::FieldGet>()) {
      n = f->Subject;
    } else if (auto* v = n->As<lir::VariantPayload>()) {
      n = v->Subject;
    } else if (auto* u = n->As<lir::UnionPayload>()) {
      n = u->Subject;
    } else {
      return n->Kind == lir::NodeKind::GlobalGet || n->Kind == lir::NodeKind::Load;
    }
  }
}

Fail Walker::marshalArgs(const std::vector<lir::Node*>& args, uint32_t firstReg, int32_t& stackBytes) {
  std::vector<Index> types;
  for (const lir::Node* a : args) types.push_back(a->Type());
  auto [slots, area] = classifyArgs(pool, types, firstReg);
  if (area > static_cast<int32_t>(kMaxFrameSize)) {
    return failf(support::Format("{} bytes of stack arguments exceed the single-instruction reservation limit {}",
                                 area, kMaxFrameSize));
  }
  stackBytes = area;
  // Slot reads go straight into their registers after everything else, unless
  // something evaluated meanwhile could change them.
  std::vector<bool> simple(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    auto* get = args[i]->As<lir::Get>();
    simple[i] = get != nullptr && !slots[i].isFloat && !slots[i].onStack &&
                hasValue(slotType(get->Slot)) && slotHoldsWord(slotType(get->Slot));
  }
  bool writes = false, calls = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (simple[i]) continue;
    writes = writes || treeHas(args[i], {lir::NodeKind::Set, lir::NodeKind::Let});
    calls = calls || treeHas(args[i], {lir::NodeKind::Call, lir::NodeKind::CallIndirect,
                                       lir::NodeKind::Store, lir::NodeKind::FieldSet,
                                       lir::NodeKind::GlobalSet});
  }
  for (size_t i = 0; i < args.size(); i++) {
    if (!simple[i]) continue;
    const SlotHome& h = g.plan.homes.at(static_cast<size_t>(args[i]->As<lir::Get>()->Slot));
    if (writes || (calls && !(h.inReg && calleeSaved(h.reg)))) simple[i] = false;
  }
  std::vector<int> temps(args.size(), -1);
  lir::ArgFlags writtenLater = lir::WrittenByLaterArgs(args, 0);
  for (size_t i = 0; i < args.size(); i++) {
    if (simple[i]) continue;
    if (auto err = emit(args[i])) return err;
    // An aggregate travels by its address, which the callee reads as its
    // parameter: one held in a global or behind a pointer could change
    // under the callee (it may write that global or pointer), and any one
    // a later argument may write would not be the value it had here, so it
    // gets a copy of its own, as a value passed in registers would.
    if (Index t = args[i]->Type(); lirAddressed(pool, t) && (sharedStorage(args[i]) || writtenLater[i])) {
      uint32_t n = lp64::AggregateByteSize(pool, t);
      g.emitAggAddr(s, 9, g.allocAgg(n));
      aggCopy(9, 0, n);
      movReg(s, 0, 9);
    }
    temps[i] = Walker::temp();
    strXFrame(s, 0, static_cast<uint32_t>(temps[i]));
  }
  if (area > 0) subImm(s, 31, 31, static_cast<uint32_t>(area));
  for (size_t i = 0; i < args.size(); i++) {
    if (simple[i]) continue;
    uint32_t temp = static_cast<uint32_t>(temps[i]);
    if (slots[i].onStack) {
      ldrXFrame(s, 9, temp);
      strX(s, 9, 31, static_cast<uint32_t>(slots[i].stackOff));
    } else if (slots[i].isFloat) {
      ldrDFrame(s, slots[i].reg, temp);
    } else {
      ldrXFrame(s, slots[i].reg, temp);
    }
  }
  for (size_t i = 0; i < args.size(); i++) {
    if (!simple[i]) g.freeTemp();
  }
  for (size_t i = 0; i < args.size(); i++) {
    if (simple[i]) g.loadSlotInto(s, args[i]->As<lir::Get>()->Slot, slots[i].reg);
  }
  return std::nullopt;
}

Fail Walker::emitCall(const lir::Call& c) {
  const lir::Function* target = c.CABI ? nullptr : mod.find(c.Target);
  bool own = target != nullptr && target->Body != nullptr;
  // A C function taking and returning scalars is called as any other: its
  // first eight words travel in x0 to x7, floats in v0 to v7, the rest in
  // 8-byte stack slots. Aggregates by value follow C's own rules.
  if (c.CABI && needsCABI(c)) return emitCABICall(c);
  if (c.CABI) {
    for (const lir::Node* a : c.Args) {
      if (lirAddressed(pool, a->Type())) {
        return notBuilt(support::Format("calling the C function {} with a {} argument", c.Target,
                                        typeText(a->Type())));
      }
    }
    if (lirAddressed(pool, c.Type())) {
      return notBuilt(support::Format("calling the C function {} returning {}", c.Target,
                                      typeText(c.Type())));
    }
  }
  Index result = own ? target->Body->Result : c.Type();
  int cls = isNoValue(pool, result) ? kClassNone : callRetClass(pool, result);
  uint32_t buffer = 0;
  if (cls == kClassMemory) buffer = g.allocAgg(lp64::AggregateByteSize(pool, result));
  int32_t stackBytes = 0;
  if (auto err = marshalArgs(c.Args, 0, stackBytes)) return err;
  // After the arguments, so that a panic recovered inside one leaves no
  // record behind.
  // A callee that may run out of the aggregate budget can panic although
  // lowering saw no panic site in it.
  bool canPanic = c.CanPanic || (!c.CABI && mod.budget.Overflows.contains(c.Target));
  bool pushed = framePush(c.Src(), canPanic, c.ReadsFrame, stackBytes);
  if (cls == kClassMemory) g.emitAggAddr(s, 8, buffer);
  if (!own) g.externs.insert(c.Target);
  std::string sym(native::FunctionSymbol(c.Target));
  g.relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocCall26, 0, !own});
  bl(s, sym);
  if (!own) s.noteLast("libc / c_fn");
  if (stackBytes > 0) {
    addImm(s, 31, 31, static_cast<uint32_t>(stackBytes));
    s.noteLast("reclaim stack args");
  }
  if (pushed) framePop();
  panicCheck(canPanic && !c.CABI);
  callResult(cls, buffer, result, c.Discarded, c.CABI);
  return std::nullopt;
}

// The value of a finished call into x0: a pair result gets a block of its
// own, a memory result is the buffer reserved before the arguments.
void Walker::callResult(int cls, uint32_t buffer, Index result, bool discarded, bool cabi) {
  if (cls == kClassPair && !discarded) {
    uint32_t block = g.allocAgg(16);
    g.emitAggAddr(s, 9, block);
    sturX(s, 0, 9, 0);
    sturX(s, 1, 9, 8);
    movReg(s, 0, 9);
  } else if (cls == kClassMemory) {
    g.emitAggAddr(s, 0, buffer);
  } else if (cls == kClassFloat) {
    floatFromV0(result);
  } else if (cabi && cls == kClassWord) {
    // C leaves the bits above a narrow result undefined.
    normalize(result);
  }
}

Fail Walker::emitReturn(const lir::Return& r) {
  if (inDeferBody_) return deferReturn(r);
  if (deferCap_ > 0) {
    // The bodies clobber every register: the value waits where a body's
    // own return may replace it.
    if (r.Value != nullptr) {
      if (auto err = emit(r.Value)) return err;
      if (hasValue(r.Value->Type())) spillResult();
    }
    if (auto err = runDefers(false)) return err;
    reloadResult();
    cabiPack();
    g.emitEpilogue(s);
    return std::nullopt;
  }
  if (r.Value != nullptr) {
    if (auto err = emit(r.Value)) return err;
    switch (g.retClass) {
      case kClassPair:
        ldurX(s, 1, 0, 8);
        ldurX(s, 0, 0, 0);
        break;
      case kClassMemory:
        ldrXFrame(s, 9, g.sretOff);
        aggCopy(9, 0, lp64::AggregateByteSize(pool, fn.Result));
        ldrXFrame(s, 0, g.sretOff);
        break;
      case kClassFloat:
        floatToV0(fn.Result);
        break;
      default:
        break;
    }
    cabiPack();
  }
  g.emitEpilogue(s);
  return std::nullopt;
}

void Walker::floatFromV0(Index t) {
  if (floatKind(pool, t) == static_cast<uint8_t>(PrimKind::F32)) {
    fmovToGprS(s, 0, 0);
  } else {
    fmovToGprD(s, 0, 0);
  }
}

void Walker::floatToV0(Index t) {
  if (floatKind(pool, t) == static_cast<uint8_t>(PrimKind::F32)) {
    fmovFromGprS(s, 0, 0);
  } else {
    fmovFromGprD(s, 0, 0);
  }
}

// ---- intrinsics

Fail Walker::emitIntrinsic(const lir::Intrinsic& n) {
  std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(n.Name);
  if (kind == lir::IntrinsicKind::ArgData) {
    symAddr(9, "__argv");
    ldurX(s, 0, 9, 0);
    ldurX(s, 0, 0, 8);
    return std::nullopt;
  }
  if (kind == lir::IntrinsicKind::ArgCount) {
    symAddr(9, "__argc");
    ldurX(s, 0, 9, 0);
    subImm(s, 0, 0, 1);
    return std::nullopt;
  }
  if (kind == lir::IntrinsicKind::FrameCount) {
    if (!mod.program->UsesFrames) {
      movImm(s, 0, 0);
      return std::nullopt;
    }
    symAddr(9, std::string(native::kFrameDepth));
    ldurW(s, 0, 9, 0);
    return std::nullopt;
  }
  if (kind == lir::IntrinsicKind::FrameBase) {
    // The {region, size} pair the entry stub fills, handled by address.
    if (!mod.program->UsesFrames) return failf("frameBase without call-site records");
    symAddr(0, std::string(native::kFrameBaseBlock));
    return std::nullopt;
  }
  if (kind == lir::IntrinsicKind::DirtyStackAlloc) {
    uint32_t size = round16(lp64::FieldByteSize(pool, n.Type()));
    g.emitAggAddr(s, 0, g.allocAgg(size == 0 ? 16 : size));
    return std::nullopt;
  }
  return notBuilt(support::Format("the intrinsic {}", n.Name));
}

// ---- one function

Fail Walker::run() {
  for (lir::SlotID p : fn.Params) {
    if (p < 0 || static_cast<size_t>(p) >= fn.Slots.size()) {
      return failf(support::Format("param slot {} out of range", p));
    }
  }
  if (support::Error err = g.frameFits()) {
    if (!g.large) g.overLimit = true;
    return failf(err.Text());
  }
  int64_t overflow = entryChecks();
  g.emitPrologue(s);
  g.emitEntrySaves(s);
  std::vector<Index> types;
  for (lir::SlotID p : fn.Params) types.push_back(slotType(p));
  auto [slots, area] = classifyArgs(pool, types, 0);
  std::vector<bool> written = writtenSlots();
  if (g.cabiBody) {
    if (auto err = bindCABIParams()) return err;
  }
  for (size_t j = 0; j < fn.Params.size() && !g.cabiBody; j++) {
    lir::SlotID slot = fn.Params[j];
    Index t = types[j];
    if (!hasValue(t)) continue;
    uint32_t reg = slots[j].reg;
    if (slots[j].onStack) {
      g.emitStackParamLoad(s, 9, slots[j].stackOff);
      reg = 9;
    } else if (slots[j].isFloat) {
      // An f32 keeps its upper half zero in the slot.
      if (floatKind(pool, t) == static_cast<uint8_t>(PrimKind::F32)) {
        fmovToGprS(s, 9, reg);
        reg = 9;
      } else {
        strDFrame(s, reg, g.slotOff(slot));
        continue;
      }
    }
    if (lirAddressed(pool, t) && written[static_cast<size_t>(slot)]) {
      // A value parameter the body changes gets a copy of its own: the
      // caller passed the address of its storage. The copy's address waits
      // in x12, as the copy itself moves the bytes through x10, x11 and x16.
      uint32_t size = lp64::AggregateByteSize(pool, t);
      uint32_t block = g.allocAgg(size);
      g.emitAggAddr(s, 12, block);
      if (reg != 9) movReg(s, 9, reg);
      aggCopy(12, 9, size);
      movReg(s, 9, 12);
      reg = 9;
    }
    g.storeSlotFromReg(s, slot, reg);
  }
  for (lir::SlotID slot : letlessAddressedSlots(pool, &fn)) {
    uint32_t block = g.allocAgg(round16(lp64::AggregateByteSize(pool, slotType(slot))));
    g.emitAggAddr(s, 9, block);
    g.storeSlotFromReg(s, slot, 9);
  }
  setupDefers();
  if (fn.Body != nullptr) {
    if (auto err = emit(fn.Body)) return err;
  }
  if (unwindFailure_) return unwindFailure_;
  if (g.retClass == kClassNone) {
    g.emitEpilogue(s);
  } else {
    brk(s);
    s.noteLast("end of a function that returns a value");
  }
  if (overflow >= 0) entryOverflow(overflow);
  if (tooDeep_ > 0) {
    if (g.large) {
      return failf(support::Format("a frame of {} bytes is larger than 256 MiB", (tooDeep_ + 15) & ~15));
    }
    g.overLimit = true;
    return failf(support::Format("frame size {} exceeds the single-instruction reservation limit {}",
                                 (tooDeep_ + 15) & ~15, kMaxFrameSize));
  }
  if (g.leaf && (g.tempMax > 0 || g.aggSize > 0)) {
    return failf("a function without a frame used frame storage");
  }
  auto frame = g.finalize(s);
  if (!frame) return failf(frame.error().Text());
  return std::nullopt;
}

// Slots the body assigns after their first value, or changes in place.
std::vector<bool> Walker::writtenSlots() const {
  std::vector<bool> out(fn.Slots.size());
  auto root = [&](const lir::Node* n) {
    while (n != nullptr) {
      if (auto* f = n->As<lir::FieldGet>()) {
        n = f->Subject;
      } else {
        break;
      }
    }
    if (auto* get = n == nullptr ? nullptr : n->As<lir::Get>()) {
      if (get->Slot >= 0 && static_cast<size_t>(get->Slot) < out.size()) out[get->Slot] = true;
    }
  };
  if (fn.Body == nullptr) return out;
  lir::Walk(fn.Body, [&](lir::Node* n) {
    if (auto* set = n->As<lir::Set>()) {
      if (set->Slot >= 0 && static_cast<size_t>(set->Slot) < out.size()) out[set->Slot] = true;
    } else if (auto* fs = n->As<lir::FieldSet>()) {
      root(fs->Subject);
    } else if (auto* a = n->As<lir::AddrOf>()) {
      root(a->Place);
    }
  });
  return out;
}

namespace {

// How the function returns: its value class, and for a body C calls that
// returns a struct or C union, C's form of it.
struct FnShape {
  int retClass = kClassNone;
  bool cabi = false;
  std::optional<CABIClass> cabiRet;
};

Fail runWalker(Walker& w, const FnShape& shape, int32_t file) {
  w.file = file;
  w.cabiRet_ = shape.cabiRet;
  return w.run();
}

Fail lowerLargeFn(ModuleState& mod, const std::string& symbol, const lir::Fn& fn, LoweredFn& out,
                  int32_t file, const FnShape& shape) {
  Walker w(mod, fn, symbol, shape.retClass, true, shape.cabi);
  if (auto err = runWalker(w, shape, file)) return err;
  out.name = symbol;
  out.s = std::move(w.s);
  out.relocs = std::move(w.g.relocs);
  out.externs = std::move(w.g.externs);
  return std::nullopt;
}

}  // namespace

Fail lowerFn(ModuleState& mod, const std::string& symbol, const lir::Fn& fn, LoweredFn& out,
             int32_t file) {
  const Pool& pool = *mod.program->Pool;
  const std::vector<std::string>& exports = mod.program->CExports;
  FnShape shape;
  shape.retClass = isNoValue(pool, fn.Result) ? kClassNone : callRetClass(pool, fn.Result);
  shape.cabi = std::find(exports.begin(), exports.end(), symbol) != exports.end();
  if (shape.cabi && cabiAggregate(pool, fn.Result)) {
    CABIClass k;
    if (auto why = cabiClassify(pool, fn.Result, k)) {
      return native::Failure{symbol, -1, {}, support::Format("result: {}", *why)};
    }
    if (k.size == 0) {
      shape.retClass = kClassNone;
    } else if (k.memory) {
      shape.retClass = kClassMemory;
    } else {
      // The value's address (or its one field) in x0, until the return
      // moves it into C's registers.
      shape.retClass = kClassWord;
      shape.cabiRet = std::move(k);
    }
  }
  Walker w(mod, fn, symbol, shape.retClass, false, shape.cabi);
  if (auto err = runWalker(w, shape, file)) {
    if (!w.g.overLimit) return err;
    // Past what one instruction reserves or addresses: again, with the
    // frame's numbers in registers.
    return lowerLargeFn(mod, symbol, fn, out, file, shape);
  }
  out.name = symbol;
  out.s = std::move(w.s);
  out.relocs = std::move(w.g.relocs);
  out.externs = std::move(w.g.externs);
  return std::nullopt;
}

}  // namespace ryn::generator::arm64
