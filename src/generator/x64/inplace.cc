#include "generator/x64/inplace.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
using transform::intern::Index;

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
      case lir::NodeKind::FieldSet: mark(uses_.Written, root(n->As<lir::FieldSet>()->Subject)); break;
      case lir::NodeKind::Intrinsic:
        for (lir::Node* a : n->As<lir::Intrinsic>()->Args) mark(uses_.Escapes, root(a));
        break;
      default: break;
    }
    // An array value in place, at any depth of field reads.
    if (n->Type() != 0 && n->Type() <= pool_.Len() &&
        pool_.GetIf<transform::intern::ArrayType>(n->Type()) != nullptr) {
      mark(uses_.Escapes, root(n));
    }
    lir::ForEachChild(n, [this](lir::Node* c) { Visit(c); });
  }

 private:
  // The slot whose place the node is, or -1.
  lir::SlotID root(const lir::Node* n) const {
    while (n != nullptr) {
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
    if (s >= 0 && static_cast<size_t>(s) < v.size()) v[static_cast<size_t>(s)] = true;
  }

  const transform::intern::Pool& pool_;
  SlotUses uses_;
};

}  // namespace

SlotUses AnalyzeSlotUses(const transform::intern::Pool& pool, const lir::Fn& fn) {
  UseWalk walk(pool, fn);
  walk.Visit(fn.Body);
  return walk.Take();
}

}  // namespace ryn::generator::x64
