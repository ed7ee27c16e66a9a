// The state of lowering one function (the producer) and the failure
// collector shared by every producer of one run. Statements (stmt.cc),
// expressions (expr.cc), value conversion (coerce.cc) and calls (call.cc)
// are all methods of the producer; lower.cc makes it and drives the pass.
//
// Every lowering method answers a node, or null when the construct could not
// be lowered; the failure has then been recorded once, where it was found,
// and callers give up without a second message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "ast/ast.h"
#include "transform/module/module.h"
#include "support/error.h"
#include "token/line_map.h"
#include "transform/context.h"
#include "transform/lir/lir.h"
#include "transform/solver/flow.h"

namespace ryn::transform::lower {

using intern::Index;
using intern::PrimKind;
using lir::LabelID;
using lir::SlotID;
namespace module = transform::module;

// The failure collector of one run of the pass.
class LowerErrors {
 public:
  explicit LowerErrors(const Context& ctx) : ctx_(ctx) {}
  // Records "lower: cannot lower <what> (<place of node>)" unless that exact
  // text was recorded before.
  void add(std::string_view what, const ast::Node* node);
  bool empty() const { return msgs_.empty(); }
  // The messages joined by "\n" in the order of their first report.
  support::Error err() const;

 private:
  const Context& ctx_;
  std::vector<std::string> msgs_;
  absl::flat_hash_set<std::string> seen_;
  // One line map per file that had a failure, made on its first one: a file
  // with many failures must not be rescanned for each.
  absl::flat_hash_map<const ast::File*, token::LineMap> lines_;
};

// One enclosing target of break and continue.
struct LoopScope {
  std::string label;  // "" without one
  LabelID exit = 0;   // the Block a break leaves
  LabelID cont = 0;   // the Loop a continue restarts; 0 for blocks
  SlotID result = 0;  // the slot a valued break stores into
  Index resultTy = 0;
  bool hasResult = false;
};

// The local names in scope and the slots they are bound to: a stack of
// bindings, the innermost last. A block marks the scope on entry and
// restores the mark on exit, which undoes its own bindings (and brings back
// the ones they shadowed) without copying the names of the blocks around it.
// A function binds few names, which a scan from the innermost finds sooner
// than a hash of the name would; past kScanned bindings the stack is indexed
// by name instead, so a function of many locals stays linear.
class NameScope {
 public:
  static constexpr size_t kScanned = 32;
  // The slot of the innermost binding of `name`, or null.
  const SlotID* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void bind(const std::string& name, SlotID slot);
  size_t mark() const { return stack_.size(); }
  void restore(size_t mark);
  // Empty again, keeping the room the tables have grown to.
  void clear() {
    stack_.clear();
    innermost_.clear();
    indexed_ = false;
  }

