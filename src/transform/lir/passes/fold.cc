// "lir-pattern": constant folding and algebraic identities. A folded value
// is what the generated code would have computed: operands and results are
// reduced to their type's width by the compile-time evaluator's own rule,
// shift counts are taken modulo 32 below 64-bit operands and modulo 64 for
// 64-bit ones, the smallest signed value divided by -1 is itself (its
// remainder 0), and division by zero is left to run time. An operand is
// dropped (x * 0) only when evaluating it has no effect.
#include <cstdint>

#include "transform/lir/passes/internal.h"

namespace ryn::transform::lir::passes {

namespace {

// Folds one body bottom-up in a single walk: rewrite handles the children, then offers the node to
// foldBinary or foldUnary, where null means "keep the node". Replacements are returned to the
// parent, which stores them, while other nodes are edited in place. `changed` records whether
// anything was replaced, and FoldConstants uses it to decide on another walk.
class Folder {
 public:
  explicit Folder(Env& env) : env_(env) {}

  bool changed = false;

  Node* rewrite(Node* node) {
    if (node == nullptr) return nullptr;
    // An If goes first, before the general child rewrite, so that a branch that is not taken is
    // never walked.
    if (auto* i = node->As<If>()) return rewriteIf(i);
    // Children come before the node, so nested constants collapse in one walk: in (2 + 3) * 4 the
    // sum is already 5 when the product is folded to 20.
    RewriteChildren(node, [&](Node* child) { return rewrite(child); });
    Node* out = nullptr;
    switch (node->Kind) {
      case NodeKind::BinOp:
        out = foldBinary(*static_cast<BinOp*>(node));
        break;
      case NodeKind::UnOp:
        out = foldUnary(*static_cast<UnOp*>(node));
        break;
      case NodeKind::Cast: {
        Node* operand = static_cast<Cast*>(node)->Operand;
        // Only a cast to the operand's own type goes; casts that change the type are kept, even on
        // constants.
        if (operand->Type() == node->Type()) out = operand;
        break;
      }
      default:
        break;
    }
    if (out == nullptr) return node;
    changed = true;
    return out;
  }

 private:
  // An If on a constant is its taken branch; only that branch is kept.
  Node* rewriteIf(If* i) {
    i->Cond = rewrite(i->Cond);
    if (auto c = ConstInt(env_, i->Cond)) {
      changed = true;
      if (*c != 0) return rewrite(i->Then);
      if (i->Else != nullptr) return rewrite(i->Else);
      // A false condition without an Else leaves nothing to run, but the parent still needs a node
      // in that place, so an empty block stands in.
      return env_.Nodes.New<Block>(i->Meta);
    }
    i->Then = rewrite(i->Then);
    i->Else = rewrite(i->Else);
    return i;
  }

  // Tries two constants first, then identities with one constant, then two reads of one slot. The
  // identities apply only where the result type is one IntTypeOf accepts.
  Node* foldBinary(BinOp& b) {
    if (Node* folded = foldConstants(b)) return folded;
    auto type = IntTypeOf(env_.Pool, b.Type(), env_.WordSize);
    if (!type) return nullptr;
    // Identities keep an operand only when it already has the result's type.
    auto keep = [&](Node* operand) { return operand->Type() == b.Type() ? operand : nullptr; };
    // When the dropped operand may have an effect this yields null, so the whole operation stays
    // and the operand is still evaluated.
    auto zero = [&](Node* dropped) -> Node* {
      return EffectFree(env_, dropped) ? MakeIntConst(env_, b.Type(), 0) : nullptr;
    };
    // Subtraction and shifts appear only on this side: x - 0 and x << 0 are x, but 0 - x and 0 <<
    // x are not.
    if (auto n = ConstInt(env_, b.R)) {
      switch (b.Op) {
        case OpKind::Add:
        case OpKind::Sub:
        case OpKind::Or:
        case OpKind::Xor:
        case OpKind::Shl:
        case OpKind::Shr:
          if (*n == 0) return keep(b.L);
          break;
        case OpKind::Mul:
          if (*n == 1) return keep(b.L);
          if (*n == 0) return zero(b.L);
          break;
        case OpKind::And:
          if (*n == 0) return zero(b.L);
          break;
        default:
          break;
      }
    }
    if (auto n = ConstInt(env_, b.L)) {
      switch (b.Op) {
        case OpKind::Add:
        case OpKind::Or:
        case OpKind::Xor:
          if (*n == 0) return keep(b.R);
          break;
        case OpKind::Mul:
          if (*n == 1) return keep(b.R);
          if (*n == 0) return zero(b.R);
          break;
        case OpKind::And:
          if (*n == 0) return zero(b.R);
          break;
        default:
          break;
      }
    }
    auto* l = b.L->As<Get>();
    auto* r = b.R->As<Get>();
    // Both operands are plain reads with nothing evaluated between them, so they hold the same
    // value: x & x is x, and x ^ x is 0.
    if (l != nullptr && r != nullptr && l->Slot == r->Slot &&
        IntTypeOf(env_.Pool, l->Type(), env_.WordSize)) {
      switch (b.Op) {
        case OpKind::And:
        case OpKind::Or:
          return keep(b.L);
        case OpKind::Sub:
        case OpKind::Xor:
          return MakeIntConst(env_, b.Type(), 0);
        default:
          break;
      }
    }
    return nullptr;
  }

