// Method calls over a union receiver: the solver chose one method instance
// per member of the receiver's union; the call switches on the union's tag
// and calls the member's method with the member's payload as receiver.
#include "transform/lower/producer.h"

namespace ryn::transform::lower {

lir::Node* Producer::unionMethodCall(ast::CallExpr* c, ast::FieldExpr* callee,
                                     const std::vector<MonomorphInstance*>& instances) {
  Index u = nodeType(callee->Subject);
  if (u == 0) {
    skip("union method call with untyped receiver");
    return nullptr;
  }
  auto* ut = ctx_.Pool.GetIf<intern::UnionType>(u);
  if (ut == nullptr) {
    // An instance made for one member of the union sees the receiver as
    // that member: the member's own method is called directly.
    for (MonomorphInstance* inst : instances) {
      if (inst != nullptr && inst->Recv == u) return memberMethodCall(c, callee, inst);
    }
    skip("union method call over non-union receiver");
    return nullptr;
  }
  auto span = ctx_.Pool.SeqGet(ut->Members);
  std::vector<Index> members(span.begin(), span.end());
  if (members.size() != instances.size()) {
    skip("union method call with mismatched member instances");
    return nullptr;
  }
  lir::Node* subject = expr(callee->Subject);
  if (subject == nullptr) return nullptr;
  Index result = callType(c);
  auto [let, read] = temp(subject, u);
  auto* tag = make<lir::UnionTag>(prim(PrimKind::I32), c);
  tag->Subject = read();
  auto* sw = make<lir::Switch>(result, c);
  sw->Subject = tag;
  std::vector<ast::Expr*> args = runtimeArgs(c);
  for (size_t i = 0; i < instances.size(); i++) {
    MonomorphInstance* inst = instances[i];
    const ast::ArrowExpr* literal = memberLiteral(inst);
    if (literal == nullptr) return nullptr;
    lir::Node* recv = nullptr;
    if (takesReceiver(literal)) {
      auto* payload = make<lir::UnionPayload>(members[i], c);
      payload->Subject = read();
      recv = coerce(payload, nullptr, members[i], inst->Recv, true);
      if (recv == nullptr) return nullptr;
    }
    // Each arm lowers the arguments again and holds its own copy.
    lir::Call* member = memberCall(c, inst, literal, recv, args);
    if (member == nullptr) return nullptr;
    Index ret = member->Type();
    lir::Node* body = member;
    if (result != unit_) {
      body = coerce(member, nullptr, ret, result, false);
      if (body == nullptr) return nullptr;
    }
    sw->Arms.push_back(lir::SwitchArm{{intConst(static_cast<int64_t>(i))}, body});
  }
  return block(result, c, 0, {let, sw});
}

const ast::ArrowExpr* Producer::memberLiteral(const MonomorphInstance* inst) {
  auto* literal = inst != nullptr && inst->Decl != nullptr ? ast::As<ast::ArrowExpr>(inst->Decl->Value) : nullptr;
  if (literal == nullptr) skip("union method member without function decl");
  return literal;
}

bool Producer::takesReceiver(const ast::ArrowExpr* literal) {
  return literal->Receiver != nullptr && !literal->Receiver->IsType;
}

lir::Call* Producer::memberCall(ast::CallExpr* c, MonomorphInstance* inst, const ast::ArrowExpr* literal,
                                lir::Node* receiver, const std::vector<ast::Expr*>& args) {
  Index ret = inst->Return == 0 || intern::IsNoValue(ctx_.Pool, inst->Return) ? unit_ : inst->Return;
  auto* out = make<lir::Call>(ret, c);
  out->Target = mod_.NameOf(inst->Decl, inst->Recv, inst->Args, &ctx_.Pool);
  out->Discarded = false;
  out->CanPanic = ctx_.CanPanic && ctx_.CanPanic->contains(inst->Decl);
  out->ReadsFrame = ctx_.ReadsFrame && ctx_.ReadsFrame->contains(inst->Decl);
  if (receiver != nullptr) out->Args.push_back(receiver);
  std::vector<Index> params = runtimeParamTypes(literal, inst);
  if (!flowArgs(args, params, out->Args)) return nullptr;
  return out;
}

lir::Node* Producer::memberMethodCall(ast::CallExpr* c, ast::FieldExpr* callee, MonomorphInstance* inst) {
  const ast::ArrowExpr* literal = memberLiteral(inst);
  if (literal == nullptr) return nullptr;
  lir::Node* recv = nullptr;
  if (takesReceiver(literal)) {
    // The receiver in the form the method asks for, as for any method call
    // on a concrete receiver.
    recv = receiverArg(literal, callee->Subject, inst->Recv);
    if (recv == nullptr) {
      skip("method call with unhandled receiver");
      return nullptr;
    }
  }
  lir::Call* out = memberCall(c, inst, literal, recv, runtimeArgs(c));
  if (out == nullptr) return nullptr;
  Index result = callType(c);
  if (result == unit_ || result == out->Type()) return out;
  return coerce(out, nullptr, out->Type(), result, false);
}

}  // namespace ryn::transform::lower
