// Method calls on concrete receivers and through interfaces, and calls of C
// functions. A method gets its receiver as the first argument, in the form
// its declaration asks for (the value, or a pointer to it); an interface
// method gets the data pointer; a C function is called by its own name with
// the C calling convention.
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {
constexpr std::string_view kZeroInterfaceCall = "method call on a zero interface value";
}  // namespace

std::vector<MonomorphInstance*> Producer::unionCallTargets(ast::CallExpr* c) const {
  if (f_.Instance != nullptr) {
    auto& targets = f_.Instance->Overlays.UnionCallTargets;
    if (auto it = targets.find(c); it != targets.end() && !it->second.empty()) return it->second;
  }
  auto it = ctx_.UnionCallTargets.find(c);
  return it == ctx_.UnionCallTargets.end() ? std::vector<MonomorphInstance*>{} : it->second;
}

lir::Node* Producer::methodCall(ast::CallExpr* c, ast::FieldExpr* callee, bool discarded) {
  if (auto members = unionCallTargets(c); !members.empty()) return unionMethodCall(c, callee, members);
  MonomorphInstance* target = callTarget(c);
  if (target == nullptr) {
    Index s = nodeType(callee->Subject);
    if (auto* p = s != 0 ? ctx_.Pool.GetIf<intern::PointerType>(s) : nullptr) s = p->Elem;
    if (s != 0 && ctx_.Pool.GetIf<intern::InterfaceType>(s) != nullptr) return interfaceCall(c, callee, s);
    skip("method call without resolved instance");
    return nullptr;
  }
  auto* arrow = target->Decl != nullptr ? ast::As<ast::ArrowExpr>(target->Decl->Value) : nullptr;
  if (arrow == nullptr) {
    skip("method call to non-function decl");
    return nullptr;
  }
  auto* out = make<lir::Call>(callType(c), c);
  out->Target = mod_.NameOf(target->Decl, target->Recv, target->Args, &ctx_.Pool);
  out->Discarded = discarded;
  out->CanPanic = ctx_.CanPanic && ctx_.CanPanic->contains(target->Decl);
  out->ReadsFrame = ctx_.ReadsFrame && ctx_.ReadsFrame->contains(target->Decl);
  if (arrow->Receiver != nullptr && !arrow->Receiver->IsType) {
    lir::Node* recv = receiverArg(arrow, callee->Subject, target->Recv);
    if (recv == nullptr) {
      skip("method call with unhandled receiver");
      return nullptr;
    }
    out->Args.push_back(recv);
  }
  std::vector<Index> params = runtimeParamTypes(arrow, target);
  std::vector<ast::Expr*> args = runtimeArgs(c);
  if (!flowArgs(args, params, out->Args)) return nullptr;
  return out;
}

// An interface value is {data pointer, method table}; method i is the
// function value in slot i of the table, called with the data pointer first.
lir::Node* Producer::interfaceCall(ast::CallExpr* c, ast::FieldExpr* callee, Index iface) {
  intern::Pool& pool = ctx_.Pool;
  const auto& methods = pool.GetIf<intern::InterfaceType>(iface)->Methods;
  std::optional<size_t> position;
  for (size_t i = 0; i < methods.size() && !position; i++) {
    if (methods[i].Name == callee->Name) position = i;
  }
  if (!position) {
    skip("interface call without matching method");
    return nullptr;
  }
  Index method = methods[*position].Type;
  lir::Node* subject = expr(callee->Subject);
  if (subject == nullptr) return nullptr;
  auto [let, read] = temp(subject, iface);
  Index slotPtr = pool.Intern(intern::PointerType{method, false});
  // The zero interface value (an element of an array no one filled) has no
  // table: calling through it panics like any other fault at run time,
  // rather than calling whatever slot 0 or address 0 holds.
  auto* held = make<lir::FieldGet>(slotPtr, c);
  held->Subject = read();
  held->Field = 1;
  lir::Node* check = panicIfNull(held, c->NodeID(), kZeroInterfaceCall);
  auto* table = make<lir::FieldGet>(slotPtr, c);
  table->Subject = read();
  table->Field = 1;
  auto* slot = make<lir::Const>(prim(PrimKind::I32), c);
  slot->Value = intConst(static_cast<int64_t>(*position));
  auto* at = make<lir::PtrAdd>(slotPtr, c);
  at->Ptr = table;
  at->Delta = slot;
  at->Elem = method;
  auto* fn = make<lir::Load>(method, c);
  fn->Ptr = at;
  Index result = callType(c);
  std::vector<Index> params;
  if (auto* sig = pool.GetIf<intern::FnType>(method)) {
    if (intern::IsUnit(pool, result) && sig->Ret != 0 && !intern::IsNoValue(pool, sig->Ret)) result = sig->Ret;
    auto seq = pool.SeqGet(sig->Params);
    params.assign(seq.begin(), seq.end());
  }
  auto* out = make<lir::CallIndirect>(result, c);
  out->Callee = fn;
  out->CanPanic = true;
  auto* data = make<lir::FieldGet>(pool.Intern(intern::PointerType{prim(PrimKind::Any), false}), c);
  data->Subject = read();
  data->Field = 0;
  out->Args.push_back(data);
  if (!flowArgs(c->Args, params, out->Args)) return nullptr;
  return block(result, c, 0, {let, check, out});
}

