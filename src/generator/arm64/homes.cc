/*
 * Decides where each slot of a function lives, in a register or in an 8-byte frame cell, and
 * whether the function needs a frame at all. planHomes first collects the slots that must have an
 * address and those assigned before some call, then hands out registers in slot order and sends
 * the rest to the frame. The resulting plan also lists the callee-saved registers used and where
 * to save them. arm64BodyNeedsFrame separately scans the body for nodes that rule out running
 * without a frame.
 */
#include "generator/arm64/homes.h"

#include <fmt/format.h>

#include "support/fatal.h"
#include "transform/lir/intrinsics.h"

namespace ryn::generator::arm64 {
namespace {

namespace lir = transform::lir;
using lir::Node;
using lir::NodeKind;

// x19 to x28 survive calls under the standard ARM64 convention, but each one used costs a save and
// a restore.
constexpr uint32_t kCalleeSavedHomes[] = {19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
// Calls may overwrite x12 to x15, so they suit just slots that slotsLiveAcrossCall leaves
// unmarked. They need no save.
constexpr uint32_t kScratchHomes[] = {12, 13, 14, 15};

bool inTable(lir::SlotID slot, size_t n) { return slot >= 0 && static_cast<size_t>(slot) < n; }

bool hasHome(const Pool& pool, const lir::Fn& fn, size_t slot) {
  return !isNoValue(pool, fn.Slots[slot].Type);
}

// Follows FieldGet subjects down to the slot they read, if any.
const lir::Get* placeSlot(const Node* node) {
  // A read of field y of field x of slot p ends at the read of p. If the chain ends in something
  // else, such as a call result, there is no slot and the result is null.
  while (node != nullptr) {
    if (auto* f = node->As<lir::FieldGet>()) {
      node = f->Subject;
      continue;
    }
    return node->As<lir::Get>();
  }
  return nullptr;
}

// Marks slots that must be in memory because an operation works through their address. An explicit
// AddrOf marks its slot whatever the type; field accesses go through forceAddrPlace, which spares
// slots that already hold an address.
std::vector<bool> forcedToFrame(const Pool& pool, const lir::Fn& fn) {
  std::vector<bool> forced(fn.Slots.size());
  lir::Walk(fn.Body, [&](Node* n) {
    switch (n->Kind) {
      case NodeKind::AddrOf:
        forceSlotAddr(n->As<lir::AddrOf>()->Place, forced);
        break;
      case NodeKind::FieldSet:
        forceAddrPlace(n->As<lir::FieldSet>()->Subject, pool, fn.Slots, forced);
        break;
      case NodeKind::FieldGet:
        forceAddrPlace(n->As<lir::FieldGet>()->Subject, pool, fn.Slots, forced);
        break;
      case NodeKind::MakeStruct: {
        auto* m = n->As<lir::MakeStruct>();
        // An interface value's data part is reached through its address.
        if (n->Type() != 0 && pool.GetIf<intern::InterfaceType>(n->Type()) && !m->Fields.empty()) {
          forceAddrPlace(m->Fields[0], pool, fn.Slots, forced);
        }
        break;
      }
      default:
        break;
    }
  });
  return forced;
}

}  // namespace

// Concerns the address of the slot itself, so even a slot holding a pointer is forced.
void forceSlotAddr(const Node* node, std::vector<bool>& forced) {
  if (const lir::Get* g = placeSlot(node); g && inTable(g->Slot, forced.size())) {
    forced[g->Slot] = true;
  }
}

void forceAddrPlace(const Node* node, const Pool& pool, const std::vector<lir::SlotInfo>& slots,
                    std::vector<bool>& forced) {
  const lir::Get* g = placeSlot(node);
  if (!g || !inTable(g->Slot, forced.size()) || !inTable(g->Slot, slots.size())) return;
  Index t = slots[g->Slot].Type;
  // No mark is needed for such a type, as slotEligibleForReg refuses it a register anyway.
  if (lirAddressed(pool, t)) return;
  if (t != 0) {
    auto kind = intern::KindOf(pool.Get(t));
    // The value itself is the address.
    if (kind == intern::ValueKind::PointerType || kind == intern::ValueKind::ArrayPointerType ||
        kind == intern::ValueKind::CPointerType) {
      return;
    }
  }
  forced[g->Slot] = true;
}

// A slot refused here gets a frame home in planHomes, even when registers are free.
bool slotEligibleForReg(const Pool& pool, Index t) {
  if (isNoValue(pool, t) || floatKind(pool, t) != 0 || lirAddressed(pool, t)) return false;
  auto kind = intern::KindOf(pool.Get(t));
  return kind != intern::ValueKind::FnType && kind != intern::ValueKind::ClosureType;
}

// Walks the body in evaluation order and marks each slot assigned before a call, whether or not it
// is read afterwards. With parameter p, then a = f(p), b = a + 1 and g(b), the call of f marks p
// and the call of g marks a and b. Marking too many costs a callee-saved register or a frame cell;
// missing one could put a value in a scratch register that a call destroys.
std::vector<bool> slotsLiveAcrossCall(const lir::Fn& fn) {
  size_t n = fn.Slots.size();
  std::vector<bool> assigned(n), live(n);
  auto assign = [&](lir::SlotID slot) {
    if (inTable(slot, n)) assigned[slot] = true;
  };
  auto callMade = [&] {
    for (size_t i = 0; i < n; i++) {
      if (assigned[i]) live[i] = true;
    }
  };
  for (lir::SlotID p : fn.Params) assign(p);
  std::function<void(Node*)> visit = [&](Node* node) {
    // Children come first, so a call inside a Let's value is seen before the slot is assigned and
    // does not mark it.
    lir::ForEachChild(node, visit);
    switch (node->Kind) {
      case NodeKind::Let:
        assign(node->As<lir::Let>()->Slot);
        break;
      case NodeKind::Set:
        assign(node->As<lir::Set>()->Slot);
        break;
      case NodeKind::Call:
      case NodeKind::CallIndirect:
        callMade();
        break;
      default:
        break;
    }
  };
  if (fn.Body) visit(fn.Body);
  return live;
}

// Registers go to the lowest slot ids first, with no weighing of how often a slot is used. A slot
// without a value gets no home and keeps its default entry.
HomePlan planHomes(const Pool& pool, const lir::Fn& fn) {
  size_t n = fn.Slots.size();
  HomePlan plan;
  plan.homes.resize(n);
  plan.slotOffs.resize(n);
  std::vector<bool> forced = forcedToFrame(pool, fn);
  std::vector<bool> live = slotsLiveAcrossCall(fn);
  size_t nextSaved = 0, nextScratch = 0;
  // The caller must have checked that a register is left; nextSaved is not tested here.
  auto takeSaved = [&](size_t slot) {
    uint32_t r = kCalleeSavedHomes[nextSaved++];
    plan.savedRegs.push_back(r);
    plan.homes[slot] = {true, r};
  };
  for (size_t slot = 0; slot < n; slot++) {
    if (!hasHome(pool, fn, slot)) continue;
    bool frame = forced[slot] || !slotEligibleForReg(pool, fn.Slots[slot].Type);
    // A slot live across a call may take only a callee-saved register, and goes to the frame when
    // these run out.
    if (!frame && live[slot]) {
      if (nextSaved < std::size(kCalleeSavedHomes)) {
        takeSaved(slot);
        continue;
      }
    } else if (!frame) {
      // Scratch registers are tried first since they need no save; callee-saved ones are the
      // fallback.
      if (nextScratch < std::size(kScratchHomes)) {
        plan.homes[slot] = {true, kScratchHomes[nextScratch++]};
        continue;
      }
      if (nextSaved < std::size(kCalleeSavedHomes)) {
        takeSaved(slot);
        continue;
      }
    }
    // The first 16 bytes belong to the saved x29 and x30, so the first cell is at 16 and the next
    // at 24.
    plan.slotOffs[slot] = 16 + 8 * plan.frameSlots++;
  }
  // The saves follow the slot homes and are counted in frameSlots too, so the space reserved from
  // it covers both. saveOffs[j] belongs to savedRegs[j], and the prologue and epilogue code rely
  // on that pairing.
  for (size_t j = 0; j < plan.savedRegs.size(); j++) {
    plan.saveOffs.push_back(16 + 8 * plan.frameSlots++);
  }
  return plan;
}

// Gives each slot with a value a frame cell and uses no registers, so savedRegs and saveOffs stay
// empty.
HomePlan planHomesStackOnly(const Pool& pool, const lir::Fn& fn) {
  size_t n = fn.Slots.size();
  HomePlan plan;
  plan.homes.resize(n);
  plan.slotOffs.resize(n);
  for (size_t slot = 0; slot < n; slot++) {
    if (hasHome(pool, fn, slot)) plan.slotOffs[slot] = 16 + 8 * plan.frameSlots++;
  }
  return plan;
}

// Finds slots of an addressed type that the body reads or sets although no Let or parameter
// introduces them, in ascending order. A slot id outside the table in the body is fatal, while one
// among the parameters is skipped.
std::vector<lir::SlotID> letlessAddressedSlots(const Pool& pool, const lir::Fn* fn) {
  if (fn == nullptr || fn->Body == nullptr) return {};
  size_t n = fn->Slots.size();
  std::vector<bool> used(n), introduced(n);
  auto check = [&](lir::SlotID slot) {
    if (!inTable(slot, n)) {
      support::Fatal("arm64", fmt::format("slot {} of {} is beyond its {} slots", slot, fn->Name, n));
    }
  };
  lir::Walk(fn->Body, [&](Node* node) {
    if (auto* g = node->As<lir::Get>()) {
      check(g->Slot);
      used[g->Slot] = true;
    } else if (auto* s = node->As<lir::Set>()) {
      check(s->Slot);
      used[s->Slot] = true;
    } else if (auto* l = node->As<lir::Let>()) {
      check(l->Slot);
      introduced[l->Slot] = true;
    }
  });
  for (lir::SlotID p : fn->Params) {
    if (inTable(p, n)) introduced[p] = true;
  }
  std::vector<lir::SlotID> out;
  for (size_t slot = 0; slot < n; slot++) {
    if (used[slot] && !introduced[slot] && lirAddressed(pool, fn->Slots[slot].Type)) {
      out.push_back(static_cast<lir::SlotID>(slot));
    }
  }
  return out;
}

// A wrong false is the dangerous answer: without a frame x30 is not saved, so a call would lose
// the return address, and temporaries and aggregates have no room. A needless true costs just a
// small frame.
bool arm64BodyNeedsFrame(const Pool& pool, const lir::Fn* fn) {
  if (fn == nullptr) return false;
  if (fn->DeferSites > 0) return true;
  if (fn->Body == nullptr) return false;
  if (!letlessAddressedSlots(pool, fn).empty()) return true;
  bool needs = false;
  lir::Walk(fn->Body, [&](Node* node) {
    // Some cases below assign needs rather than set it to true, so without this return a later
    // node could turn a true back to false.
    if (needs) return;
    switch (node->Kind) {
      case NodeKind::PtrAdd: case NodeKind::Recover: case NodeKind::UnionPayload:
      case NodeKind::Call: case NodeKind::CallIndirect: case NodeKind::MakeVariant:
      case NodeKind::StructCopy: case NodeKind::UnionWrap: case NodeKind::AddrOf:
      case NodeKind::MakeArray: case NodeKind::MakeClosure: case NodeKind::MakeStruct:
      case NodeKind::Store: case NodeKind::FieldGet: case NodeKind::FieldSet:
      case NodeKind::DeferRegister: case NodeKind::VariantPayload: case NodeKind::Load:
      case NodeKind::GlobalSet:  // its value waits in a temporary
        needs = true;
        break;
      case NodeKind::Const: {
        Index v = node->As<lir::Const>()->Value;
        needs = v != 0 && pool.GetIf<intern::StringValue>(v) != nullptr;
        break;
      }
      case NodeKind::Panic:  // raised through a call
        needs = true;
        break;
      // With s a slot, s + 1 needs no frame on this account, (s * 2) + 1 does, and s / 2 does
      // because of the division.
      case NodeKind::BinOp:  // a left value other than a slot read waits in a temporary; a
                             // division by zero raises a panic through a call
        needs = node->As<lir::BinOp>()->L == nullptr || node->As<lir::BinOp>()->L->Kind != NodeKind::Get ||
                node->As<lir::BinOp>()->Op == lir::OpKind::Div || node->As<lir::BinOp>()->Op == lir::OpKind::Rem;
        break;
      case NodeKind::GlobalGet:  // an interface global is boxed in the aggregate area
        needs = node->Type() != 0 && pool.GetIf<intern::InterfaceType>(node->Type()) != nullptr;
        break;
      case NodeKind::Intrinsic:
        needs = lir::IntrinsicNamed(node->As<lir::Intrinsic>()->Name) == lir::IntrinsicKind::DirtyStackAlloc;
        break;
      // Kinds not listed count as needing no frame, so a node whose code starts to use a call, a
      // temporary or the aggregate area must be added above.
      default:
        break;
    }
  });
  return needs;
}

}  // namespace ryn::generator::arm64
