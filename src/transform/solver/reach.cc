// Reachable frames. After the program run, the walk marks what the entry
// file's roots reach (main, exported functions, top-level bindings) and
// processes each reached function once per instance and environment; every
// callee a processed body reaches is queued in turn. A second, checking-only
// pass then processes what the program's own files hold but the program
// does not reach, so that its errors are still reported, without making it
// reachable. Instances that no reached frame uses are dropped at the end.
#include <algorithm>

#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// Nested entries of one function with leading known parameters allowed on
// one path; the next one is refused.
constexpr int64_t kKnownDepthLimit = 256;

// An arrow with a receiver is a method; the walk never takes one as a root, so it is processed
// only when something enqueues it.
bool isFreeFn(const ast::ValueDecl* d) {
  const auto* arrow = ast::As<ast::ArrowExpr>(d->Value);
  return arrow != nullptr && arrow->Receiver == nullptr;
}

bool isBinding(const ast::ValueDecl* d) {
  return d->Value != nullptr && !ast::Is<ast::ArrowExpr>(d->Value) && d->Kind != ast::DeclKind::DeclType;
}

// Gives the node to process: the arrow's body for a function, the value itself for a binding. A
// type declaration that is not an arrow gives null, and drainFrames skips such a frame.
ast::Node* frameBody(const ast::ValueDecl* d) {
  if (auto* arrow = ast::As<ast::ArrowExpr>(d->Value)) return arrow->Body;
  if (d->Kind != ast::DeclKind::DeclType) return d->Value;
  return nullptr;
}

}  // namespace

// State shared by both passes. Because seen outlives the first pass, a frame processed there is
// not processed again by the checking pass.
struct Analyzer::ReachWalk {
  struct Frame {
    ast::ValueDecl* vd = nullptr;
    int64_t env = 0;
    MonomorphInstance* inst = nullptr;
    // Two frames are the same only if declaration, environment and instance all match, so one
    // function may be queued many times under different instances.
    friend bool operator==(const Frame&, const Frame&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Frame& f) {
      return H::combine(std::move(h), f.vd, f.env, f.inst);
    }
  };
  using Counts = std::shared_ptr<const absl::flat_hash_map<ast::ValueDecl*, int64_t>>;
  struct Item {
    Frame fr;
    // Known-parameter entries per function on the path that led to this frame, not across the
    // whole walk. The map is const and shared between items; a deeper path makes its own copy.
    Counts kdepth;
  };

  std::deque<Item> queue;
  absl::flat_hash_set<Frame> seen;
  absl::flat_hash_set<MonomorphInstance*> reached;
  // Functions whose known recursion was already reported, so that each gets one diagnostic however
  // many paths hit the limit.
  absl::flat_hash_set<ast::ValueDecl*> reported;
  // Counts of the frame being processed, inherited by whatever it enqueues. It starts as an empty
  // map, not null, because enqueueFrame dereferences it.
  Counts current = std::make_shared<const absl::flat_hash_map<ast::ValueDecl*, int64_t>>();
};

void Analyzer::enqueueFrame(ReachWalk& w, ast::ValueDecl* decl, int64_t env, MonomorphInstance* inst, bool mark) {
  if (decl == nullptr) return;
  ReachWalk::Counts counts = w.current;
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  // Only an instance whose first parameter is known is counted: each new known value can make a
  // new instance, so seen alone would not stop such a recursion.
  if (inst != nullptr && arrow != nullptr && !arrow->Params.empty() && arrow->Params[0]->Known) {
    auto it = counts->find(decl);
    int64_t d = (it == counts->end() ? 0 : it->second) + 1;
    // With the limit at 256, the 256th nested entry has d = 256 and is still queued; the 257th is
    // refused. The return comes before the marking, so a refused instance is not recorded as
    // reached by this call.
    if (d > kKnownDepthLimit) {
      if (w.reported.insert(decl).second) {
        ctx_.DiagAt(decl, KnownRecursion{DiagBase(decl->NameSpan), decl->Name});
      }
      return;
    }
    // Copied rather than changed in place, since siblings of this frame still hold the old map and
    // must not see its count.
    auto deeper = std::make_shared<absl::flat_hash_map<ast::ValueDecl*, int64_t>>(*counts);
    (*deeper)[decl] = d;
    counts = std::move(deeper);
  }
  // Marking comes before the duplicate check and does not depend on the frame being new or having
  // a body.
  if (mark) {
    ctx_.ReachableFns->insert(decl);
    if (inst != nullptr) w.reached.insert(inst);
  }
  ReachWalk::Frame fr{decl, env, inst};
  // The counts are not part of the frame's identity, so the first path to arrive decides which
  // counts the frame carries.
  if (!w.seen.insert(fr).second) return;
  w.queue.push_back(ReachWalk::Item{fr, std::move(counts)});
}

