// Closure values and calls through function values.
//
// A function literal used as a value (an arrow written in an expression, or
// the name of a nested function) becomes a MakeClosure that names the emitted
// function of its body and carries the values of its captures, read where
// the closure is made. A plain top-level function used as a value becomes a
// MakeClosure of its adapter, without environment (expr.cc). A call of a
// function or closure value is a CallIndirect on the value itself: the
// environment travels inside the value, so no argument is added for it.
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {
constexpr std::string_view kZeroFnValueCall = "call of a zero function value";
}  // namespace

ClosureInfo* Producer::closureInfoOf(ast::ArrowExpr* arrow) const {
  if (arrow == nullptr) return nullptr;
  if (f_.Instance != nullptr) {
    if (auto* found = f_.Instance->Closures.find(arrow); found != nullptr && *found != nullptr) return *found;
  }
  return ctx_.Closure(arrow);
}

Witness* Producer::closureWitnessFor(const ast::ArrowExpr* arrow) const {
  Witness* w = witnessFor(arrow);
  return w != nullptr && w->Kind == WitnessKind::WitnessClosure ? w : nullptr;
}

Index Producer::closureReturnType(const ast::ArrowExpr* arrow) const {
  if (Index t = annotationType(arrow->Return); t != 0) return t;
  if (arrow->Body != nullptr && !ast::Is<ast::Block>(arrow->Body)) {
    if (Index t = nodeType(arrow->Body); t != 0) return t;
  }
  return unit_;
}

Index Producer::closureValueType(const ast::ArrowExpr* arrow, const ClosureInfo* info) const {
  if (Index t = nodeType(arrow); t != 0) return t;
  if (info != nullptr && info->FnType != 0) return info->FnType;
  std::vector<Index> params;
  for (const ast::Param* p : arrow->Params) {
    if (!p->Known) params.push_back(annotationType(p->Type));
  }
  Index ret = closureReturnType(arrow);
  return ctx_.Pool.Intern(intern::FnType{ctx_.Pool.SeqIntern(params), ret});
}

bool Producer::hasGlobalSlot(const ast::ValueDecl* decl, Index type) const {
  if (type == 0) return false;
  if (ctx_.AddressTaken.contains(const_cast<ast::ValueDecl*>(decl))) return true;
  if (decl->Kind == ast::DeclKind::DeclMut) return true;
  // A constant held in a block is read from its slot instead of being
  // rebuilt at every use.
  return intern::BlockAddressed(ctx_.Pool, type);
}

lir::Node* Producer::bindingValue(const std::string& name, ast::Node* decl, Index type, lir::NodeID src) {
  if (const SlotID* slot = scope_.find(name)) {
    auto* get = make<lir::Get>(type != 0 ? type : fn_->Slots[*slot].Type, src);
    get->Slot = *slot;
    return get;
  }
  if (captures_) {
    // A capture of the enclosing closure, passed on from its environment.
    if (auto it = captures_->find(name); it != captures_->end()) {
      auto* env = make<lir::Get>(fn_->Slots[envSlot_].Type, src);
      env->Slot = envSlot_;
      auto* field = make<lir::FieldGet>(it->second.ty, src);
      field->Subject = env;
      field->Field = it->second.field;
      return field;
    }
  }
  if (auto it = known_.find(name); it != known_.end()) {
    Index t = type;
    if (auto* i = ctx_.Pool.GetIf<intern::IntValue>(it->second); t == 0 && i != nullptr) t = i->Type;
    if (t != 0) {
      auto* c = make<lir::Const>(t, src);
      c->Value = it->second;
      return c;
    }
  }
  auto* vd = ast::As<ast::ValueDecl>(decl);
  if (vd != nullptr && vd->Value != nullptr &&
      (vd->Kind == ast::DeclKind::DeclCon || vd->Kind == ast::DeclKind::DeclMut)) {
    Index d = declValueType(vd);
    if (hasGlobalSlot(vd, d)) {
      auto* get = make<lir::GlobalGet>(d, src);
      get->Name = vd->Name;
      return get;
    }
    return expr(vd->Value);
  }
  return nullptr;
}

