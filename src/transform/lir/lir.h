// LIR: the small structured form between lowering and the code generators.
// Control flow is structured (blocks, loops, labelled branches, if, switch),
// values are expression nodes, and every node carries the interned type of
// its value and the identity of the syntax node it was lowered from.
//
//   Block#0 { Let s1 = BinOp add (Get s0) (Const 1); Return (Get s1) }
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The 43 node kinds.
#define RYN_LIR_NODE_KINDS(X)                                                                   \
  X(Block) X(Loop) X(Br) X(BrIf) X(If) X(Switch) X(Return) X(Panic) X(Let) X(Set) X(Get)        \
  X(AddrOf) X(Load) X(Store) X(PtrAdd) X(GlobalGet) X(GlobalSet) X(Const) X(Cast) X(Reinterpret) \
  X(UnOp) X(BinOp) X(SizeOf) X(AlignOf) X(MakeStruct) X(MakeArray) X(StructCopy) X(FieldGet)    \
  X(FieldSet) X(MakeVariant) X(VariantTag) X(VariantPayload) X(UnionWrap) X(UnionTag)           \
  X(UnionPayload) X(MakeClosure) X(WitnessRef) X(Call) X(CallIndirect) X(Intrinsic)             \
  X(DeferRegister) X(DeferRunAll) X(Recover)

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

