// Frame bodies. Every reachable frame (a declaration, an environment and,
// for a function instance, the instance) is processed once: its body is
// specialised for its known conditions, its live expressions are typed and
// its calls instantiated, the desugarers replace sugar by @-method calls and
// catch switches, the instance's own overlays are filled, and every frame the
// body reaches is queued. The work list runs only between these steps, never
// inside a running query.
#include <algorithm>
#include <memory>

#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

// ---- The frame scanners ----

namespace {

// The lists of one node, for a scanner that has found it live. The frame
// bodies' scanner has this inline rather than a call per node.
[[gnu::always_inline]] inline void scanEdges(EdgeScanner& s, ast::Node* n) {
  switch (n->kind()) {
    case ast::NodeKind::CallExpr:
      s.calls.push_back(ast::Cast<ast::CallExpr>(n));
      break;
    case ast::NodeKind::IndexExpr: {
      auto* ix = ast::Cast<ast::IndexExpr>(n);
      // The walk is in preorder, so an assignment has already entered its target in writeLHS when
      // the target itself is reached. Visiting children first would list written elements as
      // reads.
      if (!s.writeLHS.contains(ix)) s.idxReads.push_back(ix);
      break;
    }
    case ast::NodeKind::AssignStmt: {
      auto* as = ast::Cast<ast::AssignStmt>(n);
      if (auto* ix = ast::As<ast::IndexExpr>(as->LHS)) {
        s.writeLHS.insert(ix);
        // A compound assignment to an element is listed both here and among the compounds, but its
        // target does not count as a read.
        s.idxWrites.push_back(as);
      }
      // An operator left at its default value is treated like a plain assignment.
      if (as->Op != token::Kind::Assign && as->Op != token::Kind{}) s.compounds.push_back(as);
      break;
    }
    case ast::NodeKind::BinaryExpr: {
      auto* b = ast::Cast<ast::BinaryExpr>(n);
      // The logical operators && and || are left out, so the steps that work from this list do not
      // meet them.
      if (b->Op != token::Kind::AmpAmp && b->Op != token::Kind::PipePipe) s.binaries.push_back(b);
      break;
    }
    case ast::NodeKind::CatchExpr:
      s.catches.push_back(ast::Cast<ast::CatchExpr>(n));
      break;
    case ast::NodeKind::Ident:
      s.idents.push_back(ast::Cast<ast::Ident>(n));
      break;
    case ast::NodeKind::TypePattern:
      if (auto* t = ast::Cast<ast::TypePattern>(n)->Type) s.armTypes.push_back(t);
      break;
    case ast::NodeKind::ForInStmt:
      s.forIns.push_back(ast::Cast<ast::ForInStmt>(n));
      break;
    default:
      break;
  }
}

}  // namespace

// Returning false skips the whole subtree, so it is enough for the root of a dead branch to be in
// the set. The empty test saves a hash per node in bodies without dead code.
bool EdgeScanner::Pre(ast::Node* n) {
  if (dead != nullptr && !dead->empty() && dead->contains(n->NodeID())) return false;
  scanEdges(*this, n);
  return true;
}

// The same skipping of dead subtrees as in EdgeScanner, but only the expressions are kept, in
// preorder.
bool ExprCollector::Pre(ast::Node* n) {
  if (dead != nullptr && !dead->empty() && dead->contains(n->NodeID())) return false;
  if (auto* e = ast::As<ast::Expr>(n)) exprs.push_back(e);
  return true;
}

