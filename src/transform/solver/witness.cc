// Witnesses and unknown methods. A concrete value that flows where an
// interface is expected needs a method table: per interface method, the
// instance of the concrete type's method that implements it; building the
// table makes those instances reachable. A closure value needs the list of
// what it carries. Both are kept by the node where the conversion happens;
// method tables also by their key, for the code generators. The same file
// reports method calls that no declaration answers, once per place.
#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// Yield links climbed before the climb is remembered.
constexpr int kShortYieldClimb = 4;

Index stripPointer(const intern::Pool& pool, Index t) {
  if (const auto* p = pool.GetIf<intern::PointerType>(t)) return p->Elem;
  return t;
}

// Whether an instance of a method can fill an interface's slot of type
// `slot` (a FnType): the table is called with the interface's signature, so
// the method's run-time parameters and its result must be the very same
// types. A result that carries no value matches any other such.
bool fillsSlot(const intern::Pool& pool, Index slot, const ast::ArrowExpr* arrow, const MonomorphInstance& inst) {
  const auto* fn = pool.GetIf<intern::FnType>(slot);
  if (fn == nullptr) return true;
  std::span<const Index> want = pool.SeqGet(fn->Params);
  std::vector<Index> have;
  for (size_t i = 0; i < arrow->Params.size() && i < inst.ParamTypes.size(); ++i) {
    if (!arrow->Params[i]->Known) have.push_back(inst.ParamTypes[i]);
  }
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (have[i] != want[i] && have[i] != 0 && want[i] != 0) return false;
  }
  Index ret = inst.Return;
  bool noRet = ret == 0 || intern::IsNoValue(pool, ret);
  bool noWant = fn->Ret == 0 || intern::IsNoValue(pool, fn->Ret);
  if (noRet || noWant) return noRet == noWant;
  return ret == fn->Ret;
}

}  // namespace

const ast::Node* Analyzer::yieldTop(const ast::Node* node) {
  // A yielded value expects what its block or branch expects; chains of
  // else-if branches are long, so the climb is remembered for every node
  // passed on the way.
  // Only a yielded node is remembered, so any other is its own top.
  // A short climb (a branch's block, its `if`, the block around that) is
  // only walked: remembering it would cost more than repeating it.
  const ast::Node* top = node;
  for (int i = 0; i < kShortYieldClimb; ++i) {
    const ParentLink* link = parentOf(top);
    if (link == nullptr || link->role != Role::Yield) return top;
    top = link->parent;
  }
  std::vector<const ast::Node*> path;
  top = node;
  while (true) {
    if (auto it = yieldTop_.find(top); it != yieldTop_.end()) {
      top = it->second;
      break;
    }
    const ParentLink* step = parentOf(top);
    if (step == nullptr || step->role != Role::Yield) break;
    path.push_back(top);
    top = step->parent;
  }
  for (const ast::Node* n : path) yieldTop_[n] = top;
  return top;
}

