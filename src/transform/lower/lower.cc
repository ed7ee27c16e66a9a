/*
 * Turns the runtime functions of a solved program into LIR, one Producer per function, and builds
 * the program module from the result. Run lowers the fixed function set first, then the instances
 * that calls queued meanwhile, then adds receiver thunks, inlines if asked and builds the module.
 * The producers share one PendingInstances, which carries the instance queue, interned types, the
 * name scope and a reusable slot list from one function to the next, so they must run one at a
 * time. Failures collect in LowerErrors, and a single one discards the whole LIR map.
 */
#include "transform/lower/lower.h"

#include <fmt/format.h>

#include "token/line_map.h"
#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/lir/module.h"
#include "transform/lower/inline.h"
#include "transform/lower/module.h"
#include "transform/lower/producer.h"
#include "transform/solver/walk_order.h"
#include "visitor/preorder.h"
#include "visitor/visitor.h"

namespace ryn::transform::lower {

namespace {

// Without the solver's reachable set every top-level function would be
// lowered, also those no run can reach (whose bodies the solver may have
// left untyped). The functions that `main` reaches through names are found
// here instead; the set is used only to choose what to lower.
class ReachWalk : public visitor::Visitor {
 public:
  // Borrows the caller's worklist and seen set: the walk adds to both while the caller drains the
  // list.
  ReachWalk(const Context& ctx, std::vector<ast::ValueDecl*>& work,
            absl::flat_hash_set<const ast::ValueDecl*>& seen)
      : ctx_(ctx), work_(work), seen_(seen) {}

