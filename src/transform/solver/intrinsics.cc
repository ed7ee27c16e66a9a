// The result types of the intrinsics (names imported from "@intrinsics",
// whose code the back ends generate), and the conversions into and out of
// optionals that later analyses treat apart: a C pointer made an optional
// pointer, an optional pointer made a C pointer, an integer made an optional
// of a payload-free enum. Such a call has its target type as usual; its kind
// is recorded in the lowering plan.
#include "transform/lir/intrinsics.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

Step Analyzer::typeOfIntrinsicCall(ast::CallExpr* call, const Symbol* symbol, int64_t env) {
  std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(symbol->Name);
  if (!kind) return Step::Poisoned();
  const lir::IntrinsicInfo& info = lir::Info(*kind);
  switch (info.Result) {
    case lir::IntrinsicResult::I32:
      return finish(prim(intern::PrimKind::I32));
    case lir::IntrinsicResult::CPointerU8:
      return finish(ctx_.Pool.Intern(intern::CPointerType{prim(intern::PrimKind::U8)}));
    case lir::IntrinsicResult::BytesView:
      return finish(ctx_.Pool.Intern(intern::ArrayPointerType{prim(intern::PrimKind::U8), false}));
    case lir::IntrinsicResult::FirstType:
    case lir::IntrinsicResult::FirstArgType:
      break;
  }
  const bool typeOfFirst = info.Result == lir::IntrinsicResult::FirstArgType;
  if (call->Args.empty()) return Step::Poisoned();
  ast::Expr* first = call->Args.front();
  // offsetPtr(T, p, n) moves the pointer p: its result has p's type, not
  // that of the element type written first.
  if (typeOfFirst && info.First == lir::IntrinsicFirst::Type && call->Args.size() >= 2) first = call->Args[1];
  if (!typeOfFirst && !ast::Is<ast::Type>(first)) return Step::Poisoned();
  Answer t = typeOfFirst ? needType(first, env) : needResolveType(first, env);
  if (!t.ok) return t.step;
  return finish(t.value);
}

namespace {
bool isOptional(const Context& ctx, const intern::EnumType* e) {
  return e != nullptr && e->Origin.Mode == intern::OriginMode::Instance && e->Origin.Callee != nullptr &&
         e->Origin.Callee == ctx.WellKnown.Optional;
}
}  // namespace

std::optional<Index> Analyzer::optionalPointerElem(Index type) {
  const auto* e = ctx_.Pool.GetIf<intern::EnumType>(type);
  if (!isOptional(ctx_, e)) return std::nullopt;
  for (const auto& v : e->Variants) {
    if (v.Payload.size() != 1) continue;
    if (const auto* p = ctx_.Pool.GetIf<intern::PointerType>(v.Payload[0])) return p->Elem;
  }
  return std::nullopt;
}

std::optional<Index> Analyzer::optionalEnumPayload(Index type) {
  const auto* e = ctx_.Pool.GetIf<intern::EnumType>(type);
  if (!isOptional(ctx_, e)) return std::nullopt;
  for (const auto& v : e->Variants) {
    if (v.Payload.size() != 1) continue;
    if (ctx_.Pool.GetIf<intern::EnumType>(v.Payload[0]) != nullptr) return v.Payload[0];
  }
  return std::nullopt;
}

namespace {
void recordCast(Context& ctx, ast::CallExpr* call, OptionalCastKind kind) {
  if (!ctx.OptionalCasts) ctx.OptionalCasts.emplace();
  (*ctx.OptionalCasts)[call] = kind;
}
}  // namespace

std::pair<Step, bool> Analyzer::recordOptionalInCast(ast::CallExpr* call, Index optional, int64_t env) {
  auto [cs, done] = needContent(optional);
  if (!done) return {cs, true};
  ast::Expr* arg = call->Args.front();
  if (auto elem = optionalPointerElem(optional)) {
    Answer t = needType(arg, env);
    if (t.ok) {
      const auto* c = ctx_.Pool.GetIf<intern::CPointerType>(t.value);
      if (c != nullptr && flow().cPtrElemCompatible(c->Elem, *elem)) recordCast(ctx_, call, OptionalCastFromCPtr);
    } else if (t.step.status == Status::Blocked) {
      return {t.step, true};
    }
  } else if (auto payload = optionalEnumPayload(optional)) {
    auto [ps, pdone] = needContent(*payload);
    if (!pdone) return {ps, true};
    const auto* e = ctx_.Pool.GetIf<intern::EnumType>(*payload);
    for (const auto& v : e->Variants) {
      if (!v.Payload.empty()) return {Step::Done(), false};
    }
    Answer t = needType(arg, env);
    if (t.ok) {
      const auto* p = ctx_.Pool.GetIf<intern::PrimitiveType>(t.value);
      if (p != nullptr && intern::IsIntegerPrim(p->Kind)) recordCast(ctx_, call, OptionalCastFromInt);
    } else if (t.step.status == Status::Blocked) {
      return {t.step, true};
    }
  }
  return {Step::Done(), false};
}

std::pair<Step, bool> Analyzer::recordCPtrOptionalOut(ast::CallExpr* call, Index callee, int64_t env) {
  const auto* c = ctx_.Pool.GetIf<intern::CPointerType>(callee);
  if (c == nullptr) return {Step::Done(), false};
  Index target = c->Elem;
  Answer t = needType(call->Args.front(), env);
  if (!t.ok) {
    if (t.step.status == Status::Blocked) return {t.step, true};
    return {Step::Done(), false};
  }
  if (isOptional(ctx_, ctx_.Pool.GetIf<intern::EnumType>(t.value))) {
    auto [cs, done] = needContent(t.value);
    if (!done) return {cs, true};
    auto elem = optionalPointerElem(t.value);
    if (elem && flow().cPtrElemCompatible(*elem, target)) recordCast(ctx_, call, OptionalCastToCPtr);
  }
  return {Step::Done(), false};
}

}  // namespace ryn::transform::solver
