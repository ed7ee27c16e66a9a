// The statements of the panic model: panic, defer and recover, and reads of
// a recover binder. How a panic unwinds and when deferred bodies run belongs
// to the code generators; lowering only marks the sites.
#include "transform/lower/producer.h"
#include "visitor/visitor.h"

namespace ryn::transform::lower {

namespace {

// Finds the type of a recover binder: the first read of it in the body that
// has a solved type.
class PanicBindingScan : public visitor::Visitor {
 public:
  PanicBindingScan(const Producer& p, const Context& ctx) : p_(p), ctx_(ctx) {}
  Index out = 0;
  bool Pre(ast::Node* node) override {
    if (out != 0) return false;
    if (auto* id = ast::As<ast::Ident>(node)) {
      Symbol* sym = ctx_.Symbols.Of.Get(id);
      if (sym != nullptr && sym->Kind == SymbolKind::SymRecover) out = p_.nodeType(id);
    }
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  const Producer& p_;
  const Context& ctx_;
};

}  // namespace

Lowered Producer::panicStmt(ast::PanicStmt* s) {
  lir::Node* reason = s->Message != nullptr ? expr(s->Message) : nullptr;
  if (reason == nullptr) {
    if (s->Message == nullptr) skip("panic with unhandled reason");
    return Lowered::Fail();
  }
  auto* p = make<lir::Panic>(unit_, s);
  p->Reason = reason;
  return Lowered::Of(p);
}

Lowered Producer::deferStmt(ast::DeferStmt* s) {
  lir::Node* body = nullptr;
  if (s->Body != nullptr) {
    Lowered l = stmt(s->Body);
    if (!l.ok) {
      skip("defer with unhandled body");
      return Lowered::Fail();
    }
    body = l.node;
  }
  if (body == nullptr) body = block(unit_, s, 0, {});
  auto* d = make<lir::DeferRegister>(unit_, s);
  d->Site = deferSites_++;
  d->Body = body;
  if (inLoopDepth_ > 0) hasLoopDefer_ = true;
  return Lowered::Of(d);
}

Index Producer::panicBindingType(ast::RecoverStmt* s) {
  PanicBindingScan scan(*this, ctx_);
  if (s->Body != nullptr) visitor::Walk(scan, s->Body);
  return scan.out != 0 ? scan.out : nodeType(s);
}

Lowered Producer::recoverStmt(ast::RecoverStmt* s) {
  Index t = panicBindingType(s);
  SlotID slot = addSlot(s->Binding, t);
  if (!s->Binding.empty() && s->Binding != "_") bindName(s->Binding, slot);
  lir::Node* body = nullptr;
  if (s->Body != nullptr) {
    Lowered l = stmt(s->Body);
    if (!l.ok) {
      skip("recover with unhandled body");
      return Lowered::Fail();
    }
    body = l.node;
  }
  if (body == nullptr) body = block(unit_, s, 0, {});
  auto* r = make<lir::Recover>(unit_, s);
  r->Slot = slot;
  r->Body = body;
  return Lowered::Of(r);
}

lir::Node* Producer::recoverBindingRead(ast::Ident* id) {
  const SlotID* slot = scope_.find(id->Name);
  if (slot == nullptr) {
    skip("recover binding outside recover region");
    return nullptr;
  }
  Index t = nodeType(id);
  if (t == 0) t = fn_->Slots[static_cast<size_t>(*slot)].Type;
  auto* g = make<lir::Get>(t, id);
  g->Slot = *slot;
  return g;
}

}  // namespace ryn::transform::lower
