// The analyzer of the "solver" pass: every question about the program (the
// compile-time value of an expression, its type, the type a type expression
// denotes, the members of a nominal type, the outcome of a known block) is a
// keyed query answered on the work list of sched/. A query's computation asks
// the answers it needs through the demand operations (need, needType,
// needResolveType, needContent, execBlock); an answer that is not there yet
// makes the computation yield blocked, and the work list resumes it later
// from its start (the known-block interpreter alone keeps its state).
//
// Per-node facts (parent links, answers by node) live in dense tables indexed
// by node identity. So do the query keys of the empty environment, one array
// per kind: nearly every key has it. Keys of other environments, a few in a
// thousand, are found through a hash map.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <tuple>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "ast/ast.h"
#include "transform/context.h"
#include "transform/intern/pool.h"
#include "transform/solver/flow.h"
#include "transform/solver/sched/sched.h"
#include "transform/solver/walk_order.h"
#include "visitor/preorder.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

using intern::Index;
using intern::SeqIndex;
using sched::Cause;
using sched::KeyId;
using sched::Status;
using sched::Step;

// The query kinds; DeclSet and FileInput are dependency targets only.
enum class Kind : uint8_t {
  Value = 0,
  Type = 1,
  ResolveType = 2,
  Content = 3,
  Exec = 4,
  Instance = 5,
  DeclSet = 6,
  FileInput = 7,
};

struct Key {
  Kind kind = Kind::Value;
  ast::NodeID node = 0;
  Index idx = 0;
  int64_t env = 0;

  friend bool operator==(const Key&, const Key&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Key& k) {
    return H::combine(std::move(h), static_cast<uint8_t>(k.kind), k.node, k.idx, k.env);
  }
};

// The id of every query key: dense arrays for the empty environment (by
// node, one record per node for the value, type and resolve-type keys, which
// are asked of a node together, and one array per kind and file for the
// others; content keys by type index), a hash map of packed keys for the
// others.
class KeyTable {
 public:
  // The id of `key`, or kNoKey when it has none.
  KeyId Find(const Key& key) const {
    if (const KeyId* id = nodeSlot(key)) return *id;
    return findSlow(key);
  }
  // The id slot of `key`, kNoKey until one is given.
  KeyId& Slot(const Key& key) {
    if (KeyId* id = nodeSlot(key)) return *id;
    return slotSlow(key);
  }
  // The ids of a node's questions at environment 0 by kind (Value, Type,
  // ResolveType), when its record is in the last file found; else null.
  const KeyId* NodeIds(ast::NodeID node) const {
    if ((node >> 24) != lastFile_) return nullptr;
    size_t i = node & 0xFFFFFF;
    return i < lastCount_ ? lastNodes_[i].id : nullptr;
  }
  // Makes the per-node records of `file` reach node number `count` at once,
  // so they are not copied as keys are made in node order.
  void Presize(uint64_t file, size_t count);
  // The slot of a question at environment 0 that is answered on the spot
  // and never becomes a key: it only records that the question was asked,
  // so that reading the answer back finds one exactly where a key would.
  static constexpr KeyId kOnTheSpot = sched::kNoKey - 1;
  // The lowest of the ids that mark a question asked but kept out of the
  // work list (answered on the spot, or known to have no value): every id
  // from here to kOnTheSpot is such a mark, never a key.
  static constexpr KeyId kFirstMark = kOnTheSpot - 32;

 private:
  static constexpr size_t kKinds = 8;
  // The kinds kept in the per-node records: Value, Type and ResolveType.
  static constexpr size_t kNodeKinds = 3;
  struct NodeKeys {
    KeyId id[kNodeKinds] = {sched::kNoKey, sched::kNoKey, sched::kNoKey};
  };
  struct FileKeys {
    sched::Scheduler::PerKey<NodeKeys> nodes;
    std::vector<KeyId> byKind[kKinds];
  };
  // The slot of a key of the last file found, in its per-node records;
  // nullptr when the slow path must decide.
  KeyId* nodeSlot(const Key& key) const {
    if (key.env != 0 || static_cast<size_t>(key.kind) >= kNodeKinds || (key.node >> 24) != lastFile_) return nullptr;
    size_t i = key.node & 0xFFFFFF;
    if (i >= lastCount_) return nullptr;
    return &lastNodes_[i].id[static_cast<size_t>(key.kind)];
  }
  KeyId findSlow(const Key& key) const;
  KeyId& slotSlow(const Key& key);
  // A key with an environment in 12 bytes: the node's counter beside its
  // kind, and the number of its file among the files seen (a content key:
  // its kind, and its type index). Evaluations make millions of these keys.
  struct Sparse {
    uint32_t nodeAndKind = 0;
    uint32_t fileOrIndex = 0;
    uint32_t env = 0;
    friend bool operator==(const Sparse&, const Sparse&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Sparse& k) {
      return H::combine(std::move(h), uint64_t{k.fileOrIndex} << 32 | k.nodeAndKind, k.env);
    }
  };
  static_assert(sizeof(Sparse) == 12);
  static Sparse pack(const Key& key, uint32_t fileSlot) {
    auto kind = static_cast<uint32_t>(key.kind);
    if (key.kind == Kind::Content) return Sparse{kind, key.idx, static_cast<uint32_t>(key.env)};
    return Sparse{static_cast<uint32_t>(key.node & 0xFFFFFF) << 3 | kind, fileSlot, static_cast<uint32_t>(key.env)};
  }
  // The number of a file with keys; kNoKey for one without, when not made.
  uint32_t fileNumber(uint64_t file) const;
  const FileKeys* findFile(uint64_t file) const;
  FileKeys& file(uint64_t file);

  absl::flat_hash_map<uint64_t, uint32_t> fileSlot_;
  std::vector<std::unique_ptr<FileKeys>> files_;
  // The last file found, by making a key or by reading one.
  mutable uint64_t lastFile_ = UINT64_MAX;
  mutable FileKeys* last_ = nullptr;
  mutable uint32_t lastSlot_ = sched::kNoKey;
  // The per-node records of the last file, as they are now: read on every
  // lookup, they spare computing the records' count from the vector. Set
  // whenever last_ changes or its records grow.
  mutable NodeKeys* lastNodes_ = nullptr;
  mutable size_t lastCount_ = 0;
  void noteLast() const {
    lastNodes_ = last_->nodes.data();
    lastCount_ = last_->nodes.size();
  }
  std::vector<KeyId> content_;
  absl::flat_hash_map<Sparse, KeyId> sparse_;
};

// A key as the analyzer keeps it, in 12 bytes: a program makes about a key
// per node, and their records are a large store of fresh pages. One word
// holds the expression the key asks about once registered for the shared
// runner (its node is the expression's), before that the node; the kind
// rides in the low bits, which an expression's alignment leaves clear, and
// the top bit, never set in a user-space address, marks the node form. The
// other word holds the environment, or the type index of a content key.
class KeyRecord {
 public:
  KeyRecord(ast::NodeID node, uint32_t envOrIndex, Kind kind)
      : envOrIndex_(envOrIndex) {
    setRef(kNodeForm | node << kKindBits | static_cast<uint64_t>(kind));
  }
  // A key at environment 0 registered for the shared runner as it is made.
  KeyRecord(ast::Expr* expr, Kind kind) : envOrIndex_(0) {
    setRef(reinterpret_cast<uint64_t>(expr) | static_cast<uint64_t>(kind));
  }
  Kind kind() const { return static_cast<Kind>(ref() & kKindMask); }
  ast::Expr* expr() const {
    uint64_t r = ref();
    return (r & kNodeForm) != 0 ? nullptr : reinterpret_cast<ast::Expr*>(r & ~kKindMask);
  }
  ast::NodeID node() const {
    uint64_t r = ref();
    if ((r & kNodeForm) == 0) return reinterpret_cast<ast::Expr*>(r & ~kKindMask)->NodeID();
    return (r & ~kNodeForm) >> kKindBits;
  }
  uint32_t env() const { return kind() == Kind::Content ? 0 : envOrIndex_; }
  Index idx() const { return kind() == Kind::Content ? envOrIndex_ : 0; }
  void setExpr(ast::Expr* expr) {
    if (expr == nullptr) return;
    setRef(reinterpret_cast<uint64_t>(expr) | static_cast<uint64_t>(kind()));
  }

 private:
  static constexpr int kKindBits = 3;
  static constexpr uint64_t kKindMask = (uint64_t{1} << kKindBits) - 1;
  static constexpr uint64_t kNodeForm = uint64_t{1} << 63;
  static_assert(static_cast<uint64_t>(Kind::FileInput) <= kKindMask);
  static_assert(alignof(ast::Expr) > kKindMask);
  uint64_t ref() const {
    uint64_t r;
    std::memcpy(&r, ref_, sizeof r);
    return r;
  }
  void setRef(uint64_t r) { std::memcpy(ref_, &r, sizeof r); }

  // Two halves, so that the record needs only 4-byte alignment.
  uint32_t ref_[2];
  uint32_t envOrIndex_;
};
static_assert(sizeof(KeyRecord) == 12);

class Analyzer;

// Runs the value, type, resolve-type, content and instance queries: they
// keep no state between resumptions, so one runner serves them all.
class QueryRunner final : public sched::Comp {
 public:
  explicit QueryRunner(Analyzer& a) : a_(a) {}
  Step Resume(sched::Scheduler& s) override;

 private:
  Analyzer& a_;
};

