/*
 * Answers questions about a function's tree that decide whether a value may be used or built in
 * place. AnalyzeSlotUses walks the whole body once and reports which slots are written and which
 * escape, while WritesSlot asks about one slot in one subtree. ResultMayShareParam accepts a body
 * that only returns a struct of pure scalars, judged by PureScalar and, for operators, PureOp.
 * Control flow is ignored: a write in a branch counts like one that is sure to run.
 */
#include "generator/x64/inplace.h"

#include "transform/lir/each_node.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
using transform::intern::Index;

// Collects both slot sets in one recursive walk. Marks are only ever added, so the visiting order
// does not matter; Take moves the result out and belongs after the last Visit.
class UseWalk {
 public:
  UseWalk(const transform::intern::Pool& pool, const lir::Fn& fn) : pool_(pool) {
    uses_.Written.assign(fn.Slots.size(), false);
    uses_.Escapes.assign(fn.Slots.size(), false);
  }

  SlotUses Take() { return std::move(uses_); }

  void Visit(lir::Node* n) {
    if (n == nullptr) return;
    switch (n->Kind) {
      case lir::NodeKind::Let: mark(uses_.Written, n->As<lir::Let>()->Slot); break;
      case lir::NodeKind::Set: mark(uses_.Written, n->As<lir::Set>()->Slot); break;
      case lir::NodeKind::Recover: mark(uses_.Written, n->As<lir::Recover>()->Slot); break;
      case lir::NodeKind::AddrOf: mark(uses_.Escapes, root(n->As<lir::AddrOf>()->Place)); break;
      // A write to one field counts as a write to the whole slot at its base: setting a.b.c marks
      // a when no pointer lies between.
      case lir::NodeKind::FieldSet: mark(uses_.Written, root(n->As<lir::FieldSet>()->Subject)); break;
      case lir::NodeKind::Intrinsic:
        for (lir::Node* a : n->As<lir::Intrinsic>()->Args) mark(uses_.Escapes, root(a));
        break;
      default: break;
    }
    // An array value in place, at any depth of field reads.
    if (n->Type() != 0 && n->Type() <= pool_.Len() &&
        pool_.GetIf<transform::intern::ArrayType>(n->Type()) != nullptr) {
      // This covers plain reads too: a Get of an array slot, or a field chain ending in an array,
      // makes the base slot escape without any AddrOf.
      mark(uses_.Escapes, root(n));
    }
    auto visit = [this](lir::Node* c) { Visit(c); };
    lir::each_node::eachChild(n, visit);
  }

 private:
  // The slot whose place the node is, or -1.
  lir::SlotID root(const lir::Node* n) const {
    while (n != nullptr) {
      // A Get ends the search whatever its type, so a slot holding a pointer is itself returned.
      // Only a field read from a pointer gives -1, because that place lies behind the pointer and
      // not in the slot.
      if (auto* g = n->As<lir::Get>()) return g->Slot;
      auto* f = n->As<lir::FieldGet>();
      if (f == nullptr || f->Subject == nullptr || pointsAt(f->Subject->Type())) return -1;
      n = f->Subject;
    }
    return -1;
  }

  bool pointsAt(Index t) const {
    if (t == 0 || t > pool_.Len()) return false;
    return pool_.GetIf<transform::intern::PointerType>(t) != nullptr ||
           pool_.GetIf<transform::intern::CPointerType>(t) != nullptr;
  }

  static void mark(std::vector<bool>& v, lir::SlotID s) {
    // The -1 from root, meaning no slot, is dropped here, so callers pass it on unchecked.
    if (s >= 0 && static_cast<size_t>(s) < v.size()) v[static_cast<size_t>(s)] = true;
  }

  const transform::intern::Pool& pool_;
  SlotUses uses_;
};

bool intLike(const transform::intern::Pool& pool, Index t) {
  if (t == 0 || t > pool.Len()) return false;
  auto* p = pool.GetIf<transform::intern::PrimitiveType>(t);
  if (p == nullptr) return false;
  using K = transform::intern::PrimKind;
  switch (p->Kind) {
    case K::I8: case K::I16: case K::I32: case K::I64: case K::IW:
    case K::U8: case K::U16: case K::U32: case K::U64: case K::UW:
    case K::Bool:
      return true;
    default:
      return false;
  }
}