namespace {

// The edges and the expressions of one body in a single walk: both skip the
// same dead subtrees and list what they find in the same preorder.
struct BodyScanner final : EdgeScanner {
  // The set is kept as a pointer, so it must stay alive for as long as the scanner walks.
  explicit BodyScanner(const absl::flat_hash_set<ast::NodeID>* dead) : EdgeScanner(dead) {}
  bool Pre(ast::Node* n) override {
    if (dead != nullptr && !dead->empty() && dead->contains(n->NodeID())) return false;
    scanEdges(*this, n);
    if (auto* e = ast::As<ast::Expr>(n)) {
      exprs.push_back(e);
      if (n->kind() == ast::NodeKind::StructLit) structLits.push_back(e);
    }
    return true;
  }
  // Empties every list for the next body, keeping its room.
  void reset(const absl::flat_hash_set<ast::NodeID>* deadNodes) {
    // The old pointer belongs to an earlier frame and must be replaced before the next walk. Any
    // list added to the scanner has to be cleared here too, or nodes of the previous body would be
    // processed as part of the next one.
    dead = deadNodes;
    calls.clear();
    idxReads.clear();
    idxWrites.clear();
    binaries.clear();
    compounds.clear();
    catches.clear();
    writeLHS.clear();
    idents.clear();
    armTypes.clear();
    forIns.clear();
    exprs.clear();
    structLits.clear();
  }
  std::vector<ast::Expr*> exprs;
  // The struct literals among the expressions, in the same order: the only
  // ones whose omitted fields' defaults are looked for.
  std::vector<ast::Expr*> structLits;
};

// The scanners of the frame bodies, kept from one frame to the next with the
// room of their lists, which would otherwise grow from nothing in every
// frame. A frame takes one for as long as it is processed.
class ScannerLease {
 public:
  // A new scanner is made when no spare is left, as on the first frame of a thread or while other
  // leases are still held. A spare one is reset here, not on its return.
  explicit ScannerLease(const absl::flat_hash_set<ast::NodeID>* dead) {
    if (spare_.empty()) {
      scanner_ = std::make_unique<BodyScanner>(dead);
    } else {
      scanner_ = std::move(spare_.back());
      spare_.pop_back();
      scanner_->reset(dead);
    }
  }
  // The scanner goes back with its lists still filled and its dead set pointer stale; neither is
  // used before the reset in the constructor.
  ~ScannerLease() { spare_.push_back(std::move(scanner_)); }
  ScannerLease(const ScannerLease&) = delete;
  ScannerLease& operator=(const ScannerLease&) = delete;
  BodyScanner& operator*() { return *scanner_; }

 private:
  // One pool per thread, so leases need no lock.
  static thread_local std::vector<std::unique_ptr<BodyScanner>> spare_;
  std::unique_ptr<BodyScanner> scanner_;
};

thread_local std::vector<std::unique_ptr<BodyScanner>> ScannerLease::spare_;

}  // namespace

// An expression that is itself a type has the type `type`, which says little about it, so the type
// it denotes is recorded instead: i32 gives i32. If it cannot be resolved, `type` stays as the
// answer.
std::optional<Index> Analyzer::overlayType(ast::Expr* expr, int64_t env) {
  Answer t = needType(expr, env);
  if (!t.ok || t.value == 0) return std::nullopt;
  if (t.value == prim(intern::PrimKind::Type) && ast::Is<ast::Type>(expr)) {
    Answer r = needResolveType(expr, env);
    if (r.ok && r.value != 0) return r.value;
  }
  return t.value;
}

// ---- Processing one frame ----

