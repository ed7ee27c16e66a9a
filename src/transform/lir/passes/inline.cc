#include "transform/lir/passes/inline.h"

#include <algorithm>

#include "transform/lir/each_node.h"

namespace ryn::transform::lir::passes {

namespace {

using lir::Node;
using lir::NodeKind;

// A new node of the same kind with the same type, source and scalar fields,
// each child replaced by `child` of it, in field order.
#define RYN_INLINE_COPY_Child(name) copy->name = child(n->name);
#define RYN_INLINE_COPY_Maybe(name) copy->name = child(n->name);
#define RYN_INLINE_COPY_List(name)                 \
  copy->name.reserve(n->name.size());              \
  for (Node* c : n->name) copy->name.push_back(child(c));
#define RYN_INLINE_COPY_Arms(name)                 \
  copy->name.reserve(n->name.size());              \
  for (const lir::SwitchArm& arm : n->name) copy->name.push_back({arm.Values, child(arm.Body)});
#define RYN_INLINE_COPY_Value(name) copy->name = n->name;
#define RYN_INLINE_COPY_Slot RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Label RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Int RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Type RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Text RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Texts RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Op RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Flag RYN_INLINE_COPY_Value
#define RYN_INLINE_COPY_Pairs RYN_INLINE_COPY_Value

template <class Child>
Node* copyNode(lir::Arena& arena, const Node* node, Child&& child) {
  switch (node->Kind) {
#define RYN_INLINE_COPY_FIELD(category, name) RYN_INLINE_COPY_##category(name)
#define RYN_INLINE_COPY_KIND(kind)                  \
  case NodeKind::kind: {                            \
    [[maybe_unused]] auto* n = node->As<lir::kind>(); \
    auto* copy = arena.New<lir::kind>(node->Meta);  \
    RYN_LIR_FIELDS_##kind(RYN_INLINE_COPY_FIELD)    \
    return copy;                                    \
  }
    RYN_LIR_NODE_KINDS(RYN_INLINE_COPY_KIND)
#undef RYN_INLINE_COPY_KIND
#undef RYN_INLINE_COPY_FIELD
  }
  return const_cast<Node*>(node);
}

// A value that is a type stored in a place of its own: arrays, structs, C
// unions, closures, non-empty tuples and unions other than literal unions.
bool isAggregateShape(const intern::Pool& pool, intern::Index t) {
  if (t == 0) return false;
  const intern::Value& v = pool.Get(t);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::ArrayType:
    case intern::ValueKind::StructType:
    case intern::ValueKind::CUnionType:
    case intern::ValueKind::ClosureType:
      return true;
    case intern::ValueKind::TupleType:
      return !pool.SeqGet(std::get<intern::TupleType>(v).Elems).empty();
    case intern::ValueKind::UnionType: {
      const auto& u = std::get<intern::UnionType>(v);
      if (!intern::SingletonUnion(pool, u)) return true;
      auto members = pool.SeqGet(u.Members);
      return pool.GetIf<intern::StringValue>(members.front()) != nullptr;
    }
    default:
      return false;
  }
}

// Whether the type has a value to hold (not void, not the unit type).
bool carriesValue(const intern::Pool& pool, intern::Index type) {
  return type != 0 && !intern::IsNoValue(pool, type);
}

// The renumbered copy of one callee body for one call site.
struct Cloner {
  lir::Arena& arena;
  const absl::flat_hash_map<lir::SlotID, lir::SlotID>& slots;
  const absl::flat_hash_map<lir::LabelID, lir::LabelID>& labels;
  lir::LabelID exit = 0;
  std::optional<lir::SlotID> resultSlot;
  std::optional<lir::SlotID> discardSlot;
  intern::Index unit = 0;
  lir::NodeID src = 0;

  lir::SlotID slot(lir::SlotID s) const {
    auto it = slots.find(s);
    return it == slots.end() ? s : it->second;
  }
  lir::LabelID label(lir::LabelID l) const {
    if (l == 0) return 0;
    auto it = labels.find(l);
    return it == labels.end() ? l : it->second;
  }
  lir::Br* toExit() const {
    auto* br = arena.New<lir::Br>({unit, src});
    br->Label = exit;
    return br;
  }