  // Queues the value declaration an identifier refers to. Inserting into seen_ before queueing
  // lets each declaration in once, so recursive functions cannot keep the walk going. It returns
  // true in every case, so children are visited too.
  bool Pre(ast::Node* n) override {
    auto* id = ast::As<ast::Ident>(n);
    if (id == nullptr) return true;
    Symbol* sym = ctx_.Symbols.Of.Get(id);
    if (sym == nullptr) return true;
    auto* decl = ast::As<ast::ValueDecl>(sym->Decl);
    // A name brought in by an import has the import as its declaration; it is followed to the
    // value declaration behind it, or the imported function would not be lowered.
    if (auto* imp = ast::As<ast::ImportDecl>(sym->Decl)) {
      decl = ResolveImportedValueDecl(ctx_, imp, sym->Name, 0);
    }
    if (decl != nullptr && seen_.insert(decl).second) work_.push_back(decl);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  const Context& ctx_;
  std::vector<ast::ValueDecl*>& work_;
  absl::flat_hash_set<const ast::ValueDecl*>& seen_;
};

// The declarations `main` of the entry file reaches; none when the entry has
// no `main` (then every function is lowered).
std::optional<absl::flat_hash_set<const ast::ValueDecl*>> reachableFromMain(const Context& ctx) {
  // The empty optional means "do not filter", which differs from an empty set. It is also the
  // answer when the solver has already supplied its own reachable set.
  if (ctx.ReachableFns || ctx.Entry == nullptr) return std::nullopt;
  std::vector<ast::ValueDecl*> work;
  absl::flat_hash_set<const ast::ValueDecl*> seen;
  for (ast::Decl* d : ctx.Entry->Decls) {
    auto* decl = ast::As<ast::ValueDecl>(d);
    if (decl != nullptr && decl->Name == "main" && seen.insert(decl).second) work.push_back(decl);
  }
  if (work.empty()) return std::nullopt;
  ReachWalk walk(ctx, work, seen);
  while (!work.empty()) {
    ast::ValueDecl* decl = work.back();
    work.pop_back();
    // Walking a value may push more declarations onto work, so the loop ends only when no new one
    // turns up. Declarations without a value have nothing to follow.
    if (decl->Value != nullptr) visitor::Walk(walk, decl->Value, solver::WalkOrderOf(ctx, decl->Value));
  }
  return seen;
}

}  // namespace

// Records one failure with the best position available: path:line:column with the source text,
// path:offset without it, "?" without a file. For example, "lower: cannot lower instance chain
// without end (main.ryn:3:5)". Equal messages are kept once, so a construct that fails in several
// instances at the same place is reported once.
void LowerErrors::add(std::string_view what, const ast::Node* node) {
  std::string place = "?";
  if (ast::File* file = node != nullptr ? ctx_.FileOfNode(node) : nullptr) {
    std::string path;
    if (auto it = ctx_.FilePaths.find(file); it != ctx_.FilePaths.end()) path = it->second;
    if (path.empty()) path = "main.ryn";
    int64_t start = node->NodeSpan().Start;
    if (auto src = ctx_.Sources.find(file); src != ctx_.Sources.end()) {
      auto lm = lines_.find(file);
      // The line map is built at the first error in a file and kept for later ones, so a run
      // without errors never scans the sources.
      if (lm == lines_.end()) lm = lines_.emplace(file, token::NewLineMap(src->second)).first;
      token::LineColumn pos = lm->second.Position(start);
      place = fmt::format("{}:{}:{}", path, pos.Line, pos.Column);
    } else {
      place = fmt::format("{}:{}", path, start);
    }
  }
  std::string msg = fmt::format("lower: cannot lower {} ({})", what, place);
  if (seen_.insert(msg).second) msgs_.push_back(std::move(msg));
}

// Joins the messages in the order they were added, one to a line; with no message it returns the
// empty error, which stands for success.
support::Error LowerErrors::err() const {
  if (msgs_.empty()) return support::Error();
  std::string text;
  for (const std::string& m : msgs_) {
    if (!text.empty()) text += '\n';
    text += m;
  }
  return support::Error::New(std::move(text));
}

Producer::Producer(Context& ctx, const module::RuntimeModule& mod, const module::Func& f,
                   LowerErrors& errs, PendingInstances& pending)
    : ctx_(ctx), mod_(mod), f_(f), flow_(ctx), scope_(pending.names), errs_(errs), pending_(pending),
      declEmit_(pending.declEmit), cur_(f.Arrow) {
  // The scope's storage is shared by the run, so names left by the previous function must go
  // before this one binds its own.
  scope_.clear();
  if (pending.unit == 0) pending.unit = ctx_.Pool.Intern(intern::TupleType{ctx_.Pool.SeqIntern({})});
  unit_ = pending.unit;
}

Index Producer::prim(PrimKind kind) const {
  // Index 0 marks a kind not interned yet. The table lives in pending_, so each kind is interned
  // once for a run and not once for each function.
  Index& known = pending_.prims[static_cast<uint8_t>(kind)];
  if (known == 0) known = ctx_.Pool.Intern(intern::PrimitiveType{kind, ""});
  return known;
}

Index Producer::intConst(int64_t n) const {
  return ctx_.Pool.Intern(intern::IntValue{prim(PrimKind::I32), std::to_string(n)});
}

bool Producer::deadNode(const ast::Node* node) const {
  ast::NodeID id = node->NodeID();
  // An instance has its own dead nodes on top of the shared ones, since a branch can be dead for
  // one set of arguments and live for another.
  if (f_.Instance != nullptr && f_.Instance->Overlays.DeadNodes.contains(id)) return true;
  return ctx_.DeadNodes.contains(id);
}

std::optional<bool> Producer::knownCond(const ast::IfStmt* s) const {
  ast::NodeID id = s->NodeID();
  // The instance's answer wins over the shared one; no value means the condition must be tested at
  // run time.
  if (f_.Instance != nullptr) {
    auto& conds = f_.Instance->Overlays.KnownConds;
    if (auto it = conds.find(id); it != conds.end()) return it->second != 0;
  }
  if (auto it = ctx_.KnownConds.find(id); it != ctx_.KnownConds.end()) return it->second != 0;
  return std::nullopt;
}

Index Producer::annotationType(const ast::Node* annotation) const {
  Index t = nodeType(annotation);
  if (t == 0) return 0;
  // An annotation whose recorded type is the kind Type says nothing about the value's type, so it
  // counts as absent and callers go on to their next source.
  if (auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(t); p != nullptr && p->Kind == PrimKind::Type) {
    return 0;
  }
  return t;
}

const intern::FnType* callableSig(const intern::Pool& pool, Index t) {
  if (t == 0) return nullptr;
  if (auto* fn = pool.GetIf<intern::FnType>(t)) return fn;
  if (auto* c = pool.GetIf<intern::ClosureType>(t); c != nullptr && c->Sig != 0) {
    return pool.GetIf<intern::FnType>(c->Sig);
  }
  return nullptr;
}

// Sources are tried from most to least specific: instance, closure, the solver's concrete return,
// the written annotation, the arrow's signature. A closure inside an instance skips the instance's
// fields, because those describe the enclosing function. 0 means none of them knew.
Index Producer::returnTypeOf() const {
  if (f_.Closure == nullptr && f_.Instance != nullptr) {
    if (f_.Instance->ConcreteReturn != 0) return f_.Instance->ConcreteReturn;
    if (f_.Instance->Return != 0) return f_.Instance->Return;
  }
  if (f_.Closure != nullptr && f_.Closure->ConcreteReturn != 0) return f_.Closure->ConcreteReturn;
  if (auto it = ctx_.FnConcreteReturn.find(f_.Arrow); it != ctx_.FnConcreteReturn.end() && it->second != 0) {
    return it->second;
  }
  if (Index t = annotationType(f_.Arrow->Return); t != 0) return t;
  if (auto* sig = callableSig(ctx_.Pool, nodeType(f_.Arrow))) return sig->Ret;
  return 0;
}

Index Producer::resultType() const {
  Index t = returnTypeOf();
  // Unknown and no-value results both become unit, so lowerFunc can tell a function without a
  // result by comparing with unit_.
  return t == 0 || intern::IsNoValue(ctx_.Pool, t) ? unit_ : t;
}

Index Producer::paramType(size_t i) const {
  if (f_.Closure == nullptr && f_.Instance != nullptr && i < f_.Instance->ParamTypes.size() &&
      f_.Instance->ParamTypes[i] != 0) {
    return f_.Instance->ParamTypes[i];
  }
  const ast::Param* p = f_.Arrow->Params[i];
  if (Index t = annotationType(p->Type); t != 0) return t;
  if (auto* sig = callableSig(ctx_.Pool, nodeType(f_.Arrow))) {
    // Instance parameter types are indexed by source position, but the signature is read with the
    // Known parameters left out. With (known N, a, b), b has i = 2 and k = 1.
    size_t k = 0;
    for (size_t j = 0; j < i; j++) {
      if (!f_.Arrow->Params[j]->Known) k++;
    }
    auto params = ctx_.Pool.SeqGet(sig->Params);
    return k < params.size() ? params[k] : 0;
  }
  return 0;
}

SlotID Producer::addSlot(std::string name, Index type) {
  fn_->Slots.push_back({std::move(name), type});
  // A slot's id is its position in the list, so slots may only be appended while a function is
  // lowered.
  return static_cast<SlotID>(fn_->Slots.size() - 1);
}

void Producer::bindName(const std::string& name, SlotID slot) {
  // The slot still exists for such a parameter or local; it just cannot be found by name.
  if (name.empty() || name == "_") return;
  scope_.bind(name, slot);
}

// Looks a name up in one of two ways with the same answer: a short stack is scanned from the top,
// so the innermost binding wins, and a longer one goes through the index. Null means the name is
// not bound here.
const SlotID* NameScope::find(std::string_view name) const {
  if (indexed_) {
    auto it = innermost_.find(absl::string_view(name.data(), name.size()));
    return it == innermost_.end() ? nullptr : &stack_[static_cast<size_t>(it->second)].slot;
  }
  for (size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].name == name) return &stack_[i].slot;
  }
  return nullptr;
}