void Analyzer::processFrameBody(ast::ValueDecl* decl, ast::Node* body, int64_t env, MonomorphInstance* inst,
                                const Enqueue& enqueue) {
  // The steps below depend on their order: types are seeded and solved, overlays are recorded,
  // sugar is replaced by calls, those calls are solved and stamped, and at the end the targets
  // found are queued.
  FrameSpec spec;
  // A top-level body at environment 0 was specialised before the program
  // run, into the context's own overlays: a settled result is taken as it is.
  bool made = false;
  if (env == 0 && inst == nullptr) {
    // The binary search needs plainProgramFrames_ sorted by node id. A body found there runs with
    // the empty spec, so nothing in it is treated as dead.
    if (std::binary_search(plainProgramFrames_.begin(), plainProgramFrames_.end(), body->NodeID())) {
      made = true;
    } else if (!programSpecs_.empty()) {
      // The entry is moved out of the map, so a stored spec serves one call; a later call for the
      // same body finds none and specialises again.
      if (auto node = programSpecs_.extract(body->NodeID()); !node.empty()) {
        spec = std::move(node.mapped());
        made = true;
      }
    }
  }
  if (!made) {
    spec = specializeFrame(body, env);
    // An instance keeps its folded conditions and dead nodes to itself, since another instance of
    // the same body may fold differently.
    Overlays& ov = inst != nullptr ? inst->Overlays : static_cast<Overlays&>(ctx_);
    for (const auto& [id, v] : spec.knownConds) ov.KnownConds[id] = v;
    for (ast::NodeID id : spec.deadNodes) ov.DeadNodes.insert(id);
  }

  // The lease keeps a pointer to the spec's dead set. The spec is declared first and so is
  // destroyed after the lease.
  ScannerLease lease(&spec.deadNodes);
  BodyScanner& scan = *lease;
  eachNode(body, [&scan](ast::Node* n) { return scan.Pre(n); });
  std::vector<ast::Expr*>& exprs = scan.exprs;

  // Everything is seeded before a single drain, so expressions that depend on one another are
  // solved together, and the overlays are read after that.
  seedBodyEdges(scan, exprs, env);
  drainSolver();
  recordBodyOverlays(scan, exprs, env, inst);
  synthIndexEdges(scan, env, inst);
  synthBinaryEdges(scan, env, inst);
  synthCompoundEdges(scan, env, inst);
  synthForInEdges(scan, env, inst);
  std::vector<ast::Expr*> extra = synthCatchEdges(scan, env, inst, ast::As<ast::ArrowExpr>(decl->Value));
  // The expressions made for catches were not in the walk, so they are added by hand. Since exprs
  // refers to the scanner's own list, the closure and callee steps below see them as well.
  exprs.insert(exprs.end(), extra.begin(), extra.end());
  for (ast::Expr* e : extra) {
    // Struct literals have a list of their own, and without this the omitted fields of a new
    // literal would be missed by the field default step.
    if (e->kind() == ast::NodeKind::StructLit) scan.structLits.push_back(e);
  }
  // The desugaring steps may have introduced calls, whose types are solved here before
  // stampSubstOverlays asks for them.
  drainSolver();
  stampSubstOverlays(scan, env, inst);
  recordInstanceClosures(exprs, env, inst);
  // A result of 0 means there is no single closure type to record, and the field is then left as
  // it was.
  if (inst != nullptr) {
    if (Index r = instanceConcreteReturn(ast::As<ast::ArrowExpr>(decl->Value), env); r != 0) inst->ConcreteReturn = r;
  }
  // Queueing comes last because it reads the substitution maps that the steps above fill.
  enqueueReachableCallees(scan, exprs, env, inst, enqueue);
  enqueueFieldDefaultEdges(scan.structLits, env, inst, &spec.deadNodes, enqueue);
}

void Analyzer::seedBodyEdges(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env) {
  for (ast::Expr* e : exprs) {
    // Most of a body's types were registered while its declaration was
    // analysed; seeding such a key again would change nothing.
    bool registered = env == 0 && e != nullptr && sol_.Registered(findKey(Key{Kind::Type, e->NodeID(), 0, 0}));
    // The shortcut holds for environment 0 alone, the one the key is looked up with; in any other
    // environment each expression is seeded.
    if (!registered) seedType(e, env);
    ast::Expr* operand = nullptr;
    if (auto* s = ast::As<ast::SizeOfExpr>(e)) operand = s->Operand;
    if (auto* a = ast::As<ast::AlignExpr>(e)) operand = a->Operand;
    // The operand of a size or alignment query can be a type, and then the type it denotes is
    // needed as well as its type as an expression.
    if (operand != nullptr && ast::Is<ast::Type>(operand)) seedResolveType(operand, env);
  }
  for (ast::Type* t : scan.armTypes) seedResolveType(t, env);
  // Calls are registered in the same batch, so that the drain that follows can settle their
  // instances together with the types.
  for (ast::CallExpr* call : scan.calls) registerInstance(call, env);
}

void Analyzer::recordBodyOverlays(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env,
                                  MonomorphInstance* inst) {
  // Without an instance there are no separate overlays to fill, so nothing is stamped.
  if (inst == nullptr) return;
  for (ast::Expr* e : exprs) {
    if (auto t = overlayType(e, env)) inst->Overlays.NodeType[e->NodeID()] = *t;
  }
  // This must follow the loop above, because it overwrites the entries that the loop has just
  // written for some parameter names.
  stampParamOverlays(exprs, inst);
  for (ast::Type* t : scan.armTypes) {
    if (Answer r = needResolveType(t, env); r.ok && r.value != 0) inst->Overlays.NodeType[t->NodeID()] = r.value;
  }
}