void Analyzer::followInterfaceImpls(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst,
                                    const Enqueue& enqueue) {
  for (ast::Expr* e : exprs) {
    // An expression without a parent link, a callee or a catch's subject
    // expects nothing, which expectedType would say without asking anything.
    const ParentLink* link = parentOf(e);
    Role role = link == nullptr ? Role::Callee : link->role;
    bool expects = role != Role::Callee && role != Role::CatchSubject;
    // At environment 0 the answers are final: a place whose expectation is
    // settled, or one that expects nothing by the tree alone (its sibling
    // operand's type, the one answer that would be read, is answered
    // already), gives no interface to reach. The latter is settled too, for
    // the flow checks. Only declared values and operands can expect nothing
    // by the tree alone; the test is not called for the other places.
    if (env == 0 && expects && role != Role::Yield) {
      if (link->settled) {
        expects = false;
      } else if ((role == Role::DeclValue || role == Role::UnaryOperand || role == Role::BinaryOperand) &&
                 expectsNothing(link)) {
        expects = false;
        const_cast<ParentLink*>(link)->settled = true;
      }
    }
    if (expects) {
      const ast::Node* top = role == Role::Yield ? yieldTop(e) : e;
      // The expression's own link is read already; a yielded one asks from
      // the top of its climb.
      Expectation want = top == e ? expectedTypeAt(link, env) : expectedType(top, env);
      if (want.expected && want.available && want.type != 0) {
        std::optional<Index> t = TypeOf(e);
        if (ctx_.Pool.GetIf<intern::InterfaceType>(want.type) != nullptr && t && *t != 0 && *t != want.type) {
          reachInterfaceImpl(e, e, *t, want.type, env, inst, enqueue);
        }
        // Both answers are final: the write-back's flow check of the
        // expression would find them equal again. The link is the
        // expression's own entry in the table of links.
        if (env == 0 && top == e && t && *t == want.type) const_cast<ParentLink*>(link)->settled = true;
      }
    }
    if (e->kind() != ast::NodeKind::CallExpr) continue;
    auto* call = ast::As<ast::CallExpr>(e);
    auto* field = call == nullptr ? nullptr : ast::As<ast::FieldExpr>(call->Callee);
    if (field == nullptr) continue;
    MethodPick recv = instanceReceiver(field->Subject, env);
    if (!recv.ok || recv.type == 0) continue;
    MethodPick pick = instanceMethod(field, recv.type, call, env, recv.mode);
    if (!pick.ok || pick.arrow == nullptr || pick.arrow->Receiver == nullptr || pick.arrow->Receiver->Type == nullptr) {
      continue;
    }
    Answer declared = needResolveType(pick.arrow->Receiver->Type, env);
    // In an instance the receiver's type may not be asked for yet.
    if (!declared.ok && declared.step.status == Status::Blocked) {
      drainSolver();
      declared = needResolveType(pick.arrow->Receiver->Type, env);
    }
    if (!declared.ok || declared.value == 0 || declared.value == recv.type) continue;
    if (ctx_.Pool.GetIf<intern::InterfaceType>(declared.value) == nullptr) continue;
    if (!reachInterfaceImpl(field->Subject, field->Subject, recv.type, declared.value, env, inst, enqueue)) {
      // The method was chosen by the names of the interface's methods alone;
      // the call has no table to pass.
      unservedReceivers_.push_back({field->Subject, pick.arrow->Receiver->Type, recv.type, declared.value});
    }
  }
}

// A member of a union receiver whose method is declared on an interface
// would be called with the bare payload where an interface value belongs:
// the union is no value of the interface, and the call is refused.
void Analyzer::noteUnionInterfaceReceiver(ast::CallExpr* call, const std::vector<MonomorphInstance*>& members,
                                          int64_t env) {
  auto* field = ast::As<ast::FieldExpr>(call->Callee);
  if (field == nullptr) return;
  for (MonomorphInstance* m : members) {
    auto* arrow = m == nullptr || m->Decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(m->Decl->Value);
    if (arrow == nullptr || arrow->Receiver == nullptr || arrow->Receiver->Type == nullptr) continue;
    Answer declared = needResolveType(arrow->Receiver->Type, 0);
    if (!declared.ok && declared.step.status == Status::Blocked) {
      drainSolver();
      declared = needResolveType(arrow->Receiver->Type, 0);
    }
    if (!declared.ok || ctx_.Pool.GetIf<intern::InterfaceType>(declared.value) == nullptr) continue;
    MethodPick recv = instanceReceiver(field->Subject, env);
    if (!recv.ok || recv.type == 0) return;
    unservedReceivers_.push_back({field->Subject, arrow->Receiver->Type, recv.type, declared.value});
    return;
  }
}

bool Analyzer::reachInterfaceImpl(ast::Node* site, ast::Node* at, Index concrete, Index iface, int64_t,
                                  MonomorphInstance* inst, const Enqueue& enqueue) {
  std::optional<MethodWitness> w = resolveWitness(site, concrete, iface);
  if (!w) return false;
  for (size_t i = 0; i < w->witness->Slots.size() && i < w->insts.size(); ++i) {
    if (MonomorphInstance* m = w->insts[i]) enqueue(w->witness->Slots[i].Decl, instanceEnv(m), m);
  }
  if (at != nullptr) recordWitness(at, w->witness, inst);
  return true;
}

