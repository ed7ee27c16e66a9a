// LIR: the small structured form between lowering and the code generators.
// Control flow is structured (blocks, loops, labelled branches, if, switch),
// values are expression nodes, and every node carries the interned type of
// its value and the identity of the syntax node it was lowered from.
//
//   Block#0 { Let s1 = BinOp add (Get s0) (Const 1); Return (Get s1) }
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/arena.h"
#include "transform/intern/pool.h"

namespace ryn::transform::lir {

using intern::Index;
// The identity of a syntax node (0 for none), as ast::NodeID.
using NodeID = uint64_t;

// A local slot: its position in Fn::Slots.
using SlotID = int64_t;
// Names the Block or Loop that Br and BrIf target.
using LabelID = int64_t;

#define RYN_LIR_OPS(X)                                                                      \
  X(Add, 1, "add") X(Sub, 2, "sub") X(Mul, 3, "mul") X(Div, 4, "div") X(Rem, 5, "rem")      \
  X(And, 6, "and") X(Or, 7, "or") X(Xor, 8, "xor") X(Shl, 9, "shl") X(Shr, 10, "shr")       \
  X(Eq, 11, "eq") X(Ne, 12, "ne") X(Lt, 13, "lt") X(Le, 14, "le") X(Gt, 15, "gt")           \
  X(Ge, 16, "ge") X(Neg, 17, "neg") X(Not, 18, "not")

// The operator of UnOp and BinOp.
enum class OpKind : uint8_t {
#define RYN_LIR_OP_ENUM(name, number, text) name = number,
  RYN_LIR_OPS(RYN_LIR_OP_ENUM)
#undef RYN_LIR_OP_ENUM
};

// "add", "sub", ...; "invalid" for any other value.
std::string_view String(OpKind op);

// The shape of LIR, written once as data. RYN_LIR_NODE_KINDS(X) calls X(Kind)
// once per node kind (the order of NodeKind); RYN_LIR_FIELDS_<Kind>(F) calls
// F(Category, Name) once per field after Meta, in field order. The node
// structs, Walk, Clone, Print and Verify are all expanded from these lists.
// The categories:
//   Child   a child node, never absent     Maybe  a child node, may be absent
//   List    an ordered list of children    Arms   the arms of a Switch
//   Slot    a SlotID                        Label  a LabelID
//   Int     a signed integer                Type   an interned Index
//   Text    a string                        Texts  a list of strings
//   Op      an OpKind                       Flag   a bool
//   Pairs   a list of FieldPair
#define RYN_LIR_NODE_KINDS(X)                                                                   \
  X(Block) X(Loop) X(Br) X(BrIf) X(If) X(Switch) X(Return) X(Panic) X(Let) X(Set) X(Get)        \
  X(AddrOf) X(Load) X(Store) X(PtrAdd) X(GlobalGet) X(GlobalSet) X(Const) X(Cast) X(Reinterpret) \
  X(UnOp) X(BinOp) X(SizeOf) X(AlignOf) X(MakeStruct) X(MakeArray) X(StructCopy) X(FieldGet)    \
  X(FieldSet) X(MakeVariant) X(VariantTag) X(VariantPayload) X(UnionWrap) X(UnionTag)           \
  X(UnionPayload) X(MakeClosure) X(WitnessRef) X(Call) X(CallIndirect) X(Intrinsic)             \
  X(DeferRegister) X(DeferRunAll) X(Recover)

// A labelled sequence run in order.
#define RYN_LIR_FIELDS_Block(F) F(Label, Label) F(List, Stmts)
// The body runs once; a Br to the loop's label starts it again. Lowering ends
// a loop body with such a Br and wraps the loop in a Block that a break leaves.
#define RYN_LIR_FIELDS_Loop(F) F(Label, Label) F(Child, Body)
#define RYN_LIR_FIELDS_Br(F) F(Label, Label)
#define RYN_LIR_FIELDS_BrIf(F) F(Child, Cond) F(Label, Label)
// As a value it needs Else.
#define RYN_LIR_FIELDS_If(F) F(Child, Cond) F(Child, Then) F(Maybe, Else)
#define RYN_LIR_FIELDS_Switch(F) F(Child, Subject) F(Arms, Arms) F(Maybe, Default)
#define RYN_LIR_FIELDS_Return(F) F(Maybe, Value)
#define RYN_LIR_FIELDS_Panic(F) F(Child, Reason)
#define RYN_LIR_FIELDS_Let(F) F(Slot, Slot) F(Maybe, Init)
#define RYN_LIR_FIELDS_Set(F) F(Slot, Slot) F(Child, Value)
#define RYN_LIR_FIELDS_Get(F) F(Slot, Slot)
#define RYN_LIR_FIELDS_AddrOf(F) F(Child, Place)
#define RYN_LIR_FIELDS_Load(F) F(Child, Ptr)
#define RYN_LIR_FIELDS_Store(F) F(Child, Ptr) F(Child, Value)
// Ptr advanced by Delta elements of type Elem.
#define RYN_LIR_FIELDS_PtrAdd(F) F(Child, Ptr) F(Child, Delta) F(Type, Elem)
#define RYN_LIR_FIELDS_GlobalGet(F) F(Text, Name)
#define RYN_LIR_FIELDS_GlobalSet(F) F(Text, Name) F(Child, Value)
#define RYN_LIR_FIELDS_Const(F) F(Type, Value)
// A value conversion of Operand to the node's type.
#define RYN_LIR_FIELDS_Cast(F) F(Child, Operand)
// The bits of Operand taken as the node's type.
#define RYN_LIR_FIELDS_Reinterpret(F) F(Child, Operand)
#define RYN_LIR_FIELDS_UnOp(F) F(Op, Op) F(Child, Operand)
#define RYN_LIR_FIELDS_BinOp(F) F(Op, Op) F(Child, L) F(Child, R)
#define RYN_LIR_FIELDS_SizeOf(F) F(Type, Of)
#define RYN_LIR_FIELDS_AlignOf(F) F(Type, Of)
// Field values in field order.
#define RYN_LIR_FIELDS_MakeStruct(F) F(List, Fields)
#define RYN_LIR_FIELDS_MakeArray(F) F(List, Elems)
// Field Dst of the result is field Src of From, per pair.
#define RYN_LIR_FIELDS_StructCopy(F) F(Child, From) F(Pairs, FieldMap)
#define RYN_LIR_FIELDS_FieldGet(F) F(Child, Subject) F(Int, Field)
#define RYN_LIR_FIELDS_FieldSet(F) F(Child, Subject) F(Int, Field) F(Child, Value)
#define RYN_LIR_FIELDS_MakeVariant(F) F(Int, TagIdx) F(List, Payload)
#define RYN_LIR_FIELDS_VariantTag(F) F(Child, Subject)
// Payload element Index of variant TagIdx.
#define RYN_LIR_FIELDS_VariantPayload(F) F(Child, Subject) F(Int, TagIdx) F(Int, Index)
#define RYN_LIR_FIELDS_UnionWrap(F) F(Child, Member) F(Type, MemberType)
#define RYN_LIR_FIELDS_UnionTag(F) F(Child, Subject)
#define RYN_LIR_FIELDS_UnionPayload(F) F(Child, Subject)
// Code: the emitted name of the closure body; Env: captures in order.
#define RYN_LIR_FIELDS_MakeClosure(F) F(Text, Code) F(List, Env)
// An interface witness table: the method names and, slot by slot, the
// emitted names of the implementing functions.
#define RYN_LIR_FIELDS_WitnessRef(F) F(Texts, Methods) F(Texts, SlotTargets)
// Discarded: the result is unused. CanPanic: the caller checks for a pending
// panic afterwards. ReadsFrame: the callee reads the call-frame stack. CABI:
// Target is a C function called with the platform's C convention.
#define RYN_LIR_FIELDS_Call(F)                                                               \
  F(Text, Target) F(List, Args) F(Flag, Discarded) F(Flag, CanPanic) F(Flag, ReadsFrame)     \
  F(Flag, CABI)
#define RYN_LIR_FIELDS_CallIndirect(F)                                                       \
  F(Child, Callee) F(List, Args) F(Flag, Discarded) F(Flag, CanPanic) F(Flag, ReadsFrame)
#define RYN_LIR_FIELDS_Intrinsic(F) F(Text, Name) F(List, Args)
#define RYN_LIR_FIELDS_DeferRegister(F) F(Int, Site) F(Child, Body)
// Runs the registered deferred bodies, most recent first.
#define RYN_LIR_FIELDS_DeferRunAll(F)
// A panic handler: Slot binds the panic reason.
#define RYN_LIR_FIELDS_Recover(F) F(Slot, Slot) F(Child, Body)

enum class NodeKind : uint8_t {
#define RYN_LIR_KIND_ENUM(name) name,
  RYN_LIR_NODE_KINDS(RYN_LIR_KIND_ENUM)
#undef RYN_LIR_KIND_ENUM
};

// The record name of a kind ("BinOp").
std::string_view KindName(NodeKind kind);

struct Meta {
  Index Ty = 0;      // the type of the node's value
  NodeID SrcID = 0;  // the syntax node it was lowered from