  Node* foldConstants(BinOp& b) {
    auto lc = ConstInt(env_, b.L), rc = ConstInt(env_, b.R);
    if (!lc || !rc) return nullptr;
    // A comparison's own type is its boolean result, so width and signedness must come from the
    // operands. The node's type serves only when the left operand has none.
    Index operandType = b.L->Type() != 0 ? b.L->Type() : b.Type();
    auto type = IntTypeOf(env_.Pool, operandType, env_.WordSize);
    if (!type || !IntTypeOf(env_.Pool, b.Type(), env_.WordSize)) return nullptr;
    int64_t c = intern::WrapToType(env_.Pool, operandType, *lc, env_.WordSize);
    int64_t d = intern::WrapToType(env_.Pool, operandType, *rc, env_.WordSize);
    // Arithmetic runs on the unsigned copies, where overflow wraps; in int64_t it would be
    // undefined behaviour.
    auto uc = static_cast<uint64_t>(c), ud = static_cast<uint64_t>(d);
    // For a 32-bit operand a count of 33 becomes 33 & 31 = 1, so 1 << 33 folds to 2. The mask also
    // keeps the C++ shift below 64, where it is defined.
    unsigned count = static_cast<unsigned>(ud & (type->Bits == 64 ? 63 : 31));
    bool u = type->Unsigned;
    auto boolean = [&](bool v) { return MakeBoolConst(env_, b.Type(), v); };
    auto integer = [&](uint64_t v) { return MakeIntConst(env_, b.Type(), static_cast<int64_t>(v)); };
    switch (b.Op) {
      case OpKind::Add: return integer(uc + ud);
      case OpKind::Sub: return integer(uc - ud);
      case OpKind::Mul: return integer(uc * ud);
      case OpKind::And: return integer(uc & ud);
      case OpKind::Or: return integer(uc | ud);
      case OpKind::Xor: return integer(uc ^ ud);
      case OpKind::Shl: return integer(uc << count);
      // Signed operands shift as int64_t and keep their sign: -8 >> 1 is -4. Unsigned ones fill
      // with zeros.
      case OpKind::Shr: return integer(u ? uc >> count : static_cast<uint64_t>(c >> count));
      case OpKind::Div:
        if (d == 0) return nullptr;
        if (u) return integer(uc / ud);
        // Dividing the smallest int64_t by -1 overflows in C++, so -1 is handled as an unsigned
        // negation: -8 gives 8, and the smallest value gives itself.
        return integer(d == -1 ? 0 - uc : static_cast<uint64_t>(c / d));
      case OpKind::Rem:
        if (d == 0) return nullptr;
        if (u) return integer(uc % ud);
        // The remainder by -1 is 0 for every c, and computing it with % would overflow for the
        // smallest int64_t just as the division does.
        return integer(d == -1 ? 0 : static_cast<uint64_t>(c % d));
      case OpKind::Eq: return boolean(c == d);
      case OpKind::Ne: return boolean(c != d);
      case OpKind::Lt: return boolean(u ? uc < ud : c < d);
      case OpKind::Le: return boolean(u ? uc <= ud : c <= d);
      case OpKind::Gt: return boolean(u ? uc > ud : c > d);
      case OpKind::Ge: return boolean(u ? uc >= ud : c >= d);
      default: return nullptr;
    }
  }

  // `not` is the complement of an integer and the negation of a bool.
  Node* foldUnary(UnOp& u) {
    // Two equal operators cancel, as in -(-x), whether or not x is constant, provided x already
    // has the outer node's type.
    if (auto* inner = u.Operand->As<UnOp>(); inner != nullptr && inner->Op == u.Op &&
                                             (u.Op == OpKind::Not || u.Op == OpKind::Neg) &&
                                             inner->Operand->Type() == u.Type()) {
      return inner->Operand;
    }
    auto type = IntTypeOf(env_.Pool, u.Type(), env_.WordSize);
    auto n = ConstInt(env_, u.Operand);
    if (!type || !n) return nullptr;
    // A bool needs its own case because ~1 is -2, which is not zero and would still count as true;
    // for an integer, ~5 gives -6.
    if (u.Op == OpKind::Not) return type->Bool ? MakeBoolConst(env_, u.Type(), *n == 0) : MakeIntConst(env_, u.Type(), ~*n);
    if (u.Op == OpKind::Neg) return MakeIntConst(env_, u.Type(), static_cast<int64_t>(0 - static_cast<uint64_t>(*n)));
    return nullptr;
  }

  Env& env_;
};

}  // namespace

// Repeats the walk while it changes something, at most four times, with a new Folder each time so
// that `changed` starts false. The returned root can be ignored because a Block is never replaced,
// only edited in place; a null body changes nothing and ends the loop at once.
void FoldConstants(Env& env, Fn& fn) {
  for (int i = 0; i < 4; i++) {
    Folder folder(env);
    folder.rewrite(fn.Body);
    if (!folder.changed) break;
  }
}

}  // namespace ryn::transform::lir::passes