void Analyzer::drainFrames(ReachWalk& w, const Enqueue& enqueue) {
  while (!w.queue.empty()) {
    ReachWalk::Item item = std::move(w.queue.front());
    w.queue.pop_front();
    // An instance that already has a result is not processed, so its body queues no callees here.
    // If it was marked, it still stays in the reached set.
    if (item.fr.inst != nullptr && item.fr.inst->Result != 0) continue;
    // Must be set before the body is processed, because enqueueFrame reads it for every callee
    // found there.
    w.current = item.kdepth;
    ast::Node* body = frameBody(item.fr.vd);
    if (body == nullptr) continue;
    processFrame(item.fr.vd, body, item.fr.env, item.fr.inst, enqueue);
  }
}

// Runs the body with the declaration's own file as the current one, as a queued callee may live in
// a different file from its caller. A declaration without a file runs in the context already set.
void Analyzer::processFrame(ast::ValueDecl* decl, ast::Node* body, int64_t env, MonomorphInstance* inst,
                            const Enqueue& enqueue) {
  ast::File* file = ctx_.FileOfNode(decl);
  if (file == nullptr) {
    processFrameBody(decl, body, env, inst, enqueue);
    return;
  }
  ctx_.WithFile(file, [&] { processFrameBody(decl, body, env, inst, enqueue); });
}

void Analyzer::materializeReachable() {
  ctx_.ReachableFns.emplace();
  ReachWalk w;
  Enqueue marking = [&](ast::ValueDecl* d, int64_t env, MonomorphInstance* inst) {
    enqueueFrame(w, d, env, inst, true);
  };
  Enqueue checking = [&](ast::ValueDecl* d, int64_t env, MonomorphInstance* inst) {
    enqueueFrame(w, d, env, inst, false);
  };

  if (ctx_.Entry != nullptr) {
    for (ast::Decl* d : ctx_.Entry->Decls) {
      auto* vd = ast::As<ast::ValueDecl>(d);
      if (vd == nullptr) continue;
      if ((isFreeFn(vd) && (vd->Name == "main" || vd->Exported)) || isBinding(vd)) marking(vd, 0, nullptr);
    }
    forceEmitMainErrorMethods(marking);
  }
  // The first pass must be drained before any checking root is queued; otherwise a frame could
  // enter seen unmarked and be processed by the wrong pass.
  drainFrames(w, marking);

  // The checking-only roots start a path of their own: no known-recursion
  // count carries over from the last frame of the first pass.
  w.current = std::make_shared<const absl::flat_hash_map<ast::ValueDecl*, int64_t>>();
  for (ast::File* file : programFiles()) {
    if (ctx_.FilePackage.contains(file)) continue;
    for (ast::Decl* d : file->Decls) {
      // A top-level call has no ValueDecl, which a frame needs, so it is wrapped in a fresh
      // constant declaration whose value is the call.
      if (auto* cd = ast::As<ast::CallDecl>(d)) {
        if (cd->Call == nullptr) continue;
        auto* vd = ctx_.Syntax.New<ast::ValueDecl>();
        vd->Kind = ast::DeclKind::DeclCon;
        vd->Value = cd->Call;
        vd->Span = cd->Span;
        ctx_.AssignIDsAnchored(vd, cd);
        checking(vd, 0, nullptr);
        continue;
      }
      auto* vd = ast::As<ast::ValueDecl>(d);
      // Unlike in the entry roots, functions need not be exported or called main. Roots the first
      // pass already took are dropped by the seen check.
      if (vd != nullptr && (isFreeFn(vd) || isBinding(vd))) checking(vd, 0, nullptr);
    }
  }
  checkingOnly_ = true;
  drainFrames(w, checking);
  typeFieldDefaultsUnderOwners();
  checkingOnly_ = false;
  // Every body is processed by now: the kept specialisations go.
  plainProgramFrames_ = {};
  programSpecs_ = {};

  // Only the marking pass fills the reached set, so instances met solely while checking go here.
  // This has to stay last, as the field defaults above still use instances as owners.
  ctx_.Monomorphs.erase_if([&](const MonomorphKey&, MonomorphInstance* inst) {
    return inst == nullptr || !w.reached.contains(inst);
  });
}