// One table entry per node of every file that has one, found by the file
// part and the counter part of the node's identity: a node costs a 4-byte
// slot, and only the nodes given an entry hold one. Entries never move: they
// live in large chunks, so a program's entries take a few allocations.
template <typename T>
class NodeTable {
 public:
  const T* Find(ast::NodeID id) const {
    const Slots* v = slotsOf(id >> 24);
    if (v == nullptr) return nullptr;
    size_t i = id & 0xFFFFFF;
    if (i >= v->size() || (*v)[i] == 0) return nullptr;
    return &entry((*v)[i] - 1);
  }
  T* Find(ast::NodeID id) { return const_cast<T*>(std::as_const(*this).Find(id)); }
  // The common case, a new or found entry of the last file within its
  // slots' size and with room in the last chunk, costs no call.
  T& Slot(ast::NodeID id) {
    size_t i = id & 0xFFFFFF;
    if ((id >> 24) == lastFile_ && lastSlots_ != nullptr && i < lastSlots_->size()) [[likely]] {
      uint32_t& slot = const_cast<Slots*>(lastSlots_)->operator[](i);
      if (slot != 0) return entry(slot - 1);
      if (count_ % kChunk != 0) [[likely]] {
        slot = ++count_;
        return entry(slot - 1);
      }
    }
    return slotSlow(id);
  }
  // Gives a file's slots their full size at once: its node numbers run
  // below `count`.
  void Presize(uint64_t file, size_t count) {
    if (count != 0) slotsFor(file).GrowToCover(count - 1);
  }

 private:
  static constexpr uint32_t kChunk = 4096;
  // A file's slots run to its node count: megabytes for a large file.
  using Slots = support::DenseTable<uint32_t>;
  Slots& slotsFor(uint64_t file) {
    Slots* slots = const_cast<Slots*>(lastSlots_);
    if (file != lastFile_ || slots == nullptr) {
      auto [it, added] = fileSlot_.try_emplace(file, static_cast<uint32_t>(files_.size()));
      if (added) files_.emplace_back();
      lastFile_ = file;
      lastSlots_ = slots = &files_[it->second];
    }
    return *slots;
  }
  [[gnu::noinline]] T& slotSlow(ast::NodeID id) {
    Slots& v = slotsFor(id >> 24);
    size_t i = id & 0xFFFFFF;
    v.GrowToCover(i);
    if (v[i] == 0) {
      if (count_ % kChunk == 0) chunks_.push_back(std::make_unique<T[]>(kChunk));
      v[i] = ++count_;
    }
    return entry(v[i] - 1);
  }
  // Lookups come in runs over one file: the last file found is kept.
  const Slots* slotsOf(uint64_t file) const {
    if (file == lastFile_ && lastSlots_ != nullptr) return lastSlots_;
    auto it = fileSlot_.find(file);
    if (it == fileSlot_.end()) return nullptr;
    lastFile_ = file;
    lastSlots_ = &files_[it->second];
    return lastSlots_;
  }
  T& entry(uint32_t n) const { return chunks_[n / kChunk][n % kChunk]; }

  absl::flat_hash_map<uint64_t, uint32_t> fileSlot_;
  std::vector<Slots> files_;
  std::vector<std::unique_ptr<T[]>> chunks_;
  uint32_t count_ = 0;
  // Points into files_, which a new file may move: Slot sets it anew then.
  mutable uint64_t lastFile_ = 0;
  mutable const Slots* lastSlots_ = nullptr;
};

enum class Role : uint8_t {
  DeclValue = 0,
  StructLitType = 1,
  StructLitField = 2,
  Return = 3,
  AssignValue = 4,
  CallArg = 5,
  UnaryOperand = 6,
  BinaryOperand = 7,
  CatchSubject = 8,
  Callee = 9,
  ArrayElem = 10,
  FieldDefault = 11,
  Yield = 12,
  TupleElem = 13,
  CatchDefault = 14,  // the default or handler block of a catch
};

// The role a child node plays in its parent. One is kept for nearly every
// node, so what the parent holds is read from it rather than copied here.
struct ParentLink {
  Role role = Role::DeclValue;
  // Set when the node is an expression whose expected type in the empty
  // environment is known to be its own type, or none at all: by the
  // reachability walk, or by the typing when it gave the node the type its
  // place expects. The reachability walk and the flow checks after solving
  // then have nothing to compare. Kept in the padding after `role`.
  bool settled = false;
  // The argument, element or field position; for a binary operand, 0 on the
  // left and 1 on the right.
  int32_t index = 0;
  ast::Node* parent = nullptr;

  // Role::StructLitField: the field's name.
  std::string_view name() const;
  // Role::BinaryOperand: the other operand.
  ast::Expr* sibling() const;
};
static_assert(sizeof(ParentLink) == 16);

struct PatStep {
  std::string variant;
  std::string field;
  std::string structName;
  int64_t index = 0;
  bool tuple = false;
};

// How one pattern binder reaches into what it matches.
struct MatchBindInfo {
  ast::Expr* subject = nullptr;
  ast::Type* typeNode = nullptr;
  ast::Expr* iterable = nullptr;
  std::vector<PatStep> path;
};

// An expectation: none (nothing expected), a type, or pending on a step.
struct Expectation {
  Index type = 0;
  Step step;
  bool available = false;
  bool expected = false;

  static Expectation None() { return Expectation{}; }
  static Expectation Type(Index t) { return Expectation{t, Step::Done(), true, true}; }
  static Expectation Pending(Step s) { return Expectation{0, s, false, true}; }
};

// The members of a nominal type waiting for its content query.
struct ContentSpec {
  std::vector<ast::Field*> fields;
  std::vector<ast::Variant*> variants;
  std::vector<ast::InterfaceMethod*> methods;
  int64_t env = 0;
};

// A demanded answer: the value when ok, else the step to pass on.
// Every demand returns one: `ok` sits in the spare byte at the end of the
// step, which makes the answer 16 bytes, returned in registers.
struct Answer {
  Index value = 0;
  [[no_unique_address]] Step step;
  bool ok = false;

  static Answer Ok(Index v) { return Answer{v, Step::Solved(v), true}; }
  static Answer Fail(Step s) { return Answer{0, s, false}; }
};
static_assert(sizeof(Answer) == 16);

using Bindings = std::vector<std::pair<std::string, Index>>;

// The nodes of one body that make query edges and sugar, in walk order;
// dead subtrees are skipped, nested functions are entered (their calls and
// sugar belong to the enclosing frame).
struct EdgeScanner : visitor::Visitor {
  explicit EdgeScanner(const absl::flat_hash_set<ast::NodeID>* dead) : dead(dead) {}
  bool Pre(ast::Node* n) override;
  void Post(ast::Node*) override {}

  const absl::flat_hash_set<ast::NodeID>* dead = nullptr;
  std::vector<ast::CallExpr*> calls;
  std::vector<ast::IndexExpr*> idxReads;
  std::vector<ast::AssignStmt*> idxWrites;
  std::vector<ast::BinaryExpr*> binaries;
  std::vector<ast::AssignStmt*> compounds;
  std::vector<ast::CatchExpr*> catches;
  absl::flat_hash_set<const ast::IndexExpr*> writeLHS;
  std::vector<ast::Ident*> idents;
  std::vector<ast::Type*> armTypes;
  std::vector<ast::ForInStmt*> forIns;
};

// Every expression of one body, in walk order, dead subtrees skipped.
struct ExprCollector : visitor::Visitor {
  explicit ExprCollector(const absl::flat_hash_set<ast::NodeID>* dead) : dead(dead) {}
  bool Pre(ast::Node* n) override;
  void Post(ast::Node*) override {}

  const absl::flat_hash_set<ast::NodeID>* dead = nullptr;
  std::vector<ast::Expr*> exprs;
};

// A struct field default analysed for a frame, in an environment and instance.
struct DefaultSeed {
  ast::Expr* def = nullptr;
  int64_t env = 0;
  MonomorphInstance* inst = nullptr;
  friend bool operator==(const DefaultSeed&, const DefaultSeed&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const DefaultSeed& s) {
    return H::combine(std::move(h), s.def, s.env, s.inst);
  }
};

class ExecTask;
struct DeclIndex;

class Analyzer {
 public:
  explicit Analyzer(Context& ctx);
  // An analyzer that answers nothing but the walk orders it is given: what
  // a compilation keeps of the solver once the answers are written back.
  Analyzer(Context& ctx, WalkOrders orders);
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // The program run: specialises the top-level frames, seeds the queries,
  // runs the work list and reports what kept it from finishing. Failures are
  // reported as diagnostics; it returns no error.
  void AnalyzeProgram(int64_t budget);

  // Non-demanding reads in the empty environment, for after the run.
  std::optional<Index> Value(const ast::Expr* expr);
  std::optional<Index> TypeOf(const ast::Expr* expr);
  std::optional<Index> ResolvedType(const ast::Expr* type);
  // Value and TypeOf of one expression at once: the write-back reads both
  // of every expression.
  struct ValueAndType {
    std::optional<Index> value, type;
  };
  ValueAndType ValueAndTypeOf(const ast::Expr* expr) {
    // Both questions' ids sit side by side in the node's record: it is found
    // once. Most expressions have both made as keys, or a value known to be
    // none: those are read here, the rest out of line.
    const KeyId* ids = expr != nullptr ? keyTable_.NodeIds(expr->NodeID()) : nullptr;
    if (ids == nullptr || sol_.RecordsReads()) [[unlikely]] return valueAndTypeOfSlow(expr);
    KeyId v = ids[static_cast<size_t>(Kind::Value)], t = ids[static_cast<size_t>(Kind::Type)];
    if (t >= KeyTable::kFirstMark || (v > KeyTable::kFirstMark && v != sched::kNoKey)) return valueAndTypeOfSlow(expr);
    // The value is read first, as two separate reads would.
    std::optional<Index> value;
    if (v < KeyTable::kFirstMark) value = storedResult(v);
    return {value, storedResult(t)};
  }
  // Why the resolution of a type expression in the empty environment failed.
  Cause ResolveFailure(const ast::Expr* type);
  // The steps the run has taken, over all evaluations.
  int64_t Steps() const { return sol_.Steps(); }
  // The bindings held by every environment made so far (a size, for tests).
  size_t EnvBindings() const { return envBinds_.size(); }

