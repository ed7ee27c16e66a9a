// Function values, interface values and the calls through them.
#include "generator/x64/walker.h"

namespace ryn::generator::x64 {

// The callee is evaluated first and its code address parked in a frame temp, because expr leaves
// results in RAX and evaluating the arguments would overwrite it.
support::Result<Val> Walker::callIndirect(const lir::CallIndirect& c) {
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
    // Captured values start 8 bytes into the record, right after the code address, which is the
    // layout makeClosure writes. The callee gets this interior address as its environment.
    binImm(lir::OpKind::Add, RAX, 8);
    site.EnvTemp = temp(8);
    store(site.EnvTemp, RAX, 8);
    site.EnvType = c.Callee->Type();
  } else if (*v == Val::Scalar) {
    // A scalar is a bare code address, so the site gets no environment.
    site.CodeTemp = temp(8);
    store(site.CodeTemp, RAX, 8);
  } else {
    return fail("call through a value that is neither code nor a function value");
  }
  return callCommon(c.Args, c.Type(), site, c.Src(), c.CanPanic, c.ReadsFrame);
}

// Matches one exact shape: a load through a PtrAdd whose base is field 1 of an interface value.
// Any other shape makes callIndirect treat a memory callee as a function value.
bool Walker::isInterfaceDispatch(const lir::Node* callee) const {
  auto* l = callee->As<lir::Load>();
  auto* p = l != nullptr ? l->Ptr->As<lir::PtrAdd>() : nullptr;
  auto* f = p != nullptr ? p->Ptr->As<lir::FieldGet>() : nullptr;
  if (f == nullptr || f->Field != 1) return false;
  Index st = f->Subject->Type();
  if (isPointer(st)) st = pointee(st);
  return st != 0 && pool_.GetIf<intern::InterfaceType>(st) != nullptr;
}

support::Result<Val> Walker::makeClosure(const lir::MakeClosure& mc) {
  if (mc.Code.empty()) return fail("MakeClosure with empty Code");
  Index t = mc.Type();
  Index env = 0;
  if (!mc.Env.empty()) {
    // The body's first parameter points at the env struct, so its pointee gives the field offsets
    // the body will read. The closure type's Env is only the fallback.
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
  // Frame offsets count down from rbp, so byte k of the record is at off - k. A 24-byte type gives
  // n = 24 and zeroed words at off, off - 8 and off - 16.
  int32_t off = temp(Round(std::max(n, 16), 8));
  movImm(RAX, 0);
  for (int32_t k = 0; k < Round(std::max(n, 16), 8); k += 8) store(off - k, RAX, 8);
  for (size_t i = 0; i < mc.Env.size(); i++) {
    lp64::FieldSlot f = field(env, static_cast<int64_t>(i));
    if (!f.Found) return fail("MakeClosure env field " + std::to_string(i) + " offset unresolved");
    // An env field at offset 8 lands at d = 16, past the code address.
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
  leaSym(RAX, std::string(native::FunctionSymbol(mc.Code)));
  store(off, RAX, 8);
  // RAX must end up holding the record's address, as Val::Memory promises. The record lives in
  // this frame.
  leaFrame(RAX, off);
  return Val::Memory;
}

}  // namespace ryn::generator::x64
