// Function values, interface values and the calls through them.
//
// A function value is handled by address: a block whose first word is the
// code's address and whose rest is the environment, the captured values at
// the offsets of the closure body's environment struct. A call through it
// passes the environment's address (block + 8) in x0 and the arguments from
// x1 on; a plain function reached as a value goes through its adapter.
//
// An interface value is two words handled by address: the data's address and
// the address of its method table, one code address per method.
#include <algorithm>

#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "generator/native/runtime.h"
#include "generator/layout/lp64/lp64.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;

namespace {

Index pointee(const Pool& pool, Index t) {
  if (t == 0) return 0;
  if (auto* p = pool.GetIf<intern::PointerType>(t)) return p->Elem;
  if (auto* p = pool.GetIf<intern::CPointerType>(t)) return p->Elem;
  return t;
}

bool isPointerType(const Pool& pool, Index t) {
  return t != 0 && (pool.GetIf<intern::PointerType>(t) != nullptr ||
                    pool.GetIf<intern::CPointerType>(t) != nullptr);
}

}  // namespace

const intern::FnType* Walker::callableSig(Index t) const {
  if (t == 0) return nullptr;
  if (auto* f = pool.GetIf<intern::FnType>(t)) return f;
  if (auto* c = pool.GetIf<intern::ClosureType>(t); c != nullptr && c->Sig != 0) {
    return pool.GetIf<intern::FnType>(c->Sig);
  }
  return nullptr;
}

// The struct the closure body's first parameter points at; 0 without one.
Index Walker::closureEnv(const std::string& code) const {
  const lir::Function* f = mod.find(code);
  if (f == nullptr || f->Body == nullptr || f->Body->Params.empty()) return 0;
  lir::SlotID p = f->Body->Params[0];
  if (p < 0 || static_cast<size_t>(p) >= f->Body->Slots.size()) return 0;
  Index env = pointee(pool, f->Body->Slots[static_cast<size_t>(p)].Type);
  return env != 0 && pool.GetIf<intern::StructType>(env) ? env : 0;
}

Fail Walker::emitMakeClosure(const lir::MakeClosure& n) {
  if (n.Code.empty()) return failf("a closure without code");
  Index env = 0;
  uint32_t size = 8;
  if (!n.Env.empty()) {
    env = closureEnv(n.Code);
    if (env == 0) return failf(support::Format("closure \"{}\" has captures but no env struct", n.Code));
    size = 8 + lp64::StructSize(pool, *pool.GetIf<intern::StructType>(env));
  }
  Index t = n.Type();
  if (callableSig(t) != nullptr) size = std::max(size, lp64::FnValuePayloadBytes(pool, t));
  uint32_t block = g.allocAgg(round16(size));
  // The code's address first, so that a capture's evaluation cannot leave
  // the word unset.
  symAddr(0, n.Code);
  g.emitAggAddr(s, 9, block);
  sturX(s, 0, 9, 0);
  if (env != 0) {
    const auto& fields = pool.GetIf<intern::StructType>(env)->Fields;
    if (fields.size() > n.Env.size()) {
      return failf(support::Format("closure \"{}\" env has {} fields but {} captures", n.Code,
                                   fields.size(), n.Env.size()));
    }
    for (size_t i = 0; i < fields.size(); i++) {
      Member m = memberOffset(env, static_cast<int64_t>(i));
      if (!m.found) return failf(support::Format("closure \"{}\" capture {} has no place", n.Code, i));
      if (auto err = emit(n.Env[i])) return err;
      storeMember(block + 8 + m.offset, m.type, lp64::FieldByteSize(pool, m.type), m.aggregate);
    }
  }
  g.emitAggAddr(s, 0, block);
  return std::nullopt;
}

// The shape lowering gives a method call on an interface value: a load of
// slot k of the table word (field 1) of the value or of what a pointer to
// one points at.
bool Walker::isInterfaceDispatch(const lir::Node* callee) const {
  auto* l = callee->As<lir::Load>();
  auto* p = l != nullptr ? l->Ptr->As<lir::PtrAdd>() : nullptr;
  auto* f = p != nullptr ? p->Ptr->As<lir::FieldGet>() : nullptr;
  if (f == nullptr || f->Field != 1) return false;
  Index st = pointee(pool, f->Subject->Type());
  return st != 0 && pool.GetIf<intern::InterfaceType>(st) != nullptr;
}