 private:
  struct Binding {
    std::string name;
    SlotID slot = 0;
    // Indexed only: the position of the binding of the same name this one
    // shadows, -1 for none.
    int64_t shadowed = -1;
  };
  void index(size_t at);
  std::vector<Binding> stack_;
  // Indexed only: the position of each name's innermost binding.
  absl::flat_hash_map<std::string, int64_t> innermost_;
  bool indexed_ = false;
};

// A member of an aggregate: its position and type.
struct Member {
  int64_t pos = 0;
  Index type = 0;
};

struct CaptureInfo {
  int64_t field = 0;
  Index ty = 0;
};

// A statement lowers to a node, to nothing (a declaration of a type inside a
// body), or fails.
struct Lowered {
  lir::Node* node = nullptr;
  bool ok = false;
  static Lowered Fail() { return {nullptr, false}; }
  static Lowered None() { return {nullptr, true}; }
  static Lowered Of(lir::Node* n) { return {n, n != nullptr}; }
};

// A checked access to one element: the statements that evaluate the
// subject and the index and check the index, then a builder of the element's
// address (fresh nodes at each call).
struct ElementAccess {
  std::vector<lir::Node*> checks;
  std::function<lir::Node*()> addr;
};

// The stand-ins for the instances of generic functions that the solver has
// not recorded: made by lowering the first time a call needs one, and kept
// for the rest of the run so that every caller names the same function.
struct PendingInstances {
  std::vector<module::Func> queue;  // instances still to lower
  // Emitted names of the plain declarations, built once per run: every
  // function's calls look names up here.
  absl::flat_hash_map<const ast::ValueDecl*, std::string> declEmit;
  // The functions whose bodies hold a witness reference, whose slots the
  // receiver thunks fill in: no other body needs to be searched for one.
  absl::flat_hash_set<const lir::Fn*> witnessRefs;
  // The names in scope of the function being lowered: one table for the
  // run, emptied for each function, so a function of a few locals does not
  // pay for growing a table of its own.
  NameScope names;
  // The slots of the function being lowered, in a list kept from the one
  // before so that it does not grow slot by slot.
  std::vector<lir::SlotInfo> slots;
  // The pool entries of the unit type and of each primitive type, interned
  // the first time a function asks (0: not yet) and then read here: every
  // function and many nodes ask, and an interning hashes its key each time.
  Index unit = 0;
  std::array<Index, 256> prims{};
};

// One name bound by a pattern: its type and the LIR that computes its value,
// evaluated only once the pattern has matched.
struct PatBind {
  std::string name;
  Index ty = 0;
  lir::Node* value = nullptr;
};

// A fresh read of a value kept in a slot, one new node per call.
using Reader = std::function<lir::Node*()>;

// A pattern's test (null: it always matches) and the names it binds.
struct PatternMatch {
  lir::Node* cond = nullptr;
  std::vector<PatBind> binds;
  bool ok = false;
  static PatternMatch Fail() { return {}; }
};

// How an if with a pattern tests its subject: what runs first (the subject
// stored once), the test (null: always matches; the false constant: never)
// and the names bound after the test held.
struct BindingCond {
  lir::Node* setup = nullptr;
  lir::Node* test = nullptr;
  std::vector<PatBind> binds;
  bool ok = false;
};

class Producer {
 public:
  Producer(Context& ctx, const module::RuntimeModule& mod, const module::Func& f, LowerErrors& errs,
           PendingInstances& pending);
  // Lowers the whole function; always answers one, whose body may be
  // incomplete when failures were recorded.
  lir::Fn* lowerFunc();

  // ---- lower.cc: shared services ----
  Index nodeType(const ast::Node* node) const {
    if (node == nullptr) return 0;
    ast::NodeID id = node->NodeID();
    // The entry itself, not a copy of it in a found-or-not record: every
    // expression asks, most more than once.
    if (f_.Instance != nullptr) {
      if (const Index* t = f_.Instance->Overlays.NodeType.Find(id)) return *t;
    }
    const Index* t = ctx_.NodeType.Find(id);
    return t == nullptr ? 0 : *t;
  }
  bool deadNode(const ast::Node* node) const;
  std::optional<bool> knownCond(const ast::IfStmt* s) const;
  void skip(std::string_view what) { errs_.add(what, cur_); }
  Index returnTypeOf() const;
  Index resultType() const;
  Index paramType(size_t i) const;
  Index annotationType(const ast::Node* annotation) const;
  SlotID addSlot(std::string name, Index type);
  void bindName(const std::string& name, SlotID slot);
  LabelID newLabel() { return ++nextLabel_; }
  Index prim(PrimKind kind) const;
  Index intConst(int64_t n) const;
  // A fresh unnamed slot holding `value`: its Let and a reader of it.
  std::pair<lir::Node*, std::function<lir::Node*()>> temp(lir::Node* value, Index type);

  template <class T>
  T* make(Index ty, lir::NodeID src) {
    return ctx_.LIRNodes->New<T>(lir::Meta{ty, src});
  }
  template <class T>
  T* make(Index ty, const ast::Node* src) {
    return make<T>(ty, src != nullptr ? src->NodeID() : 0);
  }
  lir::Block* block(Index ty, const ast::Node* src, LabelID label, std::vector<lir::Node*> stmts);
  lir::Block* block(Index ty, lir::NodeID src, LabelID label, std::vector<lir::Node*> stmts);
  lir::Node* boolConst(const ast::Node* src, bool value);