  Node* clone(Node* node) {
    if (node == nullptr) return nullptr;
    if (auto* ret = node->As<lir::Return>()) return cloneReturn(*ret);
    Node* copy = copyNode(arena, node, [this](Node* c) { return clone(c); });
    switch (copy->Kind) {
      case NodeKind::Let: copy->As<lir::Let>()->Slot = slot(copy->As<lir::Let>()->Slot); break;
      case NodeKind::Set: copy->As<lir::Set>()->Slot = slot(copy->As<lir::Set>()->Slot); break;
      case NodeKind::Get: copy->As<lir::Get>()->Slot = slot(copy->As<lir::Get>()->Slot); break;
      case NodeKind::Recover: copy->As<lir::Recover>()->Slot = slot(copy->As<lir::Recover>()->Slot); break;
      case NodeKind::Block: copy->As<lir::Block>()->Label = label(copy->As<lir::Block>()->Label); break;
      case NodeKind::Loop: copy->As<lir::Loop>()->Label = label(copy->As<lir::Loop>()->Label); break;
      case NodeKind::Br: copy->As<lir::Br>()->Label = label(copy->As<lir::Br>()->Label); break;
      case NodeKind::BrIf: copy->As<lir::BrIf>()->Label = label(copy->As<lir::BrIf>()->Label); break;
      default: break;
    }
    return copy;
  }

  // A return leaves the exit block; its value, if any, goes to the result or
  // discard slot first. A value that has neither (a unit value) is still
  // evaluated for its effects.
  Node* cloneReturn(const lir::Return& ret) {
    Node* value = clone(ret.Value);
    if (value == nullptr) return toExit();
    auto* out = arena.New<lir::Block>({unit, src});
    if (resultSlot) {
      auto* set = arena.New<lir::Set>({unit, src});
      set->Slot = *resultSlot;
      set->Value = value;
      out->Stmts.push_back(set);
    } else if (discardSlot) {
      auto* let = arena.New<lir::Let>({unit, src});
      let->Slot = *discardSlot;
      let->Init = value;
      out->Stmts.push_back(let);
    } else {
      out->Stmts.push_back(value);
    }
    out->Stmts.push_back(toExit());
    return out;
  }
};

// Whether the callee's returns hand a value to the caller.
bool hasValueReturn(const intern::Pool& pool, const lir::Fn& fn) {
  if (!carriesValue(pool, fn.Result)) return false;
  bool found = false;
  lir::EachNode(fn.Body, [&](Node* n) {
    if (auto* r = n->As<lir::Return>(); r != nullptr && r->Value != nullptr) found = true;
  });
  return found;
}

// Whether the body calls a function that may be spliced into it.
bool callsAny(const lir::Fn& fn, const InlineCallees& eligible) {
  bool found = false;
  lir::EachNode(fn.Body, [&](Node* n) {
    if (auto* c = n->As<lir::Call>(); c != nullptr && !found && c->Target != fn.Name) {
      found = eligible.contains(c->Target);
    }
  });
  return found;
}

}  // namespace

lir::LabelID nextLabelID(const lir::Fn& fn) {
  lir::LabelID most = 0;
  lir::EachNode(fn.Body, [&](Node* n) {
    lir::LabelID l = 0;
    if (auto* b = n->As<lir::Block>()) l = b->Label;
    if (auto* lp = n->As<lir::Loop>()) l = lp->Label;
    if (auto* br = n->As<lir::Br>()) l = br->Label;
    if (auto* br = n->As<lir::BrIf>()) l = br->Label;
    most = std::max(most, l);
  });
  return most + 1;
}

namespace {

// Calls visit with the nodes under node in the order of lir::EachNode until
// visit returns false; whether the walk reached the end.
template <typename F>
bool eachNodeUntil(Node* node, F& visit) {
  if (!visit(node)) return false;
  bool more = true;
  auto down = [&visit, &more](Node* child) {
    if (more) more = eachNodeUntil(child, visit);
  };
  lir::each_node::eachChild(node, down);
  return more;
}

}  // namespace