  // Writes the answers of the run into the context: NodeType and KnownValues
  // of every expression, the annotation types, and the query graph.
  void Writeback();
  // A condition whose type only the instances of its generic function know:
  // judged in each instance after the write-back.
  void noteInstanceCondition(const ast::ValueDecl* fn, ast::Expr* cond) { instanceConds_.emplace_back(fn, cond); }
  void noteInstanceStructLit(const ast::ValueDecl* fn, ast::StructLit* lit) { instanceLits_.emplace_back(fn, lit); }

  Context& ctx() { return ctx_; }
  sched::Scheduler& sol() { return sol_; }

  // ---- Query protocol ----
  KeyId keyID(const Key& key);
  // The id of a key already made, or kNoKey.
  KeyId findKey(const Key& key) const { return keyTable_.Find(key); }
  Key keyOf(KeyId id) const {
    const KeyRecord& r = keys_[id];
    return Key{r.kind(), r.node(), r.idx(), r.env()};
  }
  const KeyRecord& keyRecord(KeyId id) const { return keys_[id]; }
  // Registers the key for the shared runner, asking about `expr`.
  void addQuery(KeyId key, ast::Expr* expr, bool charged);
  KeyId keyCount() const { return static_cast<KeyId>(keys_.size()); }
  // The value of `expr`; `required` when the program needs it known, which
  // gives its evaluation the full budget instead of that of an attempt.
  Answer need(ast::Expr* expr, int64_t env, bool required = false);
  Answer needKnown(ast::Expr* expr, int64_t env) { return need(expr, env, true); }
  Answer needType(ast::Expr* expr, int64_t env);
  Answer needResolveType(ast::Expr* type, int64_t env);
  // ok once the content key is done, however it finished.
  std::pair<Step, bool> needContent(Index type);
  Step execBlock(ast::Block* block, int64_t env);
  bool isFnBody(const ast::Block* block) const { return fnBodies_.contains(block->NodeID()); }
  // The value of a function's body in the environment of a call.
  Answer bodyValue(ast::ArrowExpr* arrow, int64_t env);
  // Registers a query without demanding it (seeding).
  // The answer of a question at environment 0 that depends on nothing and
  // is worked out on the spot instead of as a key: the value, type and
  // denoted type of a primitive type name. A program writes a few type
  // names per function, and each would otherwise make three keys.
  std::optional<Index> onTheSpot(Kind kind, const ast::Expr* expr, int64_t env);
  // Answers on the spot when onTheSpot does, recording that the question
  // was asked.
  std::optional<Index> askOnTheSpot(Kind kind, const ast::Expr* expr, int64_t env) {
    // Only a primitive's name at environment 0 is answered on the spot.
    if (env != 0 || expr->kind() != ast::NodeKind::Ident) return std::nullopt;
    return askNameOnTheSpot(kind, expr);
  }
  std::optional<Index> askNameOnTheSpot(Kind kind, const ast::Expr* expr);
  // Marks the question about the name of the primitive p as answered on the
  // spot, and gives the answer.
  Index markOnTheSpot(Kind kind, const ast::Expr* expr, intern::PrimKind p);
  // Whether the value of a name at environment 0 is known to be none without
  // a query (a parameter, a binder, a mutable local), marking its value
  // slot so: asking again reads the mark, and reading the value finds none.
  bool askNoValueOnTheSpot(const ast::Expr* expr, int64_t env);
  // The same for a name known not to be a primitive's.
  bool askNoValueOfName(const ast::Ident* id);
  // Whether a name known not to be a primitive's has no compile-time value,
  // as its value query would find; marks nothing.
  bool holdsNoValue(const ast::Ident* id);
  void seedValue(ast::Expr* expr, int64_t env);
  void seedType(ast::Expr* expr, int64_t env);
  void seedResolveType(ast::Expr* type, int64_t env);
  // Seeds the questions `kinds` about `expr` at environment 0, in order;
  // each is Value, Type or ResolveType, whose ids share the node's record,
  // found once for them all. The seeding asks a handful of combinations,
  // each made for its kinds (see query.cc).
  template <Kind... kinds>
  void seedAtZero(ast::Expr* expr);
  // The answer of a number literal's type question at environment 0, when
  // it has one: the type its value is made at.
  std::optional<Index> answeredLiteralType(const ast::Expr* lit, int64_t env);
  void drainSolver() { sol_.Run(); }

  // Environments: interned binding maps, 0 the empty one. Those made by
  // compile-time calls and the interpreter are charged against the budget.
  int64_t internEnv(Bindings bindings, bool charged);
  Bindings envBindings(int64_t env) const;
  bool envEmpty(int64_t env) const { return envStart_[env] == envStart_[env + 1]; }
  const Index* envLookup(int64_t env, std::string_view name) const;
  int64_t envChild(int64_t env, const std::string& name, Index value);
  // Every value and environment the evaluator makes is kept, so a step that
  // copies many elements (a large environment, an array or struct rebuilt
  // to change one part) counts them against the budget, which then bounds
  // memory as well as steps. A few elements cost nothing beyond the step.
  void chargeCopy(size_t elements);

  // Dependency records of declaration reads.
  void recordFileInput(const ast::Node* node);
  void recordDeclSetRead();
  // The value declaration a symbol names, an import followed to the one it
  // brings in. A declaration of the program itself, with no reads recorded,
  // is the common case and costs no call.
  ast::ValueDecl* declForSym(const Symbol* symbol) {
    if (symbol == nullptr || symbol->Decl == nullptr) return nullptr;
    if (!sol_.RecordsReads()) {
      if (auto* decl = ast::As<ast::ValueDecl>(symbol->Decl)) return decl;
    }
    return declForSymSlow(symbol);
  }
  ast::ValueDecl* declForSymSlow(const Symbol* symbol);
  ast::ValueDecl* declForIdent(const ast::Ident* ident);

  // A counted solved answer: poisoned when the running root is over budget.
  Step finish(Index value) {
    if (value == 0 || value > ctx_.Pool.Len()) [[unlikely]] badAnswer();
    if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
    return Step::Solved(value);
  }
  [[noreturn]] static void badAnswer();
  static Step unsupported() { return Step::Poisoned(Cause::Unsupported); }

  // A pool entry never moves, and interning hashes the whole entry: each
  // primitive type is interned once, and asked for again costs no call.
  Index prim(intern::PrimKind kind) {
    Index idx = primIndex_[static_cast<size_t>(kind)];
    return idx != 0 ? idx : internPrim(kind);
  }
  Index internPrim(intern::PrimKind kind);
  // The i32 value of an integer literal, as an evaluation reads it.
  Index i32Literal(const ast::IntLit* lit);
  Index unit();
  Index intVal(int64_t n, Index type);
  // An integer value taken to another integer type and wrapped to its
  // width, as the generated code converts it; any other value unchanged.
  Index retypeInt(Index value, Index type);
  // A value taken to the type of the place it initialises, at any depth:
  // its integers to that place's integer types, the elements of a sequence
  // to an array's element type or a tuple's member types.
  Index retypeDeep(Index value, Index type);
  // A sequence literal's element values taken to the type the literal has
  // where it stands, when an element is written as a bare literal (which an
  // evaluation reads as an i32) or as a sequence literal holding one.
  Step retypeSeqLiteral(ast::Expr* lit, const std::vector<ast::Expr*>& elems, std::vector<Index>& values,
                        int64_t env);
  // The value of a type whose bytes are all zero, as an array literal
  // without elements fills its array: 0, 0.0 and false in every field,
  // element and member, with `scalars` the number of them. Other types
  // (pointers, slices, enums, unions) have no such compile-time value.
  Answer zeroValue(Index type, uint64_t& scalars, int depth = 0);
  // An integer value taken to the builtin integer type an annotation names.
  Index intToAnnotation(const ast::Node* annotation, Index value);
  std::optional<int64_t> intValue(Index value) const;
  Index floatVal(Index type, double x);
  Index boolVal(bool v);
  bool isValueKind(Index idx) const;
  // An integer, float, string or boolean value: the kinds the language's own
  // operators work on.
  bool isPrimValue(Index idx) const;
  // The type a compile-time value carries: integers, floats, enums and
  // structs theirs, a boolean bool; 0 for the others.
  Index typeOfValue(Index value);
  uint32_t wordSize() const { return ctx_.targetLayout().WordSize; }

  // ---- Parent links and holes ----
  // Asked for nearly every expression by the typing and the checks: no call.
  const ParentLink* parentOf(const ast::Node* node) const {
    if (node == nullptr || node->NodeID() == 0) return nullptr;
    return parent_.Find(node->NodeID());
  }
  const MatchBindInfo* matchBindOf(ast::NodeID id) const;

  // ---- Query bodies ----
  Step solveValue(ast::Expr* expr, int64_t env);
  Step typeOfExpr(ast::Expr* expr, int64_t env);
  Step solveResolveType(ast::Expr* type, int64_t env);
  Step solveContent(Index type);
  Step solveExec(ExecTask& task);

  // ---- Expected types ----
  Expectation expectedType(const ast::Node* node, int64_t env);
  // The same, for a node whose parent link the caller has read already
  // (null when it has none).
  Expectation expectedTypeAt(const ParentLink* link, int64_t env);
  // True when expectedTypeAt gives no type by the tree alone, whatever the
  // environment and the answers it would ask for; false when it must be
  // asked.
  bool expectsNothing(const ParentLink* link) const;
  // Records that a node's expected type at environment 0 is its own type.
  void settleExpectation(const ast::Node* node);