std::optional<Analyzer::MethodWitness> Analyzer::resolveWitness(ast::Node* site, Index concrete, Index iface) {
  concrete = stripPointer(ctx_.Pool, concrete);
  if (unrepresentableConcrete(concrete)) return std::nullopt;
  if (auto [step, done] = needContent(iface); !done) drainSolver();
  const auto* it = ctx_.Pool.GetIf<intern::InterfaceType>(iface);
  if (it == nullptr) return std::nullopt;
  std::vector<intern::MethodEntry> methods = it->Methods;
  auto* w = ctx_.Objects.New<Witness>();
  w->Kind = WitnessKind::WitnessMethod;
  w->Subject = iface;
  w->Selector = concrete;
  MethodWitness out{w, std::vector<MonomorphInstance*>(methods.size(), nullptr)};
  for (size_t i = 0; i < methods.size(); ++i) {
    const intern::MethodEntry& m = methods[i];
    (void)ctx_.Pool.Get(m.Type);  // a method without a type stops the program
    size_t argc = 0;
    if (const auto* fn = ctx_.Pool.GetIf<intern::FnType>(m.Type)) argc = ctx_.Pool.SeqGet(fn->Params).size();
    std::vector<ast::ArrowExpr*> candidates = captureMethodCandidates(site, concrete, m.Name, argc);
    if (candidates.empty()) {
      mismatchedImpls_.insert({concrete, iface});
      return std::nullopt;
    }
    ast::ArrowExpr* arrow = candidates.front();
    ast::ValueDecl* decl = topLevelDeclOf(arrow);
    if (decl == nullptr) return std::nullopt;
    auto build = [&] {
      Bindings bindings = instanceReceiverBindings(arrow, concrete);
      return buildInstance(decl, arrow, concrete, receiverBindingList(arrow, bindings), bindings, {});
    };
    BuiltInstance b = build();
    if (!b.ok) {
      drainSolver();
      b = build();
    }
    if (!b.ok || b.inst == nullptr) return std::nullopt;
    if (!fillsSlot(ctx_.Pool, m.Type, arrow, *b.inst)) {
      mismatchedImpls_.insert({concrete, iface});
      return std::nullopt;
    }
    WitnessSlot slot;
    slot.Kind = WitnessSlotKind::SlotMethod;
    slot.Decl = decl;
    slot.Recv = b.inst->Recv;
    slot.Args = b.inst->Args;
    w->Slots.push_back(std::move(slot));
    out.insts[i] = b.inst;
  }
  return out;
}

bool Analyzer::implementationMismatched(Index concrete, Index iface) const {
  return !mismatchedImpls_.empty() && mismatchedImpls_.contains({stripPointer(ctx_.Pool, concrete), iface});
}

void Analyzer::recordWitness(ast::Node* at, Witness* w, MonomorphInstance* inst) {
  Overlays& ov = inst != nullptr ? inst->Overlays : static_cast<Overlays&>(ctx_);
  ov.Witnesses[at->NodeID()] = w;
  // An instance without receiver or compile-time arguments (the one an
  // overloaded call answers) is emitted as the plain function, which reads
  // the program's own witnesses.
  if (inst != nullptr && inst->Recv == 0 && (inst->Args == 0 || ctx_.Pool.SeqGet(inst->Args).empty())) {
    ctx_.Witnesses[at->NodeID()] = w;
  }
  if (checkingOnly_ || w->Kind != WitnessKind::WitnessMethod) return;
  auto [entry, added] = ctx_.WitnessTables.emplace(w->Key(ctx_.Pool), w);
  if (!added) entry->second = w;
}

std::vector<std::string> referencedEnclosingKnownNames(const ast::ArrowExpr* closure,
                                                       const ast::ArrowExpr* enclosing) {
  struct NameCollector : visitor::Visitor {
    absl::flat_hash_set<std::string_view> names;
    bool Pre(ast::Node* n) override {
      if (auto* id = ast::As<ast::Ident>(n)) names.insert(id->Name);
      return true;
    }
    void Post(ast::Node*) override {}
  } c;
  visitor::Walk(c, const_cast<ast::ArrowExpr*>(closure));
  std::vector<std::string> out;
  for (const ast::Param* p : enclosing->RecvTypeParams) {
    if (c.names.contains(p->Name)) out.push_back(p->Name);
  }
  for (const ast::Param* p : enclosing->Params) {
    if (p->Known && c.names.contains(p->Name)) out.push_back(p->Name);
  }
  return out;
}