bool eligibleInlineBudget(const lir::Fn& fn, bool forced, const intern::Pool& pool, int budget) {
  if (fn.Body == nullptr || fn.DeferSites > 0 || fn.HasLoopDefer) return false;
  int64_t size = 0;
  bool refused = false, panics = false;
  // A function is refused by its first node of a refused kind, and one not
  // forced by its first node past the budget: most bodies are answered by
  // their first nodes, which a walk of all of them would cost many times.
  auto visit = [&](Node* n) {
    size++;
    switch (n->Kind) {
      case NodeKind::Call:
      case NodeKind::DeferRegister:
      case NodeKind::DeferRunAll:
      case NodeKind::Recover:
      case NodeKind::Loop:
        refused = true;
        break;
      case NodeKind::CallIndirect:
        if (budget < kDevirtBudget) refused = true;
        break;
      case NodeKind::Panic:
        panics = true;
        break;
      default:
        break;
    }
    return !refused && (forced || size <= budget);
  };
  eachNodeUntil(fn.Body, visit);
  if (refused || (!forced && size > budget)) return false;
  if (forced) return true;
  // At the devirtualising budget (release builds) a callee with an array
  // of its own stays a call: its frame may be too large for the stack,
  // and the panic of that check belongs to the call, before the caller
  // has run on.
  if (budget >= kDevirtBudget) {
    for (const lir::SlotInfo& slot : fn.Slots) {
      if (slot.Type != 0 && slot.Type <= pool.Len() && pool.GetIf<intern::ArrayType>(slot.Type) != nullptr) {
        return false;
      }
    }
  }
  if (panics || isAggregateShape(pool, fn.Result)) return false;
  if (fn.Result != 0) {
    const intern::Value& v = pool.Get(fn.Result);
    if (std::holds_alternative<intern::FnType>(v) || std::holds_alternative<intern::ClosureType>(v)) return false;
  }
  return true;
}

InlineEnv::InlineEnv(lir::Arena& arena, intern::Pool& pool, lir::Fn& fn,
                     const InlineCallees& eligible, const LIRMap& lirMap,
                     bool devirt)
    : arena_(arena), pool_(pool), fn_(fn), eligible_(eligible), lirMap_(lirMap), devirt_(devirt) {
  unit_ = pool_.Intern(intern::TupleType{pool_.SeqIntern({})});
  nextLabel_ = nextLabelID(fn);
  if (devirt_) inits_ = slotInits(fn);
}

Node* InlineEnv::rewrite(Node* node) {
  if (node == nullptr) return nullptr;
  auto again = [this](Node* c) { return rewrite(c); };
  switch (node->Kind) {
    case NodeKind::Call: {
      const auto& call = *node->As<lir::Call>();
      if (!call.CABI && !call.Target.empty() && call.Target != fn_.Name) {
        auto it = eligible_.find(call.Target);
        // A call that may panic has a frame record that panic traces show,
        // so it stays a call unless the callee is marked: release traces
        // read as debug ones. A callee that reads the call-frame stack
        // finds its own record there, so it always keeps it.
        bool forced = it != eligible_.end() && it->second.Forced;
        bool keepsFrame = call.ReadsFrame || (call.CanPanic && !forced);
        if (it != eligible_.end() && !keepsFrame && spliceBindsArgs(call, it->second.Fn)) {
          if (Node* spliced = spliceCallee(call, it->second.Fn)) return spliced;
        }
      }
      return rewriteCallArgs(call);
    }
    case NodeKind::CallIndirect:
      return rewriteIndirect(*node->As<lir::CallIndirect>());
    case NodeKind::Switch: {
      // Arms first, then the subject: the order in which labels are drawn.
      const auto& sw = *node->As<lir::Switch>();
      auto* copy = arena_.New<lir::Switch>(sw.Meta);
      copy->Arms.reserve(sw.Arms.size());
      for (const lir::SwitchArm& arm : sw.Arms) copy->Arms.push_back({arm.Values, rewrite(arm.Body)});
      copy->Subject = rewrite(sw.Subject);
      copy->Default = rewrite(sw.Default);
      return copy;
    }
    default:
      return copyNode(arena_, node, again);
  }
}