  // ---- Operators ----
  Step solveBinary(ast::BinaryExpr* binary, int64_t env);
  Step solveUnary(ast::UnaryExpr* unary, int64_t env);
  Step solveLogical(ast::BinaryExpr* binary, int64_t env);
  std::optional<Index> applyUnaryOp(std::string_view name, Index value);
  std::optional<Index> primUnary(std::string_view name, Index value);
  std::optional<Index> primBinary(std::string_view name, Index left, Index right);
  // The value of an operator over literals and names the environment binds,
  // worked out without a query; `ops` counts its operators. Empty when a
  // query is needed.
  std::optional<Index> immediateValue(ast::Expr* expr, int64_t env, int64_t& ops);
  std::optional<Index> immediateBinary(ast::BinaryExpr* binary, int64_t env, int64_t& ops);

  // ---- Type expressions and content ----
  Step evalAsType(ast::Expr* expr, int64_t env);
  Step resolveStructDecl(ast::ValueDecl* decl, ast::StructExpr* body, int64_t env);
  Step resolveEnumDecl(ast::ValueDecl* decl, std::vector<ast::Variant*> variants, int64_t env);
  Step resolveInterfaceDecl(ast::ValueDecl* decl, ast::InterfaceExpr* body, int64_t env);
  Answer resolveFnType(const std::vector<ast::Param*>& params, ast::Type* ret, int64_t env);
  std::pair<Step, bool> contentDeep(Index type, absl::flat_hash_set<Index>& visited);
  Step resolveGenericTypeCall(ast::CallExpr* call, int64_t env);
  // The type a function body returns as its only value, when it is one; a
  // block body is walked once and the finding kept.
  ast::Expr* peekTypeBody(ast::Expr* body);

  // ---- Calls ----
  Step solveCall(ast::CallExpr* call, int64_t env);
  // The value of a call of `arrow` with `bindings`, made from `callerEnv`;
  // a call nested deeper than kMaxCallDepth fails with the budget's cause.
  Answer invokeArrow(ast::ArrowExpr* arrow, const Bindings& bindings, int64_t callerEnv);
  bool isTypeCtorCall(ast::Ident* callee);
  // The enum type an expression names: (is enum, the resolution's answer).
  std::pair<bool, Answer> tryEnumType(ast::Expr* expr, int64_t env);
  Step makeEnumValue(Index type, std::string_view variant, const std::vector<ast::Expr*>& args, int64_t env);
  std::vector<std::string> closureKnownNames(ast::ArrowExpr* arrow);

  // ---- Function values, closures, catch and ranges ----
  // The type of an arrow: FnType for a function declaration's arrow, a
  // ClosureType of that signature and the captures' environment otherwise.
  Step typeOfArrow(ast::ArrowExpr* arrow, int64_t env);
  // The type an arrow gives one of its parameters: the written type, or for
  // an untyped or `_` parameter the expected signature's parameter at its
  // position. Uses and captures of a parameter read their type here, so
  // they see what the arrow gave it and not the written `_`.
  Answer arrowParamType(ast::Param* param, int64_t env);
  ast::ArrowExpr* arrowOfParam(const ast::Param* param) const;
  // The structural struct of a closure's captures, in capture order; 0
  // without captures.
  Answer closureEnvType(const ClosureInfo& info, int64_t env);
  // A captured binding's type from its declaration; loop variables and
  // pattern binders have none.
  Answer typeOfBindingSym(const Symbol* sym, int64_t env);
  // `try e`, `e catch d`, `e catch { ... }`: the success payload of the
  // optional or result subject.
  Step typeOfCatch(ast::CatchExpr* c, int64_t env);
  Step rangeType(int64_t env);
  bool isRangeType(Index t) const;

  // ---- Flow narrowing and pattern binders ----
  // A name whose symbol has NarrowAfter: after a diverging test, or in the
  // branches of an `if` testing its type or literal value.
  Step typeOfTailNarrow(const Symbol* sym, int64_t env);
  Step finishNarrow(const Symbol* sym, Index subject, const std::vector<Index>& start, const std::vector<Index>& kept,
                    bool literal);
  struct SwitchRemaining {
    std::vector<Index> members;
    Step step;
    bool ok = false;
  };
  // The members no diverging arm of the switch covers.
  SwitchRemaining switchNarrowRemaining(ast::SwitchStmt* sw, const std::vector<Index>& members, int64_t env);
  struct TestedType {
    Index type = 0;  // 0: no type is tested
    bool equality = false;
    Step step;
    bool ok = false;
  };
  TestedType tailNarrowType(ast::IfStmt* stmt, int64_t env);
  // A name with NarrowPattern in a switch arm: the member the arm's single
  // pattern names. Not ok (pass the step on) while the pattern's type is
  // being resolved; member 0 when none: the name keeps its declared type.
  struct ArmMember {
    Index member = 0;
    Step step;
    bool ok = false;
  };
  ArmMember unionArmMember(Index unionType, ast::Pattern* pattern, int64_t env);
  // `name: T` in a pattern over a union subject: the member T names. When
  // it does not apply, the binder has the written type.
  struct BinderNarrow {
    Index type = 0;
    Step step;
    bool ok = false;
    bool applies = false;
  };
  BinderNarrow narrowBinderType(ast::BindPattern* bind, ast::Type* type, int64_t env);
  // The type of a pattern binder (NamePattern, BindPattern) or of a for-in
  // variable (Binding), followed from its subject along its path.
  Step typeOfMatchBinding(ast::Node* binder, int64_t env);
  // One step of a binder's path; 0 when the step does not fit the type.
  Answer applyPatStep(Index t, const PatStep& step);
  Step rangeVariableType(ast::RangeExpr* range, int64_t env);
  // The counter type of a range loop from its bounds' types (0 for an
  // untyped integer bound); the known-block interpreter counts in it too.
  Index rangeCounterType(Index left, Index right);

  // ---- Calls by callee shape (calls_typing.cc) ----
  Step typeOfCall(ast::CallExpr* call, int64_t env);
  Step typeOfNonIdentCall(ast::CallExpr* call, int64_t env);
  Step typeOfDynCall(ast::CallExpr* call, ast::ComputedName* name, int64_t env);
  Step typeOfFnValueCall(ast::Expr* callee, int64_t env);
  Step typeOfGeneralCalleeCall(ast::CallExpr* call, int64_t env);
  // NotCallable once per callee span.
  void emitNotCallable(ast::Expr* callee, Index type);
  // The FnType of a function or closure type; 0 for any other type.
  Index fnSigOf(Index type);
  // Bindings of a callee's known parameters; not ok: the step to pass on.
  struct BindResult {
    Bindings bindings;
    Step step;
    bool ok = false;
  };
  // Known type parameters, written or inferred from the ordinary arguments,
  // added to `into`.
  BindResult bindFreeFnKnownParams(ast::ArrowExpr* arrow, ast::CallExpr* call, int64_t env, Bindings into = {});
  // Only the written known arguments whose values are known, for the
  // expectations of the ordinary arguments.
  BindResult explicitKnownBindings(ast::ArrowExpr* arrow, ast::CallExpr* call, int64_t env);
  // The type a known type parameter takes from the ordinary arguments (0
  // when none binds it).
  Answer inferKnownParam(ast::ArrowExpr* arrow, size_t position, ast::CallExpr* call, int64_t env);
  Index matchTypeVar(const ast::Node* declared, Index argType, std::string_view name);
  Answer resolveReturnType(ast::ArrowExpr* arrow, int64_t env);
  Answer arrowBodyType(ast::Expr* body, int64_t env);
  std::optional<Index> optionalType(Index type);
  // Expectations of call arguments.
  Expectation callArgExpectation(const ParentLink& link, int64_t env);
  Expectation fnValueArgExpectation(ast::Expr* callee, size_t index, int64_t env);
  Expectation variantArgExpectation(ast::CallExpr* call, std::string_view name, size_t index, int64_t env);
  Expectation enumVariantPayloadType(Index enumType, std::string_view name, size_t index);
  // Whether `_` may stand as the linked call argument: (legal, step, ok).
  struct Legality {
    bool legal = false;
    Step step;
    bool ok = true;
  };
  Legality underscoreCallArgLegal(const ParentLink& link, int64_t env);

  // ---- Intrinsics and optional casts (intrinsics.cc) ----
  Step typeOfIntrinsicCall(ast::CallExpr* call, const Symbol* symbol, int64_t env);
  std::optional<Index> optionalPointerElem(Index type);
  std::optional<Index> optionalEnumPayload(Index type);
  // (step, pass on): pass on means the call's type waits for `step`.
  std::pair<Step, bool> recordOptionalInCast(ast::CallExpr* call, Index optional, int64_t env);
  std::pair<Step, bool> recordCPtrOptionalOut(ast::CallExpr* call, Index callee, int64_t env);

  // ---- Method candidates and lookup (methods.cc) ----
  // Mode 1 keeps value receivers, 2 type receivers, 0 both.
  // The list stays in place for the analyzer's life.
  const std::vector<ast::ArrowExpr*>& collectMethodCandidates(const ast::Node* site, Index subject,
                                                              std::string_view name, size_t argc, int mode);
  std::vector<ast::ArrowExpr*> filterRankMethodCandidates(const ast::Node* site, Index subject, int64_t env,
                                                          const std::vector<ast::ArrowExpr*>& candidates);
  std::vector<ast::ArrowExpr*> methodCandidates(const ast::Node* site, Index subject, std::string_view name,
                                                size_t argc, int mode, int64_t env);
  // Why a method the ranking passed over does not serve the subject; empty
  // when it is not passed over for its receiver.
  std::string excludedMethodHint(const ast::ArrowExpr* method, Index subject, const ast::Node* site, int64_t env);
  // The first value-receiver candidate, or null.
  ast::ArrowExpr* resolveMethod(const ast::Node* site, Index subject, std::string_view name, size_t argc);
  std::vector<ast::ArrowExpr*> interfaceMethodCandidates(Index subject, std::string_view name, size_t argc);
  ast::InterfaceExpr* interfaceDecl(std::string_view name);
  std::vector<ast::ArrowExpr*> captureMethodCandidates(const ast::Node* site, Index subject, std::string_view name,
                                                       size_t argc);
  bool satisfiesAtSite(const ast::Node* site, Index type, const intern::InterfaceType& iface);
  bool unrepresentableConcrete(Index type);
  // Whether a witness of `concrete` (a pointer layer stripped) for `iface`
  // was refused because a method that serves a slot by its name has another
  // signature than the interface's.
  bool implementationMismatched(Index concrete, Index iface) const;
  const Symbol* flavorOfDepth(const ast::Expr* e, int depth);
  bool placeAddressable(const ast::Expr* e);
  bool placeKnownImmutable(ast::Expr* e, int64_t env);
  // The declarations by name, built once from the files in order.
  const DeclIndex& declIndex();
  const std::vector<ast::ValueDecl*>* freeFnDecls(std::string_view name);
  // The first top-level declaration whose value is `arrow`, or null.
  ast::ValueDecl* topDeclOfArrow(const ast::ArrowExpr* arrow);

