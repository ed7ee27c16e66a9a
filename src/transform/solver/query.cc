// The query protocol: keys, the computations the work list runs, the demand
// operations, environments, and the small value constructors every query
// body shares.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/hash/hash.h"
#include "support/fatal.h"
#include "token/token.h"
#include "transform/helpers.h"
#include "transform/solver/analyzer.h"
#include "transform/solver/exec.h"

namespace ryn::transform::solver {

namespace {

[[noreturn]] void Stop(std::string_view message) { support::Fatal("solver", message); }

}  // namespace

class ExecComp : public sched::Comp {
 public:
  ExecComp(Analyzer* a, ast::Block* block, int64_t env) : task_(a, block, env) {}
  Step Resume(sched::Scheduler&) override { return task_.a->solveExec(task_); }

 private:
  ExecTask task_;
};

Step QueryRunner::Resume(sched::Scheduler& s) {
  const KeyRecord& r = a_.keyRecord(s.Current());
  switch (r.kind()) {
    case Kind::Value:
      return a_.solveValue(r.expr(), r.env());
    case Kind::Type:
      return a_.typeOfExpr(r.expr(), r.env());
    case Kind::ResolveType:
      return a_.solveResolveType(r.expr(), r.env());
    case Kind::Content:
      return a_.solveContent(r.idx());
    case Kind::Instance:
      return a_.solveInstance(ast::Cast<ast::CallExpr>(r.expr()), r.env());
    default:
      return Step::Poisoned();
  }
}

uint32_t KeyTable::fileNumber(uint64_t file) const {
  if (file == lastFile_) return lastSlot_;
  auto it = fileSlot_.find(file);
  if (it == fileSlot_.end()) return sched::kNoKey;
  lastFile_ = file;
  lastSlot_ = it->second;
  last_ = files_[it->second].get();
  noteLast();
  return lastSlot_;
}

const KeyTable::FileKeys* KeyTable::findFile(uint64_t file) const {
  uint32_t slot = fileNumber(file);
  return slot == sched::kNoKey ? nullptr : files_[slot].get();
}

KeyTable::FileKeys& KeyTable::file(uint64_t file) {
  if (file == lastFile_) return *last_;
  auto [it, added] = fileSlot_.try_emplace(file, static_cast<uint32_t>(files_.size()));
  if (added) files_.push_back(std::make_unique<FileKeys>());
  lastFile_ = file;
  lastSlot_ = it->second;
  last_ = files_[it->second].get();
  noteLast();
  return *last_;
}

KeyId KeyTable::findSlow(const Key& key) const {
  if (key.env != 0) {
    uint32_t slot = key.kind == Kind::Content ? 0 : fileNumber(key.node >> 24);
    if (slot == sched::kNoKey) return sched::kNoKey;
    auto it = sparse_.find(pack(key, slot));
    return it == sparse_.end() ? sched::kNoKey : it->second;
  }
  if (key.kind == Kind::Content) return key.idx < content_.size() ? content_[key.idx] : sched::kNoKey;
  const FileKeys* f = findFile(key.node >> 24);
  if (f == nullptr) return sched::kNoKey;
  size_t i = key.node & 0xFFFFFF;
  auto kind = static_cast<size_t>(key.kind);
  if (kind < kNodeKinds) return i < f->nodes.size() ? f->nodes[i].id[kind] : sched::kNoKey;
  const std::vector<KeyId>& ids = f->byKind[kind];
  return i < ids.size() ? ids[i] : sched::kNoKey;
}

KeyId& KeyTable::slotSlow(const Key& key) {
  if (key.env != 0) {
    uint32_t slot = 0;
    if (key.kind != Kind::Content) {
      file(key.node >> 24);
      slot = lastSlot_;
    }
    return sparse_.try_emplace(pack(key, slot), sched::kNoKey).first->second;
  }
  size_t i = 0;
  if (key.kind == Kind::Content) {
    i = key.idx;
    if (i >= content_.size()) content_.resize(i + 1 + i / 2, sched::kNoKey);
    return content_[i];
  }
  FileKeys& f = file(key.node >> 24);
  i = key.node & 0xFFFFFF;
  auto kind = static_cast<size_t>(key.kind);
  if (kind < kNodeKinds) {
    if (i >= f.nodes.size()) {
      f.nodes.resize(i + 1 + i / 2);
      noteLast();  // f is the last file found
    }
    return f.nodes[i].id[kind];
  }
  std::vector<KeyId>& ids = f.byKind[kind];
  if (i >= ids.size()) ids.resize(i + 1 + i / 2, sched::kNoKey);
  return ids[i];
}

void KeyTable::Presize(uint64_t fileID, size_t count) {
  auto& nodes = file(fileID).nodes;
  if (nodes.size() < count) {
    nodes.resize(count);
    noteLast();  // the file is the last found
  }
}

Analyzer::Analyzer(Context& ctx) : ctx_(ctx) {
  sol_.SetRunner(&runner_);
  // Nothing reads the dependency graph of the program's queries.
  sol_.RecordReads(false);
  envID_.insert(0);
  envCharged_.push_back(0);
  envDepth_.push_back(0);
  collectParents();
  // A program makes one to two keys per node: room for them at once spares
  // copying the records as they grow.
  keys_.reserve(2 * programNodes_);
  sol_.Reserve(2 * programNodes_);
}

Analyzer::Analyzer(Context& ctx, WalkOrders orders) : ctx_(ctx), orders_(std::move(orders)) {
  sol_.SetRunner(&runner_);
  sol_.RecordReads(false);
  envID_.insert(0);
  envCharged_.push_back(0);
  envDepth_.push_back(0);
}

Analyzer::~Analyzer() = default;

KeyId Analyzer::keyID(const Key& key) {
  KeyId& id = keyTable_.Slot(key);
  if (id == sched::kNoKey) {
    if (key.env < 0 || key.env > UINT32_MAX) Stop("an environment id does not fit a key");
    id = static_cast<KeyId>(keys_.size());
    if (key.kind == Kind::Content ? key.env != 0 || key.node != 0 : key.idx != 0) {
      Stop("a content key is asked by type index alone, every other key by node and environment");
    }
    keys_.emplace_back(key.node, key.kind == Kind::Content ? key.idx : static_cast<uint32_t>(key.env), key.kind);
  }
  return id;
}

void Analyzer::addQuery(KeyId key, ast::Expr* expr, bool charged) {
  if (sol_.Registered(key)) return;
  keys_[key].setExpr(expr);
  sol_.Add(key, charged);
}

namespace {
// Whether answers of a key count against an evaluation's budget: the
// interpreter always, other queries when their environment was made by a
// compile-time call or the interpreter.
bool charged(Kind kind, int64_t env, const std::vector<uint8_t>& envCharged) {
  return kind == Kind::Exec || (env > 0 && envCharged[env] != 0);
}
}  // namespace

namespace {
// A question answered on the spot leaves in its slot one of the ids just
// below kNoKey, up to KeyTable::kOnTheSpot, which names the primitive the
// name denotes: asking again reads the answer from the mark, without
// comparing the name or looking up its declaration again.
constexpr KeyId kSpotFirst = KeyTable::kOnTheSpot - 31;
static_assert(kSpotFirst + static_cast<KeyId>(intern::PrimKind::Error) <= KeyTable::kOnTheSpot);
bool isSpot(KeyId id) { return id >= kSpotFirst && id <= KeyTable::kOnTheSpot; }
// The mark of a name's value known on the spot to be none.
constexpr KeyId kNoValueSpot = kSpotFirst - 1;
static_assert(kNoValueSpot == KeyTable::kFirstMark);
KeyId spotSlot(intern::PrimKind p) { return kSpotFirst + static_cast<KeyId>(p); }
// The answer a mark stands for: a name's type is `type`; its value, and the
// type it denotes, the primitive.
Index spotAnswer(Analyzer& a, Kind kind, KeyId slot) {
  return a.prim(kind == Kind::Type ? intern::PrimKind::Type : static_cast<intern::PrimKind>(slot - kSpotFirst));
}

// Whether the question `kind` about a primitive's name at environment 0 is
// answered on the spot.
bool spotAnswers(const Context& ctx, Kind kind, const ast::Ident* id) {
  switch (kind) {
    case Kind::Value:
    case Kind::Type:
      return true;
    case Kind::ResolveType: {
      // A name declared with a typeof initializer denotes its operand's
      // type, which its query works out.
      if (auto it = ctx.Symbols.Of.find(id); it != ctx.Symbols.Of.end()) {
        if (auto* decl = ast::As<ast::ValueDecl>(it->second->Decl); decl != nullptr && ast::Is<ast::TypeOfExpr>(decl->Value)) {
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

// The primitive a name answered on the spot denotes, when its question is
// answered so: a primitive's name at environment 0.
std::optional<intern::PrimKind> spotPrim(const Context& ctx, Kind kind, const ast::Expr* expr, int64_t env) {
  if (env != 0 || expr == nullptr || expr->kind() != ast::NodeKind::Ident) return std::nullopt;
  const auto* id = ast::Cast<ast::Ident>(expr);
  std::optional<intern::PrimKind> p = primKindByName(id->Name);
  if (!p || !spotAnswers(ctx, kind, id)) return std::nullopt;
  return p;
}
}  // namespace

std::optional<Index> Analyzer::onTheSpot(Kind kind, const ast::Expr* expr, int64_t env) {
  std::optional<intern::PrimKind> p = spotPrim(ctx_, kind, expr, env);
  if (!p) return std::nullopt;
  return prim(kind == Kind::Type ? intern::PrimKind::Type : *p);
}

bool Analyzer::askNoValueOnTheSpot(const ast::Expr* expr, int64_t env) {
  if (env != 0 || expr->kind() != ast::NodeKind::Ident) return false;
  const auto* id = ast::Cast<ast::Ident>(expr);
  if (primKindByName(id->Name)) return false;
  return askNoValueOfName(id);
}

bool Analyzer::askNoValueOfName(const ast::Ident* id) {
  if (!holdsNoValue(id)) return false;
  KeyId& slot = keyTable_.Slot(Key{Kind::Value, id->NodeID(), 0, 0});
  if (slot != sched::kNoKey && slot != kNoValueSpot) return false;
  slot = kNoValueSpot;
  return true;
}

bool Analyzer::holdsNoValue(const ast::Ident* id) {
  // What the value query of a name would find (solveIdent) without any
  // question of its own: a name the resolver bound to a parameter, a binder
  // or a mutable local, none of which holds a compile-time value.
  if (id->Name == "_") return false;
  auto it = ctx_.Symbols.Of.find(id);
  if (it == ctx_.Symbols.Of.end()) return false;
  const Symbol* sym = it->second;
  if (sym->Kind == SymbolKind::SymTarget && sym->Value != 0) return false;
  if (ast::ValueDecl* decl = declForSym(sym); decl != nullptr && decl->Value != nullptr) {
    // A single-member error keeps its query: its value hangs on its place.
    const auto* err = ast::As<ast::ErrorExpr>(decl->Value);
    if (decl->Kind != ast::DeclKind::DeclMut || (err != nullptr && err->Single)) return false;
  }
  return true;
}

std::optional<Index> Analyzer::askNameOnTheSpot(Kind kind, const ast::Expr* expr) {
  std::optional<intern::PrimKind> p = spotPrim(ctx_, kind, expr, 0);
  if (!p) return std::nullopt;
  return markOnTheSpot(kind, expr, *p);
}

Index Analyzer::markOnTheSpot(Kind kind, const ast::Expr* expr, intern::PrimKind p) {
  KeyId spot = spotSlot(p);
  auto mark = [&](Kind k) {
    KeyId& slot = keyTable_.Slot(Key{k, expr->NodeID(), 0, 0});
    if (slot == sched::kNoKey) slot = spot;
  };
  mark(kind);
  // The type a name denotes is worked out from its value, which is thereby
  // asked too.
  if (kind == Kind::ResolveType) mark(Kind::Value);
  return spotAnswer(*this, kind, spot);
}

// What a demand of key k answers once its state is read.
static Answer demandState(Analyzer& a, sched::Scheduler& s, Kind kind, ast::Expr* expr, int64_t env, bool propagated,
                          const std::vector<uint8_t>& envCharged, KeyId k, uint8_t state) {
  using S = sched::Scheduler;
  if ((state & S::StatePoisoned) != 0) return Answer::Fail(Step::Poisoned(s.PoisonCause(k)));
  if (propagated && (state & S::StatePropagated) != 0) return Answer::Fail(Step::Propagated(s.StoredResult(k)));
  if ((state & S::StateHasResult) != 0) return Answer::Ok(s.StoredResult(k));
  if ((state & S::StateDone) != 0) return Answer::Fail(Step::Poisoned());  // solved without a result
  if ((state & S::StateRegistered) == 0) a.addQuery(k, expr, charged(kind, env, envCharged));
  return Answer::Fail(Step::Blocked(k));
}

// A demand whose question is not a key found at environment 0 (`k` is
// what the lookup found there): a mark, or a question asked for the first
// time or in an evaluation's environment.
[[gnu::noinline]] static Answer demandSlow(Analyzer& a, sched::Scheduler& s, Kind kind, ast::Expr* expr, int64_t env,
                                           bool propagated, const std::vector<uint8_t>& envCharged, bool required,
                                           KeyId k) {
  // A name with no compile-time value fails as its query would have.
  if (k == kNoValueSpot) return Answer::Fail(Step::Poisoned());
  if (isSpot(k)) {
    // Asked before and answered on the spot: what the first asking marked
    // stays marked, and the mark tells the answer.
    return Answer::Ok(spotAnswer(a, kind, k));
  }
  if (k == sched::kNoKey) {
    if (std::optional<Index> v = a.askOnTheSpot(kind, expr, env)) return Answer::Ok(*v);
    if (kind == Kind::Value && a.askNoValueOnTheSpot(expr, env)) return Answer::Fail(Step::Poisoned());
    k = a.keyID(Key{kind, expr->NodeID(), 0, env});
  }
  s.Demand(k, required);
  return demandState(a, s, kind, expr, env, propagated, envCharged, k, s.State(k));
}

// The common shape of need, needType and needResolveType.
[[gnu::always_inline]] static inline Answer demand(Analyzer& a, sched::Scheduler& s, Kind kind, ast::Expr* expr,
                                                   int64_t env, bool propagated, const std::vector<uint8_t>& envCharged,
                                                   bool required = false) {
  if (expr == nullptr) return Answer::Fail(Step::Poisoned());
  // A question asked before is a key, or was answered on the spot: only
  // the first asking needs to tell which.
  KeyId k = env == 0 ? a.findKey(Key{kind, expr->NodeID(), 0, 0}) : sched::kNoKey;
  // Most demands find a key already answered: they cost no call.
  if (k < kNoValueSpot) {
    s.Demand(k, required);
    using S = sched::Scheduler;
    uint8_t state = s.State(k);
    if ((state & (S::StatePoisoned | S::StateHasResult)) == S::StateHasResult &&
        !(propagated && (state & S::StatePropagated) != 0)) {
      return Answer::Ok(s.StoredResult(k));
    }
    return demandState(a, s, kind, expr, env, propagated, envCharged, k, state);
  }
  // A primitive's name asked again: the mark tells the answer. Type names
  // are asked their denoted type again and again.
  if (isSpot(k)) return Answer::Ok(spotAnswer(a, kind, k));
  return demandSlow(a, s, kind, expr, env, propagated, envCharged, required, k);
}

Answer Analyzer::need(ast::Expr* expr, int64_t env, bool required) {
  // Inside an evaluation, a name the environment binds and a literal whose
  // value depends on nothing are answered on the spot: a loop body would
  // otherwise make one query per name and literal per iteration.
  if (env != 0 && expr != nullptr) {
    switch (expr->kind()) {
      case ast::NodeKind::Ident: {
        auto* id = ast::Cast<ast::Ident>(expr);
        if (const Index* bound = envLookup(env, id->Name); bound != nullptr && id->Name != "_") {
          return Answer::Ok(*bound);
        }
        break;
      }
      case ast::NodeKind::IntLit:
        return Answer::Ok(i32Literal(ast::Cast<ast::IntLit>(expr)));
      case ast::NodeKind::BoolLit:
        return Answer::Ok(boolVal(ast::Cast<ast::BoolLit>(expr)->Value));
      case ast::NodeKind::BinaryExpr:
      case ast::NodeKind::UnaryExpr:
      case ast::NodeKind::FieldExpr:
      case ast::NodeKind::IndexExpr: {
        // In an evaluation's environment, operators and reads over bound
        // names and literals are worked out on the spot, a step apiece.
        if (envCharged_[env] == 0) break;
        int64_t ops = 0;
        std::optional<Index> v = immediateValue(expr, env, ops);
        if (!v) break;
        for (; ops > 0; --ops) {
          if (sol_.Tick()) return Answer::Fail(Step::Poisoned(Cause::Budget));
        }
        return Answer::Ok(*v);
      }
      default:
        break;
    }
  }
  return demand(*this, sol_, Kind::Value, expr, env, true, envCharged_, required);
}

// A demand of a type question in full, out of line: reached with only
// register arguments, it is the demand's tail.
[[gnu::noinline]] static Answer demandTypeKind(Analyzer& a, sched::Scheduler& s, Kind kind, ast::Expr* expr,
                                               int64_t env, const std::vector<uint8_t>& envCharged) {
  return demand(a, s, kind, expr, env, false, envCharged);
}

// Type questions are mostly asked again at environment 0 of a node in the
// file last looked at, and already answered: that answer is read in the
// node's record without saving registers, the rest is the full demand.
[[gnu::always_inline]] static inline bool answeredType(const KeyTable& keys, sched::Scheduler& s, Kind kind,
                                                       const ast::Expr* expr, int64_t env, Index* out) {
  if (expr == nullptr || env != 0) return false;
  const KeyId* ids = keys.NodeIds(expr->NodeID());
  if (ids == nullptr) return false;
  KeyId k = ids[static_cast<size_t>(kind)];
  if (k >= kNoValueSpot || s.RecordsReads()) return false;
  using S = sched::Scheduler;
  if ((s.State(k) & (S::StatePoisoned | S::StateHasResult)) != S::StateHasResult) return false;
  s.Demand(k, false);
  *out = s.StoredResult(k);
  return true;
}

Answer Analyzer::needType(ast::Expr* expr, int64_t env) {
  if (Index t = 0; answeredType(keyTable_, sol_, Kind::Type, expr, env, &t)) return Answer::Ok(t);
  return demandTypeKind(*this, sol_, Kind::Type, expr, env, envCharged_);
}

Answer Analyzer::needResolveType(ast::Expr* type, int64_t env) {
  return demand(*this, sol_, Kind::ResolveType, type, env, false, envCharged_);
}

std::pair<Step, bool> Analyzer::needContent(Index type) {
  KeyId k = keyID(Key{Kind::Content, 0, type, 0});
  sol_.Demand(k, false);
  if (sol_.Done(k)) return {Step::Done(), true};
  addQuery(k, nullptr, false);
  return {Step::Blocked(k), false};
}

Step Analyzer::execBlock(ast::Block* block, int64_t env) {
  KeyId k = keyID(Key{Kind::Exec, block->NodeID(), 0, env});
  sol_.Demand(k, false);
  if (sol_.Poisoned(k)) return Step::Poisoned(sol_.PoisonCause(k));
  uint32_t result = 0;
  if (sol_.Result(k, &result)) {
    // A block left by a failing try or by a return leaves its function: a
    // function's body has that value, any other block passes it on.
    if (sol_.Propagated(k) && !isFnBody(block)) return Step::Propagated(result);
    return finish(result);
  }
  if (!sol_.Registered(k)) sol_.Add(k, std::make_unique<ExecComp>(this, block, env), true);
  return Step::Blocked(k);
}

// The seeding registers about one question per node of the program, nearly
// all at environment 0 and asked for the first time: the key is made and
// registered straight from its slot. A name is answered on the spot when it
// can be, as a demand would answer it; a slot that already holds a key or a
// mark is dealt with as asking again would.
template <Kind... kinds>
void Analyzer::seedAtZero(ast::Expr* expr) {
  // The value, type and resolve-type ids of a node sit side by side in its
  // record. Marking a name answered on the spot writes slots of this same
  // node only, which never grows the table: the record stays where it is.
  KeyId* ids = &keyTable_.Slot(Key{Kind::Value, expr->NodeID(), 0, 0});
  const auto* id = ast::As<ast::Ident>(expr);
  // Only a primitive's name is answered so; the others, most names, are
  // told apart by the name alone, looked at once for every kind.
  std::optional<intern::PrimKind> prim;
  if (id != nullptr) prim = primKindByName(id->Name);
  auto seed = [&](Kind kind) __attribute__((always_inline)) {
    KeyId& slot = ids[static_cast<size_t>(kind)];
    if (slot == sched::kNoKey) {
      if (id != nullptr) {
        if (prim) {
          if (spotAnswers(ctx_, kind, id)) {
            // Marked as markOnTheSpot marks it, straight in the record: the
            // type a name denotes is worked out from its value, which is
            // thereby asked too.
            KeyId spot = spotSlot(*prim);
            slot = spot;
            if (kind == Kind::ResolveType && ids[static_cast<size_t>(Kind::Value)] == sched::kNoKey) {
              ids[static_cast<size_t>(Kind::Value)] = spot;
            }
            return;
          }
        } else if (kind == Kind::Value && holdsNoValue(id)) {
          // The slot is the one askNoValueOfName would mark, found already.
          slot = kNoValueSpot;
          return;
        }
      }
      slot = static_cast<KeyId>(keys_.size());
      keys_.emplace_back(expr, kind);
      sol_.Add(slot, false);
      return;
    }
    if (slot == kNoValueSpot || isSpot(slot)) return;
    addQuery(slot, expr, false);
  };
  (seed(kinds), ...);
}

// The combinations the seeding asks.
template void Analyzer::seedAtZero<Kind::Value>(ast::Expr*);
template void Analyzer::seedAtZero<Kind::Type>(ast::Expr*);
template void Analyzer::seedAtZero<Kind::ResolveType>(ast::Expr*);
template void Analyzer::seedAtZero<Kind::Type, Kind::Value>(ast::Expr*);
template void Analyzer::seedAtZero<Kind::Type, Kind::ResolveType>(ast::Expr*);
template void Analyzer::seedAtZero<Kind::Value, Kind::ResolveType>(ast::Expr*);
template void Analyzer::seedAtZero<Kind::Type, Kind::Value, Kind::ResolveType>(ast::Expr*);

void Analyzer::seedValue(ast::Expr* expr, int64_t env) {
  if (expr == nullptr) return;
  if (env == 0) return seedAtZero<Kind::Value>(expr);
  addQuery(keyID(Key{Kind::Value, expr->NodeID(), 0, env}), expr, charged(Kind::Value, env, envCharged_));
}

void Analyzer::seedType(ast::Expr* expr, int64_t env) {
  if (expr == nullptr) return;
  if (env == 0) return seedAtZero<Kind::Type>(expr);
  addQuery(keyID(Key{Kind::Type, expr->NodeID(), 0, env}), expr, charged(Kind::Type, env, envCharged_));
}

void Analyzer::seedResolveType(ast::Expr* type, int64_t env) {
  if (type == nullptr) return;
  if (env == 0) return seedAtZero<Kind::ResolveType>(type);
  addQuery(keyID(Key{Kind::ResolveType, type->NodeID(), 0, env}), type, charged(Kind::ResolveType, env, envCharged_));
}

static inline std::optional<Index> readResult(Analyzer& a, sched::Scheduler& s, Kind kind, const ast::Expr* expr) {
  if (expr == nullptr) return std::nullopt;
  // A key never made has no answer; reading must not make one.
  KeyId k = a.findKey(Key{kind, expr->NodeID(), 0, 0});
  if (k == sched::kNoKey || k == kNoValueSpot) return std::nullopt;
  if (isSpot(k)) return spotAnswer(a, kind, k);
  uint32_t result = 0;
  if (!s.Result(k, &result)) return std::nullopt;
  return result;
}

std::optional<Index> Analyzer::answeredLiteralType(const ast::Expr* lit, int64_t env) {
  if (env != 0) return std::nullopt;
  KeyId k = findKey(Key{Kind::Type, lit->NodeID(), 0, 0});
  uint32_t type = 0;
  if (k == sched::kNoKey || isSpot(k) || !sol_.Result(k, &type)) return std::nullopt;
  return type;
}

std::optional<Index> Analyzer::Value(const ast::Expr* expr) { return readResult(*this, sol_, Kind::Value, expr); }
std::optional<Index> Analyzer::TypeOf(const ast::Expr* expr) { return readResult(*this, sol_, Kind::Type, expr); }
namespace {
// The answer a mark stands for, and both answers of a node whose record is
// not at hand: kept out of line, so that reading stored answers saves no
// registers.
[[gnu::noinline]] Index markedAnswer(Analyzer& a, Kind kind, KeyId k) { return spotAnswer(a, kind, k); }
[[gnu::noinline]] Analyzer::ValueAndType readBoth(Analyzer& a, sched::Scheduler& s, const ast::Expr* expr) {
  std::optional<Index> value = readResult(a, s, Kind::Value, expr);
  return {value, readResult(a, s, Kind::Type, expr)};
}
}  // namespace

Analyzer::ValueAndType Analyzer::valueAndTypeOfSlow(const ast::Expr* expr) {
  const KeyId* ids = expr != nullptr ? keyTable_.NodeIds(expr->NodeID()) : nullptr;
  if (ids == nullptr) [[unlikely]] return readBoth(*this, sol_, expr);
  auto read = [&](Kind kind) -> std::optional<Index> {
    KeyId k = ids[static_cast<size_t>(kind)];
    if (k < kNoValueSpot) {
      uint32_t result = 0;
      if (!sol_.Result(k, &result)) return std::nullopt;
      return result;
    }
    if (k == sched::kNoKey || k == kNoValueSpot) return std::nullopt;
    return markedAnswer(*this, kind, k);
  };
  std::optional<Index> value = read(Kind::Value);
  return {value, read(Kind::Type)};
}
std::optional<Index> Analyzer::ResolvedType(const ast::Expr* type) {
  return readResult(*this, sol_, Kind::ResolveType, type);
}

Cause Analyzer::ResolveFailure(const ast::Expr* type) {
  if (type == nullptr) return Cause::None;
  KeyId k = findKey(Key{Kind::ResolveType, type->NodeID(), 0, 0});
  if (k == sched::kNoKey || isSpot(k) || !sol_.Poisoned(k)) return Cause::None;
  return sol_.PoisonCause(k);
}

uint32_t Analyzer::envNameID(std::string_view name) {
  // A loop binds the same few names, from the same declarations, round
  // after round: their text is found where it was, without hashing it.
  NameMemo& memo = nameMemo_[(reinterpret_cast<uintptr_t>(name.data()) >> 3) & (nameMemo_.size() - 1)];
  if (memo.data == name.data() && memo.data != nullptr && envNames_[memo.id] == name) return memo.id;
  uint32_t id = envNameIDSlow(name);
  memo = NameMemo{name.data(), id};
  return id;
}

uint32_t Analyzer::envNameIDSlow(std::string_view name) {
  if (auto it = envNameIDs_.find(absl::string_view(name.data(), name.size())); it != envNameIDs_.end()) return it->second;
  auto id = static_cast<uint32_t>(envNames_.size());
  envNames_.emplace_back(name);
  envNameIDs_.emplace(std::string(name), id);
  return id;
}

int64_t Analyzer::internEnv(Bindings bindings, bool chargedEnv) {
  if (bindings.empty()) return 0;
  // Sorted stably in the scratch list, so that a name bound twice keeps its
  // first binding ahead, where lookups find it. A call binds a few
  // parameters: they are sorted by insertion, with nothing allocated.
  envScratch_.clear();
  for (const auto& [name, value] : bindings) envScratch_.push_back(EnvBinding{envNameID(name), value});
  constexpr size_t kInserted = 16;
  if (envScratch_.size() <= kInserted) {
    for (size_t i = 1; i < envScratch_.size(); ++i) {
      EnvBinding b = envScratch_[i];
      size_t at = i;
      for (; at > 0 && envScratch_[at - 1].name > b.name; --at) envScratch_[at] = envScratch_[at - 1];
      envScratch_[at] = b;
    }
  } else {
    std::stable_sort(envScratch_.begin(), envScratch_.end(),
                     [](const EnvBinding& x, const EnvBinding& y) { return x.name < y.name; });
  }
  return internEnvSorted(envScratch_, chargedEnv);
}

int64_t Analyzer::internEnvSorted(std::span<const EnvBinding> sorted, bool chargedEnv) {
  if (sorted.empty()) return 0;
  if (auto it = envID_.find(sorted); it != envID_.end()) {
    if (chargedEnv) envCharged_[*it] = 1;
    return *it;
  }
  auto id = static_cast<int64_t>(envStart_.size() - 1);
  if (id >= UINT32_MAX || envBinds_.size() + sorted.size() >= UINT32_MAX) {
    Stop("the compile-time environments outgrow their 32-bit numbering");
  }
  envBinds_.insert(envBinds_.end(), sorted.begin(), sorted.end());
  envStart_.push_back(static_cast<uint32_t>(envBinds_.size()));
  envID_.insert(static_cast<uint32_t>(id));
  envCharged_.push_back(chargedEnv ? 1 : 0);
  envDepth_.push_back(0);
  return id;
}

Bindings Analyzer::envBindings(int64_t env) const {
  Bindings out;
  for (const EnvBinding& b : envSpan(env)) out.emplace_back(envNames_[b.name], b.value);
  return out;
}

const Index* Analyzer::envLookup(int64_t env, std::string_view name) const {
  std::span<const EnvBinding> b = envSpan(env);
  if (b.empty()) return nullptr;
  // An evaluation's environment binds a handful of names: comparing them
  // costs less than hashing the name asked for. The first binding of a name
  // comes first either way.
  constexpr size_t kScanned = 8;
  if (b.size() <= kScanned) {
    // Most names differ from the one asked for in length or first letter:
    // only a likely match compares the rest.
    for (const EnvBinding& x : b) {
      const std::string& bound = envNames_[x.name];
      if (bound.size() != name.size()) continue;
      if (name.empty() || (bound[0] == name[0] && std::memcmp(bound.data(), name.data(), name.size()) == 0)) {
        return &x.value;
      }
    }
    return nullptr;
  }
  auto it = envNameIDs_.find(absl::string_view(name.data(), name.size()));
  if (it == envNameIDs_.end()) return nullptr;
  auto at = std::lower_bound(b.begin(), b.end(), it->second,
                             [](const EnvBinding& x, uint32_t n) { return x.name < n; });
  return at != b.end() && at->name == it->second ? &at->value : nullptr;
}

void Analyzer::chargeCopy(size_t elements) {
  constexpr size_t kFreeElements = 16;
  if (elements > kFreeElements) sol_.Charge(static_cast<int64_t>(elements));
}

int64_t Analyzer::envChild(int64_t env, const std::string& name, Index value) {
  uint32_t id = envNameID(name);
  std::span<const EnvBinding> parent = envSpan(env);
  // A block of n bindings holds n * n / 2 of them (a template's value block
  // binds one per hole); the few bindings of a loop's body cost nothing.
  chargeCopy(parent.size());
  envScratch_.assign(parent.begin(), parent.end());
  auto at = std::lower_bound(envScratch_.begin(), envScratch_.end(), id,
                             [](const EnvBinding& x, uint32_t n) { return x.name < n; });
  if (at != envScratch_.end() && at->name == id) {
    for (; at != envScratch_.end() && at->name == id; ++at) at->value = value;
  } else {
    envScratch_.insert(at, EnvBinding{id, value});
  }
  int64_t child = internEnvSorted(envScratch_, true);
  // A binding made inside a call's body stays at the call's depth.
  envDepth_[child] = std::max(envDepth_[child], envDepth_[env]);
  return child;
}

// FileInput and DeclSet keys exist only to be read: without the recorded
// reads they are not made at all.
void Analyzer::recordFileInput(const ast::Node* node) {
  if (!sol_.RecordsReads() || node == nullptr || node->NodeID() == 0) return;
  ast::File* file = ctx_.FileOfNode(node);
  if (file == nullptr || ctx_.FilePackage.contains(file)) return;
  sol_.NoteRead(keyID(Key{Kind::FileInput, node->NodeID(), 0, 0}));
}

void Analyzer::recordDeclSetRead() {
  if (!sol_.RecordsReads()) return;
  for (ast::File* file : programFiles()) {
    if (ctx_.FilePackage.contains(file)) continue;
    auto id = ctx_.FileIDs.find(file);
    if (id == ctx_.FileIDs.end()) continue;
    sol_.NoteRead(keyID(Key{Kind::DeclSet, id->second << 24, 0, 0}));
  }
}

ast::ValueDecl* Analyzer::declForSymSlow(const Symbol* symbol) {
  if (auto* decl = ast::As<ast::ValueDecl>(symbol->Decl)) {
    recordFileInput(decl);
    return decl;
  }
  if (auto* imp = ast::As<ast::ImportDecl>(symbol->Decl)) {
    ast::ValueDecl* decl = ResolveImportedValueDecl(ctx_, imp, symbol->Name, 0);
    if (decl != nullptr) recordFileInput(decl);
    return decl;
  }
  return nullptr;
}

ast::ValueDecl* Analyzer::declForIdent(const ast::Ident* ident) {
  auto it = ctx_.Symbols.Of.find(ident);
  return it == ctx_.Symbols.Of.end() ? nullptr : declForSym(it->second);
}

std::vector<ast::File*> Analyzer::programFiles() const {
  if (!ctx_.Files.empty()) return ctx_.Files;
  if (ctx_.Entry != nullptr) return {ctx_.Entry};
  return {};
}

void Analyzer::badAnswer() { Stop("a solved answer is not a pool entry"); }

Index Analyzer::internPrim(intern::PrimKind kind) {
  Index& idx = primIndex_[static_cast<size_t>(kind)];
  if (idx == 0) idx = ctx_.Pool.Intern(intern::PrimitiveType{kind, ""});
  return idx;
}

Index Analyzer::i32Literal(const ast::IntLit* lit) {
  // A loop's body reads the same few literals every round. One written in
  // plain decimal without a leading zero, short enough to be an i32, has
  // the digits intVal would write: it is the entry intVal finds or makes.
  std::string_view text = lit->Value;
  if (!text.empty() && text.size() <= 9 && (text[0] != '0' || text.size() == 1)) {
    if (std::optional<uint64_t> n = token::ParsePlainDecimal(text)) {
      return intVal(static_cast<int64_t>(*n), prim(intern::PrimKind::I32));
    }
  }
  return ctx_.Pool.Intern(intern::IntValue{prim(intern::PrimKind::I32), lit->Value});
}

Index Analyzer::unit() {
  if (unitIndex_ == 0) unitIndex_ = ctx_.Pool.Intern(intern::TupleType{ctx_.Pool.SeqIntern({})});
  return unitIndex_;
}

Index Analyzer::intVal(int64_t n, Index type) {
  // Kept by the number asked for, which wraps to its type the same way
  // every time.
  uint64_t h = (static_cast<uint64_t>(n) ^ (uint64_t{type} << 40)) * 0x9E3779B97F4A7C15ull;
  IntMemo& memo = intMemo_[h >> 56];
  if (memo.type == type && memo.n == n && type != 0) return memo.entry;
  int64_t wrapped = intern::WrapToType(ctx_.Pool, type, n, wordSize());
  Index entry = ctx_.Pool.Intern(intern::IntValue{type, std::to_string(wrapped)});
  memo = IntMemo{type, entry, n};
  return entry;
}

std::optional<int64_t> Analyzer::intValue(Index value) const {
  if (value == 0) return std::nullopt;
  const auto* iv = ctx_.Pool.GetIf<intern::IntValue>(value);
  if (iv == nullptr) return std::nullopt;
  // Values the evaluator computes are written in plain decimal: up to 18
  // digits, an optional minus ahead, they are read in place, short of any
  // overflow. Other texts (a base prefix, separators, longer numbers) go
  // through the literal reader.
  std::string_view lit = iv->Lit;
  bool negative = !lit.empty() && lit.front() == '-';
  std::string_view digits = negative ? lit.substr(1) : lit;
  if (digits.size() <= 18) {
    if (std::optional<uint64_t> n = token::ParsePlainDecimal(digits)) {
      return negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
    }
  }
  auto bits = token::ParseIntLitBits(iv->Lit, false);
  // A literal of a u64 above the largest i64 reads as its bit pattern, the
  // form in which computed u64 values are held.
  if (!bits.ok()) bits = token::ParseIntLitBits(iv->Lit, true);
  if (!bits.ok()) return std::nullopt;
  return static_cast<int64_t>(*bits);
}

namespace {
// The shortest text that reads back as x: plain notation for decimal
// exponents from -4 to 5, else d.ddde±XX.
std::string formatFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out += std::string(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out += std::string(intDigits - digits.size(), '0');
    return out;
  }
  out += digits.substr(0, intDigits);
  out += '.';
  out += digits.substr(intDigits);
  return out;
}
}  // namespace

Index Analyzer::floatVal(Index type, double x) {
  // An f32 result is the binary32 value the program computes.
  if (const auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(type); p != nullptr && p->Kind == intern::PrimKind::F32) {
    x = static_cast<double>(static_cast<float>(x));
  }
  return ctx_.Pool.Intern(intern::FloatValue{type, formatFloat(x)});
}

Index Analyzer::boolVal(bool v) {
  Index& idx = boolIndex_[v ? 1 : 0];
  if (idx == 0) idx = ctx_.Pool.Intern(intern::BoolValue{v});
  return idx;
}

bool Analyzer::isValueKind(Index idx) const { return idx != 0 && intern::IsValueEntry(ctx_.Pool.Get(idx)); }

Index Analyzer::typeOfValue(Index value) {
  if (value == 0) return 0;
  const intern::Value& v = ctx_.Pool.Get(value);
  if (const auto* iv = std::get_if<intern::IntValue>(&v)) return iv->Type;
  if (const auto* fv = std::get_if<intern::FloatValue>(&v)) return fv->Type;
  if (const auto* ev = std::get_if<intern::EnumValue>(&v)) return ev->Type;
  if (const auto* sv = std::get_if<intern::StructValue>(&v)) return sv->Type;
  if (std::holds_alternative<intern::BoolValue>(v)) return prim(intern::PrimKind::Bool);
  return 0;
}

std::optional<intern::PrimKind> primKindByName(std::string_view name) {
  using P = intern::PrimKind;
  // Most names asked about are not primitive: the first letter and the
  // length leave at most one or two candidates to compare.
  if (name.size() < 2 || name.size() > 5) return std::nullopt;
  auto is = [&](std::string_view n, P k) -> std::optional<P> {
    if (name == n) return k;
    return std::nullopt;
  };
  switch (name[0]) {
    case 'i':
    case 'u': {
      bool u = name[0] == 'u';
      std::string_view rest = name.substr(1);
      if (rest == "8") return u ? P::U8 : P::I8;
      if (rest == "16") return u ? P::U16 : P::I16;
      if (rest == "32") return u ? P::U32 : P::I32;
      if (rest == "64") return u ? P::U64 : P::I64;
      if (rest == "w") return u ? P::UW : P::IW;
      return std::nullopt;
    }
    case 'f':
      if (name == "f32") return P::F32;
      return is("f64", P::F64);
    case 'b':
      return is("bool", P::Bool);
    case 'c':
      return is("char", P::Char);
    case 't':
      return is("type", P::Type);
    case 'a':
      return is("any", P::Any);
    case 'e':
      return is("error", P::Error);
    default:
      return std::nullopt;
  }
}

}  // namespace ryn::transform::solver
