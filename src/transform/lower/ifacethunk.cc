// Interface receiver thunks. Every slot of a method table is called with the
// interface's data pointer as its first argument. A method that takes its
// receiver by value cannot sit in such a slot, so it gets one adapter,
// "<method>.ifacethunk", that reads the receiver from the data pointer and
// calls the method:
//
//   fn area.ifacethunk(recv: *con Circle) f64 { return area(*recv) }
//
// This step decides what every slot of every witness table and witness
// reference holds (SlotTargets) and adds the thunks to the LIR map. Tables
// go by sorted key and references by function order, so the output (a
// thunk's CanPanic comes from whichever asks first) is the same every run.
#include <algorithm>

#include "transform/lower/producer.h"
#include "transform/lir/each_node.h"

namespace ryn::transform::lower {

namespace {

constexpr std::string_view kThunkSuffix = ".ifacethunk";

class ThunkSynth {
 public:
  ThunkSynth(Context& ctx) : ctx_(ctx), lir_(*ctx.LIR) {}

  // The function a slot for method `name` holds: the method itself, or its
  // thunk when the method takes its receiver by value.
  std::string resolve(const std::string& name, const ast::ValueDecl* decl) {
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    std::string out = name;
    auto it = lir_.find(name);
    if (it != lir_.end() && it->second != nullptr && !it->second->Params.empty()) {
      const lir::Fn& method = *it->second;
      Index recv = method.Slots.at(static_cast<size_t>(method.Params.front())).Type;
      if (recv != 0 && !byReference(recv)) {
        out = name + std::string(kThunkSuffix);
        if (!lir_.contains(out)) {
          lir::Fn* thunk = buildThunk(out, method, recv, decl);
          if (thunk != nullptr) thunk->ThunkOf = name;
          lir_[out] = thunk;
        }
      }
    }
    cache_.emplace(name, out);
    return out;
  }

 private:
  bool byReference(Index t) const {
    const intern::Value& v = ctx_.Pool.Get(t);
    return std::holds_alternative<intern::PointerType>(v) || std::holds_alternative<intern::CPointerType>(v) ||
           std::holds_alternative<intern::InterfaceType>(v);
  }

  template <class T>
  T* make(Index ty, lir::NodeID src) {
    return ctx_.LIRNodes->New<T>(lir::Meta{ty, src});
  }

  lir::Fn* buildThunk(const std::string& thunkName, const lir::Fn& method, Index recv, const ast::ValueDecl* decl) {
    intern::Pool& pool = ctx_.Pool;
    Index unit = pool.Intern(intern::TupleType{pool.SeqIntern({})});
    Index recvPtr = pool.Intern(intern::PointerType{recv, true});
    lir::NodeID src = method.Src;
    auto* fn = ctx_.Objects.New<lir::Fn>();
    fn->Name = thunkName;
    fn->Result = method.Result;
    fn->Src = src;
    fn->Slots.push_back(lir::SlotInfo{"recv", recvPtr});
    fn->Params.push_back(0);

    auto* call = make<lir::Call>(method.Result, src);
    call->Target = method.Name;
    auto* self = make<lir::Get>(recvPtr, src);
    self->Slot = 0;
    auto* value = make<lir::Load>(recv, src);
    value->Ptr = self;
    call->Args.push_back(value);
    for (size_t i = 1; i < method.Params.size(); i++) {
      const lir::SlotInfo& param = method.Slots.at(static_cast<size_t>(method.Params[i]));
      lir::SlotID slot = static_cast<lir::SlotID>(fn->Slots.size());
      fn->Slots.push_back(param);
      fn->Params.push_back(slot);
      auto* get = make<lir::Get>(param.Type, src);
      get->Slot = slot;
      call->Args.push_back(get);
    }
    // A method named by a table knows from the plan whether it can panic;
    // one named only by a reference is assumed to.
    if (decl != nullptr) {
      auto* d = const_cast<ast::ValueDecl*>(decl);
      call->CanPanic = ctx_.CanPanic && ctx_.CanPanic->contains(d);
      call->ReadsFrame = ctx_.ReadsFrame && ctx_.ReadsFrame->contains(d);
    } else {
      call->CanPanic = true;
    }
    auto* ret = make<lir::Return>(unit, src);
    ret->Value = call;
    auto* body = make<lir::Block>(unit, src);
    body->Stmts.push_back(ret);
    fn->Body = body;
    return fn;
  }

  Context& ctx_;
  std::map<std::string, lir::Fn*>& lir_;
  absl::flat_hash_map<std::string, std::string> cache_;
};

}  // namespace

void synthesizeReceiverThunks(Context& ctx, const module::RuntimeModule& mod,
                              const absl::flat_hash_set<const lir::Fn*>& withRefs) {
  if (!ctx.LIR) return;
  ThunkSynth synth(ctx);
  std::vector<std::pair<WitnessKey, Witness*>> tables;
  for (const auto& [key, w] : ctx.WitnessTables) tables.emplace_back(key, w);
  std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, w] : tables) {
    if (w == nullptr) continue;
    std::vector<std::string> targets;
    targets.reserve(w->Slots.size());
    for (const WitnessSlot& slot : w->Slots) {
      targets.push_back(synth.resolve(mod.NameOf(slot.Decl, slot.Recv, slot.Args, &ctx.Pool), slot.Decl));
    }
    w->SlotTargets = std::move(targets);
  }
  // References in the functions of the module in their order, then in any
  // function lowering added beside them (instances asked for by calls), by
  // name. Thunks hold no reference.
  if (withRefs.empty()) return;
  std::vector<lir::Fn*> fns;
  absl::flat_hash_set<std::string> seen;
  for (const module::Func& f : mod.Funcs) {
    auto it = ctx.LIR->find(f.EmitName);
    if (it != ctx.LIR->end() && it->second != nullptr && seen.insert(f.EmitName).second) fns.push_back(it->second);
  }
  for (const auto& [name, fn] : *ctx.LIR) {
    if (fn != nullptr && !seen.contains(name) && !name.ends_with(kThunkSuffix)) fns.push_back(fn);
  }
  for (lir::Fn* fn : fns) {
    if (fn->Body == nullptr || !withRefs.contains(fn)) continue;
    lir::EachNode(fn->Body, [&](lir::Node* n) {
      auto* ref = n->As<lir::WitnessRef>();
      if (ref == nullptr) return;
      ref->SlotTargets.clear();
      for (const std::string& m : ref->Methods) ref->SlotTargets.push_back(synth.resolve(m, nullptr));
    });
  }
}

}  // namespace ryn::transform::lower