// A parameter declared as a union has a fixed type in each instance. For x: A | B with
// ParamTypes[0] = A, the uses of x are stamped A instead of the declared union, unless narrowing
// has already given them a type of their own.
void Analyzer::stampParamOverlays(const std::vector<ast::Expr*>& exprs, MonomorphInstance* inst) {
  auto* arrow = ast::As<ast::ArrowExpr>(inst->Decl->Value);
  if (arrow == nullptr) return;
  for (ast::Expr* e : exprs) {
    auto* id = ast::As<ast::Ident>(e);
    if (id == nullptr) continue;
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    if (sym == nullptr || sym->Kind != SymbolKind::SymParam) continue;
    auto* param = ast::As<ast::Param>(sym->Decl);
    if (param == nullptr || !ast::Is<ast::UnionType>(param->Type)) continue;
    auto pos = std::find(arrow->Params.begin(), arrow->Params.end(), param);
    // The parameter may belong to a function nested in the body, for which this instance holds no
    // type.
    if (pos == arrow->Params.end()) continue;
    size_t i = static_cast<size_t>(pos - arrow->Params.begin());
    Index t = i < inst->ParamTypes.size() ? inst->ParamTypes[i] : 0;
    // A name narrowed by a pattern keeps its narrowed type.
    if (t == 0 || sym->NarrowPattern != nullptr) continue;
    // After a later narrowing, the name's own type is more exact than a parameter type that is
    // still a union. A parameter type that is no union is stamped all the same.
    if (sym->NarrowAfter != nullptr && ctx_.Pool.GetIf<intern::UnionType>(t) != nullptr) continue;
    inst->Overlays.NodeType[id->NodeID()] = t;
  }
}

void Analyzer::stampSubstOverlays(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst) {
  auto stamp = [&](Overlays& ov, ast::CallExpr* call) {
    if (call == nullptr) return;
    // A call whose type is not known gets no entry, rather than an entry of 0.
    if (Answer t = needType(call, env); t.ok && t.value != 0) ov.NodeType[call->NodeID()] = t.value;
  };
  // The program's maps are shared by its frames, so only the loops of this body are looked up in
  // them. An instance owns its maps, and they can be walked in full.
  if (inst == nullptr) {
    for (ast::ForInStmt* f : scan.forIns) {
      if (auto it = ctx_.ForInCallSubst.find(f); it != ctx_.ForInCallSubst.end()) stamp(ctx_, it->second);
      if (auto it = ctx_.ForInLenSubst.find(f); it != ctx_.ForInLenSubst.end()) stamp(ctx_, it->second);
    }
    return;
  }
  Overlays& ov = inst->Overlays;
  // Stamping adds entries to NodeType only, so the maps walked stay still.
  for (const auto& [node, call] : ov.ForInCallSubst) stamp(ov, call);
  for (const auto& [node, call] : ov.ForInLenSubst) stamp(ov, call);
  for (const auto& [node, call] : ov.IndexCallSubst) stamp(ov, call);
  if (ov.BinaryCallSubst) {
    for (const auto& [node, sub] : *ov.BinaryCallSubst) stamp(ov, substCall(sub));
  }
}

// A substitute is either the call itself or one unary operator applied to it. The call is what has
// a type to stamp and a target to queue; anything else gives null.
ast::CallExpr* substCall(ast::Expr* sub) {
  if (auto* call = ast::As<ast::CallExpr>(sub)) return call;
  if (auto* un = ast::As<ast::UnaryExpr>(sub)) return ast::As<ast::CallExpr>(un->Operand);
  return nullptr;
}