// `budget` is shared by reference across both operands, so it bounds the whole tree and not its
// depth. A chain of field reads costs one unit however long it is. A null operand makes the
// expression impure.
bool pureIn(const transform::intern::Pool& pool, const lir::Node* n, int& budget) {
  if (n == nullptr || --budget < 0 || !intLike(pool, n->Type())) return false;
  switch (n->Kind) {
    case lir::NodeKind::Const:
    case lir::NodeKind::Get:
      return true;
    case lir::NodeKind::FieldGet: {
      // A chain of field reads down to a slot, never through a pointer.
      const lir::Node* s = n->As<lir::FieldGet>()->Subject;
      while (s != nullptr && s->Kind == lir::NodeKind::FieldGet) {
        Index t = s->Type();
        // Each value between the outer read and the slot must be a struct, which rules out
        // pointers on the way; the slot itself may also hold a tuple.
        if (t == 0 || t > pool.Len() || pool.GetIf<transform::intern::StructType>(t) == nullptr) return false;
        s = s->As<lir::FieldGet>()->Subject;
      }
      if (s == nullptr || s->Kind != lir::NodeKind::Get) return false;
      Index t = s->Type();
      return t != 0 && t <= pool.Len() &&
             (pool.GetIf<transform::intern::StructType>(t) != nullptr ||
              pool.GetIf<transform::intern::TupleType>(t) != nullptr);
    }
    case lir::NodeKind::BinOp: {
      auto* b = n->As<lir::BinOp>();
      return PureOp(b->Op) && pureIn(pool, b->L, budget) && pureIn(pool, b->R, budget);
    }
    default:
      return false;
  }
}

}  // namespace

// An operator not listed is refused, so a new one stays impure until it is added here.
bool PureOp(lir::OpKind op) {
  using O = lir::OpKind;
  switch (op) {
    case O::Add: case O::Sub: case O::Mul: case O::And: case O::Or: case O::Xor:
    case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge:
    case O::Neg: case O::Not:
      return true;
    default:
      return false;
  }
}

bool PureScalar(const transform::intern::Pool& pool, const lir::Node* n) {
  // The 33rd node visited fails: a sum of 16 slots has 31 nodes and passes, one of 17 has 33 and
  // does not.
  int budget = 32;
  return pureIn(pool, n, budget);
}

// Accepts only a return of a struct literal, possibly inside nested one-statement blocks. A body
// returning {p.b, p.a + 1} with integer fields qualifies; a call in any field, a second statement
// or a defer site does not. A literal without fields passes.
bool ResultMayShareParam(const transform::intern::Pool& pool, const lir::Fn& fn) {
  const lir::Node* n = fn.Body;
  if (n == nullptr || fn.DeferSites > 0) return false;
  while (auto* b = n->As<lir::Block>()) {
    if (b->Stmts.size() != 1) return false;
    n = b->Stmts[0];
  }
  auto* r = n->As<lir::Return>();
  auto* m = r != nullptr && r->Value != nullptr ? r->Value->As<lir::MakeStruct>() : nullptr;
  if (m == nullptr) return false;
  for (const lir::Node* f : m->Fields) {
    if (!PureScalar(pool, f)) return false;
  }
  return true;
}

bool WritesSlot(const lir::Node* n, lir::SlotID s) {
  if (n == nullptr) return false;
  switch (n->Kind) {
    case lir::NodeKind::Let:
      if (n->As<lir::Let>()->Slot == s) return true;
      break;
    case lir::NodeKind::Set:
      if (n->As<lir::Set>()->Slot == s) return true;
      break;
    case lir::NodeKind::Recover:
      if (n->As<lir::Recover>()->Slot == s) return true;
      break;
    case lir::NodeKind::FieldSet: {
      // Pointers are not told apart here, so a field store through a pointer held in `s` counts as
      // a write to `s`. Taking the address of `s` does not count; AnalyzeSlotUses reports that as
      // an escape.
      const lir::Node* p = n->As<lir::FieldSet>()->Subject;
      while (p != nullptr && p->Kind == lir::NodeKind::FieldGet) p = p->As<lir::FieldGet>()->Subject;
      if (p != nullptr && p->Kind == lir::NodeKind::Get && p->As<lir::Get>()->Slot == s) return true;
      break;
    }
    default:
      break;
  }
  bool writes = false;
  auto visit = [&](lir::Node* c) { writes = writes || WritesSlot(c, s); };
  // The cast only satisfies eachChild's signature; the visitor changes nothing in the tree.
  lir::each_node::eachChild(const_cast<lir::Node*>(n), visit);
  return writes;
}

// Both vectors are sized by the function's slots, and a function without a body leaves them all
// false.
SlotUses AnalyzeSlotUses(const transform::intern::Pool& pool, const lir::Fn& fn) {
  UseWalk walk(pool, fn);
  walk.Visit(fn.Body);
  return walk.Take();
}

}  // namespace ryn::generator::x64
