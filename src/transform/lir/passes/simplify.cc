// "lir-simplify": drops statements whose work nobody sees. A binding of a
// slot that nothing reads goes when its initialiser has no effect, and so
// does a statement that only computes a value nobody takes (except the last
// statement of a block whose value is that statement's). Assignments,
// stores and calls always stay. One removal can leave another binding
// unread, so the pass repeats a few times.
//
// "No effect" is the folding passes' rule: besides calls, writes, branches,
// panics and defers, a division that may trap counts, so a dead `let q =
// a / b` keeps its division-by-zero panic.
#include <vector>

#include "transform/lir/each_node.h"
#include "transform/lir/passes/internal.h"

namespace ryn::transform::lir::passes {

namespace {

// Kinds that only compute a value; as a statement, such a node is dropped
// when it has no effect.
bool valueKind(NodeKind kind) {
  switch (kind) {
    case NodeKind::Get:
    case NodeKind::Const:
    case NodeKind::GlobalGet:
    case NodeKind::SizeOf:
    case NodeKind::AlignOf:
    case NodeKind::WitnessRef:
    case NodeKind::BinOp:
    case NodeKind::UnOp:
    case NodeKind::Cast:
    case NodeKind::Reinterpret:
    case NodeKind::Load:
    case NodeKind::AddrOf:
    case NodeKind::PtrAdd:
    case NodeKind::FieldGet:
    case NodeKind::StructCopy:
    case NodeKind::MakeStruct:
    case NodeKind::MakeArray:
    case NodeKind::MakeClosure:
    case NodeKind::MakeVariant:
    case NodeKind::VariantTag:
    case NodeKind::VariantPayload:
    case NodeKind::UnionWrap:
    case NodeKind::UnionTag:
    case NodeKind::UnionPayload:
      return true;
    default:
      return false;
  }
}

class Simplifier {
 public:
  Simplifier(Env& env, Fn& fn) : env_(env), fn_(fn) {}

  // One round; true when it dropped something.
  bool round() {
    used_.assign(fn_.Slots.size(), false);
    for (SlotID p : fn_.Params) use(p);
    EachNode(fn_.Body, [&](Node* n) {
      if (auto* g = n->As<Get>()) use(g->Slot);
      if (auto* r = n->As<Recover>()) use(r->Slot);
    });
    changed_ = false;
    simplify(fn_.Body);
    return changed_;
  }

 private:
  void use(SlotID s) {
    if (s >= 0 && static_cast<size_t>(s) < used_.size()) used_[s] = true;
  }
  bool used(SlotID s) const { return s < 0 || static_cast<size_t>(s) >= used_.size() || used_[s]; }

  // The last statement of a typed block stays whatever it is: dropping it
  // would make the statement before it the block's value.
  bool droppable(Node* stmt, bool blockValue) {
    if (blockValue) return false;
    if (auto* let = stmt->As<Let>()) return !used(let->Slot) && (let->Init == nullptr || EffectFree(env_, let->Init));
    return valueKind(stmt->Kind) && EffectFree(env_, stmt);
  }

  void simplify(Node* node) {
    if (node == nullptr) return;
    auto* block = node->As<Block>();
    if (block == nullptr) {
      ForEachChildRef(node, [&](Node*& child) { simplify(child); });
      return;
    }
    std::vector<Node*> kept;
    kept.reserve(block->Stmts.size());
    for (size_t i = 0; i < block->Stmts.size(); i++) {
      Node* stmt = block->Stmts[i];
      simplify(stmt);
      // A typed block yields its last statement.
      bool blockValue = i + 1 == block->Stmts.size() && block->Type() != 0;
      if (droppable(stmt, blockValue)) {
        changed_ = true;
        continue;
      }
      kept.push_back(stmt);
    }
    block->Stmts = std::move(kept);
  }

  Env& env_;
  Fn& fn_;
  std::vector<bool> used_;
  bool changed_ = false;
};

}  // namespace

void SimplifyUses(Env& env, Fn& fn) {
  if (fn.Body == nullptr) return;
  Simplifier simplifier(env, fn);
  for (int i = 0; i < 4 && simplifier.round(); i++) {
  }
}

}  // namespace ryn::transform::lir::passes