struct Block : NodeOf<NodeKind::Block> {
  LabelID Label = 0;
  std::vector<Node*> Stmts;
};
// The body runs once; a Br to the loop's label starts it again. Lowering ends
// a loop body with such a Br and wraps the loop in a Block that a break leaves.
struct Loop : NodeOf<NodeKind::Loop> {
  LabelID Label = 0;
  Node* Body = nullptr;
};
struct Br : NodeOf<NodeKind::Br> {
  LabelID Label = 0;
};
struct BrIf : NodeOf<NodeKind::BrIf> {
  Node* Cond = nullptr;
  LabelID Label = 0;
};
// As a value it needs Else.
struct If : NodeOf<NodeKind::If> {
  Node* Cond = nullptr;
  Node* Then = nullptr;
  Node* Else = nullptr;
};
struct Switch : NodeOf<NodeKind::Switch> {
  Node* Subject = nullptr;
  std::vector<SwitchArm> Arms;
  Node* Default = nullptr;
};
struct Return : NodeOf<NodeKind::Return> {
  Node* Value = nullptr;
};
struct Panic : NodeOf<NodeKind::Panic> {
  Node* Reason = nullptr;
};
struct Let : NodeOf<NodeKind::Let> {
  SlotID Slot = 0;
  Node* Init = nullptr;
};
struct Set : NodeOf<NodeKind::Set> {
  SlotID Slot = 0;
  Node* Value = nullptr;
};
struct Get : NodeOf<NodeKind::Get> {
  SlotID Slot = 0;
};
struct AddrOf : NodeOf<NodeKind::AddrOf> {
  Node* Place = nullptr;
};
struct Load : NodeOf<NodeKind::Load> {
  Node* Ptr = nullptr;
};
struct Store : NodeOf<NodeKind::Store> {
  Node* Ptr = nullptr;
  Node* Value = nullptr;
};
// Ptr advanced by Delta elements of type Elem.
struct PtrAdd : NodeOf<NodeKind::PtrAdd> {
  Node* Ptr = nullptr;
  Node* Delta = nullptr;
  Index Elem = 0;
};
struct GlobalGet : NodeOf<NodeKind::GlobalGet> {
  std::string Name;
};
struct GlobalSet : NodeOf<NodeKind::GlobalSet> {
  std::string Name;
  Node* Value = nullptr;
};
struct Const : NodeOf<NodeKind::Const> {
  Index Value = 0;
};
// A value conversion of Operand to the node's type.
struct Cast : NodeOf<NodeKind::Cast> {
  Node* Operand = nullptr;
};
// The bits of Operand taken as the node's type.
struct Reinterpret : NodeOf<NodeKind::Reinterpret> {
  Node* Operand = nullptr;
};
struct UnOp : NodeOf<NodeKind::UnOp> {
  OpKind Op = OpKind::Neg;
  Node* Operand = nullptr;
};
struct BinOp : NodeOf<NodeKind::BinOp> {
  OpKind Op = OpKind::Add;
  Node* L = nullptr;
  Node* R = nullptr;
};
struct SizeOf : NodeOf<NodeKind::SizeOf> {
  Index Of = 0;
};
struct AlignOf : NodeOf<NodeKind::AlignOf> {
  Index Of = 0;
};
// Field values in field order.
struct MakeStruct : NodeOf<NodeKind::MakeStruct> {
  std::vector<Node*> Fields;
};
struct MakeArray : NodeOf<NodeKind::MakeArray> {
  std::vector<Node*> Elems;
};
// Field Dst of the result is field Src of From, per pair.
struct StructCopy : NodeOf<NodeKind::StructCopy> {
  Node* From = nullptr;
  std::vector<FieldPair> FieldMap;
};
struct FieldGet : NodeOf<NodeKind::FieldGet> {
  Node* Subject = nullptr;
  int64_t Field = 0;
};
struct FieldSet : NodeOf<NodeKind::FieldSet> {
  Node* Subject = nullptr;
  int64_t Field = 0;
  Node* Value = nullptr;
};
struct MakeVariant : NodeOf<NodeKind::MakeVariant> {
  int64_t TagIdx = 0;
  std::vector<Node*> Payload;
};
struct VariantTag : NodeOf<NodeKind::VariantTag> {
  Node* Subject = nullptr;
};
// Payload element Index of variant TagIdx.
struct VariantPayload : NodeOf<NodeKind::VariantPayload> {
  Node* Subject = nullptr;
  int64_t TagIdx = 0;
  int64_t Index = 0;
};
struct UnionWrap : NodeOf<NodeKind::UnionWrap> {
  Node* Member = nullptr;
  lir::Index MemberType = 0;
};
struct UnionTag : NodeOf<NodeKind::UnionTag> {
  Node* Subject = nullptr;
};
struct UnionPayload : NodeOf<NodeKind::UnionPayload> {
  Node* Subject = nullptr;
};
// Code: the emitted name of the closure body; Env: captures in order.
struct MakeClosure : NodeOf<NodeKind::MakeClosure> {
  std::string Code;
  std::vector<Node*> Env;
};
// An interface witness table: the method names and, slot by slot, the
// emitted names of the implementing functions.
struct WitnessRef : NodeOf<NodeKind::WitnessRef> {
  std::vector<std::string> Methods;
  std::vector<std::string> SlotTargets;
};
// Discarded: the result is unused. CanPanic: the caller checks for a pending
// panic afterwards. ReadsFrame: the callee reads the call-frame stack. CABI:
// Target is a C function called with the platform's C convention.
struct Call : NodeOf<NodeKind::Call> {
  std::string Target;
  std::vector<Node*> Args;
  bool Discarded = false;
  bool CanPanic = false;
  bool ReadsFrame = false;
  bool CABI = false;
};
struct CallIndirect : NodeOf<NodeKind::CallIndirect> {
  Node* Callee = nullptr;
  std::vector<Node*> Args;
  bool Discarded = false;
  bool CanPanic = false;
  bool ReadsFrame = false;
};
struct Intrinsic : NodeOf<NodeKind::Intrinsic> {
  std::string Name;
  std::vector<Node*> Args;
};
struct DeferRegister : NodeOf<NodeKind::DeferRegister> {
  int64_t Site = 0;
  Node* Body = nullptr;
};
// Runs the registered deferred bodies, most recent first.
struct DeferRunAll : NodeOf<NodeKind::DeferRunAll> {};
// A panic handler: Slot binds the panic reason.
struct Recover : NodeOf<NodeKind::Recover> {
  SlotID Slot = 0;
  Node* Body = nullptr;
};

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
};

// Owns LIR nodes; they stay where they are until the arena goes.
class Arena {
 public:
  template <typename T>
  T* New(Meta meta = {}) {
    auto node = std::make_unique<T>();
    node->Meta = meta;
    T* raw = node.get();
    nodes_.push_back(std::move(node));
    return raw;
  }
  size_t Size() const { return nodes_.size(); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Pre-order walk: visit(node), then the children in field order. An absent
// node visits nothing; the walk cannot be pruned.
void Walk(Node* node, const std::function<void(Node*)>& visit);

}  // namespace ryn::transform::lir
