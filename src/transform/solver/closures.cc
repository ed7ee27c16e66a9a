// The types of function values and closures, of catch and try, and of
// ranges. An arrow's parameters without a written type take the types of the
// signature its position expects; a nested arrow is a closure whose
// environment is a structural struct of its captures.
#include "transform/helpers.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

namespace {

// Function types here are put together from what an arrow writes and what its position expects.
// typeOfArrow builds the whole signature, while arrowParamType answers for a single parameter from
// the same expectation. When the arrow is a closure, closureEnvType types its captures through
// typeOfBindingSym, which comes back to arrowParamType for a captured parameter. A needed answer
// that is not ready hands its step to the caller, and Poisoned stands for a type that cannot be
// derived.
bool untypedParam(const ast::Param* p) { return p->Type == nullptr || isHoleIdent(p->Type); }

}  // namespace

ast::ArrowExpr* Analyzer::arrowOfParam(const ast::Param* param) const {
  auto it = paramArrow_.find(param);
  return it == paramArrow_.end() ? nullptr : it->second;
}

// The parameter's position in its arrow picks the same position in the expected signature: the
// second parameter has position 1 and takes params[1], and an expected signature with one
// parameter poisons it.
Answer Analyzer::arrowParamType(ast::Param* param, int64_t env) {
  if (!untypedParam(param)) return needResolveType(param->Type, env);
  ast::ArrowExpr* arrow = arrowOfParam(param);
  if (arrow == nullptr) return Answer::Fail(Step::Poisoned());
  size_t position = 0;
  while (position < arrow->Params.size() && arrow->Params[position] != param) ++position;
  if (position == arrow->Params.size()) return Answer::Fail(Step::Poisoned());
  Expectation e = expectedType(arrow, env);
  if (!e.expected) return Answer::Fail(Step::Poisoned());
  // Having no expectation is final, but one that is not available yet passes on its own step
  // instead of being poisoned.
  if (!e.available) return Answer::Fail(e.step);
  Index sig = e.type == 0 ? 0 : fnSigOf(e.type);
  if (sig == 0) return Answer::Fail(Step::Poisoned());
  auto params = ctx_.Pool.SeqGet(ctx_.Pool.GetIf<intern::FnType>(sig)->Params);
  if (position >= params.size()) return Answer::Fail(Step::Poisoned());
  return Answer::Ok(params[position]);
}

Step Analyzer::typeOfArrow(ast::ArrowExpr* arrow, int64_t env) {
  // The expected signature is asked only for what the arrow leaves out.
  const intern::FnType* sig = nullptr;
  bool anyUntyped = false;
  for (const ast::Param* p : arrow->Params) anyUntyped = anyUntyped || untypedParam(p);
  if (anyUntyped) {
    Expectation e = expectedType(arrow, env);
    // A missing expectation is no failure yet: sig stays null, and the loop below poisons the
    // arrow at its first untyped parameter.
    if (e.expected && !e.available) return e.step;
    if (e.available && e.type != 0) {
      if (Index fn = fnSigOf(e.type)) sig = ctx_.Pool.GetIf<intern::FnType>(fn);
    }
  }
  std::vector<Index> expectedParams;
  // The parameters and the return are read out of the pool before the written types are resolved,
  // since interning may grow the pool that sig points into.
  if (sig != nullptr) {
    auto seq = ctx_.Pool.SeqGet(sig->Params);
    expectedParams.assign(seq.begin(), seq.end());
  }
  Index expectedRet = sig == nullptr ? 0 : sig->Ret;

  std::vector<Index> params;
  for (size_t i = 0; i < arrow->Params.size(); ++i) {
    ast::Param* p = arrow->Params[i];
    if (!untypedParam(p)) {
      Answer t = needResolveType(p->Type, env);
      if (!t.ok) return t.step;
      params.push_back(t.value);
      continue;
    }
    // With one expected parameter, an untyped second one has i = 1 and fails here. An arrow with
    // fewer parameters than expected passes and keeps its own count.
    if (i >= expectedParams.size()) return Step::Poisoned();
    params.push_back(expectedParams[i]);
  }

  Index ret = 0;
  // A written return counts only when it has no holes. The expected return comes next, and it is
  // known only if some parameter was untyped; otherwise resolveReturnType finds it from the arrow.
  if (arrow->Return != nullptr && !isHoleIdent(arrow->Return) && returnTypeHoles(arrow->Return).empty()) {
    Answer t = needResolveType(arrow->Return, env);
    if (!t.ok) return t.step;
    ret = t.value;
  } else if (expectedRet != 0) {
    ret = expectedRet;
  } else {
    Answer t = resolveReturnType(arrow, env);
    if (!t.ok) return t.step;
    ret = t.value;
  }

  Index fn = ctx_.Pool.Intern(intern::FnType{ctx_.Pool.SeqIntern(params), ret});
  ClosureInfo* info = ctx_.Closure(arrow);
  if (info == nullptr) return finish(fn);
  Answer envType = closureEnvType(*info, env);
  if (!envType.ok) return envType.step;
  return finish(ctx_.Pool.Intern(intern::ClosureType{fn, envType.value}));
}