  // ---- stmt.cc ----
  std::vector<lir::Node*> stmts(const std::vector<ast::Stmt*>& list);
  std::vector<lir::Node*> scopedStmts(const std::vector<ast::Stmt*>& list);
  Lowered stmt(ast::Stmt* s);
  lir::Node* stmtBlock(ast::Block* b);
  lir::Node* blockStmt(ast::BlockStmt* s);
  Lowered valueDecl(ast::ValueDecl* d);
  Lowered assign(ast::AssignStmt* s);
  Lowered identAssign(ast::Ident* id, ast::AssignStmt* s);
  Lowered returnStmt(ast::ReturnStmt* s);
  Lowered ifStmt(ast::IfStmt* s);
  Lowered forStmt(ast::ForStmt* s);
  Lowered breakStmt(ast::BreakStmt* s);
  Lowered continueStmt(ast::ContinueStmt* s);

  // ---- panic.cc ----
  Lowered panicStmt(ast::PanicStmt* s);
  Lowered deferStmt(ast::DeferStmt* s);
  Lowered recoverStmt(ast::RecoverStmt* s);
  Index panicBindingType(ast::RecoverStmt* s);
  lir::Node* recoverBindingRead(ast::Ident* id);

  // ---- expr.cc ----
  lir::Node* expr(ast::Expr* e);
  lir::Node* knownConst(ast::Expr* e);
  lir::Node* constNode(ast::Expr* e, Index value);
  lir::Node* literalConst(ast::Expr* e);
  lir::Node* ident(ast::Ident* id);
  lir::Node* typeValueConst(ast::Expr* e, Index value);
  ast::ValueDecl* topLevelValueDecl(ast::Ident* id);
  Index declValueType(ast::ValueDecl* decl);
  // The declaration and slot type of a name kept in a global slot.
  std::optional<std::pair<ast::ValueDecl*, Index>> globalSlotDecl(ast::Ident* id);
  void literalAsInteger(lir::Node* n, Index& t);
  lir::Node* binary(ast::BinaryExpr* e);
  lir::Node* shortCircuit(ast::BinaryExpr* e);
  lir::Node* unary(ast::UnaryExpr* e);
  Index callType(ast::CallExpr* call);
  ast::ValueDecl* resolveCalleeValueDecl(ast::Ident* id);
  lir::Node* ifExpr(ast::IfStmt* s);
  lir::Node* ifExprFlow(ast::IfStmt* s, Index want);
  lir::Node* blockValueFlow(ast::Block* b, Index want);
  lir::Node* valuedBreakBlock(ast::Block* b, Index want);
  bool exprYieldsValue(ast::Expr* e);
  // Whether control never reaches the statement after this one: it
  // returns, panics, breaks or continues on every path.
  bool leaves(const ast::Stmt* st) const;
  // Whether the block has no value to give and leaves instead.
  bool leavesWithoutValue(ast::Block* b);
  // Whether a branch of the value `if` (or of its else chain) leaves
  // without a value, so the others give theirs through a result slot.
  bool someBranchLeaves(ast::IfStmt* s);
  lir::Node* arrayLit(ast::ArrayLit* e);
  bool isTypeEntry(Index value) const;
  // The enum type a subject denotes: its solved type, the compile-time
  // result of a call, or the value of a type name.
  Index enumTypeOf(ast::Expr* subject) const;
  std::optional<std::pair<Index, size_t>> variantOf(ast::Expr* subject, std::string_view name) const;