// The shared record of a closure describes its arrow for the whole program, while the types it
// works with depend on the instance. Each instance therefore gets a record of its own, with the
// owner and captures of the shared one and the types solved in this environment.
void Analyzer::recordInstanceClosures(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst) {
  if (inst == nullptr) return;
  for (ast::Expr* e : exprs) {
    auto* arrow = ast::As<ast::ArrowExpr>(e);
    if (arrow == nullptr) continue;
    ClosureInfo* shared = ctx_.Closure(arrow);
    // An arrow without a shared record has nothing to specialise here.
    if (shared == nullptr) continue;
    Answer t = needType(arrow, env);
    if (!t.ok || t.value == 0) continue;
    const auto* ct = ctx_.Pool.GetIf<intern::ClosureType>(t.value);
    if (ct == nullptr) continue;
    auto* info = ctx_.Objects.New<ClosureInfo>();
    info->Arrow = arrow;
    info->Owner = shared->Owner;
    info->FnType = ct->Sig;
    info->EnvType = ct->Env;
    info->ConcreteReturn = instanceConcreteReturn(arrow, env);
    info->Captures = shared->Captures;
    const auto* envStruct = ct->Env == 0 ? nullptr : ctx_.Pool.GetIf<intern::StructType>(ct->Env);
    // Capture i takes the type of field i, so the environment's leading fields must be in the
    // order of the captures. With no environment, or fewer fields than captures, the shared types
    // stay.
    if (envStruct != nullptr && envStruct->Fields.size() >= info->Captures.size()) {
      for (size_t i = 0; i < info->Captures.size(); ++i) info->Captures[i].Type = envStruct->Fields[i].Type;
    }
    // If the instance already has a record for this arrow, the new one replaces it.
    if (auto [slot, added] = inst->Closures.emplace(arrow, info); !added) slot->second = info;
    // The witness step comes after the record is filled and entered in the instance, as it is
    // handed both.
    resolveClosureWitness(arrow, info, env, inst);
  }
}

// Among the closures a function can return, the one with the largest environment is chosen. Sizes
// 8, 24 and 16 give the second; on a tie the first one found stays. A returned value that is
// unsolved, no closure or of another signature makes the whole answer 0.
Index Analyzer::instanceConcreteReturn(ast::ArrowExpr* arrow, int64_t env) {
  if (arrow == nullptr || arrow->Body == nullptr) return 0;
  Index best = 0;
  uint32_t bestSize = 0;
  Index sig = 0;
  for (ast::Expr* v : factoryReturnValues(arrow, walkOrderOf(arrow))) {
    if (v == nullptr) return 0;
    Answer t = needType(v, env);
    if (!t.ok || t.value == 0) return 0;
    const auto* ct = ctx_.Pool.GetIf<intern::ClosureType>(t.value);
    if (ct == nullptr) return 0;
    if (best == 0) {
      sig = ct->Sig;
    } else if (ct->Sig != sig) {
      return 0;
    }
    uint32_t size = ct->Env == 0 ? 0 : ctx_.ValueSize(ct->Env);
    // The test for 0 lets the first closure in even when its environment has size 0; the size
    // comparison alone would refuse it.
    if (best == 0 || size > bestSize) {
      best = t.value;
      bestSize = size;
    }
  }
  return best;
}