  Index Type() const { return Ty; }
  NodeID Src() const { return SrcID; }
};

// The base of every node kind. A node is handled by pointer; an absent child
// is a null pointer. Nodes are made by an Arena and never move.
struct Node {
  const NodeKind Kind;
  lir::Meta Meta;

  explicit Node(NodeKind kind, lir::Meta meta = {}) : Kind(kind), Meta(meta) {}
  virtual ~Node() = default;

  NodeID Src() const { return Meta.Src(); }
  Index Type() const { return Meta.Type(); }

  // The node as kind T, or null.
  template <typename T>
  T* As() {
    return Kind == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <typename T>
  const T* As() const {
    return Kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
};

template <NodeKind K>
struct NodeOf : Node {
  static constexpr NodeKind kKind = K;
  explicit NodeOf(lir::Meta meta = {}) : Node(K, meta) {}
};

struct SlotInfo {
  std::string Name;  // for listings
  Index Type = 0;
};

struct SwitchArm {
  std::vector<Index> Values;  // the interned constants that select the arm
  Node* Body = nullptr;
};

struct FieldPair {
  int64_t Dst = 0;  // field position in the result struct
  int64_t Src = 0;  // field position in the source struct
};

// The C++ type of each field category.
#define RYN_LIR_CXX_Child Node*
#define RYN_LIR_CXX_Maybe Node*
#define RYN_LIR_CXX_List std::vector<Node*>
#define RYN_LIR_CXX_Arms std::vector<SwitchArm>
#define RYN_LIR_CXX_Slot SlotID
#define RYN_LIR_CXX_Label LabelID
#define RYN_LIR_CXX_Int int64_t
#define RYN_LIR_CXX_Type lir::Index
#define RYN_LIR_CXX_Text std::string
#define RYN_LIR_CXX_Texts std::vector<std::string>
#define RYN_LIR_CXX_Op OpKind
#define RYN_LIR_CXX_Flag bool
#define RYN_LIR_CXX_Pairs std::vector<FieldPair>

// kPlain: no field needs its destructor run, so the node needs none.
#define RYN_LIR_FIELD_DECL(category, name) RYN_LIR_CXX_##category name{};
#define RYN_LIR_FIELD_PLAIN(category, name) &&std::is_trivially_destructible_v<RYN_LIR_CXX_##category>
#define RYN_LIR_NODE_STRUCT(kind)                                                  \
  struct kind : NodeOf<NodeKind::kind> {                                           \
    RYN_LIR_FIELDS_##kind(RYN_LIR_FIELD_DECL)                                      \
    static constexpr bool kPlain = true RYN_LIR_FIELDS_##kind(RYN_LIR_FIELD_PLAIN); \
  };
RYN_LIR_NODE_KINDS(RYN_LIR_NODE_STRUCT)
#undef RYN_LIR_NODE_STRUCT
#undef RYN_LIR_FIELD_PLAIN
#undef RYN_LIR_FIELD_DECL

// One lowered function.
struct Fn {
  std::string Name;             // the emitted name, its key in the context
  std::vector<SlotID> Params;   // parameter slots in parameter order
  std::vector<SlotInfo> Slots;  // every local slot, indexed by SlotID
  lir::Block* Body = nullptr;
  Index Result = 0;
  NodeID Src = 0;
  int64_t DeferSites = 0;
  // Some defer is registered inside a loop, so one site can be registered
  // more than once.
  bool HasLoopDefer = false;
  // A receiver thunk of a method table slot: the emitted name of the method
  // it calls. Empty for every other function.
  std::string ThunkOf{};
};

// Owns LIR nodes; they stay where they are until the arena goes. Nodes are
// placed one after another in large blocks: lowering makes a node for
// almost every expression, and one allocation each would cost more than
// making the node.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  template <typename T>
  T* New(Meta meta = {}) {
    T* node = new (blocks_.Allocate(sizeof(T), alignof(T))) T();
    node->Meta = meta;
    // Most nodes hold no list or text: their destructor does nothing, and
    // they are left out of the list the arena destroys.
    if constexpr (!T::kPlain) owning_.push_back(node);
    made_++;
    return node;
  }
  size_t Size() const { return made_; }

 private:
  std::vector<Node*> owning_;  // the nodes whose destructors free memory, in making order
  size_t made_ = 0;
  support::BlockAllocator blocks_;
};

// Pre-order walk: visit(node), then the children in field order (a
// Switch's arm bodies in arm order). An absent node visits nothing; the walk
// cannot be pruned.
void Walk(Node* node, const std::function<void(Node*)>& visit);
// The node's present children, in the order Walk visits them, for walks that
// act after a node's children or choose what to descend into.
void ForEachChild(Node* node, const std::function<void(Node*)>& visit);

// A deep copy of a tree into `arena`; null for null.
Node* Clone(Arena& arena, const Node* node);
// A deep copy of a function whose nodes live in `arena`.
Fn CloneFn(Arena& arena, const Fn& fn);

// One line per node, children indented below their parent, each with its
// kind, type, source node and scalar fields:
//   BinOp ty=7 src=0 Op=add
//     Get ty=7 src=0 Slot=0
std::string Print(const Node* node);
std::string PrintFn(const Fn& fn);

// The broken invariants of a function, one line each; empty when sound: a
// missing body or required child, a slot outside the slot table, a branch
// to a label of no enclosing Block or Loop, a parameter that names no slot,
// a node of an unknown kind.
std::vector<std::string> Verify(const Fn& fn);

}  // namespace ryn::transform::lir