  // ---- aggregate.cc ----
  lir::Node* fieldExpr(ast::FieldExpr* e);
  // The member of that name; a pointer is looked through once.
  std::optional<Member> fieldIndex(Index t, std::string_view name);
  // An enumerator of a C enum (`c.Color.RED`) as its constant; null when
  // the expression is no such thing.
  lir::Node* cEnumConst(ast::FieldExpr* e);
  lir::Node* structLit(ast::StructLit* lit);
  lir::Node* fieldValue(Index t, ast::Expr* e);
  lir::Node* cUnionLit(ast::StructLit* lit, Index t);
  lir::Node* tupleExpr(ast::TupleExpr* e);
  lir::Node* rangeExpr(ast::RangeExpr* e);
  // An element of an array literal converted to the element type.
  lir::Node* arrayElement(ast::Expr* e, Index elem);
  // The zero value of a type; null (without a message) when it has none.
  lir::Node* zeroValue(Index t, const ast::Node* at);
  // Runs `body` with the instance (and its known bindings) in force.
  lir::Node* withInstance(MonomorphInstance* inst, const std::function<lir::Node*()>& body);

  // ---- equality.cc ----
  // The special forms of binary operators: nothing when the form does not
  // apply, else the node, null when it failed.
  std::optional<lir::Node*> pointerArith(ast::BinaryExpr* e);
  std::optional<lir::Node*> typeValueEq(ast::BinaryExpr* e);
  std::optional<lir::Node*> stringSingletonEq(ast::BinaryExpr* e);
  std::optional<lir::Node*> byteViewEq(ast::BinaryExpr* e);
  std::optional<lir::Node*> enumDeepEq(ast::BinaryExpr* e);
  // One operand of a comparison of type values: the operand whose union
  // tag decides at run time, or the static type.
  struct TypeSide {
    ast::Expr* operand = nullptr;
    Index type = 0;
    bool isType = false;
  };
  TypeSide typeValueSide(ast::Expr* x) const;
  Index knownTypeOf(ast::Expr* x) const;
  lir::Node* unionTag(ast::Expr* operand);
  lir::Node* typeOfValue(ast::TypeOfExpr* t);
  lir::Node* singletonTypeOf(ast::TypeOfExpr* t, lir::Node* value, const std::vector<Index>& members, Index r);
  bool stringSingletonTyped(ast::Expr* x) const;
  // Whether the string value has the bytes of `text`; never fails.
  lir::Node* stringEq(lir::Node* v, std::string_view text, const ast::Node* node);
  lir::Node* byteLoop(SlotID a, SlotID b, SlotID eq, lir::Node* bound, Index bytePtr, lir::NodeID src);
  lir::Node* notOf(lir::Node* v, const ast::Node* src);
  Index typeOperand(ast::Expr* x) const;
  // sizeof (size true) or alignof of an operand.
  lir::Node* layoutQuery(ast::Expr* s, ast::Expr* operand, bool size);

  // ---- place.cc ----
  lir::Node* unaryStar(ast::UnaryExpr* e);
  Index pointeeOf(const ast::Node* node) const;
  lir::Node* addressOf(ast::UnaryExpr* e);
  lir::Node* placeAddr(ast::Expr* place, Index ptrType, lir::NodeID src);
  lir::Node* identPlace(ast::Ident* id);
  lir::Node* elemAddr(ast::IndexExpr* ix, Index ptrType);
  Index rawElemType(ast::IndexExpr* ix) const;
  lir::Node* indexExpr(ast::IndexExpr* ix);
  Lowered fieldAssign(ast::FieldExpr* fe, ast::AssignStmt* s);
  Lowered derefAssign(ast::UnaryExpr* u, ast::AssignStmt* s);
  Lowered indexAssign(ast::IndexExpr* ix, ast::AssignStmt* s);
  const intern::ArrayPointerType* arrayPointerOf(const ast::Node* node) const;
  bool rangeIndexTyped(const ast::Node* node) const;
  lir::Node* arrayOOBReason(lir::NodeID src, std::string_view text);
  std::optional<ElementAccess> arrayPointerBounds(ast::Expr* subject, ast::Expr* index, Index elem, lir::NodeID src);
  std::optional<ElementAccess> fixedArrayBounds(ast::IndexExpr* ix, Index elem);
  lir::Node* arrayPointerRead(ast::IndexExpr* ix, Index elem);
  Lowered arrayPointerWrite(ast::IndexExpr* ix, ast::AssignStmt* s, Index elem);
  lir::Node* arrayPointerSlice(ast::IndexExpr* ix, Index elem);
  SlotID indexSlot(lir::Node* value, Index from, lir::NodeID src, std::string_view reason,
                   std::vector<lir::Node*>& out);
  lir::Node* panicIf(lir::Node* cond, lir::NodeID src, std::string_view reason);
  lir::Node* panicIfNull(lir::Node* ptr, lir::NodeID src, std::string_view reason);
  lir::Node* panicIfZero(lir::Node* word, lir::NodeID src, std::string_view reason);