void Analyzer::enqueueReachableCallees(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env,
                                       MonomorphInstance* inst, const Enqueue& enqueue) {
  // A call leads to one of three places: the instance chosen for it in this environment, the
  // recorded target of a callee that is not a plain name, or the declaration its name refers to.
  // The last two are queued at environment 0 with no instance.
  auto visit = [&](ast::CallExpr* call) {
    if (call == nullptr) return;
    if (MonomorphInstance* target = readCallInst(call, env); target != nullptr && target->Decl != nullptr) {
      enqueue(target->Decl, instanceEnv(target), target);
      return;
    }
    if (!ast::Is<ast::Ident>(call->Callee)) {
      if (ctx_.DynCallee) {
        if (auto it = ctx_.DynCallee->find(call); it != ctx_.DynCallee->end()) enqueue(it->second, 0, nullptr);
      }
      return;
    }
    if (ast::ValueDecl* d = declForSym(ctx_.Symbols.Of.Get(call->Callee))) enqueue(d, 0, nullptr);
  };
  for (ast::CallExpr* call : scan.calls) {
    // A call on a union can reach one instance per member, so all its targets are queued. It then
    // skips the single-target path below.
    if (auto it = ctx_.UnionCallTargets.find(call); it != ctx_.UnionCallTargets.end() && !it->second.empty()) {
      for (MonomorphInstance* m : it->second) {
        if (m != nullptr && m->Decl != nullptr) enqueue(m->Decl, instanceEnv(m), m);
      }
      noteUnionInterfaceReceiver(call, it->second, env);
      continue;
    }
    MonomorphInstance* target = readCallInst(call, env);
    if (target == nullptr) {
      checkUnresolvedMethodCall(call, env);
    } else if (inst != nullptr) {
      // The target is kept with the instance because the same call node may resolve differently in
      // another instance of this body.
      inst->Overlays.CallTargets[call] = target;
    }
    visit(call);
  }
  bool own = inst != nullptr;
  const Overlays& ov = own ? inst->Overlays : static_cast<const Overlays&>(ctx_);
  for (ast::IndexExpr* ix : scan.idxReads) {
    // The choice is made per map, not per node: once the instance has any entry of its own, the
    // program's map is not consulted. The loops below follow the same rule.
    const auto& m = own && !inst->Overlays.IndexCallSubst.empty() ? inst->Overlays.IndexCallSubst : ctx_.IndexCallSubst;
    if (auto it = m.find(ix); it != m.end()) visit(it->second);
  }
  for (ast::AssignStmt* as : scan.idxWrites) {
    const auto& m = own && !inst->Overlays.IndexSetSubst.empty() ? inst->Overlays.IndexSetSubst : ctx_.IndexSetSubst;
    if (auto it = m.find(as); it != m.end()) visit(it->second);
  }
  for (ast::ForInStmt* f : scan.forIns) {
    const auto& mc = own && !ov.ForInCallSubst.empty() ? ov.ForInCallSubst : ctx_.ForInCallSubst;
    const auto& ml = own && !ov.ForInLenSubst.empty() ? ov.ForInLenSubst : ctx_.ForInLenSubst;
    if (auto it = mc.find(f); it != mc.end()) visit(it->second);
    if (auto it = ml.find(f); it != ml.end()) visit(it->second);
  }
  // This map and the compound one are optional, so whether the instance has one at all decides the
  // choice, even if it is empty.
  const auto& bin = own && ov.BinaryCallSubst ? ov.BinaryCallSubst : ctx_.BinaryCallSubst;
  if (bin) {
    for (ast::BinaryExpr* b : scan.binaries) {
      if (auto it = bin->find(b); it != bin->end()) visit(substCall(it->second));
    }
  }
  const auto& comp = own && ov.CompoundCallSubst ? ov.CompoundCallSubst : ctx_.CompoundCallSubst;
  if (comp) {
    for (ast::AssignStmt* as : scan.compounds) {
      if (auto it = comp->find(as); it != comp->end()) visit(it->second);
    }
  }
  // Names matter beyond calls: a function passed as a value must have its frame processed, and so
  // must a global or imported declaration with a value that the body merely mentions.
  for (ast::Ident* id : scan.idents) {
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    ast::ValueDecl* d = declForSym(sym);
    if (d == nullptr) continue;
    // Most programs use no function as a value: the set is then not hashed.
    if (!ctx_.FnValueDecls.empty() && ctx_.FnValueDecls.contains(d)) {
      enqueue(d, 0, nullptr);
    } else if (d->Kind != ast::DeclKind::DeclType && d->Value != nullptr &&
               (sym->Kind == SymbolKind::SymImport || sym->Kind == SymbolKind::SymGlobal)) {
      enqueue(d, 0, nullptr);
    }
  }
  followInterfaceImpls(exprs, env, inst, enqueue);
}

// ---- Struct field defaults a body leaves to their declarations ----

void Analyzer::enqueueFieldDefaultEdges(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst,
                                        const absl::flat_hash_set<ast::NodeID>* dead, const Enqueue& enqueue) {
  // The default of an omitted field may hold a struct literal that omits fields too, so the work
  // goes in rounds. If A{} leaves b to B{} and B leaves c to 1, the first round handles b, the
  // second c, and the third is empty. The shared seen set ends the loop when defaults refer back
  // to each other.
  absl::flat_hash_set<DefaultSeed> seen;
  std::vector<DefaultSeed> seeds = usedDefaultSeeds(exprs, env, inst, seen, enqueue);
  while (!seeds.empty()) {
    std::vector<DefaultSeed> next;
    for (const DefaultSeed& s : seeds) {
      BodyScanner scan(dead);
      walk(scan, s.def);
      // The default is analysed in the environment of its seed, which may be that of the type's
      // owner and not of the body. Its calls must be solved before the next line queues them.
      analyzeDefault(scan, scan.exprs, s.env, s.inst);
      enqueueReachableCallees(scan, scan.exprs, s.env, s.inst, enqueue);
      std::vector<DefaultSeed> more = usedDefaultSeeds(scan.structLits, s.env, s.inst, seen, enqueue);
      next.insert(next.end(), more.begin(), more.end());
    }
    seeds = std::move(next);
  }
}

