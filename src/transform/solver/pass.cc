#include "transform/solver/analyzer.h"
#include "transform/solver/checks.h"
#include "transform/solver/solver.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// Stamps the answers of the run on the nodes: an expression that denotes a
// type gets that type, any other expression its type; every expression with
// a compile-time value gets it in KnownValues.
class WritebackVisitor : public visitor::Visitor {
 public:
  // The checks run only in the program's own files: the prelude and the
  // packages are stamped like them but never checked.
  WritebackVisitor(Analyzer& a, bool checked) : a_(a) {
    if (checked) checks_.emplace(a);
  }

  bool stamp(ast::Node* n) {
    Context& ctx = a_.ctx();
    if (skip_.contains(n->NodeID()) || ctx.DeadNodes.contains(n->NodeID())) return false;
    if (auto* d = ast::As<ast::ValueDecl>(n); d != nullptr && d->Type != nullptr) {
      if (auto t = a_.ResolvedType(d->Type); t && *t != 0) ctx.NodeType[d->Type->NodeID()] = *t;
      budgetCheck(d->Type);
      skip_.insert(d->Type->NodeID());
    }
    if (auto* arrow = ast::As<ast::ArrowExpr>(n)) {
      for (ast::Param* p : arrow->Params) budgetCheck(p->Type);
      budgetCheck(arrow->Return);
    }
    auto* e = ast::As<ast::Expr>(n);
    if (e == nullptr) return true;
    auto v = a_.Value(e);
    if (v && *v != 0 && !a_.isValueKind(*v)) {
      ctx.NodeType[e->NodeID()] = *v;
    } else if (auto t = a_.TypeOf(e)) {
      Index stamped = *t;
      // A type expression where a type is named is stamped with that type.
      if (ast::Is<ast::Type>(e) && *t == a_.prim(intern::PrimKind::Type)) {
        const ParentLink* link = a_.parentOf(e);
        if (link == nullptr || link->role == Role::StructLitType) {
          if (auto r = a_.ResolvedType(e); r && *r != 0) stamped = *r;
        }
      }
      ctx.NodeType[e->NodeID()] = stamped;
    }
    if (v) ctx.KnownValues[e] = *v;
    return true;
  }

  // A node's checks come before its children's.
  bool Pre(ast::Node* n) override {
    if (!stamp(n)) return false;
    if (checks_) checks_->Pre(n);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  // A written type needs its value: an evaluation inside it that ran out of
  // steps is reported there.
  void budgetCheck(ast::Type* type) {
    if (a_.ResolveFailure(type) == Cause::Budget) a_.reportBudget(type);
  }

  Analyzer& a_;
  absl::flat_hash_set<ast::NodeID> skip_;
  std::optional<PostSolveChecks> checks_;
};

std::shared_ptr<const QueryEdges> edgesOf(Analyzer& a, const sched::Scheduler::Edges& lists) {
  auto out = std::make_shared<QueryEdges>();
  out->keys.reserve(a.keyCount());
  for (KeyId k = 0; k < a.keyCount(); ++k) {
    const Key& key = a.keyOf(k);
    out->keys.push_back(QueryKey{static_cast<uint8_t>(key.kind), key.node, key.idx, key.env});
  }
  out->edges = lists;
  return out;
}

}  // namespace

void Analyzer::Writeback() {
  for (ast::File* file : programFiles()) {
    ctx_.WithFile(file, [&] {
      WritebackVisitor w(*this, !ctx_.FilePackage.contains(file));
      visitor::Walk(w, file);
    });
  }
  ctx_.QueryDeps = edgesOf(*this, sol_.Deps());
  ctx_.QueryDependents = edgesOf(*this, sol_.Dependents());
}

support::Error Resolve(Context& ctx) {
  auto a = std::make_shared<Analyzer>(ctx);
  a->AnalyzeProgram(kStepBudget);
  a->Writeback();
  ctx.SolverHandle = std::move(a);
  return support::Error();
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("solver", [](Context& ctx) {
    ctx.EnsureNodeIDs();
    return Resolve(ctx);
  });
}

}  // namespace ryn::transform::solver