// ---- Error methods that main's caller uses ----

void Analyzer::forceEmitMainErrorMethods(const Enqueue& enqueue) {
  if (ctx_.Entry == nullptr) return;
  ast::ValueDecl* main = nullptr;
  for (ast::Decl* d : ctx_.Entry->Decls) {
    auto* vd = ast::As<ast::ValueDecl>(d);
    // The first declaration named main decides; if it is not a free function, nothing is emitted.
    if (vd != nullptr && vd->Name == "main") {
      main = vd;
      break;
    }
  }
  if (main == nullptr || !isFreeFn(main)) return;
  Index payload = resultErrPayload(arrowReturnType(main, 0));
  if (payload == 0) return;
  std::vector<Index> types;
  // A union payload is split into its members: for A | B, both methods are requested for A and
  // then for B, four requests in all.
  if (const auto* u = ctx_.Pool.GetIf<intern::UnionType>(payload)) {
    auto members = ctx_.Pool.SeqGet(u->Members);
    types.assign(members.begin(), members.end());
  } else {
    types.push_back(payload);
  }
  for (Index t : types) {
    forceEmitMethod(t, "@errmsg", enqueue);
    forceEmitMethod(t, "@errstack", enqueue);
  }
}

void Analyzer::forceEmitMethod(Index recv, std::string_view name, const Enqueue& enqueue) {
  if (recv == 0) return;
  ast::ArrowExpr* arrow = instanceResolveMethod(recv, name, 0);
  if (arrow == nullptr) return;
  ast::ValueDecl* decl = topLevelDeclOf(arrow);
  if (decl == nullptr) return;
  auto build = [&] {
    Bindings bindings = instanceReceiverBindings(arrow, recv);
    return buildInstance(decl, arrow, recv, receiverBindingList(arrow, bindings), bindings, {});
  };
  BuiltInstance b = build();
  // The first attempt may fail on work still pending in the solver. It is drained once and the
  // build repeated with fresh bindings; a second failure gives up silently.
  if (!b.ok) {
    drainSolver();
    b = build();
  }
  if (!b.ok || b.inst == nullptr) return;
  enqueue(decl, instanceEnv(b.inst), b.inst);
}

Index Analyzer::resultErrPayload(Index type) {
  if (type == 0) return 0;
  const auto* et = ctx_.Pool.GetIf<intern::EnumType>(type);
  if (et == nullptr || et->Origin.Mode != intern::OriginMode::Instance) return 0;
  // The null test matters when the well-known Result is itself unset: two nulls would otherwise
  // compare equal.
  if (et->Origin.Callee == nullptr || et->Origin.Callee != ctx_.WellKnown.Result) return 0;
  return FailurePayload(&ctx_, type);
}

// Returns 0 for a non-function, a missing return annotation or a type that does not resolve;
// resultErrPayload passes that 0 on.
Index Analyzer::arrowReturnType(ast::ValueDecl* decl, int64_t env) {
  auto* arrow = ast::As<ast::ArrowExpr>(decl->Value);
  if (arrow == nullptr || arrow->Return == nullptr) return 0;
  Answer r = needResolveType(arrow->Return, env);
  return r.ok ? r.value : 0;
}

// ---- Field defaults of generic struct types, under their owners ----

