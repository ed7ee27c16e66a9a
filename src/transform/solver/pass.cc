#include <array>

#include "support/large.h"
#include "transform/solver/analyzer.h"
#include "transform/solver/checks.h"
#include "transform/solver/solver.h"
#include "visitor/visitor.h"

namespace ryn::transform::solver {

namespace {

// Stamps the answers of the run on the nodes: an expression that denotes a
// type gets that type, any other expression its type; every expression with
// a compile-time value gets it in KnownValues.
class WritebackVisitor final : public visitor::Visitor {
 public:
  // The checks run only in the program's own files: the prelude and the
  // packages are stamped like them but never checked.
  // The types go straight into the file's arrays, made to reach `last`, its
  // largest node number.
  WritebackVisitor(Analyzer& a, bool checked, ast::File* file, size_t last, std::vector<ast::ArrowExpr*>& deadArrows)
      : a_(a),
        deadArrows_(deadArrows),
        types_(a.ctx().NodeType.WriterFor(file->NodeID() >> kLocalBits, last)),
        dead_(a.ctx().DeadNodes) {
    if (checked) checks_.emplace(a);
  }

  // Stamps a node of a kind with work of its own around the stamp; `e` is
  // left as the node's expression, or null when it is none.
  [[gnu::noinline]] void stampOwn(ast::Node* n, ast::Expr*& e) {
    Context& ctx = a_.ctx();
    switch (n->kind()) {
      case ast::NodeKind::ValueDecl:
        if (auto* d = ast::Cast<ast::ValueDecl>(n); d->Type != nullptr) {
          if (auto t = a_.ResolvedType(d->Type); t && *t != 0) types_.Set(d->Type->NodeID(), *t);
          budgetCheck(d->Type);
          skip(d->Type->NodeID());
        }
        break;
      case ast::NodeKind::ArrowExpr: {
        auto* arrow = ast::Cast<ast::ArrowExpr>(n);
        for (ast::Param* p : arrow->Params) budgetCheck(p->Type);
        budgetCheck(arrow->Return);
        e = arrow;
        stamp(e);
        writebackClosure(arrow);
        return;
      }
      case ast::NodeKind::CFnDecl: {
        auto* cfn = ast::Cast<ast::CFnDecl>(n);
        for (ast::Param* p : cfn->Params) stampDenotedType(p->Type);
        stampDenotedType(cfn->Return);
        break;
      }
      case ast::NodeKind::SwitchStmt:
        recordTypeArms(ast::Cast<ast::SwitchStmt>(n));
        break;
      case ast::NodeKind::RecoverStmt:
        types_.Set(n->NodeID(), ctx.Pool.Intern(intern::ArrayPointerType{a_.prim(intern::PrimKind::U8), true}));
        break;
      case ast::NodeKind::StructLit: {
        auto* lit = ast::Cast<ast::StructLit>(n);
        e = lit;
        stamp(e);
        recordStructLitDefaults(lit);
        return;
      }
      case ast::NodeKind::SizeOfExpr: {
        auto* size = ast::Cast<ast::SizeOfExpr>(n);
        e = size;
        stamp(e);
        stampResolvedOperand(size->Operand);
        return;
      }
      case ast::NodeKind::AlignExpr: {
        auto* align = ast::Cast<ast::AlignExpr>(n);
        e = align;
        stamp(e);
        stampResolvedOperand(align->Operand);
        return;
      }
      default:
        break;
    }
    e = ast::As<ast::Expr>(n);
    if (e != nullptr) stamp(e);
  }
  // A node's checks come before its children's.
  bool Pre(ast::Node* n) override {
    // Only written types are skipped, and most nodes are not types.
    if (!skip_.empty() && ast::Is<ast::Type>(n) && skipped(n->NodeID())) return false;
    if (!dead_.empty() && dead_.contains(n->NodeID())) {
      collectArrows(n);
      return false;
    }
    ast::Expr* e = nullptr;
    if (kOwnWork[static_cast<uint8_t>(n->kind())]) {
      stampOwn(n, e);
    } else {
      e = ast::As<ast::Expr>(n);
      if (e != nullptr) stamp(e);
    }
    if (checks_) checks_->Pre(n, e);
    return true;
  }
  void Post(ast::Node*) override {}

 private:
  // An expression that denotes a type gets that type, any other expression
  // its type; every expression with a compile-time value gets it in
  // KnownValues. Flattened, so that the writes into the file's arrays are
  // made in place rather than called.
  [[gnu::flatten]] void stamp(ast::Expr* e) {
    auto [v, t] = a_.ValueAndTypeOf(e);
    if (v && *v != 0 && !a_.isValueKind(*v)) {
      types_.Set(e->NodeID(), *v);
    } else if (t) {
      Index stamped = *t;
      // A type expression where a type is named is stamped with that type.
      if (*t == typePrim() && ast::Is<ast::Type>(e)) {
        const ParentLink* link = a_.parentOf(e);
        if (link == nullptr || link->role == Role::StructLitType) {
          if (auto r = a_.ResolvedType(e); r && *r != 0) stamped = *r;
        }
      }
      types_.Set(e->NodeID(), stamped);
      if (checks_) checks_->KnowType(e, *t);
    }
    if (v) a_.ctx().KnownValues[e] = *v;
  }

