/*
 * Small queries and builders over LIR trees. The constant builders reduce a number to its type,
 * intern the value in the pool of the environment and allocate the node in its arena. The other
 * functions only read: they walk or match the tree they are given and answer about its shape, so
 * their const_casts merely satisfy the walker's signature. No state is kept between calls, and an
 * answer holds only until the tree is next rewritten.
 */
#include "transform/lir/passes/internal.h"

#include <string>
#include <type_traits>

#include "token/token.h"
#include "transform/lir/each_node.h"

namespace ryn::transform::lir::passes {

std::optional<int64_t> ConstInt(const Env& env, const Node* node) { return ConstInt(env.Pool, env.WordSize, node); }

// This and MakeBoolConst hand over to each other when the type turns out to be of the other sort.
// The two conditions exclude each other, so at most one hand-over happens; a type unknown to
// IntTypeOf stays where it arrived.
Const* MakeIntConst(Env& env, Index type, int64_t v) {
  auto it = IntTypeOf(env.Pool, type, env.WordSize);
  if (it && it->Bool) return MakeBoolConst(env, type, v != 0);
  v = intern::WrapToType(env.Pool, type, v, env.WordSize);
  // The cast matters for large unsigned values: a wrapped v of -1 is written as
  // 18446744073709551615.
  std::string lit = it && it->Unsigned ? std::to_string(static_cast<uint64_t>(v)) : std::to_string(v);
  auto* c = env.Nodes.New<Const>({type, 0});
  c->Value = env.Pool.Intern(intern::IntValue{type, std::move(lit)});
  return c;
}

Const* MakeBoolConst(Env& env, Index type, bool v) {
  auto it = IntTypeOf(env.Pool, type, env.WordSize);
  if (it && !it->Bool) return MakeIntConst(env, type, v ? 1 : 0);
  auto* c = env.Nodes.New<Const>({type, 0});
  c->Value = env.Pool.Intern(intern::BoolValue{v});
  return c;
}

// Kinds not listed count as free, so a new node kind with an effect must be added here. Slot reads
// pass: the value may be dropped, but moving it past a write can still change it.
bool EffectFree(const Env& env, const Node* node) {
  bool free = true;
  EachNode(const_cast<Node*>(node), [&](Node* n) {
    switch (n->Kind) {
      case NodeKind::Call:
      case NodeKind::CallIndirect:
      case NodeKind::Intrinsic:
      case NodeKind::Return:
      case NodeKind::Br:
      case NodeKind::BrIf:
      case NodeKind::Panic:
      case NodeKind::Let:
      case NodeKind::Set:
      case NodeKind::Store:
      case NodeKind::FieldSet:
      case NodeKind::GlobalSet:
      case NodeKind::DeferRegister:
      case NodeKind::DeferRunAll:
      case NodeKind::Recover:
      case NodeKind::Loop:
        free = false;
        break;
      case NodeKind::BinOp: {
        // A division by zero, or a signed one of the smallest value by -1
        // on a target that traps, is an effect of its own.
        auto* b = static_cast<BinOp*>(n);
        if (b->Op == OpKind::Div || b->Op == OpKind::Rem) {
          // An unknown divisor is treated like zero: x / 4 passes, while x / y and x / -1 do not.
          auto d = ConstInt(env, b->R);
          if (!d || *d == 0 || *d == -1) free = false;
        }
        break;
      }
      default:
        break;
    }
  });
  return free;
}

// Only the first and the last two statements are examined. Those between may still write the
// induction slot or change the bound, so a caller relying on either must check them.
std::optional<CountedLoop> MatchCountedLoop(Loop* loop, bool slotStep) {
  auto* body = loop->Body->As<Block>();
  if (body == nullptr || body->Label != 0 || body->Stmts.size() < 3) return std::nullopt;
  auto& stmts = body->Stmts;
  auto* exit = stmts.front()->As<BrIf>();
  auto* step = stmts[stmts.size() - 2]->As<Set>();
  auto* back = stmts.back()->As<Br>();
  if (exit == nullptr || step == nullptr || back == nullptr || back->Label != loop->Label) return std::nullopt;
  auto* add = step->Value->As<BinOp>();
  if (add == nullptr || add->Op != OpKind::Add) return std::nullopt;
  auto* self = add->L->As<Get>();
  Node* by = add->R;
  auto* other = by->As<Get>();
  // A step read from the induction slot itself is refused, since i + i doubles i instead of
  // advancing it by a fixed amount.
  bool stepOk = by->As<Const>() != nullptr || (slotStep && other != nullptr && other->Slot != step->Slot);
  if (self == nullptr || self->Slot != step->Slot || !stepOk) return std::nullopt;
  Node* cond = exit->Cond;
  // The branch leaves the loop when its condition holds, so a bare comparison must be Ge and a
  // negated one Lt; a bare i < B is refused.
  OpKind want = OpKind::Ge;
  if (auto* u = cond->As<UnOp>(); u != nullptr && u->Op == OpKind::Not) {
    cond = u->Operand;
    want = OpKind::Lt;
  }
  auto* test = cond->As<BinOp>();
  if (test == nullptr || test->Op != want) return std::nullopt;
  auto* i = test->L->As<Get>();
  if (i == nullptr || i->Slot != step->Slot) return std::nullopt;
  return CountedLoop{body, step->Slot, test->R, test, by, exit->Label};
}

bool SameValue(const Node* a, const Node* b) {
  return SameValue(a, b, [](SlotID s) { return s; });
}

// Operands are compared in order, so a + b differs from b + a. If slotOf maps s5 to s2, s5 + 1
// equals s2 + 1. Writes between the two evaluations are not considered.
bool SameValue(const Node* a, const Node* b, absl::FunctionRef<SlotID(SlotID)> slotOf) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->Kind != b->Kind || a->Type() != b->Type()) return false;
  auto same = [&](const Node* x, const Node* y) { return SameValue(x, y, slotOf); };
  switch (a->Kind) {
    case NodeKind::Get: return slotOf(a->As<Get>()->Slot) == slotOf(b->As<Get>()->Slot);
    case NodeKind::Const: return a->As<Const>()->Value == b->As<Const>()->Value;
    case NodeKind::Cast: return same(a->As<Cast>()->Operand, b->As<Cast>()->Operand);
    case NodeKind::UnOp: {
      auto *x = a->As<UnOp>(), *y = b->As<UnOp>();
      return x->Op == y->Op && same(x->Operand, y->Operand);
    }
    case NodeKind::BinOp: {
      auto *x = a->As<BinOp>(), *y = b->As<BinOp>();
      return x->Op == y->Op && same(x->L, y->L) && same(x->R, y->R);
    }
    case NodeKind::FieldGet: {
      auto *x = a->As<FieldGet>(), *y = b->As<FieldGet>();
      return x->Field == y->Field && same(x->Subject, y->Subject);
    }
    default:
      return false;
  }
}

bool Contains(const Node* node, NodeKind kind) {
  bool found = false;
  EachNode(const_cast<Node*>(node), [&](Node* n) { found = found || n->Kind == kind; });
  return found;
}

// Looks at this node alone, not its children. An empty result does not prove that nothing is
// written: a Store yields none, and the slot it may reach is reported at the AddrOf instead.
std::optional<SlotID> WrittenSlot(Node* n) {
  switch (n->Kind) {
    case NodeKind::Let: return static_cast<Let*>(n)->Slot;
    case NodeKind::Set: return static_cast<Set*>(n)->Slot;
    case NodeKind::Recover: return static_cast<Recover*>(n)->Slot;
    case NodeKind::AddrOf: return RootSlot(static_cast<AddrOf*>(n)->Place);
    case NodeKind::FieldSet: return RootSlot(static_cast<FieldSet*>(n)->Subject);
    default: return std::nullopt;
  }
}

}  // namespace ryn::transform::lir::passes