lir::Call* InlineEnv::rewriteCallArgs(const lir::Call& call) {
  auto* copy = arena_.New<lir::Call>(call.Meta);
  copy->Target = call.Target;
  copy->Discarded = call.Discarded;
  copy->CanPanic = call.CanPanic;
  copy->ReadsFrame = call.ReadsFrame;
  copy->CABI = call.CABI;
  copy->Args.reserve(call.Args.size());
  for (Node* a : call.Args) copy->Args.push_back(rewrite(a));
  return copy;
}

Node* InlineEnv::rewriteIndirect(const lir::CallIndirect& call) {
  if (devirt_) {
    Node* callee = follow(call.Callee);
    if (auto* mc = callee != nullptr ? callee->As<lir::MakeClosure>() : nullptr;
        mc != nullptr && mc->Env.empty() && !mc->Code.empty()) {
      if (lir::Call* direct = devirtCall(call, mc->Code)) return rewrite(direct);
    }
    if (lir::Call* direct = devirtDispatch(call)) return rewrite(direct);
  }
  // The arguments before the callee: the order in which labels are drawn.
  auto* copy = arena_.New<lir::CallIndirect>(call.Meta);
  copy->Args.reserve(call.Args.size());
  for (Node* a : call.Args) copy->Args.push_back(rewrite(a));
  copy->Callee = rewrite(call.Callee);
  copy->Discarded = call.Discarded;
  copy->CanPanic = call.CanPanic;
  copy->ReadsFrame = call.ReadsFrame;
  return copy;
}

bool InlineEnv::fnValueErasure(intern::Index param, intern::Index arg) const {
  if (param == 0 || arg == 0) return false;
  auto* closure = pool_.GetIf<intern::ClosureType>(arg);
  return closure != nullptr && closure->Sig == param && pool_.GetIf<intern::FnType>(param) != nullptr;
}

bool InlineEnv::layoutBoundShape(intern::Index type) const {
  if (type == 0) return true;
  const intern::Value& v = pool_.Get(type);
  switch (intern::KindOf(v)) {
    case intern::ValueKind::CUnionType:
    case intern::ValueKind::FnType:
    case intern::ValueKind::ClosureType:
    case intern::ValueKind::StructType:
    case intern::ValueKind::ArrayType:
    case intern::ValueKind::InterfaceType:
      return true;
    case intern::ValueKind::TupleType:
      return !pool_.SeqGet(std::get<intern::TupleType>(v).Elems).empty();
    case intern::ValueKind::UnionType:
      return !intern::SingletonUnion(pool_, std::get<intern::UnionType>(v));
    case intern::ValueKind::EnumType:
      for (const intern::VariantEntry& variant : std::get<intern::EnumType>(v).Variants) {
        if (!variant.Payload.empty()) return true;
      }
      return false;
    default:
      return false;
  }
}

bool InlineEnv::spliceBindsArgs(const lir::Call& call, const lir::Fn& callee) const {
  for (size_t i = 0; i < callee.Params.size(); i++) {
    lir::SlotID p = callee.Params[i];
    if (p < 0 || static_cast<size_t>(p) >= callee.Slots.size()) return false;
    if (i >= call.Args.size() || call.Args[i] == nullptr) continue;
    intern::Index slotType = callee.Slots[static_cast<size_t>(p)].Type;
    intern::Index argType = call.Args[i]->Type();
    if (argType == slotType || fnValueErasure(slotType, argType)) continue;
    if (layoutBoundShape(slotType) || layoutBoundShape(argType)) return false;
  }
  return true;
}