  // The type of types, asked once per walk instead of once per node.
  Index typePrim() {
    if (typePrim_ == 0) typePrim_ = a_.prim(intern::PrimKind::Type);
    return typePrim_;
  }

  void stampDenotedType(ast::Type* type) {
    if (type == nullptr) return;
    if (auto t = a_.ResolvedType(type); t && *t != 0) types_.Set(type->NodeID(), *t);
    skip(type->NodeID());
  }

  void stampResolvedOperand(ast::Expr* operand) {
    if (operand == nullptr || !ast::Is<ast::Type>(operand)) return;
    if (auto t = a_.ResolvedType(operand); t && *t != 0) types_.Set(operand->NodeID(), *t);
  }

  // The closure's signature and environment, the capture types, and the
  // witness of what it carries.
  void writebackClosure(ast::ArrowExpr* arrow) {
    ClosureInfo* info = a_.ctx().Closure(arrow);
    if (info == nullptr) return;
    auto t = a_.TypeOf(arrow);
    if (!t) return;
    const auto* ct = a_.ctx().Pool.GetIf<intern::ClosureType>(*t);
    if (ct == nullptr) return;
    info->FnType = ct->Sig;
    info->EnvType = ct->Env;
    if (ct->Env == 0) return;
    if (const auto* env = a_.ctx().Pool.GetIf<intern::StructType>(ct->Env)) {
      for (size_t i = 0; i < info->Captures.size() && i < env->Fields.size(); ++i) {
        info->Captures[i].Type = env->Fields[i].Type;
      }
    }
    a_.resolveClosureWitness(arrow, info, 0, nullptr);
  }

  // The defaults that fill the fields a struct literal omits, in every
  // file: a literal written in a package is lowered like one of the
  // program's own.
  void recordStructLitDefaults(ast::StructLit* lit) {
    if (lit->Type == nullptr) return;
    Context& ctx = a_.ctx();
    auto t = a_.TypeOf(lit);
    const auto* s = t ? ctx.Pool.GetIf<intern::StructType>(*t) : nullptr;
    if (s == nullptr || s->Origin.Mode == intern::OriginMode::Structural) return;
    auto defaults = ctx.FieldDefaults.find(*t);
    if (defaults == ctx.FieldDefaults.end()) return;
    absl::flat_hash_set<std::string_view> given;
    for (const ast::StructLitField& f : lit->Fields) given.insert(f.Name);
    for (const auto& field : s->Fields) {
      if (given.contains(field.Name)) continue;
      if (auto d = defaults->second.find(field.Name); d != defaults->second.end()) {
        ctx.StructLitDefaults[lit][field.Name] = d->second;
      }
    }
  }

  // The type each arm of a switch over a `type` value names.
  void recordTypeArms(ast::SwitchStmt* sw) {
    Context& ctx = a_.ctx();
    auto t = a_.TypeOf(sw->Subject);
    if (!t || *t != a_.prim(intern::PrimKind::Type)) return;
    for (ast::Arm* arm : sw->Arms) {
      std::vector<ast::Pattern*> pats{arm->Pattern};
      pats.insert(pats.end(), arm->Alts.begin(), arm->Alts.end());
      for (ast::Pattern* p : pats) {
        auto* np = ast::As<ast::NamePattern>(p);
        if (np == nullptr) continue;
        if (auto kind = primKindByName(np->Name)) {
          ctx.TypeArmValues[np->NodeID()] = a_.prim(*kind);
          continue;
        }
        Scope* scope = ctx.Symbols.Scopes.Get(arm);
        Symbol* sym = scope == nullptr ? nullptr : scope->Lookup(np->Name);
        if (sym != nullptr && sym->Value != 0) ctx.TypeArmValues[np->NodeID()] = sym->Value;
      }
    }
  }

  // A written type needs its value: an evaluation inside it that ran out of
  // steps is reported there.
  void budgetCheck(ast::Type* type) {
    if (a_.ResolveFailure(type) == Cause::Budget) a_.reportBudget(type);
  }

  // The functions written inside a branch that folded away: they are never
  // typed, so nothing may lower them.
  void collectArrows(ast::Node* root) {
    struct Arrows : visitor::Visitor {
      std::vector<ast::ArrowExpr*>* out;
      bool Pre(ast::Node* n) override {
        if (auto* arrow = ast::As<ast::ArrowExpr>(n)) out->push_back(arrow);
        return true;
      }
      void Post(ast::Node*) override {}
    } arrows;
    arrows.out = &deadArrows_;
    a_.walk(arrows, root);
  }