  // ---- forin.cc ----
  Lowered forInStmt(ast::ForInStmt* s);
  Lowered forInRange(ast::ForInStmt* s, ast::RangeExpr* r);
  Lowered forInIndexable(ast::ForInStmt* s, Index iterType, Index elem);
  Lowered forInProtocol(ast::ForInStmt* s, Index iterType);
  // A fresh i32 slot for a loop's position, with the Let that starts it at 0.
  std::pair<SlotID, lir::Node*> zeroCounter(const ast::Node* at);
  Lowered counterLoop(ast::ForInStmt* s, SlotID counter, lir::Node* length,
                      const std::function<std::optional<std::pair<lir::Node*, Index>>()>& element);

  // ---- coerce.cc ----
  lir::Node* flowExpr(ast::Expr* e, Index target, bool noWiden = false);
  lir::Node* coerceExpr(lir::Node* node, ast::Expr* e, Index target, bool noWiden);
  lir::Node* coerce(lir::Node* node, ast::Expr* e, Index from, Index to, bool noWiden);
  lir::Node* arrayAsArrayPointer(lir::Node* node, Index from, Index to);
  lir::Node* unionWrap(lir::Node* node, ast::Expr* e, Index unionType, Index member);
  lir::Node* boxValue(lir::Node* node, ast::Expr* e, Index from, Index iface);
  Witness* witnessFor(const ast::Node* node) const;
  lir::Node* structCopy(lir::Node* node, Index from, Index to);
  lir::Node* genericWiden(lir::Node* node, Index from, Index to);

  // ---- call.cc ----
  lir::Node* call(ast::CallExpr* c, bool discarded);
  lir::Node* namedFnCall(ast::CallExpr* c, ast::ValueDecl* decl, MonomorphInstance* target, bool discarded);
  lir::Node* directCall(ast::CallExpr* c, ast::ValueDecl* decl, MonomorphInstance* target, bool discarded);
  lir::Node* bareVariantConstruction(ast::CallExpr* c, ast::Ident* callee);
  lir::Node* variantConstruction(ast::CallExpr* c, Index enumType, size_t position);
  std::vector<Index> runtimeParamTypes(const ast::ArrowExpr* arrow, const MonomorphInstance* target) const;
  // Each argument converted to its parameter's type (none past the
  // parameters) and appended to `into`; false, with the failure recorded, at
  // the first argument that does not lower.
  bool flowArgs(const std::vector<ast::Expr*>& args, const std::vector<Index>& params, std::vector<lir::Node*>& into);
  MonomorphInstance* callTarget(ast::CallExpr* c) const;
  // The instance a call of a function with compile-time parameters needs
  // when the solver recorded none; null when its arguments are not known.
  MonomorphInstance* standInInstance(ast::CallExpr* c, ast::ValueDecl* decl);