Node* InlineEnv::spliceCallee(const lir::Call& call, const lir::Fn& callee) {
  bool valueReturn = hasValueReturn(pool_, callee);
  // A callee that never hands back a value cannot stand where its value is
  // read.
  if (!valueReturn && !call.Discarded && carriesValue(pool_, call.Type())) return nullptr;

  lir::NodeID src = call.Src();
  auto base = static_cast<lir::SlotID>(fn_.Slots.size());
  absl::flat_hash_map<lir::SlotID, lir::SlotID> slots;
  for (size_t i = 0; i < callee.Slots.size(); i++) {
    slots[static_cast<lir::SlotID>(i)] = base + static_cast<lir::SlotID>(i);
    fn_.Slots.push_back(callee.Slots[i]);
  }
  absl::flat_hash_map<lir::LabelID, lir::LabelID> labels;
  lir::EachNode(callee.Body, [&](Node* n) {
    lir::LabelID l = 0;
    if (auto* b = n->As<lir::Block>()) l = b->Label;
    if (auto* lp = n->As<lir::Loop>()) l = lp->Label;
    if (l != 0 && !labels.contains(l)) labels[l] = nextLabel_++;
  });
  Cloner cloner{arena_, slots, labels, nextLabel_++, std::nullopt, std::nullopt, unit_, src};
  if (valueReturn) {
    auto slot = static_cast<lir::SlotID>(fn_.Slots.size());
    fn_.Slots.push_back(lir::SlotInfo{"", callee.Result});
    (call.Discarded ? cloner.discardSlot : cloner.resultSlot) = slot;
  }

  auto* out = arena_.New<lir::Block>({cloner.resultSlot ? call.Type() : unit_, src});
  for (size_t i = 0; i < callee.Params.size(); i++) {
    auto* let = arena_.New<lir::Let>({unit_, src});
    let->Slot = base + callee.Params[i];
    let->Init = i < call.Args.size() ? rewrite(call.Args[i]) : nullptr;
    out->Stmts.push_back(let);
  }
  auto* exit = arena_.New<lir::Block>({unit_, src});
  exit->Label = cloner.exit;
  Node* body = cloner.clone(callee.Body);
  // Without devirtualisation a leaf body has nothing left to rewrite.
  exit->Stmts.push_back(devirt_ ? rewrite(body) : body);
  out->Stmts.push_back(exit);
  if (cloner.resultSlot) {
    auto* get = arena_.New<lir::Get>({call.Type(), src});
    get->Slot = *cloner.resultSlot;
    out->Stmts.push_back(get);
  }
  return out;
}

bool inlineRoundIn(LIRMap& map, lir::Arena& arena, intern::Pool& pool, const std::vector<std::string>& order,
                   const absl::flat_hash_set<std::string>& forced, int budget) {
  // The callees as they stand before this pass: a function rewritten earlier
  // in the pass is still spliced in its earlier form, so the result does not
  // depend on the order of the functions.
  InlineCallees eligible;
  for (const auto& [name, fn] : map) {
    if (fn != nullptr && eligibleInlineBudget(*fn, forced.contains(name), pool, budget)) {
      eligible.emplace(name, InlineCallee{*fn, forced.contains(name)});
    }
  }
  if (eligible.empty()) return false;
  bool devirt = budget >= kDevirtBudget;
  for (const std::string& name : order) {
    auto it = map.find(name);
    if (it == map.end() || it->second == nullptr || it->second->Body == nullptr) continue;
    lir::Fn& fn = *it->second;
    if (!devirt && !callsAny(fn, eligible)) continue;
    InlineEnv env(arena, pool, fn, eligible, map, devirt);
    fn.Body = static_cast<lir::Block*>(env.rewrite(fn.Body));
  }
  return true;
}

void InlineFunctions(LIRMap& map, lir::Arena& arena, intern::Pool& pool, const std::vector<std::string>& order,
                     const absl::flat_hash_set<std::string>& forced, int budget) {
  int rounds = budget >= kDevirtBudget || !forced.empty() ? 3 : 1;
  for (int i = 0; i < rounds; i++) {
    if (!inlineRoundIn(map, arena, pool, order, forced, budget)) break;
  }
}

void InlineCalls(Optimised& copies, intern::Pool& pool) {
  LIRMap map;
  for (Fn& fn : copies.Bodies) map[fn.Name] = &fn;
  std::vector<std::string> order;
  absl::flat_hash_set<std::string> forced;
  for (const Function& f : copies.Program.Functions) {
    if (f.Body == nullptr) continue;
    order.push_back(f.Name);
    if (f.Inline) forced.insert(f.Name);
  }
  InlineFunctions(map, copies.Nodes, pool, order, forced, kDevirtBudget);
}

}  // namespace ryn::transform::lir::passes