void Analyzer::analyzeDefault(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env,
                              MonomorphInstance* inst) {
  // The order is that of processFrameBody and matters for the same reasons: solve, record,
  // desugar, solve again, then stamp and record closures.
  seedBodyEdges(scan, exprs, env);
  drainSolver();
  recordBodyOverlays(scan, exprs, env, inst);
  synthIndexEdges(scan, env, inst);
  synthBinaryEdges(scan, env, inst);
  synthCompoundEdges(scan, env, inst);
  synthForInEdges(scan, env, inst);
  drainSolver();
  stampSubstOverlays(scan, env, inst);
  recordInstanceClosures(exprs, env, inst);
}

std::vector<DefaultSeed> Analyzer::usedDefaultSeeds(const std::vector<ast::Expr*>& exprs, int64_t env,
                                                    MonomorphInstance* inst, absl::flat_hash_set<DefaultSeed>& seen,
                                                    const Enqueue& enqueue) {
  std::vector<DefaultSeed> out;
  for (ast::Expr* e : exprs) {
    auto* lit = ast::As<ast::StructLit>(e);
    if (lit == nullptr) continue;
    Answer t = needType(lit, env);
    if (!t.ok || t.value == 0) continue;
    // The defaults are looked up after the type's content has been asked for, with a drain if it
    // was not ready yet.
    if (auto [step, done] = needContent(t.value); !done) drainSolver();
    if (auto defs = ctx_.FieldDefaults.find(t.value); defs == ctx_.FieldDefaults.end() || defs->second.empty()) {
      continue;
    }
    // Building the owner instance runs the solver, which may add defaults of
    // other types and so move this type's entry: it is read afterwards.
    recordFieldDefaultOwner(t.value);
    MonomorphInstance* owner = nullptr;
    if (auto o = ctx_.FieldDefaultOwner.find(t.value); o != ctx_.FieldDefaultOwner.end()) owner = o->second;
    // A default written inside a type function may use that function's parameters, so it is solved
    // in the owner's environment. Without an owner the environment and instance of the literal are
    // used.
    int64_t seedEnv = env;
    MonomorphInstance* seedInst = inst;
    if (owner != nullptr) {
      enqueue(owner->Decl, instanceEnv(owner), owner);
      seedEnv = instanceEnv(owner);
      seedInst = owner;
    }
    // Fields the literal sets itself need no default: P{x: 1} of a type with defaults for x and y
    // gives a seed for y alone.
    absl::flat_hash_set<std::string_view> given;
    for (const auto& f : lit->Fields) given.insert(f.Name);
    // Copied, since enqueueing may run the solver as well. FieldExprs is
    // ordered by name, byte-wise.
    FieldExprs defaults = ctx_.FieldDefaults[t.value];
    for (const auto& [name, def] : defaults) {
      if (given.contains(name)) continue;
      // This is recorded before the duplicate test, since a second literal of the same type needs
      // its own entry even though the default is analysed once.
      if (owner != nullptr) ctx_.StructLitDefaults[lit][name] = def;
      DefaultSeed seed{def, seedEnv, seedInst};
      if (seen.insert(seed).second) out.push_back(seed);
    }
  }
  return out;
}