  // The kinds stampOwn handles.
  static constexpr std::array<bool, 256> kOwnWork = [] {
    std::array<bool, 256> own{};
    for (ast::NodeKind k : {ast::NodeKind::ValueDecl, ast::NodeKind::ArrowExpr, ast::NodeKind::CFnDecl,
                            ast::NodeKind::SwitchStmt, ast::NodeKind::RecoverStmt, ast::NodeKind::StructLit,
                            ast::NodeKind::SizeOfExpr, ast::NodeKind::AlignExpr}) {
      own[static_cast<uint8_t>(k)] = true;
    }
    return own;
  }();
  static constexpr int kLocalBits = 24;

  Analyzer& a_;
  std::vector<ast::ArrowExpr*>& deadArrows_;
  NodeFacts<Index>::FileWriter types_;
  const NodeSet& dead_;
  // The written types already stamped, skipped by the walk. A name is a type
  // too, so every name asks: a bit per number modulo the mask's size rules
  // out most of them before the set is hashed.
  static constexpr size_t kSkipBits = 1 << 16;
  void skip(ast::NodeID id) {
    skipMask_[(id % kSkipBits) / 64] |= uint64_t{1} << (id % 64);
    skip_.insert(id);
  }
  bool skipped(ast::NodeID id) const {
    return (skipMask_[(id % kSkipBits) / 64] >> (id % 64) & 1) != 0 && skip_.contains(id);
  }
  absl::flat_hash_set<ast::NodeID> skip_;
  std::array<uint64_t, kSkipBits / 64> skipMask_{};
  std::optional<PostSolveChecks> checks_;
  Index typePrim_ = 0;
};

}  // namespace

void Analyzer::Writeback() {
  ProgramSites sites = collectProgramSites();
  recordFnConcreteReturns(sites);
  std::vector<ast::ArrowExpr*> deadArrows;
  for (ast::File* file : programFiles()) {
    ctx_.WithFile(file, [&] {
      const visitor::Preorder* order = walkOrderOf(file);
      WritebackVisitor w(*this, !ctx_.FilePackage.contains(file), file, order == nullptr ? 0 : order->LastNumber(),
                         deadArrows);
      // Nothing is done after a node's children: no call per node follows them.
      eachNode(file, [&w](ast::Node* n) { return w.Pre(n); });
    });
  }
  // A closure in code that folded away is not a function of the program.
  for (ast::ArrowExpr* arrow : deadArrows) ctx_.Closures.erase(arrow);
  checkInstanceConditions();
  checkInstanceStructLits();
  checkInterfaceReceivers();
  recordSymbolValues();
  recordSwitchArmTypes(sites);
  recordStability(sites);
  recordCanPanic();
  recordValuedBreaks(sites);
  checkRecursiveValueTypes();
  checkClosureSelfCapture();
  checkRuntimeLengthArrays(sites);
  checkFrameValueSizes(sites);
}

void Analyzer::recordSymbolValues() {
  for (ast::File* file : programFiles()) {
    Scope* scope = ctx_.Symbols.Scopes.Get(file);
    if (scope == nullptr) continue;
    for (ast::Decl* d : file->Decls) {
      auto* decl = ast::As<ast::ValueDecl>(d);
      if (decl == nullptr || decl->Value == nullptr) continue;
      Symbol* sym = scope->Lookup(decl->Name);
      if (sym == nullptr || sym->Value != 0) continue;
      if (auto it = ctx_.KnownValues.find(decl->Value); it != ctx_.KnownValues.end()) sym->Value = it->second;
    }
  }
}

void Analyzer::recordSwitchArmTypes(const ProgramSites& sites) {
  for (ast::SwitchStmt* sw : sites.switches) {
    for (ast::Arm* arm : sw->Arms) {
      std::vector<ast::Pattern*> pats{arm->Pattern};
      pats.insert(pats.end(), arm->Alts.begin(), arm->Alts.end());
      for (ast::Pattern* p : pats) {
        auto* tp = ast::As<ast::TypePattern>(p);
        if (tp == nullptr || tp->Type == nullptr) continue;
        if (auto t = ResolvedType(tp->Type); t && *t != 0) ctx_.NodeType[tp->Type->NodeID()] = *t;
      }
    }
  }
}

support::Error Resolve(Context& ctx) {
  auto a = std::make_shared<Analyzer>(ctx);
  a->AnalyzeProgram(kStepBudget);
  // A run that stalled leaves answers missing everywhere: the frames are not
  // walked, and the write-back stamps what there is.
  if (a->sol().AllDone()) {
    a->recordFnValueDecls();
    a->materializeReachable();
  }
  // The write-back adds the tables of the answers to the analyzer's, which
  // are all made by now: the rooms they have not used go before it.
  support::ReleaseUnusedLargePages();
  a->Writeback();
  ctx.SolverSteps = a->Steps();
  ctx.SolverHandle = std::move(a);
  return support::Error();
}

std::shared_ptr<const pipeline::Pass<Context>> Pass() {
  return pipeline::NewPass<Context>("solver", [](Context& ctx) {
    ctx.EnsureNodeIDs();
    support::Error err = Resolve(ctx);
    ctx.FreezeFnValueSizes();
    return err;
  });
}

}  // namespace ryn::transform::solver