void Analyzer::typeFieldDefaultsUnderOwners() {
  // Owners of the struct types whose defaults were met during the walk.
  std::vector<Index> withDefaults;
  for (const auto& [type, defs] : ctx_.FieldDefaults) withDefaults.push_back(type);
  // Hash map order is unspecified, so the types are sorted to keep the processing order
  // independent of it.
  std::sort(withDefaults.begin(), withDefaults.end());
  for (Index t : withDefaults) recordFieldDefaultOwner(t);

  absl::flat_hash_set<Index> handled;
  // Repeats until no owner entry is new, since typing a default may record further types. If
  // typing A adds B, the first round handles A, the second B, and the third finds nothing and
  // stops.
  while (true) {
    std::vector<Index> todo;
    for (const auto& [type, owner] : ctx_.FieldDefaultOwner) {
      if (!handled.contains(type)) todo.push_back(type);
    }
    if (todo.empty()) break;
    std::sort(todo.begin(), todo.end());
    for (Index t : todo) {
      handled.insert(t);
      typeInstanceDefaults(t, ctx_.FieldDefaultOwner[t]);
    }
  }
}

void Analyzer::typeInstanceDefaults(Index type, MonomorphInstance* owner) {
  if (owner == nullptr || ctx_.Pool.GetIf<intern::StructType>(type) == nullptr) return;
  int64_t env = instanceEnv(owner);
  auto defs = ctx_.FieldDefaults.find(type);
  if (defs == ctx_.FieldDefaults.end()) return;
  // Copied: typing a default may add defaults of other types.
  FieldExprs fields = defs->second;
  for (const auto& [name, def] : fields) {
    auto run = [&, name = name, def = def] {
      EdgeScanner scan(nullptr);
      walk(scan, def);
      ExprCollector coll(nullptr);
      walk(coll, def);
      // The collected expressions are analysed under the owner's environment first; the identifier
      // stamping and the type check then query the solver about them.
      analyzeDefault(scan, coll.exprs, env, owner);
      stampKnownIdents(coll.exprs, env, owner);
      checkInstanceDefault(type, name, def, env);
    };
    if (ast::File* file = ctx_.FileOfNode(def)) {
      ctx_.WithFile(file, run);
    } else {
      run();
    }
  }
}

// Struct, sequence, function, closure and enum values are not stamped. Any kind not listed counts
// as stampable, so a new kind needs a decision here.
bool Analyzer::stampableKnownValue(Index v) const {
  switch (intern::KindOf(ctx_.Pool.Get(v))) {
    case intern::ValueKind::StructValue:
    case intern::ValueKind::SeqValue:
    case intern::ValueKind::FnValue:
    case intern::ValueKind::ClosureValue:
    case intern::ValueKind::EnumValue:
      return false;
    default:
      return true;
  }
}

// Records the known value of each identifier on the instance, keyed by node ID. The instance must
// not be null; typeInstanceDefaults returns early without an owner.
void Analyzer::stampKnownIdents(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst) {
  for (ast::Expr* e : exprs) {
    auto* id = ast::As<ast::Ident>(e);
    if (id == nullptr || id->Name == "_") continue;
    Answer v = need(id, env);
    // Only a blocked answer is worth a retry after draining; any other failure leaves the
    // identifier without an entry.
    if (!v.ok && v.step.status == Status::Blocked) {
      drainSolver();
      v = need(id, env);
    }
    if (v.ok && v.value != 0 && stampableKnownValue(v.value)) inst->KnownIdents[id->NodeID()] = v.value;
  }
}

void Analyzer::checkInstanceDefault(Index type, std::string_view name, ast::Expr* def, int64_t env) {
  const auto* st = ctx_.Pool.GetIf<intern::StructType>(type);
  if (st == nullptr) return;
  const intern::FieldEntry* field = nullptr;
  for (const auto& f : st->Fields) {
    if (f.Name == name) field = &f;
    if (field != nullptr) break;
  }
  if (field == nullptr) return;
  Answer t = needType(def, env);
  // An unresolved type on either side is passed over without a diagnostic here, and identical
  // types need no assignability test.
  if (!t.ok || t.value == 0 || field->Type == 0 || t.value == field->Type) return;
  if (assignable(t.value, field->Type)) return;
  NotAssignable d{DiagBase(def->Span)};
  d.Context = "field";
  d.FieldName = std::string(name);
  d.From = intern::Format(ctx_.Pool, t.value);
  d.To = intern::Format(ctx_.Pool, field->Type);
  ctx_.Diag(std::move(d));
}

}  // namespace ryn::transform::solver