  // The user method behind a binary operator on its operand's type; none
  // for a built-in operand type.
  struct OperatorMethod {
    ast::ArrowExpr* method = nullptr;
    Index subject = 0;
    bool swap = false;
  };
  OperatorMethod operatorMethod(ast::BinaryExpr* binary, int64_t env);

  // ---- Overloads and union receivers (overloads.cc) ----
  // A chosen function: ok with the arrow, else the step to pass on.
  struct Pick {
    ast::ArrowExpr* arrow = nullptr;
    Step step;
    bool ok = false;
  };
  Pick dispatchMethod(const ast::Node* site, Index subject, std::string_view name, const std::vector<ast::Expr*>& args,
                      int64_t env, int mode);
  // Decided (ok) when the name has two or more candidates of fitting arity.
  Pick dispatchFreeFn(ast::CallExpr* call, std::string_view name, const std::vector<ast::Expr*>& args, int64_t env,
                      token::Span span);
  Pick selectOverload(const std::vector<ast::ArrowExpr*>& candidates, const std::vector<ast::Expr*>& args,
                      int64_t env, token::Span span, std::string_view name, const ast::Node* site);
  struct Rank {
    int rank = 0;
    Step step;
    bool ok = false;
  };
  Rank channelRank(const ast::ArrowExpr* arrow, int64_t env, bool underCatchSite);
  bool underCatch(const ast::Node* node);
  std::vector<ast::ArrowExpr*> freeFnCandidates(std::string_view name, size_t argc);
  struct MemberBindings {
    Bindings bindings;
    std::vector<Index> knownArgs;  // by parameter position
    size_t explicitCount = 0;
    Step step;
    bool ok = false;
  };
  MemberBindings unionMemberCallBindings(ast::CallExpr* call, ast::ArrowExpr* method, Index member, int64_t env);
  struct UnionDispatch {
    std::vector<Index> members;
    std::vector<ast::ArrowExpr*> arrows;  // one per member
    Index type = 0;                       // the union of the members' return types
    Step step;
    bool ok = false;
  };
  UnionDispatch dispatchUnionMethod(ast::FieldExpr* field, ast::CallExpr* call, Index subject, int64_t env, int mode);
  void emitUnionMethodMissing(ast::FieldExpr* field, Index member);

  // ---- Interpreter helpers ----
  // (Step, chosen block, ok): ok with no block when nothing is chosen.
  struct Branch {
    Step step;
    ast::Block* block = nullptr;
    bool ok = false;
  };
  Branch chooseBranch(ast::IfStmt* stmt, int64_t env);

  // ---- Frame specialisation ----
  struct FrameSpec {
    absl::flat_hash_map<ast::NodeID, bool> knownConds;
    absl::flat_hash_set<ast::NodeID> deadNodes;
    // Every condition asked had its answer: walking the body again in the
    // same environment would find the same.
    bool settled = true;
  };
  FrameSpec specializeFrame(ast::Node* body, int64_t env);
  // The settled specialisations of the top-level bodies at environment 0,
  // made before the program run, by body: the reachability walk takes them
  // instead of walking each body again. Most fold nothing and are only
  // listed, by number.
  std::vector<ast::NodeID> plainProgramFrames_;
  absl::flat_hash_map<ast::NodeID, FrameSpec> programSpecs_;

  // ---- Names, members, indexing, receivers (names.cc) ----
  Step typeOfIdent(ast::Ident* ident, int64_t env);
  Step typeOfField(ast::FieldExpr* field, int64_t env);
  Step typeOfIndex(ast::IndexExpr* index, int64_t env);
  // Whether the place may be written; demands types but never blocks.
  bool placeWritable(ast::Expr* expr, int64_t env);
  // A method call's receiver: mode 1 a value (its type), mode 2 a type (a
  // static call), mode 0 untyped. Not ok: the step to pass on.
  struct Receiver {
    Index type = 0;
    int mode = 0;
    Step step;
    bool ok = false;
  };
  Receiver dispatchReceiver(ast::Expr* recv, int64_t env);
  // The receiver's type parameters bound to a concrete receiver type; none
  // when the method's receiver is not written as a generic type call.
  std::optional<Bindings> methodReceiverBindings(const ast::ArrowExpr* method, Index subject);
  int64_t methodReceiverEnv(const ast::ArrowExpr* method, Index subject);
  std::optional<Index> interfaceMethodReturn(Index iface, std::string_view name);
  std::optional<Index> interfaceMethodParam(Index iface, std::string_view name, size_t i);
  // The enum type a bare variant name denotes where it stands; not ok with
  // a neutral step when the expectation gives none.
  Answer bareVariantType(std::string_view name, ast::Expr* expr, int64_t env, bool payloadless);
  // The error type a single-form error name stands for where an error is
  // expected: applies, and ready with the type or not with the step.
  struct ErrorUse {
    Index type = 0;
    Step step;
    bool ready = false;
    bool applies = false;
  };
  ErrorUse singleFormErrorUse(ast::Ident* ident, ast::ValueDecl* decl, int64_t env);

  // ---- Blocks, if and switch values (blocks.cc) ----
  // A type found in control flow: ok false passes `step` on; `found` tells
  // whether a value (or a return with a value) was there.
  struct Yield {
    Index type = 0;
    Step step;
    bool ok = false;
    bool found = false;
  };
  // A function body's type: its first return's (also inside an if's
  // then-block), else the unit type.
  Step typeOfBlock(const std::vector<ast::Stmt*>& stmts, int64_t env);
  Yield typeOfBlockReturn(const std::vector<ast::Stmt*>& stmts, int64_t env);
  Step typeOfValueBlock(ast::Block* block, int64_t env);
  Yield blockYield(ast::Block* block, int64_t env);
  Yield blockTailType(ast::Block* block, int64_t env);
  // The values of a block's valued breaks, outside nested value blocks and
  // functions, in walk order.
  static std::vector<ast::Expr*> valuedBreaks(ast::Block* block);
  Step typeOfIfExpr(ast::IfStmt* stmt, int64_t env);
  Step typeOfSwitchExpr(ast::SwitchStmt* stmt, int64_t env);

  // ---- Diagnostics ----
  void emitInferHole(ast::Ident* ident, std::string_view context);
  // ComptimeBudgetExceeded at a rule that needed the value, once per node.
  void reportBudget(const ast::Node* at);

  // The program's files: Files, else the entry alone.
  std::vector<ast::File*> programFiles() const;
  // Walks the subtree of node (a whole file, or any node in one) from the
  // walk order recorded when the analyzer was made, with the calls of
  // visitor::Walk; eachNode calls pre alone, and false skips the children.
  void walk(visitor::Visitor& v, ast::Node* node) const { visitor::Walk(v, node, walkOrderOf(node)); }
  template <class F>
  void eachNode(ast::Node* node, F&& pre) const {
    visitor::EachNode(node, walkOrderOf(node), pre);
  }
  // The walk order of the file whose identity the node carries, recorded
  // when the analyzer was made (the tree no longer changes from then on);
  // null for a node of no program file.
  const visitor::Preorder* walkOrderOf(const ast::Node* node) const;

  // ---- Instances, reachable frames, desugaring, witnesses, analyses ----
  // (instance.cc, reach.cc, frames_body.cc, desugar.cc, witness.cc,
  // analyses.cc)
  using Enqueue = std::function<void(ast::ValueDecl*, int64_t, MonomorphInstance*)>;
  struct BuiltInstance {
    MonomorphInstance* inst = nullptr;
    Step step;
    bool ok = false;
  };
  // The instance query of a call in an environment: registered, read back.
  void registerInstance(ast::CallExpr* call, int64_t env);
  MonomorphInstance* readCallInst(ast::CallExpr* call, int64_t env);
  Step solveInstance(ast::CallExpr* call, int64_t env);
  BuiltInstance buildInstance(ast::ValueDecl* decl, ast::ArrowExpr* arrow, Index recv, std::vector<Index> recvBindings,
                              Bindings names, std::vector<Index> tuple);
  // The environment an instance's body is analysed in.
  int64_t instanceEnv(const MonomorphInstance* inst) const;
  // The first top-level declaration whose value is the arrow.
  ast::ValueDecl* topLevelDeclOf(const ast::ArrowExpr* arrow) const;
  void recordFieldDefaultOwner(Index structType);