// Enters the binding at `at` in the index.
void NameScope::index(size_t at) {
  auto [it, added] = innermost_.try_emplace(stack_[at].name, static_cast<int64_t>(at));
  // Remembers the position this binding hides, or -1. If x is bound at 2 and again at 5, entry 5
  // stores 2 and the index says 5; restore(5) then puts 2 back.
  stack_[at].shadowed = added ? -1 : it->second;
  it->second = static_cast<int64_t>(at);
}

void NameScope::bind(const std::string& name, SlotID slot) {
  stack_.push_back({name, slot, -1});
  if (indexed_) {
    index(stack_.size() - 1);
  } else if (stack_.size() > kScanned) {
    indexed_ = true;
    // Entries are indexed from the bottom up, so each one finds the earlier binding of its name
    // and the shadow chain comes out right.
    for (size_t i = 0; i < stack_.size(); i++) index(i);
  }
}

// Drops the bindings made since the stack had mark entries. It must go from the top down, undoing
// each shadowing in reverse, or the index could point at a popped entry.
void NameScope::restore(size_t mark) {
  while (stack_.size() > mark) {
    Binding& b = stack_.back();
    if (indexed_) {
      if (b.shadowed >= 0) {
        innermost_[b.name] = b.shadowed;
      } else {
        innermost_.erase(b.name);
      }
    }
    stack_.pop_back();
  }
}