  // ---- cast.cc ----
  lir::Node* castTo(ast::CallExpr* c);
  bool calleeDenotesType(ast::CallExpr* c) const;
  // The checked conversions between optionals and C pointers or integers;
  // nothing when the call is not one of them, else its node (null after a
  // failure).
  std::optional<lir::Node*> optionalCast(ast::CallExpr* c);
  lir::Node* cPtrOptionalIn(ast::CallExpr* c, Index optional, Index payload, size_t some, size_t none);
  std::optional<lir::Node*> cPtrOptionalOut(ast::CallExpr* c, Index cptr);
  lir::Node* enumOptionalIn(ast::CallExpr* c, Index optional, Index enumType, size_t some, size_t none);
  lir::Node* arrayPointerCast(ast::CallExpr* c, lir::Node* v, Index from, Index to);
  // The data pointer of an array-pointer-shaped value; any other value itself.
  lir::Node* apDataPtr(lir::Node* node, Index from, lir::NodeID src);

  // ---- method.cc ----
  lir::Node* methodCall(ast::CallExpr* c, ast::FieldExpr* callee, bool discarded);
  std::vector<MonomorphInstance*> unionCallTargets(ast::CallExpr* c) const;
  lir::Node* interfaceCall(ast::CallExpr* c, ast::FieldExpr* callee, Index iface);
  // The arguments passed at run time: compile-time ones dropped, defaults
  // appended.
  std::vector<ast::Expr*> runtimeArgs(ast::CallExpr* c) const;
  // The type a method's receiver has at run time.
  Index runtimeReceiverType(const ast::ArrowExpr* arrow, Index recv) const;
  lir::Node* receiverArg(const ast::ArrowExpr* arrow, ast::Expr* subject, Index recv);
  lir::Node* receiverAddr(ast::Expr* subject, Index ptrType);
  lir::Node* cFnCall(ast::CallExpr* c, Symbol* sym, bool discarded);

  // ---- intrinsic.cc ----
  lir::Node* intrinsicCall(ast::CallExpr* c, Symbol* sym);
  lir::Node* transmuteIntrinsic(ast::CallExpr* c, Index t);

  // ---- switch.cc: switches and the patterns of their arms ----
  lir::Node* switchStmt(ast::SwitchStmt* s);
  lir::Node* switchValue(ast::SwitchStmt* s, Index fallback = 0);
  lir::Node* armBody(ast::Stmt* body);
  lir::Node* yieldingBody(ast::Stmt* body);
  // The value of a switch or if-binding expression: a fresh slot of type t
  // that the arms lowered by `body` store into, read after them.
  lir::Node* yieldIntoSlot(const ast::Node* at, Index t, const std::function<lir::Node*()>& body);
  lir::Node* bindingArmBody(ast::Stmt* body, const std::vector<PatBind>& binds);
  Index enumOfSubject(ast::Expr* subject);
  PatternMatch enumPattern(const Reader& read, Index enumType, ast::Pattern* p, const ast::Node* at);
  PatternMatch payloadPattern(const Reader& read, Index elemType, ast::Pattern* p, const ast::Node* at);
  lir::Node* tagEqOver(lir::Node* v, size_t variant, const ast::Node* at);
  lir::Node* orCond(lir::Node* a, lir::Node* b, const ast::Node* at);
  lir::Node* andCond(lir::Node* a, lir::Node* b, const ast::Node* at);
  lir::Node* unionTagEq(lir::Node* v, size_t member, const ast::Node* at);
  bool typesShareOrigin(Index a, Index b) const;
  // The equality test of a literal pattern against a value of type `t`:
  // strings compare their bytes, scalars by value.
  lir::Node* literalEq(lir::Node* v, Index t, ast::Expr* literal, const ast::Node* at);

  // A variant named by an arm's pattern and used as a value in the arm.
  lir::Node* patternVariantValue(ast::Ident* id, Symbol* sym);
  // The test of a string literal against a string or byte view.
  lir::Node* stringLiteralEq(lir::Node* v, Index t, std::string_view text, const ast::Node* at);