  // The steps of the pass after the program run.
  void recordFnValueDecls();
  void materializeReachable();
  std::optional<Index> overlayType(ast::Expr* expr, int64_t env);
  Index resultErrPayload(Index type);
  Index arrowReturnType(ast::ValueDecl* decl, int64_t env);
  void checkUnresolvedMethodCall(ast::CallExpr* call, int64_t env);
  void emitUnknownMethod(token::Span span, std::string_view name, Index type, ast::Node* site, size_t argc, int mode,
                         int64_t env);
  void resolveClosureWitness(ast::ArrowExpr* arrow, ClosureInfo* info, int64_t env, MonomorphInstance* inst);
  // The nodes that the analyses around the write-back act on, in walk
  // order, found in one pass over the program's files instead of a walk per
  // analysis. Only the shape of the tree decides which nodes are listed.
  struct ProgramSites {
    std::vector<ast::ArrowExpr*> arrowsWithBody;
    std::vector<ast::SwitchStmt*> switches;
    // Switches, if-patterns, destructuring declarations and assignments.
    std::vector<ast::Node*> bindings;
    std::vector<ast::ReturnStmt*> valueReturns;
    std::vector<ast::Block*> valuedBreakBlocks;
    // The written types checked for arrays of run-time length.
    std::vector<ast::Type*> lengthTypes;
    // The local bindings and parameters of functions checked against the
    // largest frame, each with the function whose frame holds it.
    std::vector<ast::Node*> frameValues;
    std::vector<const ast::ArrowExpr*> frameOwners;
  };
  ProgramSites collectProgramSites() const;
  void recordFnConcreteReturns(const ProgramSites& sites);
  void recordStability(const ProgramSites& sites);
  void recordCanPanic();
  void recordValuedBreaks(const ProgramSites& sites);
  void checkRuntimeLengthArrays(const ProgramSites& sites);
  void checkFrameValueSizes(const ProgramSites& sites);
  void recordSymbolValues();
  void recordSwitchArmTypes(const ProgramSites& sites);
  bool checkingOnly() const { return checkingOnly_; }
  // The for-in statement iterates the type without methods.
  bool builtinIterable(Index type);

 private:
  struct ReachWalk;
  struct MethodPick {
    ast::ArrowExpr* arrow = nullptr;
    Index type = 0;
    int mode = 0;
    Step step;
    bool ok = false;
  };
  struct OverloadPick {
    ast::ArrowExpr* arrow = nullptr;
    Step step;
    bool ok = false;
  };
  struct UnionMemberBinding {
    Bindings names;
    std::vector<Index> tuple;
    int64_t prefix = 0;
    Step step;
    bool ok = false;
  };
  struct UnionPick {
    Step step;
    bool done = false;
  };
  Step countedAnswer();
  Step solveFreeInstance(ast::CallExpr* call, ast::Ident* callee, int64_t env);
  Step solveMethodInstance(ast::CallExpr* call, ast::FieldExpr* field, int64_t env);
  UnionPick solveUnionMethodInstances(ast::CallExpr* call, ast::FieldExpr* field, Index recv, int64_t env, int mode);
  Step bindKnownParams(ast::ArrowExpr* arrow, ast::CallExpr* call, size_t k, int64_t prefix, int64_t env,
                       Bindings& names, std::vector<Index>& tuple);
  void recordCallTarget(ast::CallExpr* call, int64_t env, MonomorphInstance* inst, int64_t prefix);
  void recordDefaultArgs(ast::CallExpr* call, const ast::ArrowExpr* arrow);
  static std::vector<Index> receiverBindingList(const ast::ArrowExpr* arrow, const Bindings& bindings);
  // Where the instance query meets receiver typing, method dispatch,
  // overload selection and inference (instance.cc).
  MethodPick instanceReceiver(ast::Expr* recv, int64_t env);
  MethodPick instanceMethod(ast::FieldExpr* field, Index recv, ast::CallExpr* call, int64_t env, int mode);
  ast::ArrowExpr* instanceResolveMethod(Index recv, std::string_view name, size_t argc);
  Bindings instanceReceiverBindings(const ast::ArrowExpr* arrow, Index recv);
  UnionDispatch instanceUnionDispatch(ast::FieldExpr* field, ast::CallExpr* call, Index recv, int64_t env, int mode);
  UnionMemberBinding instanceUnionMemberBindings(ast::CallExpr* call, ast::ArrowExpr* arrow, Index member,
                                                 int64_t env);
  OverloadPick instanceOverload(ast::CallExpr* call, ast::Ident* callee, int64_t env);
  Answer instanceInferKnown(ast::ArrowExpr* arrow, size_t l, ast::CallExpr* call, int64_t env);
  Answer instanceReturnType(ast::ArrowExpr* arrow, int64_t env);

  void enqueueFrame(ReachWalk& w, ast::ValueDecl* decl, int64_t env, MonomorphInstance* inst, bool mark);
  void drainFrames(ReachWalk& w, const Enqueue& enqueue);
  void processFrame(ast::ValueDecl* decl, ast::Node* body, int64_t env, MonomorphInstance* inst,
                    const Enqueue& enqueue);
  void forceEmitMainErrorMethods(const Enqueue& enqueue);
  void forceEmitMethod(Index recv, std::string_view name, const Enqueue& enqueue);
  void typeFieldDefaultsUnderOwners();
  void typeInstanceDefaults(Index type, MonomorphInstance* owner);
  bool stampableKnownValue(Index v) const;
  void stampKnownIdents(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst);
  void checkInstanceDefault(Index type, std::string_view name, ast::Expr* def, int64_t env);

  void processFrameBody(ast::ValueDecl* decl, ast::Node* body, int64_t env, MonomorphInstance* inst,
                        const Enqueue& enqueue);
  void seedBodyEdges(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env);
  void recordBodyOverlays(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env,
                          MonomorphInstance* inst);
  void stampParamOverlays(const std::vector<ast::Expr*>& exprs, MonomorphInstance* inst);
  void stampSubstOverlays(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst);
  void recordInstanceClosures(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst);
  Index instanceConcreteReturn(ast::ArrowExpr* arrow, int64_t env);
  void enqueueReachableCallees(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env,
                               MonomorphInstance* inst, const Enqueue& enqueue);
  void enqueueFieldDefaultEdges(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst,
                                const absl::flat_hash_set<ast::NodeID>* dead, const Enqueue& enqueue);
  void analyzeDefault(const EdgeScanner& scan, const std::vector<ast::Expr*>& exprs, int64_t env,
                      MonomorphInstance* inst);
  std::vector<DefaultSeed> usedDefaultSeeds(const std::vector<ast::Expr*>& exprs, int64_t env,
                                            MonomorphInstance* inst, absl::flat_hash_set<DefaultSeed>& seen,
                                            const Enqueue& enqueue);