// Stores a value in a fresh unnamed slot so it can be read several times but evaluated once. The
// caller must place the returned let before any read. Each call of the reader makes a new Get, so
// no node is shared between two places in the tree. value must not be null.
std::pair<lir::Node*, std::function<lir::Node*()>> Producer::temp(lir::Node* value, Index type) {
  SlotID slot = addSlot("", type);
  lir::NodeID src = value->Src();
  auto* let = make<lir::Let>(unit_, src);
  let->Slot = slot;
  let->Init = value;
  auto read = [this, slot, type, src]() -> lir::Node* {
    auto* g = make<lir::Get>(type, src);
    g->Slot = slot;
    return g;
  };
  return {let, read};
}

lir::Block* Producer::block(Index ty, const ast::Node* src, LabelID label, std::vector<lir::Node*> stmts) {
  auto* b = make<lir::Block>(ty, src);
  b->Label = label;
  b->Stmts = std::move(stmts);
  return b;
}

lir::Block* Producer::block(Index ty, lir::NodeID src, LabelID label, std::vector<lir::Node*> stmts) {
  auto* b = make<lir::Block>(ty, src);
  b->Label = label;
  b->Stmts = std::move(stmts);
  return b;
}

lir::Node* Producer::boolConst(const ast::Node* src, bool value) {
  auto* c = make<lir::Const>(prim(PrimKind::Bool), src);
  c->Value = ctx_.Pool.Intern(intern::BoolValue{value});
  return c;
}

void Producer::knownBindings(const ast::ArrowExpr* arrow, const MonomorphInstance* inst) {
  if (arrow == nullptr || inst == nullptr) return;
  auto args = ctx_.Pool.SeqGet(inst->Args);
  for (size_t i = 0; i < arrow->Params.size(); i++) {
    // Instance arguments are indexed by the full parameter list, so for (a, known N) the value of
    // N is args[1].
    if (arrow->Params[i]->Known && i < args.size()) known_[arrow->Params[i]->Name] = args[i];
  }
  for (size_t i = 0; i < arrow->RecvTypeParams.size() && i < inst->RecvBindings.size(); i++) {
    known_[arrow->RecvTypeParams[i]->Name] = inst->RecvBindings[i];
  }
}

bool Producer::blockYieldsValue(ast::Block* b) const {
  Index t = nodeType(b);
  return t != 0 && !intern::IsUnit(ctx_.Pool, t) && !intern::IsNoValue(ctx_.Pool, t);
}

// Builds a body that only returns the constant the solver computed. The declared result type is
// preferred; when it is unit, the constant's own type is used. Values other than integers, floats
// and booleans give null, and the caller lowers the real body.
lir::Block* Producer::foldedResultBody(Index value) {
  Index t = resultType();
  if (t == unit_) t = 0;
  const intern::Value& v = ctx_.Pool.Get(value);
  if (auto* i = std::get_if<intern::IntValue>(&v)) {
    if (t == 0) t = i->Type;
  } else if (auto* fl = std::get_if<intern::FloatValue>(&v)) {
    if (t == 0) t = fl->Type;
  } else if (std::holds_alternative<intern::BoolValue>(v)) {
    if (t == 0) t = prim(PrimKind::Bool);
  } else {
    return nullptr;
  }
  auto* c = make<lir::Const>(t, f_.Arrow);
  c->Value = value;
  auto* ret = make<lir::Return>(unit_, f_.Arrow);
  ret->Value = c;
  return block(unit_, f_.Arrow, 0, {ret});
}

lir::Block* Producer::bodyBlock(ast::Expr* body) {
  if (body == nullptr) return block(unit_, nullptr, 0, {});
  if (auto* b = ast::As<ast::Block>(body)) {
    if (b->ValueBlock && blockYieldsValue(b)) {
      // The block's value is lowered towards fn_->Result, so lowerFunc must set the result before
      // it asks for a body.
      lir::Node* v = blockValueFlow(b, fn_->Result);
      if (v == nullptr) return block(unit_, b, 0, {});
      auto* ret = make<lir::Return>(unit_, b);
      ret->Value = v;
      return block(unit_, b, 0, {ret});
    }
    return block(unit_, b, 0, stmts(b->Stmts));
  }
  lir::Block* out = block(unit_, body, 0, {});
  if (lir::Node* v = expr(body)) {
    auto* ret = make<lir::Return>(unit_, body);
    ret->Value = v;
    out->Stmts.push_back(ret);
  }
  return out;
}