std::vector<ast::Expr*> Producer::runtimeArgs(ast::CallExpr* c) const {
  size_t prefix = 0;
  if (auto it = ctx_.KnownArgPrefix.find(c); it != ctx_.KnownArgPrefix.end() && it->second > 0) {
    prefix = static_cast<size_t>(it->second);
  }
  std::vector<ast::Expr*> args(c->Args.begin() + std::min(prefix, c->Args.size()), c->Args.end());
  if (auto it = ctx_.DefaultArgs.find(c); it != ctx_.DefaultArgs.end()) {
    args.insert(args.end(), it->second.begin(), it->second.end());
  }
  return args;
}

Index Producer::runtimeReceiverType(const ast::ArrowExpr* arrow, Index recv) const {
  if (arrow == nullptr || arrow->Receiver == nullptr || arrow->Receiver->Type == nullptr) return recv;
  const ast::Type* annotation = arrow->Receiver->Type;
  if (Index t = nodeType(annotation); t != 0 && ctx_.Pool.GetIf<intern::InterfaceType>(t) != nullptr) return t;
  auto* written = ast::As<ast::PointerType>(annotation);
  auto* ptr = recv != 0 ? ctx_.Pool.GetIf<intern::PointerType>(recv) : nullptr;
  if (written == nullptr) return ptr != nullptr ? ptr->Elem : recv;
  if (ptr != nullptr || recv == 0) return recv;
  return ctx_.Pool.Intern(intern::PointerType{recv, written->Const});
}

lir::Node* Producer::receiverArg(const ast::ArrowExpr* arrow, ast::Expr* subject, Index recv) {
  Index t = runtimeReceiverType(arrow, recv);
  Index s = nodeType(subject);
  // A method of an interface takes an interface value: a pointer subject
  // becomes that value's data as it is, so the method reaches the pointee.
  if (ctx_.Pool.GetIf<intern::InterfaceType>(t) != nullptr) return flowExpr(subject, t, true);
  // Both types are known here; a zero one is a broken invariant, which the
  // pool reports.
  bool wantPtr = std::holds_alternative<intern::PointerType>(ctx_.Pool.Get(t));
  bool havePtr = std::holds_alternative<intern::PointerType>(ctx_.Pool.Get(s));
  if (wantPtr && !havePtr) return receiverAddr(subject, t);
  if (!wantPtr && havePtr) {
    lir::Node* v = expr(subject);
    if (v == nullptr) return nullptr;
    auto* load = make<lir::Load>(t, subject);
    load->Ptr = v;
    return load;
  }
  return flowExpr(subject, t, true);
}

// The address of a receiver that a method takes by pointer: a local or a
// top-level value in a slot, a member or an element.
lir::Node* Producer::receiverAddr(ast::Expr* subject, Index ptrType) {
  if (auto* id = ast::As<ast::Ident>(subject)) {
    lir::Node* place = nullptr;
    if (const SlotID* slot = scope_.find(id->Name)) {
      auto* get = make<lir::Get>(fn_->Slots[*slot].Type, id);
      get->Slot = *slot;
      place = get;
    } else if (auto global = globalSlotDecl(id)) {
      auto* get = make<lir::GlobalGet>(global->second, id);
      get->Name = mod_.GlobalName(global->first);
      place = get;
    }
    if (place != nullptr) {
      auto* addr = make<lir::AddrOf>(ptrType, subject);
      addr->Place = place;
      return addr;
    }
  }
  if (ast::Is<ast::FieldExpr>(subject) || ast::Is<ast::IndexExpr>(subject)) {
    return placeAddr(subject, ptrType, subject->NodeID());
  }
  skip("address of receiver " + construct(subject));
  return nullptr;
}

lir::Node* Producer::cFnCall(ast::CallExpr* c, Symbol* sym, bool discarded) {
  auto* decl = ast::As<ast::CFnDecl>(sym->Decl);
  if (decl == nullptr) {
    skip("c_fn call without declaration");
    return nullptr;
  }
  auto* out = make<lir::Call>(callType(c), c);
  out->Target = decl->Name;
  out->Discarded = discarded;
  out->CABI = true;
  auto scalar = [&](Index t) {
    auto* p = t != 0 ? ctx_.Pool.GetIf<intern::PrimitiveType>(t) : nullptr;
    return p != nullptr && p->Kind >= PrimKind::I8 && p->Kind <= PrimKind::Char;
  };
  for (size_t i = 0; i < c->Args.size(); i++) {
    ast::Expr* arg = c->Args[i];
    lir::Node* v = expr(arg);
    if (v == nullptr) {
      skip("call with unhandled argument");
      return nullptr;
    }
    if (i < decl->Params.size()) {
      Index want = nodeType(decl->Params[i]->Type);
      Index have = nodeType(arg);
      // C converts between its scalar types at a call; the code generators
      // need the value in the declared type.
      if (want != 0 && have != 0 && want != have && scalar(want) && scalar(have)) {
        auto* cast = make<lir::Cast>(want, arg);
        cast->Operand = v;
        v = cast;
      }
    }
    out->Args.push_back(v);
  }
  return out;
}

}  // namespace ryn::transform::lower