  // ---- binding.cc: if-bindings, shapeof and destructuring ----
  BindingCond bindingCond(const ast::Node* at, ast::Pattern* p, ast::Expr* subject);
  Lowered ifBindingStmt(ast::IfStmt* s);
  lir::Node* ifBindingExpr(ast::IfStmt* s, Index want);
  lir::Node* shapeOfExpr(ast::ShapeOfExpr* e);
  Lowered destructureDecl(ast::ValueDecl* d);
  std::optional<std::vector<PatBind>> destructureBinds(const Reader& read, Index t, ast::Pattern* p,
                                                       const ast::Node* at);
  // ---- closure.cc ----
  ClosureInfo* closureInfoOf(ast::ArrowExpr* arrow) const;
  Witness* closureWitnessFor(const ast::ArrowExpr* arrow) const;
  Index closureValueType(const ast::ArrowExpr* arrow, const ClosureInfo* info) const;
  Index closureReturnType(const ast::ArrowExpr* arrow) const;
  // Whether a file-scope con or mut lives in a global slot, read by name,
  // rather than being recomputed where it is read.
  bool hasGlobalSlot(const ast::ValueDecl* decl, Index type) const;
  // The value of one captured name where a closure is made; null when it
  // cannot be read (no failure recorded).
  lir::Node* bindingValue(const std::string& name, ast::Node* decl, Index type, lir::NodeID src);
  lir::Node* arrowValue(ast::ArrowExpr* arrow);
  lir::Node* fnValueCall(ast::CallExpr* c, ast::Expr* callee, intern::FnType sig, bool discarded);
  // The signature a nested function is called with through its closure.
  std::optional<intern::FnType> nestedFnSig(ast::ArrowExpr* arrow, const ClosureInfo* info) const;

  // ---- union_call.cc ----
  lir::Node* unionMethodCall(ast::CallExpr* c, ast::FieldExpr* callee,
                             const std::vector<MonomorphInstance*>& instances);
  // The literal of a member's method; null after a failure.
  const ast::ArrowExpr* memberLiteral(const MonomorphInstance* inst);
  static bool takesReceiver(const ast::ArrowExpr* literal);
  // The call of one member's method with its receiver argument (null when
  // the method takes none) and the run-time arguments.
  lir::Call* memberCall(ast::CallExpr* c, MonomorphInstance* inst, const ast::ArrowExpr* literal,
                        lir::Node* receiver, const std::vector<ast::Expr*>& args);
  lir::Node* memberMethodCall(ast::CallExpr* c, ast::FieldExpr* callee, MonomorphInstance* inst);

  Context& ctx() { return ctx_; }
  Index unit() const { return unit_; }