Answer Analyzer::closureEnvType(const ClosureInfo& info, int64_t env) {
  // Environment 0 marks a closure that captures nothing; its type is still a ClosureType.
  if (info.Captures.empty()) return Answer::Ok(0);
  std::vector<intern::FieldEntry> fields;
  for (const Capture& c : info.Captures) {
    Answer t = typeOfBindingSym(c.Sym, env);
    if (!t.ok) return t;
    fields.push_back(intern::FieldEntry{c.Name, false, t.value});
  }
  intern::StructType st;
  st.Origin.Mode = intern::OriginMode::Structural;
  st.Origin.Structural = true;
  st.Fields = std::move(fields);
  return Answer::Ok(ctx_.Pool.Intern(std::move(st)));
}

Answer Analyzer::typeOfBindingSym(const Symbol* sym, int64_t env) {
  if (sym == nullptr) return Answer::Fail(Step::Poisoned());
  if (auto* p = ast::As<ast::Param>(sym->Decl)) {
    // An untyped parameter is captured with the type its arrow gave it.
    return arrowParamType(p, env);
  }
  if (auto* d = ast::As<ast::ValueDecl>(sym->Decl)) {
    if (d->Type != nullptr && !isHoleIdent(d->Type)) return needResolveType(d->Type, env);
    if (d->Value != nullptr) return needType(d->Value, env);
  }
  // Loop variables, pattern binders and the rest have no type of their own
  // to give a closure.
  return Answer::Fail(Step::Poisoned());
}

Step Analyzer::typeOfCatch(ast::CatchExpr* c, int64_t env) {
  Answer subject = needType(c->Subject, env);
  if (!subject.ok) return subject.step;
  if (ctx_.Pool.GetIf<intern::EnumType>(subject.value) == nullptr) return Step::Poisoned();
  auto [cs, done] = needContent(subject.value);
  if (!done) return cs;
  const auto* et = ctx_.Pool.GetIf<intern::EnumType>(subject.value);
  const ast::ValueDecl* callee = et->Origin.Callee;
  // The enum must be an instance of the library's Optional or Result. Another enum with a variant
  // named Ok is poisoned, although the loop below would match it.
  bool optionalOrResult = et->Origin.Mode == intern::OriginMode::Instance && callee != nullptr &&
                          (callee == ctx_.WellKnown.Optional || callee == ctx_.WellKnown.Result);
  if (!optionalOrResult) return Step::Poisoned();
  // What a successful subject yields, whatever the form and the default.
  for (const intern::VariantEntry& v : et->Variants) {
    if ((v.Name == "Some" || v.Name == "Ok") && v.Payload.size() == 1) return finish(v.Payload[0]);
  }
  return Step::Poisoned();
}

Step Analyzer::rangeType(int64_t env) {
  if (ast::ValueDecl* decl = ctx_.WellKnown.Range) {
    if (auto* body = ast::As<ast::StructExpr>(decl->Value)) return resolveStructDecl(decl, body, env);
  }
  // Without the library's range, the first struct named "Range" among the
  // loaded files, in load order.
  recordDeclSetRead();
  for (ast::File* file : programFiles()) {
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr || decl->Name != "Range") continue;
      if (auto* body = ast::As<ast::StructExpr>(decl->Value)) return resolveStructDecl(decl, body, env);
    }
  }
  return Step::Poisoned();
}

bool Analyzer::isRangeType(Index t) const {
  if (t == 0) return false;
  // With the library's range known, the declaration decides, so another struct named Range does
  // not count.
  if (const ast::ValueDecl* range = ctx_.WellKnown.Range) {
    const auto* st = ctx_.Pool.GetIf<intern::StructType>(t);
    return st != nullptr && st->Origin.Mode == intern::OriginMode::Nominal && st->Origin.DeclSite == range;
  }
  return TypeSourceName(ctx_.Pool, t) == "Range";
}

}  // namespace ryn::transform::solver