std::vector<Index> Analyzer::referencedEnclosingKnowns(ast::ArrowExpr* arrow, int64_t env, MonomorphInstance* inst) {
  std::vector<Index> out;
  auto* enclosing = inst == nullptr || inst->Decl == nullptr ? nullptr : ast::As<ast::ArrowExpr>(inst->Decl->Value);
  if (enclosing == nullptr) return out;
  for (const std::string& name : referencedEnclosingKnownNames(arrow, enclosing)) {
    if (const Index* v = envLookup(env, name); v != nullptr && *v != 0) out.push_back(*v);
  }
  return out;
}

void Analyzer::resolveClosureWitness(ast::ArrowExpr* arrow, ClosureInfo* info, int64_t env, MonomorphInstance* inst) {
  if (info == nullptr) return;
  const intern::StructType* envStruct =
      info->EnvType == 0 ? nullptr : ctx_.Pool.GetIf<intern::StructType>(info->EnvType);
  std::vector<intern::FieldEntry> fields;
  if (envStruct != nullptr) fields = envStruct->Fields;
  auto* w = ctx_.Objects.New<Witness>();
  w->Kind = WitnessKind::WitnessClosure;
  w->Subject = info->FnType;
  std::vector<Index> selector = referencedEnclosingKnowns(arrow, env, inst);
  for (size_t j = 0; j < info->Captures.size(); ++j) {
    const Capture& cap = info->Captures[j];
    Index t = j < fields.size() ? fields[j].Type : cap.Type;
    WitnessSlot slot;
    slot.Kind = WitnessSlotKind::SlotValue;
    slot.Name = cap.Name;
    slot.Type = t;
    slot.CapDecl = cap.Decl;
    w->Slots.push_back(std::move(slot));
    selector.push_back(t);
  }
  w->Selector = ctx_.Pool.Intern(intern::TupleType{ctx_.Pool.SeqIntern(selector)});
  recordWitness(arrow, w, inst);
}

// ---- Unknown methods ----

void Analyzer::checkUnresolvedMethodCall(ast::CallExpr* call, int64_t env) {
  auto* field = ast::As<ast::FieldExpr>(call->Callee);
  if (field == nullptr || field->Name.starts_with("@")) return;
  if (auto t = overlayType(field, env); t && sigOf(ctx_.Pool, *t) != nullptr) return;
  MethodPick recv = instanceReceiver(field->Subject, env);
  if (!recv.ok || recv.type == 0 || recv.mode != 1) return;
  Index base = stripPointer(ctx_.Pool, recv.type);
  // A union receiver is dispatched per member; a member without the method
  // is reported there, so it is not reported again here.
  if (ctx_.Pool.GetIf<intern::UnionType>(base) != nullptr) return;
  if (ctx_.Pool.GetIf<intern::InterfaceType>(base) != nullptr) return;
  if (const auto* et = ctx_.Pool.GetIf<intern::EnumType>(base)) {
    for (const auto& v : et->Variants) {
      if (v.Name == field->Name) return;
    }
  }
  if (!methodCandidates(field, recv.type, field->Name, call->Args.size(), 1, env).empty()) return;
  emitUnknownMethod(field->NameSpan, field->Name, recv.type, field, call->Args.size(), 1, env);
}

void Analyzer::emitUnknownMethod(token::Span span, std::string_view name, Index type, ast::Node* site, size_t argc,
                                 int mode, int64_t env) {
  ast::File* file = site == nullptr ? nullptr : ctx_.FileOfNode(site);
  if (file == nullptr) file = ctx_.CurFile();
  if (!emittedUnknownMethod_.insert({file, span.Start, span.End}).second) return;
  std::string text = TypeSourceName(ctx_.Pool, type);
  if (text.empty()) text = intern::Format(ctx_.Pool, type);
  std::vector<RelatedLocation> notes;
  if (auto note = TypeDeclNote(&ctx_, type, "type defined here")) notes.push_back(*note);
  // A method of that name that the receiver cannot use says why instead.
  for (ast::ArrowExpr* candidate : collectMethodCandidates(site, type, name, argc, mode)) {
    std::string hint = excludedMethodHint(candidate, type, site, env);
    if (hint.empty()) continue;
    notes = {RelatedLocation{span, std::move(hint), nullptr}};
    break;
  }
  UnknownMethod d{DiagBase(span).WithRelated(notes)};
  d.Name = std::string(name);
  d.Type = std::move(text);
  if (site != nullptr) {
    ctx_.DiagAt(site, std::move(d));
  } else {
    ctx_.Diag(std::move(d));
  }
}

}  // namespace ryn::transform::solver