// Lowers the function in a fixed order: known bindings, result type, then the parameter slots, and
// the body last because it needs all of them. Runtime parameters come out as closure environment,
// receiver, then the written ones.
lir::Fn* Producer::lowerFunc() {
  const ast::ArrowExpr* arrow = f_.Arrow;
  // The known parameters of an instance are bound by name; a closure inside
  // an instance reads those of the instance's own declaration.
  const ast::ArrowExpr* bindingArrow = arrow;
  if (f_.Closure != nullptr && f_.Instance != nullptr && f_.Instance->Decl != nullptr) {
    if (auto* a = ast::As<ast::ArrowExpr>(f_.Instance->Decl->Value)) bindingArrow = a;
  }
  knownBindings(bindingArrow, f_.Instance);

  fn_ = ctx_.Objects.New<lir::Fn>();
  // Takes over the run's slot list to reuse its capacity; Run swaps it back after each function.
  // The clear drops the moved-from slots of the previous one.
  fn_->Slots.swap(pending_.slots);
  fn_->Slots.clear();
  fn_->Name = f_.EmitName;
  fn_->Result = resultType();
  fn_->Src = arrow->NodeID();

  if (f_.Instance != nullptr && f_.Instance->Result != 0) {
    if (lir::Block* folded = foldedResultBody(f_.Instance->Result)) {
      fn_->Body = folded;
      return fn_;
    }
  }

  if (f_.Closure != nullptr) {
    // A closure without an environment type still gets a pointer to unit, so the environment is
    // the first parameter of every closure.
    Index env = f_.Closure->EnvType != 0 ? f_.Closure->EnvType : unit_;
    envSlot_ = addSlot("env", ctx_.Pool.Intern(intern::PointerType{env, false}));
    fn_->Params.push_back(envSlot_);
    captures_.emplace();
    auto* envStruct = ctx_.Pool.GetIf<intern::StructType>(env);
    for (size_t j = 0; j < f_.Closure->Captures.size(); j++) {
      // Capture j lives in field j of the environment struct. Without a type for it no read could
      // be typed, so the function gets an empty body and the recorded error fails the run.
      Index t = envStruct != nullptr && envStruct->Fields.size() > j ? envStruct->Fields[j].Type : 0;
      if (t == 0) {
        skip("closure capture type unresolved");
        fn_->Body = block(unit_, arrow, 0, {});
        return fn_;
      }
      (*captures_)[f_.Closure->Captures[j].Name] = CaptureInfo{static_cast<int64_t>(j), t};
    }
  }

  if (arrow->Receiver != nullptr && !arrow->Receiver->IsType) {
    // Methods are lowered as instances; the written type stands in for a
    // receiver type the solver did not record.
    Index recv = f_.Instance != nullptr ? f_.Instance->Recv : 0;
    if (recv == 0) recv = annotationType(arrow->Receiver->Type);
    Index t = runtimeReceiverType(arrow, recv);
    SlotID slot = addSlot(arrow->Receiver->Name, t);
    bindName(arrow->Receiver->Name, slot);
    fn_->Params.push_back(slot);
  }

  // A destructured parameter arrives in an unnamed slot; its names are
  // bound at the start of the body.
  std::vector<lir::Node*> prologue;
  for (size_t i = 0; i < arrow->Params.size(); i++) {
    const ast::Param* p = arrow->Params[i];
    // Known parameters have no runtime slot; their values were bound by knownBindings.
    if (p->Known) continue;
    if (p->Pattern != nullptr) {
      Index t = paramType(i);
      SlotID slot = addSlot("", t);
      fn_->Params.push_back(slot);
      Reader read = [this, slot, t, arrow]() -> lir::Node* {
        auto* g = make<lir::Get>(t, arrow);
        g->Slot = slot;
        return g;
      };
      if (auto binds = destructureBinds(read, t, p->Pattern, arrow)) {
        for (lir::Node* let : letBinds(*binds, arrow)) prologue.push_back(let);
      }
      continue;
    }
    SlotID slot = addSlot(p->Name, paramType(i));
    bindName(p->Name, slot);
    fn_->Params.push_back(slot);
  }

  fn_->Body = bodyBlock(arrow->Body);
  // Inserted in front after the body is lowered, so the names of a pattern hold their values
  // before the first statement reads them.
  if (!prologue.empty()) fn_->Body->Stmts.insert(fn_->Body->Stmts.begin(), prologue.begin(), prologue.end());
  // Read only now because the defer counters are filled while the body is lowered.
  fn_->DeferSites = deferSites_;
  fn_->HasLoopDefer = hasLoopDefer_;
  // Reaching the end of a body without a result runs the deferred bodies.
  if (deferSites_ > 0 && fn_->Result == unit_ && fn_->Body != nullptr) {
    fn_->Body->Stmts.push_back(make<lir::DeferRunAll>(unit_, arrow));
  }
  return fn_;
}