void Analyzer::recordFieldDefaultOwner(Index type) {
  if (ctx_.FieldDefaultOwner.contains(type)) return;
  const auto* st = ctx_.Pool.GetIf<intern::StructType>(type);
  // Only a struct made by a type function has an owner instance; other types leave the map
  // untouched.
  if (st == nullptr || st->Origin.Mode != intern::OriginMode::Instance || st->Origin.Callee == nullptr) return;
  auto defs = ctx_.FieldDefaults.find(type);
  if (defs == ctx_.FieldDefaults.end() || defs->second.empty()) return;
  ast::ValueDecl* decl = st->Origin.Callee;
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr) return;
  auto args = ctx_.Pool.SeqGet(st->Origin.Args);
  // The arguments are copied so that the build, which may run the solver, does not depend on a
  // view into the pool.
  std::vector<Index> tuple(args.begin(), args.end());
  auto build = [&] {
    Bindings names;
    for (size_t i = 0; i < arrow->Params.size() && i < tuple.size(); ++i) {
      // Only known parameters are bound by name, while the whole argument list still goes along as
      // the tuple. For (known T, n) with i32 and 4, names holds T = i32 and the tuple holds both.
      if (arrow->Params[i]->Known) names.emplace_back(arrow->Params[i]->Name, tuple[i]);
    }
    return buildInstance(decl, arrow, 0, {}, std::move(names), tuple);
  };
  BuiltInstance b = build();
  // The first build may be waiting for something not solved yet, so it is tried once more after a
  // drain. If that fails too, no owner is stored and a later call tries again.
  if (!b.ok) {
    drainSolver();
    b = build();
  }
  if (b.ok && b.inst != nullptr) ctx_.FieldDefaultOwner[type] = b.inst;
}

// ---- Functions used as values ----

namespace {

// Finds the top-level functions that are named somewhere other than as a callee, and enters them
// in FnValueDecls. It relies on preorder: a call is seen before its callee's name, so noteCall can
// mark the name before noteName judges it.
class FnValueSeeker final : public visitor::Visitor {
 public:
  FnValueSeeker(Analyzer& a, const absl::flat_hash_set<ast::ValueDecl*>& topLevel) : a_(a), topLevel_(topLevel) {}
  // Only calls and names have anything to do: the test of the kind stays
  // in the walk's loop, and the work is called out of it.
  bool Pre(ast::Node* n) override {
    switch (n->kind()) {
      case ast::NodeKind::CallExpr:
        noteCall(ast::Cast<ast::CallExpr>(n));
        break;
      case ast::NodeKind::Ident:
        noteName(ast::Cast<ast::Ident>(n));
        break;
      default:
        break;
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  [[gnu::noinline]] void noteCall(ast::CallExpr* call) {
    // A name linked as its call's callee is known by its link.
    if (auto* id = ast::As<ast::Ident>(call->Callee); id != nullptr && id->NodeID() == 0) callees_.insert(id);
  }
  [[gnu::noinline]] void noteName(ast::Ident* id) {
    if (id->Name == "_") return;
    // Most names are of no function: what they name is asked first, and
    // where they stand only for the few that are.
    ast::ValueDecl* d = a_.declForSym(a_.ctx().Symbols.Of.Get(id));
    auto* arrow = d == nullptr ? nullptr : ast::As<ast::ArrowExpr>(d->Value);
    // Methods and functions whose first parameter is known are not counted as values.
    if (arrow == nullptr || arrow->Receiver != nullptr || (!arrow->Params.empty() && arrow->Params[0]->Known)) return;
    // A name in callee position is a call and not a use as a value. The parent link tells this for
    // linked names, the set below for the others.
    if (const ParentLink* link = a_.parentOf(id); link != nullptr && link->role == Role::Callee) return;
    if (!callees_.empty() && callees_.contains(id)) return;
    if (topLevel_.contains(d)) a_.ctx().FnValueDecls.insert(d);
  }

  Analyzer& a_;
  const absl::flat_hash_set<ast::ValueDecl*>& topLevel_;
  absl::flat_hash_set<const ast::Ident*> callees_;
};

}  // namespace

// The declarations of all files are gathered before any file is walked, because a name in one file
// may refer to a function in another. enqueueReachableCallees reads the resulting set, so this has
// to run before frame bodies are processed.
void Analyzer::recordFnValueDecls() {
  absl::flat_hash_set<ast::ValueDecl*> topLevel;
  for (ast::File* file : programFiles()) {
    for (ast::Decl* d : file->Decls) {
      if (auto* vd = ast::As<ast::ValueDecl>(d)) topLevel.insert(vd);
    }
  }
  FnValueSeeker seeker(*this, topLevel);
  for (ast::File* file : programFiles()) eachNode(file, [&seeker](ast::Node* n) { return seeker.Pre(n); });
}

}  // namespace ryn::transform::solver
