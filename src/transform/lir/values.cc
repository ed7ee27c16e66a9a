/*
 * Reads integers out of LIR types and constants, and finds which call arguments a later argument
 * may overwrite. IntTypeOf turns a type index into width and signedness, and ConstInt asks it
 * first before reducing a constant to its type. WrittenByLaterArgs walks the arguments from last
 * to first with one ArgWrites, which gathers what the arguments to the right may write. A call
 * counts as a write to any memory, so a flag means that a write may happen, not that it does.
 */
#include "transform/lir/values.h"

#include <algorithm>
#include <variant>

#include "transform/lir/each_node.h"

namespace ryn::transform::lir {

// Index 0 and an index past the pool give no type. Bool is answered before IntKindBits is asked,
// as 8 bits with Unsigned false, so a caller that treats bool specially must look at Bool.
std::optional<IntType> IntTypeOf(const intern::Pool& pool, Index type, uint32_t wordSize) {
  if (type == 0 || type > pool.Len()) return std::nullopt;
  const auto* prim = pool.GetIf<intern::PrimitiveType>(type);
  if (prim == nullptr) return std::nullopt;
  if (prim->Kind == intern::PrimKind::Bool) return IntType{8, false, true};
  int bits = intern::IntKindBits(prim->Kind, wordSize);
  if (bits == 0) return std::nullopt;
  return IntType{bits, intern::UnsignedIntKind(prim->Kind), false};
}

std::optional<int64_t> ConstInt(const intern::Pool& pool, uint32_t wordSize, const Node* node) {
  const auto* c = node != nullptr ? node->As<Const>() : nullptr;
  if (c == nullptr || c->Value == 0 || c->Value > pool.Len()) return std::nullopt;
  auto type = IntTypeOf(pool, c->Type(), wordSize);
  if (!type) return std::nullopt;
  const intern::Value& v = pool.Get(c->Value);
  if (const auto* b = std::get_if<intern::BoolValue>(&v)) return int64_t{b->V ? 1 : 0};
  const auto* i = std::get_if<intern::IntValue>(&v);
  if (i == nullptr) return std::nullopt;
  auto bits = intern::IntBits(pool, *i, c->Type());
  if (!bits) return std::nullopt;
  return intern::WrapToType(pool, c->Type(), static_cast<int64_t>(*bits), wordSize);
}

std::optional<SlotID> RootSlot(Node* place) {
  while (place != nullptr && place->Kind == NodeKind::FieldGet) place = static_cast<FieldGet*>(place)->Subject;
  if (auto* g = place != nullptr ? place->As<Get>() : nullptr) return g->Slot;
  return std::nullopt;
}

namespace {

// A block argument whose bytes no other code can reach before the call:
// made by the node itself in a cell of its own (or no block at all).
bool ownBlock(const Node* n) {
  switch (n->Kind) {
    case NodeKind::Call:
    case NodeKind::CallIndirect:
    case NodeKind::MakeStruct:
    case NodeKind::MakeArray:
    case NodeKind::MakeVariant:
    case NodeKind::MakeClosure:
    case NodeKind::UnionWrap:
    case NodeKind::StructCopy:
    case NodeKind::Const:
      return true;
    default:
      return false;
  }
}

// What the arguments after a point may write: any memory (a call, a store,
// a global), or only some slots of the caller.
struct ArgWrites {
  // Once set, it outweighs slots: add stops collecting and reach answers yes for any node.
  bool memory = false;
  absl::InlinedVector<SlotID, 4> slots;

  void add(const Node* n) {
    if (memory) return;
    EachNode(const_cast<Node*>(n), [&](Node* c) {
      switch (c->Kind) {
        case NodeKind::Let:
          slots.push_back(c->As<Let>()->Slot);
          break;
        case NodeKind::Set:
          slots.push_back(c->As<Set>()->Slot);
          break;
        case NodeKind::Recover:
          slots.push_back(c->As<Recover>()->Slot);
          break;
        case NodeKind::FieldSet:
          if (auto root = RootSlot(c->As<FieldSet>()->Subject)) {
            slots.push_back(*root);
          } else {
            memory = true;
          }
          break;
        case NodeKind::Call:
        case NodeKind::CallIndirect:
        case NodeKind::Intrinsic:
        case NodeKind::Store:
        case NodeKind::GlobalSet:
        case NodeKind::DeferRunAll:
          memory = true;
          break;
        default:
          break;
      }
    });
  }

  // Whether the block that `n` reads may be among what is written.
  bool reach(const Node* n) const {
    if (memory) return true;
    if (slots.empty()) return false;
    bool hit = false;
    // A Get anywhere in the argument counts, so reading one field of a slot is a hit even if only
    // another field is written.
    EachNode(const_cast<Node*>(n), [&](Node* c) {
      if (auto* g = c->As<Get>()) hit = hit || std::find(slots.begin(), slots.end(), g->Slot) != slots.end();
    });
    return hit;
  }
};

}  // namespace

ArgFlags WrittenByLaterArgs(const std::vector<Node*>& args, size_t first) {
  ArgFlags out(args.size(), false);
  ArgWrites later;
  // An argument is tested before its own writes are added, so they never flag it. For {g, set(7)}
  // with first 0, the call leaves entry 1 false and sets memory; entry 0, a Get, then becomes
  // true.
  for (size_t i = args.size(); i-- > first;) {
    const Node* arg = args[i];
    if (arg == nullptr) continue;
    out[i] = !ownBlock(arg) && later.reach(arg);
    later.add(arg);
  }
  return out;
}

}  // namespace ryn::transform::lir