support::Error Run(Context& ctx, const Options& options) {
  // With errors already reported there is nothing sound to lower; the empty error keeps the pass
  // from adding a second failure, and ctx.LIR stays untouched.
  for (const auto& d : ctx.Diagnostics) {
    if (d->Severity() == Severity::Error) return support::Error();
  }
  ctx.LIR.emplace();
  ctx.Program.reset();
  module::RuntimeModule mod = module::Build(&ctx);
  LowerErrors errs(ctx);
  PendingInstances pending;
  pending.declEmit.reserve(mod.Funcs.size());
  for (const module::Func& g : mod.Funcs) {
    // Only plain functions have one name per declaration; instances and adapters are left out, as
    // they share a declaration or wrap one.
    if (g.Decl != nullptr && g.AdapterFor == nullptr && g.Instance == nullptr) pending.declEmit[g.Decl] = g.EmitName;
  }
  auto reach = reachableFromMain(ctx);
  auto lowerOne = [&](const module::Func& f) {
    Producer p(ctx, mod, f, errs, pending);
    lir::Fn* fn = p.lowerFunc();
    // The slots grew in the run's list; the function keeps them at their size.
    pending.slots.swap(fn->Slots);
    // Copying into fresh storage by move leaves the large buffer with the run for the next
    // function.
    fn->Slots.assign(std::make_move_iterator(pending.slots.begin()), std::make_move_iterator(pending.slots.end()));
    (*ctx.LIR)[f.EmitName] = fn;
    return fn;
  };
  // The function lowered for each of the set's functions, by position: the
  // set's names are distinct, and nothing later replaces a function under
  // its name, so the module reads them here instead of by name.
  std::vector<lir::Fn*> lowered(mod.Funcs.size(), nullptr);
  for (size_t i = 0; i < mod.Funcs.size(); i++) {
    const module::Func& f = mod.Funcs[i];
    if (f.AdapterFor != nullptr) continue;
    // The filter covers only plain declared functions. Instances and functions without a
    // declaration are lowered regardless.
    if (reach && f.Decl != nullptr && f.Instance == nullptr && !reach->contains(f.Decl)) continue;
    lowered[i] = lowerOne(f);
  }
  // Instances that calls asked for while lowering, each once. A chain of
  // instances that never ends is cut off: the solver reports it first.
  constexpr size_t kMaxInstances = 4096;
  size_t made = 0;
  std::vector<module::Func> instances;
  while (!pending.queue.empty()) {
    // Copied out and removed before lowering, because lowerOne may add to the queue and move its
    // elements.
    module::Func f = pending.queue.front();
    pending.queue.erase(pending.queue.begin());
    // The 4096th instance is still lowered; the next one records an error, which fails the run
    // below.
    if (++made > kMaxInstances) {
      errs.add("instance chain without end", f.Arrow);
      break;
    }
    lowerOne(f);
    instances.push_back(std::move(f));
  }
  if (!errs.empty()) {
    ctx.LIR.reset();
    return errs.err();
  }
  // The instances lowered on demand belong to the program's functions too,
  // in the order they were made.
  mod.Funcs.insert(mod.Funcs.end(), instances.begin(), instances.end());
  synthesizeReceiverThunks(ctx, mod, pending.witnessRefs);
  if (options.Inline) ApplyInlining(ctx, &mod, lir::passes::kInlineBudget);
  // The emitted-function set is the one built above, unless lowering made
  // instances on demand: those the set names in its own order.
  ctx.Program = instances.empty() ? BuildModule(ctx, &mod, &lowered) : BuildModule(ctx);
  return support::Error();
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("lower", [](Context& ctx) { return Run(ctx); });
}

}  // namespace ryn::transform::lower