 private:
  lir::Block* bodyBlock(ast::Expr* body);
  // switch.cc
  std::optional<lir::Node*> typePatternMatch(ast::SwitchStmt* s);
  // A switch whose subject is the type v: the arm v selects.
  lir::Node* typeValueSwitch(ast::SwitchStmt* s, Index v);
  // The type an arm's pattern names in this function (0: none).
  Index typeArmNamed(const ast::Pattern* p) const;
  lir::Node* enumSwitch(ast::SwitchStmt* s, Index enumType);
  lir::Node* matchArms(ast::SwitchStmt* s, const Reader& read, Index enumType, size_t from, bool& ok);
  lir::Node* unionSwitch(ast::SwitchStmt* s, ast::Expr* subject, Index unionType);
  lir::Node* unionArms(ast::SwitchStmt* s, const Reader& read, Index unionType, const std::string& narrow,
                       size_t from, bool& ok);
  lir::Node* valueSwitch(ast::SwitchStmt* s);
  lir::Node* literalSwitch(ast::SwitchStmt* s, ast::Expr* subject);
  lir::Node* valueArms(ast::SwitchStmt* s, const Reader& read, Index t, size_t from, bool& ok);
  lir::Node* valueArmCond(ast::SwitchStmt* s, const Reader& read, Index t, ast::Pattern* p);
  std::optional<int64_t> errorArmTag(ast::SwitchStmt* s, ast::Pattern* p);
  PatternMatch nestedEnumMatch(const Reader& read, Index enumType, ast::Pattern* p, const ast::Node* at);
  PatternMatch structFieldPatterns(const Reader& read, Index structType, ast::StructPattern* p, const ast::Node* at,
                                   std::string_view missingField);
  // binding.cc
  BindingCond staticBindingCond(const ast::Node* at, ast::Expr* subject, const std::string& name,
                                ast::Type* annotation, Index t);
  std::optional<BindingCond> singletonBindingCond(const ast::Node* at, ast::Expr* subject, const std::string& name,
                                                  Index value, Index t);
  std::optional<BindingCond> rangeBindingCond(const ast::Node* at, ast::Expr* subject, const std::string& name,
                                              ast::RangeExpr* r, Index t);
  std::optional<int64_t> knownInt(ast::Expr* e) const;
  BindingCond unionBindingCond(const ast::Node* at, ast::Pattern* p, ast::Expr* subject, Index t);
  lir::Node* ifExprYield(ast::IfStmt* s);
  lir::Node* guardedBindingBody(const std::vector<PatBind>& binds, const ast::Node* at,
                                const std::function<lir::Node*()>& then);
  lir::Node* guardedMatchBody(ast::IfStmt* s, lir::Node* test, const std::vector<PatBind>& binds,
                              lir::Node* otherwise, const std::function<lir::Node*()>& then);
  lir::Node* matchedBody(ast::IfStmt* s, const BindingCond& bc, lir::Node* otherwise,
                         const std::function<lir::Node*()>& then, bool alone);
  // One slot and Let per bound name, entered in the scope.
  std::vector<lir::Node*> letBinds(const std::vector<PatBind>& binds, const ast::Node* src);
  bool blockYieldsValue(ast::Block* b) const;
  lir::Block* foldedResultBody(Index value);
  void knownBindings(const ast::ArrowExpr* arrow, const MonomorphInstance* inst);

  Context& ctx_;
  const module::RuntimeModule& mod_;
  module::Func f_;
  lir::Fn* fn_ = nullptr;
  solver::Flow flow_;
  Index unit_ = 0;
  NameScope& scope_;
  absl::flat_hash_map<std::string, Index> known_;
  std::optional<absl::flat_hash_map<std::string, CaptureInfo>> captures_;
  SlotID envSlot_ = 0;
  LabelID nextLabel_ = 0;
  std::vector<LoopScope> loops_;
  int64_t deferSites_ = 0;
  bool hasLoopDefer_ = false;
  int inLoopDepth_ = 0;
  LowerErrors& errs_;
  PendingInstances& pending_;
  const absl::flat_hash_map<const ast::ValueDecl*, std::string>& declEmit_;
  const ast::Node* cur_ = nullptr;
  // The slot that receives the value of the switch or if-binding expression
  // being lowered (0: none) and its type.
  SlotID yieldSlot_ = 0;
  Index yieldTy_ = 0;
  bool yielding_ = false;
};

// The name of a node's kind for messages ("TypeOfExpr"); "nil" for none.
std::string construct(const ast::Node* n);
// True for an integer primitive type.
bool isIntegerType(const intern::Pool& pool, Index t);
// The function type of a function or closure type.
const intern::FnType* callableSig(const intern::Pool& pool, Index t);
bool scalarOperand(const Context& ctx, Index t);
// An array pointer, or a struct of exactly {ptr: a C pointer, len: i32}.
bool isArrayPointerLike(const intern::Pool& pool, Index t);
// The type of an array pointer's data pointer: the first field of a
// two-field struct, the C pointer to an array pointer's element, else *u8.
Index apPtrFieldType(intern::Pool& pool, Index t);

// After a successful lowering the receiver thunks fill every method table's
// slot targets (ifacethunk.cc); the LIR inliner (inline.h) runs after them.
// Searches only the bodies of `withRefs` for witness references.
void synthesizeReceiverThunks(Context& ctx, const module::RuntimeModule& mod,
                              const absl::flat_hash_set<const lir::Fn*>& withRefs);

}  // namespace ryn::transform::lower