  // Desugaring into @-method calls and catch switches (desugar.cc).
  void synthIndexEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst);
  void synthBinaryEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst);
  void synthCompoundEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst);
  void synthForInEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst);
  std::vector<ast::Expr*> synthCatchEdges(const EdgeScanner& scan, int64_t env, MonomorphInstance* inst,
                                          ast::ArrowExpr* frameArrow);
  ast::CallExpr* synthCall(token::Span span, ast::Expr* recv, std::string_view method, std::vector<ast::Expr*> args);
  bool exprIsTypeValue(ast::Expr* expr, int64_t env);
  bool compoundReplaces(ast::BinaryExpr* b, int64_t env);
  // Binary, compound, for-in and catch substitutions go to the instance and,
  // unless the instance binds something, to the context as well.
  template <typename K, typename V>
  void storeSubst(MonomorphInstance* inst, std::optional<absl::flat_hash_map<K*, V*>> Overlays::*member, K* key,
                  V* value);
  struct CatchDesugar {
    ast::SwitchStmt* sw = nullptr;
    ast::Expr* extra = nullptr;
    bool ok = false;
  };
  CatchDesugar desugarCatch(ast::CatchExpr* c, int64_t env, ast::ArrowExpr* arrow);
  bool catchDefaultIsHandler(ast::Expr* def, int64_t env);

  // Witnesses (witness.cc).
  void followInterfaceImpls(const std::vector<ast::Expr*>& exprs, int64_t env, MonomorphInstance* inst,
                            const Enqueue& enqueue);
  void noteUnionInterfaceReceiver(ast::CallExpr* call, const std::vector<MonomorphInstance*>& members, int64_t env);
  // False when no witness can be built: the concrete type does not serve
  // every slot of the interface.
  bool reachInterfaceImpl(ast::Node* site, ast::Node* at, Index concrete, Index iface, int64_t env,
                          MonomorphInstance* inst, const Enqueue& enqueue);
  struct MethodWitness {
    Witness* witness = nullptr;
    std::vector<MonomorphInstance*> insts;
  };
  std::optional<MethodWitness> resolveWitness(ast::Node* site, Index concrete, Index iface);
  void recordWitness(ast::Node* at, Witness* w, MonomorphInstance* inst);
  std::vector<Index> referencedEnclosingKnowns(ast::ArrowExpr* arrow, int64_t env, MonomorphInstance* inst);
  // The node whose expectation a node's expectation is: itself, or the
  // first one up its chain of yields that does not yield.
  const ast::Node* yieldTop(const ast::Node* node);
  absl::flat_hash_map<const ast::Node*, const ast::Node*> yieldTop_;
  // The (concrete, interface) pairs whose witness found a method of another
  // signature than the interface's, or none taking the slot's arguments.
  absl::flat_hash_set<std::pair<Index, Index>> mismatchedImpls_;
  // Receivers of methods declared on an interface whose concrete type has no
  // witness for it, in the order they were reached; reported once each.
  struct UnservedReceiver {
    ast::Expr* receiver = nullptr;
    ast::Node* declaredType = nullptr;
    Index concrete = 0;
    Index iface = 0;
  };
  std::vector<UnservedReceiver> unservedReceivers_;

  absl::flat_hash_map<KeyId, MonomorphInstance*> callInst_;
  absl::flat_hash_map<const MonomorphInstance*, int64_t> instEnv_;
  bool checkingOnly_ = false;
  // Unknown methods already reported, by file and span.
  absl::flat_hash_set<std::tuple<ast::File*, uint32_t, uint32_t>> emittedUnknownMethod_;

 public:

  // ---- Assignability, holes and minimal unions, C types ----
  // The pure relations of flow.h; a question asked inside a computation
  // records its dependency on the declaration set.
  const Flow& flow() const { return flow_; }
  bool assignable(Index from, Index to) const { return flow_.assignable(from, to); }

  // Holes of declared types (holes.cc). The values that constrain a hole
  // are typed in an inference environment, where an annotation holding a
  // hole gives no expectation.
  int64_t holeInferenceEnv(int64_t env);
  bool inHoleInference(int64_t env) const;
  bool annotationHasHoles(ast::Node* type) const;
  Step inferReturnHole(ast::ArrowExpr* arrow, ast::Ident* hole, int64_t env);
  Step inferAnnotationHole(ast::ValueDecl* decl, ast::Ident* hole, int64_t env);
  std::pair<Step, bool> constrainHoleFromExpr(ast::Expr* type, ast::Expr* value, ast::Ident* hole, int64_t env,
                                              std::vector<Index>& candidates);
  struct BareVariant {
    Answer answer;
    bool applies = false;
  };
  // A single-form error name passed where the hole is a failure type: its
  // own error type; none when the rule does not apply.
  std::optional<Answer> singleFormErrorArg(ast::Expr* type, ast::Expr* arg, ast::Ident* hole);
  BareVariant bareVariantHoleConstraint(ast::Expr* type, ast::Expr* leaf, ast::Ident* hole, int64_t env);
  std::pair<ast::Variant*, const std::vector<ast::Param*>*> returnFamilyVariant(ast::CallExpr* family,
                                                                               std::string_view name);
  // The arrow of the type function a type call names, when it has a body.
  ast::ArrowExpr* familyArrow(ast::CallExpr* family);
  // The hole stands where only failure variants of Result or Optional use it.
  bool holeAllowsEmptySet(ast::Expr* type, ast::Ident* hole);
  Answer propagateHoleConstraint(ast::Expr* type, ast::CatchExpr* t, ast::Ident* hole, int64_t env);
  void collectHoleBindings(ast::Node* node, Index t, absl::flat_hash_map<ast::NodeID, Index>& out);
  Step finishHoleConstraints(ast::Expr* type, ast::Ident* hole, int64_t env, const std::vector<Index>& candidates,
                             std::string_view context);
  // Minimal unions: like types merge structurally, the rest is a union.
  Index mergeToMinimalUnion(const std::vector<Index>& types);
  Index mergePair(Index a, Index b);
  std::optional<Index> mergeGenericStruct(Index a, Index b);
  std::optional<Index> mergeGenericEnum(Index a, Index b);
  // The members of a (or a itself), then those of b not yet present.
  Index unionOf(Index a, Index b);

  // The C namespace and C twins (ctypes.cc). A not-ok answer with a step
  // that is not blocked means "not a C type" or "not a C call".
  Index cInt() const;
  Answer cTypeValue(Symbol* symbol, int64_t env);
  Answer cCallType(ast::CallExpr* call, ast::FieldExpr* callee, int64_t env);
  // The c_enum declaration and enumerator an access names.
  std::optional<std::pair<ast::CEnumDecl*, std::string>> cEnumMember(ast::FieldExpr* e);
  Step resolveCTwin(ast::CTwinType* twin, Index operand);
  std::optional<std::vector<intern::FieldEntry>> cStructTwinFields(ast::CTwinType* twin, const std::string& text,
                                                                   const intern::StructType& s);
  void diagCTwin(ast::CTwinType* twin, std::string_view which, const std::string& operand, std::string_view field,
                 const std::string& reason);
  void diagOpaqueFields(const std::vector<ast::Field*>& fields, const std::vector<intern::FieldEntry>& entries);
  // The type is, or holds by value, an opaque C struct.
  bool containsOpaque(Index t);
  // By-value recursion. The two checks run once after solving; each type
  // and each capture site is reported once.
  bool valueReaches(Index t, Index target, absl::flat_hash_set<Index>& visited) const;
  bool hasValueCycle(Index t) const;
  void emitRecursiveValueType(Index t, const ast::Node* at);
  void checkRecursiveValueTypes();
  bool reachesFnSig(Index t, Index sig, absl::flat_hash_set<Index>& visited) const;
  void checkClosureSelfCapture();
  void checkInstanceConditions();
  void checkInstanceStructLits();
  void checkInterfaceReceivers();
  std::vector<std::pair<const ast::ValueDecl*, ast::Expr*>> instanceConds_;
  std::vector<std::pair<const ast::ValueDecl*, ast::StructLit*>> instanceLits_;

 private:
  friend class ParentCollector;
  friend void KeepOnlyWalkOrders(Context& ctx);
  void collectParents();
  void seedProgram();
  bool diagnoseKnownRecursion();
  void emitPendingFailure(std::shared_ptr<Diagnostic> d);
  Step typeOfKnown(ast::KnownExpr* known, int64_t env);
  Step typeOfLiteral(ast::Expr* lit, int64_t env, bool isFloat);
  Step typeOfBinary(ast::BinaryExpr* binary, int64_t env);
  Step typeOfUnary(ast::UnaryExpr* unary, int64_t env);
  Step typeOfComposite(ast::Expr* expr, ast::Type* written, size_t count, int64_t env);
  Step solveIdent(ast::Ident* ident, int64_t env);
  Step solveHole(ast::Ident* ident, int64_t env);
  Step solveFieldRead(ast::FieldExpr* field, int64_t env);
  Step solveStructLit(ast::StructLit* lit, int64_t env);
  Step solveTuple(ast::TupleExpr* tuple, int64_t env);
  Step solveSeq(ast::ArrayLit* lit, int64_t env);
  Step solveIndex(ast::IndexExpr* index, int64_t env);
  Step solveCatch(ast::CatchExpr* c, int64_t env);
  Step solveTypeOf(ast::TypeOfExpr* t, int64_t env);
  Step solveSizeAlign(ast::Expr* operand, int64_t env, bool align);
  Step solveFreeCall(ast::CallExpr* call, ast::Ident* callee, int64_t env);
  Step solveMethodCall(ast::CallExpr* call, ast::FieldExpr* field, int64_t env);
  Step invokeWithArgs(ast::ArrowExpr* arrow, const std::vector<ast::Expr*>& args, int64_t env, bool typeArgs);
  Step invokeClosure(Index closure, const std::vector<ast::Expr*>& args, int64_t env);
  Step buildClosureValue(ast::ArrowExpr* arrow, int64_t env);
  Answer bindArg(ast::Param* param, ast::Expr* arg, int64_t env);
  Index bindIntToParam(ast::Param* param, Index value);
  Step resolveArray(ast::ArrayType* array, int64_t env);
  Step resolveRange(ast::RangeExpr* range, int64_t env);
  Step structuralStruct(ast::StructExpr* body, int64_t env);
  Step structuralEnum(ast::EnumExpr* body, int64_t env);
  Step internInterface(ast::InterfaceExpr* body, intern::OriginKey origin, int64_t env);
  std::optional<Index> internGenericTypeBody(ast::ValueDecl* decl, const std::vector<Index>& args, ast::Expr* body,
                                             int64_t env);
  Index rekeyGenericResult(ast::ValueDecl* decl, const std::vector<Index>& args, uint32_t site, Index t);
  void deferContent(Index type, ContentSpec spec);
  bool freeFnNameOverloaded(std::string_view name);
  bool declaredBody(const ast::Node* body) const;

  Context& ctx_;
  // ValueAndTypeOf for a node whose record is not at hand, or with a mark.
  ValueAndType valueAndTypeOfSlow(const ast::Expr* expr);
  std::optional<Index> storedResult(KeyId k) {
    uint32_t result = 0;
    if (!sol_.Result(k, &result)) return std::nullopt;
    return result;
  }
  sched::Scheduler sol_;
  KeyTable keyTable_;
  // Millions of records in a large program, freed with the analyzer.
  sched::Scheduler::PerKey<KeyRecord> keys_;
  // The pool index of each primitive type, once asked; 0 before.
  std::array<Index, 32> primIndex_{};
  // The same for the unit type and the two booleans (false, true).
  Index unitIndex_ = 0;
  std::array<Index, 2> boolIndex_{};
  // The integer values made last, a slot per hash of type and number: a
  // compile-time loop makes the same few values again and again, and one
  // found here is neither written out in digits nor interned again. A pool
  // entry never changes, so a slot that matches is right; the next value
  // hashed to a slot takes it over.
  struct IntMemo {
    Index type = 0;  // 0: empty
    Index entry = 0;
    int64_t n = 0;
  };
  std::array<IntMemo, 256> intMemo_{};
  // The operators worked out on the spot last, a slot per hash of node and
  // environment, with how many operators their value took. An operand
  // worked out ahead of a sibling that needs a query (the sum in
  // `p.x + p.y + f(a)`) is asked again each time the query that waits on
  // that sibling runs: its value and count are found here, as working it
  // out anew would give them. Only values found are kept: whether one is
  // found can change (a struct's members settle), a value found cannot.
  struct ImmediateMemo {
    const ast::Expr* expr = nullptr;
    int64_t env = 0;
    int64_t ops = 0;
    Index value = 0;
  };
  std::array<ImmediateMemo, 256> immediateMemo_{};
  // The numbers of names bound last, a slot per hash of where the name's
  // text is; a slot counts only when its name reads the same.
  struct NameMemo {
    const char* data = nullptr;
    uint32_t id = 0;
  };
  std::array<NameMemo, 64> nameMemo_{};
  QueryRunner runner_{*this};
  // One binding of an interned environment: the number of its name in
  // envNames_, and its value.
  struct EnvBinding {
    uint32_t name = 0;
    Index value = 0;
    friend bool operator==(const EnvBinding&, const EnvBinding&) = default;
  };
  std::span<const EnvBinding> envSpan(int64_t env) const {
    return {envBinds_.data() + envStart_[env], envBinds_.data() + envStart_[env + 1]};
  }
  uint32_t envNameID(std::string_view name);
  uint32_t envNameIDSlow(std::string_view name);
  int64_t internEnvSorted(std::span<const EnvBinding> sorted, bool charged);
  // The bindings of every environment, one after another, each sorted by
  // name number (its canonical form: equal maps share an id, and ids count
  // up in order of first interning); environment i holds the bindings from
  // envStart_[i] to envStart_[i + 1]. A compile-time loop makes an
  // environment per iteration, so one costs 8 bytes a binding, its start
  // and a slot in envID_, with no heap block or name string of its own.
  std::vector<EnvBinding> envBinds_;
  std::vector<uint32_t> envStart_{0, 0};
  std::vector<std::string> envNames_;
  absl::flat_hash_map<std::string, uint32_t> envNameIDs_;
  std::vector<EnvBinding> envScratch_;
  static size_t hashEnv(std::span<const EnvBinding> b) {
    uint64_t h = b.size();
    for (const EnvBinding& x : b) h = (h ^ (uint64_t{x.name} << 32 | x.value)) * 0x9E3779B97F4A7C15ull;
    return absl::Hash<uint64_t>{}(h);
  }
  // The ids of the interned environments, hashed and compared by the
  // bindings they name.
  struct EnvIDKey {
    const Analyzer* a;
    using is_transparent = void;
    size_t operator()(uint32_t id) const { return hashEnv(a->envSpan(id)); }
    size_t operator()(std::span<const EnvBinding> b) const { return hashEnv(b); }
    bool operator()(uint32_t x, uint32_t y) const { return x == y; }
    bool operator()(std::span<const EnvBinding> b, uint32_t id) const { return same(b, a->envSpan(id)); }
    bool operator()(uint32_t id, std::span<const EnvBinding> b) const { return same(b, a->envSpan(id)); }
    static bool same(std::span<const EnvBinding> x, std::span<const EnvBinding> y) {
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  };
  // Ids fit 32 bits, as every key holds its environment in 32 bits.
  absl::flat_hash_set<uint32_t, EnvIDKey, EnvIDKey> envID_{0, EnvIDKey{this}, EnvIDKey{this}};
  std::vector<uint8_t> envCharged_;
  // Per environment, how many compile-time calls deep it was made: every
  // level keeps its keys and environments for the rest of the solve, so
  // unbounded recursion is cut off by depth long before the step budget.
  std::vector<uint32_t> envDepth_;
  absl::flat_hash_map<Index, ContentSpec> content_;

  NodeTable<ParentLink> parent_;
  // The walk order of each program file.
  WalkOrders orders_;
  size_t programNodes_ = 0;  // the nodes of the program's files
  absl::flat_hash_map<ast::NodeID, MatchBindInfo> matchBind_;
  absl::flat_hash_map<ast::NodeID, ast::ArrowExpr*> returnHole_;
  absl::flat_hash_map<const ast::CatchExpr*, ast::ArrowExpr*> catchArrow_;
  // peekTypeBody's findings per block body: every call site asks about its
  // callee, on each resumption.
  absl::flat_hash_map<const ast::Block*, ast::Expr*> typeBodyOf_;
  absl::flat_hash_set<ast::NodeID> fnSigHole_;
  // The blocks that are a function's body: a `return` leaves them with
  // their value, where it leaves any other block for its function.
  absl::flat_hash_set<ast::NodeID> fnBodies_;
  absl::flat_hash_map<ast::NodeID, ast::ValueDecl*> annotationHole_;
  absl::flat_hash_set<ast::NodeID> emittedInferHole_;
  absl::flat_hash_set<ast::NodeID> emittedBudget_;
  absl::flat_hash_map<std::pair<ast::NodeID, int64_t>, bool> condFacts_;
  // Calls, methods and overloads.
  std::shared_ptr<DeclIndex> declIndex_;  // shared: its deleter is made where it is complete
  // The candidates of a method name, once per lookup context: the scope at
  // the site, the file's method scope, the subject's flavour symbol, the
  // subject type, the name, the argument count and the receiver mode. Every
  // input is fixed once resolution is done, and a template's holes ask the
  // same few questions thousands of times.
  using MethodLookupKey =
      std::tuple<const Scope*, const Scope*, const Symbol*, Index, std::string, size_t, int, bool>;
  absl::node_hash_map<MethodLookupKey, std::vector<ast::ArrowExpr*>> methodLookups_;
  // The operator method an operand's type declares, by type and operator:
  // looked up without a site, it depends on nothing else.
  absl::flat_hash_map<uint64_t, ast::ArrowExpr*> operatorMethods_;
  // The method a type declares by name and argument count, looked up
  // without a site for the desugarers, which ask it for every operator of
  // every frame: by (type << 32 | count, name), the names kept beside.
  absl::flat_hash_map<std::pair<uint64_t, std::string_view>, ast::ArrowExpr*> siteFreeMethods_;
  std::deque<std::string> siteFreeMethodNames_;
  // The answers of that map asked for lately, in front of it: hashing the
  // name costs more than the rest of the question. The name is the map's
  // own kept copy; a head of 0 is empty.
  struct SiteFreeMemo {
    uint64_t head = 0;
    std::string_view name;
    ast::ArrowExpr* method = nullptr;
  };
  std::array<SiteFreeMemo, 32> siteFreeMemo_{};
  // The operator methods asked for lately, in front of the map: a program
  // asks about a few types and operators over and over. A key of 0 is empty.
  struct OperatorMemo {
    uint64_t key = 0;
    ast::ArrowExpr* method = nullptr;
  };
  std::array<OperatorMemo, 32> operatorMemo_{};
  absl::flat_hash_set<std::pair<int64_t, int64_t>> emittedNotCallable_;
  absl::flat_hash_set<std::pair<int64_t, int64_t>> emittedUnionMissing_;
  absl::flat_hash_set<std::tuple<int64_t, int64_t, std::string>> emittedAmbiguous_;

  // Assignability, holes and minimal unions, C types.
  Index internMerged(intern::Value merged);
  absl::flat_hash_map<Index, bool> opaqueMemo_;
  absl::flat_hash_set<Index> emittedRecursiveType_;
  Flow flow_{ctx_, [this] {
               if (sol_.Current() != sched::kNoKey) recordDeclSetRead();
             }};
  // The arrow of every parameter, for the types the arrow gives them.
  absl::flat_hash_map<const ast::Param*, ast::ArrowExpr*> paramArrow_;
};