Fail Walker::emitCallIndirect(const lir::CallIndirect& c) {
  if (c.Callee == nullptr) return failf("a call through no value");
  bool dispatch = isInterfaceDispatch(c.Callee);
  const intern::FnType* sig = callableSig(c.Callee->Type());
  if (sig == nullptr) {
    return failf(support::Format("call through a value of type {}, which is not callable",
                                 typeText(c.Callee->Type())));
  }
  Index result = sig->Ret != 0 ? sig->Ret : c.Type();
  int cls = isNoValue(pool, result) ? kClassNone : callRetClass(pool, result);
  if (dispatch) {
    // The method's code: the table word plus 8 bytes per slot.
    auto* slot = c.Callee->As<lir::Load>()->Ptr->As<lir::PtrAdd>();
    if (auto err = emit(slot->Ptr)) return err;
    if (auto k = constIntOf(slot->Delta)) {
      addOff(0, 0, static_cast<int64_t>(*k * 8));
    } else {
      int hold = Walker::temp();
      strXFrame(s, 0, static_cast<uint32_t>(hold));
      if (auto err = emit(slot->Delta)) return err;
      lslImm(s, 0, 0, 3);
      ldrXFrame(s, 9, static_cast<uint32_t>(hold));
      addReg(s, 0, 9, 0);
      g.freeTemp();
    }
    ldurX(s, 0, 0, 0);
  } else if (auto err = emit(c.Callee)) {
    return err;
  }
  int callee = Walker::temp();
  strXFrame(s, 0, static_cast<uint32_t>(callee));
  uint32_t buffer = 0;
  if (cls == kClassMemory) buffer = g.allocAgg(lp64::AggregateByteSize(pool, result));
  int32_t stackBytes = 0;
  if (auto err = marshalArgs(c.Args, dispatch ? 0 : 1, stackBytes)) return err;
  bool pushed = framePush(c.Src(), c.CanPanic, c.ReadsFrame, stackBytes);
  ldrXFrame(s, 11, static_cast<uint32_t>(callee));
  if (!dispatch) {
    addImm(s, 0, 11, 8);
    s.noteLast("the environment");
    ldurX(s, 11, 11, 0);
  }
  if (cls == kClassMemory) g.emitAggAddr(s, 8, buffer);
  blr(s, 11);
  if (stackBytes > 0) {
    addImm(s, 31, 31, static_cast<uint32_t>(stackBytes));
    s.noteLast("reclaim stack args");
  }
  g.freeTemp();
  if (pushed) framePop();
  panicCheck(c.CanPanic);
  callResult(cls, buffer, result, c.Discarded, false);
  return std::nullopt;
}

// {data, table}: the data's address is the value's own when it is a
// pointer; any other value is copied into a heap box of its own, so that
// the interface can outlive the frame it was made in.
Fail Walker::emitMakeInterface(const lir::MakeStruct& n) {
  if (n.Fields.size() != 2) {
    return failf(support::Format("interface value has {} fields, want {{data, vtable}}", n.Fields.size()));
  }
  uint32_t block = g.allocAgg(16);
  const Node* data = n.Fields[0];
  Index dt = data->Type();
  if (!hasValue(dt)) {
    if (auto err = emit(data)) return err;
    movImm(s, 0, 0);
  } else if (isPointerType(pool, dt)) {
    if (auto err = emit(data)) return err;
  } else {
    if (auto err = emit(data)) return err;
    uint32_t size = lirAddressed(pool, dt) ? lp64::AggregateByteSize(pool, dt) : 8;
    int hold = Walker::temp();
    strXFrame(s, 0, static_cast<uint32_t>(hold));
    // The allocation is a place of the trace, as a call is.
    bool pushed = mod.program->UsesPanics && framePush(n.Src(), true, false, 0);
    // Boxes take their bytes from the budget of a 32-bit memory, so that a
    // program runs out of memory where it does on WebAssembly although
    // malloc, under the kernel's overcommit, would succeed.
    int64_t exhausted = -1;
    if (mod.program->UsesPanics) {
      exhausted = g.newLabel("box_exhausted");
      g.symAddr(s, 16, std::string(native::kBoxHeapUsedSymbol));
      ldrX(s, 17, 16, 0);
      movImm(s, 9, (uint64_t{std::max<uint32_t>(size, 8)} + 7) & ~uint64_t{7});
      addReg(s, 17, 17, 9);
      movImm(s, 9, native::kBoxHeapLimit);
      cmpReg(s, 17, 9);
      g.emitBcond(s, kCondHI, exhausted);
      strX(s, 17, 16, 0);
      s.noteLast("take the box's bytes");
    }
    movImm(s, 0, std::max<uint32_t>(size, 8));
    const std::string allocator(native::kBoxAllocator);
    g.relocs.push_back({static_cast<uint64_t>(s.pos()), allocator, kRelocCall26, 0, true});
    bl(s, allocator);
    s.noteLast("heap box");
    g.externs.insert(allocator);
    int64_t ok = g.newLabel("box_ok");
    g.emitCbnz(s, 0, ok);
    if (mod.program->UsesPanics) {
      g.placeLabel(s, exhausted);
      panicBegin(std::string(native::kOutOfMemory));
      if (pushed) framePop();
      panicExit();
    } else {
      brk(s);
      s.noteLast("out of memory");
    }
    g.placeLabel(s, ok);
    if (pushed) framePop();
    ldrXFrame(s, 9, static_cast<uint32_t>(hold));
    g.freeTemp();
    if (lirAddressed(pool, dt)) {
      aggCopy(0, 9, size);
    } else {
      scalarStore(dt, 9, 0, 0);
    }
  }
  g.emitAggAddr(s, 9, block);
  sturX(s, 0, 9, 0);
  if (auto err = emit(n.Fields[1])) return err;
  g.emitAggAddr(s, 9, block);
  sturX(s, 0, 9, 8);
  g.emitAggAddr(s, 0, block);
  return std::nullopt;
}

// A method table: equal method lists share one table.
Fail Walker::emitWitnessRef(const lir::WitnessRef& n) {
  const std::vector<std::string>& targets =
      n.SlotTargets.size() == n.Methods.size() ? n.SlotTargets : n.Methods;
  symAddr(0, mod.vtables.intern(n.Methods, targets));
  return std::nullopt;
}

const std::string& VtablePool::intern(const std::vector<std::string>& methods,
                                      const std::vector<std::string>& targets) {
  std::string key;
  for (const std::string& m : methods) {
    key += m;
    key += '\0';
  }
  auto [it, added] = index_.try_emplace(key, tables_.size());
  if (added) tables_.push_back({support::Format(".rodata.vtable.{}", tables_.size()), targets});
  return tables_[it->second].symbol;
}

}  // namespace ryn::generator::arm64