lir::Node* Producer::arrowValue(ast::ArrowExpr* arrow) {
  ClosureInfo* info = closureInfoOf(arrow);
  if (info == nullptr) {
    skip("fn value without closure info");
    return nullptr;
  }
  Index type = closureValueType(arrow, info);
  Witness* w = closureWitnessFor(arrow);
  // The name must be the one the emitted-function set gave the closure's
  // body, which keys a closure of an instance by the instance's witness.
  std::string key;
  if (f_.Instance != nullptr) {
    auto& own = f_.Instance->Overlays.Witnesses;
    if (auto it = own.find(arrow->NodeID());
        it != own.end() && it->second != nullptr && it->second->Kind == WitnessKind::WitnessClosure) {
      key = module::ClosureInstanceKey(it->second->Selector, &ctx_.Pool);
    }
  }
  auto* out = make<lir::MakeClosure>(type, arrow);
  out->Code = module::ClosureEmitName(arrow, key);
  auto capture = [&](const std::string& name, ast::Node* decl, Index t) {
    lir::Node* v = bindingValue(name, decl, t, arrow->NodeID());
    if (v == nullptr) {
      skip("closure capture without readable binding");
      return false;
    }
    out->Env.push_back(v);
    return true;
  };
  if (w != nullptr) {
    // Copied: reading a binding may lower an expression that adds witnesses.
    std::vector<WitnessSlot> slots = w->Slots;
    for (const WitnessSlot& slot : slots) {
      if (slot.Kind != WitnessSlotKind::SlotValue) continue;
      if (!capture(slot.Name, slot.CapDecl, slot.Type)) return nullptr;
    }
    return out;
  }
  // Without a witness the captures are read from the closure's own record:
  // an environment left empty would not match the body that reads it.
  auto* env = info->EnvType != 0 ? ctx_.Pool.GetIf<intern::StructType>(info->EnvType) : nullptr;
  std::vector<Index> fieldTypes;
  if (env != nullptr) {
    for (const intern::FieldEntry& f : env->Fields) fieldTypes.push_back(f.Type);
  }
  std::vector<Capture> caps = info->Captures;
  for (size_t j = 0; j < caps.size(); j++) {
    Index t = j < fieldTypes.size() ? fieldTypes[j] : caps[j].Type;
    if (!capture(caps[j].Name, caps[j].Decl, t)) return nullptr;
  }
  return out;
}

lir::Node* Producer::fnValueCall(ast::CallExpr* c, ast::Expr* callee, intern::FnType sig, bool discarded) {
  lir::Node* value = expr(callee);
  if (value == nullptr) return nullptr;
  Index result = callType(c);
  if (result == unit_ && sig.Ret != 0 && !intern::IsNoValue(ctx_.Pool, sig.Ret)) result = sig.Ret;
  // A function value's first word names its code (a table slot on wasm, an
  // address natively); the zero value (an element or field no one filled)
  // names none, and calling it panics rather than running whatever that
  // word happens to reach.
  Index fnType = value->Type();
  auto [let, read] = temp(value, fnType);
  Index word = prim(PrimKind::UW);
  auto* addr = make<lir::AddrOf>(ctx_.Pool.Intern(intern::PointerType{word, false}), c);
  addr->Place = read();
  auto* code = make<lir::Load>(word, c);
  code->Ptr = addr;
  lir::Node* check = panicIfZero(code, c->NodeID(), kZeroFnValueCall);
  auto* out = make<lir::CallIndirect>(result, c);
  out->Callee = read();
  out->Discarded = discarded;
  out->CanPanic = true;
  out->ReadsFrame = false;
  auto span = ctx_.Pool.SeqGet(sig.Params);
  std::vector<Index> params(span.begin(), span.end());
  if (!flowArgs(c->Args, params, out->Args)) return nullptr;
  return block(result, c, 0, {let, check, out});
}

std::optional<intern::FnType> Producer::nestedFnSig(ast::ArrowExpr* arrow, const ClosureInfo* info) const {
  if (auto* sig = callableSig(ctx_.Pool, nodeType(arrow))) return *sig;
  if (info != nullptr) {
    if (auto* sig = callableSig(ctx_.Pool, info->FnType)) return *sig;
  }
  return std::nullopt;
}

}  // namespace ryn::transform::lower