// The primitive kind of a primitive type name ("void" is none).
std::optional<intern::PrimKind> primKindByName(std::string_view name);

// The operator table: a binary operator's "@" method, whether its operands
// swap and whether the method's result is negated.
struct OpMethod {
  std::string_view name;
  bool swap = false;
  bool negate = false;
};
std::optional<OpMethod> binaryOpDesugar(token::Kind op);

// Whether every path through the statements ends in `return` or `panic`.
bool stmtsDiverge(const std::vector<ast::Stmt*>& stmts);
// The literal an `if` compares a narrowed name with, and whether the test is
// an equality (a pattern counts as one); no literal when there is none.
struct TailLiteral {
  const ast::Expr* literal = nullptr;
  bool equality = false;
};
TailLiteral tailNarrowLiteral(const ast::IfStmt* stmt);
bool literalMatchesMember(const intern::Pool& pool, const ast::Expr* lit, Index member);

bool isUntypedNumericExpr(const ast::Expr* e);
// A name bound to no declaration, alone or called (`Red`, `Circle(2)`): a
// variant whose enum only the surrounding code gives.
bool bareVariantExpr(const Context& ctx, const ast::Expr* e);
// True for the `_` placeholder.
bool isHoleIdent(const ast::Node* n);
// The symbol a node resolved to, or null.
inline const Symbol* symbolOf(const Context& ctx, const ast::Node* n) {
  auto it = ctx.Symbols.Of.find(n);
  return it == ctx.Symbols.Of.end() ? nullptr : it->second;
}
// An expectation still waiting on the answer's step.
inline Expectation passOn(const Answer& a) { return Expectation::Pending(a.step); }

// The values an arrow returns: its expression body, or the values of the
// returns of its block body outside nested arrows; `order`, when given, is
// the walk order of the arrow's file.
std::vector<ast::Expr*> factoryReturnValues(ast::ArrowExpr* arrow, const visitor::Preorder* order = nullptr);
// The `_` holes of a type expression outside nested function types and
// arrows; none for a bare `_`.
std::vector<ast::Ident*> returnTypeHoles(ast::Node* type);
bool isUntypedIntExpr(const ast::Expr* e);

// Instances and frames: the count of leading known parameters, the
// signature of a function or closure type, the receiver type aligned to the
// declared pointer constness, the call a substitute stands on, the values a
// function body returns (outside nested functions).
size_t leadingKnownParams(const ast::ArrowExpr* arrow);
// A leading `known T: type` parameter.
bool isKnownTypeParam(const ast::Param* p);
// An instance that binds something: receiver type parameters or known
// arguments.
bool instanceIsGeneric(const intern::Pool& pool, const MonomorphInstance* inst);
// A binary operator's source text ("" for none); whether a binary operator
// on the type needs an @-method.
std::string_view operatorSourceSym(token::Kind op);
bool operatorNeedsMethod(const intern::Pool& pool, Index t);
// The names of the enclosing function's receiver type parameters and known
// parameters that the closure mentions, in that order.
std::vector<std::string> referencedEnclosingKnownNames(const ast::ArrowExpr* closure, const ast::ArrowExpr* enclosing);
const intern::FnType* sigOf(const intern::Pool& pool, Index t);
Index alignReceiverConst(intern::Pool& pool, const ast::Node* declared, Index recv);
ast::CallExpr* substCall(ast::Expr* sub);
std::vector<ast::Expr*> factoryReturnValues(const ast::ArrowExpr* arrow);

}  // namespace ryn::transform::solver
