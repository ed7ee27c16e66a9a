// Function values and the calls through them.
//
// A function value is the address of a block: the u32 position of its code
// in the module's function table, then, from offset 4, the environment
// record of the closure it carries (nothing for a plain function). Every
// value of one signature fits in that signature's size (its largest
// closure's environment), so copying one copies that many bytes.
//
// The code of a function value always takes the environment's address
// (block + 4) first, then the result block when its result is
// block-addressed, then the parameters; a plain function used as a value is
// reached through an adapter that takes and ignores the environment. An
// interface method is called through the table as well, with its result
// block first and the receiver's data address before the parameters.
#include <algorithm>

#include <fmt/format.h>

#include "generator/layout/wasm32/frame.h"
#include "generator/wasm/walk.h"
#include "support/fatal.h"
#include "transform/lir/module.h"
#include "transform/intern/format.h"

namespace ryn::generator::wasm {

namespace {

// The signature of a function or closure type.
const intern::FnType* signatureOf(const intern::Pool& pool, Index type) {
  if (type == 0 || type > pool.Len()) return nullptr;
  if (auto* fn = pool.GetIf<intern::FnType>(type)) return fn;
  if (auto* c = pool.GetIf<intern::ClosureType>(type); c != nullptr && c->Sig != 0) {
    return pool.GetIf<intern::FnType>(c->Sig);
  }
  return nullptr;
}

Index signatureIndex(const intern::Pool& pool, Index type) {
  if (type == 0 || type > pool.Len()) return 0;
  if (pool.GetIf<intern::FnType>(type) != nullptr) return type;
  if (auto* c = pool.GetIf<intern::ClosureType>(type)) return c->Sig;
  return 0;
}

// The interface type a subject has, seen through one pointer; 0 for others.
bool isInterfaceSubject(const intern::Pool& pool, Index type) {
  if (type == 0 || type > pool.Len()) return false;
  if (auto* p = pool.GetIf<intern::PointerType>(type)) type = p->Elem;
  return type != 0 && type <= pool.Len() && pool.GetIf<intern::InterfaceType>(type) != nullptr;
}

}  // namespace

const intern::StructType* Walk::closureEnvStruct(const std::string& code) const {
  auto it = m_.fns.find(code);
  if (it == m_.fns.end() || it->second == nullptr || it->second->Params.empty()) return nullptr;
  const lir::Fn& fn = *it->second;
  size_t slot = static_cast<size_t>(fn.Params[0]);
  if (slot >= fn.Slots.size()) return nullptr;
  Index t = fn.Slots[slot].Type;
  if (t == 0 || t > pool_.Len()) return nullptr;
  if (auto* p = pool_.GetIf<intern::PointerType>(t)) t = p->Elem;
  else if (auto* c = pool_.GetIf<intern::CPointerType>(t)) t = c->Elem;
  if (t == 0 || t > pool_.Len()) return nullptr;
  return pool_.GetIf<intern::StructType>(t);
}

uint64_t Walk::closureBlockSize(const lir::MakeClosure& node) const {
  uint64_t size = fnValuePayloadBytes(pool_, signatureIndex(pool_, node.Type()));
  if (!node.Env.empty()) {
    if (const intern::StructType* env = closureEnvStruct(node.Code)) {
      size = std::max(size, 4 + structFootprint(pool_, *env));
    }
  }
  return std::max<uint64_t>(size, 4);
}

Fail Walk::buildClosure(const lir::MakeClosure& node, uint32_t base, Code& out) {
  auto fn = m_.funcIndex.find(node.Code);
  if (fn == m_.funcIndex.end()) return fail(fmt::format("closure code {:?} not emitted", node.Code));
  uint32_t position = m_.tableSlot(fn->second);
  m_.tree.NeedsMemory = true;
  append(out, {withIdx(Op::LocalGet, base), i32(static_cast<int32_t>(position)), memOp(Op::I32Store, 0, 2)});
  if (node.Env.empty()) return std::nullopt;
  const intern::StructType* env = closureEnvStruct(node.Code);
  if (env == nullptr) return fail(fmt::format("closure {:?} has captures but no env struct", node.Code));
  size_t fields = env->Fields.size();
  if (node.Env.size() < fields) {
    return fail(fmt::format("closure {:?} env has {} fields but {} capture values", node.Code, fields,
                            node.Env.size()));
  }
  // Values beyond the record's fields are not emitted.
  std::vector<uint64_t> offsets = structFieldOffsets(pool_, *env);
  for (size_t i = 0; i < fields; i++) {
    uint32_t offset = 4 + static_cast<uint32_t>(offsets[i]);
    if (auto err = storeMember(base, offset, node.Env[i], env->Fields[i].Type, out)) return err;
  }
  return std::nullopt;
}

Fail Walk::emitMakeClosure(const lir::MakeClosure& node, Code& out) {
  uint32_t cell = frameCellSized(closureBlockSize(node), 4);
  uint32_t base = newLocal(ValType::I32, "");
  frameAddr(cell, out);
  out.push_back(withIdx(Op::LocalSet, base));
  if (auto err = buildClosure(node, base, out)) return err;
  out.push_back(withIdx(Op::LocalGet, base));
  return std::nullopt;
}

Fail Walk::emitClosureInto(const lir::MakeClosure& node, const Code& dest, Code& out) {
  uint32_t base = newLocal(ValType::I32, "");
  append(out, dest);
  out.push_back(withIdx(Op::LocalSet, base));
  return buildClosure(node, base, out);
}

bool Walk::isInterfaceDispatch(const lir::Node* callee) const {
  auto* load = callee != nullptr ? callee->As<lir::Load>() : nullptr;
  auto* add = load != nullptr && load->Ptr != nullptr ? load->Ptr->As<lir::PtrAdd>() : nullptr;
  auto* field = add != nullptr && add->Ptr != nullptr ? add->Ptr->As<lir::FieldGet>() : nullptr;
  return field != nullptr && field->Field == 1 && field->Subject != nullptr &&
         isInterfaceSubject(pool_, field->Subject->Type());
}

Fail Walk::emitArgs(const std::vector<lir::Node*>& args, size_t first, Code& out) {
  // An argument a later one may write is copied where it is evaluated
  // (layout::wasm32::CopiedArgs, which the frame's size counts too).
  for (size_t i = first; i < args.size(); i++) {
    if (args[i] == nullptr) return fail("call argument missing");
  }
  layout::wasm32::ArgCopies copied = layout::wasm32::CopiedArgs(pool_, args, first);
  for (size_t i = first; i < args.size(); i++) {
    const lir::Node* arg = args[i];
    if (!m_.valType(arg->Type())) {
      if (auto err = emitStmt(arg, out)) return err;
      continue;
    }
    if (copied[i]) {
      Code cell = frameAddr(frameCell(arg->Type()));
      if (auto err = emitCopiedInto(arg, cell, out)) return err;
      append(out, cell);
      continue;
    }
    if (auto err = emit(arg, out)) return err;
  }
  return std::nullopt;
}

std::optional<uint32_t> Walk::indirectType(const intern::FnType& sig, Index result, bool viaBlock,
                                           bool receiver, std::string& err) {
  FuncType t;
  t.Params.push_back(ValType::I32);  // the environment, or the receiver's data
  if (viaBlock) t.Params.insert(receiver ? t.Params.begin() : t.Params.end(), ValType::I32);
  auto span = pool_.SeqGet(sig.Params);
  std::vector<Index> params(span.begin(), span.end());
  for (Index p : params) {
    if (p == 0 || p > pool_.Len()) {
      err = fmt::format("{}: unsupported param type {}", receiver ? "interface method" : "fn value",
                        typeText(pool_, p));
      return std::nullopt;
    }
    // A parameter without a value is passed as nothing, as in the
    // signatures of the functions called.
    if (auto v = m_.valType(p)) t.Params.push_back(*v);
  }
  if (!viaBlock && result != 0) {
    if (auto v = m_.valType(result)) t.Results.push_back(*v);
  }
  return m_.tree.EnsureType(t);
}

Code Walk::pushResultBlock(Index type, const Code* dest, Code& out) {
  if (dest != nullptr) {
    append(out, *dest);
    return {};
  }
  Code cell = frameAddr(frameCell(type));
  append(out, cell);
  return cell;
}

Fail Walk::emitCallIndirect(const lir::CallIndirect& node, const Code* dest, Code& out) {
  if (isInterfaceDispatch(node.Callee)) return emitInterfaceDispatch(node, dest, out);
  Index calleeType = node.Callee != nullptr ? node.Callee->Type() : 0;
  const intern::FnType* found = signatureOf(pool_, calleeType);
  if (found == nullptr) {
    return fail(fmt::format("call_indirect callee {} is not callable", typeText(pool_, calleeType)));
  }
  intern::FnType sig = *found;
  // One rule for results through a block, here and at every definition.
  bool viaBlock = blockValue(node.Type());
  std::string err;
  auto type = indirectType(sig, node.Type(), viaBlock, false, err);
  if (!type) return fail(err);
  uint32_t value = newLocal(ValType::I32, "");
  if (auto e = emit(node.Callee, out)) return e;
  out.push_back(withIdx(Op::LocalSet, value));
  append(out, {withIdx(Op::LocalGet, value), i32(4), op(Op::I32Add)});
  Code cell;
  if (viaBlock) cell = pushResultBlock(node.Type(), dest, out);
  if (auto e = emitArgs(node.Args, 0, out)) return e;
  append(out, {withIdx(Op::LocalGet, value), memOp(Op::I32Load, 0, 2)});
  instrumentedCall(node.Src(), node.CanPanic || node.ReadsFrame, withIdx(Op::CallIndirect, *type), out);
  m_.tree.NeedsMemory = true;
  m_.tree.NeedsTable = true;
  if (viaBlock && !cell.empty()) append(out, cell);
  return std::nullopt;
}

Fail Walk::emitInterfaceDispatch(const lir::CallIndirect& node, const Code* dest, Code& out) {
  Index calleeType = node.Callee->Type();
  auto* found = calleeType != 0 && calleeType <= pool_.Len() ? pool_.GetIf<intern::FnType>(calleeType) : nullptr;
  if (found == nullptr) {
    return fail(fmt::format("interface dispatch callee {} is not a fn type", typeText(pool_, calleeType)));
  }
  intern::FnType sig = *found;
  bool viaBlock = blockValue(node.Type());
  std::string err;
  auto type = indirectType(sig, node.Type(), viaBlock, true, err);
  if (!type) return fail(err);
  Code cell;
  if (viaBlock) cell = pushResultBlock(node.Type(), dest, out);
  // The receiver's data address is the first argument lowering passes.
  if (auto e = emitArgs(node.Args, 0, out)) return e;
  auto* load = node.Callee->As<lir::Load>();
  if (load == nullptr) return fail("interface dispatch callee is not a vtable load");
  // A table entry is a u32 table position, whatever size values of the
  // method's function type have.
  auto* entry = load->Ptr->As<lir::PtrAdd>();
  if (auto e = emit(entry->Ptr, out)) return e;
  if (auto e = emit(entry->Delta, out)) return e;
  if (m_.valType(entry->Delta->Type()) == ValType::I64) out.push_back(op(Op::I32WrapI64));
  append(out, {i32(4), op(Op::I32Mul), op(Op::I32Add), memOp(Op::I32Load, 0, 2)});
  instrumentedCall(node.Src(), node.CanPanic || node.ReadsFrame, withIdx(Op::CallIndirect, *type), out);
  m_.tree.NeedsMemory = true;
  m_.tree.NeedsTable = true;
  if (viaBlock && !cell.empty()) append(out, cell);
  return std::nullopt;
}

FuncType adapterSignature(Module& m, const lir::Fn& wrapped) {
  FuncType t = m.signature(wrapped);
  t.Params.insert(t.Params.begin(), ValType::I32);
  return t;
}

std::variant<Func, Failure> lowerAdapter(Module& m, const std::string& name, const std::string& wraps) {
  auto callee = m.funcIndex.find(wraps);
  auto fn = m.fns.find(wraps);
  if (callee == m.funcIndex.end() || fn == m.fns.end() || fn->second == nullptr) {
    return Failure{fmt::format("wrapped fn {:?} not emitted", wraps)};
  }
  Func out;
  out.Name = name;
  out.TypeIdx = m.tree.EnsureType(adapterSignature(m, *fn->second));
  // The environment (local 0) is not read; the rest pass through in order.
  uint32_t params = static_cast<uint32_t>(m.tree.Types[out.TypeIdx].Params.size());
  for (uint32_t i = 1; i < params; i++) out.Body.push_back(withIdx(Op::LocalGet, i));
  out.Body.push_back(withIdx(Op::Call, callee->second));
  out.Body.push_back(op(Op::End));
  return out;
}

void checkFnValueSizes(const lir::Module& program) {
  // Sizes fixed under another layout are no measure of this one.
  if (dynamic_cast<const Oracle*>(program.SizedBy) == nullptr) return;
  for (const auto& [sig, size] : program.FnValueSizes) {
    uint64_t now = fnValuePayloadBytes(*program.Pool, sig);
    if (now != size) {
      support::Fatal("wasm", fmt::format("function values of type {} were {} bytes after the solver, now {}",
                                         typeText(*program.Pool, sig), size, now));
    }
  }
}

}  // namespace ryn::generator::wasm
